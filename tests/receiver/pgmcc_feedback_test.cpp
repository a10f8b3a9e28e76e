// Tests of the receiver's congestion feedback: loss rate, reception bitmap, volunteering and the ACKs it sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string.h>

#include <vector>

#include "netns.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmengin.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavoclck.h"
#include "tavotmhp.h"

namespace {

const unsigned int OTHER = 0x0ac80063;   // 10.200.0.99, some other receiver
const unsigned int SOURCE = 0x0ac80001;  // 10.200.0.1, this namespace's own address
const unsigned char GSI[6] = {10, 200, 0, 1, 0, 0};

pgm_opts_t cc_opts(unsigned int acker, unsigned int tsp = 0x12345678)
{
    pgm_opts_t o;
    memset(&o, 0, sizeof o);
    o.opts = PGM_OPT_PGMCC_DATA_ACTIVE;
    o.opt_pgmcc_acker = acker;
    o.opt_pgmcc_tsp = tsp;
    return o;
}

// A receiving session whose feedback is driven directly (no network).
class PgmccFeedback : public ::testing::Test {
protected:
    void open(const pgm_rparams_t& params)
    {
        pgm_rparams_t p = params;
        r.open(nullptr, new PGMTSI(GSI, 4000, 7500), p);
    }
    void SetUp() override { open(pgm_rparams_t()); }

    // New data that names some other receiver as acker (no ACK, no timer).
    void data(unsigned int sqn) { ASSERT_EQ(0, r.pgmcc_new_data(0, cc_opts(OTHER), sqn, SOURCE)); }
    const pgmcc_recv_state_t& cc() const { return r.pgmcc_state(); }

