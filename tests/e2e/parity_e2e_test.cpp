// End to end over a private LAN: proactive parity rebuilds lost data at the receiver without any NAK.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

namespace {

Settings parity_sender(const char* pro_parity)
{
    return {{"src_txw_max_rte", "20000000"}, {"src_admit_cps", "1000"}, {"src_txw_secs", "10"},
            {"src_pgmcc", "0"},         {"src_fec_tgsz", "8"},      {"src_fec_pro_parity", pro_parity},
            {"src_admit_hwm", "64"},    {"src_admit_lwm", "32"}};
}

struct Outcome {
    std::map<std::string, unsigned long> rx, tx;
};

Outcome exchange(Lan& lan, const Stream& s, const Settings& sparams, const Settings& rparams)
{
    Outcome o;
    Child rx(lan.ns(1), [&](int fd) { return run_receiver(s, {s.grp}, rparams, 40000, fd); });
    EXPECT_TRUE(wait_ready(rx, 10000)) << rx.report();
    Child tx(lan.ns(0), [&](int fd) { return run_sender(s, sparams, 40000, fd); });
    EXPECT_EQ(rx.wait(50000), 0) << rx.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(tx.wait(10000), 0) << tx.report();
    o.rx = parse_report(rx.report());
    if (getenv("E2E_VERBOSE"))
        std::cerr << "receiver: " << rx.report() << "sender: " << tx.report();
    o.tx = parse_report(tx.report());
    return o;
}

} // namespace

// PGM packets 5 and 16 of every twenty arriving at the receiver are dropped
// (other traffic, such as IPv6 neighbour discovery, is not counted):
// drops lie at least 9 packets apart, so a transmission group (8 data and 2
// parity packets, plus the odd SPM) never loses more than its parity can
// rebuild, and the first packets of the stream arrive. NAKs are off: every
// message must still arrive, in order and intact.
TEST(ParityE2E, ProactiveParityRebuildsEveryGroupWithinItsParityCount)
{
    Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    ASSERT_TRUE(lan.set_ingress_drop(1, "ip protocol 113 numgen inc mod 20 { 5, 16 }"));
    Stream s;
    s.count = 8000;
    // The whole stream fits the receiver's socket buffer: a receiver starved
    // of CPU on a busy machine loses nothing beyond the drops of the test.
    s.engine = {{"rawip_rcvbuf", "8388608"}};
    s.min_len = 200;
    s.max_len = 200;
    Outcome o = exchange(lan, s, parity_sender("2"), {{"rcv_pgmcc", "0"}, {"rcv_send_naks", "0"}});
    EXPECT_EQ(o.rx["delivered_0"], s.count);
    EXPECT_EQ(o.rx["lost_0"], 0u);
    EXPECT_EQ(o.rx["corrupt_0"], 0u);
    EXPECT_EQ(o.rx["out_of_order_0"], 0u);
    EXPECT_EQ(o.rx["rcv_naks_sent"], 0u);
    EXPECT_EQ(o.tx["src_nak_pckts_received"], 0u);
}

// Without parity the same drops are losses: the receiver, with NAKs off,
// reports them instead of delivering wrong data, and delivers the rest in
// order.
TEST(ParityE2E, WithoutParityAndNaksTheDropsAreReportedLost)
{
    Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    ASSERT_TRUE(lan.set_ingress_drop(1, "ip protocol 113 numgen inc mod 20 { 5, 16 }"));
    Stream s;
    s.count = 4000;
    s.settle = 16;
    s.engine = {{"rawip_rcvbuf", "8388608"}};
    s.min_len = 200;
    s.max_len = 200;
    Outcome o = exchange(lan, s, parity_sender("0"), {{"rcv_pgmcc", "0"}, {"rcv_send_naks", "0"}});
    EXPECT_GT(o.rx["lost_0"], 0u);
    EXPECT_EQ(o.rx["corrupt_0"], 0u);
    EXPECT_EQ(o.rx["out_of_order_0"], 0u);
    EXPECT_GE(o.rx["delivered_0"] + o.rx["lost_0"], s.count - s.settle);
}
