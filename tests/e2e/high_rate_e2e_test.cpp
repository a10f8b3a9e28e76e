// End to end at a high message rate: 200 000 small messages, one of two receivers losing 5% by nftables.
#include "e2e_support.h"

#include <gtest/gtest.h>

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

// About 40 000 messages of 200 bytes a second (80 Mbit/s with headers): the
// lossy receiver's repairs must keep pace with the stream, with nothing given
// up, nothing refused as beyond its window, and everything in order.
TEST(HighRateE2E, TwoHundredThousandSmallMessagesReachALossyReceiverInOrder)
{
    Lan lan(3);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    Stream s;
    s.count = 200000;
    s.min_len = s.max_len = 200;
    s.engine = {{"rawip_rcvbuf", "8388608"}, {"rawip_sndbuf", "4194304"}};
    Settings sender = {{"src_txw_max_rte", "80000000"}, {"src_admit_cps", "1000"}, {"src_txw_secs", "10"},
                       {"src_pgmcc", "0"}, {"src_admit_hwm", "64"}, {"src_admit_lwm", "32"}};
    Settings receiver = {{"rcv_pgmcc", "0"}};
    std::vector<std::unique_ptr<Child>> rx;
    for (int h = 1; h <= 2; ++h)
        rx.emplace_back(new Child(lan.ns(h), [&](int fd) { return run_receiver(s, {s.grp}, receiver, 50000, fd); }));
    for (auto& c : rx)
        ASSERT_TRUE(wait_ready(*c, 10000)) << c->report();
    ASSERT_TRUE(lan.set_ingress_loss(2, 5));
    Child tx(lan.ns(0), [&](int fd) { return run_sender(s, sender, 60000, fd); });
    for (size_t k = 0; k < rx.size(); ++k) {
        EXPECT_EQ(rx[k]->wait(60000), 0) << rx[k]->report();
        auto r = parse_report(rx[k]->report());
        EXPECT_EQ(r["delivered_0"], s.count) << rx[k]->report();
        EXPECT_EQ(r["lost_0"], 0u);
        EXPECT_EQ(r["corrupt_0"], 0u);
        EXPECT_EQ(r["out_of_order_0"], 0u);
        EXPECT_EQ(r["sessions_0"], 1u);
        EXPECT_EQ(r["rcv_data_errors"], 0u);
        if (k == 1) {
            EXPECT_GT(r["rcv_naks_sent"], 0u) << "the loss reached the lossy receiver";
        }
    }
    tx.signal(SIGUSR1);
    EXPECT_EQ(tx.wait(10000), 0) << tx.report();
}
