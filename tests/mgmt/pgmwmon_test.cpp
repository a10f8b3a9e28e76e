// Tests of the engine's web monitor with real clients (curl, wget, chromium, a Prometheus parser) against
// a running engine with a sender and a receiver: pages, forms, /metrics, access list, hostile clients.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "netns.h"
#include "pgm.h"
#include "pgmengin.h"
#include "pgmlistn.h"
#include "pgmrecvr.h"
#include "pgmsendr.h"
#include "pgmtsi.h"
#include "tavowmon.h"

namespace {

using corvane_test::capture;
using corvane_test::http_exchange;

const char* ADDR = "10.200.0.1";
const int PORT = 3057;
const unsigned int GRP = 0xEF010207;  // 239.1.2.7
const unsigned short DPORT = 7507;

PGMEngine* engine() { return PGMEngine::instance(); }
void quiet_log(const char*) {}

class CountingReceiver : public PGMReceiver {
public:
    CountingReceiver(const PGMTSI& tsi, std::atomic<int>& n) : PGMReceiver(tsi), m_n(n) {}
    int data_received(unsigned int, PGMBuffer* buff) override
    {
        PGMBuffer::dealloc(buff);
        ++m_n;
        return 0;
    }

private:
    std::atomic<int>& m_n;
};

class CountingListener : public PGMListener {
public:
    ~CountingListener() override
    {
        for (PGMReceiver* r : m_made)
            delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        m_made.push_back(new CountingReceiver(tsi, delivered));
        return m_made.back();
    }
    std::atomic<int> delivered{0};

private:
    std::vector<PGMReceiver*> m_made;
};

class PGMWebMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        TAVOWebHandler::idle_timeout(1000);
    }
    void TearDown() override
    {
        m_loop.reset();
        TAVO::instance()->lock();
        m_sender.reset();
        m_listener.reset();
        TAVO::instance()->unlock();
        engine()->close();
        engine()->set_param_default("monitor_auth", "\"\" \"\"");
    }

    // Starts the engine (with `settings` applied first), a sender and a
    // listener in this process, and the loop on its own thread.
    void start(const std::vector<std::pair<std::string, std::string>>& settings = {})
    {
        for (const auto& s : settings)
            ASSERT_EQ(engine()->set_param_default(s.first.c_str(), s.second.c_str()), 0) << s.first;
        ASSERT_EQ(engine()->init(quiet_log), 0) << engine()->errmsg();
        m_listener.reset(new CountingListener);
        ASSERT_EQ(m_listener->init(0, DPORT, "000000000000", GRP, 0), 0) << m_listener->errmsg();
        m_sender.reset(new PGMSender);
        ASSERT_EQ(m_sender->init(0, DPORT, GRP), 0) << m_sender->errmsg();
        m_loop.reset(new corvane_test::LoopThread([] {
            timeval tv{0, 100000};
            engine()->process(&tv);
        }));
        ASSERT_TRUE(delivers()) << "the session does not deliver";
    }

    // Sends a few messages and waits (generously) until they are delivered.
    bool delivers()
    {
        int before = m_listener->delivered.load();
        for (int i = 0; i < 3; ++i)
            if (m_sender->send("hello monitor", 13) < 0)
                return false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (m_listener->delivered.load() >= before + 3)
                return true;
            usleep(10000);
        }
        return false;
    }

    std::string tsi_text() const
    {
        PGMTSI* tsi = m_sender->get_tsi();
        return tsi != nullptr ? PGM::tsi_ntoa(*tsi) : "";
    }
    std::string curl(const std::string& path, const std::string& args = "")
    {
        return capture("curl -s -i --max-time 20 " + args + " 'http://" + ADDR + ":" + std::to_string(PORT) +
                       path + "' 2>&1");
    }
    std::string raw(const std::vector<std::string>& parts, int wait_s = 10)
    {
        return http_exchange(ADDR, PORT, parts, wait_s);
    }

    std::unique_ptr<CountingListener> m_listener;
    std::unique_ptr<PGMSender> m_sender;
    std::unique_ptr<corvane_test::LoopThread> m_loop;
};

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(PGMWebMonitorTest, PagesForCurlWgetAndChromium)
{
    start();
    std::string tsi = tsi_text();
    std::string r = curl("/");
    EXPECT_TRUE(has(r, "HTTP/1.0 200 OK")) << r;
    EXPECT_TRUE(has(r, "<LI><A HREF=\"/modules/pgm/\">PGM</A>")) << r;

    r = curl("/modules/pgm/");
    EXPECT_TRUE(has(r, "PGM Module [PGM v3.1.0")) << r;
    // Receivers are listed as soon as a listener exists, with their rate.
    EXPECT_TRUE(has(r, "<li><a href=\"/modules/pgm/client/" + tsi + "/\">[rcv] " + tsi + "</a>")) << r;
    EXPECT_TRUE(has(r, "HTTP-EQUIV=\"refresh\"")) << r;
    // From the second view on, the receiver's rate since the last one.
    ASSERT_TRUE(delivers());
    r = curl("/modules/pgm/");
    EXPECT_TRUE(has(r, "</a> ") && has(r, " bit/s")) << r;

    r = curl("/modules/pgm/stats.txt");
    // The version line and all 30 engine statistics, each readable by name.
    std::string body = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 31) << body;
    EXPECT_TRUE(has(r, "total_receivers=1\n")) << r;
    EXPECT_TRUE(has(r, "active_senders=1\n")) << r;
    EXPECT_TRUE(has(r, "total_dispatch_errors=")) << r;
    r = curl("/modules/pgm/config.txt");
    EXPECT_TRUE(has(r, "src_grp_ttl=1\n")) << r;
    EXPECT_TRUE(has(r, "src_ip_tos=0x0\n")) << r;

    r = capture("wget -q -O - 'http://" + std::string(ADDR) + ":" + std::to_string(PORT) + "/modules/pgm/client/" +
                tsi + "/' 2>&1");
    EXPECT_TRUE(has(r, "type=PGMReceiver\n")) << r;
    EXPECT_TRUE(has(r, "rcv_msgs_delivered=")) << r;
    EXPECT_TRUE(has(r, "grp=239.1.2.7\n")) << r;

    if (!corvane_test::have_program("chromium")) {
        ADD_FAILURE() << "chromium is not installed (scripts/install-deps)";
        return;
    }
    std::string chromium = "timeout 90 chromium --headless --no-sandbox --disable-gpu --user-data-dir=/tmp/wmon-chromium-" +
                           std::to_string(getpid()) + " --dump-dom 'http://" + ADDR + ":" + std::to_string(PORT);
    r = capture(chromium + "/' 2>/dev/null");
    EXPECT_TRUE(has(r, "Brenvo Daemon")) << r;
    EXPECT_TRUE(has(r, "PGM_LOSS_RATE: 0")) << r;
    r = capture(chromium + "/modules/pgm/client/" + tsi + "/' 2>/dev/null");
    EXPECT_TRUE(has(r, "type=PGMReceiver")) << r;
    std::system(("rm -rf /tmp/wmon-chromium-" + std::to_string(getpid())).c_str());
    EXPECT_TRUE(delivers());
}

