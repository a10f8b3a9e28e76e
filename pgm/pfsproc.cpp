// PGMFECSendProc: opening, closing, the ODATA path, the final send step, timer dispatch, rates and parameters.
#include "pfsproc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "pfblock.h"
#include "pgm.h"
#include "pgmbuild.h"
#include "pgmbuff.h"
#include "pgmbwmgr.h"
#include "pgmengin.h"
#include "pgmsendr.h"
#include "pgmtsi.h"
#include "pgmtunl.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

// The registry reaches processors through these (pgm_install_sproc_dispatch).
int dispatch_pckt(PGMFECSendProc* proc, pgm_t* hdr, unsigned int rlen, unsigned int src) {
    TAVODefer::Frame frame(proc->defer());
    return proc->process_pckt(hdr, rlen, src);
}

void dispatch_delete(PGMFECSendProc* proc) {
    // The registry has already taken it out of its map. Closed inside one of
    // the processor's own calls, it goes when that call returns.
    proc->forget_registration();
    proc->self_destruct();
}

bool is_odata_data(pgm_t* h) { return h->type == PGM_ODATA && (h->opts & PGM_OPT_PARITY) == 0; }

// Cancels a timer held in an id field and clears the field.
void cancel_id(TAVOHandler* h, int& id) {
    if (id != -1) {
        h->cancel(id, nullptr);
        id = -1;
    }
}

} // namespace

void pgm_install_sproc_dispatch() { PGM::set_sproc_dispatch(dispatch_pckt, dispatch_delete); }

// ---------------------------------------------------------------- life cycle

PGMFECSendProc::PGMFECSendProc()
    : m_store(1024), m_conn(nullptr), m_tsi(nullptr), m_admit_id(-1), m_spm_id(-1), m_adv_id(-1),
      m_ihb_id(-1), m_spm_rpt_id(-1), m_lru_adv_id(-1), m_txw_lead(0), m_txw_trail(0), m_txw_inc(0),
      m_spm_sqn(1), m_next_sqn(0), m_frag_first(0), m_admit_tmo(0), m_params(),
      m_ihb_ivl(0), m_conn_susp(0), m_sent_data(0), m_adv_data_stop(0), m_stats(), m_curr_blk(nullptr),
      m_tunl(nullptr), m_pgmcc(), m_pparity(), m_registered(0), m_reserved_mem(0), m_ctx(pgm_no_context()) {
    m_lead_tsp = m_trail_tsp = m_next_trail_tsp = TAVOTimers::current_sec();
    m_pparity.admit_id = -1;
    m_pgmcc.send_id = -1;
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMFECSendProc", (void*)this);
}

void PGMFECSendProc::release_queue(PGMFECAQ& q, const char* what) {
    if (q.size() > 0)
        logf(3, "done. WARNING: %s(%d) not empty\n", what, q.size());
    // Each packet's hold ends with it (a queued ODATA stays with its block).
    while (q.size() > 0)
        q.dequeue();
}

