// Tests of the socket wrappers (framework/tavosock*.cpp) over 127.0.0.1 in a
// private network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "netns.h"
#include "tavo.h"
#include "tavosock.h"

namespace {

const unsigned int LOCALHOST = 0x7f000001;
const unsigned int GROUP_A = 0xef010203;  // 239.1.2.3
const unsigned int GROUP_B = 0xef010204;

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// A connected pair over 127.0.0.1: `conn` is the accepted side (adopted
// through handle()), `out` the connecting side.
struct TcpPair {
    TAVOAcceptSock lsn;
    TAVOConnSock conn;
    TAVOConnectorSock out;

    bool make()
    {
        if (lsn.open(0, LOCALHOST, 4) != 0)
            return false;
        unsigned int a;
        unsigned short port;
        if (lsn.sockname(a, port) != 0 || out.open(LOCALHOST, port) != 0)
            return false;
        if (!readable(lsn.fd(), 2000))
            return false;
        int h = lsn.accept(a, port);
        if (h < 0)
            return false;
        conn.handle(static_cast<unsigned int>(h));
        pollfd p{out.fd(), POLLOUT, 0};
        return ::poll(&p, 1, 2000) == 1;
    }
    ~TcpPair()
    {
        conn.close();
        out.close();
        lsn.close();
    }
};

// Reads exactly n bytes from a blocking view of fd, bounded in time.
std::string read_n(int fd, size_t n)
{
    std::string got;
    char buf[65536];
    while (got.size() < n && readable(fd, 3000)) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

class SockTest : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

} // namespace

TEST_F(SockTest, CloseForgetsTheHandle)
{
    TAVOSock never;
    EXPECT_EQ(never.close(), 0);
    EXPECT_EQ(never.handle(), TAVOSock::NO_HANDLE);

    TAVOSock s;
    ASSERT_EQ(s.open(AF_INET, SOCK_DGRAM, 0), 0);
    int old = s.fd();
    EXPECT_EQ(s.close(), 0);
    EXPECT_EQ(s.handle(), TAVOSock::NO_HANDLE);
    // Linux hands the number out again at once; a second close must not
    // take it from its new owner.
    int pfd[2];
    ASSERT_EQ(::pipe(pfd), 0);
    EXPECT_EQ(pfd[0], old);
    EXPECT_EQ(s.close(), 0);
    EXPECT_NE(::fcntl(pfd[0], F_GETFD), -1);
    EXPECT_NE(::fcntl(pfd[1], F_GETFD), -1);
    ::close(pfd[0]);
    ::close(pfd[1]);
}

TEST_F(SockTest, FailureRecordsWordAndKeepsErrno)
{
    TAVOSock s;
    EXPECT_EQ(s.open(12345, SOCK_DGRAM, 0), -1);
    int err = TAVOSock::sock_errno();
    EXPECT_NE(err, 0);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ESOCK);
    EXPECT_EQ(std::string(TAVO::instance()->errmsg()), "socket: " + std::to_string(err));
    EXPECT_EQ(s.handle(), TAVOSock::NO_HANDLE);

    // The text buffer belongs to the calling thread.
    const char* mine = TAVOSock::errmsg("here", 4);
    std::string other;
    std::thread t([&] { other = TAVOSock::errmsg("there", 5); });
    t.join();
    EXPECT_STREQ(mine, "here: 4");
    EXPECT_EQ(other, "there: 5");
}

TEST_F(SockTest, AcceptedSocketIsNonBlocking)
{
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    EXPECT_TRUE(::fcntl(tp.conn.fd(), F_GETFL) & O_NONBLOCK);
    unsigned int a;
    unsigned short p, lp;
    unsigned int la;
    ASSERT_EQ(tp.conn.peername(a, p), 0);
    ASSERT_EQ(tp.out.sockname(la, lp), 0);
    EXPECT_EQ(a, LOCALHOST);
    EXPECT_EQ(p, lp);
    // Nothing to read on a non-blocking socket: -1 with "would block".
    char c;
    EXPECT_EQ(tp.conn.recv(&c, 1, 0), -1);
    EXPECT_EQ(TAVOSock::sock_errno(), EAGAIN);
    // A zero wait on an idle socket runs out at once.
    timeval zero{0, 0};
    EXPECT_EQ(tp.out.blocking_recv(&c, 1, &zero, 0), -2);
}

