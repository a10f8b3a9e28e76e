// Receiver processor tests: session start, ordering, early data, late join and rebuild from parity.
#include <arpa/inet.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "recvproc_support.h"

using namespace rproctest;

namespace {

// A session running after an SPM whose lead is 7: delivery starts at 8.
void start_at_8(Session& s)
{
    ASSERT_EQ(s.open_rc, 0);
    ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
    ASSERT_EQ(s.proc->first_spm(), 0);
    ASSERT_EQ(s.proc->tgsz(), 8u);
}

} // namespace

TEST(RecvProcStart, SessionStartingAtAnSpmDeliversFromTheLeadOnInOrder)
{
    Session s;
    start_at_8(s);
    EXPECT_EQ(s.proc->rxw_lead(), 7u);
    EXPECT_EQ(s.proc->rxw_trail(), 0u);
    // The lead's group is requested (as one parity record) but never shown.
    EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
    for (uint32_t q = 8; q <= 23; q++)
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    EXPECT_EQ(s.delivered(), range(8, 23));
    EXPECT_TRUE(s.lost().empty());
    EXPECT_TRUE(s.payloads_intact());
    EXPECT_EQ(s.proc->statistics().msgs_rcved, 16u);
    EXPECT_EQ(s.proc->rxw_lead(), 23u);
    // Complete groups are released at once; no request is left for them.
    EXPECT_EQ(s.proc->open_blocks(), 1u); // group 0, waiting for its repair
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
}

TEST(RecvProcStart, OutOfOrderDataFillsItsGapAndAnEchoIsADuplicate)
{
    Session s;
    start_at_8(s);
    ASSERT_EQ(s.feed(s.odata(8)), 0);
    ASSERT_EQ(s.feed(s.odata(11)), 0);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 2u); // 9 and 10
    EXPECT_EQ(s.delivered(), range(8, 8));
    ASSERT_EQ(s.feed(s.rdata(10)), 0);
    ASSERT_EQ(s.feed(s.odata(9)), 0);
    EXPECT_EQ(s.delivered(), range(8, 11));
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
    ASSERT_EQ(s.feed(s.rdata(9)), 0);
    EXPECT_EQ(s.proc->statistics().duplicate_datas, 1u);
    EXPECT_EQ(s.proc->statistics().discards, 1u);
    EXPECT_EQ(s.delivered(), range(8, 11));
    EXPECT_TRUE(s.payloads_intact());
}

TEST(RecvProcStart, DataBeforeTheFirstSpmIsDeliveredFromItsOwnNumberAndJoinsItsGroups)
{
    Session s;
    ASSERT_EQ(s.feed(s.odata(100)), 0);
    ASSERT_EQ(s.feed(s.odata(101)), 0);
    ASSERT_EQ(s.feed(s.odata(103)), 0);
    EXPECT_EQ(s.proc->first_spm(), 1);
    EXPECT_EQ(s.proc->first_odata(), 0);
    EXPECT_EQ(s.proc->startup_buffers(), 3u);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 1u); // 102
    ASSERT_EQ(s.feed(s.rdata(102)), 0);
    EXPECT_EQ(s.delivered(), range(100, 103));
    // Parity before the group size is known is dropped without a count.
    for (PGMBuffer* b : s.parity(12, 8, 1))
        ASSERT_EQ(s.feed(b), 0);
    EXPECT_EQ(s.proc->statistics().duplicate_parities + s.proc->statistics().data_errs, 0u);

    ASSERT_EQ(s.feed(s.spm(1, 90, 103)), 0);
    EXPECT_EQ(s.proc->first_spm(), 0);
    EXPECT_EQ(s.proc->startup_buffers(), 0u);
    // Group 12 (96..103) lacks 96..99: one parity request stands for them.
    EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
    for (uint32_t q = 104; q <= 111; q++)
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    EXPECT_EQ(s.delivered(), range(100, 111));
    EXPECT_TRUE(s.lost().empty());
    EXPECT_TRUE(s.payloads_intact());
}

