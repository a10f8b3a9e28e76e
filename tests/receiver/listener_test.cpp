// Tests of PGMListener and PGMReceiver: init forms and their undoing, session acceptance, refusal,
// ignore, close, blocking, statistics by name and deletion from inside callbacks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "netns.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuild.h"
#include "pgmengin.h"
#include "pgmlistn.h"
#include "pgmrecvr.h"
#include "tavo.h"
#include "tavoclck.h"

namespace {

const unsigned int GRP = 0xEF010203;    // 239.1.2.3
const unsigned int GRP2 = 0xEF010204;   // 239.1.2.4
const unsigned int SRC = 0x0AC80002;    // 10.200.0.2, a sender on the veth
const unsigned short DPORT = 7500;
const unsigned char GSI_A[6] = {10, 200, 0, 2, 0, 0};
const unsigned char GSI_B[6] = {10, 200, 0, 3, 0, 0};
const char* ANY_GSI = "000000000000";

PGMEngine* engine() { return PGMEngine::instance(); }
void quiet_log(const char*) {}

// The engine's clock in these tests: it moves only through run_timers(), so
// time-outs expire after exactly the time the test lets pass.
TAVOManualClock g_clock;

// Moves the clock `ms` milliseconds on, one at a time, firing the timers due
// after each step.
void run_timers(int ms) {
    for (int i = 0; i < ms; ++i) {
        g_clock.advance_ms(1);
        TAVO::instance()->service_timers();
    }
}

class TestReceiver : public PGMReceiver {
public:
    explicit TestReceiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
    ~TestReceiver() override {
        if (destroyed != nullptr)
            ++*destroyed;
    }
    int data_received(unsigned int sqn, PGMBuffer* buff) override {
        seen.push_back(sqn);
        PGMBuffer::dealloc(buff);
        return on_data ? on_data(this, sqn) : 0;
    }
    int notify_nak_failure(unsigned int sqn) override {
        lost.push_back(sqn);
        return on_loss ? on_loss(this, sqn) : 0;
    }
    void listener_destruction() override { ++told_destruction; }

    std::vector<unsigned int> seen;
    std::vector<unsigned int> lost;
    int told_destruction = 0;
    int* destroyed = nullptr;
    // May delete the receiver (or anything else); its result is returned.
    std::function<int(TestReceiver*, unsigned int)> on_data;
    std::function<int(TestReceiver*, unsigned int)> on_loss;
};

class TestListener : public PGMListener {
public:
    ~TestListener() override {
        for (TestReceiver* r : made)
            if (r != nullptr && owns)
                delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override {
        ++asked;
        if (refuse)
            return nullptr;
        TestReceiver* r = new TestReceiver(tsi);
        if (prepare)
            prepare(r);
        made.push_back(r);
        return r;
    }
    // Forgets a receiver the test deleted itself.
    void forget(TestReceiver* r) {
        for (TestReceiver*& m : made)
            if (m == r)
                m = nullptr;
    }

    int asked = 0;
    bool refuse = false;
    bool owns = false;   // delete the receivers after the listener is gone
    std::vector<TestReceiver*> made;
    std::function<void(TestReceiver*)> prepare;
};

// Packets of one sending session, handed to the registry as the network
// layer would hand them over. A session opens at its first usable SPM: the
// first data is preceded by one (number 0) announcing the empty window
// before it, as a sender does when it opens.
class Session {
public:
    Session(const unsigned char* gsi, unsigned short sport, unsigned short dport = DPORT)
        : tsi(gsi, sport, dport) {}

    int odata(unsigned int sqn, unsigned int dst = GRP, unsigned int src = SRC) {
        if (!announced) {
            announced = true;
            spm(0, sqn - 1, dst);
        }
        const std::string text = "payload " + std::to_string(sqn);
        return give(pgm_build_odata(tsi, sqn, sqn, text.data(), static_cast<uint32_t>(text.size()), nullptr),
                    src, dst);
    }
    int spm(unsigned int sqn, unsigned int lead, unsigned int dst = GRP) {
        pgm_spm_info_t info{sqn, lead + 1, lead, SRC, 8, 0, 0, 0};
        return give(pgm_build_spm(tsi, info), SRC, dst);
    }
    int ncf(unsigned int sqn) { return give(pgm_build_ncf(tsi, &sqn, 1, 0, SRC, GRP), SRC, GRP); }
    int nak(unsigned int sqn) {
        // Another receiver's NAK: its ports are the session's, exchanged.
        return give(pgm_build_nak(tsi, &sqn, 1, 0, SRC, GRP, nullptr), 0x0AC80009, GRP);
    }
    int rdata(unsigned int sqn) {
        const std::string text = "again";
        PGMBuffer* b = pgm_build_odata(tsi, sqn, sqn, text.data(), 5, nullptr);
        pgm_make_rdata(b->pgmptr(), b->pgmlen(), tsi);
        return give(b, SRC, GRP);
    }