PGMFECSendProc::~PGMFECSendProc() {
    TAVOHandler::cancel();
    if (m_registered && m_ctx->sources != nullptr && m_tsi != nullptr)
        m_ctx->sources->deregister_sproc(this, m_tsi, m_tsi->sport());
    m_registered = 0;
    // Queues before blocks: a queued ODATA is the block's buffer.
    release_queue(m_aq, "admission queue");
    if (m_pparity.aq != nullptr) {
        release_queue(*m_pparity.aq, "proactive parity admission queue");
        delete m_pparity.aq;
        m_pparity.aq = nullptr;
    }
    while (PGMFECBlock* blk = m_store.undefine_any_one())
        PGMFECBlock::dealloc(blk);
    m_curr_blk = nullptr;
    if (m_tsi != nullptr) {
        char frag[4][256];
        snprintf(frag[0], sizeof frag[0], ", data %u->%u", m_stats.msgs_sent, m_stats.bytes_sent);
        frag[1][0] = frag[2][0] = frag[3][0] = '\0';
        if (m_stats.nak_pckts_rcved > 0)
            snprintf(frag[1], sizeof frag[1], ", nak %u->%u/%u->%u", m_stats.parity_nak_pckts_rcved,
                     m_stats.parity_naks_rcved, m_stats.nak_pckts_rcved, m_stats.naks_rcved);
        if (m_stats.naks_ignored > 0)
            snprintf(frag[2], sizeof frag[2], ", ignore %u/%u", m_stats.parity_naks_ignored, m_stats.naks_ignored);
        if (m_stats.msgs_retrans > 0)
            snprintf(frag[3], sizeof frag[3], ", rx %u->%u/%u->%u", m_stats.parity_msgs_retrans,
                     m_stats.parity_bytes_retrans, m_stats.msgs_retrans, m_stats.bytes_retrans);
        char line[2048];
        snprintf(line, sizeof line, "done%s%s%s%s%s\n", m_params.pgmcc ? ", [PGMCC]" : "", frag[0], frag[1],
                 frag[2], frag[3]);
        log(3, line);
        delete m_tsi;
        m_tsi = nullptr;
    }
    delete m_tunl;
    m_tunl = nullptr;
    if (m_reserved_mem > 0) {
        if (m_ctx->bwmgr != nullptr)
            m_ctx->bwmgr->release_mem(m_reserved_mem);
        m_reserved_mem = 0;
    }
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMFECSendProc", (void*)this);
}

// At least one byte: the increment divides in the PGMCC increase, and 0
// would stall the bucket for good.
unsigned int PGMFECSendProc::token_incr_for(unsigned int rate) const {
    unsigned int incr = (rate / 8) / (m_params.admit_cps == 0 ? 1 : m_params.admit_cps);
    return incr == 0 ? 1 : incr;
}