TEST(RecvProcStart, LateJoinRequestsAndDeliversFromTheJoinMinimum)
{
    pgm_rparams_t p;
    p.late_join = 1;
    Session s(p);
    ASSERT_EQ(s.feed(s.spm(1, 0, 20, 8, 1, 16)), 0);
    EXPECT_EQ(s.proc->rxw_lead(), 20u);
    // 16..20: all in group 2 which is still open at the lead.
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 5u);
    for (uint32_t q = 16; q <= 20; q++)
        ASSERT_EQ(s.feed(s.rdata(q)), 0);
    for (uint32_t q = 21; q <= 30; q++)
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    EXPECT_EQ(s.delivered(), range(16, 30));
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
    EXPECT_TRUE(s.payloads_intact());
}

TEST(RecvProcStart, LateJoinDataBeforeTheSpmWaitsForTheJoinPoint)
{
    pgm_rparams_t p;
    p.late_join = 1;
    Session s(p);
    ASSERT_EQ(s.feed(s.odata(40)), 0);
    ASSERT_EQ(s.feed(s.odata(41)), 0);
    EXPECT_TRUE(s.delivered().empty());
    ASSERT_EQ(s.feed(s.spm(1, 0, 41, 8, 1, 40)), 0);
    EXPECT_EQ(s.delivered(), range(40, 41));
    ASSERT_EQ(s.feed(s.odata(42)), 0);
    EXPECT_EQ(s.delivered(), range(40, 42));
}

// Before its first usable SPM a late joiner does not know where delivery
// starts: a request that fails then (here the data's trail field passes it)
// gives no loss notice, which would start delivery there; the join point of
// the SPM decides, and delivery never goes back.
TEST(RecvProcStart, LateJoinFailureBeforeTheSpmDoesNotStartDelivery)
{
    pgm_rparams_t p;
    p.late_join = 1;
    Session s(p);
    ASSERT_EQ(s.feed(s.odata(40)), 0);
    ASSERT_EQ(s.feed(s.odata(43)), 0); // 41 and 42 requested
    ASSERT_EQ(s.feed(s.odata(44, 42)), 0); // the trail passes 41: its request fails
    EXPECT_EQ(s.proc->statistics().nak_failures, 1u);
    EXPECT_TRUE(s.delivered().empty());
    EXPECT_TRUE(s.lost().empty());
    ASSERT_EQ(s.feed(s.spm(1, 42, 44, 8, 1, 42)), 0);
    EXPECT_TRUE(s.delivered().empty()); // 42 still missing
    ASSERT_EQ(s.feed(s.rdata(42, 42)), 0);
    ASSERT_EQ(s.feed(s.odata(45, 42)), 0);
    EXPECT_EQ(s.delivered(), range(42, 45));
    EXPECT_TRUE(s.lost().empty());
    EXPECT_TRUE(s.payloads_intact());
}

TEST(RecvProcSpm, DuplicatesMalformedAndUnusableSpms)
{
    Session s;
    PGMBuffer* bad = s.spm(0, 0, 7);
    pgm_hdr(bad->pgmptr())->cksum.set(0x1234);
    ASSERT_EQ(s.feed(bad), 0);
    EXPECT_EQ(s.proc->statistics().cksum_errs, 1u);
    // A group size the code cannot carry (above fec_n) leaves the session
    // without groups; a later good SPM starts it.
    ASSERT_EQ(s.proc->set_param("fec_n", 16), 0);
    ASSERT_EQ(s.feed(s.spm(1, 0, 7, 32)), 0);
    EXPECT_EQ(s.proc->statistics().spm_errs, 1u);
    EXPECT_EQ(s.proc->first_spm(), 1);
    // A trail beyond lead + 1 is no window.
    ASSERT_EQ(s.feed(s.spm(2, 9, 7)), 0);
    EXPECT_EQ(s.proc->statistics().spm_errs, 2u);
    // The first usable SPM is taken whatever its number, 0 included; the
    // order starts from it: 0 again and the upper half are duplicates.
    ASSERT_EQ(s.feed(s.spm(0, 0, 7)), 0);
    EXPECT_EQ(s.proc->first_spm(), 0);
    ASSERT_EQ(s.feed(s.spm(0, 0, 7)), 0);
    ASSERT_EQ(s.feed(s.spm(0x80000000u, 0, 7)), 0);
    EXPECT_EQ(s.proc->statistics().duplicate_spms, 2u);
    EXPECT_EQ(s.proc->statistics().discards, 5u);
    EXPECT_EQ(s.proc->spm_path_addr(), kPath);
    unsigned int a = 0;
    s.proc->get_data_src(a);
    EXPECT_EQ(a, htonl(kSrc));
}

