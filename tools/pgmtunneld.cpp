// pgmtunneld: a tunnel end point; accepts tunnel connections and re-injects their IPv4 datagrams onto the local network.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "toolcore.h"
#include "tunlstrm.h"

using namespace corvane_tools;

namespace {

const char* kProg = "pgmtunneld";
// Per-datagram complaints beyond this many per connection are only counted.
const unsigned long kLogLimit = 20;

void help()
{
    printf("Usage: %s -p PORT [OPTION]...\n"
           "Accept PGM tunnel connections and re-inject the IPv4 datagrams they carry\n"
           "(PGM, protocol 113, or UDP-encapsulated PGM, protocol 17) onto the local\n"
           "network, unchanged, TTL included. Needs root (raw socket).\n\n"
           "  -p, --port N           TCP port to listen on, 0-65535 (0: any free port)\n"
           "  -l, --listen ADDR      local address to listen on (default 0.0.0.0)\n"
           "  -i, --interface IF     interface to send on: a name (eth1) or its IPv4\n"
           "                         address (default: the multicast route decides)\n"
           "  -h, --help             this text\n\n"
           "Once listening, prints \"listening on ADDR:PORT\" on standard output.\n"
           "Datagrams that are not IPv4, PGM or UDP, not to a multicast group, or\n"
           "whose header checksum is wrong are dropped and logged; a connection whose\n"
           "stream cannot be split into datagrams any more is closed. SIGINT or\n"
           "SIGTERM end the program with a summary on standard error.\n\n"
           "Exit status: 0 after a signal, 1 when the sockets cannot be opened,\n"
           "2 on a usage error.\n",
           kProg);
}

struct Options {
    uint32_t listen_addr = 0;
    uint16_t port = 0;
    bool have_port = false;
    std::string iface;
};

struct Totals {
    unsigned long connections = 0, datagrams = 0, bytes = 0, dropped = 0, send_errors = 0, broken = 0;
};

struct Conn {
    int fd;
    std::string peer;
    TunnelStream stream;
    unsigned long datagrams = 0, complaints = 0;
};

Options parse_options(int argc, char** argv)
{
    static const option longs[] = {{"port", required_argument, nullptr, 'p'},
                                   {"listen", required_argument, nullptr, 'l'},
                                   {"interface", required_argument, nullptr, 'i'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    std::string why;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":p:l:i:h", longs, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'p': ok = parse_port(optarg, true, o.port, why); o.have_port = true; break;
        case 'l': ok = parse_iface(optarg, o.listen_addr, why); break;
        case 'i': o.iface = optarg; break;
        case 'h': help(); exit(EXIT_OK);
        case ':': usage_error(kProg, std::string("option '") + argv[optind - 1] + "' needs a value");
        default: usage_error(kProg, std::string("unknown option '") + argv[optind - 1] + "'");
        }
        if (!ok)
            usage_error(kProg, why);
    }
    if (optind < argc)
        usage_error(kProg, std::string("unexpected argument '") + argv[optind] + "'");
    if (!o.have_port)
        usage_error(kProg, "the port to listen on (-p) is required");
    return o;
}

std::string addr_text(const sockaddr_in& a)
{
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void fail(const std::string& what)
{
    fprintf(stderr, "%s: %s: %s\n", kProg, what.c_str(), strerror(errno));
    exit(EXIT_FAILED);
}

int open_listener(const Options& o, sockaddr_in& bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        fail("socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(o.listen_addr);
    bound.sin_port = htons(o.port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) < 0)
        fail("bind " + addr_text(bound));
    if (listen(fd, 16) < 0)
        fail("listen");
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return fd;
}

// A raw socket that sends whole datagrams as given (IP_HDRINCL), multicast on
// the chosen interface and looped back to local members.
int open_injector(const Options& o)
{
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        fail("raw socket (root needed)");
    if (o.iface.empty())
        return fd;
    ip_mreqn mr{};
    if (inet_pton(AF_INET, o.iface.c_str(), &mr.imr_address) != 1) {
        mr.imr_ifindex = static_cast<int>(if_nametoindex(o.iface.c_str()));
        if (mr.imr_ifindex == 0)
            usage_error(kProg, "no interface '" + o.iface + "'");
    }
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr) < 0)
        fail("interface " + o.iface);
    return fd;
}

