// HSILAddrMap and HSILAddrMapIter: a chained hash map from an IPv4 address to an object pointer.
#ifndef HSILMAP_H
#define HSILMAP_H

#include <cstdint>

struct HSILAddrMapNode {
    uint32_t key;
    void* value;
    HSILAddrMapNode* next;
};

// Fixed number of buckets (a key's bucket is key mod the count), no
// rehashing. define() does not look for an existing key: callers look up
// first. The map owns its nodes, never the values: owners delete those,
// usually by draining the map with undefine_any_one().
class HSILAddrMap {
public:
    explicit HSILAddrMap(unsigned int table_sz = 10);
    virtual ~HSILAddrMap();
    HSILAddrMap(const HSILAddrMap&) = delete;
    HSILAddrMap& operator=(const HSILAddrMap&) = delete;

    // 0, or -1 with EMEM "HSILAddrMap::define".
    int define(uint32_t key, void* value);
    void* defined(uint32_t key) const;
    void* undefine(uint32_t key);
    // The value of the first node of the lowest non-empty bucket, unlinked;
    // null when the map is empty.
    void* undefine_any_one();
    unsigned int size() const { return m_sz; }

private:
    friend class HSILAddrMapIter;

    unsigned int m_sz;
    unsigned int m_table_sz;
    HSILAddrMapNode** m_table;
};

// Walks a map bucket by bucket and down each chain. The map must not change
// during the walk.
class HSILAddrMapIter {
public:
    explicit HSILAddrMapIter(const HSILAddrMap& map);

    // 1 when positioned on an entry, 0 at the end.
    int first();
    int next();
    int done() const { return m_curr == nullptr; }
    void* current_value() const { return m_curr ? m_curr->value : nullptr; }
    uint32_t current_key() const { return m_curr ? m_curr->key : 0; }

private:
    int settle();

    const HSILAddrMap* m_map;
    unsigned int m_index;
    HSILAddrMapNode* m_next;
    HSILAddrMapNode* m_curr;
};

#endif