    PGMTSI tsi;
    bool announced = false;

private:
    static int give(PGMBuffer* b, unsigned int src, unsigned int dst) {
        if (b == nullptr)
            return -1;
        const int r = PGM::instance()->process(b, src, dst);
        PGMBuffer::dealloc(b);
        return r;
    }
};

pgm_global_stats_t& reg_stats() { return PGM::instance()->stats(); }

// Every test runs against a started engine inside a private namespace.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_NETNS();
        engine()->close();
        tavo_set_clock(&g_clock);
        ASSERT_EQ(0, engine()->set_param_default("monitor_port", 0u));
        ASSERT_EQ(0, engine()->init(quiet_log)) << engine()->errmsg();
        listeners0 = PGM::instance()->listeners();
        groups0 = PGM::instance()->net().num_groups();
    }
    void TearDown() override {
        engine()->close();
        tavo_set_clock(nullptr);
    }

    unsigned int listeners0 = 0;
    unsigned int groups0 = 0;
};

// ---- init forms ----

TEST_F(ListenerTest, InitFormsJoinRegisterAndRefuseASecondInit) {
    TestListener a;
    unsigned int v = 0;
    ASSERT_EQ(0, a.set_param("rcv_nak_rb_ivl", 250u));
    ASSERT_EQ(0, a.get_param("rcv_nak_rb_ivl", v));
    EXPECT_EQ(250u, v);
    ASSERT_EQ(0, a.init(0, DPORT, ANY_GSI, GRP, 0)) << a.errmsg();
    EXPECT_EQ(listeners0 + 1, PGM::instance()->listeners());
    EXPECT_EQ(groups0 + 1, PGM::instance()->net().num_groups());
    EXPECT_EQ(-1, a.init(0, DPORT, ANY_GSI, GRP, 0));
    EXPECT_STREQ("Already initialized", a.errmsg());
    EXPECT_EQ(-1, a.get_param("rcv_nak_rb_ivl", v));
    EXPECT_EQ(PGM_ESTATE, a.error());
    EXPECT_EQ(-1, a.set_param("rcv_nak_rb_ivl", 300u));

    // Source-specific form, network-order addresses.
    TestListener b;
    ip_mreq_source mreq = {};
    mreq.imr_multiaddr.s_addr = htonl(GRP2);
    mreq.imr_sourceaddr.s_addr = htonl(SRC);
    ASSERT_EQ(0, b.init(0, DPORT, "0ac800020000", mreq)) << b.errmsg();
    EXPECT_EQ(GRP2, b.params().grp);
    EXPECT_EQ(SRC, b.params().grp_src);

    // Several groups.
    TestListener c;
    PGMListenGrpIface grps[2] = {{0xEF010205, 0}, {0xEF010206, 0}};
    ASSERT_EQ(0, c.init(0, DPORT, ANY_GSI, grps, 2)) << c.errmsg();
    EXPECT_EQ(groups0 + 4, PGM::instance()->net().num_groups());
    EXPECT_EQ(listeners0 + 3, PGM::instance()->listeners());
}

