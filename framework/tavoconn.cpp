// TAVOAcceptSock and TAVOConnSock: the listening and the connected TCP socket.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

#include "tavo.h"
#include "tavodbug.h"
#include "tavosock.h"

int TAVOAcceptSock::open(unsigned short port, unsigned int iface, int backlog)
{
    if (TAVOSock::open(AF_INET, SOCK_STREAM, 0) < 0)
        return -1;
    int on = 1;
    // Address reuse only shortens restarts after TIME_WAIT; its failure is
    // harmless.
    ::setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(iface);
    if (::bind(fd(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0)
        return fail("accept bind");
    if (::listen(fd(), backlog) < 0)
        return fail("listen");
    return non_block();
}

int TAVOAcceptSock::accept(unsigned int& addr, unsigned short& port)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    // Linux does not pass O_NONBLOCK on to accepted sockets: ask for it.
    int h = ::accept4(fd(), reinterpret_cast<sockaddr*>(&sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (h < 0)
        return fail("accept");
    addr = ntohl(sin.sin_addr.s_addr);
    port = ntohs(sin.sin_port);
    return h;
}

TAVOConnSock::TAVOConnSock()
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOConnSock", static_cast<void*>(this));
}

TAVOConnSock::~TAVOConnSock()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOConnSock", static_cast<void*>(this));
}

int TAVOConnSock::send(const void* buf, int len, int flags)
{
    ssize_t n = ::send(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    return n < 0 ? fail("send") : static_cast<int>(n);
}

int TAVOConnSock::send_some(const struct iovec* iov, int iovcnt)
{
    msghdr mh{};
    mh.msg_iov = const_cast<struct iovec*>(iov);
    mh.msg_iovlen = iovcnt < 0 ? 0 : static_cast<size_t>(iovcnt);
    for (;;) {
        ssize_t n = ::sendmsg(fd(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return fail("send");
    }
}

int TAVOConnSock::sendf(const char* format, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        TAVO::instance()->errmsg(TAVO::EOP, "TAVOConnSock::sendf too long");
        return -1;
    }
    iovec iov{buf, static_cast<size_t>(n)};
    return send_all(&iov, 1, 0, "send");
}

namespace {

// Builds the binary message of sendt. Every item is checked against the room
// left, so no tape can write past the buffer.
class Tape {
public:
    enum { SIZE = 2048 };
    // 0 on success, else the error text.
    const char* build(const char* format, va_list ap)
    {
        int count = -1;  // pending "*" count, -1 when none
        for (const char* p = format; *p; ++p) {
            switch (*p) {
            case '*':
                count = va_arg(ap, int);
                if (count < 0 || count > room())
                    return "sendt mult too long";
                break;
            case 'b':
                if (count >= 0) {
                    const void* src = va_arg(ap, const void*);
                    if (count > 0 && !src)
                        return "sendt null bytes";
                    if (!put(src, static_cast<size_t>(count)))
                        return "sendt mult too long";
                    count = -1;
                } else {
                    unsigned char b = static_cast<unsigned char>(va_arg(ap, int));
                    if (!put(&b, 1))
                        return "sendt too long";
                }
                break;
            case 'l': {
                // Four bytes exactly, as they lie in memory: callers pass a
                // 32-bit value (long is 8 bytes here).
                uint32_t v = va_arg(ap, uint32_t);
                if (!put(&v, 4))
                    return "sendt too long";
                break;
            }
            case 's': {
                uint16_t v = static_cast<uint16_t>(va_arg(ap, int));
                if (!put(&v, 2))
                    return "sendt too long";
                break;
            }
            default:
                return "sendt wrong tape";
            }
        }
        return count >= 0 ? "sendt mult wrong" : nullptr;
    }
    char* data() { return m_buf; }
    size_t size() const { return m_len; }

private:
    int room() const { return SIZE - static_cast<int>(m_len); }
    bool put(const void* src, size_t n)
    {
        if (n > static_cast<size_t>(room()))
            return false;
        if (n)
            std::memcpy(m_buf + m_len, src, n);
        m_len += n;
        return true;
    }
    char m_buf[SIZE];
    size_t m_len = 0;
};

} // namespace

int TAVOConnSock::sendt(const char* format, ...)
{
    Tape tape;
    va_list ap;
    va_start(ap, format);
    const char* err = tape.build(format ? format : "", ap);
    va_end(ap);
    if (err) {
        TAVO::instance()->errmsg(TAVO::EOP, err);
        return -1;
    }
    if (tape.size() == 0)
        return send(tape.data(), 0, 0);
    iovec iov{tape.data(), tape.size()};
    return send_all(&iov, 1, 0, "send");
}

int TAVOConnSock::sendv(const struct iovec* iov, int iovcnt)
{
    if (iovcnt < 0 || (iovcnt > 0 && !iov)) {
        errno = EINVAL;
        return fail("sendv");
    }
    // send_all advances the descriptors, so work on a copy: up to 5 on the
    // stack, more on the heap.
    iovec local[5];
    std::vector<iovec> heap;
    iovec* work = local;
    if (iovcnt > 5) {
        try {
            heap.resize(static_cast<size_t>(iovcnt));
        } catch (const std::bad_alloc&) {
            TAVO::instance()->errmsg(TAVO::EMEM, "WSABUF for TAVOConnSock::sendv");
            return -1;
        }
        work = heap.data();
    }
    if (iovcnt > 0)
        std::memcpy(work, iov, sizeof(iovec) * static_cast<size_t>(iovcnt));
    return send_all(work, iovcnt, 0, "sendv");
}

int TAVOConnSock::recv(void* buf, int len, int flags)
{
    ssize_t n = ::recv(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags);
    return recv_result(n, "TAVOConnSock", "recv");
}

int TAVOConnSock::recvv(const struct iovec* iov, int iovcnt)
{
    msghdr mh{};
    mh.msg_iov = const_cast<iovec*>(iov);
    mh.msg_iovlen = iovcnt < 0 ? 0 : static_cast<size_t>(iovcnt);
    ssize_t n = ::recvmsg(fd(), &mh, 0);
    return recv_result(n, "TAVOConnSock", "recvv");
}

int TAVOConnSock::tcpnodelay(int on)
{
    if (::setsockopt(fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        return fail("TCP_NODELAY");
    return 0;
}
