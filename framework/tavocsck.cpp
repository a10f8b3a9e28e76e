// TAVOConnectorSock: an outgoing TCP socket with bounded waits.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tavo.h"
#include "tavodbug.h"
#include "tavosock.h"

TAVOConnectorSock::TAVOConnectorSock()
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOConnectorSock", static_cast<void*>(this));
}

TAVOConnectorSock::~TAVOConnectorSock()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOConnectorSock", static_cast<void*>(this));
}

int TAVOConnectorSock::open(unsigned int addr, unsigned short port)
{
    if (TAVOSock::open(AF_INET, SOCK_STREAM, 0) < 0 || non_block() < 0)
        return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(addr);
    if (::connect(fd(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0)
        return 0;
    // In progress: completion shows as writability.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return fail("inet connect");
}

int TAVOConnectorSock::send(const void* buf, int len, int flags)
{
    ssize_t n = ::send(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    return n < 0 ? fail("send") : static_cast<int>(n);
}

int TAVOConnectorSock::recv(void* buf, int len, int flags)
{
    ssize_t n = ::recv(fd(), buf, len < 0 ? 0 : static_cast<size_t>(len), flags);
    return recv_result(n, "TAVOConnectorSock", "recv");
}

int TAVOConnectorSock::sendf(const char* format, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // A cut text would be sent as if whole: refuse it instead.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        TAVO::instance()->errmsg(TAVO::EOP, "TAVOConnectorSock::sendf too long");
        return -1;
    }
    iovec iov{buf, static_cast<size_t>(n)};
    return send_all(&iov, 1, 0, "send");
}

int TAVOConnectorSock::blocking_send(const void* buf, int len, const timeval* tv, int flags)
{
    if (tv) {
        int r = wait_ready(POLLOUT, tv);
        if (r < 0)
            return fail("blocking_send select");
        if (r == 0)
            return -2;
    }
    return send(buf, len, flags);
}

int TAVOConnectorSock::blocking_recv(void* buf, int len, const timeval* tv, int flags)
{
    if (tv) {
        int r = wait_ready(POLLIN, tv);
        if (r < 0)
            return fail("blocking_recv select");
        if (r == 0)
            return -2;
    }
    return recv(buf, len, flags);
}
