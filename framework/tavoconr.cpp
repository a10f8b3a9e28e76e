// TAVOConnector: attempts, time-outs and reconnects of a non-blocking outgoing TCP connection; TAVOSvc's default open.
#include "tavoconr.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tavo.h"
#include "tavodbug.h"

int TAVOSvc::open(TAVOConnector*, unsigned int)
{
    return -1;
}

TAVOConnector::TAVOConnector()
    : m_svc(nullptr), m_conn(nullptr), m_addrs(nullptr), m_naddrs(0), m_cursor(0), m_state(IDLE),
      m_tmo_id(-1), m_recon_id(-1), m_params()
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOConnector", static_cast<void*>(this));
}

TAVOConnector::~TAVOConnector()
{
    TAVOHandler::cancel();
    m_tmo_id = m_recon_id = -1;
    delete[] m_addrs;
    m_addrs = nullptr;
    drop_socket();
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOConnector", static_cast<void*>(this));
}

const char* TAVOConnector::endpt_text() const
{
    static thread_local char buf[32];
    if (m_addrs == nullptr)
        return "?";
    std::snprintf(buf, sizeof buf, "%s.%d", TAVO::inet_ntoa(m_addrs[m_cursor].addr), m_addrs[m_cursor].port);
    return buf;
}

void TAVOConnector::cancel_timer(int& id)
{
    if (id != -1) {
        TAVOHandler::cancel(id, nullptr);
        id = -1;
    }
}

void TAVOConnector::drop_socket()
{
    if (m_conn != nullptr) {
        m_conn->close();
        delete m_conn;
        m_conn = nullptr;
    }
}

void TAVOConnector::stop_watching()
{
    if (m_conn != nullptr && m_conn->handle() != TAVOSock::NO_HANDLE) {
        TAVOHandler::cancel(m_conn->handle(), TAVOHandler::write);
        TAVOHandler::cancel(m_conn->handle(), TAVOHandler::read);
    }
    cancel_timer(m_tmo_id);
}

int TAVOConnector::open(TAVOSvc* svc, const tavo_endpt_t* addrs, unsigned int naddrs,
                        const tavo_connector_params_t& params)
{
    TAVO* tavo = TAVO::instance();
    if (m_state != IDLE) {
        tavo->errmsg(TAVO::EOP, "TAVOConnector::open with state != IDLE");
        return -1;
    }
    if (addrs == nullptr || naddrs == 0) {
        tavo->errmsg(TAVO::ENOTVAL, "TAVOConnector::open without end points");
        return -1;
    }
    tavo_endpt_t* copy = new (std::nothrow) tavo_endpt_t[naddrs];
    if (copy == nullptr) {
        tavo->errmsg(TAVO::EMEM, "tavo_endpt_t array");
        return -1;
    }
    std::memcpy(copy, addrs, naddrs * sizeof *addrs);
    delete[] m_addrs;
    m_addrs = copy;
    m_naddrs = naddrs;
    m_cursor = 0;
    m_svc = svc;
    m_params = params;
    return connect();
}

int TAVOConnector::connect()
{
    TAVO* tavo = TAVO::instance();
    if (m_state != IDLE || m_addrs == nullptr) {
        tavo->errmsgf(TAVO::EOP, "TAVOConnector::connect state(%d)", m_state);
        return -1;
    }
    // A reconnect still pending would fire during this attempt.
    cancel_timer(m_recon_id);
    cancel_timer(m_tmo_id);
    m_tmo_id = schedule(TMR_CONNECT, nullptr, m_params.conn_tmo);
    if (m_tmo_id < 0) {
        m_tmo_id = -1;
        return -1;
    }
    TAVO_TRACE(0x2, "%p CONNECTION timer %d %d\n", static_cast<void*>(this), m_tmo_id, (int)m_params.conn_tmo);
    m_conn = new (std::nothrow) TAVOConnectorSock;
    if (m_conn == nullptr) {
        cancel_timer(m_tmo_id);
        tavo->errmsg(TAVO::EMEM, "TAVOConnectorSock");
        return -1;
    }
    const tavo_endpt_t& ep = m_addrs[m_cursor];
    TAVO_TRACE(0x10, "%p connector connecting %d to %s.%d @c\n", static_cast<void*>(this), (int)m_cursor,
               TAVO::inet_ntoa(ep.addr), ep.port);
    if (m_conn->open(ep.addr, ep.port) < 0) {
        // Failed at once (no route, no descriptor): a socket in that state
        // would poll as "connected", so the attempt ends here and the next
        // one follows like after any failure, from a timer (never recursing).
        tavo->logf("TAVO connector connect returned error [%s]\n", tavo->errmsg());
        drop_socket();
        cancel_timer(m_tmo_id);
        m_cursor = (m_cursor + 1) % m_naddrs;
        m_recon_id = schedule(TMR_RECONNECT, nullptr, m_params.recon_tmo);
        if (m_recon_id < 0) {
            m_recon_id = -1;
            return -1;
        }
        return 0;
    }
    if (register_read(m_conn->handle()) < 0) {
        drop_socket();
        cancel_timer(m_tmo_id);
        return -1;
    }
    if (register_write(m_conn->handle()) < 0) {
        TAVOHandler::cancel(m_conn->handle(), TAVOHandler::read);
        drop_socket();
        cancel_timer(m_tmo_id);
        return -1;
    }
    m_state = CONNECTING;
    return 0;
}

