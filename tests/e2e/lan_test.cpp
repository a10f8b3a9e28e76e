// The bridged test LAN itself: multicast crosses it, ingress loss drops about what it should.
#include "lan.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace corvane_test;

namespace {

// Receives UDP datagrams on 239.1.2.3:4000 for at most one second after the
// last one; reports how many arrived.
int count_multicast(int fd)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0)
        return 2;
    ip_mreq m = {};
    m.imr_multiaddr.s_addr = inet_addr("239.1.2.3");
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        return 3;
    timeval tv = {3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    report(fd, "ready\n");
    int n = 0;
    char buf[64];
    while (recv(s, buf, sizeof buf, 0) > 0) {
        ++n;
        tv = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    report(fd, std::to_string(n));
    return 0;
}

// Waits (10 s at most) until a receiver reports that it has joined.
bool joined(Child& c)
{
    for (int i = 0; i < 500; ++i)
        if (c.poll_report(20).find("ready") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(Lan, MulticastReachesEveryHostAndLossDropsASampleOnOneOnly)
{
    Lan lan(3);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    ASSERT_TRUE(lan.set_ingress_loss(2, 30));
    Child r1(lan.ns(1), count_multicast), r2(lan.ns(2), count_multicast);
    ASSERT_TRUE(r1.started() && r2.started());
    ASSERT_TRUE(joined(r1) && joined(r2)) << r1.report() << r2.report();
    Child tx(lan.ns(0), [](int) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in g = {};
        g.sin_family = AF_INET;
        g.sin_port = htons(4000);
        g.sin_addr.s_addr = inet_addr("239.1.2.3");
        for (int i = 0; i < 1000; ++i) {
            if (sendto(s, "x", 1, 0, (sockaddr*)&g, sizeof g) != 1)
                return 1;
            if (i % 100 == 0)
                usleep(1000);
        }
        return 0;
    });
    EXPECT_EQ(tx.wait(10000), 0);
    ASSERT_EQ(r1.wait(10000), 0);
    ASSERT_EQ(r2.wait(10000), 0);
    int got1 = std::stoi(r1.report().substr(r1.report().find('\n') + 1));
    int got2 = std::stoi(r2.report().substr(r2.report().find('\n') + 1));
    EXPECT_EQ(got1, 1000);
    EXPECT_GT(got2, 550);
    EXPECT_LT(got2, 850);
}