// A source without on-demand parity gets selective NAKs only, also for a
// loss found at the end of a group; one without OPT_PARITY_PRM at all has
// groups of one, and its empty window (trail = lead + 1) asks for nothing:
// a late joiner starts at the next number, a default receiver at its data.
TEST(RecvProcSpm, WithoutOnDemandParityEveryMissingNumberIsAskedForSelectively)
{
    Session s;
    ASSERT_EQ(s.feed(s.spm(1, 0, 7, 8, 0, 0, 0)), 0);
    EXPECT_EQ(s.proc->first_spm(), 0);
    EXPECT_EQ(s.proc->params().send_naks, 1);
    for (uint32_t q : {8u, 9u, 10u, 11u, 12u, 14u, 15u})
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    EXPECT_EQ(s.proc->outstanding_parity_naks(), 0u);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 9u); // the lead's group 0-7, and 13

    pgm_rparams_t late;
    late.late_join = 1;
    Session f(late);
    pgm_spm_info_t info{};
    info.lead = 0xFFFFFFFFu;
    info.path = kPath;
    info.no_ond_parity = 1;
    PGMBuffer* spm = pgm_build_spm(f.tsi, info);
    ASSERT_EQ(spm->pgmlen(), PGM_SPM_HDR_LEN);
    ASSERT_EQ(f.feed(spm), 0);
    EXPECT_EQ(f.proc->first_spm(), 0);
    EXPECT_EQ(f.proc->tgsz(), 1u);
    EXPECT_EQ(f.proc->outstanding_selective_naks(), 0u);
    for (uint32_t q : {0u, 1u, 3u})
        ASSERT_EQ(f.feed(f.odata(q)), 0);
    EXPECT_EQ(f.proc->outstanding_selective_naks(), 1u);
    EXPECT_EQ(f.proc->outstanding_parity_naks(), 0u);
    ASSERT_EQ(f.feed(f.rdata(2)), 0);
    EXPECT_EQ(f.delivered(), range(0, 3));
    EXPECT_TRUE(f.lost().empty());

    Session d;
    // A default receiver starts at the empty window as well.
    ASSERT_EQ(d.feed(pgm_build_spm(d.tsi, info)), 0);
    EXPECT_EQ(d.proc->first_spm(), 0);
    EXPECT_EQ(d.proc->outstanding_selective_naks(), 0u);
}

// Data without an SPM arms an SPM request; another receiver's request
// re-arms it (it is not sent twice); the first SPM ends it.
TEST(RecvProcSpm, DataWithoutSpmAsksForOneUntilAnSpmComes)
{
    Session s;
    EXPECT_EQ(s.proc->spmr_pending(), 0);
    ASSERT_EQ(s.feed(s.odata(5)), 0);
    EXPECT_EQ(s.proc->spmr_pending(), 1);
    PGMBuffer* spmr = PGMBuffer::alloc(PGM_HDR_LEN);
    ASSERT_EQ(pgm_write_spmr(spmr->store(), PGM_HDR_LEN, s.tsi), PGM_HDR_LEN);
    spmr->pgmlen(PGM_HDR_LEN);
    spmr->rlen(PGM_HDR_LEN);
    ASSERT_EQ(s.feed(spmr), 0);
    EXPECT_EQ(s.proc->spmr_pending(), 1);
    EXPECT_EQ(s.proc->statistics().discards, 0u);
    ASSERT_EQ(s.feed(s.spm(0, 0, 5)), 0);
    EXPECT_EQ(s.proc->spmr_pending(), 0);
}