TEST_F(ListenerTest, RefusedInitLeavesNothingRegisteredOrJoined) {
    struct Case {
        const char* gsi;
        unsigned int grp;
        unsigned int iface;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ANY_GSI, 0, 0, PGM_ENOTVAL, "grp not specified"},
        {ANY_GSI, 0x0AC80001, 0, PGM_ENOTVAL, "grp must be an IP multicast address"},
        {ANY_GSI, 0xF0000001, 0, PGM_ENOTVAL, "grp must be an IP multicast address"},
        {ANY_GSI, GRP, 0x0A090909, PGM_ENOTVAL, "grp_iface not a valid multicast interface"},
        {"0ac80002000", GRP, 0, PGM_ENOTVAL, "malformed gsi"},
        {"0ac8000200000", GRP, 0, PGM_ENOTVAL, "malformed gsi"},
        {"0ac80002000g", GRP, 0, PGM_ENOTVAL, "malformed gsi"},
        {nullptr, GRP, 0, PGM_ENOTVAL, "malformed gsi"},
    };
    for (const Case& c : cases) {
        TestListener l;
        EXPECT_EQ(-1, l.init(0, DPORT, c.gsi, c.grp, c.iface)) << c.text;
        EXPECT_EQ(c.code, l.error()) << c.text;
        EXPECT_STREQ(c.text, l.errmsg());
        EXPECT_EQ(listeners0, PGM::instance()->listeners()) << c.text;
        EXPECT_EQ(groups0, PGM::instance()->net().num_groups()) << c.text;
    }

    // Several groups: none, a bad one after a good one, and a join the
    // kernel refuses after one that succeeded (an interface not on this host).
    TestListener none;
    PGMListenGrpIface g0[1] = {{GRP, 0}};
    EXPECT_EQ(-1, none.init(0, DPORT, ANY_GSI, g0, 0));
    EXPECT_EQ(PGM_ENOTVAL, none.error());
    TestListener bad;
    PGMListenGrpIface g1[2] = {{GRP, 0}, {0x0A000001, 0}};
    EXPECT_EQ(-1, bad.init(0, DPORT, ANY_GSI, g1, 2));
    EXPECT_STREQ("grp must be an IP multicast address", bad.errmsg());
    TestListener unjoinable;
    PGMListenGrpIface g2[2] = {{GRP, 0}, {GRP2, 0x0A090909}};
    EXPECT_EQ(-1, unjoinable.init(0, DPORT, ANY_GSI, g2, 2));
    EXPECT_EQ(listeners0, PGM::instance()->listeners());
    EXPECT_EQ(groups0, PGM::instance()->net().num_groups());
    // The failed listener is offered nothing and may be initialised again.
    Session s(GSI_A, 4000);
    EXPECT_EQ(0, s.odata(1));
    EXPECT_EQ(0, unjoinable.asked);
    PGMListenGrpIface g3[1] = {{GRP, 0}};
    EXPECT_EQ(0, unjoinable.init(0, DPORT, ANY_GSI, g3, 1)) << unjoinable.errmsg();
}

TEST_F(ListenerTest, InitBeforeTheEngineStartsIsRefused) {
    engine()->close();
    TestListener l;
    EXPECT_EQ(-1, l.init(0, DPORT, ANY_GSI, GRP, 0));
    EXPECT_EQ(PGM_ESTATE, l.error());
    EXPECT_STREQ("Engine not initialized", l.errmsg());
}

TEST_F(ListenerTest, DestructionLeavesTheGroupsItJoinedWhateverSetParamsSaidLater) {
    {
        TestListener l;
        ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
        pgm_rparams_t p = l.params();
        p.grp = GRP2;
        p.grp_iface = 0x0A090909;
        l.set_params(p);
        EXPECT_EQ(groups0 + 1, PGM::instance()->net().num_groups());
        // Sessions still start on the group that was joined.
        Session s(GSI_A, 4000);
        s.odata(1, GRP);
        EXPECT_EQ(1, l.asked);
        s.odata(1, GRP2);
        EXPECT_EQ(1, l.asked);
        l.owns = true;
    }
    EXPECT_EQ(groups0, PGM::instance()->net().num_groups());
    EXPECT_EQ(listeners0, PGM::instance()->listeners());
    {
        TestListener l;
        PGMListenGrpIface g[2] = {{GRP, 0}, {GRP2, 0}};
        ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, g, 2));
        EXPECT_EQ(groups0 + 2, PGM::instance()->net().num_groups());
    }
    EXPECT_EQ(groups0, PGM::instance()->net().num_groups());
}

// ---- sessions ----

