// PGMSendSock and PGMRecvSock: raw IPv4 sockets for PGM (IP protocol 113).
#include "pgmsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tavo.h"
#include "tavodbug.h"

namespace {

const int IPPROTO_PGM_RAW = 113;

int open_raw(TAVOSock& s, const char* bind_word)
{
    if (s.open(AF_INET, SOCK_RAW, IPPROTO_PGM_RAW) < 0)
        return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
        int err = errno;
        TAVO::instance()->errmsg(TAVO::ESOCK, TAVOSock::errmsg(bind_word, err));
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

int PGMSendSock::open(int sndbufsz)
{
    if (open_raw(*this, "raw send sock") < 0)
        return -1;
    // A raw socket of protocol 113 is also handed a copy of every PGM packet
    // the host receives. This one is never read: a filter that accepts
    // nothing keeps its queue empty. Failing to attach it only costs memory.
    static sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog{1, drop_all};
    if (::setsockopt(fd(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0)
        TAVO_TRACE(0x10, "PGMSendSock: no receive filter: %d\n", errno);
    // Nor is it a member of any group: without IP_MULTICAST_ALL the kernel
    // does not even copy the host's multicast PGM packets to it (a copy and
    // a filter run for every packet sent or received on this host).
    int off = 0;
    if (::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0)
        TAVO_TRACE(0x10, "PGMSendSock: multicast copies stay on: %d\n", errno);
    return set_buf_fallback(SO_SNDBUF, sndbufsz);
}

int PGMSendSock::send(unsigned int dst, const void* buf, int len, int flags)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(dst);
    ssize_t n = ::sendto(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return n < 0 ? fail("raw sendto") : static_cast<int>(n);
}

int PGMSendSock::iface(unsigned int iface)
{
    in_addr in{htonl(iface)};
    return setopt(IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof in);
}

int PGMSendSock::ttl(unsigned char ttl)
{
    int v = ttl;
    return setopt(IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v);
}

int PGMSendSock::set_tos(unsigned char val)
{
    int v = val;
    return setopt(IPPROTO_IP, IP_TOS, &v, sizeof v);
}

int PGMSendSock::unset_tos()
{
    return set_tos(0);
}

int PGMSendSock::set_ra()
{
    // IPv4 Router Alert (RFC 2113): type 148, length 4, value 0.
    static const unsigned char ra[4] = {0x94, 0x04, 0x00, 0x00};
    return setopt(IPPROTO_IP, IP_OPTIONS, ra, sizeof ra);
}

int PGMSendSock::unset_ra()
{
    // Four zero bytes would install an End-of-List option and keep a 24-byte
    // header; an empty list removes the options.
    return setopt(IPPROTO_IP, IP_OPTIONS, nullptr, 0);
}

int PGMRecvSock::open(int rcvbufsz)
{
    if (open_raw(*this, "raw recv sock") < 0 || non_block() < 0)
        return -1;
    int off = 0;
    if (setopt(IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) < 0)
        return -1;
    return set_buf_fallback(SO_RCVBUF, rcvbufsz);
}

int PGMRecvSock::recv(void* buf, int len, int flags)
{
    ssize_t n;
    do
        n = ::recv(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    // Nothing waiting is the normal end of a read pass, not an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return -2;
    return fail("recv");
}

int PGMRecvSock::add_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    return src_membership(true, addr, iface, src);
}

int PGMRecvSock::drop_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    return src_membership(false, addr, iface, src);
}

int PGMRecvSock::multicast_only()
{
    // The filter sees the IPv4 header: accept when the destination's first
    // byte is 224 or more (224.0.0.0/4 and above), else drop.
    static sock_filter mcast[] = {
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 16},
        {BPF_JMP | BPF_JGE | BPF_K, 0, 1, 224},
        {BPF_RET | BPF_K, 0, 0, 0xffff},
        {BPF_RET | BPF_K, 0, 0, 0},
    };
    sock_fprog prog{4, mcast};
    return setopt(SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}