// A closing source's SPMs carry OPT_FIN: once everything up to its last
// number is settled the application hears it once and the blocks go; data
// beyond that number is refused and nothing beyond it is asked for.
TEST(RecvProcSpm, FinEndsTheSessionOnceEverythingUpToItsLeadIsSettled)
{
    Session s;
    start_at_8(s);
    for (uint32_t q : {8u, 9u, 11u})
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    ASSERT_EQ(s.feed(s.spm(2, 0, 12, 8, 0, 0, 1, 1)), 0);
    EXPECT_EQ(s.rx.finished, 0); // 10 and 12 missing
    EXPECT_EQ(s.proc->rxw_lead(), 12u);
    ASSERT_EQ(s.feed(s.odata(13)), 0);
    EXPECT_EQ(s.proc->statistics().data_errs, 1u);
    EXPECT_EQ(s.proc->rxw_lead(), 12u);
    ASSERT_EQ(s.feed(s.rdata(10)), 0);
    ASSERT_EQ(s.feed(s.rdata(12)), 0);
    EXPECT_EQ(s.delivered(), range(8, 12));
    EXPECT_EQ(s.rx.finished, 1);
    EXPECT_EQ(s.proc->open_blocks(), 0u);
    ASSERT_EQ(s.feed(s.spm(3, 0, 12, 8, 0, 0, 1, 1)), 0);
    EXPECT_EQ(s.rx.finished, 1);
}

TEST(RecvProcSpm, LaterSpmsMoveTheWindowAndFailWhatTheTrailPasses)
{
    Session s;
    start_at_8(s);
    ASSERT_EQ(s.feed(s.odata(8)), 0);
    ASSERT_EQ(s.feed(s.spm(2, 0, 10)), 0);
    EXPECT_EQ(s.proc->rxw_lead(), 10u);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 2u); // 9, 10
    ASSERT_EQ(s.feed(s.spm(3, 11, 10)), 0);
    EXPECT_EQ(s.proc->rxw_trail(), 11u);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
    EXPECT_EQ(s.proc->statistics().naks_failed_adv, 3u); // 9, 10 and group 0
    EXPECT_EQ(s.lost(), range(9, 10));
    ASSERT_EQ(s.feed(s.odata(11)), 0);
    EXPECT_EQ(s.delivered(), (std::vector<uint32_t>{8, 11}));
}

// Proactive parity rebuilds any group that lost no more packets than it
// has parity, whichever packets those are; each rebuilt message is
// delivered once, in its place, with its own bytes.
TEST(RecvProcParity, EveryLossPatternWithinTheParityCountIsRebuilt)
{
    const uint32_t tgsz = 8;
    for (uint32_t a = 0; a < tgsz + 2; a++)
        for (uint32_t b = a; b < tgsz + 2; b++) {
            Session s;
            start_at_8(s);
            // Group 1 (8..15) followed by its two parities; packets a and b
            // of those ten are dropped.
            std::vector<PGMBuffer*> pkts;
            for (uint32_t i = 0; i < tgsz; i++)
                pkts.push_back(s.odata(8 + i));
            for (PGMBuffer* p : s.parity(1, tgsz, 2))
                pkts.push_back(p);
            for (uint32_t i = 0; i < pkts.size(); i++) {
                if (i == a || i == b) {
                    PGMBuffer::dealloc(pkts[i]);
                    continue;
                }
                ASSERT_EQ(s.feed(pkts[i]), 0);
            }
            for (uint32_t q = 16; q <= 17; q++)
                ASSERT_EQ(s.feed(s.odata(q)), 0);
            EXPECT_EQ(s.delivered(), range(8, 17)) << "dropped " << a << "," << b;
            EXPECT_TRUE(s.payloads_intact());
            EXPECT_TRUE(s.lost().empty());
            EXPECT_EQ(s.proc->statistics().msgs_rcved, 10u);
            EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
            EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u); // only group 0's
        }
}

