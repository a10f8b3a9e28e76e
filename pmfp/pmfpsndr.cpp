// PMFPSender: opens the session's plug-in context and sends every message through the plug-in.
#include "pmfpsndr.h"

#include <string.h>

#include <mutex>

#include "pgm.h"
#include "pgmengin.h"
#include "pgmtsi.h"
#include "pmfperrb.h"
#include "pmfppctl.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

int fail(int code, const char* text) {
    TAVO::instance()->errmsg(code, text);
    return -1;
}

} // namespace

PMFPSender::PMFPSender(const char* pmfpstr) : m_context(0) {
    TAVO::snprintf(m_pmfpstr, sizeof(m_pmfpstr), "%s", pmfpstr != nullptr ? pmfpstr : "");
    memset(&m_pmfp_tsi, 0, sizeof(m_pmfp_tsi));
    m_pmfp_params.use_plugin = 0;
    m_pmfp_params.max_out_len = 0;
    m_pmfp_params.max_msg_len = 0;
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PMFPSender", static_cast<void*>(this));
}

PMFPSender::~PMFPSender() {
    close_context();
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PMFPSender", static_cast<void*>(this));
}

// The context is opened before the session starts, for the TSI the session
// will have (the source port is chosen here when the caller leaves it to the
// registry). So a refusal by the plug-in or by the limits check leaves no
// session behind, and a session that fails to start leaves no context. The
// framework lock keeps the chosen port free until PGMSender::init takes it.
int PMFPSender::init(unsigned short sport, unsigned short dport, unsigned int grp, unsigned int iface,
                     unsigned int endpt_addr, unsigned short endpt_port, unsigned int endpt_sndbuf) {
    std::lock_guard<TAVO> guard(*TAVO::instance());
    m_pmfp_params.use_plugin = 0;
    PGM* pgm = PGM::current();
    if (m_context || get_tsi() != nullptr || pgm == nullptr || !PGMEngine::instance()->inited())
        return PGMSender::init(sport, dport, grp, iface, endpt_addr, endpt_port, endpt_sndbuf);
    if (sport == 0 && (sport = pgm->free_sport()) == 0)
        return fail(PGM_EOP, "No free source port");
    unsigned int mtu = 0;
    if (get_param("src_mtu", mtu) < 0)
        return -1;
    m_pmfp_tsi = PMFPPluginCtl::tsi_of(PGMTSI(pgm->gsi(), sport, dport));
    if (open_context(mtu) < 0)
        return -1;
    if (PGMSender::init(sport, dport, grp, iface, endpt_addr, endpt_port, endpt_sndbuf) < 0) {
        close_context(); // keeps the session's error: a destroy failure is only logged
        m_pmfp_params.use_plugin = 0;
        return -1;
    }
    return 0;
}

int PMFPSender::open_context(unsigned int mtu) {
    m_pmfp_params.max_out_len = mtu;
    m_pmfp_params.max_msg_len = mtu;
    PMFPErrBuf err;
    if (PMFPPluginCtl::instance()->pmfp_new(&m_pmfp_tsi, PMFP_TYPE_SENDER, m_pmfpstr, &m_pmfp_params, err.buf()) ==
        -1) {
        m_pmfp_params.use_plugin = 0;
        TAVO::instance()->errmsgf(TAVO::EDL, "PMFP new error: %s", err.text());
        return -1;
    }
    m_context = 1;
    if (!m_pmfp_params.use_plugin)
        return 0;
    // Every output goes out as one message, and an input the plug-in may
    // leave as it is must fit one too.
    if (m_pmfp_params.max_out_len > mtu || m_pmfp_params.max_msg_len > mtu || m_pmfp_params.max_out_len == 0) {
        unsigned int out = m_pmfp_params.max_out_len, msg = m_pmfp_params.max_msg_len;
        close_context();
        m_pmfp_params.use_plugin = 0;
        TAVO::instance()->errmsgf(TAVO::ENOTVAL,
                                  "PMFP new error: plug-in limits max_msg_len %u, max_out_len %u exceed src_mtu %u",
                                  msg, out, mtu);
        return -1;
    }
    m_in.assign(m_pmfp_params.max_msg_len, 0);
    m_out.assign(m_pmfp_params.max_out_len, 0);
    return 0;
}

void PMFPSender::close_context() {
    if (!m_context)
        return;
    m_context = 0;
    PMFPErrBuf err;
    if (PMFPPluginCtl::instance()->pmfp_destroy(&m_pmfp_tsi, err.buf()) == -1)
        TAVO::instance()->logf("PMFP destroy error: %s\n", err.text());
}

void PMFPSender::wakeup() {}

int PMFPSender::pmfp_send(const char* data, unsigned int len) {
    struct iovec iov;
    iov.iov_base = const_cast<char*>(data);
    iov.iov_len = len;
    return pmfp_sendv(&iov, 1);
}

int PMFPSender::pmfp_sendv(const struct iovec* iov, unsigned int iovcnt) {
    std::lock_guard<TAVO> guard(*TAVO::instance());
    if (suspended())
        return fail(PGM_EBLOCK, "Send queue full");
    if (!m_pmfp_params.use_plugin)
        return PGMSender::sendv(iov, iovcnt);
    if (iovcnt > 0 && iov == nullptr)
        return fail(PGM_ENOTVAL, "No data to send");
    // Each element is checked before it is added, so the sum cannot wrap.
    const size_t max = m_pmfp_params.max_msg_len;
    size_t len = 0;
    for (unsigned int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len > max || (len += iov[i].iov_len) > max)
            return fail(PGM_ENOTVAL, "Send length too big");
        if (iov[i].iov_len > 0 && iov[i].iov_base == nullptr)
            return fail(PGM_ENOTVAL, "No data to send");
    }
    if (len == 0)
        return 0; // nothing to send, as without the plug-in
    // The application may have switched the plug-in on itself: staging
    // follows the limits in force.
    if (m_in.size() < max)
        m_in.resize(max);
    if (m_out.size() < m_pmfp_params.max_out_len)
        m_out.resize(m_pmfp_params.max_out_len);
    char* dst = m_in.data();
    for (unsigned int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len > 0)
            memcpy(dst, iov[i].iov_base, iov[i].iov_len);
        dst += iov[i].iov_len;
    }
    pmfp_buffer_t in = {m_in.data(), static_cast<unsigned int>(len)};
    pmfp_buffer_t out = {m_out.data(), static_cast<unsigned int>(m_out.size())};
    PMFPErrBuf err;
    if (PMFPPluginCtl::instance()->pmfp_send(&m_pmfp_tsi, &in, &out, err.buf()) == -1) {
        TAVO::instance()->errmsgf(TAVO::EDL, "PMFP send error: %s", err.text());
        return -1;
    }
    return send(out.data, out.len);
}
