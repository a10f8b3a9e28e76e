// Tests of TAVOConnector over real TCP sockets: cycling end points, refusals, time-outs, reconnect delay, cancel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netns.h"
#include "scripted.h"
#include "sockpair.h"
#include "tavo.h"
#include "tavoconr.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned int kLoopback = 0x7F000001;
const unsigned int kSilent = 0x0AC80002;  // 10.200.0.2: on the private v0, nobody answers

using corvane_test::ScriptedServer;

// Port-only view of a scripted server on 127.0.0.1.
struct Listener : ScriptedServer {
    explicit Listener(bool listening) : ScriptedServer(kLoopback, listening) {}
};

// Records each connection it is given and hands it back on request.
class Svc : public TAVOSvc {
public:
    std::vector<unsigned short> peers;   // the peer port of each connection
    std::vector<std::string> first_bytes;
    TAVOConnector* conn = nullptr;
    int open(TAVOConnector* c, unsigned int h) override
    {
        conn = c;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getpeername((int)h, reinterpret_cast<sockaddr*>(&a), &len);
        peers.push_back(ntohs(a.sin_port));
        char buf[64] = {0};
        ssize_t n = recv((int)h, buf, sizeof buf - 1, MSG_DONTWAIT);
        first_bytes.push_back(n > 0 ? std::string(buf, (size_t)n) : std::string());
        return 0;
    }
};

// Keeps one quiet socket registered: the loop refuses to wait on nothing
// while the connector pauses between attempts.
class Quiet : public TAVOHandler {
public:
    corvane_test::Pair pair;
    Quiet() { register_read((unsigned int)pair.a); }
    ~Quiet() { cancel(); }
    int handle_read(unsigned int) override { return 0; }
};

class ConnectorTest : public ::testing::Test {
protected:
    Quiet m_quiet;
    corvane_test::LogCapture m_log;
    int log_count(const std::string& what) const { return m_log.count(what); }
    // Runs the loop until cond() or ms; false on time-out. Every pass must succeed.
    bool pump(const std::function<bool()>& cond, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (Clock::now() > end)
                return false;
            timeval tv{0, 5000};
            EXPECT_GE(TAVO::instance()->process(&tv), 0) << TAVO::instance()->errmsg();
        }
        return true;
    }
};

TEST_F(ConnectorTest, CyclesThroughEndPointsPausingBetweenAttempts)
{
    Listener refused(false), b(true), c(true);
    tavo_endpt_t eps[] = {{kLoopback, refused.port}, {kLoopback, b.port}, {kLoopback, c.port}};
    Svc svc;
    TAVOConnector conn;
    auto t0 = Clock::now();
    ASSERT_EQ(0, conn.open(&svc, eps, 3, tavo_connector_params_t{0, 5000, 200}));
    EXPECT_EQ(TAVOConnector::CONNECTING, conn.state());
    EXPECT_EQ(-1, conn.open(&svc, eps, 3, tavo_connector_params_t{0, 5000, 200}));
    EXPECT_EQ(TAVO::EOP, TAVO::instance()->error());

    // The first is refused; the second is tried only after the pause.
    ASSERT_TRUE(pump([&] { return svc.peers.size() == 1; }, 10000));
    // (The framework fires timers up to 10 ms early.)
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.19);
    EXPECT_EQ(1, log_count("received error"));
    EXPECT_EQ(b.port, svc.peers[0]);
    EXPECT_EQ(TAVOConnector::CONNECTED, conn.state());

    // The service hands the connection back: on to the third, then round to
    // the refused first and the second again.
    ASSERT_EQ(0, conn.handle_close(1));
    ASSERT_TRUE(pump([&] { return svc.peers.size() == 2; }, 10000));
    EXPECT_EQ(c.port, svc.peers[1]);
    ASSERT_EQ(0, conn.handle_close(1));
    ASSERT_TRUE(pump([&] { return svc.peers.size() == 3; }, 10000));
    EXPECT_EQ(b.port, svc.peers[2]);
    EXPECT_EQ(2, log_count("received error"));
}

