// Tests of the network layer (pgm/pgmnet*.cpp, pgm/pgmsock.cpp) inside a
// private network namespace, over 127.0.0.1 with the interface set.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hsilif.h"
#include "net_support.h"
#include "netns.h"
#include "pgmsock.h"
#include "tavodbug.h"

using namespace corvane_test;

// Reaches the receiving sockets of a PGMNet.
class PGMNetTestPeer {
public:
    static PGMRecvSock& raw(PGMNet& n) { return n.m_recv; }
    static TAVOURcvSock& ucast(PGMNet& n) { return n.m_urecv; }
    static TAVOUSrcSock& usend(PGMNet& n) { return n.m_usend; }
};

namespace {

const unsigned int LOCALHOST = 0x7f000001;
const unsigned int VETH = 0x0ac80001;     // 10.200.0.1, v0 of the private namespace
const unsigned int GROUP = 0xef0a0b0c;    // 239.10.11.12
const unsigned int GROUP2 = 0xef0a0b0d;
const unsigned short UCAST = 43055;
const unsigned short MCAST = 43056;

enum Mode { RAW, UDP };

struct NetPair {
    PGMNet tx, rx;
    RecordingSink tx_sink, rx_sink;
    int open(Mode m)
    {
        tx.sink(&tx_sink);
        rx.sink(&rx_sink);
        unsigned short mc = m == UDP ? MCAST : 0;
        if (tx.open(1 << 20, 1 << 20, UCAST, mc) < 0)
            return -1;
        return rx.open(1 << 20, 1 << 20, UCAST, mc);
    }
};

class NetModeTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

std::string name_of(const ::testing::TestParamInfo<Mode>& i)
{
    return i.param == RAW ? "Raw" : "Udp";
}

} // namespace

TEST_P(NetModeTest, PacketsReachTheGroupFramedAndCounted)
{
    NetPair np;
    ASSERT_EQ(np.open(GetParam()), 0) << TAVO::instance()->errmsg();
    EXPECT_EQ(np.tx.udp_mode(), GetParam() == UDP);
    ASSERT_EQ(np.rx.add_group(GROUP, LOCALHOST, 0), 0) << TAVO::instance()->errmsg();

    Packets p;
    PGMBuffer* pk[3] = {p.spm(LOCALHOST), p.odata(1, "hello"), p.nak(1, LOCALHOST, GROUP)};
    uint32_t bytes = 0;
    for (PGMBuffer* b : pk) {
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(send_pkt(np.tx, LOCALHOST, GROUP, b), static_cast<int>(b->pgmlen()));
        bytes += b->pgmlen() + static_cast<uint32_t>(np.tx.network_overhead(0));
    }
    ASSERT_TRUE(pump_until([&] { return np.rx_sink.got.size() >= 3; }));
    pump_for(50);
    ASSERT_EQ(np.rx_sink.got.size(), 3u);  // one copy each
    const uint8_t types[3] = {PGM_SPM, PGM_ODATA, PGM_NAK};
    uint32_t overhead = GetParam() == UDP ? 28 : 20;
    for (int i = 0; i < 3; ++i) {
        const Received& r = np.rx_sink.got[static_cast<size_t>(i)];
        EXPECT_EQ(r.type(), types[i]);
        EXPECT_EQ(r.pgm, std::string(reinterpret_cast<const char*>(pk[i]->pgmptr()), pk[i]->pgmlen()));
        EXPECT_TRUE(r.cksum_ok);
        EXPECT_EQ(r.src, LOCALHOST);
        EXPECT_EQ(r.dst, GROUP);
        EXPECT_EQ(r.iplen, pk[i]->pgmlen() + overhead);
    }
    EXPECT_EQ(np.tx.msgs_sent(), 3u);
    EXPECT_EQ(np.tx.bytes_sent(), bytes);
    EXPECT_EQ(np.rx.msgs_rcved(), 3u);
    EXPECT_EQ(np.rx.bytes_rcved(), bytes);
    EXPECT_TRUE(np.tx_sink.got.empty());  // the sender joined nothing
}

