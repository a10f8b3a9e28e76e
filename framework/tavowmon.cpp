// TAVOWebMonitor and TAVOWebHandler: accepting, reading, authenticating and answering one request.
#include "tavowmon.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tavodbug.h"

unsigned int TAVOWebHandler::s_idle_ms = 10000;

namespace {

// Send time-out of a page: the loop waits at most this long for a client
// that stops reading.
const int PAGE_SEND_TIMEOUT_S = 5;

// Accept failures that say nothing about the listening socket: the next
// readiness tries again.
bool transient_accept_error(int err)
{
    switch (err) {
    case EAGAIN:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EPERM:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TAVOWebMonitor

TAVOWebMonitor::TAVOWebMonitor()
{
    std::memset(&m_config, 0, sizeof m_config);
}

TAVOWebMonitor::~TAVOWebMonitor()
{
    close();
}

int TAVOWebMonitor::open(unsigned short port, unsigned int iface)
{
    tavo_wmon_config_t cfg = TAVO::instance()->wmon_config();
    cfg.port = port;
    cfg.iface = iface;
    return open(cfg);
}

int TAVOWebMonitor::open(const tavo_wmon_config_t& config)
{
    TAVO* t = TAVO::instance();
    if (is_open()) {
        t->errmsg(TAVO::ESTATE, "Web Monitor already open");
        return -1;
    }
    m_config = config;
    m_config.username[sizeof m_config.username - 1] = '\0';
    m_config.password[sizeof m_config.password - 1] = '\0';
    if (m_sock.open(config.port, config.iface, BACKLOG) < 0) {
        m_sock.close();
        return -1;
    }
    if (register_read(m_sock.handle()) < 0 || t->call_open_cb(m_sock.handle(), 4) == -1) {
        cancel();
        m_sock.close();
        if (t->error() == 0)
            t->errmsg(TAVO::ESOCK, "Web Monitor open callback refused");
        return -1;
    }
    t->logf("Web Monitor listening on %s.%d\n", TAVO::inet_ntoa(config.iface), static_cast<int>(config.port));
    return 0;
}

void TAVOWebMonitor::close()
{
    if (!is_open())
        return;
    cancel();
    TAVO::instance()->call_close_cb(m_sock.handle(), 4);
    m_sock.close();
}

TAVOWebHandler* TAVOWebMonitor::new_handler()
{
    TAVOWebHandler* h = new (std::nothrow) TAVOWebHandler(m_config, 2047);
    if (h == nullptr)
        TAVO::instance()->errmsg(TAVO::EMEM, "TAVOWebHandler");
    return h;
}

int TAVOWebMonitor::admit(unsigned int)
{
    return 1;
}

int TAVOWebMonitor::handle_read(unsigned int h)
{
    TAVO_ASSERT(h == m_sock.handle());
    // Several connections per readiness: a burst of clients must not wait in
    // the kernel's queue (whose overflow makes them retry only after seconds).
    for (int i = 0; i < ACCEPTS_PER_PASS && is_open(); ++i)
        if (accept_one() <= 0)
            break;
    return 0;
}

// 1 when a connection was taken (served or refused), 0 when none is waiting.
int TAVOWebMonitor::accept_one()
{
    unsigned int addr = 0;
    unsigned short port = 0;
    int fd = m_sock.accept(addr, port);
    if (fd < 0) {
        int err = errno;
        if (transient_accept_error(err))
            return 0;
        // The listening socket itself is broken: stop listening rather than
        // end every loop pass with the same error.
        TAVO::instance()->logf("Web Monitor accept failed (%d), monitor closed\n", err);
        close();
        return 0;
    }
    if (!admit(addr)) {
        refuse(fd, addr);
        return 1;
    }
    TAVOWebHandler* handler = new_handler();
    if (handler == nullptr) {
        ::close(fd);
        return 1;
    }
    TAVO_TRACE(0x1, "#a#Cob#con socket %u\n", static_cast<unsigned int>(fd));
    if (handler->open(static_cast<unsigned int>(fd)) < 0) {
        delete handler;
        return 1;
    }
    TAVO_TRACE(0x4, "wmon conn %s %d\n", TAVO::inet_ntoa(addr), static_cast<int>(port));
    return 1;
}

// A client the access list does not admit gets 403 and the connection closes.
void TAVOWebMonitor::refuse(int fd, unsigned int addr)
{
    TAVO::instance()->logf("Web Monitor refused %s: not in the access list\n", TAVO::inet_ntoa(addr));
    static const char page[] =
        "HTTP/1.0 403 Forbidden\r\nContent-type: text/html\r\n\r\n<html>\n<head><title>Error "
        "message</title></head>\n<body>\n<h1>Error 403: Forbidden</h1></body>\n</html>\n";
    ssize_t n = ::send(fd, page, sizeof page - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    ::close(fd);
}

// ---------------------------------------------------------------------------
// TAVOWebHandler

TAVOWebHandler::TAVOWebHandler(const tavo_wmon_config_t& config, int bufsz)
    : m_config(config), m_buf(nullptr), m_bufsz(bufsz > 0 ? bufsz : 1), m_len(0), m_timer(-1)
{
}

TAVOWebHandler::~TAVOWebHandler()
{
    cancel();
    if (m_sock.handle() != TAVOSock::NO_HANDLE) {
        TAVO::instance()->call_close_cb(m_sock.handle(), 3);
        m_sock.close();
    }
    delete[] m_buf;
}

int TAVOWebHandler::open(unsigned int h)
{
    m_sock.handle(h);
    m_buf = new (std::nothrow) char[static_cast<size_t>(m_bufsz) + 1];
    if (m_buf == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "TAVOWebHandler buffer");
        return -1;
    }
    if (register_read(h) < 0 || TAVO::instance()->call_open_cb(h, 1) == -1)
        return -1;
    m_timer = schedule(IDLE_TIMER, nullptr, s_idle_ms);
    return 0;
}

int TAVOWebHandler::handle_timeout(int type, const void*)
{
    if (type != IDLE_TIMER)
        return 0;
    m_timer = -1;
    TAVO_TRACE(0x4, "wmon idle connection closed\n");
    delete this;
    return 0;
}

int TAVOWebHandler::handle_read(unsigned int h)
{
    TAVO_ASSERT(h == m_sock.handle());
    int n = m_sock.recv(m_buf + m_len, m_bufsz - m_len, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0) {
        // The peer closed or the connection broke: only this one ends.
        delete this;
        return 0;
    }
    m_len += n;
    m_buf[m_len] = '\0';
    if (!request_complete(m_buf, m_len) && m_len < m_bufsz)
        return 0; // more of the request is on its way
    // The page goes out with blocking sends, bounded by a send time-out.
    int flags = fcntl(m_sock.fd(), F_GETFL);
    if (flags >= 0)
        fcntl(m_sock.fd(), F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{PAGE_SEND_TIMEOUT_S, 0};
    m_sock.setopt(SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    http_request_info_t info;
    char uri[URI_MAX];
    if (!request_complete(m_buf, m_len) || parse_request(m_buf, m_len, uri, sizeof uri, info) < 0)
        send_error(400, "Bad Request");
    else
        serve(info, uri);
    delete this;
    return 0;
}

int TAVOWebHandler::serve(http_request_info_t& info, const char* uri)
{
    if (info.method != GET)
        return send_error(501, "Not Implemented");
    TAVO_TRACE(0x4, " wmon URI:%s\n", uri);
    if (!authorized(info))
        return send_unauthorized();
    return generate_response(uri, info);
}

int TAVOWebHandler::authorized(const http_request_info_t& info) const
{
    if (m_config.username[0] == '\0')
        return 1;
    if (std::strncmp(info.auth, "Basic", 5) != 0 || info.auth[5] == '\0')
        return 0;
    const char* decoded = TAVO::base64_decode(info.auth + 6);
    char expect[sizeof m_config.username + sizeof m_config.password + 2];
    std::snprintf(expect, sizeof expect, "%s:%s", m_config.username, m_config.password);
    TAVO_TRACE(0x4, " wmon auth: %s -> %s\n", info.auth + 6, decoded ? decoded : "");
    return decoded != nullptr && std::strcmp(decoded, expect) == 0;
}

int TAVOWebHandler::send_ok(const char* type)
{
    return m_sock.sendf("HTTP/1.0 %d %s\r\nContent-Type: %s\r\n\r\n", 200, "OK", type) < 0 ? -1 : 0;
}

int TAVOWebHandler::send_error(int code, const char* reason)
{
    return m_sock.sendf("HTTP/1.0 %d %s\r\nContent-type: text/html\r\n\r\n<html>\n<head><title>Error "
                        "message</title></head>\n<body>\n<h1>Error %d: %s</h1></body>\n</html>\n",
                        code, reason, code, reason) < 0
               ? -1
               : 0;
}

int TAVOWebHandler::send_unauthorized()
{
    return m_sock.sendf("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"tavod realm\"\r\n\r\n"
                        "You are not authorized for this!\n") < 0
               ? -1
               : 0;
}