int PGMFECSendProc::open(PGMSender* conn, PGMTSI* tsi, const pgm_sparams_t& params,
                         const PGMContextRef& ctx) {
    TAVO* tavo = TAVO::instance();
    if (ctx)
        m_ctx = ctx;
    m_conn = conn;
    m_params = params;
    // Everything below divides by these.
    if (m_params.admit_cps == 0 || m_params.admit_cps > 1000) {
        tavo->errmsg(TAVO::ENOTVAL, "admit_cps must be 1 to 1000");
        return -1;
    }
    if (m_params.fec_tgsz == 0) {
        tavo->errmsg(TAVO::ENOTVAL, "fec_tgsz must not be 0");
        return -1;
    }
    if (tsi == nullptr) {
        tavo->errmsg(TAVO::ENOTVAL, "PGMFECSendProc::open: no TSI");
        return -1;
    }
    m_admit_tmo = 1000 / m_params.admit_cps;
    m_ihb_ivl = m_params.spm_ihb_min;
    unsigned int data_incr = token_incr_for(m_params.txw_max_rte);
    // The sender turns PGMCC off for a tunnelled session.
    TAVO_ASSERT(m_params.endpt_addr == 0 || m_params.pgmcc == 0);
    if (m_params.fec_pro_parity > 0 && m_params.fec_delayed_pro_parity > 0) {
        if (m_params.endpt_addr != 0) {
            tavo->errmsg(TAVO::ENOTVAL, "can not use both TCP tunnelling and proactive parity");
            return -1;
        }
        if (m_params.pgmcc) {
            tavo->errmsg(TAVO::ENOTVAL, "can not use both PGMCC and proactive parity");
            return -1;
        }
        m_pparity.aq = new (std::nothrow) PGMFECAQ;
        if (m_pparity.aq == nullptr) {
            tavo->errmsg(TAVO::EMEM, "PGMAQ for proactive parity");
            return -1;
        }
        double d = static_cast<double>(m_params.fec_tgsz) / (m_params.fec_tgsz + m_params.fec_pro_parity);
        unsigned int data_rate = static_cast<unsigned int>(m_params.txw_max_rte * d);
        unsigned int parity_rate = static_cast<unsigned int>(m_params.txw_max_rte * (1.0 - d));
        m_pparity.max_rate = parity_rate;
        m_pparity.bucket.reset(token_incr_for(parity_rate), m_params.admit_cps);
        m_pparity.admit_id = -1;
        data_incr = token_incr_for(data_rate);
        TAVO_TRACE(0x40, "%p proactive parity rate %u data(%.3f%%,%u) parity(%.3f%%,%u)\n", (void*)this,
                   m_params.txw_max_rte, d, data_rate, 1.0 - d, parity_rate);
        TAVO_TRACE(0x40, "%p proactive parity admit tmo %d, token_incr %d\n", (void*)this, m_admit_tmo,
                   m_pparity.bucket.incr());
    }
    if (m_params.pgmcc) {
        data_incr = token_incr_for(m_params.txw_min_rte);
        m_pgmcc.T_acker = 0.0;
        m_pgmcc.send_id = -1;
        m_pgmcc.acker_rtt_avg = 1;
        m_pgmcc.acker_addr = m_params.pgmcc_init_acker;
        m_pgmcc.min_token_incr = data_incr;
        m_pgmcc.max_token_incr = token_incr_for(m_params.txw_max_rte);
    }
    m_aq_bucket.reset(data_incr, m_params.admit_cps);
    TAVO_TRACE(0x840, "%p admit tmo %d, token_incr %d\n", (void*)this, m_admit_tmo, m_aq_bucket.incr());
    TAVO_TRACE(0x400, "FEC: %p tgsz %d, pro_parity %d\n", (void*)this, m_params.fec_tgsz, m_params.fec_pro_parity);
    m_spm_id = schedule(SEND_TMR_SPM, nullptr, m_params.spm_ivl);
    if (m_spm_id < 0) {
        m_spm_id = -1;
        return -1;
    }
    if (m_params.endpt_addr != 0 && open_tunnel() < 0)
        return -1;
    if (m_ctx->sources == nullptr) {
        tavo->errmsg(TAVO::ENOTINIT, "Engine not initialized");
        return -1;
    }
    if (m_ctx->sources->register_sproc(this, tsi, tsi->sport()) < 0)
        return -1;
    m_registered = 1;
    m_tsi = tsi;
    log(3, "source created\n");
    m_reserved_mem = PGMBWMgr::window_mem(m_params.txw_secs, m_params.txw_max_rte);
    if (m_ctx->bwmgr != nullptr)
        m_ctx->bwmgr->reserve_mem(m_reserved_mem);
    else
        m_reserved_mem = 0;
    // Receivers learn the path and the (empty) window before the first
    // ODATA, so that they can ask for it if it is lost.
    for (int i = 0; i < kInitSpms; ++i)
        if (send_spm() < 0)
            log(3, "initial SPM not sent\n");
    return 0;
}

int PGMFECSendProc::ready_to_go() const {
    return window_at_rest() && m_adv_id == -1 && m_aq.size() == 0;
}

int PGMFECSendProc::closing_conn() {
    TAVODefer::Frame frame(m_defer);
    m_conn = nullptr;
    // Receivers learn that the session ends: an SPM with OPT_FIN now, and on
    // every SPM while the processor lingers for repairs.
    m_fin = 1;
    if (m_announced && send_fin_spm() < 0)
        log(3, "FIN SPM not sent\n");
    if (m_params.adv_lru) {
        unsigned int now = TAVOTimers::current_sec();
        unsigned int cutoff = now > m_params.txw_secs ? now - m_params.txw_secs : 0;
        if (m_aq.size() == 0 && (m_lead_tsp < cutoff || m_txw_lead == m_txw_trail)) {
            self_destruct();
            return 0;
        }
        if (m_lru_adv_id == -1) {
            m_lru_adv_id = schedule(SEND_TMR_LRU_ADV, nullptr, 100);
            if (m_lru_adv_id < 0) {
                m_lru_adv_id = -1;
                return -1;
            }
        }
        return 0;
    }
    if (ready_to_go())
        self_destruct();
    return 0;
}

