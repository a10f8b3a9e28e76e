// Tests of SPMs (heartbeat, ambient, late-join option) and of the transmit window's advance by time and LRU, and lingering close.
#include "sendproc_support.h"

#include <cmath>

#include "tavotmhp.h"

using namespace corvane_test;

namespace {

class SpmWire : public EngineFixture {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        start_engine(false);
    }
};

std::vector<double> gaps_ms(const std::vector<Seen>& v, double from) {
    std::vector<double> out;
    double prev = from;
    for (const Seen& s : v) {
        out.push_back((s.t - prev) * 1000.0);
        prev = s.t;
    }
    return out;
}

// The SPMs sent at or after time t (the ones before announce the empty window).
std::vector<Seen> from_time(const std::vector<Seen>& v, double t) {
    std::vector<Seen> out;
    for (const Seen& s : v)
        if (s.t >= t)
            out.push_back(s);
    return out;
}

} // namespace

// One message, then silence: heartbeats after spm_ihb_min, doubling up to
// spm_ihb_max and staying there; no ambient SPM without data. Each SPM's
// sequence number follows the previous one and it announces the lead.
TEST_F(SpmWire, HeartbeatBacksOffFromMinimumToMaximum) {
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.spm_ihb_min = 100;
    p.spm_ihb_max = 400;
    p.spm_ivl = 60000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    ASSERT_EQ(0, proc->data(odata(p, 64)));
    // Expected after the data: the SPM that follows the first ODATA at once,
    // then heartbeats at 100, +200, +400, +400, +400 ms.
    ASSERT_TRUE(pump([&] { return tap.of_type(PGM_SPM).size() >= 6 + PGMFECSendProc::kInitSpms; }, 3000, &tap));
    std::vector<Seen> d = tap.of_type(PGM_ODATA);
    std::vector<Seen> all = tap.of_type(PGM_SPM);
    ASSERT_EQ(1u, d.size());
    // Opening sent SPMs of the empty window (trail 0, lead 0 - 1) before the data.
    std::vector<Seen> spms = from_time(all, d[0].t);
    const size_t init = all.size() - spms.size();
    ASSERT_EQ(static_cast<size_t>(PGMFECSendProc::kInitSpms), init);
    for (size_t i = 0; i < init; ++i) {
        EXPECT_EQ(0u, all[i].word(20)) << "trail";
        EXPECT_EQ(0xFFFFFFFFu, all[i].word(24)) << "lead";
    }
    ASSERT_GE(spms.size(), 6u);
    std::vector<double> g = gaps_ms(spms, d[0].t);
    const double want[] = {0, 100, 200, 400, 400, 400};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(want[i], g[i], 40.0) << "gap " << i;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(i + 1, all[i].sqn());
        if (i >= init) {
            EXPECT_EQ(0u, all[i].word(24)) << "lead";
        }
        EXPECT_TRUE(all[i].cksum_ok());
    }
    EXPECT_EQ(400u, proc->ihb_ivl());
}

// While data flows (heartbeats pushed away by every packet), SPMs come at the
// ambient interval, each announcing the newest packet sent.
TEST_F(SpmWire, AmbientSpmEveryIntervalWhileDataFlows) {
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.spm_ihb_min = 5000;
    p.spm_ivl = 200;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    ASSERT_TRUE(pump(
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (now >= next) {
                EXPECT_EQ(0, proc->data(odata(p, 64)));
                next += std::chrono::milliseconds(40);
            }
            return now - start > std::chrono::milliseconds(1300);
        },
        3000, &tap));
    std::vector<Seen> spms = tap.of_type(PGM_SPM);
    spms.erase(spms.begin(), spms.begin() + PGMFECSendProc::kInitSpms);
    ASSERT_GE(spms.size(), 5u);
    for (size_t i = 1; i < spms.size(); ++i)
        EXPECT_NEAR(200.0, (spms[i].t - spms[i - 1].t) * 1000.0, 40.0) << "gap " << i;
    // Each SPM's lead is the newest ODATA seen before it.
    for (const Seen& s : spms) {
        uint32_t lead = 0;
        for (const Seen& d : tap.of_type(PGM_ODATA))
            if (d.t <= s.t)
                lead = d.sqn();
        EXPECT_EQ(lead, s.word(24));
    }
}

// OPT_JOIN only with late join, carrying the trail; the parity option then
// is not the last one.
TEST_F(SpmWire, LateJoinAddsJoinOptionWithTheTrail) {
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.late_join = 1;
    p.spm_ihb_min = 50;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 64)));
    // The first SPM follows the first ODATA at once; the heartbeat after all
    // three announces lead 2.
    ASSERT_TRUE(pump([&] { return tap.of_type(PGM_SPM).size() >= 2 + PGMFECSendProc::kInitSpms; }, 2000, &tap));
    const Seen s = tap.of_type(PGM_SPM).back();
    ASSERT_EQ(56u, s.pgm.size());
    EXPECT_EQ(20u, pgm_load16(reinterpret_cast<const uint8_t*>(s.pgm.data()) + 38)) << "options length";
    EXPECT_EQ(PGM_OPT_PARITY_PRM, static_cast<uint8_t>(s.pgm[40]));
    EXPECT_EQ(PGM_OPT_JOIN | PGM_OPT_END, static_cast<uint8_t>(s.pgm[48]));
    EXPECT_EQ(0u, s.word(52));
    EXPECT_EQ(2u, s.word(24));
}

