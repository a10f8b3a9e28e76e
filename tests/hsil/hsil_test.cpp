// IGMPv3 host-side layer and source-specific joins: reports on the wire, splitting, reference counts, filtering, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <set>
#include <string>
#include <vector>

#include "hsil_support.h"
#include "hsiligs.h"
#include "../pgm/net_support.h"
#include "netns.h"
#include "pgm.h"
#include "pgmengin.h"
#include "pgmlistn.h"

using namespace corvane_test;

namespace {

const uint32_t REPORT_GRP = 0xE0000002;  // 224.0.0.2
const uint32_t VETH = 0x0ac80001;        // 10.200.0.1 on v0
const uint32_t S1 = 0x0ac80002;          // 10.200.0.2
const uint32_t S2 = 0x0ac80003;          // 10.200.0.3
const uint32_t G = 0xe8010101;           // 232.1.1.1

std::string dotted(uint32_t a)
{
    return TAVO::inet_ntoa(a);
}

std::vector<uint32_t> sources_of(const Report& r, uint32_t grp)
{
    for (const hsil_record_t& rec : r.recs)
        if (rec.grp == grp)
            return rec.srcs;
    return {};
}

// Hex text (tshark's udp.payload) to bytes.
std::vector<uint8_t> unhex(const std::string& h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

bool contains_all(const std::vector<uint32_t>& have, const std::vector<uint32_t>& want)
{
    for (uint32_t s : want)
        if (std::find(have.begin(), have.end(), s) == have.end())
            return false;
    return !want.empty();
}

// A report's bytes as a display-filter byte string ("22:00:...").
std::string hex_of(const Report& r)
{
    std::string out;
    char b[4];
    for (uint8_t c : r.bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02x" : ":%02x", c);
        out += b;
    }
    return out;
}

// The group records of the kernel's IGMPv3 reports, as tshark decodes them
// (one row per report, the fields of several records joined by commas).
std::vector<hsil_record_t> kernel_records(const V0Capture& cap)
{
    std::vector<hsil_record_t> out;
    std::string rows = cap.fields("igmp.type == 0x22", "-e igmp.record_type -e igmp.num_src "
                                                       "-e igmp.maddr -e igmp.saddr");
    for (const std::string& row : split(rows, '\n')) {
        std::vector<std::string> f = split(row, '\t');
        f.resize(4);
        std::vector<std::string> types = split(f[0], ','), nums = split(f[1], ','),
                                 grps = split(f[2], ','), srcs = split(f[3], ',');
        size_t next_src = 0;
        for (size_t i = 0; i < types.size() && i < nums.size() && i < grps.size(); ++i) {
            hsil_record_t rec{static_cast<uint8_t>(std::stoi(types[i])), ntohl(inet_addr(grps[i].c_str())), {}};
            for (int k = 0; k < std::stoi(nums[i]) && next_src < srcs.size(); ++k)
                rec.srcs.push_back(ntohl(inet_addr(srcs[next_src++].c_str())));
            out.push_back(rec);
        }
    }
    return out;
}

class HsilTest : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

} // namespace

// The layer's reports against the kernel's own IGMPv3 report of the same
// join, both taken from the wire.
TEST_F(HsilTest, SourceJoinIsReportedAsTheKernelReportsIt)
{
    if (!have_program("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    V0Capture cap("igmp or udp port 659 or udp port 9");
    ASSERT_TRUE(cap.ready());
    ReportListener rl(REPORT_GRP, 659);
    ASSERT_TRUE(rl.ok());
    PGMNet net;
    ASSERT_EQ(net.open(65536, 65536, 0, 0), 0);
    ASSERT_EQ(net.activate_hsil(hsil_params_t{REPORT_GRP, 659, 1000, 100, 3}), 0);

    ASSERT_EQ(net.add_group(G, 0, S1), 0) << TAVO::instance()->errmsg();
    ASSERT_TRUE(pump_until([&] { return rl.count(HSIL_MODE_IS_INCLUDE) >= 1; }, 15000));
    EXPECT_EQ(rl.count(HSIL_ALLOW_NEW_SOURCES), 3u);  // robustness 3
    ASSERT_EQ(net.add_group(G, 0, S2), 0);
    ASSERT_TRUE(pump_until([&] { return rl.count(HSIL_ALLOW_NEW_SOURCES) >= 6; }, 15000));
    ASSERT_EQ(net.drop_group(G, 0, S2), 0);
    size_t at_drop = rl.got.size();
    size_t periodic = rl.count(HSIL_MODE_IS_INCLUDE);
    ASSERT_TRUE(pump_until([&] { return rl.count(HSIL_MODE_IS_INCLUDE) > periodic; }, 15000));
    ASSERT_EQ(rl.bad, 0);
    // Leaving sent nothing; the next periodic report lists S1 only.
    ASSERT_EQ(rl.got.size(), at_drop + 1);
    EXPECT_EQ(sources_of(rl.got.back(), G), std::vector<uint32_t>{S1});
    // Each burst lists only its own new source.
    std::vector<std::vector<uint32_t>> allowed;
    for (const Report& r : rl.got)
        if (r.type() == HSIL_ALLOW_NEW_SOURCES)
            allowed.push_back(sources_of(r, G));
    std::vector<std::vector<uint32_t>> want{{S1}, {S1}, {S1}, {S2}, {S2}, {S2}};
    EXPECT_EQ(allowed, want);
    net.drop_group(G, 0, S1);
    // Everything sent so far is in the file before the capture ends.
    EXPECT_TRUE(cap.sync());
    cap.stop();
    std::string last_hex = hex_of(rl.got.back());
    EXPECT_NE(cap.fields("udp.payload == " + last_hex, "-e frame.number"), "");

    std::vector<hsil_record_t> kernel = kernel_records(cap);
    std::vector<std::string> payloads = split(cap.fields("udp.dstport == 659", "-e udp.payload"), '\n');
    int allow = 0, periodic_seen = 0;
    for (const std::string& hex : payloads) {
        std::vector<uint8_t> bytes = unhex(hex);
        std::vector<hsil_record_t> recs;
        ASSERT_EQ(hsil_parse_report(bytes.data(), bytes.size(), recs, nullptr), 0) << hex;
        ASSERT_EQ(recs.size(), 1u);
        const hsil_record_t& r = recs[0];
        if (r.type == HSIL_MODE_IS_INCLUDE) {
            ++periodic_seen;
            continue;
        }
        // The kernel announced the same join in the same record layout. Its
        // retransmissions may merge a pending source into a later change's
        // record, and a source left before its retransmission never gets a
        // record of its own, so the kernel's record may list more sources.
        ++allow;
        bool same = false;
        for (const hsil_record_t& k : kernel)
            same = same || (k.type == r.type && k.grp == r.grp && contains_all(k.srcs, r.srcs));
        EXPECT_TRUE(same) << "layer record for " << dotted(r.grp) << " not in the kernel's reports";
    }
    EXPECT_GT(allow, 0);
    EXPECT_GT(periodic_seen, 0);
}

// 400 sources take 1608 bytes of records: more than one datagram may carry.
TEST_F(HsilTest, LargeStateIsSplitIntoDatagramsOfAtMost1400Bytes)
{
    ReportListener rl(REPORT_GRP, 40659);
    ASSERT_TRUE(rl.ok());
    PGMNet net;  // the loop waits only while some socket is registered
    ASSERT_EQ(net.open(65536, 65536, 0, 0), 0);
    HSILIGSCtl ctl(hsil_params_t{REPORT_GRP, 40659, 300, 100, 1});
    for (uint32_t i = 0; i < 400; ++i)
        ASSERT_EQ(ctl.client_request(HSILIGSCtl::DEFINE, VETH, 0x0a010000 + i, G), 1);
    rl.drain();
    rl.got.clear();
    std::set<uint32_t> seen;
    size_t listed = 0;
    ASSERT_TRUE(pump_until([&] {
        rl.drain();
        for (; !rl.got.empty(); rl.got.erase(rl.got.begin())) {
            const Report& r = rl.got.front();
            EXPECT_LE(r.len, 1400u);
            EXPECT_EQ(r.type(), HSIL_MODE_IS_INCLUDE);
            for (uint32_t s : sources_of(r, G)) {
                seen.insert(s);
                ++listed;
            }
        }
        return listed >= 400;
    }, 10000));
    EXPECT_EQ(rl.bad, 0);
    EXPECT_EQ(listed, 400u);  // every source once
    EXPECT_EQ(seen.size(), 400u);
}

// A source stays announced while any join names it, the burst included.
TEST_F(HsilTest, SourceIsReportedUntilItsLastJoinLeaves)
{
    ReportListener rl(REPORT_GRP, 40660);
    ASSERT_TRUE(rl.ok());
    PGMNet net;
    ASSERT_EQ(net.open(65536, 65536, 0, 0), 0);
    ASSERT_EQ(net.activate_hsil(hsil_params_t{REPORT_GRP, 40660, 400, 50, 3}), 0);
    ASSERT_EQ(net.add_group(G, 0, S1), 0);
    ASSERT_EQ(net.add_group(G, 0, S1), 0);  // a second listener
    ASSERT_EQ(net.drop_group(G, 0, S1), 0); // the first closes during the burst
    ASSERT_TRUE(pump_until([&] { return rl.count(HSIL_MODE_IS_INCLUDE) >= 1; }, 10000));
    EXPECT_EQ(rl.count(HSIL_ALLOW_NEW_SOURCES), 3u);
    for (const Report& r : rl.got)
        EXPECT_EQ(sources_of(r, G), std::vector<uint32_t>{S1});
    ASSERT_EQ(net.drop_group(G, 0, S1), 0);
    EXPECT_EQ(net.hsil()->num_interfaces(), 0u);
    EXPECT_EQ(net.num_groups(), 0u);
    rl.got.clear();
    pump_for(1000);  // more than two periodic intervals: the interface is gone
    EXPECT_EQ(rl.count(HSIL_MODE_IS_INCLUDE), 0u);
}

class HsilGroupsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        run("ip addr add 10.200.0.2/24 dev v0 2>/dev/null; ip addr add 10.200.0.3/24 dev v0 2>/dev/null");
    }
};

// 100 groups, half of them joined for S1 only, on one network layer: every
// group hears S1 once, and S2 only where the join takes any source.
TEST_P(HsilGroupsTest, HundredGroupsAndSourceFilteringInBothEncapsulations)
{
    const bool udp = GetParam();
    PGMNet rx, tx;
    RecordingSink sink;
    rx.sink(&sink);
    ASSERT_EQ(rx.open(65536, 262144, 43100, udp ? 43101 : 0), 0);
    ASSERT_EQ(tx.open(65536, 65536, 43102, udp ? 43101 : 0), 0);
    ASSERT_EQ(rx.activate_hsil(hsil_params_t{REPORT_GRP, 40661, 60000, 5000, 2}), 0);
    auto grp = [](uint32_t i) { return 0xef4d0000 + i; };  // 239.77.0.i
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(rx.add_group(grp(i), 0, i < 50 ? 0 : S1), 0) << i << ": " << TAVO::instance()->errmsg();
    if (!udp) {
        EXPECT_GE(rx.num_recv_socks(), 5u);  // 20 memberships a socket
    }
    Packets pk;
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_GT(send_pkt(tx, S1, grp(i), pk.odata(i, "x")), 0);
    ASSERT_TRUE(pump_until([&] { return sink.got.size() >= 100; }, 10000)) << sink.got.size();
    ASSERT_GT(send_pkt(tx, S2, grp(99), pk.odata(1000, "filtered")), 0);
    ASSERT_GT(send_pkt(tx, S2, grp(0), pk.odata(1001, "any source")), 0);
    if (!udp) {  // unicast reaches the main socket only
        ASSERT_GT(send_pkt(tx, VETH, VETH, pk.odata(1002, "unicast")), 0);
    }
    const size_t want = udp ? 101 : 102;
    ASSERT_TRUE(pump_until([&] { return sink.got.size() >= want; }, 10000));
    pump_for(300);
    ASSERT_EQ(sink.got.size(), want);
    std::set<uint32_t> dsts;
    for (size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(sink.got[i].src, S1);
        dsts.insert(sink.got[i].dst);
    }
    EXPECT_EQ(dsts.size(), 100u);
    EXPECT_EQ(sink.got[100].src, S2);
    EXPECT_EQ(sink.got[100].dst, grp(0));
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(rx.drop_group(grp(i), 0, i < 50 ? 0 : S1), 0);
    EXPECT_EQ(rx.num_groups(), 0u);
    EXPECT_EQ(rx.hsil()->num_interfaces(), 0u);
    if (!udp) {
        EXPECT_EQ(rx.num_recv_socks(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(RawAndUdp, HsilGroupsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Udp" : "Raw";
                         });

// A report port that cannot be used makes the source-specific join fail
// with a message naming the settings, and leaves nothing joined.
TEST_F(HsilTest, UnusableReportPortFailsTheJoinClearly)
{
    PGMNet net;
    ASSERT_EQ(net.open(65536, 65536, 0, 0), 0);
    ASSERT_EQ(net.activate_hsil(hsil_params_t{REPORT_GRP, 0, 60000, 5000, 2}), 0);
    EXPECT_EQ(net.add_group(G, 0, S1), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ECONF);
    EXPECT_NE(std::string(TAVO::instance()->errmsg()).find("hsil_igmpv3_udp_port 0"), std::string::npos);
    EXPECT_EQ(net.num_groups(), 0u);
    EXPECT_EQ(net.hsil()->num_interfaces(), 0u);
    EXPECT_EQ(net.add_group(G, 0, 0), 0);  // any-source joins do not need the layer
    EXPECT_EQ(net.drop_group(G, 0, 0), 0);

    // As a user without root, the default port 659 cannot be bound.
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(2);
        PGMNet unpriv;
        if (unpriv.open(65536, 65536, 43110, 43111) < 0)
            _exit(3);
        unpriv.activate_hsil(hsil_params_t{REPORT_GRP, 659, 60000, 5000, 2});
        if (unpriv.add_group(G, 0, S1) != -1 || unpriv.num_groups() != 0)
            _exit(4);
        std::string m = TAVO::instance()->errmsg();
        bool clear = m.find("cannot bind UDP port 659") != std::string::npos &&
                     m.find("need root") != std::string::npos &&
                     m.find("hsil_igmpv3_udp_grp 0") != std::string::npos;
        _exit(clear ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::vector<std::string> g_log;
void keep_log(const char* line)
{
    g_log.emplace_back(line);
}

size_t logged(const std::string& part)
{
    size_t n = 0;
    for (const std::string& l : g_log)
        n += l.find(part) != std::string::npos;
    return n;
}

// A report that cannot be sent is logged; the join stands and the periodic
// reports keep coming.
TEST_F(HsilTest, FailedReportsAreLoggedAndTheTimerKeepsRunning)
{
    ASSERT_EQ(TAVO::instance()->open_logfile(keep_log), 0);
    PGMNet net;
    ASSERT_EQ(net.open(65536, 65536, 0, 0), 0);
    // 192.0.2.1 has no route in the namespace: every send fails.
    ASSERT_EQ(net.activate_hsil(hsil_params_t{0xC0000201, 40663, 100, 50, 1}), 0);
    ASSERT_EQ(net.add_group(G, 0, S1), 0);
    EXPECT_EQ(logged("HSIL: state-change report on 0.0.0.0 not sent"), 1u);
    EXPECT_TRUE(pump_until([] { return logged("HSIL: periodic report on 0.0.0.0 not sent") >= 3; }, 10000));
    EXPECT_EQ(net.drop_group(G, 0, S1), 0);
}

// Listeners that hear nothing: only their joins matter here.
class JoinOnly : public PGMListener {
public:
    PGMReceiver* create_receiver(const PGMTSI&) override { return nullptr; }
};

// The engine creates the layer unless the report group is 0; listeners'
// source-specific joins reach it, counted per listener.
TEST_F(HsilTest, EngineLayerFollowsTheListenersSourceJoins)
{
    PGMEngine* e = PGMEngine::instance();
    ASSERT_EQ(e->set_param_default("hsil_igmpv3_udp_grp", "0"), 0);
    ASSERT_EQ(e->init(nullptr), 0) << e->errmsg();
    EXPECT_EQ(PGM::current()->net().hsil(), nullptr);
    EXPECT_EQ(PGM::current()->net().add_group(G, 0, S1), 0);
    EXPECT_EQ(PGM::current()->net().drop_group(G, 0, S1), 0);
    e->close();

    ASSERT_EQ(e->set_param_default("hsil_igmpv3_udp_grp", "224.0.0.2"), 0);
    ASSERT_EQ(e->init(nullptr), 0) << e->errmsg();
    const HSILIGSCtl* hsil = PGM::current()->net().hsil();
    ASSERT_NE(hsil, nullptr);
    ip_mreq_source mreq{};
    mreq.imr_multiaddr.s_addr = htonl(G);
    mreq.imr_sourceaddr.s_addr = htonl(S1);
    JoinOnly* a = new JoinOnly;
    JoinOnly* b = new JoinOnly;
    ASSERT_EQ(a->init(0, 7500, "0ac800020000", mreq), 0) << a->errmsg();
    ASSERT_EQ(b->init(0, 7501, "0ac800020000", mreq), 0) << b->errmsg();
    ASSERT_NE(hsil->interface(0), nullptr);
    EXPECT_EQ(hsil->interface(0)->num_groups(), 1u);
    delete a;
    ASSERT_NE(hsil->interface(0), nullptr);  // b still holds it
    delete b;
    EXPECT_EQ(hsil->interface(0), nullptr);
    e->close();
}