TEST_F(ConnectorTest, RefusalWithoutPauseRetriesAtOnceAndServerBytesStayForTheService)
{
    Listener refused(false), b(true);
    tavo_endpt_t eps[] = {{kLoopback, refused.port}, {kLoopback, b.port}};
    Svc svc;
    TAVOConnector conn;
    ASSERT_EQ(0, conn.open(&svc, eps, 2, tavo_connector_params_t{0, 5000, 0}));
    ASSERT_TRUE(pump([&] { return svc.peers.size() == 1; }, 10000));
    EXPECT_EQ(b.port, svc.peers[0]);
    EXPECT_EQ(1, log_count("received error"));
    int first = b.accept_one();
    ASSERT_GE(first, 0);
    close(first);

    // A server that speaks before the loop saw its connection complete: the
    // connector must leave those bytes to the service.
    TAVOConnector conn2;
    ASSERT_EQ(0, conn2.open(&svc, &eps[1], 1, tavo_connector_params_t{0, 5000, 0}));
    pollfd p{b.fd, POLLIN, 0};
    int s = -1;
    while (s < 0 && poll(&p, 1, 10000) > 0)
        s = b.accept_one();
    ASSERT_GE(s, 0);
    ASSERT_EQ(5, send(s, "hello", 5, MSG_NOSIGNAL));
    ASSERT_TRUE(pump([&] { return svc.peers.size() == 2; }, 10000));
    EXPECT_EQ("hello", svc.first_bytes[1]);
    close(s);
}

// An end point that never answers (an on-link address nobody holds) times
// out; a cancel during the next attempt stops everything, and nothing fires
// later (no stale timer, no failing loop pass).
TEST_F(ConnectorTest, SilentEndPointTimesOutAndCancelStopsTheAttempt)
{
    CORVANE_REQUIRE_NETNS();
    Svc svc;
    TAVOConnector conn;
    tavo_endpt_t ep{kSilent, 7};
    ASSERT_EQ(0, conn.open(&svc, &ep, 1, tavo_connector_params_t{0, 150, 50}));
    ASSERT_TRUE(pump([&] { return log_count("timed out") >= 1 && conn.state() == TAVOConnector::CONNECTING; },
                     10000));
    ASSERT_EQ(0, conn.handle_close(0));
    EXPECT_EQ(TAVOConnector::IDLE, conn.state());
    int timeouts = log_count("timed out");
    // Well past both the connection time-out and the reconnect delay.
    auto end = Clock::now() + std::chrono::milliseconds(600);
    pump([&] { return Clock::now() > end; }, 5000);
    EXPECT_EQ(TAVOConnector::IDLE, conn.state());
    EXPECT_EQ(timeouts, log_count("timed out"));
    EXPECT_TRUE(svc.peers.empty());
    // connect() starts over from the same end point.
    ASSERT_EQ(0, conn.connect());
    EXPECT_EQ(TAVOConnector::CONNECTING, conn.state());
}

// An address without a route fails inside connect() itself; that attempt is
// over at once and the next end point follows from a timer, as after any
// failure, without failing a loop pass.
TEST_F(ConnectorTest, AttemptThatFailsAtOnceIsRetriedLikeAnyOther)
{
    CORVANE_REQUIRE_NETNS();
    Listener b(true);
    tavo_endpt_t eps[] = {{0x0A630001 /* 10.99.0.1: no route */, 7}, {kLoopback, b.port}};
    Svc svc;
    TAVOConnector conn;
    ASSERT_EQ(0, conn.open(&svc, eps, 2, tavo_connector_params_t{0, 5000, 0}));
    EXPECT_EQ(1, log_count("TAVO connector connect returned error"));
    ASSERT_TRUE(pump([&] { return svc.peers.size() == 1; }, 10000));
    EXPECT_EQ(b.port, svc.peers[0]);
}

} // namespace
