// HSILAddrMap and HSILAddrMapIter: the address map of the IGMPv3 host-side layer.
#include "hsilmap.h"

#include <new>

#include "tavo.h"

HSILAddrMap::HSILAddrMap(unsigned int table_sz)
    : m_sz(0), m_table_sz(table_sz ? table_sz : 1),
      m_table(new (std::nothrow) HSILAddrMapNode*[m_table_sz]())
{
    // Without a bucket array the map holds nothing and every define fails.
    if (!m_table)
        m_table_sz = 0;
}

HSILAddrMap::~HSILAddrMap()
{
    while (undefine_any_one())
        ;
    delete[] m_table;
}

int HSILAddrMap::define(uint32_t key, void* value)
{
    HSILAddrMapNode* n = m_table_sz ? new (std::nothrow) HSILAddrMapNode : nullptr;
    if (!n) {
        TAVO::instance()->errmsg(TAVO::EMEM, "HSILAddrMap::define");
        return -1;
    }
    HSILAddrMapNode*& head = m_table[key % m_table_sz];
    *n = {key, value, head};
    head = n;
    ++m_sz;
    return 0;
}

void* HSILAddrMap::defined(uint32_t key) const
{
    if (!m_table_sz)
        return nullptr;
    for (HSILAddrMapNode* n = m_table[key % m_table_sz]; n; n = n->next)
        if (n->key == key)
            return n->value;
    return nullptr;
}

void* HSILAddrMap::undefine(uint32_t key)
{
    if (!m_table_sz)
        return nullptr;
    for (HSILAddrMapNode** pp = &m_table[key % m_table_sz]; *pp; pp = &(*pp)->next) {
        HSILAddrMapNode* n = *pp;
        if (n->key != key)
            continue;
        *pp = n->next;
        void* v = n->value;
        delete n;
        --m_sz;
        return v;
    }
    return nullptr;
}

void* HSILAddrMap::undefine_any_one()
{
    for (unsigned int i = 0; i < m_table_sz; ++i) {
        HSILAddrMapNode* n = m_table[i];
        if (!n)
            continue;
        m_table[i] = n->next;
        void* v = n->value;
        delete n;
        --m_sz;
        return v;
    }
    return nullptr;
}

HSILAddrMapIter::HSILAddrMapIter(const HSILAddrMap& map)
    : m_map(&map), m_index(0), m_next(nullptr), m_curr(nullptr)
{
}

int HSILAddrMapIter::first()
{
    m_index = 0;
    m_next = m_map->m_table_sz ? m_map->m_table[0] : nullptr;
    return settle();
}

int HSILAddrMapIter::next()
{
    if (!m_curr)
        return 0;
    return settle();
}

// Moves to m_next, or to the head of the next non-empty bucket; the bucket
// index never reaches the table size while an entry is read.
int HSILAddrMapIter::settle()
{
    while (!m_next) {
        if (++m_index >= m_map->m_table_sz) {
            m_curr = nullptr;
            return 0;
        }
        m_next = m_map->m_table[m_index];
    }
    m_curr = m_next;
    m_next = m_curr->next;
    return 1;
}
