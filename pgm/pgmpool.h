// PGMBufferPool: free lists of packet-buffer blocks, one per size class.
#ifndef PGMPOOL_H
#define PGMPOOL_H

#include <cstdint>

// Packet buffers come and go at the packet rate; their blocks are recycled
// here instead of going back to the allocator each time. A block request is
// rounded up to its size class (16-byte steps to 512 bytes, 64 to 1024, 128
// to 2048, 1024 to 9216, each less the allocator's 8-byte chunk header);
// larger ones are plain allocations. Each class keeps
// at most about a megabyte of free blocks, so what the pool holds stays
// small however many buffers were live at the peak.
// Thread-safe: buffers are released from application threads too.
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
    // Bytes of free blocks the pool keeps, all classes.
    static uint64_t cached_bytes();
};

#endif
