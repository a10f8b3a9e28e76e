// Tests of PGMTunneller against a scripted TCP end point: framing byte for byte, partial writes, back-pressure, end point faults.
#include "sendproc_probe.h"
#include "sendproc_support.h"

#include <poll.h>

#include <memory>

#include "pgmtunl.h"
#include "scripted.h"

namespace {

using namespace corvane_test;

unsigned be16(const unsigned char* p) { return (unsigned)p[0] << 8 | p[1]; }

// RFC 1071, big-endian 16-bit words, written apart from the engine's code:
// the complemented sum, so 0 over a block whose checksum is right.
unsigned cksum(const std::vector<std::pair<const unsigned char*, size_t>>& pieces)
{
    uint32_t s = 0;
    std::vector<unsigned char> all;
    for (const auto& p : pieces)
        all.insert(all.end(), p.first, p.first + p.second);
    if (all.size() % 2)
        all.push_back(0);
    for (size_t i = 0; i < all.size(); i += 2)
        s += be16(&all[i]);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return ~s & 0xffff;
}

// The scripted end point, on the namespace's address.
struct EndPoint : ScriptedServer {
    explicit EndPoint(bool listening = true, int rcvbuf = 0) : ScriptedServer(kHost, listening, rcvbuf) {}
};

// The datagrams of a stream: identifications consecutive, header checksums
// right, and the sequence numbers of the ODATA in stream order.
struct Stream {
    size_t datagrams = 0, bad = 0;
    std::vector<unsigned> odata;
    explicit Stream(const std::string& s, unsigned first_id)
    {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
        size_t off = 0;
        while (s.size() - off >= 20 && s.size() - off >= be16(p + off + 2)) {
            const unsigned char* d = p + off;
            size_t ihl = (d[0] & 15) * 4u;
            bad += cksum({{d, ihl}}) != 0 || be16(d + 4) != ((first_id + datagrams) & 0xffff) ? 1 : 0;
            if (d[ihl + 4] == PGM_ODATA)
                odata.push_back(pgm_load32(d + ihl + 16));
            ++datagrams;
            off += be16(d + 2);
        }
    }
    bool in_order_from(unsigned first) const
    {
        for (size_t i = 0; i < odata.size(); ++i)
            if (odata[i] != first + i)
                return false;
        return true;
    }
};

class TunnelTest : public EngineFixture {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }

    // Opens a processor tunnelling to ep; with wait, until the tunnel is up.
    void open_tunnelled(EndPoint& ep, pgm_sparams_t p, bool wait = true)
    {
        m_log.reset(new LogCapture);
        p.endpt_addr = kHost;
        p.endpt_port = ep.port;
        p.spm_ivl = 3600000;  // nothing goes out unless the test sends it
        m_proc = open_proc(&m_snd, p);
        ASSERT_NE(nullptr, m_proc);
        ASSERT_NE(nullptr, probe(*m_proc).m_tunl);
        if (wait) {
            ASSERT_TRUE(pump([&] { return ep.accepted() && m_proc->is_tunnel_connected(); }, 10000));
        }
    }
    // Reads the SPMs a session announces itself with at open; returns the
    // identification the next datagram carries.
    unsigned drain_opening_spms(EndPoint& ep)
    {
        std::string s;
        const size_t n = PGMFECSendProc::kInitSpms;
        EXPECT_TRUE(pump([&] { ep.read_avail(s); return Stream(s, 1).datagrams >= n; }, 5000));
        EXPECT_EQ(n, Stream(s, 1).datagrams);
        return static_cast<unsigned>(n) + 1;
    }
    // Runs the loop until cond() or ms; every pass must succeed.
    static bool pump_ok(const std::function<bool()>& cond, int ms)
    {
        return pump(
            [&] {
                timeval tv{0, 0};
                EXPECT_GE(TAVO::instance()->process(&tv), 0) << TAVO::instance()->errmsg();
                return cond();
            },
            ms);
    }
    void fill(unsigned char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            p[i] = (unsigned char)(i * 7 + 1);
    }

    int log_count(const std::string& what) const { return m_log->count(what); }

    TestSender m_snd;
    PGMFECSendProc* m_proc = nullptr;
    std::unique_ptr<LogCapture> m_log;
};

