// PGMTSI (transport session identifier), PGMTSIMap (TSI -> object) and its iterator.
#ifndef PGMTSI_H
#define PGMTSI_H

#include <cstdint>

struct pgm_t; // pgm/pgmwire.h

// A session key: the source's 6-byte GSI (as on the wire), its source port
// and, in this system, the destination port too (host order).
class PGMTSI {
public:
    explicit PGMTSI(const unsigned char* gsi = nullptr, uint16_t sport = 0, uint16_t dport = 0);
    PGMTSI(const PGMTSI& other);
    PGMTSI& operator=(const PGMTSI& other);
    virtual ~PGMTSI();

    const unsigned char* gsi() const { return m_gsi; }
    // The GSI as 12 lower-case hex digits, in a per-thread buffer that the
    // thread's next call overwrites.
    const char* gsi_str() const;
    // "sport:dport:gsi" ("%d:%d:%s") into buf; returns buf.
    const char* str(char* buf, unsigned int size) const;
    uint16_t sport() const { return m_sport; }
    uint16_t dport() const { return m_dport; }
    void sport(uint16_t p) { m_sport = p; }
    void dport(uint16_t p) { m_dport = p; }

    // From a received header: as it stands, or with the ports exchanged (the
    // TSI of a receiver-originated packet is the source's).
    void fill(const pgm_t* h);
    void fill_with_port_swap(const pgm_t* h);
    void swap_ports();

    int wildcard_gsi() const;
    // This TSI as a filter (zero fields match anything) against a header.
    int wildcard_check(const pgm_t* h) const;
    // 0 when equal in both ports and the GSI, 1 otherwise.
    static int compare(const PGMTSI& a, const PGMTSI& b);
    // Mixes the GSI and both ports, so the sessions of one listener (one
    // destination port) spread over a map's buckets.
    unsigned int hash() const;

private:
    unsigned char m_gsi[6];
    uint16_t m_sport;
    uint16_t m_dport;
};

struct PGMTSIMapNode {
    const PGMTSI* m_tsi; // not owned
    const void* m_value; // not owned
    PGMTSIMapNode* m_next;
};

// Chained hash map from TSI to any object, bucket = the TSI's hash modulo the
// bucket count; the table doubles when it holds more than two entries per
// bucket (so a walk must not define entries). Owns its nodes only: the TSI
// and the value of an entry must outlive it. Not locked (loop thread or
// framework lock).
class PGMTSIMap {
public:
    explicit PGMTSIMap(uint32_t table_sz = 10);
    PGMTSIMap(const PGMTSIMap&) = delete;
    PGMTSIMap& operator=(const PGMTSIMap&) = delete;
    virtual ~PGMTSIMap();

    // Inserts at the head of the bucket; an equal key defined earlier is
    // shadowed until this one is undefined. 0, or -1 with EMEM.
    int define(const PGMTSI& tsi, const void* value);
    const void* defined(const PGMTSI& tsi) const;
    const void* undefine(const PGMTSI& tsi);
    const void* undefine_any_one();
    uint32_t size() const { return m_sz; }

private:
    friend class PGMTSIMapIter;
    uint32_t bucket(const PGMTSI& tsi) const { return tsi.hash() % m_table_sz; }
    // Moves every entry into a table of sz buckets (kept as it is when the
    // memory is not there); equal keys keep their order.
    void rehash(uint32_t sz);

    uint32_t m_sz;
    uint32_t m_table_sz;
    PGMTSIMapNode** m_table;
};

// Walks a map. The successor is taken before the caller acts on the current
// entry, so the current entry may be undefined during the walk.
class PGMTSIMapIter {
public:
    explicit PGMTSIMapIter(const PGMTSIMap& map);
    int first();
    int next();
    int done() const { return m_index < 0 || static_cast<uint32_t>(m_index) >= m_map.m_table_sz; }
    const void* current_value() const { return m_curr ? m_curr->m_value : nullptr; }
    const PGMTSI* current_tsi() const { return m_curr ? m_curr->m_tsi : nullptr; }

private:
    // Makes the head of the first non-empty bucket at or after `from` current.
    int enter_bucket(uint32_t from);

    const PGMTSIMap& m_map;
    int32_t m_index;
    PGMTSIMapNode* m_next;
    PGMTSIMapNode* m_curr;
};

#endif
