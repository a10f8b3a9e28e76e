// Proactive parity and its group's data: the source's wire order, and rebuild wherever the parity lands.
#include <gtest/gtest.h>

#include "sendproc_probe.h"
#include "../sender/sendproc_support.h"
#include "recvproc_support.h"

using namespace rproctest;

namespace {

const uint32_t kTgsz = 8;

// A session running after an SPM whose lead is 7: delivery starts at 8, and
// group 0 (already passed) holds one parity record.
void start_at_8(Session& s)
{
    ASSERT_EQ(s.open_rc, 0);
    ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
    ASSERT_EQ(s.proc->tgsz(), kTgsz);
}

// Group g's eight data packets with its two parity packets placed before
// data packet pos0 and pos1 (kTgsz: after the last data).
std::vector<PGMBuffer*> group_in_order(Session& s, uint32_t g, uint32_t pos0, uint32_t pos1)
{
    std::vector<PGMBuffer*> par = s.parity(g, kTgsz, 2, 256, 0);
    std::vector<PGMBuffer*> pkts;
    for (uint32_t i = 0; i <= kTgsz; i++) {
        if (i == pos0)
            pkts.push_back(par[0]);
        if (i == pos1)
            pkts.push_back(par[1]);
        if (i < kTgsz)
            pkts.push_back(s.odata(g * kTgsz + i));
    }
    return pkts;
}

} // namespace

// Parity may reach the receiver before some of its group's data (a source
// that queues it by its own number overtakes its group's queued data). With
// the group's first packets lost, the parity then finds no block yet; it
// must still count, or every loss at a group's head costs one parity. Every
// placement of the two parity packets and every pair of lost packets among
// the ten is tried.
TEST(RecvProcParityOrder, ParityBeforeItsGroupsDataRebuildsEveryLossPatternWithinTheParityCount)
{
    for (uint32_t pos0 = 1; pos0 <= kTgsz; pos0++)
        for (uint32_t pos1 = pos0; pos1 <= kTgsz; pos1++)
            for (uint32_t a = 0; a < kTgsz + 2; a++)
                for (uint32_t b = a; b < kTgsz + 2; b++) {
                    SCOPED_TRACE(testing::Message() << "parity before data " << pos0 << "," << pos1
                                                    << ", dropped " << a << "," << b);
                    Session s;
                    start_at_8(s);
                    std::vector<PGMBuffer*> pkts = group_in_order(s, 1, pos0, pos1);
                    for (uint32_t i = 0; i < pkts.size(); i++) {
                        if (i == a || i == b)
                            PGMBuffer::dealloc(pkts[i]);
                        else
                            ASSERT_EQ(s.feed(pkts[i]), 0);
                    }
                    for (uint32_t q = 16; q <= 17; q++)
                        ASSERT_EQ(s.feed(s.odata(q)), 0);
                    EXPECT_EQ(s.delivered(), range(8, 17));
                    EXPECT_TRUE(s.lost().empty());
                    EXPECT_TRUE(s.payloads_intact());
                    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
                    EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u); // group 0's only
                    if (HasFailure())
                        return;
                }
}

// The stream a rate-limited source produced: each group's parity right
// behind its first data packets (d0 p0 d1 p1 d2 .. d7), and a loss pattern
// that takes every group's first packet and one more. Nothing is lost, each
// message arrives once, and no record is left over.
TEST(RecvProcParityOrder, StreamWithEveryGroupsHeadLostIsDeliveredWhole)
{
    Session s;
    start_at_8(s);
    const uint32_t groups = 40;
    std::vector<PGMBuffer*> stream;
    for (uint32_t g = 1; g <= groups; g++)
        for (PGMBuffer* b : group_in_order(s, g, 1, 2))
            stream.push_back(b);
    for (uint32_t i = 0; i < stream.size(); i++) {
        if (i % 10 == 0 || i % 10 == 7)
            PGMBuffer::dealloc(stream[i]);
        else
            ASSERT_EQ(s.feed(stream[i]), 0) << i;
    }
    EXPECT_EQ(s.delivered(), range(8, (groups + 1) * kTgsz - 1));
    EXPECT_TRUE(s.lost().empty());
    EXPECT_TRUE(s.payloads_intact());
    EXPECT_EQ(s.proc->statistics().msgs_rcved, groups * kTgsz);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
    EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
    EXPECT_EQ(s.proc->open_blocks(), 1u); // group 0's, still waiting for repair
}