    PGMFECRecvProc r;
};

TEST_F(PgmccFeedback, LossRateRisesOnLossAndDecaysOnReception)
{
    data(100);
    EXPECT_EQ(0u, cc().loss_rate);
    r.pgmcc_data_lost(101);
    EXPECT_EQ(5536u, cc().loss_rate);            // (1 - 60000/65536) * 65536
    data(102);
    EXPECT_EQ(5068u, cc().loss_rate);            // truncate(5536 * 60000 / 65536)
    r.pgmcc_data_repaired(101);
    EXPECT_EQ(4639u, cc().loss_rate);            // a late arrival counts as received
    for (int i = 0; i < 200; ++i)
        r.pgmcc_data_lost(200 + i);
    EXPECT_LE(cc().loss_rate, 65536u) << "a run of losses approaches, never passes, 65536";
    EXPECT_GT(cc().loss_rate, 65000u);
}

TEST_F(PgmccFeedback, LossConstantAtItsBoundsKeepsRateInRange)
{
    pgm_rparams_t p;
    p.pgmcc_c_p = 65536;                         // a loss never moves the rate
    PGMFECRecvProc other;
    other.open(nullptr, new PGMTSI(GSI, 4001, 7500), p);
    other.pgmcc_new_data(0, cc_opts(OTHER), 1, SOURCE);
    other.pgmcc_data_lost(2);
    EXPECT_EQ(0u, other.pgmcc_state().loss_rate);

    p.pgmcc_c_p = 1;                             // the rate is the last event
    PGMFECRecvProc fast;
    fast.open(nullptr, new PGMTSI(GSI, 4002, 7500), p);
    fast.pgmcc_new_data(0, cc_opts(OTHER), 1, SOURCE);
    fast.pgmcc_data_lost(2);
    EXPECT_EQ(65535u, fast.pgmcc_state().loss_rate);
    fast.pgmcc_new_data(0, cc_opts(OTHER), 3, SOURCE);
    EXPECT_EQ(0u, fast.pgmcc_state().loss_rate);
}

TEST_F(PgmccFeedback, BitmapRecordsNewLateAndLostData)
{
    data(100);
    data(101);
    data(103);
    EXPECT_EQ(103u, cc().rx_max);
    EXPECT_EQ(0xDu, cc().bitmap);                // 103, 101, 100 (102 missing)
    r.pgmcc_data_repaired(102);
    EXPECT_EQ(0xFu, cc().bitmap);
    r.pgmcc_data_repaired(103 - 32);             // too old for the bitmap
    EXPECT_EQ(0xFu, cc().bitmap);
    r.pgmcc_data_lost(105);                      // lead moved on without 104, 105
    EXPECT_EQ(105u, cc().rx_max);
    EXPECT_EQ(0x3Cu, cc().bitmap);
    r.pgmcc_data_lost(104);                      // already behind rx_max: no change
    EXPECT_EQ(0x3Cu, cc().bitmap);
    r.pgmcc_data_repaired(104);
    EXPECT_EQ(0x3Eu, cc().bitmap);
    r.pgmcc_data_repaired(107);                  // a repair ahead of rx_max moves it
    EXPECT_EQ(107u, cc().rx_max);
    EXPECT_EQ(0xF9u, cc().bitmap);
}

TEST_F(PgmccFeedback, DistancesOf32OrMoreClearTheBitmap)
{
    data(200);
    for (unsigned int s = 201; s < 232; ++s)
        data(s);
    EXPECT_EQ(0xFFFFFFFFu, cc().bitmap);
    data(231 + 31);                              // 31: the oldest bit survives at the top
    EXPECT_EQ(0x80000001u, cc().bitmap);
    data(262 + 32);                              // exactly 32
    EXPECT_EQ(1u, cc().bitmap);
    data(294 + 1);
    r.pgmcc_data_lost(295 + 32);
    EXPECT_EQ(0u, cc().bitmap);
    EXPECT_EQ(327u, cc().rx_max);
    r.pgmcc_data_repaired(327 + 100);
    EXPECT_EQ(1u, cc().bitmap);
    data(427 + 0x40000000u);                     // far ahead
    EXPECT_EQ(1u, cc().bitmap);
    r.pgmcc_data_lost(427 + 0x40000000u + 0x7FFFFFFFu);
    EXPECT_EQ(0u, cc().bitmap);
}

TEST_F(PgmccFeedback, LossesBeforeFirstPgmccDataAreNotCounted)
{
    r.pgmcc_data_lost(5);
    r.pgmcc_data_repaired(6);
    EXPECT_EQ(0, cc().seen);
    EXPECT_EQ(0u, cc().loss_rate);
    EXPECT_EQ(0u, cc().bitmap);
}

TEST_F(PgmccFeedback, RepairOnlyRefreshesTheTimeStamp)
{
    data(10);
    ASSERT_EQ(0, r.pgmcc_new_data(1, cc_opts(0, 0xABCD0000u), 5, SOURCE));
    EXPECT_EQ(0xABCD0000u, cc().last_tsp);
    EXPECT_EQ(10u, cc().rx_max);
    EXPECT_EQ(1u, cc().bitmap);
    EXPECT_EQ(-1, cc().acker_id) << "repairs never arm the volunteer timer";
}

TEST_F(PgmccFeedback, VolunteerTimerArmedOnceAndCancelledByNamedAcker)
{
    ASSERT_EQ(0, r.pgmcc_new_data(0, cc_opts(0), 1, SOURCE));
    int id = cc().acker_id;
    ASSERT_NE(-1, id);
    ASSERT_EQ(0, r.pgmcc_new_data(0, cc_opts(0), 2, SOURCE));
    EXPECT_EQ(id, cc().acker_id) << "later data do not re-arm it";
    data(3);
    EXPECT_EQ(-1, cc().acker_id);
    ASSERT_EQ(0, r.pgmcc_new_data(0, cc_opts(0), 4, SOURCE));
    EXPECT_NE(-1, cc().acker_id);
}

TEST_F(PgmccFeedback, VolunteerTimerFiresBetween251And750Ms)
{
    TAVOManualClock clock;
    tavo_set_clock(&clock);
    PGMFECRecvProc v;
    pgm_rparams_t params;
    v.open(nullptr, new PGMTSI(GSI, 4001, 7500), params);
    ASSERT_EQ(0, v.pgmcc_new_data(0, cc_opts(0), 1, SOURCE));
    ASSERT_NE(-1, v.pgmcc_state().acker_id);
    unsigned int ms = 0;
    while (v.pgmcc_state().acker_id != -1 && ms < 2000) {
        clock.advance_ms(1);
        ++ms;
        TAVO::instance()->service_timers();   // the loop itself needs a socket to wait on
    }
    tavo_set_clock(nullptr);
    EXPECT_EQ(-1, v.pgmcc_state().acker_id);
    // The delay is drawn from 251..750 ms; the framework fires timers up to
    // 10 ms early.
    EXPECT_GE(ms, 241u);
    EXPECT_LE(ms, 750u);
    EXPECT_EQ(0u, v.statistics().acks_sent) << "no source address known: nobody to volunteer to";
}

TEST_F(PgmccFeedback, NoFeedbackWithoutPgmccOrWithoutNaks)
{
    for (int which = 0; which < 2; ++which) {
        pgm_rparams_t p;
        (which == 0 ? p.pgmcc : p.send_naks) = 0;
        PGMFECRecvProc off;
        off.open(nullptr, new PGMTSI(GSI, static_cast<uint16_t>(4100 + which), 7500), p);
        EXPECT_EQ(0, off.pgmcc_new_data(0, cc_opts(0), 1, SOURCE));
        off.pgmcc_data_lost(2);
        EXPECT_EQ(0, off.pgmcc_state().seen);
        EXPECT_EQ(-1, off.pgmcc_state().acker_id);
        EXPECT_EQ(0u, off.pgmcc_state().loss_rate);
        EXPECT_EQ(0, off.send_ack(SOURCE, 0));
        EXPECT_EQ(0u, off.statistics().acks_sent);
    }
}

// ---- ACKs on the wire (private network namespace) ----

// The engine started in a namespace of its own; a raw socket of protocol 113
// sees every ACK sent to the namespace's address.
class PgmccAckWire : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        PGMEngine* e = PGMEngine::instance();
        e->close();
        PGM::cleanup();
        TAVO::instance()->set_interfaces(nullptr, 0);
        ASSERT_EQ(0, e->set_param_default("monitor_port", 0u));
        ASSERT_EQ(0, e->init(nullptr)) << e->errmsg();
        started = true;
        ASSERT_EQ(SOURCE, PGM::current()->ip0());
        fd = socket(AF_INET, SOCK_RAW, PGM_IPPROTO);
        ASSERT_GE(fd, 0);
        r = new PGMFECRecvProc();
        pgm_rparams_t p;
        r->open(nullptr, new PGMTSI(GSI, 4000, 7500), p, PGM::current()->context());
    }
    void TearDown() override
    {
        delete r;
        if (fd >= 0)
            ::close(fd);
        if (started)
            PGMEngine::instance()->close();
    }

    // The next ACK seen on the wire (PGM part only), or empty after 1 s.
    std::vector<uint8_t> next_ack()
    {
        for (int i = 0; i < 20; ++i) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            uint8_t buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 20)
                continue;
            size_t hl = (buf[0] & 0x0F) * 4u;
            if (static_cast<size_t>(n) > hl + 4 && buf[hl + 4] == PGM_ACK)
                return std::vector<uint8_t>(buf + hl, buf + n);
        }
        return {};
    }

    bool started = false;
    int fd = -1;
    PGMFECRecvProc* r = nullptr;
};

