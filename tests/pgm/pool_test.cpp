// PGMBufferPool: blocks fill their size class exactly, never overlap, and chunks go back once empty.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "pgmbuff.h"
#include "pgmpool.h"

TEST(PGMBufferPool, BlocksAreExactDistinctAndChunksAreReturned)
{
    // A 200-byte message behind its 24-byte header and 2-byte trailer: the
    // 64-byte head, the packet and 4 bytes of slack fill a 296-byte block.
    PGMBuffer* msg = PGMBuffer::alloc(226);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->footprint(), 296u);
    PGMBuffer::dealloc(msg);

    const uint64_t mapped = PGMBufferPool::mapped_bytes();
    const uint32_t n = 3000; // several chunks of one class
    std::vector<PGMBuffer*> held;
    for (uint32_t i = 0; i < n; i++) {
        PGMBuffer* b = PGMBuffer::alloc(226);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
        memset(b->store(), static_cast<int>(i & 0xFF), b->capacity());
        b->sqn(i);
        held.push_back(b);
    }
    if (PGMBufferPool::slabs()) { // with AddressSanitizer each block is a plain allocation
        EXPECT_GE(PGMBufferPool::mapped_bytes(), uint64_t(n) * 296);
    }
    for (uint32_t i = 0; i < n; i++) { // nothing written later reached an earlier block
        PGMBuffer* b = held[i];
        ASSERT_EQ(b->sqn(), i);
        for (uint32_t j = 0; j < b->capacity(); j++)
            ASSERT_EQ(b->store()[j], static_cast<unsigned char>(i & 0xFF)) << i;
    }
    // Released out of order: every other block first, then the rest.
    for (uint32_t i = 0; i < n; i += 2)
        PGMBuffer::dealloc(held[i]);
    for (uint32_t i = 1; i < n; i += 2)
        PGMBuffer::dealloc(held[i]);
    // Only the class's spare chunks stay mapped.
    EXPECT_LE(PGMBufferPool::mapped_bytes(), mapped + 2 * (256u << 10));
}