TEST_F(ListenerTest, SessionsStartOnlyFromSpmOrOdataThatPassTheFilter) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.init(4000, DPORT, "0ac800020000", GRP, 0));
    const unsigned int total0 = reg_stats().total_receivers;
    Session a(GSI_A, 4000);
    // Repairs, NCFs and NAKs of an unknown session create nothing.
    EXPECT_EQ(0, a.rdata(3));
    EXPECT_EQ(0, a.ncf(3));
    EXPECT_EQ(0, a.nak(3));
    // Nor does data for another port, another source, or another group.
    Session other_dport(GSI_A, 4000, DPORT + 1);
    other_dport.odata(1);
    Session other_sport(GSI_A, 4001);
    other_sport.odata(1);
    Session other_gsi(GSI_B, 4000);
    other_gsi.odata(1);
    Session other_grp(GSI_A, 4000);
    other_grp.odata(1, GRP2);
    EXPECT_EQ(0, l.asked);
    EXPECT_EQ(0u, l.tsi_map().size());

    ASSERT_EQ(0, a.odata(1));
    ASSERT_EQ(1, l.asked);
    ASSERT_EQ(1u, l.made.size());
    EXPECT_EQ(l.made[0], l.receiver(a.tsi));
    EXPECT_EQ(&l, l.made[0]->listener());
    EXPECT_NE(nullptr, l.made[0]->recvproc());
    EXPECT_EQ(total0 + 1, reg_stats().total_receivers);
    // The first data starts delivery at its own number.
    EXPECT_EQ(std::vector<unsigned int>{1}, l.made[0]->seen);
    a.odata(2);
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), l.made[0]->seen);
    EXPECT_EQ(1, l.asked);

    // Another receiver's NAK reaches the existing session (ports exchanged).
    unsigned long naks = 0;
    a.nak(1);
    EXPECT_EQ(0, l.made[0]->get_stat("rcv_gross_bytes_rcved", naks));
    EXPECT_GT(naks, 0u);
}

TEST_F(ListenerTest, RefusedSessionCountsNothingAndLeaksNothing) {
    TestListener l;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    l.refuse = true;
    const pgm_global_stats_t before = reg_stats();
    Session a(GSI_A, 4000);
    a.odata(1);  // its SPM asks and is refused; the data waits for the next SPM
    const uint32_t live = PGMBuffer::live_buffs();
    EXPECT_EQ(0, a.spm(3, 2));
    EXPECT_EQ(2, l.asked);  // every usable SPM asks again
    EXPECT_EQ(live - 1, PGMBuffer::live_buffs());  // the waiting data went with the refusal
    EXPECT_EQ(0u, l.tsi_map().size());
    EXPECT_EQ(before.total_receivers, reg_stats().total_receivers);
    EXPECT_EQ(before.active_receivers, reg_stats().active_receivers);
    EXPECT_EQ(before.dispatch_errs, reg_stats().dispatch_errs);

    l.refuse = false;
    l.owns = true;
    a.spm(4, 3);
    EXPECT_EQ(1u, l.tsi_map().size());
    EXPECT_EQ(before.active_receivers + 1, reg_stats().active_receivers);
}

TEST_F(ListenerTest, IgnoredSessionsAreNotCreatedAndZeroGsiIgnoresNothing) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    Session a(GSI_A, 4000), b(GSI_B, 4000);
    EXPECT_EQ(0, l.ignore(PGMTSI(nullptr, 4000, DPORT)));
    EXPECT_EQ(0, l.ignore(a.tsi));
    a.odata(1);
    a.spm(1, 1);
    EXPECT_EQ(0, l.asked);
    b.odata(1);
    EXPECT_EQ(1, l.asked);
    // An open session is not closed by ignoring it; a receiver can ignore its own TSI.
    ASSERT_EQ(1u, l.made.size());
    EXPECT_EQ(0, l.made[0]->ignore());
    b.odata(2);
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), l.made[0]->seen);
}

TEST_F(ListenerTest, ClosingASessionCountsOnceAndDetachesTheReceiver) {
    TestListener l;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    Session a(GSI_A, 4000), b(GSI_B, 4000);
    a.odata(1);
    b.odata(1);
    ASSERT_EQ(2u, l.made.size());
    const unsigned int active = reg_stats().active_receivers;
    delete l.made[0];
    l.forget(l.made[0]);
    EXPECT_EQ(active - 1, reg_stats().active_receivers);
    EXPECT_EQ(1u, l.tsi_map().size());
    EXPECT_EQ(nullptr, l.receiver(a.tsi));
    // Closing what is not open changes nothing.
    EXPECT_EQ(0, l.close(a.tsi));
    EXPECT_EQ(active - 1, reg_stats().active_receivers);
    // Closing directly detaches the receiver, which then has no session.
    TestReceiver* rb = l.made[1];
    EXPECT_EQ(0, l.close(b.tsi));
    EXPECT_EQ(nullptr, rb->recvproc());
    unsigned long v = 0;
    EXPECT_EQ(-1, rb->get_stat("rcv_msgs_rcved", v));
    EXPECT_STREQ("Receiver not initialized", rb->errmsg());
    unsigned int p = 0;
    EXPECT_EQ(-1, rb->get_param("rcv_nak_rb_ivl", p));
    EXPECT_STREQ("Receiver not ready", rb->errmsg());
    EXPECT_EQ(active - 2, reg_stats().active_receivers);
    delete rb;
    l.forget(rb);
    // The session of a closed TSI starts again on its next SPM.
    a.spm(1, 4);
    EXPECT_EQ(3, l.asked);
    l.owns = true;
}

