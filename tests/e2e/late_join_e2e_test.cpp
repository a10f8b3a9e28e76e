// End to end over a private LAN: where a receiver starts when the session's first data packet is lost.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

namespace {

// Only the ODATA of sequence number 0 (type byte 4 at offset 4, sequence
// number at offset 16 of the PGM header); its RDATA passes.
const char* const kDropFirstOdata = "ip protocol 113 @th,32,8 4 @th,128,32 0";

} // namespace

// Both receivers run before the sender starts and lose the first ODATA. The
// sender's SPMs carry OPT_JOIN. The receiver with late join starts at the
// sender's trail; the one without starts at the empty window the sender
// announces when it opens. Both get message 0 repaired.
TEST(LateJoinE2E, ReceiversHearingTheOpeningSpmsRepairALostFirstPacket)
{
    Lan lan(3);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    ASSERT_TRUE(lan.set_ingress_drop(1, kDropFirstOdata));
    ASSERT_TRUE(lan.set_ingress_drop(2, kDropFirstOdata));
    Stream s;
    s.count = 2000;
    s.dport = 7620;
    Stream rest = s;
    Settings sparams{{"src_txw_max_rte", "2000000"}, {"src_pgmcc", "0"}, {"src_fec_tgsz", "8"},
                     {"src_late_join", "1"}};
    for (const char* tgsz : {"2", "8"}) {
        SCOPED_TRACE(std::string("transmission groups of ") + tgsz);
        sparams[2].second = tgsz;
        s.dport++;
        rest.dport = s.dport;
        Child late(lan.ns(1), [&](int fd) { return run_receiver(s, {s.grp}, {{"rcv_late_join", "1"}}, 20000, fd); });
        Child plain(lan.ns(2), [&](int fd) { return run_receiver(rest, {rest.grp}, {}, 20000, fd); });
        ASSERT_TRUE(wait_ready(late, 5000)) << late.report();
        ASSERT_TRUE(wait_ready(plain, 5000)) << plain.report();
        Child tx(lan.ns(0), [&](int fd) { return run_sender(s, sparams, 20000, fd); });
        EXPECT_EQ(0, late.wait(25000)) << late.report();
        EXPECT_EQ(0, plain.wait(25000)) << plain.report();
        tx.signal(SIGUSR1);
        EXPECT_EQ(0, tx.wait(10000)) << tx.report();
        if (getenv("E2E_VERBOSE"))
            std::cerr << "late join: " << late.report() << "default: " << plain.report() << "sender: " << tx.report();

        auto l = parse_report(late.report()), p = parse_report(plain.report());
        EXPECT_EQ(s.count, l["delivered_0"]) << late.report();
        EXPECT_EQ(0u, l["lost_0"] + l["corrupt_0"] + l["out_of_order_0"]) << late.report();

        EXPECT_EQ(s.count, p["delivered_0"]) << plain.report();
        EXPECT_EQ(0u, p["lost_0"] + p["corrupt_0"] + p["out_of_order_0"]) << plain.report();
        // Message 0 reached the late joiner as a repair (asked for by
        // either receiver).
        EXPECT_GE(parse_report(tx.report())["src_msgs_retransmitted"], 1u) << tx.report();
    }
}

// A late joiner whose first SPM is lost holds the data that arrives until the
// next SPM names the join point, then repairs everything missing since the
// sender's first message: with a tenth of all packets lost from the start
// at 40 Mbit/s, every message still arrives, in order.
TEST(LateJoinE2E, LateJoinerLosingItsFirstSpmAndATenthOfItsPacketsGetsEveryMessage)
{
    Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    ASSERT_TRUE(lan.set_ingress_drop(1, "ip protocol 113 @th,32,8 0 @th,128,32 1"));
    ASSERT_TRUE(lan.set_ingress_loss(1, 10));
    Stream s;
    s.count = 20000;
    s.dport = 7630;
    s.min_len = 1000;
    s.max_len = 1000;
    Settings sparams{{"src_txw_max_rte", "40000000"}, {"src_pgmcc", "0"}, {"src_fec_tgsz", "8"},
                     {"src_late_join", "1"}};
    Child rx(lan.ns(1), [&](int fd) { return run_receiver(s, {s.grp}, {{"rcv_late_join", "1"}}, 40000, fd); });
    ASSERT_TRUE(wait_ready(rx, 5000)) << rx.report();
    Child tx(lan.ns(0), [&](int fd) { return run_sender(s, sparams, 45000, fd); });
    EXPECT_EQ(0, rx.wait(45000)) << rx.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(0, tx.wait(10000)) << tx.report();
    if (getenv("E2E_VERBOSE"))
        std::cerr << "receiver: " << rx.report() << "sender: " << tx.report();
    auto r = parse_report(rx.report());
    EXPECT_EQ(s.count, r["delivered_0"]) << rx.report();
    EXPECT_EQ(0u, r["lost_0"] + r["corrupt_0"] + r["out_of_order_0"]) << rx.report();
}
