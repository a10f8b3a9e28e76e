// TAVOUSrcSock and TAVOURcvSock: UDP sending and receiving sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tavo.h"
#include "tavodbug.h"
#include "tavosock.h"

namespace {

int bind_any(int fd, unsigned short port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

int clamp_size(unsigned int sz)
{
    return sz > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(sz);
}

const char* ipstr(unsigned int addr)
{
    static thread_local char buf[INET_ADDRSTRLEN];
    in_addr in{htonl(addr)};
    return ::inet_ntop(AF_INET, &in, buf, sizeof buf) ? buf : "?";
}

} // namespace

TAVOUSrcSock::TAVOUSrcSock()
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOUSrcSock", static_cast<void*>(this));
}

TAVOUSrcSock::~TAVOUSrcSock()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOUSrcSock", static_cast<void*>(this));
}

int TAVOUSrcSock::open(unsigned short port, unsigned int sndbufsz)
{
    if (TAVOSock::open(AF_INET, SOCK_DGRAM, 0) < 0)
        return -1;
    if (port) {
        int on = 1;
        if (setopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
            return -1;
    }
    if (bind_any(fd(), port) < 0)
        return fail("send usock bind");
    return set_buf_fallback(SO_SNDBUF, clamp_size(sndbufsz));
}

int TAVOUSrcSock::sendto(unsigned int dst, unsigned int dport, const void* buf, int len, int flags)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<unsigned short>(dport));
    sin.sin_addr.s_addr = htonl(dst);
    ssize_t n = ::sendto(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return n < 0 ? fail("usock send") : static_cast<int>(n);
}

// Shared by both UDP classes: -1 with errno set, else 0 with n and the peer.
static int udp_recvfrom(int fd, unsigned int& addr, unsigned short& port, void* buf, int len,
                        int flags, ssize_t& n)
{
    sockaddr_in sin{};
    socklen_t sl = sizeof sin;
    n = ::recvfrom(fd, buf, len < 0 ? 0 : static_cast<size_t>(len), flags,
                   reinterpret_cast<sockaddr*>(&sin), &sl);
    if (n < 0)
        return -1;
    addr = ntohl(sin.sin_addr.s_addr);
    port = ntohs(sin.sin_port);
    return 0;
}

int TAVOUSrcSock::recvfrom(unsigned int& addr, unsigned short& port, void* buf, int len, int flags)
{
    ssize_t n;
    if (udp_recvfrom(fd(), addr, port, buf, len, flags, n) < 0)
        return fail("usock recvfrom");
    return static_cast<int>(n);
}

int TAVOUSrcSock::blocking_recvfrom(unsigned int& addr, unsigned short& port, void* buf, int len,
                                    const timeval* tv, int flags)
{
    if (tv) {
        int r = wait_ready(POLLIN, tv);
        if (r < 0)
            return fail("blocking_recvfrom select");
        if (r == 0)
            return -2;
    }
    return recvfrom(addr, port, buf, len, flags);
}

int TAVOUSrcSock::ttl(unsigned char ttl)
{
    int v = ttl;
    return setopt(IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v);
}

int TAVOUSrcSock::iface(unsigned int addr)
{
    in_addr in{htonl(addr)};
    return setopt(IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof in);
}

TAVOURcvSock::TAVOURcvSock()
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOURcvSock", static_cast<void*>(this));
}

TAVOURcvSock::~TAVOURcvSock()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOURcvSock", static_cast<void*>(this));
}

int TAVOURcvSock::open(unsigned short port, unsigned int rcvbufsz)
{
    if (TAVOSock::open(AF_INET, SOCK_DGRAM, 0) < 0)
        return -1;
    int on = 1;
    if (setopt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return -1;
    if (bind_any(fd(), port) < 0)
        return fail("recv usock bind");
    // Several of these sockets share one port, one per group: each must see
    // only the groups it joined itself.
    int off = 0;
    if (setopt(IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0)
        return -1;
    if (non_block() < 0)
        return -1;
    return set_buf_fallback(SO_RCVBUF, clamp_size(rcvbufsz));
}

int TAVOURcvSock::recvfrom(unsigned int& addr, unsigned short& port, void* buf, int len, int flags)
{
    ssize_t n;
    if (udp_recvfrom(fd(), addr, port, buf, len, flags, n) < 0)
        return fail("mcast recvfrom");
    return static_cast<int>(n);
}

int TAVOURcvSock::add_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    TAVO_TRACE(0x10, "%p add_group %s on %x from %x\n", static_cast<void*>(this), ipstr(addr),
               iface, src);
    return src_membership(true, addr, iface, src);
}

int TAVOURcvSock::drop_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    TAVO_TRACE(0x10, "%p drop_group %s on %x from %x\n", static_cast<void*>(this), ipstr(addr),
               iface, src);
    return src_membership(false, addr, iface, src);
}
