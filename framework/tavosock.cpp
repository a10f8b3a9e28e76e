// TAVOSock: the socket handle base, its option calls and the error texts.
#include "tavosock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavo.h"
#include "tavodbug.h"

const char* TAVOSock::errmsg(const char* s, int err)
{
    // One buffer per thread: the loop thread and API threads format errors
    // concurrently.
    static thread_local char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %d", s ? s : "", err);
    return buf;
}

const char* TAVOSock::errmsg(const char* s)
{
    return errmsg(s, errno);
}

int TAVOSock::sock_errno()
{
    return errno;
}

int TAVOSock::fail(const char* word)
{
    int err = errno;
    TAVO::instance()->errmsg(TAVO::ESOCK, errmsg(word, err));
    errno = err;
    return -1;
}

int TAVOSock::open(int domain, int type, int protocol)
{
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return fail("socket");
    m_handle = static_cast<unsigned int>(fd);
    TAVO_TRACE(0x1, "#a#Cob#con socket %u\n", m_handle);
    return 0;
}

int TAVOSock::close()
{
    if (m_handle == NO_HANDLE)
        return 0;
    TAVO_TRACE(0x1, "#a#Cob#des socket %u\n", m_handle);
    int h = fd();
    // Forget the number first: Linux releases the descriptor even when close
    // reports an error, and may hand it to someone else at once.
    m_handle = NO_HANDLE;
    if (::close(h) < 0)
        return fail("close");
    return 0;
}

int TAVOSock::getopt(int level, int optname, void* optval, int* optlen)
{
    socklen_t len = optlen ? static_cast<socklen_t>(*optlen) : 0;
    if (::getsockopt(fd(), level, optname, optval, &len) < 0)
        return fail("getsockopt");
    if (optlen)
        *optlen = static_cast<int>(len);
    return 0;
}

int TAVOSock::setopt(int level, int optname, const void* optval, int optlen)
{
    if (::setsockopt(fd(), level, optname, optval, static_cast<socklen_t>(optlen)) < 0)
        return fail("setsockopt");
    return 0;
}

static void split_addr(const sockaddr_in& sin, unsigned int& addr, unsigned short& port)
{
    addr = ntohl(sin.sin_addr.s_addr);
    port = ntohs(sin.sin_port);
}

int TAVOSock::sockname(unsigned int& addr, unsigned short& port)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&sin), &len) < 0)
        return fail("getsockname");
    split_addr(sin, addr, port);
    return 0;
}

int TAVOSock::peername(unsigned int& addr, unsigned short& port)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (::getpeername(fd(), reinterpret_cast<sockaddr*>(&sin), &len) < 0)
        return fail("getpeername");
    split_addr(sin, addr, port);
    return 0;
}

int TAVOSock::sndbuf(int sz)
{
    return setopt(SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

int TAVOSock::rcvbuf(int sz)
{
    return setopt(SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
}

int TAVOSock::sndbuf()
{
    int sz = 0;
    int len = sizeof sz;
    return getopt(SOL_SOCKET, SO_SNDBUF, &sz, &len) < 0 ? -1 : sz;
}

int TAVOSock::rcvbuf()
{
    int sz = 0;
    int len = sizeof sz;
    return getopt(SOL_SOCKET, SO_RCVBUF, &sz, &len) < 0 ? -1 : sz;
}

int TAVOSock::set_buf_fallback(int optname, int sz)
{
    static const int fallbacks[] = {65536, 32768};
    // A privileged process gets the size it asks for; otherwise the kernel
    // caps it at net.core.[rw]mem_max, silently.
    const int force = optname == SO_RCVBUF ? SO_RCVBUFFORCE : optname == SO_SNDBUF ? SO_SNDBUFFORCE : -1;
    if (force >= 0 && ::setsockopt(fd(), SOL_SOCKET, force, &sz, sizeof sz) == 0)
        return 0;
    if (setopt(SOL_SOCKET, optname, &sz, sizeof sz) == 0)
        return 0;
    for (int fb : fallbacks)
        if (setopt(SOL_SOCKET, optname, &fb, sizeof fb) == 0)
            return 0;
    return -1;
}

int TAVOSock::non_block()
{
    int flags = ::fcntl(fd(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail("ioctlsocket");
    return 0;
}

int TAVOSock::wait_ready(short events, const timeval* tv)
{
    int ms = -1;
    if (tv) {
        long long t = static_cast<long long>(tv->tv_sec) * 1000 + (tv->tv_usec + 999) / 1000;
        ms = t < 0 ? 0 : (t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t));
    }
    pollfd p{fd(), events, 0};
    int n = ::poll(&p, 1, ms);
    return n < 0 ? -1 : (n == 0 ? 0 : 1);
}

// Upper bound on the time a stream may stall after part of a message went out.
static const int SHORT_WRITE_WAIT_MS = 5000;

int TAVOSock::send_all(struct iovec* iov, int iovcnt, int flags, const char* word)
{
    size_t total = 0, done = 0;
    for (int i = 0; i < iovcnt; ++i)
        total += iov[i].iov_len;
    int first = 0;
    while (done < total) {
        while (first < iovcnt && iov[first].iov_len == 0)
            ++first;
        msghdr mh{};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = static_cast<size_t>(iovcnt - first);
        ssize_t n = ::sendmsg(fd(), &mh, flags | MSG_NOSIGNAL);
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (done == 0)
                return fail(word);
            // Part of the message is on the stream: finish it or report the
            // broken stream; returning the short count would corrupt framing.
            if (err == EAGAIN || err == EWOULDBLOCK) {
                pollfd p{fd(), POLLOUT, 0};
                if (::poll(&p, 1, SHORT_WRITE_WAIT_MS) > 0)
                    continue;
            }
            TAVO::instance()->errmsgf(TAVO::EOP, "%s short write %zu of %zu: %d", word, done,
                                      total, err);
            errno = err;
            return -1;
        }
        done += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        while (left > 0 && first < iovcnt) {
            size_t step = left < iov[first].iov_len ? left : iov[first].iov_len;
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            left -= step;
            if (iov[first].iov_len == 0)
                ++first;
        }
    }
    return static_cast<int>(done);
}

int TAVOSock::recv_result(ssize_t n, const char* who, const char* word)
{
    if (n >= 0)
        return static_cast<int>(n);
    int err = errno;
    switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ESHUTDOWN:
    case EPIPE:
    case ENOTCONN:
        // A lost connection reads as the end of the stream.
        TAVO_TRACE(0x10, "%p %s::recv error %d\n", static_cast<void*>(this), who, err);
        errno = err;
        return 0;
    default:
        return fail(word);
    }
}

int TAVOSock::membership(int opt, unsigned int addr, unsigned int iface)
{
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(addr);
    mr.imr_interface.s_addr = htonl(iface);
    return setopt(IPPROTO_IP, opt, &mr, sizeof mr);
}

int TAVOSock::src_membership(bool add, unsigned int addr, unsigned int iface, unsigned int src)
{
    if (src == 0)
        return membership(add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, addr, iface);
    ip_mreq_source mr{};
    mr.imr_multiaddr.s_addr = htonl(addr);
    mr.imr_interface.s_addr = htonl(iface);
    mr.imr_sourceaddr.s_addr = htonl(src);
    return setopt(IPPROTO_IP, add ? IP_ADD_SOURCE_MEMBERSHIP : IP_DROP_SOURCE_MEMBERSHIP, &mr,
                  sizeof mr);
}