TEST_P(NetModeTest, SharedMembershipIsCountedAndDroppedByTheLast)
{
    NetPair np;
    ASSERT_EQ(np.open(GetParam()), 0) << TAVO::instance()->errmsg();
    PGMNet& rx = np.rx;
    ASSERT_EQ(rx.add_group(GROUP, LOCALHOST, 0), 0);
    ASSERT_EQ(rx.add_group(GROUP, LOCALHOST, 0), 0);
    ASSERT_EQ(rx.add_group(GROUP2, LOCALHOST, 0), 0);
    EXPECT_EQ(rx.num_groups(), 2u);
    unsigned int a[2], f[2];
    auto list = [&](unsigned int* addr, unsigned int* iface, int max) {
        return GetParam() == UDP ? rx.groups_udp(addr, iface, max) : rx.groups(addr, iface, max);
    };
    ASSERT_EQ(list(a, f, 2), 2);
    EXPECT_EQ(a[0], GROUP2);  // most recent first
    EXPECT_EQ(a[1], GROUP);
    EXPECT_EQ(f[1], LOCALHOST);
    EXPECT_EQ(list(a, f, 1), -1);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "PGMNet::groups not large enough 1/1\n");
    // The kernel sees one socket membership of the group, not two.
    std::string users = capture("awk '$1==\"0C0B0AEF\" {print $2}' /proc/net/igmp");
    EXPECT_EQ(users, "1\n");

    Packets p;
    PGMBuffer* od = p.odata(7, "x");
    ASSERT_EQ(rx.drop_group(GROUP, LOCALHOST, 0), 0);
    ASSERT_EQ(send_pkt(np.tx, LOCALHOST, GROUP, od), static_cast<int>(od->pgmlen()));
    ASSERT_TRUE(pump_until([&] { return np.rx_sink.got.size() == 1; }));

    ASSERT_EQ(rx.drop_group(GROUP, LOCALHOST, 0), 0);
    EXPECT_EQ(rx.num_groups(), 1u);
    ASSERT_EQ(send_pkt(np.tx, LOCALHOST, GROUP, od), static_cast<int>(od->pgmlen()));
    pump_for(150);
    EXPECT_EQ(np.rx_sink.got.size(), 1u);
    EXPECT_EQ(rx.drop_group(GROUP, LOCALHOST, 0), 0);  // unknown now: no effect
    EXPECT_EQ(rx.drop_group(GROUP2, LOCALHOST, 0), 0);
    EXPECT_EQ(rx.num_groups(), 0u);
}

TEST_P(NetModeTest, FailedJoinLeavesNothingCounted)
{
    NetPair np;
    ASSERT_EQ(np.open(GetParam()), 0) << TAVO::instance()->errmsg();
    const unsigned int nowhere = 0x0a636363;  // 10.99.99.99: no such interface
    EXPECT_EQ(np.rx.add_group(GROUP, nowhere, 0), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ESOCK);
    EXPECT_EQ(np.rx.num_groups(), 0u);
    // A second joiner is not told it is a member of a group nobody joined.
    EXPECT_EQ(np.rx.add_group(GROUP, nowhere, 0), -1);
    EXPECT_EQ(np.rx.add_group(0x0a000001, LOCALHOST, 0), -1);  // not a group
    EXPECT_EQ(np.rx.num_groups(), 0u);
}

