// PGMStore: sequence number -> packet buffer.
#include "pgmstore.h"

#include <new>

#include "pgmbuff.h"
#include "pgmhgrow.h"
#include "pgmpool.h"
#include "tavo.h"

PGMStore::PGMStore(uint32_t table_sz)
    : m_sz(0), m_table_sz(table_sz ? table_sz : 1), m_low(m_table_sz), m_table(new PGMStoreNode*[m_table_sz]())
{
}

PGMStore::~PGMStore()
{
    for (uint32_t i = 0; i < m_table_sz; i++) {
        PGMStoreNode* n = m_table[i];
        while (n != nullptr) {
            PGMStoreNode* next = n->m_next;
            PGMBuffer::dealloc(n->m_buff);
            pool_delete(n);
            n = next;
        }
    }
    delete[] m_table;
}

void PGMStore::grow()
{
    if (hash_grow(m_table, m_table_sz, m_sz, &PGMStoreNode::m_sqn))
        m_low = 0;
}

int PGMStore::define(uint32_t sqn, PGMBufRef buff)
{
    PGMStoreNode* n = pool_new<PGMStoreNode>();
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMStore::define");
        return -1;
    }
    grow();
    uint32_t b = sqn % m_table_sz;
    n->m_sqn = sqn;
    n->m_buff = buff.release();
    n->m_next = m_table[b];
    m_table[b] = n;
    m_sz++;
    if (b < m_low)
        m_low = b;
    return 0;
}

PGMBuffer* PGMStore::defined(uint32_t sqn) const
{
    for (PGMStoreNode* n = m_table[sqn % m_table_sz]; n != nullptr; n = n->m_next)
        if (n->m_sqn == sqn)
            return n->m_buff;
    return nullptr;
}

PGMBufRef PGMStore::undefine(uint32_t sqn)
{
    for (PGMStoreNode** link = &m_table[sqn % m_table_sz]; *link != nullptr;
         link = &(*link)->m_next) {
        PGMStoreNode* n = *link;
        if (n->m_sqn == sqn) {
            PGMBufRef b(n->m_buff);
            *link = n->m_next;
            pool_delete(n);
            m_sz--;
            return b;
        }
    }
    return PGMBufRef();
}

// Slots below m_low are empty, so emptying a store one entry at a time
// walks its table once.
PGMBufRef PGMStore::undefine_any_one()
{
    for (; m_low < m_table_sz; m_low++) {
        PGMStoreNode* n = m_table[m_low];
        if (n != nullptr) {
            PGMBufRef b(n->m_buff);
            m_table[m_low] = n->m_next;
            pool_delete(n);
            m_sz--;
            return b;
        }
    }
    return PGMBufRef();
}
