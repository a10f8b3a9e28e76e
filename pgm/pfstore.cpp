// PGMFECStore, PGMFECNAKStore and PGMFECNAKStoreIter: chained hashes by number.
#include "pfstore.h"

#include <algorithm>
#include <new>

#include "pgmhgrow.h"
#include "pgmpool.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// The chain operations shared by both stores. Node has m_blknum and m_next;
// Value is what the node carries (member pointer `val`).
template <class Node, class Value>
struct Chains {
    static Node** make(unsigned int& table_sz)
    {
        if (table_sz == 0)
            table_sz = 1;
        return new (std::nothrow) Node*[table_sz]();
    }

    static Value* find(Node* const* table, unsigned int table_sz, unsigned int key, Value* Node::*val)
    {
        if (!table)
            return nullptr;
        for (Node* n = table[key % table_sz]; n; n = n->m_next)
            if (n->m_blknum == key)
                return n->*val;
        return nullptr;
    }

    static int insert(Node** table, unsigned int table_sz, unsigned int key, Value* v, Value* Node::*val)
    {
        Node* n = table ? pool_new<Node>() : nullptr;
        if (!n)
            return -1;
        n->m_blknum = key;
        n->*val = v;
        n->m_next = table[key % table_sz];
        table[key % table_sz] = n;
        return 0;
    }

    static Value* remove(Node** table, unsigned int table_sz, unsigned int key, Value* Node::*val)
    {
        if (!table)
            return nullptr;
        for (Node** link = &table[key % table_sz]; *link; link = &(*link)->m_next) {
            Node* n = *link;
            if (n->m_blknum == key) {
                *link = n->m_next;
                Value* v = n->*val;
                pool_delete(n);
                return v;
            }
        }
        return nullptr;
    }

    // Slots below low are empty: emptying a store entry by entry walks its
    // table once.
    static Value* remove_any(Node** table, unsigned int table_sz, unsigned int& low, Value* Node::*val)
    {
        for (; table && low < table_sz; low++)
            if (Node* n = table[low]) {
                table[low] = n->m_next;
                Value* v = n->*val;
                pool_delete(n);
                return v;
            }
        return nullptr;
    }

    static void grow(Node**& table, unsigned int& table_sz, unsigned int sz, unsigned int& low)
    {
        if (hash_grow(table, table_sz, sz, &Node::m_blknum))
            low = 0;
    }

    static void destroy(Node** table, unsigned int table_sz)
    {
        for (unsigned int i = 0; table && i < table_sz; i++)
            while (Node* n = table[i]) {
                table[i] = n->m_next;
                pool_delete(n);
            }
        delete[] table;
    }
};

typedef Chains<PGMFECStoreNode, PGMFECBlock> BlockChains;
typedef Chains<PGMFECNAKStoreNode, PGMFECNAKIDs> NAKChains;

} // namespace

PGMFECStore::PGMFECStore(unsigned int table_sz) : m_sz(0), m_table_sz(table_sz), m_low(0), m_table(nullptr)
{
    m_table = BlockChains::make(m_table_sz);
}

PGMFECStore::~PGMFECStore()
{
    BlockChains::destroy(m_table, m_table_sz);
}

int PGMFECStore::define(unsigned int blknum, PGMFECBlock* blk)
{
    BlockChains::grow(m_table, m_table_sz, m_sz, m_low);
    if (BlockChains::insert(m_table, m_table_sz, blknum, blk, &PGMFECStoreNode::m_blk) < 0) {
        TAVO::instance()->errmsg(PGM_EMEM, "PGMFECStore::define");
        return -1;
    }
    m_sz++;
    m_low = std::min(m_low, blknum % m_table_sz);
    TAVO_TRACE(0x400, "PGMFECStore define %p %x\n", static_cast<void*>(blk), blknum);
    return 0;
}

PGMFECBlock* PGMFECStore::defined(unsigned int blknum) const
{
    return BlockChains::find(m_table, m_table_sz, blknum, &PGMFECStoreNode::m_blk);
}

PGMFECBlock* PGMFECStore::undefine(unsigned int blknum)
{
    PGMFECBlock* blk = BlockChains::remove(m_table, m_table_sz, blknum, &PGMFECStoreNode::m_blk);
    if (blk) {
        m_sz--;
        TAVO_TRACE(0x400, "PGMFECStore undefine %p %x\n", static_cast<void*>(blk), blknum);
    }
    return blk;
}

PGMFECBlock* PGMFECStore::undefine_any_one()
{
    PGMFECBlock* blk = BlockChains::remove_any(m_table, m_table_sz, m_low, &PGMFECStoreNode::m_blk);
    if (blk)
        m_sz--;
    return blk;
}

PGMFECNAKStore::PGMFECNAKStore(unsigned int table_sz) : m_sz(0), m_table_sz(table_sz), m_low(0), m_table(nullptr)
{
    m_table = NAKChains::make(m_table_sz);
}

PGMFECNAKStore::~PGMFECNAKStore()
{
    NAKChains::destroy(m_table, m_table_sz);
}

int PGMFECNAKStore::define(unsigned int sqn, PGMFECNAKIDs* ids)
{
    NAKChains::grow(m_table, m_table_sz, m_sz, m_low);
    if (NAKChains::insert(m_table, m_table_sz, sqn, ids, &PGMFECNAKStoreNode::m_nak_ids) < 0) {
        TAVO::instance()->errmsg(PGM_EMEM, "PGMFECNAKStore::define");
        return -1;
    }
    m_sz++;
    m_low = std::min(m_low, sqn % m_table_sz);
    TAVO_TRACE(0x400, "PGMFECNAKStore define %p %x\n", static_cast<void*>(ids), sqn);
    return 0;
}

PGMFECNAKIDs* PGMFECNAKStore::defined(unsigned int sqn) const
{
    return NAKChains::find(m_table, m_table_sz, sqn, &PGMFECNAKStoreNode::m_nak_ids);
}

PGMFECNAKIDs* PGMFECNAKStore::undefine(unsigned int sqn)
{
    PGMFECNAKIDs* ids = NAKChains::remove(m_table, m_table_sz, sqn, &PGMFECNAKStoreNode::m_nak_ids);
    if (ids) {
        m_sz--;
        TAVO_TRACE(0x400, "PGMFECNAKStore undefine %p %x\n", static_cast<void*>(ids), sqn);
    }
    return ids;
}

PGMFECNAKIDs* PGMFECNAKStore::undefine_any_one()
{
    PGMFECNAKIDs* ids = NAKChains::remove_any(m_table, m_table_sz, m_low, &PGMFECNAKStoreNode::m_nak_ids);
    if (ids)
        m_sz--;
    return ids;
}

// Positions on the head of the first non-empty slot at or after `slot`.
int PGMFECNAKStoreIter::position_from(int slot)
{
    m_curr = m_next = nullptr;
    if (!m_map.m_table)
        return 0;
    for (m_index = slot; m_index < static_cast<int>(m_map.m_table_sz); m_index++)
        if (m_map.m_table[m_index]) {
            m_curr = m_map.m_table[m_index];
            m_next = m_curr->m_next;
            return 1;
        }
    return 0;
}

int PGMFECNAKStoreIter::first()
{
    return position_from(0);
}

int PGMFECNAKStoreIter::next()
{
    if (m_next) {
        m_curr = m_next;
        m_next = m_curr->m_next;
        return 1;
    }
    if (!m_curr)
        return 0;
    return position_from(m_index + 1);
}
