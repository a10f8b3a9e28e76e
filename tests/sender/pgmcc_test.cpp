// Tests of the source's congestion control: rate increase and halving, stale and forged ACKs, acker choice, watchdog.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "sendproc_probe.h"
#include "pfsproc.h"
#include "pgmbuild.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavoclck.h"
#include "tavotmhp.h"

namespace {

const unsigned int ACKER = 0x0ac80002;   // 10.200.0.2
const unsigned int OTHER = 0x0ac80003;   // 10.200.0.3
const unsigned char GSI[6] = {10, 200, 0, 1, 0, 0};

// A PGMCC session driven through its ACK entry point, without the network:
// window 0..100 sent, sqn 101 next, rate between a floor of 1000 and a
// ceiling of 30000 bytes per tick, currently 2000, acker 10.200.0.2.
// The clock stands still, so round trips come out exactly as stamped.
class PgmccSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavo_set_clock(&clock);
        probe(p).m_tsi = new PGMTSI(GSI, 4000, 7500);
        probe(p).m_params.pgmcc = 1;
        probe(p).m_params.mtu = 1400;
        probe(p).m_params.pgmcc_acker_c = 75;
        probe(p).m_txw_trail = 0;
        probe(p).m_txw_lead = 100;
        probe(p).m_next_sqn = 101;
        probe(p).m_aq_bucket.reset(2000, 1);
        probe(p).m_pgmcc.min_token_incr = 1000;
        probe(p).m_pgmcc.max_token_incr = 30000;
        probe(p).m_pgmcc.acker_addr = ACKER;
        probe(p).m_pgmcc.acker_rtt_avg = 1;
        probe(p).m_pgmcc.send_id = -1;
        probe(p).m_pgmcc.last_rx_max = 10;
        probe(p).m_pgmcc.adjust_sqn = 10;
        probe(p).m_pgmcc.send_sqn = 0;
    }
    void TearDown() override { tavo_set_clock(nullptr); }

    // An ACK as a receiver builds it, with its feedback naming `reporter`.
    std::vector<uint8_t> ack(unsigned int rx, unsigned int bitmap, unsigned int reporter = ACKER,
                             unsigned int loss = 0, unsigned int rtt = 100)
    {
        std::vector<uint8_t> b(PGM_ACK_LEN);
        pgm_cc_feedback_info_t fb;
        fb.tsp = TAVOTimers::current_ntp32_time() - rtt;
        fb.loss_rate = loss;
        fb.acker = reporter;
        PGMTSI tsi(GSI, 4000, 7500);
        EXPECT_EQ(PGM_ACK_LEN, pgm_write_ack(b.data(), b.size(), tsi, rx, bitmap, fb));
        return b;
    }

    int feed(std::vector<uint8_t>& b, unsigned int src = ACKER)
    {
        return p.handle_ack_pckt(pgm_hdr(b.data()), static_cast<unsigned int>(b.size()), src);
    }

    // A feedback report of a receiver with round trip rtt (NTP-32 units).
    int report(unsigned int who, unsigned int rtt, unsigned int loss)
    {
        pgm_sopts_t o;
        memset(&o, 0, sizeof o);
        o.opts = PGM_OPT_PGMCC_FEEDBACK_ACTIVE;
        o.opt_pgmcc_acker = who;
        o.opt_pgmcc_loss_rate = loss;
        o.opt_pgmcc_tsp = TAVOTimers::current_ntp32_time() - rtt;
        return p.pgmcc_feedback(o, who);
    }

    // Nothing that paces the session has moved since SetUp.
    void expect_untouched()
    {
        EXPECT_EQ(2000u, probe(p).m_aq_bucket.incr());
        EXPECT_EQ(2000u, probe(p).m_aq_bucket.tokens());
        EXPECT_EQ(10u, probe(p).m_pgmcc.last_rx_max);
        EXPECT_EQ(10u, probe(p).m_pgmcc.adjust_sqn);
        EXPECT_EQ(-1, probe(p).m_pgmcc.send_id);
        EXPECT_EQ(ACKER, probe(p).m_pgmcc.acker_addr);
    }

    TAVOManualClock clock;
    PGMFECSendProc p;
};