TEST_P(NetModeTest, OptionsAreSetOnlyWhenTheyChange)
{
    NetPair np;
    ASSERT_EQ(np.open(GetParam()), 0) << TAVO::instance()->errmsg();
    PGMNet& tx = np.tx;
    Packets p;
    PGMBuffer* od = p.odata(1, "abc");
    unsigned int base = tx.option_calls();
    ASSERT_GT(send_pkt(tx, LOCALHOST, GROUP, od), 0);
    EXPECT_EQ(tx.option_calls(), base + 1);  // interface 0 -> 127.0.0.1
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(send_pkt(tx, LOCALHOST, GROUP, od), 0);
    EXPECT_EQ(tx.option_calls(), base + 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_GT(send_pkt(tx, i % 2 ? LOCALHOST : VETH, GROUP, od), 0);
    EXPECT_EQ(tx.option_calls(), base + 5);
    ASSERT_GT(send_pkt(tx, LOCALHOST, GROUP, od, 0, 4), 0);  // new TTL
    EXPECT_EQ(tx.option_calls(), base + 6);
    // Unicast packets leave the multicast options alone.
    ASSERT_GT(send_pkt(tx, VETH, LOCALHOST, od, 0, 9), 0);
    EXPECT_EQ(tx.option_calls(), base + 6);
    unsigned int before = tx.option_calls();
    ASSERT_GT(send_pkt(tx, LOCALHOST, GROUP, od, 1, 4), 0);
    ASSERT_GT(send_pkt(tx, LOCALHOST, GROUP, od, 1, 4), 0);
    ASSERT_GT(send_pkt(tx, LOCALHOST, GROUP, od, 0, 4), 0);
    // Router Alert exists in raw mode only.
    EXPECT_EQ(tx.option_calls(), before + (GetParam() == RAW ? 2 : 0));
    EXPECT_EQ(tx.network_overhead(1), GetParam() == RAW ? 24 : 28);
    EXPECT_EQ(tx.network_overhead(0), GetParam() == RAW ? 20 : 28);
}

// Held sends: a burst larger than the batch leaves whole and in order, with
// one system call per 64 packets, and a shorter last packet ends a UDP run.
TEST_P(NetModeTest, HeldBurstLeavesWholeInOrderWithFewCalls)
{
    NetPair np;
    ASSERT_EQ(np.open(GetParam()), 0) << TAVO::instance()->errmsg();
    ASSERT_EQ(np.rx.add_group(GROUP, LOCALHOST, 0), 0);
    Packets p;
    std::vector<std::string> sent;
    np.tx.hold_sends();
    for (uint32_t i = 0; i < 150; ++i) {
        PGMBuffer* b = p.odata(i, std::string(i == 149 ? 10 : 1000, static_cast<char>('a' + i % 26)));
        sent.emplace_back(reinterpret_cast<const char*>(b->pgmptr()), b->pgmlen());
        ASSERT_EQ(send_pkt(np.tx, LOCALHOST, GROUP, b), static_cast<int>(b->pgmlen()));
    }
    np.tx.release_sends();
    ASSERT_TRUE(pump_until([&] { return np.rx_sink.got.size() >= 150; }));
    for (size_t i = 0; i < 150; ++i)
        EXPECT_EQ(np.rx_sink.got[i].pgm, sent[i]) << i;
    EXPECT_EQ(np.tx.msgs_sent(), 150u);
    EXPECT_EQ(np.tx.send_batch().calls(), 3u);  // 64 + 64 + 22
    if (GetParam() == UDP) {
        EXPECT_GT(np.tx.send_batch().offloaded(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, NetModeTest, ::testing::Values(RAW, UDP), name_of);

namespace {

class NetTest : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

} // namespace

TEST_F(NetTest, UnicastPortOnlyDoesNotSelectUdp)
{
    PGMNet net;
    ASSERT_EQ(net.open(65536, 65536, UCAST, 0), 0);
    EXPECT_FALSE(net.udp_mode());
    EXPECT_EQ(net.udp_mcast_port(), 0);
    EXPECT_GT(net.sndbuf(), 0);
    EXPECT_GT(net.rcvbuf(), 0);
    hsil_params_t hp{0xE0000002, 659, 60000, 5000, 5};
    EXPECT_EQ(net.activate_hsil(hp), 0);
    EXPECT_NE(net.hsil(), nullptr);
    EXPECT_EQ(net.activate_hsil(hp), 0);
}

TEST_F(NetTest, UdpNakGoesToTheUnicastPortAndSpmToTheMulticastPort)
{
    PGMNet net;
    RecordingSink sink;
    net.sink(&sink);
    ASSERT_EQ(net.open(65536, 65536, UCAST, MCAST), 0);
    unsigned short sport = net.udp_ucast_src_port();
    EXPECT_NE(sport, 0);
    // A plain UDP socket on the multicast port sees the SPM.
    TAVOURcvSock watch;
    ASSERT_EQ(watch.open(MCAST, 65536), 0);
    ASSERT_EQ(watch.add_group(GROUP, LOCALHOST), 0);

    Packets p;
    PGMBuffer* nak = p.nak(3, LOCALHOST, GROUP);
    PGMBuffer* spm = p.spm(LOCALHOST);
    ASSERT_EQ(send_pkt(net, LOCALHOST, LOCALHOST, nak), static_cast<int>(nak->pgmlen()));
    ASSERT_EQ(send_pkt(net, LOCALHOST, GROUP, spm), static_cast<int>(spm->pgmlen()));
    ASSERT_TRUE(pump_until([&] { return !sink.got.empty(); }));
    EXPECT_EQ(sink.got[0].type(), PGM_NAK);
    EXPECT_EQ(sink.got[0].dst, 0u);  // came to the unicast port
    EXPECT_EQ(sink.got[0].src, LOCALHOST);

    char buf[128];
    unsigned int from;
    unsigned short fport;
    timeval tv{2, 0};
    TAVOUSrcSock view;  // reads the watch socket through the blocking form
    view.handle(watch.handle());
    int n = view.blocking_recvfrom(from, fport, buf, sizeof buf, &tv, 0);
    view.handle(TAVOSock::NO_HANDLE);
    EXPECT_EQ(n, static_cast<int>(spm->pgmlen()));
    EXPECT_EQ(fport, sport);
    EXPECT_EQ(buf[4], PGM_SPM);
    watch.close();
}

TEST_F(NetTest, UdpDropsShortAndOversizedPayloads)
{
    PGMNet net;
    RecordingSink sink;
    net.sink(&sink);
    ASSERT_EQ(net.open(65536, 65536, UCAST, MCAST), 0);
    TAVOUSrcSock s;
    ASSERT_EQ(s.open(0, 65536), 0);
    std::string big(1600, 'z'), short15(15, 's');
    Packets p;
    PGMBuffer* od = p.odata(1, std::string(1502 - 24, 'q'));  // exactly the read size
    ASSERT_EQ(s.sendto(LOCALHOST, UCAST, big.data(), 1600, 0), 1600);
    ASSERT_EQ(s.sendto(LOCALHOST, UCAST, short15.data(), 15, 0), 15);
    ASSERT_EQ(s.sendto(LOCALHOST, UCAST, od->pgmptr(), static_cast<int>(od->pgmlen()), 0), 1502);
    ASSERT_TRUE(pump_until([&] { return !sink.got.empty(); }));
    pump_for(50);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].pgm.size(), 1502u);
    EXPECT_TRUE(sink.got[0].cksum_ok);
    EXPECT_EQ(net.msgs_rcved(), 1u);
    s.close();
}

// A burst larger than one recvmmsg batch and than a notice's budget (256)
// arrives whole and in order over two notices.
TEST_F(NetTest, UdpBurstIsDrainedInBatchesUpToTheBudget)
{
    PGMNet net;
    RecordingSink sink;
    net.sink(&sink);
    ASSERT_EQ(net.open(65536, 1 << 20, UCAST, MCAST), 0);
    TAVOUSrcSock s;
    ASSERT_EQ(s.open(0, 65536), 0);
    Packets p;
    for (uint32_t i = 0; i < 300; ++i) {
        PGMBuffer* od = p.odata(i, "payload");
        ASSERT_GT(s.sendto(LOCALHOST, UCAST, od->pgmptr(), static_cast<int>(od->pgmlen()), 0), 0);
    }
    unsigned int h = PGMNetTestPeer::ucast(net).handle();
    pollfd pf{static_cast<int>(h), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 2000), 1);
    EXPECT_EQ(net.handle_read(h), 0);
    EXPECT_EQ(sink.got.size(), 256u);
    EXPECT_EQ(net.handle_read(h), 0);
    ASSERT_EQ(sink.got.size(), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
        PGMBuffer* od = p.odata(i, "payload");
        EXPECT_EQ(sink.got[i].pgm, std::string(reinterpret_cast<const char*>(od->pgmptr()), od->pgmlen()));
    }
    EXPECT_EQ(net.handle_read(h), 0);
    EXPECT_EQ(net.handle_read(h + 1000), 0);  // not one of its sockets: ignored
    s.close();
}

// A socket without UDP checksums cannot use segmentation offload: the kernel
// refuses the first segmented message and the packets go one by one.
TEST_F(NetTest, RefusedUdpOffloadFallsBackToSinglePackets)
{
    NetPair np;
    ASSERT_EQ(np.open(UDP), 0) << TAVO::instance()->errmsg();
    ASSERT_EQ(np.rx.add_group(GROUP, LOCALHOST, 0), 0);
    int one = 1;
    ASSERT_EQ(PGMNetTestPeer::usend(np.tx).setopt(SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    EXPECT_TRUE(np.tx.send_batch().offload());
    Packets p;
    np.tx.hold_sends();
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_GT(send_pkt(np.tx, LOCALHOST, GROUP, p.odata(i, "same size")), 0);
    np.tx.release_sends();
    EXPECT_FALSE(np.tx.send_batch().offload());
    ASSERT_TRUE(pump_until([&] { return np.rx_sink.got.size() >= 10; }));
    pump_for(50);
    ASSERT_EQ(np.rx_sink.got.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        PGMBuffer* b = p.odata(i, "same size");
        EXPECT_EQ(np.rx_sink.got[i].pgm, std::string(reinterpret_cast<const char*>(b->pgmptr()), b->pgmlen()));
    }
    EXPECT_EQ(np.tx.send_batch().offloaded(), 0u);
}

TEST_F(NetTest, SimulatedLossDropsEverythingAtFullRate)
{
    PGMNet net;
    RecordingSink sink;
    net.sink(&sink);
    ASSERT_EQ(net.open(65536, 65536, UCAST, MCAST), 0);
    TAVOUSrcSock s;
    ASSERT_EQ(s.open(0, 65536), 0);
    Packets p;
    PGMBuffer* od = p.odata(1, "payload");
    TAVOLogCtl::instance()->loss_rate(101);
    ASSERT_GT(s.sendto(LOCALHOST, UCAST, od->pgmptr(), static_cast<int>(od->pgmlen()), 0), 0);
    pump_for(150);
    TAVOLogCtl::instance()->loss_rate(0);
    EXPECT_TRUE(sink.got.empty());
    EXPECT_EQ(net.msgs_rcved(), 0u);
    ASSERT_GT(s.sendto(LOCALHOST, UCAST, od->pgmptr(), static_cast<int>(od->pgmlen()), 0), 0);
    EXPECT_TRUE(pump_until([&] { return sink.got.size() == 1; }));
    s.close();
}

namespace {

// Feeds crafted datagrams to the raw read path through a datagram socket
// pair that stands in for the raw socket.
class RawFramingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, m_sv), 0);
        int big = 1 << 20;
        ::setsockopt(m_sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ::setsockopt(m_sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        m_net.sink(&m_sink);
        PGMNetTestPeer::raw(m_net).handle(static_cast<unsigned int>(m_sv[0]));
    }
    void TearDown() override
    {
        PGMNetTestPeer::raw(m_net).handle(TAVOSock::NO_HANDLE);
        ::close(m_sv[0]);
        ::close(m_sv[1]);
    }
    // An IPv4 datagram of protocol proto around a PGM packet; ihl in words.
    static std::string dgram(const std::string& pgm, int proto = 113, int ihl = 5, int delta = 0)
    {
        std::string d(static_cast<size_t>(ihl * 4), '\0');
        d[0] = static_cast<char>(0x40 | ihl);
        uint16_t tot = htons(static_cast<uint16_t>(d.size() + pgm.size() + static_cast<size_t>(delta)));
        std::memcpy(&d[2], &tot, 2);
        d[8] = 1;
        d[9] = static_cast<char>(proto);
        uint32_t src = htonl(0x0a000005), dst = htonl(GROUP);
        std::memcpy(&d[12], &src, 4);
        std::memcpy(&d[16], &dst, 4);
        for (int i = 20; i < ihl * 4; ++i)
            d[static_cast<size_t>(i)] = 1;  // NOP options
        return d + pgm;
    }
    void put(const std::string& d) { ASSERT_EQ(::send(m_sv[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }
    int read() { return m_net.handle_read(static_cast<unsigned int>(m_sv[0])); }
    std::string pgm(const std::string& payload = "data")
    {
        PGMBuffer* b = m_pk.odata(1, payload);
        return std::string(reinterpret_cast<const char*>(b->pgmptr()), b->pgmlen());
    }

    int m_sv[2];
    PGMNet m_net;
    RecordingSink m_sink;
    Packets m_pk;
};

} // namespace

TEST_F(RawFramingTest, GoodDatagramIsFramedBehindItsHeader)
{
    std::string pk = pgm();
    put(dgram(pk));
    put(dgram(pk, 113, 6));  // a header with options
    EXPECT_EQ(read(), 0);
    ASSERT_EQ(m_sink.got.size(), 2u);
    for (const Received& r : m_sink.got) {
        EXPECT_EQ(r.pgm, pk);
        EXPECT_EQ(r.src, 0x0a000005u);
        EXPECT_EQ(r.dst, GROUP);
        EXPECT_TRUE(r.cksum_ok);
    }
    EXPECT_EQ(m_sink.got[0].iplen, pk.size() + 20);
    EXPECT_EQ(m_sink.got[1].iplen, pk.size() + 24);
    EXPECT_EQ(m_net.bytes_rcved(), 2 * pk.size() + 44);
}

TEST_F(RawFramingTest, MalformedDatagramsAreDroppedAndTheRestDelivered)
{
    std::string pk = pgm();
    std::string good = dgram(pk);
    const std::string bad[] = {
        good.substr(0, 19),                  // shorter than an IP header
        dgram(pk, 17),                       // not PGM
        dgram(pk, 113, 5, +1),               // total length says more
        dgram(pk, 113, 5, -1),               // total length says less
        dgram(std::string(15, 'p')),         // less than a PGM header
        dgram(std::string(1600, 'p')),       // larger than the read buffer
    };
    for (const std::string& d : bad) {
        put(d);
        put(good);
        EXPECT_EQ(read(), 0);
        ASSERT_EQ(m_sink.got.size(), 1u) << d.size();
        EXPECT_EQ(m_sink.got[0].pgm, pk);
        m_sink.got.clear();
    }
    EXPECT_EQ(m_net.msgs_rcved(), 6u);
}

TEST_F(RawFramingTest, BudgetPerNoticeAndSinkFailureEndsThePass)
{
    std::string d = dgram(pgm());
    for (int i = 0; i < 300; ++i)
        put(d);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(m_sink.got.size(), 256u);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(m_sink.got.size(), 300u);
    EXPECT_EQ(read(), 0);  // nothing left

    // What one read took in is still delivered; the failure ends the pass.
    put(d);
    put(d);
    m_sink.result = -1;
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(m_sink.got.size(), 302u);
    m_sink.result = 0;
    put(d);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(m_sink.got.size(), 303u);
}

TEST_F(RawFramingTest, ExactlyTheReadSizeIsAccepted)
{
    std::string pk = pgm(std::string(1502 - 20 - 24, 'm'));
    put(dgram(pk));
    EXPECT_EQ(read(), 0);
    ASSERT_EQ(m_sink.got.size(), 1u);
    EXPECT_EQ(m_sink.got[0].iplen, 1502u);
}

// Router Alert on the wire: ODATA leaves with a 20-byte header, SPM, NCF and
// RDATA with 24 bytes carrying option 0x94, and the option goes away again.
TEST_F(NetTest, RouterAlertOnTheWire)
{
    if (!have_program("tshark"))
        GTEST_SKIP() << "tshark not installed";
    PGMNet net;
    ASSERT_EQ(net.open(65536, 65536, 0, 0), 0);
    std::string dir = capture("mktemp -d /tmp/corvane-ra.XXXXXX");
    while (!dir.empty() && dir.back() == '\n')
        dir.pop_back();
    ASSERT_FALSE(dir.empty());
    std::string pcap = dir + "/ra.pcap", err = dir + "/tshark.err";
    ASSERT_EQ(run("timeout 20 tshark -i lo -f 'ip proto 113' -c 5 -w " + pcap + " >/dev/null 2>" +
                  err + " &"), 0);
    // Wait until the capture runs.
    for (int i = 0; i < 100 && capture("cat " + err + " 2>/dev/null").find("Capturing") == std::string::npos; ++i)
        usleep(100000);
    usleep(300000);

    Packets p;
    PGMBuffer* rdata = p.odata(2, "again");
    pgm_make_rdata(rdata->pgmptr(), rdata->pgmlen(), PGMTSI(nullptr, 4000, 7500));
    pgm_cksum_fill(rdata->pgmptr(), rdata->pgmlen());
    struct { PGMBuffer* b; int ra; } seq[] = {
        {p.odata(1, "first"), 0}, {p.spm(LOCALHOST), 1}, {p.ncf(1, LOCALHOST, GROUP), 1},
        {rdata, 1}, {p.odata(3, "later"), 0}};
    for (auto& s : seq)
        ASSERT_GT(send_pkt(net, LOCALHOST, LOCALHOST, s.b, s.ra), 0);
    for (int i = 0; i < 100 && run("test -s " + pcap + " && capinfos -c " + pcap +
                                   " 2>/dev/null | grep -q ' 5$'") != 0; ++i)
        usleep(100000);
    run("sleep 0.5");
    std::string out = capture("tshark -r " + pcap + " -T fields -E separator=, -e ip.hdr_len "
                              "-e ip.opt.type -e pgm.hdr.type 2>/dev/null");
    std::string badck = capture("tshark -r " + pcap + " -Y pgm.bad_checksum 2>/dev/null");
    run("rm -rf " + dir);
    EXPECT_EQ(out, "20,,0x04\n24,148,0x00\n24,148,0x0a\n24,148,0x05\n20,,0x04\n") << out;
    EXPECT_TRUE(badck.empty()) << badck;
}
