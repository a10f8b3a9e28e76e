// Tunnel end to end: a sender without a multicast route tunnels to pgmtunneld beside the receivers; loss, repairs, an end point restart.
#include "e2e_support.h"
#include "lan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

using namespace corvane_test;
using namespace corvane_e2e;

namespace {

const int kTunnelHost = 1;  // pgmtunneld and receiver A; receiver B on host 2, the sender on host 0
const char* kTunnelPort = "7600";

volatile sig_atomic_t g_go = 0;
void on_go(int) { g_go = 1; }

// pgmtunneld running in a host's namespace; its standard output and error
// are collected, so the test sees its ready line and its summary.
class TunnelDaemon {
public:
    ~TunnelDaemon() { stop(SIGKILL); }
    bool start(const std::string& ns)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        m_out.clear();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            std::string prog = std::string(CORVANE_BINARY_DIR) + "/tools/pgmtunneld";
            execlp("ip", "ip", "netns", "exec", ns.c_str(), prog.c_str(), "-p", kTunnelPort, "-i", "v0",
                   (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        m_fd = p[0];
        return m_pid > 0 && read_until("listening on", 10000);
    }
    // Ends it with sig and collects the rest of its output (the summary).
    void stop(int sig)
    {
        if (m_pid > 0) {
            kill(m_pid, sig);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_fd >= 0) {
            read_until("\x01", 2000);  // to the end of the output
            close(m_fd);
            m_fd = -1;
        }
    }
    const std::string& output() const { return m_out; }

private:
    bool read_until(const std::string& word, int ms)
    {
        long end = now_ms() + ms;
        while (m_out.find(word) == std::string::npos && now_ms() < end) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            m_out.append(buf, (size_t)n);
        }
        return m_out.find(word) != std::string::npos;
    }
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_out;
};

// The sending role of the restart test: a third of the stream, then a pause
// until SIGUSR2 (meanwhile the end point dies), then the rest; reports
// "blocked 1" when the queue first refuses a message after the pause.
int run_restart_sender(const Stream& s, const Settings& sparams, int fd)
{
    signal(SIGUSR1, on_finish);
    signal(SIGUSR2, on_go);
    Sender* snd = nullptr;
    if (int rc = start_sender_role(s, sparams, fd, &snd))
        return rc;
    std::vector<unsigned char> buf(s.max_len);
    uint32_t sent = 0, blocked = 0;
    long deadline = now_ms() + 60000;
    while (sent < s.count && now_ms() < deadline) {
        if (sent == s.count / 3 && !g_go) {
            report(fd, "half 1\n");
            while (!g_go && now_ms() < deadline)
                pass(10);
        }
        uint32_t before = sent;
        if (!send_next(*snd, s, buf, sent, 31, 2, fd))
            return 13;
        if (sent == before && before >= s.count / 3 && blocked++ == 0)
            report(fd, "blocked 1\n");
    }
    while (!finish_flag() && now_ms() < deadline)
        pass(20);
    report(fd, "sent " + std::to_string(sent) + "\nwakeups " + std::to_string(snd->m_wakeups) + "\n" +
                   stat_lines(*snd, sender_stat_names()));
    delete snd;
    PGMEngine::instance()->close();
    return sent == s.count ? 0 : 14;
}

class TunnelE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        m_lan.reset(new Lan(3));
        ASSERT_TRUE(m_lan->ok()) << m_lan->why();
        // The sender's host cannot reach the group except through the tunnel.
        ASSERT_EQ(0, m_lan->exec(0, "ip route del 224.0.0.0/4 dev v0"));
        ASSERT_TRUE(m_daemon.start(m_lan->ns(kTunnelHost))) << m_daemon.output();
        m_stream.max_len = 400;
        m_stream.engine = {{"rawip_rcvbuf", "4194304"}};
        in_addr a;
        inet_pton(AF_INET, Lan::addr(kTunnelHost).c_str(), &a);
        m_sparams = {{"src_tunnel_endpt_addr", std::to_string(ntohl(a.s_addr))},
                     {"src_tunnel_endpt_port", kTunnelPort},
                     {"src_fec_var_pkt_len", "1"},
                     {"src_late_join", "1"}};
        // The loss starts before the session does: a late joiner starts at
        // the source's trail, so even a lost first message is repaired.
        m_rparams = {{"rcv_nak_rb_ivl", "100"}, {"rcv_late_join", "1"}};
    }
    Child* receiver(int host)
    {
        const Stream& s = m_stream;
        const Settings& rp = m_rparams;
        return new Child(m_lan->ns(host), [&s, &rp](int fd) { return run_receiver(s, {s.grp}, rp, 60000, fd); });
    }
    static void expect_all_delivered(Child& r, const char* who)
    {
        ASSERT_EQ(0, r.wait(90000)) << who << ": " << r.report();
        auto m = parse_report(r.report());
        EXPECT_EQ(10000u, m["delivered_0"]) << who << ": " << r.report();
        EXPECT_EQ(0u, m["lost_0"]) << who;
        EXPECT_EQ(0u, m["corrupt_0"]) << who;
        EXPECT_EQ(0u, m["out_of_order_0"]) << who;
        EXPECT_EQ(1u, m["sessions_0"]) << who;
    }

    std::unique_ptr<Lan> m_lan;
    TunnelDaemon m_daemon;
    Stream m_stream;
    Settings m_sparams, m_rparams;
};