TEST_F(ListenerTest, StatisticsByNameAndTheirResetRules) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    Session a(GSI_A, 4000);
    a.odata(1);
    a.odata(2);
    ASSERT_EQ(1u, l.made.size());
    TestReceiver* r = l.made[0];
    unsigned long v = 0;
    for (unsigned int i = 0; i < pgmreceiver_num_stats; ++i)
        EXPECT_EQ(0, r->get_stat(pgmreceiver_stats[i], v)) << pgmreceiver_stats[i];
    EXPECT_EQ(0, r->get_stat("rcv_spm_path_addr", v));
    EXPECT_EQ(0, r->get_stat("rcv_data_src_addr", v));
    EXPECT_EQ(51u, pgmreceiver_num_stats);
    EXPECT_EQ(20u, pgmreceiver_num_params);
    unsigned int pv = 0;
    for (unsigned int i = 0; i < pgmreceiver_num_params; ++i)
        EXPECT_EQ(0, r->get_param(pgmreceiver_params[i], pv)) << pgmreceiver_params[i];

    EXPECT_EQ(0, r->get_stat("rcv_msgs_delivered", v));
    EXPECT_EQ(2u, v);
    EXPECT_EQ(0, r->get_stat("rcv_msgs_rcved", v));
    EXPECT_EQ(2u, v);
    EXPECT_EQ(0, r->reset_stat("rcv_msgs_delivered"));
    EXPECT_EQ(0, r->get_stat("rcv_msgs_delivered", v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(0, r->get_stat("rcv_bytes_delivered", v));
    EXPECT_GT(v, 0u);

    EXPECT_EQ(0, r->get_stat("rcv_rxw_lead", v));
    EXPECT_EQ(2u, v);
    EXPECT_EQ(-1, r->reset_stat("rcv_rxw_lead"));
    EXPECT_STREQ("Statistic not available", r->errmsg());
    EXPECT_EQ(-1, r->get_stat("rcv_no_such_thing", v));
    EXPECT_EQ(PGM_ENOTVAL, r->error());
    EXPECT_EQ(-1, r->get_stat("RCV_MSGS_RCVED", v));  // exact names only
    EXPECT_EQ(-1, r->reset_stat(nullptr));

    r->recvproc()->statistics().nak_xmit_mean = 25;  // tenths
    EXPECT_EQ(0, r->get_stat("rcv_nak_transmit_mean", v));
    EXPECT_EQ(2u, v);

    // Parameters of the running session.
    unsigned int p = 0;
    EXPECT_EQ(0, r->set_param("rcv_nak_rb_ivl", 123u));
    EXPECT_EQ(0, r->get_param("rcv_nak_rb_ivl", p));
    EXPECT_EQ(123u, p);
}

TEST_F(ListenerTest, BlockingHoldsDeliveryOfEverySessionUntilUnblocked) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    Session a(GSI_A, 4000), b(GSI_B, 4000);
    a.odata(1);
    EXPECT_EQ(0, l.conn_blocked());
    EXPECT_EQ(1, l.is_conn_blocked());
    a.odata(2);
    b.odata(1);  // a session created while blocked starts blocked
    ASSERT_EQ(2u, l.made.size());
    EXPECT_EQ(std::vector<unsigned int>{1}, l.made[0]->seen);
    EXPECT_TRUE(l.made[1]->seen.empty());
    EXPECT_EQ(0, l.conn_unblocked());
    EXPECT_EQ(0, l.is_conn_blocked());
    run_timers(20);
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), l.made[0]->seen);
    EXPECT_EQ(std::vector<unsigned int>{1}, l.made[1]->seen);
}

// Runs loop passes (the clock moving 1 ms each) until cond() holds, with a
// generous deadline of wall time for the packets to come in.
bool pump_until(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_clock.advance_ms(1);
        timeval zero{0, 0};
        engine()->process(&zero);
        if (!cond())
            usleep(1000);
    }
    return true;
}

