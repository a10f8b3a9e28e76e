// Two hosts: PGM multicast between two network namespaces joined by a veth
// pair, through the network layer in raw and UDP mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net_support.h"
#include "netns.h"

using namespace corvane_test;

namespace {

const unsigned int HOST_A = 0x0ac80101;  // 10.200.1.1
const unsigned int HOST_B = 0x0ac80102;  // 10.200.1.2
const unsigned int GROUP = 0xef141516;   // 239.20.21.22
const unsigned short UCAST = 44055;
const unsigned short MCAST = 44056;

// Two namespaces named after this process, removed again by the destructor
// (so also when a test fails part way).
class TwoHosts {
public:
    TwoHosts()
        : m_a("corvane-a-" + std::to_string(getpid())), m_b("corvane-b-" + std::to_string(getpid()))
    {
        remove();
        m_ok = run("ip netns add " + m_a + " && ip netns add " + m_b +
                   " && ip link add v0 netns " + m_a + " type veth peer name v1 netns " + m_b +
                   " && ip -n " + m_a + " addr add 10.200.1.1/16 dev v0" +
                   " && ip -n " + m_b + " addr add 10.200.1.2/16 dev v1" +
                   " && ip -n " + m_a + " link set v0 up && ip -n " + m_b + " link set v1 up" +
                   " && ip -n " + m_a + " link set lo up && ip -n " + m_b + " link set lo up" +
                   " && ip -n " + m_a + " route add 224.0.0.0/4 dev v0" +
                   " && ip -n " + m_b + " route add 224.0.0.0/4 dev v1") == 0;
    }
    ~TwoHosts() { remove(); }
    bool ok() const { return m_ok; }
    const std::string& a() const { return m_a; }
    const std::string& b() const { return m_b; }

private:
    void remove()
    {
        run("ip netns del " + m_a + " 2>/dev/null; ip netns del " + m_b + " 2>/dev/null");
    }
    std::string m_a, m_b;
    bool m_ok;
};

// Moves the calling thread into a named namespace for its lifetime, then
// back. Sockets opened meanwhile stay in that namespace.
class InNetns {
public:
    explicit InNetns(const std::string& name)
    {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        m_ok = m_home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    ~InNetns()
    {
        if (m_home >= 0) {
            ::setns(m_home, CLONE_NEWNET);
            ::close(m_home);
        }
    }
    bool ok() const { return m_ok; }

private:
    int m_home;
    bool m_ok;
};

enum Mode { RAW, UDP };

class TwoHostTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        m_hosts = std::make_unique<TwoHosts>();
        if (!m_hosts->ok())
            GTEST_SKIP() << "could not create two namespaces with a veth pair";
    }
    void TearDown() override
    {
        m_b.reset();
        m_a.reset();
        m_hosts.reset();
    }
    // Opens a network layer whose sockets live in namespace ns.
    std::unique_ptr<PGMNet> open_in(const std::string& ns, RecordingSink& sink)
    {
        InNetns in(ns);
        if (!in.ok())
            return nullptr;
        auto net = std::make_unique<PGMNet>();
        net->sink(&sink);
        unsigned short mc = GetParam() == UDP ? MCAST : 0;
        if (net->open(1 << 20, 1 << 20, UCAST, mc) < 0)
            return nullptr;
        return net;
    }

    std::unique_ptr<TwoHosts> m_hosts;
    RecordingSink m_sink_a, m_sink_b;
    std::unique_ptr<PGMNet> m_a, m_b;
};

std::string name_of(const ::testing::TestParamInfo<Mode>& i)
{
    return i.param == RAW ? "Raw" : "Udp";
}

} // namespace

TEST_P(TwoHostTest, MulticastCrossesAndNaksComeBack)
{
    m_a = open_in(m_hosts->a(), m_sink_a);
    ASSERT_NE(m_a, nullptr) << TAVO::instance()->errmsg();
    m_b = open_in(m_hosts->b(), m_sink_b);
    ASSERT_NE(m_b, nullptr) << TAVO::instance()->errmsg();
    {
        // UDP mode opens a socket per group when it is joined: in B's namespace.
        InNetns in(m_hosts->b());
        ASSERT_TRUE(in.ok());
        ASSERT_EQ(m_b->add_group(GROUP, HOST_B, 0), 0) << TAVO::instance()->errmsg();
    }

    Packets p;
    PGMBuffer* spm = p.spm(HOST_A);
    PGMBuffer* od = p.odata(1, std::string(1400, 'd'));
    ASSERT_GT(send_pkt(*m_a, HOST_A, GROUP, spm, 1), 0) << TAVO::instance()->errmsg();
    ASSERT_GT(send_pkt(*m_a, HOST_A, GROUP, od), 0) << TAVO::instance()->errmsg();
    ASSERT_TRUE(pump_until([&] { return m_sink_b.got.size() >= 2; }, 3000));
    for (const Received& r : m_sink_b.got) {
        EXPECT_EQ(r.src, HOST_A);
        EXPECT_EQ(r.dst, GROUP);
        EXPECT_TRUE(r.cksum_ok);
    }
    EXPECT_EQ(m_sink_b.got[0].type(), PGM_SPM);
    EXPECT_EQ(m_sink_b.got[1].type(), PGM_ODATA);
    EXPECT_EQ(m_sink_b.got[1].pgm.size(), od->pgmlen());

    // The receiver's NAK goes back by unicast to the SPM's path address.
    PGMBuffer* nak = p.nak(1, HOST_A, GROUP);
    ASSERT_GT(send_pkt(*m_b, HOST_B, HOST_A, nak), 0) << TAVO::instance()->errmsg();
    ASSERT_TRUE(pump_until([&] { return !m_sink_a.got.empty(); }, 3000));
    EXPECT_EQ(m_sink_a.got[0].type(), PGM_NAK);
    EXPECT_EQ(m_sink_a.got[0].src, HOST_B);
    EXPECT_EQ(m_sink_a.got[0].dst, GetParam() == UDP ? 0u : HOST_A);

    // After leaving, the group's traffic no longer reaches the receiver.
    ASSERT_EQ(m_b->drop_group(GROUP, HOST_B, 0), 0);
    ASSERT_GT(send_pkt(*m_a, HOST_A, GROUP, od), 0);
    pump_for(200);
    EXPECT_EQ(m_sink_b.got.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoHostTest, ::testing::Values(RAW, UDP), name_of);
