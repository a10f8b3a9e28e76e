// Tests of PGMBWMgr: share-outs, minimums, priorities, budget refusals, 64-bit sums, rates pushed into senders.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <vector>

#include "pgmbwmgr.h"
#include "sender_support.h"

namespace {

pgm_bwmgr_src_info_t src(uint32_t min, uint32_t max, int pri) {
    pgm_bwmgr_src_info_t s{};
    s.min = min;
    s.new_curr = min;
    s.max = max;
    s.pri = pri;
    return s;
}

// ---- the share-outs on plain arrays ----

TEST(BWMgrShare, GreedyServesPrioritiesInOrderUpToEachMaximum) {
    // Budget 10M, minimums 2M: 8M to share.
    pgm_bwmgr_src_info_t s[] = {src(1000000, 8000000, 0), src(1000000, 8000000, -5)};
    EXPECT_EQ(0u, PGMBWMgr::share_greedy(s, 2, 8000000));
    EXPECT_EQ(8000000u, s[1].new_curr); // priority -5 first, up to its maximum
    EXPECT_EQ(2000000u, s[0].new_curr);

    // Same priority: array order; what nobody can take stays over.
    pgm_bwmgr_src_info_t t[] = {src(0, 3000000, 2), src(0, 4000000, 2)};
    EXPECT_EQ(1000000u, PGMBWMgr::share_greedy(t, 2, 8000000));
    EXPECT_EQ(3000000u, t[0].new_curr);
    EXPECT_EQ(4000000u, t[1].new_curr);
}

TEST(BWMgrShare, DefaultWeighsByPriority) {
    // available 8M, e = 200000: A (-5) gains 300000 a pass, B (0) 200000; the
    // budget is gone after 16 passes.
    pgm_bwmgr_src_info_t s[] = {src(1000000, 8000000, -5), src(1000000, 8000000, 0)};
    EXPECT_EQ(0u, PGMBWMgr::share_default(s, 2, 8000000));
    EXPECT_EQ(5800000u, s[0].new_curr);
    EXPECT_EQ(4200000u, s[1].new_curr);

    // Priority 5 gains half of what priority 0 gains while both are below
    // their maximum; once 0 is full, the rest flows on to 5.
    pgm_bwmgr_src_info_t t[] = {src(0, 1000000, 5), src(0, 10000000, 0)};
    EXPECT_EQ(0u, PGMBWMgr::share_default(t, 2, 4000000)); // e = 100000
    EXPECT_EQ(1000000u, t[0].new_curr);
    EXPECT_EQ(3000000u, t[1].new_curr);
}

TEST(BWMgrShare, DefaultLeavesOverWhatMaximumsCannotTake) {
    pgm_bwmgr_src_info_t s[] = {src(500000, 700000, 0), src(500000, 600000, -3)};
    EXPECT_EQ(9000000u - 300000u, PGMBWMgr::share_default(s, 2, 9000000));
    EXPECT_EQ(700000u, s[0].new_curr);
    EXPECT_EQ(600000u, s[1].new_curr);
}

TEST(BWMgrShare, OutOfRangePriorityOrMaximumBelowMinimumKeepsTheMinimum) {
    for (int strategy = 0; strategy < 2; ++strategy) {
        pgm_bwmgr_src_info_t s[] = {src(1000, 9000000, 6), src(2000000, 1000000, 0), src(0, 500000, -6),
                                    src(0, 100000, 1)};
        uint64_t left = strategy ? PGMBWMgr::share_greedy(s, 4, 4000000) : PGMBWMgr::share_default(s, 4, 4000000);
        EXPECT_EQ(1000u, s[0].new_curr) << strategy;
        // A maximum lowered below the minimum must not wrap the room left.
        EXPECT_EQ(2000000u, s[1].new_curr) << strategy;
        EXPECT_EQ(0u, s[2].new_curr) << strategy;
        EXPECT_EQ(100000u, s[3].new_curr) << strategy;
        EXPECT_EQ(3900000u, left) << strategy;
    }
}

TEST(BWMgrShare, SumsAboveTwoToThe31And32DoNotWrap) {
    pgm_bwmgr_src_info_t s[] = {src(1500000000u, 4000000000u, 0), src(1500000000u, 4000000000u, 0),
                                src(1500000000u, 4000000000u, -5)};
    EXPECT_EQ(4500000000ull, PGMBWMgr::sum_min(s, 3));
    // 3.5 Gbit/s to share (more than a signed 32-bit amount holds).
    EXPECT_EQ(0u, PGMBWMgr::share_greedy(s, 3, 3500000000ull));
    EXPECT_EQ(4000000000u, s[2].new_curr); // priority -5 took 2.5 Gbit/s
    EXPECT_EQ(2500000000u, s[0].new_curr); // the last 1 Gbit/s, in array order
    EXPECT_EQ(1500000000u, s[1].new_curr);
    EXPECT_EQ(8000000000ull, PGMBWMgr::sum_new_curr(s, 3));

    pgm_bwmgr_src_info_t t[] = {src(0, 4000000000u, -5), src(0, 4000000000u, 5)};
    uint64_t left = PGMBWMgr::share_default(t, 2, 4200000000ull);
    EXPECT_EQ(4200000000ull, t[0].new_curr + static_cast<uint64_t>(t[1].new_curr) + left);
    EXPECT_GT(t[0].new_curr, t[1].new_curr);
    EXPECT_LE(t[0].new_curr, 4000000000u);
}

TEST(BWMgrShare, WindowMemoryIsComputedAndReleasedExactly) {
    EXPECT_EQ(35ull * 1000000000ull / 8, PGMBWMgr::window_mem(35, 1000000000u));
    EXPECT_EQ(4294967295ull * 4294967295ull / 8, PGMBWMgr::window_mem(UINT32_MAX, UINT32_MAX));
    PGMBWMgr m;
    m.reserve_mem(5000000000ull);
    m.reserve_mem(7);
    EXPECT_EQ(5000000007ull, m.reserved_mem());
    m.release_mem(5000000000ull);
    EXPECT_EQ(7u, m.reserved_mem());
    // A release without its reservation stops at zero instead of wrapping.
    m.release_mem(100);
    EXPECT_EQ(0u, m.reserved_mem());
}

// ---- with an engine and real senders ----

using sender_test::EngineTest;
using sender_test::GROUP;

class BWMgrEngine : public EngineTest {
protected:
    // A sender with the given rates and priority; null (with the failure
    // recorded) when init refuses it.
    std::unique_ptr<PGMSender> open(uint32_t min, uint32_t max, int pri = 0, unsigned short sport = 0) {
        std::unique_ptr<PGMSender> s(new PGMSender());
        plain_params(*s);
        EXPECT_EQ(0, s->set_param("src_txw_max_rte", max)) << s->errmsg();
        EXPECT_EQ(0, s->set_param("src_txw_min_rte", min)) << s->errmsg();
        EXPECT_EQ(0, s->set_param("src_bwmgr_priority", static_cast<unsigned int>(pri))) << s->errmsg();
        if (s->init(sport, 7500, GROUP) != 0)
            return nullptr;
        return s;
    }
    static unsigned long rate(const PGMSender& s) {
        unsigned long v = 0;
        EXPECT_EQ(0, s.get_stat("src_txw_curr_rte", v)) << s.errmsg();
        return v;
    }
    static unsigned long engine_stat(const char* name) {
        unsigned long v = 0;
        EXPECT_EQ(0, PGMEngine::instance()->get_stat(name, v)) << name;
        return v;
    }
};

TEST_F(BWMgrEngine, NewSenderWhoseMinimumExceedsTheBudgetIsRefused) {
    ASSERT_EQ(0, PGMEngine::instance()->set_param_default("max_reserved_rate", 10000000u));
    auto a = open(2000000, 3000000);
    auto b = open(2000000, 3000000);
    ASSERT_TRUE(a && b);
    PGMSender c;
    plain_params(c);
    ASSERT_EQ(0, c.set_param("src_txw_min_rte", 7000000u));
    ASSERT_EQ(0, c.set_param("src_txw_max_rte", 8000000u));
    EXPECT_EQ(-1, c.init(0, 7500, GROUP));
    EXPECT_EQ(PGM_ENOTVAL, c.error());
    EXPECT_STREQ("max_reserved_rate would be exceeded 4000000 + 7000000 > 10000000", c.errmsg());
    EXPECT_EQ(nullptr, c.get_tsi());
    // The refusal left nothing behind: a smaller minimum fits.
    ASSERT_EQ(0, c.set_param("src_txw_min_rte", 6000000u));
    EXPECT_EQ(0, c.init(0, 7500, GROUP)) << c.errmsg();
    EXPECT_EQ(10000000u, engine_stat("total_min_reserved_rate"));
}

TEST_F(BWMgrEngine, RaisingAMinimumAfterStartIsCheckedAgainstTheBudget) {
    ASSERT_EQ(0, PGMEngine::instance()->set_param_default("max_reserved_rate", 10000000u));
    auto a = open(2000000, 8000000);
    auto b = open(2000000, 8000000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(-1, a->set_param("src_txw_min_rte", 9000000u));
    EXPECT_EQ(PGM_ENOTVAL, a->error());
    unsigned int v = 0;
    ASSERT_EQ(0, a->get_param("src_txw_min_rte", v));
    EXPECT_EQ(2000000u, v);
    EXPECT_EQ(0, a->set_param("src_txw_min_rte", 8000000u)) << a->errmsg();
    EXPECT_EQ(10000000u, engine_stat("total_min_reserved_rate"));
}

TEST_F(BWMgrEngine, GreedyRatesArePushedIntoTheBuckets) {
    ASSERT_EQ(0, PGMEngine::instance()->set_param_default("max_reserved_rate", 10000000u));
    ASSERT_EQ(0, PGMEngine::instance()->set_param_default("bwmgr_allocation_strategy", 1u));
    auto b = open(1000000, 8000000, 0);
    auto a = open(1000000, 8000000, -5);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(8000000u, rate(*a));
    EXPECT_EQ(2000000u, rate(*b));
    EXPECT_EQ(10000000u, engine_stat("total_reserved_rate"));
    EXPECT_EQ(2000000u, engine_stat("total_min_reserved_rate"));

    // A priority change after start is a new computation.
    ASSERT_EQ(0, b->set_param("src_bwmgr_priority", static_cast<unsigned int>(-5))) << b->errmsg();
    EXPECT_EQ(10000000u, rate(*a) + rate(*b));
    // Closing one sender gives the budget to the other.
    a.reset();
    EXPECT_EQ(8000000u, rate(*b));
    EXPECT_EQ(8000000u, engine_stat("total_reserved_rate"));
}

TEST_F(BWMgrEngine, DefaultStrategyPushesWeightedRatesAndTotalsDrainToZero) {
    ASSERT_EQ(0, PGMEngine::instance()->set_param_default("max_reserved_rate", 10000000u));
    auto a = open(1000000, 8000000, -5);
    auto b = open(1000000, 8000000, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(5800000u, rate(*a));
    EXPECT_EQ(4200000u, rate(*b));
    EXPECT_EQ(10000000u, engine_stat("total_reserved_rate"));
    a.reset();
    b.reset();
    // Nothing was sent, so both sessions ended at once.
    EXPECT_EQ(0u, PGM::current()->sender_map().size());
    EXPECT_EQ(0u, engine_stat("total_reserved_rate"));
    EXPECT_EQ(0u, engine_stat("total_min_reserved_rate"));
}

TEST_F(BWMgrEngine, WithoutBudgetEverySenderKeepsItsOwnMaximum) {
    auto a = open(4000000000u, 4000000000u);
    auto b = open(4000000000u, 4000000000u);
    ASSERT_TRUE(a && b) << "budget 0 allows any minimum";
    auto c = open(1000000, 3000000);
    ASSERT_TRUE(c);
    EXPECT_EQ(3000000u, rate(*c));
    EXPECT_EQ(0u, engine_stat("total_reserved_rate"));
}

TEST_F(BWMgrEngine, MinimumsAboveTwoToThe32AreRefusedNotWrapped) {
    ASSERT_EQ(0, PGMEngine::instance()->set_param_default("max_reserved_rate", 4000000000u));
    auto a = open(1500000000u, 2000000000u);
    auto b = open(1500000000u, 2000000000u);
    ASSERT_TRUE(a && b);
    // 4.5 Gbit/s of minimums: a 32-bit sum would wrap to about 0.2 Gbit/s.
    auto c = open(1500000000u, 2000000000u);
    EXPECT_FALSE(c);
    EXPECT_STREQ("max_reserved_rate would be exceeded 3000000000 + 1500000000 > 4000000000",
                 TAVO::instance()->errmsg());
    EXPECT_EQ(3000000000u, engine_stat("total_min_reserved_rate"));
    EXPECT_EQ(4000000000u, engine_stat("total_reserved_rate"));
}

TEST_F(BWMgrEngine, ReservedWindowMemoryIsReturnedExactly) {
    PGMBWMgr* m = PGM::current()->bwmgr();
    ASSERT_NE(nullptr, m);
    const uint64_t before = m->reserved_mem();
    {
        // 35 s at 2 Gbit/s is 8.75 GB: beyond 32 bits.
        auto a = open(1000000, 2000000000u);
        auto b = open(1000000, 1000000);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(before + PGMBWMgr::window_mem(35, 2000000000u) + PGMBWMgr::window_mem(35, 1000000),
                  m->reserved_mem());
        EXPECT_EQ(UINT32_MAX, PGM::current()->stats().total_reserved_mem);
        // A rate change after start does not change what is given back.
        ASSERT_EQ(0, a->set_param("src_txw_max_rte", 3000000u)) << a->errmsg();
    }
    EXPECT_EQ(before, m->reserved_mem());
    EXPECT_EQ(before, PGM::current()->stats().total_reserved_mem);
}

} // namespace
