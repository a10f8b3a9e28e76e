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

// The SPMs a processor builds while the manual clock moves: the time of each
// (ms since the recorder began) and the lead it announces.
struct SpmLog {
    explicit SpmLog(const PGMFECSendProc* p, unsigned int start) : proc(p), t0(start), sqn(p->spm_sqn()) {}
    void note(unsigned int now)
    {
        for (; sqn != proc->spm_sqn(); ++sqn) {
            at.push_back(now - t0);
            lead.push_back(proc->next_sqn() - 1);
        }
    }
    const PGMFECSendProc* proc;
    unsigned int t0;
    unsigned int sqn;
    std::vector<unsigned int> at;
    std::vector<uint32_t> lead;
};

} // namespace

// One message, then silence: heartbeats after spm_ihb_min, doubling up to
// spm_ihb_max and staying there; no ambient SPM without data. Each SPM's
// sequence number follows the previous one and it announces the lead.
TEST_F(SpmWire, HeartbeatBacksOffFromMinimumToMaximum) {
    start_engine_on_manual_clock(false);
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.spm_ihb_min = 100;
    p.spm_ihb_max = 400;
    p.spm_ivl = 60000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    const unsigned int init = PGMFECSendProc::kInitSpms;
    advance(1);
    ASSERT_EQ(init + 1, proc->spm_sqn()) << "opening SPMs";
    SpmLog log(proc, now_ms());
    ASSERT_EQ(0, proc->data(odata(p, 64)));
    log.note(now_ms());
    // Expected after the data: the SPM that follows the first ODATA at once,
    // then heartbeats at 100, +200, +400, +400, +400 ms. Timers fire up to
    // 10 ms early, each one's successor counting from then.
    advance(2000, [&] { log.note(now_ms()); });
    ASSERT_GE(log.at.size(), 6u);
    const unsigned int want[] = {0, 100, 200, 400, 400, 400};
    for (size_t i = 0; i < 6; ++i) {
        unsigned int gap = log.at[i] - (i == 0 ? 0 : log.at[i - 1]);
        EXPECT_LE(gap, want[i]) << "gap " << i;
        EXPECT_GE(gap + 10, want[i]) << "gap " << i;
    }
    EXPECT_EQ(400u, proc->ihb_ivl());

    const size_t n = init + log.at.size();
    ASSERT_TRUE(tap.wait(4100, [&] { return tap.of_type(PGM_SPM).size() >= n; }, 5000));
    std::vector<Seen> all = tap.of_type(PGM_SPM);
    ASSERT_EQ(1u, tap.of_type(PGM_ODATA).size());
    ASSERT_EQ(n, all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(i + 1, all[i].sqn());
        // Opening sent SPMs of the empty window (trail 0, lead 0 - 1) before the data.
        EXPECT_EQ(0u, all[i].word(20)) << "trail";
        EXPECT_EQ(i < init ? 0xFFFFFFFFu : 0u, all[i].word(24)) << "lead";
        EXPECT_TRUE(all[i].cksum_ok());
    }
}

