// Receiver processor at its byte budget: new data is kept, the oldest missing number is reported lost, nothing is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "recvproc_support.h"

using namespace rproctest;

TEST(RecvProcBudget, AtTheBudgetTheOldestLossIsReportedAndNewDataKept)
{
    pgm_rparams_t p;
    p.rxw_max_bytes = 1u << 20;
    Session s(p);
    ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
    ASSERT_EQ(s.feed(s.odata(8)), 0);
    ASSERT_EQ(s.feed(s.odata(9)), 0);
    // Number 10 is lost; ordered delivery holds everything after it.
    PGMBuffer* one = s.odata(11);
    PGMBuffer* kept = PGMBuffer::compact(one);
    uint64_t per_sqn = kept->footprint() + PGMFECRecvProc::RXW_RECORD_COST;
    PGMBuffer::dealloc(kept);
    ASSERT_EQ(s.feed(one), 0);
    uint32_t bound = s.proc->rxw_bound();
    EXPECT_EQ(bound, std::max<uint64_t>(PGMFECRecvProc::RXW_MAX_GROUPS, p.rxw_max_bytes / per_sqn));
    EXPECT_LE(bound * per_sqn, p.rxw_max_bytes);

    const uint32_t last = 10 + bound + 100;
    uint32_t peak = 0;
    for (uint32_t q = 12; q <= last; q++) {
        ASSERT_EQ(s.feed(s.odata(q)), 0);
        peak = std::max(peak, s.proc->delvc().held());
    }
    EXPECT_LE(peak, bound);
    EXPECT_GE(s.proc->statistics().losses, 1u);      // it was asked for
    EXPECT_GE(s.proc->statistics().naks_failed_adv, 1u);
    EXPECT_EQ(s.proc->statistics().data_errs, 0u);
    EXPECT_EQ(s.proc->statistics().discards, 0u);
    EXPECT_EQ(s.lost(), std::vector<uint32_t>{10});
    std::vector<uint32_t> want = range(8, 9);
    std::vector<uint32_t> rest = range(11, last);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(s.delivered(), want);
    EXPECT_EQ(s.proc->delvc().held(), 0u);
}