TEST_F(TunnelTest, RawFramingRouterAlertAndDefaultSource)
{
    start_engine(false);
    EndPoint ep;
    open_tunnelled(ep, params());
    const unsigned char id = static_cast<unsigned char>(drain_opening_spms(ep));
    PGMTunneller* t = probe(*m_proc).m_tunl;
    unsigned char pkt[100];
    fill(pkt, sizeof pkt);

    // Source 0 becomes the default address; Router Alert makes the header 24 bytes.
    ASSERT_EQ(0, t->send(0, kGroup, 7, pkt, 100, 1, 1));
    std::string s;
    ASSERT_TRUE(pump([&] { ep.read_avail(s); return s.size() >= 124; }, 5000));
    ASSERT_EQ(124u, s.size());
    const unsigned char* d = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char want[24] = {0x46, 0, 0, 124, 0, id, 0x40, 0, 7, 113, d[10], d[11],
                                    10,   200, 0, 1, 239, 1, 2, 3,    0x94, 4, 0, 0};
    EXPECT_EQ(0, memcmp(want, d, 24));
    EXPECT_EQ(0u, cksum({{d, 24}}));
    EXPECT_EQ(0, memcmp(pkt, d + 24, 100));

    // An explicit source, no Router Alert: 20 bytes, the next identification.
    ASSERT_EQ(0, t->send(0x0A0B0C0D, kGroup, 1, pkt, 100, 0, 1));
    s.clear();
    ASSERT_TRUE(pump([&] { ep.read_avail(s); return s.size() >= 120; }, 5000));
    ASSERT_EQ(120u, s.size());
    d = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char want2[20] = {0x45, 0, 0, 120, 0, (unsigned char)(id + 1), 0x40, 0, 1, 113, d[10], d[11], 10, 11, 12, 13, 239, 1, 2, 3};
    EXPECT_EQ(0, memcmp(want2, d, 20));
    EXPECT_EQ(0u, cksum({{d, 20}}));
    EXPECT_EQ(0, memcmp(pkt, d + 20, 100));
}

TEST_F(TunnelTest, UdpFramingHasNoRouterAlertAndAValidUdpChecksum)
{
    start_engine(true);
    EndPoint ep;
    open_tunnelled(ep, params());
    const unsigned char id = static_cast<unsigned char>(drain_opening_spms(ep));
    unsigned char pkt[100];
    fill(pkt, sizeof pkt);
    ASSERT_EQ(0, probe(*m_proc).m_tunl->send(0, kGroup, 7, pkt, 100, 1, 1));
    std::string s;
    ASSERT_TRUE(pump([&] { ep.read_avail(s); return s.size() >= 128; }, 5000));
    ASSERT_EQ(128u, s.size());
    const unsigned char* d = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned sport = PGM::current()->net().udp_ucast_src_port();
    ASSERT_NE(0u, sport);
    const unsigned char want[28] = {0x45, 0, 0, 128, 0, id, 0x40, 0, 7, 17, d[10], d[11], 10, 200, 0, 1,
                                    239, 1, 2, 3, (unsigned char)(sport >> 8), (unsigned char)sport,
                                    kUdpMcastPort >> 8, kUdpMcastPort & 0xff, 0, 108, d[26], d[27]};
    EXPECT_EQ(0, memcmp(want, d, 28));
    EXPECT_EQ(0u, cksum({{d, 20}}));
    const unsigned char pseudo[12] = {10, 200, 0, 1, 239, 1, 2, 3, 0, 17, 0, 108};
    EXPECT_EQ(0u, cksum({{pseudo, 12}, {d + 20, 108}}));
    EXPECT_EQ(0, memcmp(pkt, d + 28, 100));
}