TEST(RecvProcParity, MoreLossesThanParityWaitForRepairs)
{
    Session s;
    start_at_8(s);
    std::vector<PGMBuffer*> par = s.parity(1, 8, 2);
    for (uint32_t q = 8; q <= 15; q++) {
        if (q < 9 || q > 11) {
            ASSERT_EQ(s.feed(s.odata(q)), 0);
        }
    }
    for (PGMBuffer* p : par)
        ASSERT_EQ(s.feed(p), 0);
    EXPECT_EQ(s.delivered(), range(8, 8));
    EXPECT_EQ(s.proc->outstanding_parity_naks(), 2u);
    ASSERT_EQ(s.feed(s.rdata(10)), 0); // now 6 data + 2 parity: rebuilt
    EXPECT_EQ(s.delivered(), range(8, 15));
    EXPECT_EQ(s.proc->outstanding_parity_naks(), 1u);
    EXPECT_TRUE(s.payloads_intact());
    // The group is gone: its parity again is a duplicate, not a new decode.
    for (PGMBuffer* p : s.parity(1, 8, 1))
        ASSERT_EQ(s.feed(p), 0);
    EXPECT_EQ(s.proc->statistics().duplicate_parities, 1u);
}

// The stream of the two-host parity test: groups of 8 data and 2 parity
// packets, of which two consecutive packets in every twenty are dropped.
TEST(RecvProcParity, TwoConsecutiveDropsInEveryTwentyPacketsAreAllRebuilt)
{
    Session s;
    start_at_8(s);
    std::vector<PGMBuffer*> stream;
    for (uint32_t g = 1; g <= 40; g++) {
        for (uint32_t i = 0; i < 8; i++)
            stream.push_back(s.odata(g * 8 + i, 8));
        for (PGMBuffer* p : s.parity(g, 8, 2, 256, 8))
            stream.push_back(p);
    }
    for (uint32_t i = 0; i < stream.size(); i++) {
        if (i % 20 < 2) {
            PGMBuffer::dealloc(stream[i]);
        } else {
            ASSERT_EQ(s.feed(stream[i]), 0) << i;
        }
    }
    EXPECT_EQ(s.delivered(), range(8, 41 * 8 - 1));
    EXPECT_TRUE(s.lost().empty());
    EXPECT_TRUE(s.payloads_intact());
    EXPECT_EQ(s.proc->statistics().duplicate_datas, 0u);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
}

TEST(RecvProcParity, OptionCombinationsLeftOpenAreAccepted)
{
    // Data with OPT_PGMCC_DATA, data without it while PGMCC is on (the
    // default), and data without any option at all are all delivered.
    Session s;
    ASSERT_EQ(s.proc->params().pgmcc, 1);
    start_at_8(s);
    pgm_cc_data_info_t cc{0x1234, 0};
    std::string p8 = payload(8);
    ASSERT_EQ(s.feed(pgm_build_odata(s.tsi, 8, 0, p8.data(), uint32_t(p8.size()), &cc)), 0);
    ASSERT_EQ(s.feed(s.odata(9)), 0);
    EXPECT_EQ(s.delivered(), range(8, 9));
    EXPECT_EQ(s.proc->statistics().data_errs, 0u);
}