// Called last by whoever calls it: the application may delete its sender,
// and with it this processor, inside wakeup().
int PGMFECSendProc::resume_sender() {
    m_conn_susp.store(0);
    if (m_conn == nullptr)
        return 0;
    m_conn->set_conn_susp(0);
    TAVO::instance()->wakeup();
    TAVO_TRACE(0x2, "EV: %p @c %p resumed\n", (void*)this, (void*)m_conn);
    m_conn->wakeup();
    return 0;
}

// ---------------------------------------------------------------- ODATA path

int PGMFECSendProc::data(PGMBufRef owned, uint32_t offset, uint32_t total) {
    TAVODefer::Frame frame(m_defer);
    TAVO_ASSERT(owned);
    PGMBuffer* buff = owned.get();  // the caller's reference, until the block takes it
    const unsigned int tgsz = m_params.fec_tgsz;
    const unsigned int blknum = m_next_sqn / tgsz;
    const unsigned int idx = m_next_sqn % tgsz;
    if (m_curr_blk == nullptr || idx == 0) {
        PGMFECBlock* blk = PGMFECBlock::alloc(tgsz, blknum);
        if (blk == nullptr) {
            TAVO_TRACE(0x400, "FEC data: failed: m_curr_blk == 0\n");
            return -1;
        }
        if (m_store.define(blknum, blk) < 0) {
            TAVO_TRACE(0x400, "FEC data: failed: m_store.define\n");
            PGMFECBlock::dealloc(blk);
            return -1;
        }
        m_curr_blk = blk;
    }
    pgm_cc_data_info_t cc{TAVOTimers::current_ntp32_time(), m_pgmcc.acker_addr};
    if (total != 0 && offset == 0)
        m_frag_first = m_next_sqn;
    const pgm_frag_info_t frag{m_frag_first, offset, total};
    pgm_write_odata_fields(buff->store(), buff->pgmlen(), *m_tsi, m_next_sqn, m_txw_trail,
                           m_params.pgmcc ? &cc : nullptr, total != 0 ? &frag : nullptr);
    const unsigned int tsdulen = static_cast<pgm_t*>(*buff)->tsdulen.get();
    if (m_curr_blk->data(std::move(owned), m_next_sqn) < 0) {
        TAVO_TRACE(0x400, "FEC data: failed: m_curr_blk->data\n");
        return -1;
    }
    m_txw_bytes += buff->footprint();
    // From here on the block owns the buffer and the sequence number is
    // spent: whatever happens below, it advances. A packet that could not be
    // sent is a loss receivers repair like any other.
    PGMFECBlock* blk = m_curr_blk;
    m_stats.bytes_buffered += tsdulen;
    m_stats.msgs_buffered += 1;
    int rc = 0;
    if (send_rate(PGMOutPacket(*buff)) < 0) {
        TAVO_TRACE(0x400, "FEC data: failed: send_rate\n");
        logf(3, "ODATA %u not sent: %s\n", m_next_sqn, TAVO::instance()->errmsg());
        rc = -1;
    }
    // The block may have been released meanwhile (an advance in send_now).
    if (idx == tgsz - 1 && m_params.fec_pro_parity > 0 && m_params.fec_delayed_pro_parity == 0 &&
        m_store.defined(blknum) == blk) {
        if (send_proactive_parity(blk, m_params.fec_pro_parity, 1) < 0) {
            logf(3, "proactive parity of block %u not sent: %s\n", blknum, TAVO::instance()->errmsg());
            rc = -1;
        }
    }
    m_next_sqn += 1;
    if (m_aq.size() > m_params.admit_hwm) {
        m_conn_susp.store(1);
        if (m_conn != nullptr)
            m_conn->set_conn_susp(1);
        TAVO_TRACE(0x202, "FEC data: %p @c %p suspended que_sz %d hwm %d\n", (void*)this, (void*)m_conn,
                   m_aq.size(), m_params.admit_hwm);
    }
    // The message is in the window either way; a send failure is only
    // reported in the log, so the application does not send it twice.
    (void)rc;
    return 0;
}

