// End to end over a private LAN: a sender process and receiver processes exchange a verifiable stream.
#include "e2e_support.h"

#include <gtest/gtest.h>

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

namespace {

enum Mode { RAW, UDP };

const uint32_t GRP_A = 0xEF010203; // 239.1.2.3
const uint32_t GRP_B = 0xEF010204; // 239.1.2.4

// Fast enough to keep the test short, with ticks small enough that one tick's
// burst fits the receiver's socket buffer. PGMCC stays off here: its own
// tests cover it.
Settings fast_sender()
{
    return {{"src_txw_max_rte", "40000000"}, {"src_admit_cps", "1000"}, {"src_txw_secs", "10"},
            {"src_pgmcc", "0"}, {"src_admit_hwm", "64"}, {"src_admit_lwm", "32"}};
}

Settings plain_receiver() { return {{"rcv_pgmcc", "0"}}; }

Stream stream_for(Mode m, uint32_t count)
{
    Stream s;
    s.udp = m == UDP;
    s.count = count;
    s.min_len = 8;
    s.max_len = 500;
    s.engine = {{"rawip_rcvbuf", "8388608"}, {"rawip_sndbuf", "4194304"}};
    return s;
}

class DataE2E : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        m_lan.reset(new Lan(2));
        if (!m_lan->ok())
            GTEST_SKIP() << m_lan->why();
    }
    void TearDown() override { m_lan.reset(); }

    // Runs one receiver process (listeners on `groups`) on host 1 and one
    // sender process per entry of `sgroups` on host 0; returns the receiver's
    // report and appends the senders' to `sreports`.
    std::map<std::string, unsigned long> exchange(const Stream& s, const std::vector<uint32_t>& groups,
                                                  const std::vector<uint32_t>& sgroups,
                                                  std::vector<std::map<std::string, unsigned long>>* sreports)
    {
        Child rx(m_lan->ns(1), [&](int fd) { return run_receiver(s, groups, plain_receiver(), 60000, fd); });
        EXPECT_TRUE(wait_ready(rx, 10000)) << rx.report();
        std::vector<std::unique_ptr<Child>> txs;
        for (uint32_t g : sgroups) {
            Stream sg = s;
            sg.grp = g;
            txs.emplace_back(new Child(m_lan->ns(0), [sg](int fd) { return run_sender(sg, fast_sender(), 60000, fd); }));
        }
        EXPECT_EQ(rx.wait(70000), 0) << rx.report();
        for (auto& tx : txs) {
            tx->signal(SIGUSR1);
            EXPECT_EQ(tx->wait(10000), 0) << tx->report();
            if (sreports != nullptr)
                sreports->push_back(parse_report(tx->report()));
        }
        return parse_report(rx.report());
    }

    std::unique_ptr<Lan> m_lan;
};

void expect_complete(std::map<std::string, unsigned long>& r, int k, uint32_t count)
{
    std::string n = std::to_string(k);
    EXPECT_EQ(r["delivered_" + n], count);
    EXPECT_EQ(r["lost_" + n], 0u);
    EXPECT_EQ(r["corrupt_" + n], 0u);
    EXPECT_EQ(r["out_of_order_" + n], 0u);
    EXPECT_EQ(r["sessions_" + n], 1u);
}

} // namespace

// 100 000 messages of sizes 8..500 arrive complete, in order and intact, and
// both ends count the same number of messages and payload bytes.
TEST_P(DataE2E, HundredThousandMessagesArriveInOrder)
{
    const uint32_t n = 100000;
    Stream s = stream_for(GetParam(), n);
    std::vector<std::map<std::string, unsigned long>> sr;
    auto r = exchange(s, {GRP_A}, {GRP_A}, &sr);
    expect_complete(r, 0, n);
    ASSERT_EQ(sr.size(), 1u);
    EXPECT_EQ(sr[0]["sent"], n);
    EXPECT_EQ(sr[0]["src_msgs_sent"], n);
    EXPECT_EQ(r["rcv_msgs_delivered"], n);
    EXPECT_EQ(r["rcv_bytes_delivered"], sr[0]["src_bytes_sent"]);
    EXPECT_EQ(r["rcv_cksum_errors"], 0u);
    EXPECT_EQ(r["rcv_data_errors"], 0u);
}

// Two listeners of one process on the same group each get the whole stream.
TEST_P(DataE2E, TwoListenersOnOneGroupBothGetEverything)
{
    const uint32_t n = 20000;
    Stream s = stream_for(GetParam(), n);
    auto r = exchange(s, {GRP_A, GRP_A}, {GRP_A}, nullptr);
    expect_complete(r, 0, n);
    expect_complete(r, 1, n);
}

// Two senders on two groups: each listener gets exactly its group's session.
TEST_P(DataE2E, TwoGroupsStaySeparate)
{
    const uint32_t n = 20000;
    Stream s = stream_for(GetParam(), n);
    auto r = exchange(s, {GRP_A, GRP_B}, {GRP_A, GRP_B}, nullptr);
    expect_complete(r, 0, n);
    expect_complete(r, 1, n);
}

INSTANTIATE_TEST_SUITE_P(Modes, DataE2E, ::testing::Values(RAW, UDP),
                         [](const ::testing::TestParamInfo<Mode>& i) { return i.param == RAW ? "Raw" : "Udp"; });