// The same stream when the source's first SPM comes only after a thousand
// packets: early groups cannot use their parity (the group size is not
// known yet), but nothing may arrive twice or out of order, and from the
// first SPM on every group is rebuilt.
TEST(RecvProcParity, EarlyStreamThenSpmKeepsOrderAndRebuildsFromTheSpmOn)
{
    Session s;
    std::vector<PGMBuffer*> stream;
    const uint32_t groups = 300, spm_at = 1000;
    for (uint32_t g = 0; g < groups; g++) {
        for (uint32_t i = 0; i < 8; i++)
            stream.push_back(s.odata(g * 8 + i, 0));
        for (PGMBuffer* p : s.parity(g, 8, 2, 256, 0))
            stream.push_back(p);
    }
    uint32_t spm_sqn = 1, last_data = 0;
    for (uint32_t i = 0; i < stream.size(); i++) {
        if (!(pgm_hdr(stream[i]->pgmptr())->opts & PGM_OPT_PARITY))
            last_data = pgm_at<pgm_data_t>(stream[i]->pgmptr(), PGM_HDR_LEN)->sqn.get();
        if (i % 20 < 2) {
            PGMBuffer::dealloc(stream[i]);
        } else {
            ASSERT_EQ(s.feed(stream[i]), 0) << i;
        }
        if (i >= spm_at && i % 50 == 0) {
            ASSERT_EQ(s.feed(s.spm(spm_sqn++, 0, last_data)), 0);
        }
    }
    // The early groups the parity could not cover are given up when the
    // source's trail passes them; everything is then shown once, in order.
    uint32_t first_full = (spm_at / 10 + 2) * 8;
    ASSERT_EQ(s.feed(s.spm(spm_sqn++, first_full, last_data)), 0);
    for (size_t i = 1; i < s.rx.events.size(); i++)
        ASSERT_LT(s.rx.events[i - 1].sqn, s.rx.events[i].sqn) << i;
    EXPECT_EQ(s.proc->statistics().duplicate_datas, 0u);
    EXPECT_TRUE(s.payloads_intact());
    std::vector<uint32_t> d = s.delivered();
    for (uint32_t q = first_full; q < groups * 8; q++)
        EXPECT_TRUE(std::binary_search(d.begin(), d.end(), q)) << q;
    EXPECT_EQ(s.proc->outstanding_selective_naks() + s.proc->outstanding_parity_naks(), 0u);
}

// A source whose first SPM comes after its whole stream: the parity that
// arrived before it is kept and rebuilds the groups once their size is known.
TEST(RecvProcParity, ParityBeforeTheFirstSpmRebuildsOnceTheSpmArrives)
{
    Session s;
    std::vector<PGMBuffer*> stream;
    const uint32_t groups = 100;
    for (uint32_t g = 0; g < groups; g++) {
        for (uint32_t i = 0; i < 8; i++)
            stream.push_back(s.odata(g * 8 + i, 0));
        for (PGMBuffer* p : s.parity(g, 8, 2, 256, 0))
            stream.push_back(p);
    }
    for (uint32_t i = 0; i < stream.size(); i++) {
        if (i % 20 == 5 || i % 20 == 6) { // two data packets of every other group
            PGMBuffer::dealloc(stream[i]);
            continue;
        }
        ASSERT_EQ(s.feed(stream[i]), 0) << i;
    }
    EXPECT_EQ(s.proc->early_parities(), 2 * groups);
    EXPECT_EQ(s.delivered(), range(0, 4));
    ASSERT_EQ(s.feed(s.spm(1, 0, groups * 8 - 1)), 0);
    EXPECT_EQ(s.proc->early_parities(), 0u);
    EXPECT_EQ(s.delivered(), range(0, groups * 8 - 1));
    EXPECT_TRUE(s.payloads_intact());
    EXPECT_TRUE(s.lost().empty());
    EXPECT_EQ(s.proc->outstanding_selective_naks() + s.proc->outstanding_parity_naks(), 0u);
    EXPECT_EQ(s.proc->open_blocks(), 0u);
}