void PGMFECSendProc::count_odata_sent(PGMBuffer* buff) {
    pgm_opts_t o;
    const uint8_t* p = buff->store();
    if (!pgm_data_fragment(p, buff->pgmlen(), o)) {
        m_stats.msgs_sent += 1;
        return;
    }
    m_stats.frags_sent += 1;
    if (o.opt_frag_off + pgm_hdr(p)->tsdulen.get() == o.opt_frag_total)
        m_stats.msgs_sent += 1;
}

// ---------------------------------------------------------------- final send

int PGMFECSendProc::send_now(PGMOutPacket pkt, int regwrite) {
    TAVO_ASSERT(pkt);
    PGMBuffer* buff = pkt.get();
    const bool data_pkt = is_odata_data(*buff);
    // The block lends an ODATA data packet; every other packet's reference
    // (or a selective repair's extra one) ends with this call.
    TAVO_ASSERT(data_pkt != pkt.owned());
    int ra = 0;
    if (stamp(buff, data_pkt, ra) < 0)
        return -1;
    pgm_cksum_fill(buff->store(), buff->pgmlen());
    const int sent = transmit(buff, ra, regwrite);
    if (data_pkt)
        data_went_out();
    return sent < 0 ? -1 : 0;
}

// The sending-time fields of each type, and what its leaving sets off;
// ra: the packet takes the Router Alert option.
int PGMFECSendProc::stamp(PGMBuffer* buff, bool data_pkt, int& ra) {
    pgm_t* h = *buff;
    const bool parity = (h->opts & PGM_OPT_PARITY) != 0;
    pgm_cc_data_info_t cc{TAVOTimers::current_ntp32_time(), m_pgmcc.acker_addr};
    switch (h->type) {
    case PGM_SPM:
        ra = m_params.ipra_opt != 0;
        return compose_spm_options(buff);
    case PGM_NCF:
        ra = m_params.ipra_opt != 0;
        return 0;
    case PGM_ODATA:
        pgm_stamp_data_fields(buff->store(), buff->pgmlen(), m_txw_trail, data_pkt && m_params.pgmcc ? &cc : nullptr);
        if (data_pkt && odata_leaving(buff) < 0)
            return -1;
        break;
    case PGM_RDATA:
        ra = m_params.ipra_opt != 0;
        pgm_stamp_data_fields(buff->store(), buff->pgmlen(), m_txw_trail, !parity && m_params.pgmcc ? &cc : nullptr);
        rdata_leaving(buff);
        break;
    default:
        TAVO::instance()->errmsg(TAVO::EOP, "send_rate unknown pckt type");
        return -1;
    }
    // Data of any kind puts the next heartbeat off.
    cancel_id(this, m_ihb_id);
    m_ihb_id = schedule(SEND_TMR_IHB, nullptr, m_params.spm_ihb_min);
    if (m_ihb_id < 0)
        m_ihb_id = -1;
    return 0;
}

