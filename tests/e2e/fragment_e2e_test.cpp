// Messages larger than one packet end to end: random sizes up to 64 KiB over a lossy private LAN arrive whole.
#include "e2e_support.h"
#include "tavodbug.h"

#include <gtest/gtest.h>

#include <stdlib.h>

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

namespace {

// The stream's size: CI runs a short one; FRAGMENT_E2E_COUNT=20000 runs the
// full round trip by hand.
uint32_t stream_count()
{
    const char* v = getenv("FRAGMENT_E2E_COUNT");
    return v != nullptr && atoi(v) > 0 ? static_cast<uint32_t>(atoi(v)) : 400;
}

Stream big_stream()
{
    Stream s;
    s.count = stream_count();
    s.min_len = 4; // the smallest message that still names its index
    s.max_len = 65536;
    s.engine = {{"rawip_rcvbuf", "8388608"}, {"rawip_sndbuf", "4194304"}};
    s.send_ms = 120000 + 40L * s.count; // a full-size stream is some 650 MB
    return s;
}

Settings big_sender(uint32_t pro_parity)
{
    return {{"src_max_apdu", "65536"}, {"src_txw_max_rte", "40000000"}, {"src_admit_cps", "1000"},
            {"src_txw_secs", "60"}, {"src_pgmcc", "0"}, {"src_admit_hwm", "64"}, {"src_admit_lwm", "32"},
            {"src_rdb", "20"}, {"src_fec_pro_parity", std::to_string(pro_parity)}};
}

Settings big_receiver(bool ordered)
{
    return {{"rcv_pgmcc", "0"}, {"rcv_delivery_order", ordered ? "1" : "0"}, {"rcv_nak_rb_ivl", "50"},
            {"rcv_nak_rpt_ivl", "200"}, {"rcv_nak_rdata_ivl", "400"}};
}

// Receiver role: loses 10% of what arrives once the first message is in
// (so the session starts at message 0), until every message was delivered
// or reported lost.
int run_lossy_receiver(const Stream& s, const Settings& rparams, int timeout_ms, int fd)
{
    Listener* l = nullptr;
    if (int rc = start_listener_role(s, rparams, fd, &l))
        return rc;
    corvane_test::report(fd, "ready 1\n");
    long deadline = now_ms() + timeout_ms;
    auto rcv = [&]() { return l->m_receivers.empty() ? nullptr : l->m_receivers[0]; };
    bool started = false;
    while (now_ms() < deadline && !(rcv() && rcv()->m_delivered + rcv()->m_lost >= s.count)) {
        pass(10);
        if (!started && rcv() != nullptr && rcv()->m_delivered > 0) {
            started = true;
            TAVOLogCtl::instance()->loss_rate(10);
        }
    }
    TAVOLogCtl::instance()->loss_rate(0);
    std::ostringstream out;
    if (Receiver* r = rcv())
        out << "delivered " << r->m_delivered << " lost " << r->m_lost << " corrupt " << r->m_corrupt
            << " out_of_order " << r->m_out_of_order << "\n"
            << stat_lines(*r, {"rcv_msgs_rcved", "rcv_frags_rcved", "rcv_frag_errors", "rcv_partial_bytes",
                               "rcv_naks_sent", "rcv_msgs_delivered"});
    out << "end 1\n";
    corvane_test::report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

struct Case {
    bool ordered;
    uint32_t pro_parity;
};

class FragmentE2E : public ::testing::TestWithParam<Case> {};

TEST_P(FragmentE2E, RandomSizesUpTo64KiBArriveWholeDespiteLoss)
{
    Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    const Case c = GetParam();
    const Stream s = big_stream();
    const int timeout = 60000 + static_cast<int>(s.count) * 60;
    Child rx(lan.ns(1), [&](int fd) { return run_lossy_receiver(s, big_receiver(c.ordered), timeout, fd); });
    ASSERT_TRUE(wait_ready(rx, 10000)) << rx.report();
    Child tx(lan.ns(0), [&](int fd) { return run_sender(s, big_sender(c.pro_parity), timeout, fd); });
    EXPECT_EQ(rx.wait(timeout + 10000), 0) << rx.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(tx.wait(10000), 0) << tx.report();
    auto r = parse_report(rx.report());
    auto t = parse_report(tx.report());
    EXPECT_EQ(s.count, r["delivered"]) << rx.report();
    EXPECT_EQ(0u, r["lost"]) << rx.report();
    EXPECT_EQ(0u, r["corrupt"]) << rx.report();
    if (c.ordered) {
        EXPECT_EQ(0u, r["out_of_order"]) << rx.report();
    }
    EXPECT_GT(r["rcv_frags_rcved"], s.count) << rx.report();
    EXPECT_GT(r["rcv_naks_sent"], 0u) << rx.report();
    EXPECT_EQ(0u, r["rcv_partial_bytes"]) << rx.report();
    // Messages count as messages at both ends.
    EXPECT_EQ(s.count, t["src_msgs_sent"]) << tx.report();
    std::cout << "fragment e2e: " << s.count << " messages, receiver:\n" << rx.report();
}

INSTANTIATE_TEST_SUITE_P(Delivery, FragmentE2E,
                         ::testing::Values(Case{true, 0}, Case{false, 0}, Case{true, 2}, Case{false, 2}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.ordered ? "Ordered" : "Unordered") +
                                    (i.param.pro_parity ? "ProactiveParity" : "");
                         });

} // namespace