// ---------------------------------------------------------------- advance

// Advance with time: after txw_secs the packets older than the kept part
// leave (whole blocks; the lead's block stays), the repeat period's SPMs
// announce it, the ADV timer stops at rest, and a closed sender's processor
// then deletes itself.
TEST_F(SpmWire, AdvanceWithTimeReleasesOldBlocksAndLingeringCloseEnds) {
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.txw_secs = 2;
    p.txw_adv_secs = 1;
    p.spm_rpt_ivl = 200;
    p.adv_rpt_ivl = 300;
    p.adv_ivl = 1000;
    p.spm_ihb_min = 5000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4600);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    EXPECT_TRUE(proc->adv_timer_running());
    ASSERT_TRUE(pump([&] { return proc->txw_lead() == 7; }, 1000, &tap, 4600));
    EXPECT_EQ(0, proc->closing_conn());
    EXPECT_TRUE(in_map(proc, 4600)) << "the window still holds data: the processor lingers";
    // ADV at 1.8 s, advance 0.3 s later.
    ASSERT_TRUE(pump([&] { return proc->spm_rpt_running(); }, 2500, &tap, 4600));
    EXPECT_EQ(7u, proc->txw_inc());
    EXPECT_EQ(0u, proc->txw_trail());
    EXPECT_TRUE(pump([&] { return !in_map(proc, 4600); }, 1500, &tap, 4600));
    // The repeat period's SPMs: first announcing trail 0, the one after the
    // advance none (deleted at rest) — at least two repeats at spm_rpt_ivl.
    std::vector<Seen> spms = tap.of_type(PGM_SPM);
    ASSERT_GE(spms.size(), 2u);
    EXPECT_EQ(0u, spms.front().word(20));
    EXPECT_EQ(7u, spms.back().word(24));
}

// The same advance, the processor kept open: old block freed, statistics
// follow, lead stays repairable, timer stops.
TEST_F(SpmWire, AdvanceKeepsTheLeadAndStopsAtRest) {
    pgm_sparams_t p = params();
    p.txw_secs = 2;
    p.txw_adv_secs = 1;
    p.spm_rpt_ivl = 200;
    p.adv_rpt_ivl = 300;
    p.spm_ihb_min = 5000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4700);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    EXPECT_EQ(600u, proc->statistics().bytes_buffered);
    ASSERT_TRUE(pump([&] { return proc->txw_trail() == 5; }, 3500));
    EXPECT_EQ(5u, proc->txw_lead());
    EXPECT_EQ(nullptr, proc->block(0));
    ASSERT_NE(nullptr, proc->block(1));
    EXPECT_NE(nullptr, proc->block(1)->buffer(5)) << "the lead stays repairable";
    EXPECT_EQ(2u, proc->statistics().msgs_buffered);
    EXPECT_EQ(200u, proc->statistics().bytes_buffered);
    EXPECT_FALSE(proc->adv_timer_running());
    EXPECT_TRUE(in_map(proc, 4700));
}

// LRU: a block completed more than txw_secs after the trail block frees
// exactly that block; flushing a partial block subtracts what it held.
TEST_F(SpmWire, LruFreesOneOldBlockAndPartialFlushCountsWhatItHeld) {
    pgm_sparams_t p = params();
    p.adv_lru = 1;
    p.txw_secs = 1;
    p.spm_ihb_min = 5000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4800);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(pump([&] { return proc->txw_lead() == 3; }, 1000));
    // Whole seconds: wait until "now - txw_secs" passes the block's time.
    const unsigned int t0 = TAVOTimers::current_sec();
    ASSERT_TRUE(pump([&] { return TAVOTimers::current_sec() >= t0 + 2; }, 3000));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(pump([&] { return proc->txw_lead() == 7; }, 1000));
    EXPECT_EQ(nullptr, proc->block(0));
    EXPECT_NE(nullptr, proc->block(1));
    EXPECT_EQ(4u, proc->txw_trail());
    EXPECT_EQ(4u, proc->statistics().msgs_buffered);

    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(pump([&] { return proc->txw_lead() == 9; }, 1000));
    PGMFECBlock* partial = proc->block(2);
    ASSERT_NE(nullptr, partial);
    ASSERT_EQ(0, proc->flush_block(partial));
    EXPECT_EQ(4u, proc->statistics().msgs_buffered) << "two packets held, two subtracted";
    EXPECT_EQ(400u, proc->statistics().bytes_buffered);
}

// LRU lingering close: the drain timer empties the window once it is old
// enough and the processor deletes itself.
TEST_F(SpmWire, LruLingeringCloseDrainsAndDeletes) {
    pgm_sparams_t p = params();
    p.adv_lru = 1;
    p.txw_secs = 1;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4900);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(pump([&] { return proc->txw_lead() == 5; }, 1000));
    EXPECT_EQ(0, proc->closing_conn());
    EXPECT_TRUE(in_map(proc, 4900));
    EXPECT_TRUE(pump([&] { return !in_map(proc, 4900); }, 4000));
    EXPECT_EQ(0u, PGM::current()->sender_map().size());
}