// A slow end point: one datagram is left half written and everything after
// it queues (the sender is held back past the high-water mark) until the
// stream drains; then the queue follows in order and the sender resumes.
// Bytes from the end point are read and dropped; its close makes the
// tunnel reconnect, and what queued meanwhile goes out on the new stream.
TEST_F(TunnelTest, PartialWriteBackPressureEndPointBytesAndRestart)
{
    start_engine(false);
    EndPoint ep(true, 4096);
    pgm_sparams_t p = params();
    p.endpt_sndbuf = 4096;
    p.admit_hwm = 20;
    p.admit_lwm = 10;
    open_tunnelled(ep, p);
    PGMTunneller* t = probe(*m_proc).m_tunl;
    unsigned sent = 0;
    while (!t->pending() && sent < 2000) {
        ASSERT_EQ(0, m_proc->data(odata(p, 1000)));
        ++sent;
    }
    ASSERT_TRUE(t->pending());
    for (int i = 0; i < 30; ++i, ++sent)
        ASSERT_EQ(0, m_proc->data(odata(p, 1000)));
    EXPECT_EQ(30u, m_proc->aq_size());
    EXPECT_TRUE(t->pending());
    EXPECT_EQ(1, m_proc->conn_susp());

    std::string s;
    ASSERT_TRUE(pump_ok([&] { ep.read_avail(s); return Stream(s, 1).odata.size() == sent; }, 10000));
    Stream st(s, 1);
    EXPECT_EQ(0u, st.bad);
    EXPECT_TRUE(st.in_order_from(0));
    EXPECT_EQ(0u, m_proc->aq_size());
    EXPECT_FALSE(t->pending());
    EXPECT_EQ(0, m_proc->conn_susp());
    EXPECT_GE(m_snd.wakes, 1);

    ASSERT_EQ(5, send(ep.conn, "hello", 5, MSG_NOSIGNAL));
    ASSERT_TRUE(pump_ok([&] { return log_count("PGM tunnel server sent 5 bytes of data") == 1; }, 5000));
    EXPECT_TRUE(m_proc->is_tunnel_connected());

    close(ep.conn);
    ep.conn = -1;
    ASSERT_TRUE(pump_ok([&] { return log_count("tunnel server disconnected") == 1; }, 5000));
    EXPECT_FALSE(m_proc->is_tunnel_connected());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, m_proc->data(odata(p, 1000)));
    EXPECT_EQ(5u, m_proc->aq_size());
    ASSERT_TRUE(pump_ok([&] { return ep.accepted() && m_proc->is_tunnel_connected(); }, 5000));
    std::string s2;
    ASSERT_TRUE(pump_ok([&] { ep.read_avail(s2); return Stream(s2, Stream(s, 1).datagrams + 1).odata.size() == 5; },
                        5000));
    EXPECT_TRUE(Stream(s2, Stream(s, 1).datagrams + 1).in_order_from(sent));
}

// No end point yet: the tunnel keeps trying without failing the loop and
// the session queues. The first connection carries the queue, and a slow
// end point that leaves part of it pending still gets all of it.
TEST_F(TunnelTest, EndPointNeverStartedIsRetriedUntilItListens)
{
    start_engine(false);
    EndPoint ep(false, 4096);
    pgm_sparams_t p = params();
    p.endpt_sndbuf = 4096;
    open_tunnelled(ep, p, false);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, m_proc->data(odata(p, 1000)));
    ASSERT_TRUE(pump_ok([&] { return log_count("received error") >= 2; }, 10000));
    EXPECT_FALSE(m_proc->is_tunnel_connected());
    // The data waits behind the SPMs a session announces itself with at open.
    EXPECT_EQ(200u + PGMFECSendProc::kInitSpms, m_proc->aq_size());
    ASSERT_EQ(0, listen(ep.fd, 4));
    ASSERT_TRUE(pump_ok([&] { return ep.accepted() && m_proc->is_tunnel_connected(); }, 10000));
    EXPECT_TRUE(probe(*m_proc).m_tunl->pending());
    std::string s;
    ASSERT_TRUE(pump_ok([&] { ep.read_avail(s); return Stream(s, 1).odata.size() == 200; }, 10000));
    EXPECT_TRUE(Stream(s, 1).in_order_from(0));
}

// A closed session whose tunnel still holds output lingers until the stream
// has drained, then ends from inside the tunnel's write handler (the
// deletion waits until that handler has returned).
TEST_F(TunnelTest, ClosedSessionEndsOnceTheTunnelHasDrained)
{
    start_engine(false);
    EndPoint ep(true, 4096);
    pgm_sparams_t p = params();
    p.endpt_sndbuf = 4096;
    open_tunnelled(ep, p);
    PGMTunneller* t = probe(*m_proc).m_tunl;
    for (int n = 0; !t->pending() && n < 20000; ++n)
        ASSERT_EQ(0, m_proc->send_spm());
    ASSERT_TRUE(t->pending());
    ASSERT_EQ(0, m_proc->send_spm());
    EXPECT_EQ(1u, m_proc->aq_size());
    ASSERT_EQ(0, m_proc->closing_conn());
    PGMTSI tsi(PGM::current()->gsi(), 4100, 7500);
    EXPECT_NE(nullptr, PGM::current()->sender_map().defined(tsi));
    std::string s;
    ASSERT_TRUE(pump_ok([&] { ep.read_avail(s); return PGM::current()->sender_map().defined(tsi) == nullptr; }, 10000));
    m_proc = nullptr;
    EXPECT_EQ(0u, Stream(s, 1).bad);
}

} // namespace
