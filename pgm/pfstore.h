// PGMFECStore (blocks by block number) and PGMFECNAKStore (NAK records by sequence number).
#ifndef PFSTORE_H
#define PFSTORE_H

class PGMFECBlock;
class PGMFECNAKIDs;

struct PGMFECStoreNode {
    unsigned int m_blknum;
    PGMFECBlock* m_blk;
    PGMFECStoreNode* m_next;
};

// Hash of blocks keyed by block number: key mod m_table_sz picks a slot, each
// slot a singly linked list with new entries at its head; the table doubles
// once it holds two entries per slot. The store does not
// own the blocks. A second definition of a number hides the first.
class PGMFECStore {
public:
    explicit PGMFECStore(unsigned int table_sz);
    virtual ~PGMFECStore();
    PGMFECStore(const PGMFECStore&) = delete;
    PGMFECStore& operator=(const PGMFECStore&) = delete;

    // 0, or -1 with error PGM_EMEM "PGMFECStore::define".
    int define(unsigned int blknum, PGMFECBlock* blk);
    PGMFECBlock* defined(unsigned int blknum) const;
    PGMFECBlock* undefine(unsigned int blknum);
    // Removes and returns the head of the lowest non-empty slot; null when empty.
    PGMFECBlock* undefine_any_one();
    unsigned int size() const { return m_sz; }

private:
    unsigned int m_sz;
    unsigned int m_table_sz;
    unsigned int m_low; // no entry in a slot below this one
    PGMFECStoreNode** m_table;
};

struct PGMFECNAKStoreNode {
    unsigned int m_blknum; // a sequence number (or a group number)
    PGMFECNAKIDs* m_nak_ids;
    PGMFECNAKStoreNode* m_next;
};

// The same hash for the receiver's NAK records; it does not own them.
class PGMFECNAKStore {
public:
    explicit PGMFECNAKStore(unsigned int table_sz);
    virtual ~PGMFECNAKStore();
    PGMFECNAKStore(const PGMFECNAKStore&) = delete;
    PGMFECNAKStore& operator=(const PGMFECNAKStore&) = delete;

    // 0, or -1 with error PGM_EMEM "PGMFECNAKStore::define".
    int define(unsigned int sqn, PGMFECNAKIDs* ids);
    PGMFECNAKIDs* defined(unsigned int sqn) const;
    PGMFECNAKIDs* undefine(unsigned int sqn);
    PGMFECNAKIDs* undefine_any_one();
    unsigned int size() const { return m_sz; }

private:
    friend class PGMFECNAKStoreIter;

    unsigned int m_sz;
    unsigned int m_table_sz;
    unsigned int m_low; // no entry in a slot below this one
    PGMFECNAKStoreNode** m_table;
};

// Walks a PGMFECNAKStore slot by slot. The successor is taken before the
// caller acts on the current entry, so the caller may undefine the current
// entry (and only that one) during the walk; a define ends it (the table
// may grow).
class PGMFECNAKStoreIter {
public:
    explicit PGMFECNAKStoreIter(PGMFECNAKStore& store)
        : m_map(store), m_index(-1), m_next(nullptr), m_curr(nullptr) {}

    int first();
    int next();
    PGMFECNAKIDs* current() const { return m_curr ? m_curr->m_nak_ids : nullptr; }
    int done() const { return m_curr == nullptr; }

private:
    int position_from(int slot);

    PGMFECNAKStore& m_map;
    int m_index;
    PGMFECNAKStoreNode* m_next;
    PGMFECNAKStoreNode* m_curr;
};

#endif