TEST_F(PgmccAckWire, NamedAckerAcksEveryNewDataAndNoRepair)
{
    ASSERT_EQ(0, r->pgmcc_new_data(0, cc_opts(SOURCE, 0x11110000u), 500, SOURCE));
    r->pgmcc_data_lost(501);
    ASSERT_EQ(0, r->pgmcc_new_data(0, cc_opts(SOURCE, 0x22220000u), 502, SOURCE));
    EXPECT_EQ(2u, r->statistics().acks_sent);
    ASSERT_EQ(0, r->pgmcc_new_data(1, cc_opts(SOURCE, 0x33330000u), 501, SOURCE));
    EXPECT_EQ(2u, r->statistics().acks_sent) << "repairs produce no ACK";

    std::vector<uint8_t> first = next_ack();
    std::vector<uint8_t> ack = next_ack();
    ASSERT_EQ(PGM_ACK_LEN, first.size());
    ASSERT_EQ(PGM_ACK_LEN, ack.size());
    EXPECT_TRUE(next_ack().empty());

    EXPECT_EQ(1, pgm_cksum_ok(ack.data(), PGM_ACK_LEN));
    const pgm_t* h = pgm_hdr(ack.data());
    EXPECT_EQ(7500, h->sport.get()) << "receiver-originated: ports exchanged";
    EXPECT_EQ(4000, h->dport.get());
    EXPECT_EQ(PGM_OPT, h->opts);
    EXPECT_EQ(0, memcmp(GSI, h->gsi, 6));
    EXPECT_EQ(0, h->tsdulen.get());
    const pgm_ack_t* body = pgm_at<pgm_ack_t>(ack.data(), PGM_HDR_LEN);
    EXPECT_EQ(502u, body->rx_max_sqn.get());
    EXPECT_EQ(0x5u, body->bitmap.get());          // 502 and 500, not 501
    const pgm_opt_length_t* ol = pgm_at<pgm_opt_length_t>(ack.data(), PGM_ACK_HDR_LEN);
    EXPECT_EQ(PGM_OPT_LENGTH, ol->type);
    EXPECT_EQ(20, ol->total_len.get());
    const pgm_opt_pgmcc_feedback_t* fb = pgm_at<pgm_opt_pgmcc_feedback_t>(ack.data(), PGM_ACK_HDR_LEN + 4);
    EXPECT_EQ(PGM_OPT_PGMCC_FEEDBACK | PGM_OPT_END, fb->type);
    EXPECT_EQ(16, fb->len);
    EXPECT_EQ(0x22220000u, fb->tsp.get()) << "answered at once: delay 0";
    EXPECT_EQ(PGM_AFI_IPV4, fb->acker_afi.get());
    EXPECT_EQ(5068, fb->loss_rate.get());
    EXPECT_EQ(SOURCE, fb->acker.get());
    EXPECT_EQ(500u, pgm_at<pgm_ack_t>(first.data(), PGM_HDR_LEN)->rx_max_sqn.get());
}