TEST_F(PgmccSender, LosslessAckRaisesIncrementAdditivelyUpToCeiling)
{
    // 8 new packets (11..18), all received: 1400 * 1400 * 8 / 2000 = 7840.
    auto a = ack(18, 0xFF);
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(9840u, probe(p).m_aq_bucket.incr());
    EXPECT_EQ(18u, probe(p).m_pgmcc.adjust_sqn);
    EXPECT_EQ(18u, probe(p).m_pgmcc.last_rx_max);
    EXPECT_NE(-1, probe(p).m_pgmcc.send_id) << "an advancing ACK arms the watchdog";
    EXPECT_EQ(19u, probe(p).m_pgmcc.send_sqn);
    EXPECT_EQ(1u, probe(p).m_stats.ack_pckts_rcved);
    EXPECT_EQ(0u, probe(p).m_stats.ack_errs);

    // Near the ceiling the increase stops there.
    probe(p).m_aq_bucket.incr(29000);
    auto b = ack(50, 0xFFFFFFFF);
    EXPECT_EQ(0, feed(b));
    EXPECT_EQ(30000u, probe(p).m_aq_bucket.incr());
}

TEST_F(PgmccSender, LossHalvesOnceAndNeverBelowFloor)
{
    probe(p).m_aq_bucket.reset(8000, 1);
    probe(p).m_aq_bucket.take(1000);
    // Packet 15 of 11..18 missing (bit 3).
    auto a = ack(18, 0xF7);
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(4000u, probe(p).m_aq_bucket.incr());
    EXPECT_EQ(4000u, probe(p).m_aq_bucket.tokens()) << "tokens never exceed one increment after a decrease";
    EXPECT_EQ(100u, probe(p).m_pgmcc.adjust_sqn) << "data already sent is not judged again";

    // A second lossy report about data sent before the decrease changes nothing.
    auto b = ack(30, 0x0);
    EXPECT_EQ(0, feed(b));
    EXPECT_EQ(4000u, probe(p).m_aq_bucket.incr());
    EXPECT_EQ(30u, probe(p).m_pgmcc.last_rx_max);

    // Loss on data sent after the decrease halves again, but not below 1000.
    probe(p).m_txw_lead = 200;
    probe(p).m_next_sqn = 201;
    auto c = ack(101, 0x0);
    EXPECT_EQ(0, feed(c));
    EXPECT_EQ(2000u, probe(p).m_aq_bucket.incr());
    probe(p).m_pgmcc.adjust_sqn = 101;
    auto d = ack(102, 0x0);
    EXPECT_EQ(0, feed(d));
    EXPECT_EQ(1000u, probe(p).m_aq_bucket.incr());
    probe(p).m_pgmcc.adjust_sqn = 102;
    auto e = ack(103, 0x0);
    EXPECT_EQ(0, feed(e));
    EXPECT_EQ(1000u, probe(p).m_aq_bucket.incr());
}

TEST_F(PgmccSender, StaleAckIsIgnoredEntirely)
{
    probe(p).m_pgmcc.last_rx_max = 50;
    probe(p).m_pgmcc.adjust_sqn = 40;
    auto a = ack(45, 0x0);
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(2000u, probe(p).m_aq_bucket.incr());
    EXPECT_EQ(50u, probe(p).m_pgmcc.last_rx_max);
    EXPECT_EQ(40u, probe(p).m_pgmcc.adjust_sqn);
    EXPECT_EQ(-1, probe(p).m_pgmcc.send_id);
    EXPECT_EQ(0u, probe(p).m_stats.ack_errs) << "stale is not an error";
}

TEST_F(PgmccSender, ZeroFloorNeverLetsIncrementReachZero)
{
    // A floor rate below one byte per tick gives a floor increment of 0; the
    // increment divides the increase and must stay at least 1.
    probe(p).m_pgmcc.min_token_incr = 0;
    probe(p).m_aq_bucket.reset(1, 1);
    auto a = ack(11, 0x0);
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(1u, probe(p).m_aq_bucket.incr());
    probe(p).m_aq_bucket.incr(0);   // however it got there
    probe(p).m_pgmcc.adjust_sqn = 20;
    auto b = ack(50, 0xFFFFFFFF);
    EXPECT_EQ(0, feed(b));
    EXPECT_GT(probe(p).m_aq_bucket.incr(), 0u);
    probe(p).m_pgmcc.send_id = p.schedule(SEND_TMR_PGMCC_SEND, nullptr, 5000);
    EXPECT_EQ(0, p.handle_pgmcc_send_timer());
    EXPECT_EQ(1u, probe(p).m_aq_bucket.incr());
}

