// PGMStore: references taken and handed back, shared buckets, draining.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "pgmbuff.h"
#include "pgmstore.h"

TEST(PGMStore, DefineLookupUndefine)
{
    PGMStore s(100);
    PGMBuffer* b = PGMBuffer::alloc(32);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(s.define(0xfffffff0u, PGMBufRef::share(b)), 0);
    EXPECT_EQ(b->ref(), 2);
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.defined(0xfffffff0u), b);
    EXPECT_EQ(s.defined(0xfffffff1u), nullptr);
    EXPECT_FALSE(s.undefine(5));
    EXPECT_EQ(s.size(), 1u);
    PGMBufRef back = s.undefine(0xfffffff0u);
    ASSERT_EQ(back.get(), b);
    EXPECT_EQ(b->ref(), 2); // the store's reference now belongs to the caller
    EXPECT_EQ(s.size(), 0u);
    back.reset();
    PGMBuffer::dealloc(b);
}

TEST(PGMStore, ManyEntriesPerBucketAndDraining)
{
    uint32_t live = PGMBuffer::live_buffs();
    PGMStore s(100);
    std::vector<PGMBuffer*> bufs;
    for (uint32_t i = 0; i < 50; i++) {
        PGMBuffer* b = PGMBuffer::alloc(16);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(s.define(i * 100 + 7, PGMBufRef(b)), 0); // all in bucket 7, kept alive by the store
        bufs.push_back(b);
    }
    for (uint32_t i = 0; i < 50; i++)
        EXPECT_EQ(s.defined(i * 100 + 7), bufs[i]);
    PGMBufRef mid = s.undefine(25 * 100 + 7);
    EXPECT_EQ(mid.get(), bufs[25]);
    EXPECT_EQ(s.defined(25 * 100 + 7), nullptr);
    EXPECT_EQ(s.defined(26 * 100 + 7), bufs[26]);
    mid.reset();

    std::set<PGMBuffer*> drained;
    while (PGMBufRef b = s.undefine_any_one()) {
        EXPECT_EQ(b->ref(), 1);
        EXPECT_TRUE(drained.insert(b.get()).second) << "returned twice";
    }
    EXPECT_EQ(drained.size(), 49u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(PGMBuffer::live_buffs(), live);
}

TEST(PGMStore, DestructionReleasesTheStoresReferences)
{
    uint32_t live = PGMBuffer::live_buffs();
    PGMBuffer* kept = PGMBuffer::alloc(16);
    ASSERT_NE(kept, nullptr);
    {
        PGMStore s(10);
        s.define(1, PGMBufRef::share(kept));
        for (uint32_t i = 2; i < 30; i++) {
            PGMBuffer* b = PGMBuffer::alloc(16);
            ASSERT_NE(b, nullptr);
            s.define(i, PGMBufRef(b));
        }
    }
    EXPECT_EQ(kept->ref(), 1);
    EXPECT_EQ(PGMBuffer::live_buffs(), live + 1);
    PGMBuffer::dealloc(kept);
}