TEST_F(PgmccAckWire, OtherReceiverNamedMeansNoAck)
{
    ASSERT_EQ(0, r->pgmcc_new_data(0, cc_opts(OTHER), 1, SOURCE));
    EXPECT_EQ(0u, r->statistics().acks_sent);
    EXPECT_TRUE(next_ack().empty());
}

TEST_F(PgmccAckWire, VolunteerAckEchoesTimeStampPlusHoldTime)
{
    pgm_rparams_t p;
    p.pgmcc_c_p = 1;
    PGMFECRecvProc lossy;
    lossy.open(nullptr, new PGMTSI(GSI, 4003, 7500), p, PGM::current()->context());
    lossy.pgmcc_new_data(0, cc_opts(OTHER), 1, SOURCE);
    lossy.pgmcc_data_lost(2);
    lossy.pgmcc_data_lost(3);
    ASSERT_EQ(65535u, lossy.pgmcc_state().loss_rate);
    ASSERT_EQ(0, lossy.send_ack(SOURCE, 0x100));
    std::vector<uint8_t> ack = next_ack();
    ASSERT_EQ(PGM_ACK_LEN, ack.size());
    const pgm_opt_pgmcc_feedback_t* fb = pgm_at<pgm_opt_pgmcc_feedback_t>(ack.data(), PGM_ACK_HDR_LEN + 4);
    EXPECT_EQ(0xFFFF, fb->loss_rate.get());
    EXPECT_EQ(0x12345678u + 0x100u, fb->tsp.get()) << "the hold time is added to the echo";
}

} // namespace
