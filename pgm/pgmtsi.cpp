// PGMTSI, PGMTSIMap and PGMTSIMapIter.
#include "pgmtsi.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

PGMTSI::PGMTSI(const unsigned char* gsi, uint16_t sport, uint16_t dport)
    : m_sport(sport), m_dport(dport)
{
    if (gsi != nullptr)
        memcpy(m_gsi, gsi, sizeof m_gsi);
    else
        memset(m_gsi, 0, sizeof m_gsi);
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMTSI", static_cast<void*>(this));
}

PGMTSI::PGMTSI(const PGMTSI& other) : m_sport(other.m_sport), m_dport(other.m_dport)
{
    memcpy(m_gsi, other.m_gsi, sizeof m_gsi);
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMTSI", static_cast<void*>(this));
}

PGMTSI& PGMTSI::operator=(const PGMTSI& other)
{
    memcpy(m_gsi, other.m_gsi, sizeof m_gsi);
    m_sport = other.m_sport;
    m_dport = other.m_dport;
    return *this;
}

PGMTSI::~PGMTSI()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMTSI", static_cast<void*>(this));
}

const char* PGMTSI::gsi_str() const
{
    static thread_local char text[13];
    for (int i = 0; i < 6; i++)
        snprintf(text + 2 * i, 3, "%02x", m_gsi[i]);
    return text;
}

const char* PGMTSI::str(char* buf, unsigned int size) const
{
    snprintf(buf, size, "%d:%d:%s", m_sport, m_dport, gsi_str());
    return buf;
}

void PGMTSI::fill(const pgm_t* h)
{
    memcpy(m_gsi, h->gsi, sizeof m_gsi);
    m_sport = h->sport.get();
    m_dport = h->dport.get();
}

void PGMTSI::fill_with_port_swap(const pgm_t* h)
{
    memcpy(m_gsi, h->gsi, sizeof m_gsi);
    m_sport = h->dport.get();
    m_dport = h->sport.get();
}

void PGMTSI::swap_ports()
{
    uint16_t p = m_sport;
    m_sport = m_dport;
    m_dport = p;
}

int PGMTSI::wildcard_gsi() const
{
    for (unsigned char b : m_gsi)
        if (b != 0)
            return 0;
    return 1;
}

int PGMTSI::wildcard_check(const pgm_t* h) const
{
    if (m_dport != 0 && m_dport != h->dport.get())
        return 0;
    if (m_sport != 0 && m_sport != h->sport.get())
        return 0;
    if (wildcard_gsi())
        return 1;
    return memcmp(m_gsi, h->gsi, sizeof m_gsi) == 0;
}

int PGMTSI::compare(const PGMTSI& a, const PGMTSI& b)
{
    return !(a.m_dport == b.m_dport && a.m_sport == b.m_sport &&
             memcmp(a.m_gsi, b.m_gsi, sizeof a.m_gsi) == 0);
}

unsigned int PGMTSI::hash() const
{
    uint64_t k = 0;
    for (unsigned char c : m_gsi)
        k = (k << 8) | c;
    k = ((k << 16) | m_sport) ^ (static_cast<uint64_t>(m_dport) << 40);
    // The 64-bit finaliser of MurmurHash3: every input bit moves every output bit.
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return static_cast<unsigned int>(k);
}

PGMTSIMap::PGMTSIMap(uint32_t table_sz)
    : m_sz(0), m_table_sz(table_sz ? table_sz : 1),
      m_table(new PGMTSIMapNode*[m_table_sz]())
{
}

PGMTSIMap::~PGMTSIMap()
{
    for (uint32_t i = 0; i < m_table_sz; i++) {
        PGMTSIMapNode* n = m_table[i];
        while (n != nullptr) {
            PGMTSIMapNode* next = n->m_next;
            delete n;
            n = next;
        }
    }
    delete[] m_table;
}

int PGMTSIMap::define(const PGMTSI& tsi, const void* value)
{
    PGMTSIMapNode* n = new (std::nothrow) PGMTSIMapNode;
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMTSIMap::define");
        return -1;
    }
    if (m_sz >= 2 * m_table_sz && m_table_sz < (1u << 20))
        rehash(2 * m_table_sz + 1);
    uint32_t b = bucket(tsi);
    n->m_tsi = &tsi;
    n->m_value = value;
    n->m_next = m_table[b];
    m_table[b] = n;
    m_sz++;
    return 0;
}

void PGMTSIMap::rehash(uint32_t sz)
{
    PGMTSIMapNode** table = new (std::nothrow) PGMTSIMapNode*[sz]();
    PGMTSIMapNode*** tails = new (std::nothrow) PGMTSIMapNode**[sz];
    if (table == nullptr || tails == nullptr) {
        delete[] table;
        delete[] tails;
        return;
    }
    for (uint32_t i = 0; i < sz; i++)
        tails[i] = &table[i];
    for (uint32_t i = 0; i < m_table_sz; i++) {
        PGMTSIMapNode* n = m_table[i];
        while (n != nullptr) {
            PGMTSIMapNode* next = n->m_next;
            uint32_t b = n->m_tsi->hash() % sz;
            n->m_next = nullptr;
            *tails[b] = n;
            tails[b] = &n->m_next;
            n = next;
        }
    }
    delete[] tails;
    delete[] m_table;
    m_table = table;
    m_table_sz = sz;
}

const void* PGMTSIMap::defined(const PGMTSI& tsi) const
{
    for (PGMTSIMapNode* n = m_table[bucket(tsi)]; n != nullptr; n = n->m_next)
        if (PGMTSI::compare(*n->m_tsi, tsi) == 0)
            return n->m_value;
    return nullptr;
}

const void* PGMTSIMap::undefine(const PGMTSI& tsi)
{
    for (PGMTSIMapNode** link = &m_table[bucket(tsi)]; *link != nullptr; link = &(*link)->m_next) {
        PGMTSIMapNode* n = *link;
        if (PGMTSI::compare(*n->m_tsi, tsi) == 0) {
            const void* v = n->m_value;
            *link = n->m_next;
            delete n;
            m_sz--;
            return v;
        }
    }
    return nullptr;
}

const void* PGMTSIMap::undefine_any_one()
{
    for (uint32_t i = 0; i < m_table_sz; i++) {
        PGMTSIMapNode* n = m_table[i];
        if (n != nullptr) {
            const void* v = n->m_value;
            m_table[i] = n->m_next;
            delete n;
            m_sz--;
            return v;
        }
    }
    return nullptr;
}

PGMTSIMapIter::PGMTSIMapIter(const PGMTSIMap& map)
    : m_map(map), m_index(0), m_next(nullptr), m_curr(nullptr)
{
}

int PGMTSIMapIter::enter_bucket(uint32_t from)
{
    for (uint32_t i = from; i < m_map.m_table_sz; i++) {
        if (m_map.m_table[i] != nullptr) {
            m_index = static_cast<int32_t>(i);
            m_curr = m_map.m_table[i];
            m_next = m_curr->m_next;
            return 1;
        }
    }
    m_index = static_cast<int32_t>(m_map.m_table_sz);
    m_curr = nullptr;
    m_next = nullptr;
    return 0;
}

int PGMTSIMapIter::first()
{
    return enter_bucket(0);
}

int PGMTSIMapIter::next()
{
    if (done())
        return 0;
    if (m_next != nullptr) {
        m_curr = m_next;
        m_next = m_curr->m_next;
        return 1;
    }
    return enter_bucket(static_cast<uint32_t>(m_index) + 1);
}