// A new ODATA leaves: the window's advance timer, lead, statistics, and the
// end of a block (its LRU advance, its delayed parity).
int PGMFECSendProc::odata_leaving(PGMBuffer* buff) {
    if (!m_params.adv_lru && window_at_rest() && m_adv_id == -1) {
        unsigned int ms = m_params.txw_secs * 1000;
        ms = ms > m_params.spm_rpt_ivl ? ms - m_params.spm_rpt_ivl : 1;
        m_adv_id = schedule(SEND_TMR_ADV, nullptr, ms);
        if (m_adv_id < 0) {
            m_adv_id = -1;
            return -1;
        }
        m_trail_tsp = TAVOTimers::current_sec();
        TAVO_TRACE(0x2, "EV: %p ADV start %d %d %d\n", (void*)this, m_txw_trail, m_txw_lead, ms);
    }
    const unsigned int sqn = static_cast<pgm_data_t*>(*buff)->sqn.get();
    m_txw_lead = sqn;
    m_lead_tsp = TAVOTimers::current_sec();
    buff->tsp(m_lead_tsp);
    m_sent_data += 1;
    m_stats.bytes_sent += static_cast<pgm_t*>(*buff)->tsdulen.get();
    count_odata_sent(buff);
    if (trim_to_budget() < 0)
        return -1;
    if (sqn % m_params.fec_tgsz != m_params.fec_tgsz - 1)
        return 0;
    if (m_params.adv_lru && complete_block_sent(sqn, buff) < 0)
        return -1;
    if (m_params.fec_delayed_pro_parity > 0 && m_params.fec_pro_parity > 0) {
        PGMFECBlock* blk = m_store.defined(sqn / m_params.fec_tgsz);
        if (blk != nullptr && blk->delayed_parity_id() == -1) {
            int id = schedule(SEND_TMR_DELAYED_PARITY, blk, m_params.fec_delayed_pro_parity);
            blk->delayed_parity_id(id < 0 ? -1 : id);
        }
    }
    return 0;
}

// A repair leaves: it is no longer queued, and NAKs for it are ignored for
// nak_ignore_ivl from now.
void PGMFECSendProc::rdata_leaving(PGMBuffer* buff) {
    m_sent_data += 1;
    const unsigned int sqn = static_cast<pgm_data_t*>(*buff)->sqn.get();
    PGMFECBlock* blk = m_store.defined(sqn / m_params.fec_tgsz);
    if ((static_cast<pgm_t*>(*buff)->opts & PGM_OPT_PARITY) != 0) {
        if (blk != nullptr && blk->in_aq() > 0) {
            blk->in_aq(blk->in_aq() - 1);
            if (blk->in_aq() == 0 && m_params.nak_ignore_ivl > 0) {
                int id = blk->ignore_id();
                cancel_id(this, id);
                id = schedule(SEND_TMR_PARITY_IGNORE, blk, m_params.nak_ignore_ivl);
                blk->ignore_id(id < 0 ? -1 : id);
                TAVO_TRACE(0x20, "%p send_now resets blk %p %x\n", (void*)this, (void*)blk, blk->blknum());
            }
        }
        return;
    }
    buff->in_aq(0);
    if (m_params.nak_ignore_ivl > 0 && blk != nullptr && blk->buffer(sqn) == buff) {
        int id = buff->ignore_id();
        cancel_id(this, id);
        id = schedule(SEND_TMR_SELECT_IGNORE, buff, m_params.nak_ignore_ivl);
        buff->ignore_id(id < 0 ? -1 : id);
    }
}

// Hands the finished packet to the tunnel or the network.
int PGMFECSendProc::transmit(PGMBuffer* buff, int ra, int regwrite) {
    int sent = -1;
    if (!m_ctx->open()) {
        TAVO::instance()->errmsg(TAVO::ESTATE, "Engine closed");
    } else if (m_tunl != nullptr) {
        sent = m_tunl->send(m_params.grp_iface, m_params.grp, m_params.grp_ttl, buff->store(), buff->pgmlen(), ra,
                            regwrite);
    } else {
        sent = m_ctx->net->send(m_ctx->iface_or_default(m_params.grp_iface), m_params.grp, m_params.grp_ttl,
                                buff->store(), buff->pgmlen(), m_params.tos, ra);
    }
    m_stats.gross_bytes_sent += buff->iplen();
    return sent;
}

