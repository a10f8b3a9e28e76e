// PMFPReceiver: opens the session's plug-in context and restores every delivered message through the plug-in.
#include "pmfprecv.h"

#include <string.h>

#include "pgmtsi.h"
#include "pmfperrb.h"
#include "pmfppctl.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// Limits a receiving context starts with; the plug-in may change them.
const unsigned int DEFAULT_LEN = 1500;
// Room beyond max_out_len in each output buffer.
const unsigned int OUT_SLACK = 2;

} // namespace

PMFPReceiver::PMFPReceiver(const char* pmfpstr, const PGMTSI& tsi, int use_plugin)
    : PGMReceiver(tsi), m_context(0) {
    TAVO::snprintf(m_pmfpstr, sizeof(m_pmfpstr), "%s", pmfpstr != nullptr ? pmfpstr : "");
    m_pmfp_params.use_plugin = use_plugin;
    m_pmfp_params.max_out_len = DEFAULT_LEN;
    m_pmfp_params.max_msg_len = DEFAULT_LEN;
    m_pmfp_tsi = PMFPPluginCtl::tsi_of(tsi);
    if (use_plugin)
        open_context();
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PMFPReceiver", static_cast<void*>(this));
}

PMFPReceiver::~PMFPReceiver() {
    if (m_context) {
        PMFPErrBuf err;
        if (PMFPPluginCtl::instance()->pmfp_destroy(&m_pmfp_tsi, err.buf()) == -1)
            TAVO::instance()->logf("PMFP destroy error: %s\n", err.text());
    }
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PMFPReceiver", static_cast<void*>(this));
}

void PMFPReceiver::open_context() {
    PMFPPluginCtl* ctl = PMFPPluginCtl::instance();
    PMFPErrBuf err;
    if (ctl->pmfp_new(&m_pmfp_tsi, PMFP_TYPE_RECEIVER, m_pmfpstr, &m_pmfp_params, err.buf()) == -1) {
        TAVO::instance()->logf("PMFP receiver new error: %s\n", err.text());
        m_pmfp_params.use_plugin = 0;
        return;
    }
    m_context = 1;
    // Every message gets an output buffer of max_out_len bytes: a limit
    // beyond any message would make each delivery a huge allocation.
    if (m_pmfp_params.use_plugin && m_pmfp_params.max_out_len > PMFP_MAX_RECV_LEN) {
        TAVO::instance()->logf("PMFP receiver new error: max_out_len %u exceeds %u\n", m_pmfp_params.max_out_len,
                               PMFP_MAX_RECV_LEN);
        PMFPErrBuf derr;
        if (ctl->pmfp_destroy(&m_pmfp_tsi, derr.buf()) == -1)
            TAVO::instance()->logf("PMFP destroy error: %s\n", derr.text());
        m_context = 0;
        m_pmfp_params.use_plugin = 0;
    }
}

int PMFPReceiver::data_received(unsigned int sqn, PGMBuffer* buff) {
    if (!m_pmfp_params.use_plugin)
        return pmfp_data_received(sqn, buff);
    if (m_pmfp_params.max_out_len > PMFP_MAX_RECV_LEN) {
        PGMBuffer::dealloc(buff);
        return restore_failed(sqn, "max_out_len too large");
    }
    const unsigned int cap = m_pmfp_params.max_out_len + OUT_SLACK;
    PGMBuffer* out_buff = PGMBuffer::alloc(cap);
    if (out_buff == nullptr) {
        // Offered again later: memory may come back.
        TAVO::instance()->errmsg(TAVO::EMEM, "PMFPReceiver::data_received");
        PGMBuffer::dealloc(buff);
        return -1;
    }
    out_buff->rptr(out_buff->store());
    pmfp_buffer_t in = {reinterpret_cast<char*>(buff->rptr()), buff->rlen()};
    pmfp_buffer_t out = {reinterpret_cast<char*>(out_buff->store()), cap};
    PMFPErrBuf err;
    const int r = PMFPPluginCtl::instance()->pmfp_recv(&m_pmfp_tsi, &in, &out, err.buf());
    PGMBuffer::dealloc(buff);
    if (r == -1) {
        PGMBuffer::dealloc(out_buff);
        return restore_failed(sqn, err.text());
    }
    out_buff->rlen(out.len);
    return pmfp_data_received(sqn, out_buff);
}

// Returning -1 here would have delivery control offer the same bytes again,
// fail again, and stall an ordered session for good: the message is lost
// instead, and the application hears so once.
int PMFPReceiver::restore_failed(unsigned int sqn, const char* why) {
    TAVO* t = TAVO::instance();
    char tsi[64];
    t->logf("PGM receiver %s PMFP recv error: %s (message %u reported lost)\n",
            get_tsi() != nullptr ? get_tsi()->str(tsi, sizeof(tsi)) : "-", why, sqn);
    t->errmsgf(TAVO::EDL, "PMFP recv error: %s", why);
    return notify_nak_failure(sqn);
}

int PMFPReceiver::pmfp_data_received(unsigned int, PGMBuffer* buff) {
    PGMBuffer::dealloc(buff);
    return 0;
}