// Datagrams sent through the network layer loop back to this host's
// membership inside the namespace and reach the listener through the loop.
void expect_session_over_the_wire() {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0)) << l.errmsg();
    PGMTSI tsi(GSI_A, 4100, DPORT);
    PGMNet& net = PGM::instance()->net();
    // The data comes before the SPM that opens the session: it waits for it.
    for (unsigned int sqn = 7; sqn < 10; ++sqn) {
        const std::string text = "wire " + std::to_string(sqn);
        PGMBuffer* b = pgm_build_odata(tsi, sqn, 7, text.data(), static_cast<uint32_t>(text.size()), nullptr);
        ASSERT_NE(nullptr, b);
        EXPECT_GT(net.send(0, GRP, 1, b->pgmptr(), b->pgmlen(), 0, 0), 0) << engine()->errmsg();
        PGMBuffer::dealloc(b);
    }
    pgm_spm_info_t info{1, 7, 9, 0x0AC80001, 8, 0, 0, 0};
    PGMBuffer* spm = pgm_build_spm(tsi, info);
    ASSERT_NE(nullptr, spm);
    EXPECT_GT(net.send(0, GRP, 1, spm->pgmptr(), spm->pgmlen(), 0, 0), 0) << engine()->errmsg();
    PGMBuffer::dealloc(spm);
    EXPECT_TRUE(pump_until([&] { return !l.made.empty() && l.made[0]->seen.size() == 3; }));
    ASSERT_EQ(1u, l.made.size());
    EXPECT_EQ((std::vector<unsigned int>{7, 8, 9}), l.made[0]->seen);
    unsigned long src = 0;
    EXPECT_EQ(0, l.made[0]->get_stat("rcv_data_src_addr", src));
    EXPECT_EQ(0x0AC80001u, src);
}

TEST_F(ListenerTest, SessionStartsFromDataOnTheWireRawIp) { expect_session_over_the_wire(); }

TEST_F(ListenerTest, SessionStartsFromDataOnTheWireUdpEncapsulated) {
    engine()->close();
    ASSERT_EQ(0, engine()->set_param_default("udp_encap", 1u));
    const int r = engine()->init(quiet_log);
    engine()->set_param_default("udp_encap", 0u);
    ASSERT_EQ(0, r) << engine()->errmsg();
    expect_session_over_the_wire();
}

// ---- deletion from inside callbacks and teardown order ----

TEST_F(ListenerTest, ReceiverDeletedInsideItsOwnCallbackClosesTheSessionSafely) {
    TestListener l;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    int destroyed = 0;
    l.prepare = [&](TestReceiver* r) {
        r->destroyed = &destroyed;
        r->on_data = [&l](TestReceiver* self, unsigned int sqn) {
            if (sqn == 2) {
                l.forget(self);
                delete self;
            }
            return 0;
        };
    };
    const unsigned int active = reg_stats().active_receivers;
    Session a(GSI_A, 4000);
    a.odata(1);
    EXPECT_EQ(active + 1, reg_stats().active_receivers);
    a.odata(2);
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(active, reg_stats().active_receivers);
    EXPECT_EQ(0u, l.tsi_map().size());
    run_timers(5);

    // Paused messages delivered from the resume timer: the receiver deletes
    // itself in the middle of the walk.
    l.prepare = [&](TestReceiver* r) {
        r->destroyed = &destroyed;
        r->on_data = [&l](TestReceiver* self, unsigned int sqn) {
            if (sqn == 12) {
                l.forget(self);
                delete self;
            }
            return 0;
        };
    };
    Session b(GSI_B, 4000);
    b.odata(10);
    l.conn_blocked();
    b.odata(11);
    b.odata(12);
    b.odata(13);
    l.conn_unblocked();
    run_timers(20);
    EXPECT_EQ(2, destroyed);
    EXPECT_EQ(0u, l.tsi_map().size());
    EXPECT_EQ(active, reg_stats().active_receivers);
}

TEST_F(ListenerTest, ReceiverDeletedInsideItsLossNoticeIsFreedAfterTheNotice) {
    TestListener l;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    int destroyed = 0;
    l.prepare = [&](TestReceiver* r) {
        r->destroyed = &destroyed;
        r->on_loss = [&l](TestReceiver* self, unsigned int) {
            l.forget(self);
            delete self;
            return 0;
        };
    };
    Session a(GSI_A, 4000);
    a.odata(1);
    ASSERT_EQ(1u, l.made.size());
    PGMFECRecvProc* proc = l.made[0]->recvproc();
    const unsigned int active = reg_stats().active_receivers;
    // A repair given up: the processor reports the loss, the application
    // deletes its receiver inside the notice, and the processor finishes
    // its own bookkeeping on memory that is still there.
    EXPECT_EQ(0, proc->nak_failed(2u));
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(active - 1, reg_stats().active_receivers);
    EXPECT_EQ(0u, l.tsi_map().size());
    run_timers(5);  // the processor went when the notice returned
    a.spm(1, 2);    // a new session for the same TSI
    EXPECT_EQ(2, l.asked);
    l.owns = true;
}