void inject(int raw, Conn& c, const unsigned char* dg, size_t len, Totals& t)
{
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    memcpy(&dst.sin_addr, dg + 16, 4);
    if (sendto(raw, dg, len, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) < 0) {
        ++t.send_errors;
        if (c.complaints++ < kLogLimit)
            fprintf(stderr, "%s: %s: datagram of %zu bytes not sent: %s\n", kProg, c.peer.c_str(), len,
                    strerror(errno));
        return;
    }
    ++c.datagrams;
    ++t.datagrams;
    t.bytes += len;
}

// Reads what the connection has and re-injects every whole datagram; false
// when the connection is over (closed by the peer, failed, or broken).
bool serve(int raw, Conn& c, Totals& t)
{
    ssize_t n = read(c.fd, c.stream.tail(), c.stream.space());
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (n <= 0) {
        fprintf(stderr, "%s: %s: closed%s%s, %lu datagrams\n", kProg, c.peer.c_str(), n < 0 ? " on error " : "",
                n < 0 ? strerror(errno) : "", c.datagrams);
        return false;
    }
    c.stream.commit(static_cast<size_t>(n));
    const unsigned char* dg = nullptr;
    size_t len = 0;
    for (;;) {
        switch (c.stream.next(dg, len)) {
        case TunnelStream::NEED_MORE:
            return true;
        case TunnelStream::DATAGRAM:
            inject(raw, c, dg, len, t);
            break;
        case TunnelStream::DROPPED:
            ++t.dropped;
            if (c.complaints++ < kLogLimit)
                fprintf(stderr, "%s: %s: dropped a datagram: %s\n", kProg, c.peer.c_str(), c.stream.why().c_str());
            break;
        case TunnelStream::BROKEN:
            ++t.broken;
            fprintf(stderr, "%s: %s: closing, the stream is not IPv4 datagrams any more: %s\n", kProg,
                    c.peer.c_str(), c.stream.why().c_str());
            return false;
        }
    }
}

void accept_all(int lfd, std::vector<std::unique_ptr<Conn>>& conns, Totals& t)
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::unique_ptr<Conn> c(new Conn{fd, addr_text(peer), TunnelStream()});
        fprintf(stderr, "%s: connection from %s\n", kProg, c->peer.c_str());
        ++t.connections;
        conns.push_back(std::move(c));
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options o = parse_options(argc, argv);
    int raw = open_injector(o);
    sockaddr_in bound;
    int lfd = open_listener(o, bound);
    catch_stop_signals();
    printf("listening on %s\n", addr_text(bound).c_str());
    fflush(stdout);

    Totals t;
    std::vector<std::unique_ptr<Conn>> conns;
    while (!stop_requested()) {
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        for (const auto& c : conns)
            fds.push_back({c->fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (size_t i = conns.size(); i-- > 0;) {
            if (fds[i + 1].revents == 0 || serve(raw, *conns[i], t))
                continue;
            close(conns[i]->fd);
            conns.erase(conns.begin() + static_cast<long>(i));
        }
        if (fds[0].revents & POLLIN)
            accept_all(lfd, conns, t);
    }
    for (const auto& c : conns)
        close(c->fd);
    fprintf(stderr,
            "%s: %lu connections, %lu datagrams (%lu bytes) re-injected, %lu dropped, %lu not sent, %lu streams "
            "broken\n",
            kProg, t.connections, t.datagrams, t.bytes, t.dropped, t.send_errors, t.broken);
    close(lfd);
    close(raw);
    return EXIT_OK;
}