// Two receivers get the whole stream in order through the tunnel; the lossy
// one's NAKs reach the sender directly and the repairs come back through
// the tunnel (the sender has no other way to the group).
TEST_F(TunnelE2E, DeliversThroughTheTunnelAndRepairsLossThroughIt)
{
    ASSERT_TRUE(m_lan->set_ingress_drop(2, "numgen inc mod 10 == 5"));
    std::unique_ptr<Child> a(receiver(kTunnelHost)), b(receiver(2));
    ASSERT_TRUE(wait_ready(*a, 20000)) << a->report();
    ASSERT_TRUE(wait_ready(*b, 20000)) << b->report();
    const Stream& s = m_stream;
    const Settings& sp = m_sparams;
    Child snd(m_lan->ns(0), [&s, &sp](int fd) { return run_sender(s, sp, 90000, fd); });
    expect_all_delivered(*a, "A");
    expect_all_delivered(*b, "B");
    EXPECT_GT(parse_report(b->report())["rcv_naks_sent"], 0u) << b->report();
    snd.signal(SIGUSR1);
    ASSERT_EQ(0, snd.wait(30000)) << snd.report();
    auto sm = parse_report(snd.report());
    EXPECT_EQ(10000u, sm["sent"]);
    EXPECT_GT(sm["src_msgs_retransmitted"], 0u) << snd.report();
    m_daemon.stop(SIGTERM);
    EXPECT_NE(std::string::npos, m_daemon.output().find(" 0 dropped")) << m_daemon.output();
}

// The end point dies mid-stream and comes back. The source queues, refuses
// the application when the queue is full (PGM_EBLOCK) and is woken when the
// tunnel is back; what the dead connection had in flight is lost on the
// wire and repaired from the window through the new one. So every receiver
// ends with every message delivered, none reported lost.
TEST_F(TunnelE2E, EndPointRestartMidStreamLosesNothing)
{
    std::unique_ptr<Child> a(receiver(kTunnelHost)), b(receiver(2));
    ASSERT_TRUE(wait_ready(*a, 20000)) << a->report();
    ASSERT_TRUE(wait_ready(*b, 20000)) << b->report();
    const Stream& s = m_stream;
    const Settings& sp = m_sparams;
    Child snd(m_lan->ns(0), [&s, &sp](int fd) { return run_restart_sender(s, sp, fd); });
    ASSERT_TRUE(wait_for(snd, "half", 30000)) << snd.report();
    m_daemon.stop(SIGKILL);
    snd.signal(SIGUSR2);
    ASSERT_TRUE(wait_for(snd, "blocked", 30000)) << snd.report();
    ASSERT_TRUE(m_daemon.start(m_lan->ns(kTunnelHost))) << m_daemon.output();
    expect_all_delivered(*a, "A");
    expect_all_delivered(*b, "B");
    snd.signal(SIGUSR1);
    ASSERT_EQ(0, snd.wait(30000)) << snd.report();
    auto sm = parse_report(snd.report());
    EXPECT_EQ(10000u, sm["sent"]);
    EXPECT_GT(sm["wakeups"], 0u);
}