TEST_F(ListenerTest, DestroyingTheListenerDetachesAndTellsEveryReceiver) {
    TestListener* l = new TestListener;
    ASSERT_EQ(0, l->init(0, DPORT, ANY_GSI, GRP, 0));
    Session a(GSI_A, 4000), b(GSI_B, 4000);
    a.odata(1);
    b.odata(1);
    std::vector<TestReceiver*> rs = l->made;
    ASSERT_EQ(2u, rs.size());
    const unsigned int active = reg_stats().active_receivers;
    delete l;
    EXPECT_EQ(active - 2, reg_stats().active_receivers);
    EXPECT_EQ(listeners0, PGM::instance()->listeners());
    EXPECT_EQ(groups0, PGM::instance()->net().num_groups());
    for (TestReceiver* r : rs) {
        EXPECT_EQ(1, r->told_destruction);
        EXPECT_EQ(nullptr, r->listener());
        EXPECT_EQ(nullptr, r->recvproc());
        EXPECT_EQ(0, r->ignore());
        delete r;  // touches nothing of the listener
    }
    // The sessions are gone with it.
    a.odata(2);
    EXPECT_EQ(active - 2, reg_stats().active_receivers);
}

TEST_F(ListenerTest, ListenerDeletedInsideADeliveryCallback) {
    TestListener* l = new TestListener;
    ASSERT_EQ(0, l->init(0, DPORT, ANY_GSI, GRP, 0));
    TestReceiver* victim = nullptr;
    l->prepare = [&](TestReceiver* r) {
        victim = r;
        r->on_data = [&l](TestReceiver*, unsigned int sqn) {
            if (sqn == 2) {
                delete l;
                l = nullptr;
            }
            return 0;
        };
    };
    Session a(GSI_A, 4000);
    a.odata(1);
    a.odata(2);
    EXPECT_EQ(nullptr, l);
    ASSERT_NE(nullptr, victim);
    EXPECT_EQ(1, victim->told_destruction);
    run_timers(5);  // the deferred processor is freed from the loop
    a.odata(3);
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), victim->seen);
    delete victim;
}

TEST_F(ListenerTest, ListenerOutlivingTheEngineTouchesNothingOfIt) {
    TestListener* l = new TestListener;
    l->owns = true;
    ASSERT_EQ(0, l->init(0, DPORT, ANY_GSI, GRP, 0));
    Session a(GSI_A, 4000);
    a.odata(1);
    ASSERT_EQ(1u, l->made.size());
    ASSERT_EQ(0, engine()->close());
    delete l;  // ASan reports any use of the destroyed registry
    ASSERT_EQ(0, engine()->init(quiet_log)) << engine()->errmsg();
    EXPECT_EQ(0u, PGM::instance()->listeners());
}

// A receiver closes the engine from its delivery callback while the network
// layer is still handing over the rest of what it read in one batch: the
// registry goes once that read has returned, nothing after the close is
// delivered, and the engine starts again.
TEST_F(ListenerTest, EngineClosedInsideADeliveryCallbackOfAWireBatch) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0)) << l.errmsg();
    l.prepare = [](TestReceiver* r) {
        r->on_data = [](TestReceiver*, unsigned int sqn) { return sqn == 8 ? engine()->close() : 0; };
    };
    PGMTSI tsi(GSI_A, 4100, DPORT);
    PGMNet& net = PGM::instance()->net();
    pgm_spm_info_t info{1, 7, 6, 0x0AC80001, 8, 0, 0, 0};
    std::vector<PGMBuffer*> out = {pgm_build_spm(tsi, info)};
    for (unsigned int sqn = 7; sqn < 12; ++sqn)
        out.push_back(pgm_build_odata(tsi, sqn, 7, "wire", 4, nullptr));
    for (PGMBuffer* b : out) {
        ASSERT_NE(nullptr, b);
        EXPECT_GT(net.send(0, GRP, 1, b->pgmptr(), b->pgmlen(), 0, 0), 0) << engine()->errmsg();
        PGMBuffer::dealloc(b);
    }
    EXPECT_TRUE(pump_until([&] { return PGM::current() == nullptr; }));
    ASSERT_EQ(1u, l.made.size());
    EXPECT_EQ((std::vector<unsigned int>{7, 8}), l.made[0]->seen);
    ASSERT_EQ(0, engine()->init(quiet_log)) << engine()->errmsg();
}