// While data flows (heartbeats pushed away by every packet), SPMs come at the
// ambient interval, each announcing the newest packet sent.
TEST_F(SpmWire, AmbientSpmEveryIntervalWhileDataFlows) {
    start_engine_on_manual_clock(false);
    WireTap tap(false);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.spm_ihb_min = 5000;
    p.spm_ivl = 200;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    advance(1);
    SpmLog log(proc, now_ms());
    unsigned int next = now_ms();
    advance(1300, [&] {
        log.note(now_ms());
        if (now_ms() >= next) {
            EXPECT_EQ(0, proc->data(odata(p, 64)));
            next += 40;
        }
    });
    ASSERT_GE(log.at.size(), 6u);
    // The first follows the first ODATA at once; the ambient ones come every
    // interval (up to 10 ms early).
    for (size_t i = 2; i < log.at.size(); ++i) {
        EXPECT_LE(log.at[i] - log.at[i - 1], 200u) << "gap " << i;
        EXPECT_GE(log.at[i] - log.at[i - 1], 190u) << "gap " << i;
    }
    // Each SPM's lead is the newest ODATA sent before it.
    const size_t init = PGMFECSendProc::kInitSpms;
    const size_t n = init + log.at.size();
    ASSERT_TRUE(tap.wait(4100, [&] { return tap.of_type(PGM_SPM).size() >= n; }, 5000));
    std::vector<Seen> spms = tap.of_type(PGM_SPM);
    ASSERT_EQ(n, spms.size());
    for (size_t i = 0; i < log.lead.size(); ++i)
        EXPECT_EQ(log.lead[i], spms[init + i].word(24)) << "SPM " << i;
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
    start_engine_on_manual_clock(false);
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
    ASSERT_TRUE(advance_until([&] { return proc->txw_lead() == 7; }, 1000));
    EXPECT_EQ(0, proc->closing_conn());
    EXPECT_TRUE(in_map(proc, 4600)) << "the window still holds data: the processor lingers";
    // ADV at 1.8 s, advance 0.3 s later.
    ASSERT_TRUE(advance_until([&] { return proc->spm_rpt_running(); }, 2500));
    EXPECT_EQ(7u, proc->txw_inc());
    EXPECT_EQ(0u, proc->txw_trail());
    unsigned int built = 0;
    EXPECT_TRUE(advance_until([&] {
        if (!in_map(proc, 4600))
            return true;
        built = proc->spm_sqn() - 1;
        return false;
    }, 1500));
    // The repeat period's SPMs: first announcing trail 0, the one after the
    // advance none (deleted at rest) — at least two repeats at spm_rpt_ivl.
    ASSERT_TRUE(tap.wait(4600, [&] { return tap.of_type(PGM_SPM).size() >= built; }, 5000));
    std::vector<Seen> spms = tap.of_type(PGM_SPM);
    ASSERT_GE(spms.size(), 2u);
    EXPECT_EQ(0u, spms.front().word(20));
    EXPECT_EQ(7u, spms.back().word(24));
}

// The same advance, the processor kept open: old block freed, statistics
// follow, lead stays repairable, timer stops.
TEST_F(SpmWire, AdvanceKeepsTheLeadAndStopsAtRest) {
    start_engine_on_manual_clock(false);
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
    ASSERT_TRUE(advance_until([&] { return proc->txw_trail() == 5; }, 3500));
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
    start_engine_on_manual_clock(false);
    pgm_sparams_t p = params();
    p.adv_lru = 1;
    p.txw_secs = 1;
    p.spm_ihb_min = 5000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4800);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(advance_until([&] { return proc->txw_lead() == 3; }, 1000));
    // Whole seconds: wait until "now - txw_secs" passes the block's time.
    const unsigned int t0 = TAVOTimers::current_sec();
    ASSERT_TRUE(advance_until([&] { return TAVOTimers::current_sec() >= t0 + 2; }, 3000));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(advance_until([&] { return proc->txw_lead() == 7; }, 1000));
    EXPECT_EQ(nullptr, proc->block(0));
    EXPECT_NE(nullptr, proc->block(1));
    EXPECT_EQ(4u, proc->txw_trail());
    EXPECT_EQ(4u, proc->statistics().msgs_buffered);

    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(advance_until([&] { return proc->txw_lead() == 9; }, 1000));
    PGMFECBlock* partial = proc->block(2);
    ASSERT_NE(nullptr, partial);
    ASSERT_EQ(0, proc->flush_block(partial));
    EXPECT_EQ(4u, proc->statistics().msgs_buffered) << "two packets held, two subtracted";
    EXPECT_EQ(400u, proc->statistics().bytes_buffered);
}

// LRU lingering close: the drain timer empties the window once it is old
// enough and the processor deletes itself.
TEST_F(SpmWire, LruLingeringCloseDrainsAndDeletes) {
    start_engine_on_manual_clock(false);
    pgm_sparams_t p = params();
    p.adv_lru = 1;
    p.txw_secs = 1;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4900);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100)));
    ASSERT_TRUE(advance_until([&] { return proc->txw_lead() == 5; }, 1000));
    EXPECT_EQ(0, proc->closing_conn());
    EXPECT_TRUE(in_map(proc, 4900));
    EXPECT_TRUE(advance_until([&] { return !in_map(proc, 4900); }, 4000));
    EXPECT_EQ(0u, PGM::current()->sender_map().size());
}