// ---- forged and malformed ACKs ----

TEST_F(PgmccSender, AckFromAnotherHostChangesNothing)
{
    // Even one that claims to be the acker in its report.
    auto a = ack(18, 0xFF, ACKER);
    EXPECT_EQ(0, feed(a, OTHER));
    auto b = ack(18, 0x0, OTHER, 60000);
    EXPECT_EQ(0, feed(b, OTHER));
    expect_untouched();
    EXPECT_EQ(2u, probe(p).m_stats.ack_errs);
    EXPECT_EQ(2u, probe(p).m_stats.discards);
    EXPECT_EQ(2u, probe(p).m_stats.ack_pckts_rcved);
}

TEST_F(PgmccSender, AckBeyondLeadOrBehindTrailChangesNothing)
{
    auto a = ack(101, 0xFFFFFFFF);      // one past the newest sent packet
    EXPECT_EQ(0, feed(a));
    auto b = ack(0x80000000u, 0x0);     // far away
    EXPECT_EQ(0, feed(b));
    probe(p).m_txw_trail = 5;
    auto c = ack(4, 0x0);
    EXPECT_EQ(0, feed(c));
    expect_untouched();
    EXPECT_EQ(3u, probe(p).m_stats.ack_errs);
}

TEST_F(PgmccSender, MalformedAcksAreCountedAndDropped)
{
    auto a = ack(18, 0xFF);
    a[30] ^= 0x01;                       // corrupt after checksumming
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(1u, probe(p).m_stats.cksum_errs);

    auto b = ack(18, 0xFF);              // no options
    pgm_hdr(b.data())->opts = 0;
    b.resize(PGM_ACK_HDR_LEN + 12);      // 36 bytes, the smallest packet the source takes
    pgm_cksum_fill(b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(0, feed(b));

    auto c = ack(18, 0xFF);              // an OPT_NAK_LIST has no place in an ACK
    c[PGM_ACK_HDR_LEN + 4] = PGM_OPT_NAK_LIST | PGM_OPT_END;
    c[PGM_ACK_HDR_LEN + 5] = 8;
    pgm_store16(&c[PGM_ACK_HDR_LEN + 2], 12);
    c.resize(PGM_ACK_HDR_LEN + 12);
    pgm_cksum_fill(c.data(), static_cast<uint32_t>(c.size()));
    EXPECT_EQ(0, feed(c));

    expect_untouched();
    EXPECT_EQ(2u, probe(p).m_stats.ack_errs);
    EXPECT_EQ(3u, probe(p).m_stats.discards);
}

TEST_F(PgmccSender, AckWithoutPgmccIsCountedAndDropped)
{
    probe(p).m_params.pgmcc = 0;
    auto a = ack(18, 0x0);
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(1u, probe(p).m_stats.ack_pckts_rcved);
    EXPECT_EQ(0u, probe(p).m_stats.ack_errs);
    expect_untouched();
}

// ---- acker choice ----

TEST_F(PgmccSender, VolunteerBecomesAckerOnlyForItself)
{
    probe(p).m_pgmcc.acker_addr = 0;
    auto forged = ack(18, 0xFF, ACKER);      // names someone else than its source
    EXPECT_EQ(0, feed(forged, OTHER));
    EXPECT_EQ(0u, probe(p).m_pgmcc.acker_addr);
    EXPECT_EQ(1u, probe(p).m_stats.ack_errs);

    auto a = ack(18, 0xFF, OTHER, 0, 200);
    EXPECT_EQ(0, feed(a, OTHER));
    EXPECT_EQ(OTHER, probe(p).m_pgmcc.acker_addr);
    EXPECT_EQ(200u, probe(p).m_pgmcc.acker_rtt_avg);
    EXPECT_EQ(9840u, probe(p).m_aq_bucket.incr()) << "the new acker's ACK paces at once";
}

TEST_F(PgmccSender, SwitchesOnlyToClearlySlowerReceiver)
{
    // Acker with throughput 0.01: round trip 200, loss a quarter
    // (1 / (200 * sqrt(0.25))).
    probe(p).m_pgmcc.acker_addr = 0;
    ASSERT_EQ(0, report(ACKER, 200, 16384));
    EXPECT_NEAR(0.01, probe(p).m_pgmcc.T_acker, 0.0002);

    // 0.008 is above 75% of 0.01: keep.
    ASSERT_EQ(0, report(OTHER, 250, 16384));
    EXPECT_EQ(ACKER, probe(p).m_pgmcc.acker_addr);
    // 0.007 is below: switch, with the candidate's round trip.
    ASSERT_EQ(0, report(OTHER, 286, 16384));
    EXPECT_EQ(OTHER, probe(p).m_pgmcc.acker_addr);
    EXPECT_NEAR(286.0, probe(p).m_pgmcc.acker_rtt_avg, 1.0);   // rounded
    EXPECT_NEAR(0.007, probe(p).m_pgmcc.T_acker, 0.0002);
}

TEST_F(PgmccSender, LossyReceiverWinsOverLosslessOneOfSameRoundTrip)
{
    probe(p).m_pgmcc.acker_addr = 0;
    ASSERT_EQ(0, report(ACKER, 100, 0));
    // 10% loss at the same distance: far slower.
    ASSERT_EQ(0, report(OTHER, 100, 6554));
    EXPECT_EQ(OTHER, probe(p).m_pgmcc.acker_addr);
    // A lossless receiver a little further away does not take over again.
    ASSERT_EQ(0, report(ACKER, 120, 0));
    EXPECT_EQ(OTHER, probe(p).m_pgmcc.acker_addr);
}

TEST_F(PgmccSender, AckerRoundTripIsSmoothed)
{
    probe(p).m_pgmcc.acker_addr = 0;
    ASSERT_EQ(0, report(ACKER, 400, 0));
    EXPECT_EQ(400u, probe(p).m_pgmcc.acker_rtt_avg);
    ASSERT_EQ(0, report(ACKER, 800, 0));
    EXPECT_EQ(500u, probe(p).m_pgmcc.acker_rtt_avg);   // 800/4 + 3*400/4
}

TEST_F(PgmccSender, FutureTimeStampCountsAsShortestRoundTrip)
{
    // A report stamped ahead of this host's clock (by a skewed or wrapping
    // clock) must not turn into a round trip of almost 2^32.
    probe(p).m_pgmcc.acker_addr = 0;
    auto a = ack(18, 0xFF, ACKER, 0, static_cast<unsigned int>(-5000));
    EXPECT_EQ(0, feed(a));
    EXPECT_EQ(ACKER, probe(p).m_pgmcc.acker_addr);
    EXPECT_LT(probe(p).m_pgmcc.acker_rtt_avg, 100u);
}

// ---- watchdog ----

TEST_F(PgmccSender, WatchdogDropsToFloorAndInitialAcker)
{
    probe(p).m_params.pgmcc_init_acker = OTHER;
    probe(p).m_aq_bucket.reset(8000, 1);
    auto a = ack(18, 0xFF);
    ASSERT_EQ(0, feed(a));
    int first = probe(p).m_pgmcc.send_id;
    ASSERT_NE(-1, first);

    // An ACK below the mark leaves the watchdog alone; one at it restarts it.
    probe(p).m_pgmcc.send_sqn = 30;
    auto b = ack(20, 0xFF);
    ASSERT_EQ(0, feed(b));
    EXPECT_EQ(30u, probe(p).m_pgmcc.send_sqn);
    auto c = ack(30, 0xFF);
    ASSERT_EQ(0, feed(c));
    EXPECT_EQ(31u, probe(p).m_pgmcc.send_sqn);
    ASSERT_NE(-1, probe(p).m_pgmcc.send_id);

    // Five seconds pass without another: the timer's handler runs.
    EXPECT_EQ(0, p.handle_timeout(SEND_TMR_PGMCC_SEND, nullptr));
    EXPECT_EQ(-1, probe(p).m_pgmcc.send_id);
    EXPECT_EQ(1000u, probe(p).m_aq_bucket.incr());
    EXPECT_LE(probe(p).m_aq_bucket.tokens(), 1000u);
    EXPECT_EQ(OTHER, probe(p).m_pgmcc.acker_addr);
    EXPECT_EQ(0.0, probe(p).m_pgmcc.T_acker);
    EXPECT_EQ(1u, probe(p).m_pgmcc.acker_rtt_avg);
    EXPECT_EQ(99u, probe(p).m_pgmcc.adjust_sqn);
}

} // namespace