// ---- bounds on what unknown sources cost ----

// Polls the framework timers for up to ms until cond holds.
bool timers_until(const std::function<bool()>& cond, int ms) {
    for (int waited = 0; !cond(); waited += 50) {
        if (waited >= ms)
            return false;
        run_timers(50);
    }
    return true;
}

TEST_F(ListenerTest, DataBeforeTheFirstSpmWaitsBoundedAndCapsRefuseWithoutAsking) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.set_param("rcv_max_sessions", 1));
    ASSERT_EQ(0, l.set_param("rcv_max_pending_sessions", 1));
    ASSERT_EQ(0, l.set_param("rcv_pending_timeout", 1));
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    const pgm_global_stats_t before = reg_stats();
    Session a(GSI_A, 4000), b(GSI_B, 4000);
    a.announced = b.announced = true;  // data first, no SPM yet
    for (unsigned int sqn = 1; sqn <= 6; ++sqn)
        a.odata(sqn);
    b.odata(1);  // a second pending session is beyond its cap
    EXPECT_EQ(0, l.asked);
    EXPECT_EQ(before.pending_sessions + 1, reg_stats().pending_sessions);
    EXPECT_EQ(before.sessions_refused + 1, reg_stats().sessions_refused);

    // The SPM opens the session, and what waited (the first four) comes first.
    a.spm(1, 6);
    ASSERT_EQ(1u, l.made.size());
    EXPECT_EQ((std::vector<unsigned int>{1, 2, 3, 4}), l.made[0]->seen);
    EXPECT_EQ(before.pending_sessions, reg_stats().pending_sessions);
    // A second open session is beyond its cap: the application is not asked.
    b.spm(1, 0);
    EXPECT_EQ(1, l.asked);
    EXPECT_EQ(before.sessions_refused + 2, reg_stats().sessions_refused);

    // Data alone never opens a session: it waits, then goes unseen.
    delete l.made[0];
    l.forget(l.made[0]);
    b.odata(2);
    EXPECT_EQ(before.pending_sessions + 1, reg_stats().pending_sessions);
    EXPECT_TRUE(timers_until([&] { return reg_stats().pending_sessions == before.pending_sessions; }, 5000));
    EXPECT_EQ(before.pending_expired + 1, reg_stats().pending_expired);
    EXPECT_EQ(1, l.asked);
}

// A source silent for the time-out: the repair still outstanding is
// reported lost (delivering what waited behind it), then the receiver hears
// listener_destruction, once; the TSI's next SPM opens a new session.
TEST_F(ListenerTest, SilentSessionReportsItsLossThenItsEndOnceAndTheTsiStartsAgain) {
    TestListener l;
    l.owns = true;
    ASSERT_EQ(0, l.set_param("rcv_silence_timeout", 1));
    ASSERT_EQ(0, l.init(0, DPORT, ANY_GSI, GRP, 0));
    const pgm_global_stats_t before = reg_stats();
    Session a(GSI_A, 4000);
    a.odata(1);
    a.odata(3);
    ASSERT_EQ(1u, l.made.size());
    TestReceiver* r = l.made[0];
    EXPECT_EQ(std::vector<unsigned int>{1}, r->seen);
    EXPECT_TRUE(timers_until([&] { return r->told_destruction > 0; }, 5000));
    EXPECT_EQ(std::vector<unsigned int>{2}, r->lost);
    EXPECT_EQ((std::vector<unsigned int>{1, 3}), r->seen);
    EXPECT_EQ(nullptr, r->recvproc());
    EXPECT_EQ(0u, l.tsi_map().size());
    EXPECT_EQ(before.sessions_expired + 1, reg_stats().sessions_expired);
    EXPECT_EQ(before.active_receivers, reg_stats().active_receivers);
    run_timers(1500);
    EXPECT_EQ(1, r->told_destruction);
    a.spm(1, 9);
    EXPECT_EQ(2, l.asked);
    EXPECT_EQ(1u, l.tsi_map().size());
}

} // namespace