// Crafted tunnel streams, sent from host 2 to pgmtunneld, and what host 2
// then sees of the group: a refused datagram (wrong protocol, or a bad
// header checksum) is skipped and the stream goes on; bytes that are not an
// IPv4 datagram end the connection.
int run_stream_client(int fd)
{
    int raw = socket(AF_INET, SOCK_RAW, 113);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(0xEF010203);
    inet_pton(AF_INET, Lan::addr(2).c_str(), &m.imr_interface);
    if (raw < 0 || setsockopt(raw, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0)
        return 20;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(kTunnelPort));
    inet_pton(AF_INET, Lan::addr(kTunnelHost).c_str(), &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        return 21;
    // One valid PGM datagram (10.200.2.1 -> 239.1.2.3) with a marker payload.
    auto seal = [](unsigned char* d) {
        d[10] = d[11] = 0;
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (uint32_t)d[i] << 8 | d[i + 1];
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        d[10] = (unsigned char)(~sum >> 8);
        d[11] = (unsigned char)~sum;
    };
    unsigned char good[40] = {0x45, 0, 0, 40, 0, 9, 0x40, 0, 4, 113, 0, 0, 10, 200, 2, 1, 239, 1, 2, 3};
    memcpy(good + 20, "tunnel-endpoint-test", 20);
    seal(good);
    unsigned char tcp_proto[40], bad_sum[40];
    memcpy(tcp_proto, good, 40);
    tcp_proto[9] = 6;
    seal(tcp_proto);
    memcpy(bad_sum, good, 40);
    bad_sum[11] ^= 0x5a;
    std::string stream = std::string((char*)tcp_proto, 40) + std::string((char*)bad_sum, 40) +
                         std::string((char*)good, 40) + std::string("\x60garbage", 8);
    if (send(s, stream.data(), stream.size(), MSG_NOSIGNAL) != (ssize_t)stream.size())
        return 22;
    int got = 0;
    long end = now_ms() + 10000;
    char buf[2048];
    pollfd p{raw, POLLIN, 0};
    while (now_ms() < end && poll(&p, 1, 200) >= 0) {
        ssize_t n = p.revents ? recv(raw, buf, sizeof buf, 0) : 0;
        if (n == 40 && memcmp(buf + 20, good + 20, 20) == 0 && ++got == 1)
            break;
    }
    // The daemon closes the connection after the garbage.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t closed = recv(s, buf, sizeof buf, 0);
    report(fd, "got " + std::to_string(got) + " closed " + std::to_string(closed == 0 ? 1 : 0) + "\n");
    return 0;
}

TEST_F(TunnelE2E, EndPointSkipsRefusedDatagramsAndClosesABrokenStream)
{
    Child c(m_lan->ns(2), run_stream_client);
    ASSERT_EQ(0, c.wait(30000)) << c.report();
    auto m = parse_report(c.report());
    EXPECT_EQ(1u, m["got"]) << c.report();
    EXPECT_EQ(1u, m["closed"]) << c.report();
    m_daemon.stop(SIGTERM);
    const std::string& out = m_daemon.output();
    EXPECT_NE(std::string::npos, out.find("protocol 6")) << out;
    EXPECT_NE(std::string::npos, out.find("bad header checksum")) << out;
    EXPECT_NE(std::string::npos, out.find("1 connections, 1 datagrams (40 bytes) re-injected, 2 dropped")) << out;
    EXPECT_NE(std::string::npos, out.find("1 streams broken")) << out;
}

} // namespace
