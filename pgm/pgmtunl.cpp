// PGMTunneller: the tunnel connection's life (connect, hand-over, bytes from the end point, abort and reconnect).
#include "pgmtunl.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "pfsproc.h"
#include "pgm.h"
#include "tavo.h"
#include "tavodbug.h"

PGMTunneller::PGMTunneller()
    : m_conn(nullptr), m_proc(nullptr), m_state(IDLE), m_params(), m_msg(), m_msg_offset(0), m_msg_len(0),
      m_id_cnt(1), m_writing(0)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMTunneller", static_cast<void*>(this));
}

PGMTunneller::~PGMTunneller()
{
    TAVOHandler::cancel();
    if (m_conn != nullptr) {
        TAVO::instance()->call_close_cb(m_conn->handle(), TAVOHandler::read);
        if (m_writing)
            TAVO::instance()->call_close_cb(m_conn->handle(), TAVOHandler::write);
        // The connector owns and closes the socket (m_connector's destructor).
        m_conn->handle(TAVOSock::NO_HANDLE);
        delete m_conn;
        m_conn = nullptr;
    }
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMTunneller", static_cast<void*>(this));
}

int PGMTunneller::init(PGMFECSendProc* proc, unsigned int peer_addr, unsigned short peer_port, unsigned int sbuff,
                       unsigned int tmo)
{
    m_proc = proc;
    m_params.sndbuf = sbuff;
    const PGMContext& ctx = proc->context();
    m_params.udp_mcast_port = ctx.open() ? ctx.net->udp_mcast_port() : 0;
    tavo_endpt_t ep{peer_addr, peer_port};
    tavo_connector_params_t cp{0, tmo, RECON_TMO};
    return m_connector.open(this, &ep, 1, cp);
}

int PGMTunneller::open(TAVOConnector*, unsigned int h)
{
    TAVO* tavo = TAVO::instance();
    if (m_state != IDLE) {
        tavo->errmsgf(TAVO::EOP, "PGMTunneller::open state(%d)", m_state);
        return -1;
    }
    m_conn = new (std::nothrow) TAVOConnSock;
    if (m_conn == nullptr) {
        tavo->errmsg(TAVO::EMEM, "TAVOConnSock in PGMTunneller");
        return -1;
    }
    m_conn->handle(h);
    if (m_params.sndbuf != 0 && m_conn->sndbuf(static_cast<int>(m_params.sndbuf)) < 0)
        tavo->logf("PGM tunnel send buffer %u not set [%s]\n", m_params.sndbuf, tavo->errmsg());
    if (register_read(h) < 0) {
        m_conn->handle(TAVOSock::NO_HANDLE);
        delete m_conn;
        m_conn = nullptr;
        return -1;
    }
    tavo->call_open_cb(h, TAVOHandler::read);
    m_state = SENDING;
    // The processor may end the session inside (its sender's wakeup): the
    // frame on it holds the deletion until this call has returned.
    TAVODefer::Frame in_proc(m_proc->defer());
    int rc = m_proc->tunnel_connected();
    // A stream that failed during the flush was aborted and is being re-made.
    return rc < 0 && m_state != SENDING ? 0 : rc;
}

int PGMTunneller::handle_timeout(int, const void*)
{
    return -1;
}

int PGMTunneller::handle_read(unsigned int)
{
    if (m_conn == nullptr)
        return 0;
    char buf[1024];
    int n = m_conn->recv(buf, sizeof buf, 0);
    if (n > 0) {
        TAVO::instance()->logf("PGM tunnel server sent %d bytes of data\n", n);
        return 0;
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
        return 0;
    return abort(err, "tunnel server disconnected");
}

void PGMTunneller::unwatch_writes()
{
    if (m_writing && m_conn != nullptr) {
        TAVOHandler::cancel(m_conn->handle(), TAVOHandler::write);
        TAVO::instance()->call_close_cb(m_conn->handle(), TAVOHandler::write);
    }
    m_writing = 0;
}

int PGMTunneller::watch_writes()
{
    if (m_writing)
        return 0;
    if (register_write(m_conn->handle()) < 0)
        return -1;
    m_writing = 1;
    TAVO::instance()->call_open_cb(m_conn->handle(), TAVOHandler::write);
    return 0;
}

int PGMTunneller::abort(int e, const char* msg)
{
    TAVO* tavo = TAVO::instance();
    if (e != 0)
        tavo->logf("PGMTunneller aborted [%s:%s]\n", msg, std::strerror(e));
    else
        tavo->logf("PGMTunneller aborted [%s]\n", msg);
    if (m_state == SENDING && m_conn != nullptr) {
        TAVOHandler::cancel(m_conn->handle(), TAVOHandler::read);
        tavo->call_close_cb(m_conn->handle(), TAVOHandler::read);
        unwatch_writes();
    }
    if (m_conn != nullptr) {
        m_conn->handle(TAVOSock::NO_HANDLE);
        delete m_conn;
        m_conn = nullptr;
    }
    m_writing = 0;
    m_state = IDLE;
    m_msg_len = m_msg_offset = 0;
    // The connector closes the socket and reconnects after its delay.
    return m_connector.handle_close(1);
}