// After an ODATA left: data held back while the window advances, and the
// SPM that follows the first ODATA.
void PGMFECSendProc::data_went_out() {
    if (m_params.adv_data == 1 && m_spm_rpt_id != -1 && m_trail_tsp + m_params.txw_secs > m_lead_tsp) {
        TAVO_TRACE(0x80, "send adv_data %d, %d+%d > %d\n", m_adv_data_stop, m_trail_tsp, m_params.txw_secs,
                   m_lead_tsp);
        m_adv_data_stop = 1;
    }
    // The first ODATA is followed at once by an SPM instead of after a whole
    // spm_ivl: receivers learn the group size and the path for their NAKs
    // from the start, and need not hold early data until then.
    if (!m_announced) {
        m_announced = 1;
        if (send_spm() < 0)
            log(3, "first SPM not sent\n");
    }
}

// ---------------------------------------------------------------- timers

int PGMFECSendProc::handle_timeout(int type, const void* arg) {
    TAVODefer::Frame frame(m_defer);
    PGMNetBatch batch(m_ctx);  // what one admission tick releases leaves in one batch
    return dispatch_timeout(type, arg);
}

int PGMFECSendProc::dispatch_timeout(int type, const void* arg) {
    void* a = const_cast<void*>(arg);
    switch (type) {
    case SEND_TMR_ADMIT: return handle_admit_timer();
    case SEND_TMR_SPM: return handle_spm_timer();
    case SEND_TMR_ADV: return handle_advance_timer();
    case SEND_TMR_IHB: return handle_ihb_timer();
    case SEND_TMR_SELECT_RDB: return handle_select_rdb_timer(static_cast<PGMBuffer*>(a));
    case SEND_TMR_PARITY_RDB: return handle_parity_rdb_timer(static_cast<PGMFECBlock*>(a));
    case SEND_TMR_SPM_RPT: return handle_spm_rpt_timer();
    case SEND_TMR_DELAYED_PARITY: return handle_delayed_parity_timer(static_cast<PGMFECBlock*>(a));
    case SEND_TMR_SELECT_IGNORE: return handle_select_ignore_timer(static_cast<PGMBuffer*>(a));
    case SEND_TMR_PARITY_IGNORE: return handle_parity_ignore_timer(static_cast<PGMFECBlock*>(a));
    case SEND_TMR_LRU_ADV: return handle_lru_advance_timer();
    case SEND_TMR_PGMCC_SEND: return handle_pgmcc_send_timer();
    case SEND_TMR_PP_ADMIT: return handle_pp_admit_timer();
    default:
        TAVO::instance()->errmsgf(TAVO::EOP, "PGM: sender unknown timer %d\n", type);
        return -1;
    }
}

// ---------------------------------------------------------------- rates

unsigned int PGMFECSendProc::get_current_rate() const {
    return m_params.admit_cps * m_aq_bucket.incr() * 8;
}

int PGMFECSendProc::set_max_rate(unsigned int rate) {
    if (m_ctx->gparams != nullptr && m_ctx->gparams->max_reserved_rate != 0) {
        m_params.txw_max_rte = rate;
        return 0;
    }
    unsigned int incr = token_incr_for(rate);
    if (m_params.pgmcc) {
        unsigned int old_max = m_pgmcc.max_token_incr;
        m_pgmcc.max_token_incr = incr;
        if (m_aq_bucket.incr() == old_max)
            m_aq_bucket.incr(std::min(m_aq_bucket.incr(), incr));
    } else {
        m_aq_bucket.incr(incr);
    }
    m_aq_bucket.clamp(m_aq_bucket.incr());
    TAVO_TRACE(0x40, "set_max_rate %p %d [%d]\n", (void*)this, rate, m_aq_bucket.incr());
    m_params.txw_max_rte = rate;
    return 0;
}

