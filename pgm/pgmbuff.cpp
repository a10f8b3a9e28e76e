// PGMBuffer: allocation, reference counting and cursor moves.
#include "pgmbuff.h"

#include <new>

#include "tavo.h"
#include "tavodbug.h"

std::atomic<uint32_t> PGMBuffer::s_live_buffs{0};
std::atomic<uint32_t> PGMBuffer::s_live_bytes{0};

PGMBuffer* PGMBuffer::alloc(uint32_t sz)
{
    // Four bytes of slack beyond the request: keeps m_lim (request + 1) inside
    // the block, and lets parity encoding round lengths up to whole words.
    uint32_t cap = sz + 4;
    if (cap < sz) { // a request near 4 GB cannot be served
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMBuffer");
        return nullptr;
    }
    unsigned char* store = new (std::nothrow) unsigned char[cap];
    if (store == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMBuffer");
        return nullptr;
    }
    TAVO_TRACE(0x1, "PGMBuffer alloc sz %d %d\n", static_cast<int>(sz), static_cast<int>(cap));
    PGMBuffer* b = new (std::nothrow) PGMBuffer(store, sz, cap);
    if (b == nullptr) {
        delete[] store;
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMBuffer");
        return nullptr;
    }
    TAVO_TRACE(0x1, "PGMBuffer alloc %p %d\n", static_cast<void*>(b), static_cast<int>(b->ref()));
    return b;
}

void PGMBuffer::dealloc(PGMBuffer* b)
{
    // acq_rel: the thread that drops the last reference sees every write the
    // other holders made before releasing theirs.
    int32_t before = b->m_ref.fetch_sub(1, std::memory_order_acq_rel);
    TAVO_TRACE(0x1, "PGMBuffer dealloc %p %d\n", static_cast<void*>(b), static_cast<int>(before - 1));
    if (before < 1)
        TAVOLogCtl::failed_assertion("b->m_ref>=1", __FILE__, __LINE__);
    if (before == 1)
        delete b;
}

PGMBuffer::PGMBuffer(unsigned char* store, uint32_t sz, uint32_t cap)
    : m_store(store), m_rdb_id(-1), m_iplen(0), m_pgm_ptr(store), m_pgmlen(0),
      m_tsp(0), m_ref(1), m_rlen(0), m_rptr(store), m_parity(0),
      m_lim(store + sz + 1), m_sqn(0), m_alloc_sz(sz), m_in_aq(0),
      m_ignore_id(-1), m_cap(cap)
{
    s_live_buffs.fetch_add(1, std::memory_order_relaxed);
    s_live_bytes.fetch_add(sz, std::memory_order_relaxed);
}

PGMBuffer::~PGMBuffer()
{
    s_live_buffs.fetch_sub(1, std::memory_order_relaxed);
    s_live_bytes.fetch_sub(m_alloc_sz, std::memory_order_relaxed);
    if (m_store == nullptr)
        TAVOLogCtl::failed_assertion("m_store!=0", __FILE__, __LINE__);
    delete[] m_store;
}

void PGMBuffer::bumpref()
{
    int32_t now = m_ref.fetch_add(1, std::memory_order_relaxed) + 1;
    TAVO_TRACE(0x1, "PGMBuffer bumpref %p %d\n", static_cast<void*>(this), static_cast<int>(now));
}

void PGMBuffer::pgmptr(unsigned char* p)
{
    TAVO_TRACE(0x400, "PGMBuffer %p pgmptr move %p %p\n", static_cast<void*>(this),
               static_cast<void*>(m_pgm_ptr), static_cast<void*>(p));
    m_pgm_ptr = p;
}

void PGMBuffer::rptr(unsigned char* p)
{
    TAVO_TRACE(0x400, "PGMBuffer %p rptr move %p %p\n", static_cast<void*>(this),
               static_cast<void*>(m_rptr), static_cast<void*>(p));
    m_rptr = p;
}
