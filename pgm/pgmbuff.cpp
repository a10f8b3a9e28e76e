// PGMBuffer: allocation, reference counting and cursor moves.
#include "pgmbuff.h"

#include <string.h>

#include <cstddef>
#include <new>

#include "pgmpool.h"
#include "tavo.h"
#include "tavodbug.h"

std::atomic<uint32_t> PGMBuffer::s_live_buffs{0};
std::atomic<uint32_t> PGMBuffer::s_live_bytes{0};

static_assert(alignof(PGMBuffer) <= 8, "pool blocks are aligned to 8 bytes");
// Every stored packet pays for the object: keep it at one 64-byte head.
static_assert(sizeof(PGMBuffer) <= 64, "PGMBuffer grew beyond 64 bytes");

PGMBuffer* PGMBuffer::alloc(uint32_t sz)
{
    // Four bytes of slack beyond the request: keeps lim() (request + 1) inside
    // the block, and lets parity encoding round lengths up to whole words.
    uint32_t cap = sz + SLACK;
    const uint32_t head = static_cast<uint32_t>(head_size());
    if (cap < sz || cap + head < cap) { // a request near 4 GB cannot be served
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMBuffer");
        return nullptr;
    }
    uint8_t cls = 0;
    void* block = PGMBufferPool::get(head + cap, cls);
    if (block == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMBuffer");
        return nullptr;
    }
    PGMBuffer* b = new (block) PGMBuffer(sz, cls);
    TAVO_TRACE(0x1, "PGMBuffer alloc %p sz %d %d\n", static_cast<void*>(b), static_cast<int>(sz), static_cast<int>(cap));
    return b;
}

PGMBuffer* PGMBuffer::compact(const PGMBuffer* b)
{
    const uint32_t off = static_cast<uint32_t>(b->m_pgm_ptr - b->base());
    PGMBuffer* c = alloc(b->m_pgmlen);
    if (c == nullptr)
        return nullptr;
    memcpy(c->base(), b->m_pgm_ptr, b->m_pgmlen);
    c->m_pgmlen = b->m_pgmlen;
    c->m_iplen = b->m_iplen;
    c->m_tsp = b->m_tsp;
    c->m_sqn = b->m_sqn;
    c->m_parity = b->m_parity;
    c->m_rlen = b->m_rlen;
    c->m_rptr = c->base() + (b->m_rptr - b->base()) - off;
    if (b->m_rptr < b->m_pgm_ptr) // a cursor outside the packet stays at its start
        c->m_rptr = c->base();
    return c;
}

uint32_t PGMBuffer::footprint() const
{
    uint32_t cls = PGMBufferPool::class_size(m_cls);
    return cls ? cls : static_cast<uint32_t>(head_size()) + capacity();
}

void PGMBuffer::dealloc(PGMBuffer* b)
{
    // acq_rel: the thread that drops the last reference sees every write the
    // other holders made before releasing theirs.
    int32_t before = b->m_ref.fetch_sub(1, std::memory_order_acq_rel);
    TAVO_TRACE(0x1, "PGMBuffer dealloc %p %d\n", static_cast<void*>(b), static_cast<int>(before - 1));
    if (before < 1)
        TAVOLogCtl::failed_assertion("b->m_ref>=1", __FILE__, __LINE__);
    if (before == 1) {
        uint8_t cls = b->m_cls;
        b->~PGMBuffer();
        PGMBufferPool::put(b, cls);
    }
}

PGMBuffer::PGMBuffer(uint32_t sz, uint8_t cls)
    : m_pgm_ptr(base()), m_rptr(base()), m_ref(1), m_rdb_id(-1), m_iplen(0), m_pgmlen(0), m_tsp(0),
      m_rlen(0), m_parity(0), m_sqn(0), m_alloc_sz(sz), m_in_aq(0), m_ignore_id(-1), m_cls(cls)
{
    s_live_buffs.fetch_add(1, std::memory_order_relaxed);
    s_live_bytes.fetch_add(sz, std::memory_order_relaxed);
}

PGMBuffer::~PGMBuffer()
{
    s_live_buffs.fetch_sub(1, std::memory_order_relaxed);
    s_live_bytes.fetch_sub(m_alloc_sz, std::memory_order_relaxed);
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
