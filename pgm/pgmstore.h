// PGMStore: chained hash map from a sequence number to a packet buffer.
#ifndef PGMSTORE_H
#define PGMSTORE_H

#include <cstdint>

#include "pgmbuff.h"

struct PGMStoreNode {
    uint32_t m_sqn;
    PGMBuffer* m_buff; // the store holds one reference
    PGMStoreNode* m_next;
};

// Bucket = sqn modulo the bucket count; the table doubles once it holds two
// entries per bucket. Each stored buffer carries the reference define()
// takes over; undefine() hands that reference back to the caller; the
// destructor releases the references still held.
// Not locked (loop thread or framework lock).
class PGMStore {
public:
    explicit PGMStore(uint32_t table_sz = 100);
    PGMStore(const PGMStore&) = delete;
    PGMStore& operator=(const PGMStore&) = delete;
    virtual ~PGMStore();

    // Keeps buff's reference under sqn; no duplicate check. 0, or -1 with
    // EMEM "PGMStore::define" (the reference is released then).
    int define(uint32_t sqn, PGMBufRef buff);
    // The buffer under sqn, borrowed (the store keeps its reference); null
    // when there is none.
    PGMBuffer* defined(uint32_t sqn) const;
    PGMBufRef undefine(uint32_t sqn);
    PGMBufRef undefine_any_one();
    uint32_t size() const { return m_sz; }

private:
    void grow();

    uint32_t m_sz;
    uint32_t m_table_sz;
    uint32_t m_low; // no entry in a bucket below this one
    PGMStoreNode** m_table;
};

#endif
