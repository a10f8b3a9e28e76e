// PGMFECSendProc's tunnel hooks: opening the tunnel, moving queued packets into it, and the calls it makes back.
#include <new>

#include "pfsproc.h"
#include "pgmbuff.h"
#include "pgmsendr.h"
#include "pgmtunl.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// Time allowed for one connection attempt to the end point.
const unsigned int TUNNEL_CONN_TMO = 10000;

} // namespace

int PGMFECSendProc::open_tunnel() {
    m_tunl = new (std::nothrow) PGMTunneller;
    if (m_tunl == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMTunneller");
        return -1;
    }
    return m_tunl->init(this, m_params.endpt_addr, m_params.endpt_port, m_params.endpt_sndbuf, TUNNEL_CONN_TMO);
}

// Moves queued packets into the tunnel until it blocks (a datagram left
// pending, or the stream failed and was aborted).
int PGMFECSendProc::flush_aq_to_tunnel() {
    TAVO_ASSERT(m_tunl != nullptr);
    TAVO_ASSERT(!m_tunl->blocked());
    while (m_aq.size() > 0 && !m_tunl->blocked()) {
        PGMBuffer* front = m_aq.front();
        pgm_t* h = *front;
        const bool odata = h->type == PGM_ODATA && (h->opts & PGM_OPT_PARITY) == 0;
        if (m_params.adv_data == 1 && m_adv_data_stop && odata)
            break;
        m_stats.bytes_admit -= front->iplen();
        m_stats.msgs_admit -= 1;
        if (send_now(m_aq.dequeue(), 0) < 0)
            return -1;
    }
    return 0;
}

int PGMFECSendProc::tunnel_connected() {
    if (m_aq.size() > 0 && flush_aq_to_tunnel() < 0)
        return -1;
    if (m_conn != nullptr && m_conn_susp.load()) {
        TAVO_TRACE(0x2, "EV: %p @c %p resumed[tunnel connected]\n", (void*)this, (void*)m_conn);
        resume_sender();
    }
    return 0;
}

int PGMFECSendProc::flushed_tunnel_hook() {
    TAVO_ASSERT(m_tunl != nullptr);
    TAVO_ASSERT(!m_tunl->blocked());
    if (m_conn != nullptr && m_conn_susp.load() && m_aq.size() < m_params.admit_lwm) {
        resume_sender();
        return 0;
    }
    // The tunnel's write handler holds a frame on the processor, so the deletion
    // waits until it has returned.
    if (m_conn == nullptr && ready_to_go())
        self_destruct();
    return 0;
}

int PGMFECSendProc::is_tunnel_connected() const { return m_tunl != nullptr && m_tunl->connected(); }
int PGMFECSendProc::using_tunnel() const { return m_tunl != nullptr; }