TEST_F(SockTest, SendfAndSendtMessages)
{
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    EXPECT_EQ(tp.conn.sendf("GET %s %d", "/x", 7), 8);
    EXPECT_EQ(read_n(tp.out.fd(), 8), "GET /x 7");

    std::string big(5000, 'x');
    EXPECT_EQ(tp.conn.sendf("%s", big.c_str()), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EOP);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "TAVOConnSock::sendf too long");
    EXPECT_EQ(tp.out.sendf("%s", big.c_str()), -1);

    const char ten[] = "0123456789";
    EXPECT_EQ(tp.conn.sendt("*b", 10, ten), 10);
    EXPECT_EQ(read_n(tp.out.fd(), 10), "0123456789");

    // "l" is four bytes exactly, "s" two, "b" one; a count before "l" stays
    // pending for the following "b".
    uint32_t l = 0x11223344;
    EXPECT_EQ(tp.conn.sendt("bls*lb", 0x7f, l, 0x5566, 3, l, "abc"), 1 + 4 + 2 + 4 + 3);
    std::string got = read_n(tp.out.fd(), 14);
    ASSERT_EQ(got.size(), 14u);
    EXPECT_EQ(got[0], 0x7f);
    EXPECT_EQ(std::memcmp(got.data() + 1, &l, 4), 0);
    uint16_t s = 0x5566;
    EXPECT_EQ(std::memcmp(got.data() + 5, &s, 2), 0);
    EXPECT_EQ(got.substr(11), "abc");
}

TEST_F(SockTest, SendtRejectsBadTapesWithoutSending)
{
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    static char blob[3000];
    EXPECT_EQ(tp.conn.sendt("*b", 2049, blob), -1);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "sendt mult too long");
    EXPECT_EQ(tp.conn.sendt("b*b", 1, 2048, blob), -1);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "sendt mult too long");
    EXPECT_EQ(tp.conn.sendt("*", 5), -1);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "sendt mult wrong");
    EXPECT_EQ(tp.conn.sendt("q"), -1);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "sendt wrong tape");
    // Single items past the room are refused, not written past the buffer.
    EXPECT_EQ(tp.conn.sendt("*bl", 2046, blob, 1u), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EOP);
    EXPECT_EQ(tp.conn.sendt("*bs", 2047, blob, 1), -1);
    EXPECT_EQ(tp.conn.sendt("*bb", 2048, blob, 1), -1);
    EXPECT_EQ(tp.conn.sendt("*bl", 2044, blob, 1u), 2048);
    EXPECT_EQ(read_n(tp.out.fd(), 2048).size(), 2048u);
    EXPECT_FALSE(readable(tp.out.fd(), 50));  // the refused tapes sent nothing
}

TEST_F(SockTest, SendvGathersRecvvScatters)
{
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    std::vector<std::string> parts{"a", "bc", "def", "", "ghij", "k", "lm", "nop"};
    std::vector<iovec> iov;
    for (auto& p : parts)
        iov.push_back({const_cast<char*>(p.data()), p.size()});
    EXPECT_EQ(tp.conn.sendv(iov.data(), static_cast<int>(iov.size())), 16);
    ASSERT_TRUE(readable(tp.out.fd(), 2000));
    char x[3], y[20];
    iovec in[2]{{x, sizeof x}, {y, sizeof y}};
    TAVOConnSock reader;
    reader.handle(tp.out.handle());
    EXPECT_EQ(reader.recvv(in, 2), 16);
    EXPECT_EQ(std::string(x, 3), "abc");
    EXPECT_EQ(std::string(y, 13), "defghijklmnop");
    reader.handle(TAVOSock::NO_HANDLE);  // tp.out owns the descriptor
}

TEST_F(SockTest, LargeSendvIsWrittenWhole)
{
    // The accepted socket is non-blocking: a message larger than the socket
    // buffers must still go out whole while the peer reads.
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    const size_t n = 8u << 20;
    std::vector<char> a(n / 2), b(n / 2);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<char>(i * 7);
        b[i] = static_cast<char>(i * 13);
    }
    std::string got;
    std::thread reader([&] { got = read_n(tp.out.fd(), n); });
    iovec iov[2]{{a.data(), a.size()}, {b.data(), b.size()}};
    int sent = tp.conn.sendv(iov, 2);
    reader.join();
    EXPECT_EQ(sent, static_cast<int>(n));
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(std::memcmp(got.data(), a.data(), a.size()), 0);
    EXPECT_EQ(std::memcmp(got.data() + a.size(), b.data(), b.size()), 0);
}

