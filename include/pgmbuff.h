// PGMBuffer: the reference-counted container of one PGM packet.
#ifndef PGMBUFF_H
#define PGMBUFF_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// Wire records (pgm/pgmwire.h). Byte-aligned, so the typed views below are
// valid at any storage address.
struct pgm_t;
struct pgm_spm_t;
struct pgm_data_t;
struct pgm_nak_t;

// One PGM packet and its cursors.
//
// Ownership: the buffer and its storage are one block from the buffer pool
// (the storage follows the object). Every holder of a reference releases it
// with dealloc(); the last release destroys the buffer and returns the block. The
// count is atomic because applications (and the Java binding) release
// delivered buffers from their own threads while the loop runs; everything
// else about a buffer is used by one thread at a time (the loop thread, or an
// API call under the framework lock).
//
// Storage invariant: the storage block holds at least alloc_sz() + 3 bytes,
// so every cursor the class reports, lim() included, lies inside it.
class PGMBuffer {
public:
    // Creates a buffer with room for sz bytes and one reference held by the
    // caller. Null, with EMEM "PGMBuffer", when memory runs out.
    static PGMBuffer* alloc(uint32_t sz);
    // Releases one reference; the last one destroys the buffer.
    static void dealloc(PGMBuffer* b);
    // A buffer holding just b's packet (pgmptr() .. pgmlen()) with the same
    // cursors and fields, and one reference held by the caller: what a
    // window keeps instead of a receive buffer sized for the largest
    // datagram. Null, with EMEM, when memory runs out.
    static PGMBuffer* compact(const PGMBuffer* b);

    PGMBuffer(const PGMBuffer&) = delete;
    PGMBuffer& operator=(const PGMBuffer&) = delete;

    void bumpref();
    int32_t ref() const { return m_ref.load(std::memory_order_acquire); }

    // Typed views of composed storage (the packet starts at store()).
    operator const char*() const { return reinterpret_cast<const char*>(base()); }
    operator char*() { return reinterpret_cast<char*>(base()); }
    operator pgm_t*() { return reinterpret_cast<pgm_t*>(base()); }
    operator pgm_spm_t*() { return reinterpret_cast<pgm_spm_t*>(base() + 16); }
    operator pgm_data_t*() { return reinterpret_cast<pgm_data_t*>(base() + 16); }
    operator pgm_nak_t*() { return reinterpret_cast<pgm_nak_t*>(base() + 16); }
    unsigned char* data() { return base() + 24; }
    unsigned char* store() { return base(); }

    // Cursors.
    unsigned char* pgmptr() const { return m_pgm_ptr; }
    void pgmptr(unsigned char* p);
    unsigned char* rptr() const { return m_rptr; }
    void rptr(unsigned char* p);
    uint32_t pgmlen() const { return m_pgmlen; }
    void pgmlen(uint32_t l) { m_pgmlen = l; }
    uint32_t iplen() const { return m_iplen; }
    void iplen(uint32_t l) { m_iplen = l; }
    uint32_t rlen() const { return m_rlen; }
    void rlen(uint32_t l) { m_rlen = l; }

    // Per-packet fields used by the processors.
    uint32_t tsp() const { return m_tsp; }
    void tsp(uint32_t t) { m_tsp = t; }
    uint32_t sqn() const { return m_sqn; }
    void sqn(uint32_t s) { m_sqn = s; }
    int32_t parity() const { return m_parity; }
    void parity(int32_t p) { m_parity = p; }
    int32_t rdb_id() const { return m_rdb_id; }
    void rdb_id(int32_t id) { m_rdb_id = id; }
    int32_t in_aq() const { return m_in_aq; }
    void in_aq(int32_t f) { m_in_aq = f; }
    int32_t ignore_id() const { return m_ignore_id; }
    void ignore_id(int32_t id) { m_ignore_id = id; }

    unsigned char* lim() const { return base() + m_alloc_sz + 1; }
    // Requested size + 1 (the distance to lim()).
    uint32_t alloc_sz() const { return m_alloc_sz + 1; }
    // Bytes of storage usable behind store().
    uint32_t capacity() const { return m_alloc_sz + SLACK; }
    // Bytes of memory the buffer takes: object, storage and the rounding of
    // its block to a pool size class.
    uint32_t footprint() const;

    // Live buffers and their requested bytes, process-wide. The registry
    // publishes these as its alloc_buffs and alloc_buff_bytes statistics.
    static uint32_t live_buffs() { return s_live_buffs.load(std::memory_order_relaxed); }
    static uint32_t live_bytes() { return s_live_bytes.load(std::memory_order_relaxed); }

    // Bytes of the object ahead of its storage, rounded to 16 (the storage
    // is aligned like its pool block, to 8 bytes).
    static size_t head_size() { return (sizeof(PGMBuffer) + 15) & ~size_t(15); }

private:
    // Bytes of storage beyond the request: keep lim() inside the block and
    // let parity encoding round lengths up to whole words.
    enum : uint32_t { SLACK = 4 };

    PGMBuffer(uint32_t sz, uint8_t cls);
    ~PGMBuffer();
    // The storage, right behind the object in its block.
    unsigned char* base() const
    {
        return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(this)) + head_size();
    }

    // Pointers first, then the 32-bit fields: the object stays at 64 bytes.
    unsigned char* m_pgm_ptr;
    unsigned char* m_rptr;
    std::atomic<int32_t> m_ref;
    int32_t m_rdb_id;
    uint32_t m_iplen;
    uint32_t m_pgmlen;
    uint32_t m_tsp;
    uint32_t m_rlen;
    int32_t m_parity;
    uint32_t m_sqn;
    uint32_t m_alloc_sz;
    int32_t m_in_aq;
    int32_t m_ignore_id;
    uint8_t m_cls;   // pool size class of the block

    static std::atomic<uint32_t> s_live_buffs;
    static std::atomic<uint32_t> s_live_bytes;
};

// One reference to a PGMBuffer, released when the holder goes: the type of a
// hand-over. Move-only, so exactly one holder owns the reference at a time;
// release() gives it back as a raw pointer to code that keeps it by hand.
class PGMBufRef {
public:
    PGMBufRef() : m_buff(nullptr) {}
    // Adopts the caller's reference (b may be null).
    explicit PGMBufRef(PGMBuffer* b) : m_buff(b) {}
    // A new reference to b, which the caller keeps its own reference to.
    static PGMBufRef share(PGMBuffer* b) {
        if (b != nullptr)
            b->bumpref();
        return PGMBufRef(b);
    }
    PGMBufRef(PGMBufRef&& o) noexcept : m_buff(o.m_buff) { o.m_buff = nullptr; }
    PGMBufRef& operator=(PGMBufRef&& o) noexcept {
        if (this != &o) {
            reset();
            m_buff = o.m_buff;
            o.m_buff = nullptr;
        }
        return *this;
    }
    PGMBufRef(const PGMBufRef&) = delete;
    PGMBufRef& operator=(const PGMBufRef&) = delete;
    ~PGMBufRef() { reset(); }

    PGMBuffer* get() const { return m_buff; }
    PGMBuffer* operator->() const { return m_buff; }
    explicit operator bool() const { return m_buff != nullptr; }
    // Hands the reference to the caller; this holder is empty afterwards.
    PGMBuffer* release() {
        PGMBuffer* b = m_buff;
        m_buff = nullptr;
        return b;
    }
    // Drops the reference now.
    void reset() {
        if (m_buff != nullptr)
            PGMBuffer::dealloc(release());
    }

private:
    PGMBuffer* m_buff;
};

#endif