int TAVOConnector::connect_error()
{
    int err = 0;
    int len = sizeof err;
    if (m_conn == nullptr)
        return ENOTCONN;
    if (m_conn->getopt(SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno != 0 ? errno : EINVAL;
    return err;
}

int TAVOConnector::attempt_failed(int err)
{
    TAVO_TRACE(0x10, "%p connector handle_read error %s\n", static_cast<void*>(this),
               TAVOSock::errmsg("connect", err));
    TAVO::instance()->logf("connection to %s received error [%s]\n", endpt_text(), TAVOSock::errmsg("connect", err));
    return handle_close(1);
}

int TAVOConnector::handle_write(unsigned int handle)
{
    if (m_state != CONNECTING) {
        TAVO::instance()->errmsgf(TAVO::EOP, "TAVOConnector::handle_write state(%d)", m_state);
        return -1;
    }
    return finish_attempt(handle);
}

// Nothing is read: bytes a server sends first belong to the service. A
// connecting socket turns readable when the attempt failed or when it
// succeeded and data arrived; waiting for writability in the latter case
// would never end (the loop serves the read registration first each pass),
// so the socket error decides here too, whatever flag bit 0 says.
int TAVOConnector::handle_read(unsigned int handle)
{
    if (m_state != CONNECTING) {
        TAVO::instance()->errmsgf(TAVO::EOP, "TAVOConnector::handle_read state(%d)", m_state);
        return -1;
    }
    TAVO_TRACE(0x10, "%p connector handle_read @c read len %d\n", static_cast<void*>(this), 0);
    return finish_attempt(handle);
}

// Writable or readable does not mean "connected" on Linux: the socket error
// and the peer's address tell.
int TAVOConnector::finish_attempt(unsigned int handle)
{
    int err = connect_error();
    unsigned int addr = 0;
    unsigned short port = 0;
    if (err == 0 && m_conn->peername(addr, port) < 0)
        err = ENOTCONN;
    if (err != 0)
        return attempt_failed(err);
    stop_watching();
    TAVO::instance()->logf("connection to %s succeeded\n", endpt_text());
    return connected(handle);
}

int TAVOConnector::connected(unsigned int handle)
{
    m_state = CONNECTED;
    if (m_svc == nullptr)
        return -1;
    // Last: the service may delete this connector inside open.
    return m_svc->open(this, handle);
}

int TAVOConnector::handle_timeout(int type, const void*)
{
    // The timer that fired is gone: forget its id before anything else.
    if (type == TMR_CONNECT)
        m_tmo_id = -1;
    else if (type == TMR_RECONNECT)
        m_recon_id = -1;
    if (type == TMR_RECONNECT && m_state == IDLE)
        return connect();
    if (type == TMR_CONNECT && m_state == CONNECTING) {
        TAVO_TRACE(0x2, "%p CONNECTION timer %d expired @c\n", static_cast<void*>(this), type);
        TAVO::instance()->logf("connection to %s timed out\n", endpt_text());
        return handle_close(1);
    }
    TAVO::instance()->errmsgf(TAVO::EOP, "TAVOConnector::handle_timeout id(%d), state(%d)", type, m_state);
    return -1;
}

int TAVOConnector::handle_close(int reconnect)
{
    if (m_state == CONNECTING)
        stop_watching();
    cancel_timer(m_tmo_id);
    cancel_timer(m_recon_id);
    drop_socket();
    m_state = IDLE;
    if (!reconnect || m_naddrs == 0)
        return 0;
    m_cursor = (m_cursor + 1) % m_naddrs;
    if (m_params.recon_tmo == 0)
        return connect();
    m_recon_id = schedule(TMR_RECONNECT, nullptr, m_params.recon_tmo);
    if (m_recon_id < 0) {
        m_recon_id = -1;
        return -1;
    }
    TAVO_TRACE(0x2, "%p RECONNECT_DELAY timer %d %d\n", static_cast<void*>(this), m_recon_id,
               (int)m_params.recon_tmo);
    return 0;
}
