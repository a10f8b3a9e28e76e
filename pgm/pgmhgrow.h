// hash_grow: doubles the slot table of a chained hash keyed by a number.
#ifndef PGMHGROW_H
#define PGMHGROW_H

#include <cstdint>
#include <new>

// Doubles table (of table_sz slots, chains linked by m_next) once it holds
// sz >= 2 entries per slot, moving every node to slot key % new size, so
// chains stay short however many numbers a window holds. A failed
// allocation keeps the old table: longer chains, nothing lost. True when
// the table grew (slot positions changed).
template <class Node, class Key>
bool hash_grow(Node**& table, uint32_t& table_sz, uint32_t sz, Key Node::*key)
{
    if (table == nullptr || sz < 2 * table_sz || table_sz > (1u << 30))
        return false;
    uint32_t nsz = table_sz * 2;
    Node** nt = new (std::nothrow) Node*[nsz]();
    if (nt == nullptr)
        return false;
    for (uint32_t i = 0; i < table_sz; i++)
        while (Node* n = table[i]) {
            table[i] = n->m_next;
            n->m_next = nt[n->*key % nsz];
            nt[n->*key % nsz] = n;
        }
    delete[] table;
    table = nt;
    table_sz = nsz;
    return true;
}

#endif