int PGMFECSendProc::set_current_rate(unsigned int rate) {
    unsigned int incr = token_incr_for(rate);
    if (m_params.pgmcc) {
        unsigned int old_max = m_pgmcc.max_token_incr;
        m_pgmcc.max_token_incr = incr;
        if (m_aq_bucket.incr() == old_max || m_aq_bucket.incr() > incr)
            m_aq_bucket.incr(std::min(m_aq_bucket.incr(), incr));
    } else {
        m_aq_bucket.incr(incr);
    }
    m_aq_bucket.clamp(m_aq_bucket.incr());
    TAVO_TRACE(0x40, "set_current_rate %p %d [%d]\n", (void*)this, rate, m_aq_bucket.incr());
    return 0;
}

int PGMFECSendProc::set_min_rate(unsigned int rate) {
    m_params.txw_min_rte = rate;
    if (m_params.pgmcc)
        m_pgmcc.min_token_incr = token_incr_for(rate);
    return 0;
}

// ---------------------------------------------------------------- parameters

int PGMFECSendProc::set_param(const char* name, unsigned int value) {
    TAVO* tavo = TAVO::instance();
    static const char* const allowed[] = {"src_txw_max_rte", "src_txw_min_rte", "src_bwmgr_priority", "src_ip_tos"};
    bool ok = false;
    for (const char* a : allowed)
        ok = ok || (name != nullptr && strcasecmp(name, a) == 0);
    if (!ok) {
        tavo->errmsgf(TAVO::ESTATE, "Already initialized. %s may not be changed.", name ? name : "(null)");
        return -1;
    }
    // Other threads call this; the loop must not see half a change.
    TAVOLockGuard guard;
    int rc = -1;
    do {
        if (strcasecmp(name, "src_txw_min_rte") == 0 && value > m_params.txw_min_rte &&
            m_ctx->bwmgr != nullptr && m_ctx->bwmgr->recalc_test(value - m_params.txw_min_rte, 0) < 0)
            break;
        pgm_sparams_t p = m_params;
        rc = PGMEngine::set_param(p, name, value);
        if (rc < 0)
            break;
        if (p.txw_min_rte > p.txw_max_rte) {
            tavo->errmsg(TAVO::ENOTVAL, "txw_min_rte must not exceed txw_max_rte");
            rc = -1;
            break;
        }
        if ((p.txw_min_rte / 8) / p.admit_cps == 0 && p.txw_min_rte != m_params.txw_min_rte) {
            tavo->errmsg(TAVO::ENOTVAL, "txw_min_rte gives less than one byte per admission tick");
            rc = -1;
            break;
        }
        unsigned int old_max = m_params.txw_max_rte;
        unsigned int old_min = m_params.txw_min_rte;
        m_params.bwmgr_pri = p.bwmgr_pri;
        m_params.tos = p.tos;
        if (p.txw_max_rte != old_max)
            set_max_rate(p.txw_max_rte);
        if (p.txw_min_rte != old_min)
            set_min_rate(p.txw_min_rte);
        if (m_ctx->bwmgr != nullptr && m_ctx->bwmgr->recalc() == -1)
            rc = -1;
    } while (false);
    return rc;
}

int PGMFECSendProc::get_param(const char* name, unsigned int& value) const {
    TAVOLockGuard guard;
    return PGMEngine::get_param(m_params, name, value);
}

// ---------------------------------------------------------------- log

void PGMFECSendProc::log(int level, const char* msg) const {
    (void)level;
    char tsi[64] = "?";
    if (m_tsi != nullptr)
        snprintf(tsi, sizeof tsi, "%s", PGM::tsi_ntoa(*m_tsi));
    TAVO::instance()->logf("PGM source %s %s", tsi, msg);
}

void PGMFECSendProc::logf(int level, const char* fmt, ...) const {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log(level, buf);
}
