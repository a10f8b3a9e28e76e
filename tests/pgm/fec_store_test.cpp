// Tests of PGMFECStore, PGMFECNAKStore and PGMFECNAKStoreIter.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "pfblock.h"
#include "pfstore.h"

namespace {

// NAK records are opaque to the store: distinct fake addresses stand in.
PGMFECNAKIDs* fake_ids(uintptr_t n)
{
    return reinterpret_cast<PGMFECNAKIDs*>(0x1000 + n * 16);
}

TEST(FecStoreTest, BlocksSharingASlot)
{
    PGMFECStore store(1024);
    PGMFECBlock* b5 = PGMFECBlock::alloc(4, 5);
    PGMFECBlock* b1029 = PGMFECBlock::alloc(4, 1029);
    PGMFECBlock* b7 = PGMFECBlock::alloc(4, 7);
    ASSERT_EQ(store.define(5, b5), 0);
    ASSERT_EQ(store.define(1029, b1029), 0);
    ASSERT_EQ(store.define(7, b7), 0);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.defined(5), b5);
    EXPECT_EQ(store.defined(1029), b1029);
    EXPECT_EQ(store.defined(2053), nullptr);
    EXPECT_EQ(store.undefine(5), b5);
    EXPECT_EQ(store.defined(5), nullptr);
    EXPECT_EQ(store.defined(1029), b1029);
    EXPECT_EQ(store.undefine(5), nullptr);
    EXPECT_EQ(store.size(), 2u);
    // Emptying: lowest slot first (1029 is in slot 5, 7 in slot 7).
    EXPECT_EQ(store.undefine_any_one(), b1029);
    EXPECT_EQ(store.undefine_any_one(), b7);
    EXPECT_EQ(store.undefine_any_one(), nullptr);
    EXPECT_EQ(store.size(), 0u);
    PGMFECBlock::dealloc(b5);
    PGMFECBlock::dealloc(b1029);
    PGMFECBlock::dealloc(b7);
}

TEST(FecStoreTest, LaterDefinitionHidesEarlier)
{
    PGMFECStore store(8);
    PGMFECBlock* a = PGMFECBlock::alloc(2, 3);
    PGMFECBlock* b = PGMFECBlock::alloc(2, 3);
    store.define(3, a);
    store.define(3, b);
    EXPECT_EQ(store.defined(3), b);
    EXPECT_EQ(store.undefine(3), b);
    EXPECT_EQ(store.defined(3), a);
    EXPECT_EQ(store.undefine(3), a);
    PGMFECBlock::dealloc(a);
    PGMFECBlock::dealloc(b);
}

TEST(FecStoreTest, NakStoreWalkWhileRemovingEachEntry)
{
    PGMFECNAKStore store(16);
    std::set<PGMFECNAKIDs*> all;
    // Keys that collide (same slot), spread, and wrap near 2^32.
    std::vector<unsigned int> keys = {0, 16, 32, 5, 21, 15, 0xFFFFFFFFu, 0xFFFFFFF0u, 100};
    for (size_t i = 0; i < keys.size(); i++) {
        ASSERT_EQ(store.define(keys[i], fake_ids(i)), 0);
        all.insert(fake_ids(i));
    }
    EXPECT_EQ(store.defined(21), fake_ids(4));
    std::multiset<PGMFECNAKIDs*> seen;
    PGMFECNAKStoreIter it(store);
    for (int more = it.first(); more; more = it.next()) {
        ASSERT_FALSE(it.done());
        PGMFECNAKIDs* cur = it.current();
        seen.insert(cur);
        size_t i = (reinterpret_cast<uintptr_t>(cur) - 0x1000) / 16;
        EXPECT_EQ(store.undefine(keys[i]), cur);
    }
    EXPECT_TRUE(it.done());
    EXPECT_EQ(seen.size(), keys.size());
    EXPECT_EQ(std::set<PGMFECNAKIDs*>(seen.begin(), seen.end()), all);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(it.first(), 0);
    EXPECT_EQ(it.next(), 0);
}

TEST(FecStoreTest, NakStoreWalkWithoutRemoval)
{
    PGMFECNAKStore store(4);
    for (unsigned int i = 0; i < 10; i++)
        store.define(i * 3, fake_ids(i));
    int count = 0;
    PGMFECNAKStoreIter it(store);
    for (int more = it.first(); more; more = it.next())
        count++;
    EXPECT_EQ(count, 10);
    EXPECT_EQ(store.size(), 10u);
    for (unsigned int i = 0; i < 10; i++)
        EXPECT_NE(store.undefine_any_one(), nullptr);
    EXPECT_EQ(store.undefine_any_one(), nullptr);
}

TEST(FecStoreTest, ZeroSlotsStillWork)
{
    PGMFECNAKStore store(0);
    EXPECT_EQ(store.define(9, fake_ids(1)), 0);
    EXPECT_EQ(store.defined(9), fake_ids(1));
    EXPECT_EQ(store.undefine(9), fake_ids(1));
}

} // namespace