// Where parity without a block is kept and where it is not.
TEST(RecvProcParityOrder, ParityWithoutABlockIsKeptOnlyForGroupsNotYetSettled)
{
    // A group whose data was all lost: its parity alone opens the group and
    // requests it; the repairs that follow are rebuilt with that parity.
    {
        Session s;
        start_at_8(s);
        ASSERT_EQ(s.feed(s.odata(8)), 0);
        for (uint32_t q = 9; q <= 15; q++)
            ASSERT_EQ(s.feed(s.odata(q)), 0);
        std::vector<PGMBuffer*> par = s.parity(2, kTgsz, 2, 256, 0);
        ASSERT_EQ(s.feed(par[0]), 0);
        PGMBuffer::dealloc(par[1]);
        EXPECT_EQ(s.proc->rxw_lead(), 23u);
        EXPECT_EQ(s.proc->outstanding_parity_naks(), 2u); // groups 0 and 2
        EXPECT_EQ(s.proc->statistics().duplicate_parities, 0u);
        for (uint32_t q = 16; q <= 22; q++)
            ASSERT_EQ(s.feed(s.rdata(q)), 0);
        EXPECT_EQ(s.delivered(), range(8, 23));
        EXPECT_TRUE(s.payloads_intact());
        EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
    }
    // A group that was completed is settled: its parity is a duplicate and
    // opens nothing again.
    {
        Session s;
        start_at_8(s);
        for (uint32_t q = 8; q <= 15; q++)
            ASSERT_EQ(s.feed(s.odata(q)), 0);
        for (PGMBuffer* p : s.parity(1, kTgsz, 2))
            ASSERT_EQ(s.feed(p), 0);
        EXPECT_EQ(s.proc->statistics().duplicate_parities, 2u);
        EXPECT_EQ(s.proc->open_blocks(), 1u); // group 0's
        EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
        EXPECT_EQ(s.delivered(), range(8, 15));
    }
    // Parity further ahead than one packet may move the window is refused
    // and moves nothing.
    {
        Session s;
        start_at_8(s);
        ASSERT_EQ(s.feed(s.odata(8)), 0);
        const uint32_t far = 8 + 100000;
        std::vector<PGMBuffer*> par = s.parity(far / kTgsz, kTgsz, 1, 256, 0);
        ASSERT_EQ(s.feed(par[0]), 0);
        EXPECT_EQ(s.proc->statistics().data_errs, 1u);
        EXPECT_EQ(s.proc->rxw_lead(), 8u);
        EXPECT_EQ(s.proc->open_blocks(), 2u); // groups 0 and 1
        EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
    }
}

// ---------------------------------------------------------------- source order

class ParityWireOrder : public corvane_test::EngineFixture {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

// A rate-limited source whose queue holds a group's data when that group's
// proactive parity is made puts the parity behind the data: d0 .. d7, then
// the parity, group after group, whether part of the group had already left
// (block 0) or all of it waits (block 1).
TEST_F(ParityWireOrder, QueuedGroupLeavesAsItsDataThenItsParity)
{
    using namespace corvane_test;
    start_engine(false);
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.fec_tgsz = kTgsz;
    p.fec_n = 16;
    p.fec_pro_parity = 2;
    p.spm_ivl = 5000;
    p.spm_ihb_min = 5000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4600);
    ASSERT_NE(nullptr, proc);
    for (unsigned int i = 0; i < 3; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 200, 'a')));
    // Nothing more leaves until the bucket is opened again.
    probe(*proc).m_aq_bucket.reset(1, p.admit_cps);
    probe(*proc).m_aq_bucket.take(1);
    for (unsigned int i = 3; i < 2 * kTgsz; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 200, 'a')));
    EXPECT_GT(proc->aq_size(), 2 * kTgsz - 3);
    probe(*proc).m_aq_bucket.incr(100000);
    ASSERT_TRUE(pump([&] { return proc->aq_size() == 0 && proc->txw_lead() == 2 * kTgsz - 1; }, 2000, &tap, 4600));
    pump([] { return false; }, 50, &tap, 4600);

    std::vector<std::string> order; // "d<sqn>" or "p<group>"
    for (const Seen& s : tap.of_type(PGM_ODATA))
        order.push_back(s.parity() ? "p" + std::to_string(s.sqn() / kTgsz) : "d" + std::to_string(s.sqn()));
    std::vector<std::string> want;
    for (unsigned int g = 0; g < 2; ++g) {
        for (unsigned int i = 0; i < kTgsz; ++i)
            want.push_back("d" + std::to_string(g * kTgsz + i));
        want.push_back("p" + std::to_string(g));
        want.push_back("p" + std::to_string(g));
    }
    EXPECT_EQ(want, order);
}
