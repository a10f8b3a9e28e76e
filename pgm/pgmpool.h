// PGMBufferPool: packet-buffer blocks carved from large chunks, one set of chunks per size class.
#ifndef PGMPOOL_H
#define PGMPOOL_H

#include <cstdint>
#include <new>

// Packet buffers come and go at the packet rate and a window holds
// hundreds of thousands of them, so their blocks come from slabs: chunks of
// 256 KiB mapped from the system, each cut into blocks of one size class
// (8-byte steps from 24 to 512 bytes, 64 to 1024, 128 to 2048, 1024 to 9216). A
// block costs its class size and nothing more (no allocator header); it is
// aligned to 8 bytes. A chunk whose blocks are all free goes back to the
// system unless its class keeps it as a spare (a few per class), so what
// the pool holds follows what is live. Larger requests are plain
// allocations. Thread-safe: buffers are released from application threads
// too.
class PGMBufferPool {
public:
    enum { NO_CLASS = 0xFF };
    // A block of at least n bytes and its class (NO_CLASS: a plain
    // allocation); null when memory runs out.
    static void* get(uint32_t n, uint8_t& cls);
    // Gives a block from get() back.
    static void put(void* p, uint8_t cls);
    // The size of the blocks of a class.
    static uint32_t class_size(uint8_t cls);
    // The class a request of n bytes falls into (NO_CLASS beyond the largest).
    static uint8_t class_of(uint32_t n);
    // Bytes of free blocks the pool keeps in its chunks, all classes.
    static uint64_t cached_bytes();
    // Bytes of chunks mapped, all classes.
    static uint64_t mapped_bytes();
    // False in a build with AddressSanitizer: every block is then a plain
    // allocation of its class size, so that the sanitizer sees each one.
    static bool slabs();
};

// Small records kept by the hundred thousand (store entries) come from the
// pool too: their size class has no allocator header. Null when memory
// runs out.
template <class T>
T* pool_new()
{
    uint8_t cls = 0;
    void* p = PGMBufferPool::get(sizeof(T), cls);
    return p ? new (p) T() : nullptr;
}

template <class T>
void pool_delete(T* t)
{
    if (t == nullptr)
        return;
    t->~T();
    PGMBufferPool::put(t, PGMBufferPool::class_of(sizeof(T)));
}

#endif
