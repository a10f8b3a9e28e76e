// PGMBuffer and PGMBufRef: sizes and limits, reference counting (also across threads and by hand-over), cursors and views.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "pgmbuff.h"
#include "pgmstore.h"
#include "pgmwire.h"

TEST(PGMBuffer, SizesAndInitialFields)
{
    uint32_t live = PGMBuffer::live_buffs();
    uint32_t bytes = PGMBuffer::live_bytes();
    PGMBuffer* b = PGMBuffer::alloc(1502);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity(), 1506u);
    EXPECT_EQ(b->alloc_sz(), 1503u);
    EXPECT_EQ(b->ref(), 1);
    EXPECT_EQ(b->rdb_id(), -1);
    EXPECT_EQ(b->ignore_id(), -1);
    EXPECT_EQ(b->pgmptr(), b->store());
    EXPECT_EQ(b->rptr(), b->store());
    EXPECT_EQ(b->pgmlen(), 0u);
    EXPECT_EQ(b->in_aq(), 0);
    EXPECT_EQ(b->parity(), 0);
    EXPECT_EQ(PGMBuffer::live_buffs(), live + 1);
    EXPECT_EQ(PGMBuffer::live_bytes(), bytes + 1502);
    PGMBuffer::dealloc(b);
    EXPECT_EQ(PGMBuffer::live_buffs(), live);
    EXPECT_EQ(PGMBuffer::live_bytes(), bytes);
}

TEST(PGMBuffer, LimitLiesInsideTheStorage)
{
    // A request that is a multiple of 4 used to get exactly its size, leaving
    // the limit one byte past the block.
    for (uint32_t sz : {0u, 1u, 47u, 48u, 1500u, 1502u}) {
        PGMBuffer* b = PGMBuffer::alloc(sz);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->lim(), b->store() + sz + 1);
        EXPECT_LT(b->lim(), b->store() + b->capacity()) << sz;
        *b->lim() = 0x5a; // inside the block: the address sanitizer agrees
        b->store()[b->capacity() - 1] = 0xa5;
        PGMBuffer::dealloc(b);
    }
}

TEST(PGMBuffer, ReferencesKeepTheBufferUntilTheLastRelease)
{
    uint32_t live = PGMBuffer::live_buffs();
    PGMBuffer* b = PGMBuffer::alloc(100);
    ASSERT_NE(b, nullptr);
    {
        PGMStore store(100);
        ASSERT_EQ(store.define(7, PGMBufRef::share(b)), 0);
        EXPECT_EQ(b->ref(), 2);   // stored and delivered
        PGMBuffer::dealloc(b);    // the application's release
        EXPECT_EQ(b->ref(), 1);
        EXPECT_EQ(store.defined(7), b);
        EXPECT_EQ(PGMBuffer::live_buffs(), live + 1);
        PGMBufRef back = store.undefine(7);
        ASSERT_EQ(back.get(), b);
    }
    EXPECT_EQ(PGMBuffer::live_buffs(), live);
}

// A hand-over reference: moving passes it on, share adds one, the last
// holder frees the buffer, release gives it back by hand.
TEST(PGMBufRef, MovesShareAndReleaseOneReferenceEach)
{
    uint32_t live = PGMBuffer::live_buffs();
    {
        PGMBufRef a(PGMBuffer::alloc(100));
        ASSERT_TRUE(a);
        PGMBufRef b = PGMBufRef::share(a.get());
        EXPECT_EQ(a->ref(), 2);
        PGMBufRef c(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(c->ref(), 2);
        c = std::move(b);           // drops c's reference, takes b's
        EXPECT_EQ(c->ref(), 1);
        PGMBuffer* raw = c.release();
        EXPECT_FALSE(c);
        EXPECT_EQ(PGMBuffer::live_buffs(), live + 1);
        PGMBufRef back(raw);
    }
    EXPECT_EQ(PGMBuffer::live_buffs(), live);
}

TEST(PGMBuffer, ConcurrentReleasesFreeExactlyOnce)
{
    const int kThreads = 4;
    const int kBuffers = 2000;
    uint32_t live = PGMBuffer::live_buffs();
    std::vector<PGMBuffer*> bufs;
    for (int i = 0; i < kBuffers; i++) {
        PGMBuffer* b = PGMBuffer::alloc(64);
        ASSERT_NE(b, nullptr);
        for (int r = 1; r < kThreads; r++)
            b->bumpref();
        bufs.push_back(b);
    }
    std::atomic<int> go{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            while (!go.load()) {
            }
            for (PGMBuffer* b : bufs) {
                b->store()[0] = 1; // a holder's last use before its release
                PGMBuffer::dealloc(b);
            }
        });
    go = 1;
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(PGMBuffer::live_buffs(), live);
}

TEST(PGMBuffer, CursorsAndViews)
{
    PGMBuffer* b = PGMBuffer::alloc(64);
    ASSERT_NE(b, nullptr);
    b->pgmptr(b->store() + 20);
    b->rptr(b->store() + 44);
    b->pgmlen(44);
    b->rlen(20);
    b->iplen(64);
    EXPECT_EQ(b->pgmptr(), b->store() + 20);
    EXPECT_EQ(b->rptr(), b->store() + 44);
    EXPECT_EQ(b->iplen(), 64u);
    pgm_t* h = *b;
    pgm_nak_t* nak = *b;
    pgm_data_t* data = *b;
    pgm_spm_t* spm = *b;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h), b->store());
    EXPECT_EQ(reinterpret_cast<uint8_t*>(nak), b->store() + 16);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(data), b->store() + 16);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(spm), b->store() + 16);
    EXPECT_EQ(b->data(), b->store() + 24);
    nak->sqn.set(0x01020304);
    EXPECT_EQ(b->store()[16], 0x01);
    EXPECT_EQ(b->store()[19], 0x04);
    b->tsp(5); b->sqn(6); b->parity(1); b->rdb_id(7); b->in_aq(1); b->ignore_id(8);
    EXPECT_EQ(b->tsp() + b->sqn() + b->rdb_id() + b->ignore_id(), 26u);
    PGMBuffer::dealloc(b);
}