TEST_F(PGMWebMonitorTest, FormsChangeSenderAndDefaults)
{
    start();
    std::string r = curl("/modules/pgm/config.cgi");
    EXPECT_TRUE(has(r, "PGM Module Configuration Interface")) << r;

    r = curl("/modules/pgm/config.cgi?var=src_txw_max_rte&val=2000000");
    EXPECT_TRUE(has(r, "config.cgi set variable src_txw_max_rte to 2000000\n")) << r;
    unsigned int v = 0;
    ASSERT_EQ(engine()->get_param_default("src_txw_max_rte", v), 0);
    EXPECT_EQ(v, 2000000u);
    // A session created afterwards starts from the new default.
    TAVO::instance()->lock();
    PGMSender later;
    int rc = later.init(0, DPORT + 1, GRP);
    if (rc == 0)
        rc = later.get_param("src_txw_max_rte", v);
    TAVO::instance()->unlock();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(v, 2000000u);

    // Refused values: the MTU with the parameter's own message and range
    // (not a wider one of the form), a TTL of 0 by the form itself.
    pgm_sparams_t scratch;
    ASSERT_EQ(PGMEngine::set_param(scratch, "src_mtu", "8000"), -1);
    std::string expect = "config.cgi not able to set src_mtu to 8000 [" + std::to_string(engine()->error()) + ":" +
                         engine()->errmsg() + "]";
    r = curl("/modules/pgm/config.cgi?var=src_mtu&val=8000");
    EXPECT_TRUE(has(r, expect)) << r << "\nexpected: " << expect;
    r = curl("/modules/pgm/config.cgi?var=src_grp_ttl&val=0");
    EXPECT_TRUE(has(r, "config.cgi not able to set src_grp_ttl to 0 [")) << r;
    ASSERT_EQ(engine()->get_param_default("src_grp_ttl", v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(has(curl("/modules/pgm/config.cgi?var=src_mtu"), "config.cgi not able to understand"));

    // The bandwidth manager's form of the running sender.
    std::string path = "/modules/pgm/bwmgr/sender/" + std::to_string(m_sender->get_tsi()->sport()) + ":" +
                       std::to_string(DPORT) + "/config.cgi";
    EXPECT_TRUE(has(curl(path), "PGM Bandwidth Manager Sender Configuration"));
    r = curl(path + "?src_txw_max_rte=3000000");
    EXPECT_TRUE(has(r, "Variables Set")) << r;
    ASSERT_EQ(m_sender->get_param("src_txw_max_rte", v), 0);
    EXPECT_EQ(v, 3000000u);
    r = curl(path + "?src_txw_max_rte=3000000&bogus");
    EXPECT_TRUE(has(r, "config.cgi not able to understand [bogus]")) << r;
    EXPECT_TRUE(has(curl("/modules/pgm/bwmgr/"), "<TD>3000000</TD>"));
    EXPECT_TRUE(delivers());
}

TEST_F(PGMWebMonitorTest, MetricsParseWithPrometheusClient)
{
    start();
    std::string file = "/tmp/wmon-metrics-" + std::to_string(getpid());
    std::string r = capture("curl -s -o " + file + " -w '%{http_code} %{content_type}' http://" + ADDR + ":" +
                            std::to_string(PORT) + "/metrics");
    EXPECT_EQ(r, "200 text/plain; version=0.0.4");
    // Families, samples and the receiver's session label as the parser sees them.
    std::string py =
        "/usr/bin/python3 -c \"import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families as p\n"
        "fams = list(p(open(sys.argv[1]).read()))\n"
        "names = {f.name for f in fams}\n"
        "tsis = {s.labels.get('tsi') for f in fams for s in f.samples}\n"
        "print(len(fams), 'corvane_total_receivers' in names, 'corvane_receiver_rcv_msgs_delivered' in names,"
        " 'corvane_sender_src_msgs_sent' in names, sys.argv[2] in tsis)\" " + file + " " + tsi_text() + " 2>&1";
    r = capture(py);
    EXPECT_EQ(r, std::to_string(30 + 32 + 51) + " True True True True\n") << r;
    unlink(file.c_str());
}

TEST_F(PGMWebMonitorTest, HostileClientsLeaveServerAndSessionsWorking)
{
    start();
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        const char* answer;
    };
    std::string big(5000, 'h');
    std::vector<Case> cases = {
        {"300-character URI", {"GET /" + std::string(299, 'u') + " HTTP/1.0\r\n\r\n"}, "400 Bad Request"},
        {"5000-character header", {"GET / HTTP/1.0\r\nX-Big: " + big + "\r\n\r\n"}, "200 OK"},
        {"browser headers", {"GET / HTTP/1.1\r\nsec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\"\r\n"
                             "Cookie: a=b; c=d\r\nAccept: text/html,*/*;q=0.8\r\n\r\n"}, "200 OK"},
        {"split request", {"GET /modules/pgm/sta", "ts.txt HTTP/1.0\r\n", "\r\n"}, "total_packets_received="},
        {"script in config.cgi", {"GET /modules/pgm/config.cgi?var=<script>alert(1)</script> HTTP/1.0\r\n\r\n"},
         "400 Bad Request"},
        {"script in a form piece", {"GET /modules/pgm/bwmgr/config.cgi?var=a&val=<b> HTTP/1.0\r\n\r\n"},
         "400 Bad Request"},
        {"bad Basic auth", {"GET / HTTP/1.0\r\nAuthorization: Basic ====!!\r\n\r\n"}, "200 OK"},
    };
    for (const Case& c : cases) {
        std::string r = raw(c.parts);
        EXPECT_TRUE(has(r, c.answer)) << c.what << ": " << r;
        EXPECT_FALSE(has(r, "<script>")) << c.what;
        EXPECT_TRUE(has(curl("/"), "200 OK")) << "after " << c.what;
    }
    // A client that never sends is closed after the idle time-out.
    time_t before = time(nullptr);
    EXPECT_EQ(raw({}, 60), "");
    EXPECT_LT(time(nullptr) - before, 50) << "the idle connection was not closed";
    // 1000 quick connections, half of them with a partial request.
    for (int i = 0; i < 1000; ++i)
        http_exchange(ADDR, PORT, i % 2 ? std::vector<std::string>{"GET /"} : std::vector<std::string>{}, 0);
    EXPECT_TRUE(has(curl("/modules/pgm/stats.txt"), "total_receivers=1"));
    EXPECT_TRUE(delivers());
}

TEST_F(PGMWebMonitorTest, TakenPortLeavesTheEngineRunningWithoutMonitor)
{
    // Another engine process of this host holds the port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(PORT);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    static std::string log;
    log.clear();
    ASSERT_EQ(engine()->init([](const char* line) { log += line; }), 0) << engine()->errmsg();
    EXPECT_TRUE(has(log, "Could not open PGM web monitor: ")) << log;
    EXPECT_EQ(engine()->monitor_port(), 0);
    close(fd);
}

TEST_F(PGMWebMonitorTest, AuthenticationAndAccessList)
{
    // Admitted: clients of 10.200.0.0/24. A second namespace at 10.201.0.2
    // is refused.
    std::string peer = "wmonpeer" + std::to_string(getpid());
    ASSERT_EQ(std::system(("ip netns add " + peer + " && ip link add w0 type veth peer name w1 netns " + peer +
                           " && ip addr add 10.201.0.1/24 dev w0 && ip link set w0 up && ip netns exec " + peer +
                           " sh -c 'ip addr add 10.201.0.2/24 dev w1 && ip link set w1 up && ip link set lo up'")
                              .c_str()),
              0);
    start({{"access", "10.200.0.0/24"}, {"monitor_auth", "\"admin\" \"pw+1\""}});
    std::string r = curl("/metrics");
    EXPECT_TRUE(has(r, "401 Unauthorized")) << r;
    r = curl("/metrics", "-u admin:pw+1");
    EXPECT_TRUE(has(r, "corvane_total_packets_received ")) << r;
    r = capture("ip netns exec " + peer + " curl -s -i --max-time 20 -u admin:pw+1 http://10.201.0.1:" +
                std::to_string(PORT) + "/ 2>&1");
    EXPECT_TRUE(has(r, "HTTP/1.0 403 Forbidden")) << r;
    std::system(("ip netns del " + peer).c_str());
    EXPECT_TRUE(delivers());
}

} // namespace