TEST_F(SockTest, ResetPeerReadsAsEndAndSendFailsWithoutSignal)
{
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this process
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    linger lg{1, 0};
    ASSERT_EQ(::setsockopt(tp.out.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    tp.out.close();  // sends a reset
    ASSERT_TRUE(readable(tp.conn.fd(), 2000));
    char buf[16];
    EXPECT_EQ(tp.conn.recv(buf, sizeof buf, 0), 0);
    int r = 0;
    for (int i = 0; i < 5 && r >= 0; ++i)
        r = tp.conn.send("x", 1, 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ESOCK);
    EXPECT_EQ(tp.conn.sendf("more"), -1);
}

TEST_F(SockTest, ConnectorRefusedAndTcpOptions)
{
    TcpPair tp;
    ASSERT_TRUE(tp.make());
    EXPECT_EQ(tp.conn.tcpnodelay(1), 0);
    EXPECT_EQ(tp.conn.sndbuf(100000), 0);
    EXPECT_GE(tp.conn.sndbuf(), 100000);  // Linux doubles the request

    // Nothing listens on the port of a closed listener: the connect fails
    // at once or completes with an error; never a usable connection.
    unsigned int a;
    unsigned short port;
    ASSERT_EQ(tp.lsn.sockname(a, port), 0);
    tp.lsn.close();
    TAVOConnectorSock c;
    if (c.open(LOCALHOST, port) == 0) {
        pollfd p{c.fd(), POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        int err = 0;
        int len = sizeof err;
        ASSERT_EQ(c.getopt(SOL_SOCKET, SO_ERROR, &err, &len), 0);
        EXPECT_EQ(err, ECONNREFUSED);
    }
    c.close();
}

TEST_F(SockTest, UdpSourceBindsEphemeralWithoutReuse)
{
    TAVOUSrcSock s;
    ASSERT_EQ(s.open(0, 1u << 20), 0);
    unsigned int a;
    unsigned short port;
    ASSERT_EQ(s.sockname(a, port), 0);
    EXPECT_NE(port, 0);
    int reuse = -1;
    int len = sizeof reuse;
    ASSERT_EQ(s.getopt(SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_EQ(reuse, 0);
    EXPECT_GT(s.sndbuf(), 0);
    s.close();
}

TEST_F(SockTest, UdpMulticastReachesOnlyJoinedSockets)
{
    TAVOURcvSock ra, rb;
    const unsigned short port = 41000;
    ASSERT_EQ(ra.open(port, 65536), 0);
    ASSERT_EQ(rb.open(port, 65536), 0);
    ASSERT_EQ(ra.add_group(GROUP_A, LOCALHOST), 0);
    ASSERT_EQ(rb.add_group(GROUP_B, LOCALHOST), 0);

    TAVOUSrcSock s;
    ASSERT_EQ(s.open(0, 65536), 0);
    ASSERT_EQ(s.iface(LOCALHOST), 0);
    ASSERT_EQ(s.ttl(1), 0);
    ASSERT_EQ(s.sendto(GROUP_A, port, "to-a", 4, 0), 4);

    char buf[64];
    unsigned int from;
    unsigned short fport;
    ASSERT_TRUE(readable(ra.fd(), 2000));
    EXPECT_EQ(ra.recvfrom(from, fport, buf, sizeof buf, 0), 4);
    EXPECT_EQ(from, LOCALHOST);
    EXPECT_FALSE(readable(rb.fd(), 100));  // joined another group only
    EXPECT_EQ(rb.recvfrom(from, fport, buf, sizeof buf, 0), -1);
    EXPECT_EQ(TAVOSock::sock_errno(), EAGAIN);

    // After leaving, the group is not heard any more.
    ASSERT_EQ(ra.drop_group(GROUP_A, LOCALHOST), 0);
    ASSERT_EQ(s.sendto(GROUP_A, port, "to-a", 4, 0), 4);
    EXPECT_FALSE(readable(ra.fd(), 100));
    EXPECT_EQ(ra.drop_group(GROUP_A, LOCALHOST), -1);  // not a member

    // The source can be answered by unicast and waits bounded.
    unsigned short sport;
    ASSERT_EQ(s.sockname(from, sport), 0);
    TAVOUSrcSock back;
    ASSERT_EQ(back.open(0, 65536), 0);
    ASSERT_EQ(back.sendto(LOCALHOST, sport, "re", 2, 0), 2);
    timeval tv{2, 0};
    EXPECT_EQ(s.blocking_recvfrom(from, fport, buf, sizeof buf, &tv, 0), 2);
    timeval zero{0, 0};
    EXPECT_EQ(s.blocking_recvfrom(from, fport, buf, sizeof buf, &zero, 0), -2);
    for (TAVOSock* k : std::initializer_list<TAVOSock*>{&ra, &rb, &s, &back})
        k->close();
}
