// PGMFECRecvProc: SPM requests for sessions heard without a usable SPM, and the end of a closed source's session.
#include "pfrproc.h"
#include "pfblock.h"
#include "pgmrecvr.h"
#include "pgm.h"
#include "pgmbuild.h"
#include "pgmnet.h"
#include "tavo.h"
#include "tavodbug.h"

int PGMFECRecvProc::schedule_spmr()
{
    if (m_spmr_id != -1 || !m_params.send_naks)
        return 0;
    unsigned int delay = random_backoff();
    if (delay < 1)
        delay = 1;
    m_spmr_id = schedule(PGM_SPMR_TIMER, nullptr, delay);
    if (m_spmr_id < 0) {
        m_spmr_id = -1;
        return -1;
    }
    return 0;
}

void PGMFECRecvProc::cancel_spmr()
{
    if (m_spmr_id != -1)
        cancel(m_spmr_id, nullptr);
    m_spmr_id = -1;
}

int PGMFECRecvProc::handle_spmr_timer()
{
    m_spmr_id = -1;
    if (!m_first_spm || m_tsi == nullptr)
        return 0;
    if (send_spmr(m_ctx, m_params, *m_tsi, m_data_src) < 0)
        return -1;
    return schedule_spmr();
}

// Unicast to the data's source (no path is known yet) and multicast to the
// group, where other receivers hear it and hold their own.
int PGMFECRecvProc::send_spmr(const PGMContextRef& ctx, const pgm_rparams_t& params, const PGMTSI& tsi,
                              unsigned int data_src)
{
    if (!ctx || !ctx->open())
        return 0; // the engine has closed: nothing to send through
    uint8_t pkt[PGM_HDR_LEN];
    uint32_t len = pgm_write_spmr(pkt, sizeof pkt, tsi);
    unsigned int own = ctx->iface_or_default(params.grp_iface);
    PGMNet& net = *ctx->net;
    if (data_src != 0 && net.send(params.nak_iface, data_src, params.nak_ttl, pkt, len, params.tos, 0) < 0) {
        if (TAVO::instance()->error() != TAVO::ESOCK)
            return -1;
        TAVO::instance()->logf("PGM receiver %s error in sending SPMR [%s]\n", PGM::tsi_ntoa(tsi),
                               TAVO::instance()->errmsg());
    }
    if (params.grp != 0 && net.send(own, params.grp, 1, pkt, len, params.tos, 0) < 0) {
        if (TAVO::instance()->error() != TAVO::ESOCK)
            return -1;
        TAVO::instance()->logf("PGM receiver %s error in multicasting SPMR [%s]\n", PGM::tsi_ntoa(tsi),
                               TAVO::instance()->errmsg());
    }
    TAVO_TRACE(0x20, "PGM SPMR sent to %x\n", data_src);
    return 0;
}

// Another receiver asked (or the source's own request looped back): this
// receiver's request waits a new back-off.
int PGMFECRecvProc::handle_spmr_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    if (!check_cksum(pgm, len)) {
        logf(3, "SPMR bad cksum %x, len %d from %s\n", pgm->cksum.get(), int(len), TAVO::inet_ntoa(src));
        cksum_error();
        return 0;
    }
    if (m_spmr_id == -1)
        return 0;
    cancel_spmr();
    return schedule_spmr();
}

int PGMFECRecvProc::handle_fin(unsigned int lead)
{
    if (!m_fin) {
        m_fin = 1;
        m_fin_lead = lead;
        logf(3, "source closing, last %x\n", lead);
    }
    return 0;
}

// Everything up to the source's last number is settled: in ordered mode
// delivery has passed it (records left can only be for numbers before the
// delivery's start), otherwise no record waits. The records and blocks are
// released, and the application told once.
int PGMFECRecvProc::check_finished()
{
    if (!m_fin || m_finished || m_first_spm || after(m_fin_lead, m_rxw_lead) || m_delvc.held() != 0)
        return 0;
    if (m_params.ord_delivery ? after(m_fin_lead + 1, m_delvc.del_sqn())
                              : m_select_naks.size() != 0 || m_parity_naks.size() != 0)
        return 0;
    m_finished = 1;
    cancel_spmr();
    drop_records();
    m_lead_blk = nullptr;
    while (PGMFECBlock* blk = m_store.undefine_any_one())
        PGMFECBlock::dealloc(blk);
    log(3, "source finished\n");
    if (m_conn != nullptr)
        m_conn->source_finished();
    return 0;
}
