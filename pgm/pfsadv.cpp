// PGMFECSendProc: SPMs (ambient, repeat, heartbeat) and the transmit window's advance by time, data and LRU.
#include "pfblock.h"
#include "pfsproc.h"
#include "pgm.h"
#include "pgmbuild.h"
#include "pgmbuff.h"
#include "pgmsqn.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

// now - secs, or 0 when now is not beyond secs.
unsigned int cutoff_of(unsigned int now, unsigned int secs) { return now > secs ? now - secs : 0; }

} // namespace

unsigned int PGMFECSendProc::overhead(int ra) const {
    return m_ctx->open() ? static_cast<unsigned int>(m_ctx->net->network_overhead(ra)) : 0;
}

// ---------------------------------------------------------------- SPMs

void PGMFECSendProc::spm_info(pgm_spm_info_t& info) const {
    info.trail = m_txw_trail;
    // Before the first ODATA the window is empty: trail = lead + 1.
    info.lead = m_announced ? m_txw_lead : m_txw_trail - 1;
    info.tgsz = m_params.fec_tgsz;
    info.pro_parity = m_params.fec_pro_parity > 0;
    info.late_join = m_params.late_join != 0;
    // A late joiner starts at the data that survives the pending advance.
    info.join_min = sqn_after(m_txw_inc, m_txw_trail) ? m_txw_inc : m_txw_trail;
    info.no_ond_parity = m_params.ond_parity == 0;
    info.fin = m_fin;
}

// A new SPM with the next SPM number; null with the error set.
PGMBufRef PGMFECSendProc::build_spm() {
    if (!m_ctx->open() || m_tsi == nullptr) {
        TAVO::instance()->errmsg(TAVO::ESTATE, "Engine closed");
        return PGMBufRef();
    }
    pgm_spm_info_t info{};
    spm_info(info);
    info.sqn = m_spm_sqn++;
    info.path = m_params.spm_path_addr != 0 ? m_params.spm_path_addr
                                            : m_ctx->iface_or_default(m_params.grp_iface);
    info.join_min = m_txw_trail;
    PGMBufRef buff(pgm_build_spm(*m_tsi, info));
    if (buff)
        buff->iplen(buff->pgmlen() + overhead(m_params.ipra_opt));
    return buff;
}

int PGMFECSendProc::send_spm() {
    PGMBufRef buff = build_spm();
    return buff ? send_rate(std::move(buff)) : -1;
}

// The first SPM with OPT_FIN leaves at once, outside the rate limit like an
// NCF, so that a closing processor with nothing left is not kept for it.
int PGMFECSendProc::send_fin_spm() {
    PGMBufRef buff = build_spm();
    return buff ? send_now(std::move(buff), 1) : -1;
}

int PGMFECSendProc::compose_spm_options(PGMBuffer* buff) {
    pgm_spm_info_t info{};
    spm_info(info);
    if (info.late_join)
        TAVO_TRACE(0x80, "%p compose_spm_options setting join_min to %x (%x,%x,%x)\n", (void*)this,
                   info.join_min, m_txw_trail, m_txw_inc, m_txw_lead);
    if (buff->pgmlen() < PGM_SPM_HDR_LEN) {
        TAVO::instance()->errmsg(TAVO::EOP, "SPM buffer too short");
        return -1;
    }
    pgm_refresh_spm(buff->store(), buff->pgmlen(), info);
    return 0;
}

int PGMFECSendProc::handle_spm_timer() {
    TAVO_ASSERT(m_spm_id != -1);
    m_spm_id = -1;
    const bool rpt = m_spm_rpt_id != -1;
    const bool send = m_sent_data != 0 || rpt;
    // Re-arm first: one failed send must not silence the session for good.
    m_spm_id = schedule(SEND_TMR_SPM, nullptr, rpt ? m_params.spm_rpt_ivl : m_params.spm_ivl);
    if (m_spm_id < 0) {
        m_spm_id = -1;
        return -1;
    }
    if (send) {
        m_sent_data = 0;
        if (send_spm() < 0)
            return -1;
    }
    return 0;
}

int PGMFECSendProc::handle_ihb_timer() {
    TAVO_ASSERT(m_ihb_id != -1);
    m_ihb_id = -1;
    unsigned int next = m_ihb_ivl * 2;
    if (next > m_params.spm_ihb_max || next < m_ihb_ivl)
        next = m_params.spm_ihb_max;
    m_ihb_ivl = next;
    m_ihb_id = schedule(SEND_TMR_IHB, nullptr, m_ihb_ivl);
    if (m_ihb_id < 0) {
        m_ihb_id = -1;
        return -1;
    }
    if (m_spm_rpt_id == -1 && send_spm() < 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- advance with time

// The stored buffer of window number sqn and, in blk, its block. Every number
// in the window has both; a missing one breaks that invariant and is reported
// as an internal error ("<what> blknum not in store" / "<what> idx not in
// block"), returning null.
PGMBuffer* PGMFECSendProc::window_buffer(unsigned int sqn, const char* what, PGMFECBlock*& blk) {
    blk = m_store.defined(sqn / m_params.fec_tgsz);
    if (blk == nullptr) {
        TAVO::instance()->errmsgf(TAVO::EOP, "%s blknum not in store", what);
        return nullptr;
    }
    PGMBuffer* b = blk->buffer(sqn);
    if (b == nullptr) {
        TAVO::instance()->errmsgf(TAVO::EOP, "%s idx not in block", what);
        return nullptr;
    }
    return b;
}

int PGMFECSendProc::handle_advance_timer() {
    TAVO_ASSERT(m_adv_id != -1);
    m_adv_id = -1;
    m_spm_rpt_id = schedule(SEND_TMR_SPM_RPT, nullptr, m_params.adv_rpt_ivl);
    if (m_spm_rpt_id < 0) {
        m_spm_rpt_id = -1;
        return -1;
    }
    const unsigned int now = TAVOTimers::current_sec();
    const unsigned int keep =
        m_params.txw_secs > m_params.txw_adv_secs ? m_params.txw_secs - m_params.txw_adv_secs : 0;
    const unsigned int threshold = cutoff_of(now, keep);
    const unsigned int tgsz = m_params.fec_tgsz;
    if (!sqn_after(m_txw_trail, m_txw_lead)) {
        unsigned int block_start = m_txw_trail;
        unsigned int inc = m_txw_lead;
        unsigned int inc_tsp = m_lead_tsp;
        for (unsigned int sqn = m_txw_trail;; ++sqn) {
            PGMFECBlock* blk;
            PGMBuffer* b = window_buffer(sqn, "PGM adv timer", blk);
            if (b == nullptr)
                return -1;
            if (sqn % tgsz == 0)
                block_start = sqn;
            if (b->tsp() > threshold) {
                inc = block_start;
                inc_tsp = b->tsp();
                break;
            }
            if (sqn == m_txw_lead) {
                inc_tsp = b->tsp();
                break;
            }
        }
        m_txw_inc = inc;
        m_next_trail_tsp = inc_tsp;
    }
    TAVO_TRACE(0x80, "%p ADV trail %x inc %x lead %x threshold %u\n", (void*)this, m_txw_trail, m_txw_inc,
               m_txw_lead, threshold);
    if (send_spm() < 0)
        return -1;
    if (m_spm_id != -1)
        cancel(m_spm_id, nullptr);
    m_spm_id = schedule(SEND_TMR_SPM, nullptr, m_params.spm_rpt_ivl);
    if (m_spm_id < 0) {
        m_spm_id = -1;
        return -1;
    }
    TAVO_TRACE(0x2, "EV: %p resched SPM tmo %d %d\n", (void*)this, m_spm_id, m_params.spm_rpt_ivl);
    return 0;
}

int PGMFECSendProc::handle_spm_rpt_timer() {
    TAVO_ASSERT(m_spm_rpt_id != -1);
    m_spm_rpt_id = -1;
    m_adv_id = schedule(SEND_TMR_ADV, nullptr, m_params.adv_ivl);
    if (m_adv_id < 0) {
        m_adv_id = -1;
        return -1;
    }
    if (advance() < 0)
        return -1;
    if (m_params.adv_data == 1)
        m_adv_data_stop = 0;
    if (m_conn == nullptr && ready_to_go())
        self_destruct();
    return 0;
}

int PGMFECSendProc::restart_spm_rpt() {
    if (m_spm_rpt_id == -1)
        return 0;
    cancel(m_spm_rpt_id, nullptr);
    m_spm_rpt_id = schedule(SEND_TMR_SPM_RPT, nullptr, m_params.adv_rpt_ivl);
    if (m_spm_rpt_id < 0) {
        m_spm_rpt_id = -1;
        return -1;
    }
    TAVO_TRACE(0x2, "EV: %p reched SPM RPT tmo %d %d\n", (void*)this, m_spm_rpt_id, m_params.adv_rpt_ivl);
    return 0;
}

void PGMFECSendProc::cancel_buffer_timers(PGMBuffer* b) {
    if (b->rdb_id() != -1) {
        cancel(b->rdb_id(), nullptr);
        b->rdb_id(-1);
    }
    if (b->ignore_id() != -1) {
        cancel(b->ignore_id(), nullptr);
        b->ignore_id(-1);
    }
}

void PGMFECSendProc::release_block(PGMFECBlock* blk) {
    m_store.undefine(blk->blknum());
    if (blk->rdb_id() != -1) {
        cancel(blk->rdb_id(), nullptr);
        blk->rdb_id(-1);
    }
    if (blk->ignore_id() != -1) {
        cancel(blk->ignore_id(), nullptr);
        blk->ignore_id(-1);
    }
    if (blk->delayed_parity_id() != -1) {
        cancel(blk->delayed_parity_id(), nullptr);
        blk->delayed_parity_id(-1);
        logf(3, "delayed parity expired in advance for %x\n", blk->blknum());
    }
    const unsigned int base = blk->blknum() * blk->tgsz();
    for (unsigned int i = 0; i < blk->tgsz(); ++i) {
        PGMBuffer* b = blk->buffer(base + i);
        if (b != nullptr) {
            cancel_buffer_timers(b);
            m_txw_bytes -= b->footprint();
        }
    }
    // Queued packets of this block would point into freed memory.
    purge_block(blk);
    m_stats.bytes_buffered -= blk->total_sz();
    m_stats.msgs_buffered -= blk->datas();
    if (blk == m_curr_blk)
        m_curr_blk = nullptr;
    TAVO_TRACE(0x80, "%p released blk %x (%u msgs)\n", (void*)this, blk->blknum(), blk->datas());
    PGMFECBlock::dealloc(blk);
}

int PGMFECSendProc::advance() {
    const unsigned int tgsz = m_params.fec_tgsz;
    for (unsigned int sqn = m_txw_trail; sqn_before(sqn, m_txw_inc); ++sqn) {
        PGMFECBlock* blk;
        PGMBuffer* b = window_buffer(sqn, "PGM adv", blk);
        if (b == nullptr)
            return -1;
        cancel_buffer_timers(b);
        if (sqn % tgsz == tgsz - 1)
            release_block(blk);
    }
    m_txw_trail = m_txw_inc;
    m_trail_tsp = m_next_trail_tsp;
    if (window_at_rest() && m_adv_id != -1) {
        cancel(m_adv_id, nullptr);
        m_adv_id = -1;
        TAVO_TRACE(0x80, "ADV %p stopped\n", (void*)this);
    }
    return 0;
}

// ---------------------------------------------------------------- LRU advance

int PGMFECSendProc::complete_block_sent(unsigned int sqn, PGMBuffer* buff) {
    const unsigned int tgsz = m_params.fec_tgsz;
    if (m_txw_trail / tgsz == sqn / tgsz)
        m_trail_tsp = buff->tsp();
    return check_lru();
}

int PGMFECSendProc::check_lru() {
    const unsigned int tgsz = m_params.fec_tgsz;
    const unsigned int cutoff = cutoff_of(TAVOTimers::current_sec(), m_params.txw_secs);
    if (m_trail_tsp >= cutoff)
        return 0;
    TAVO_ASSERT(m_txw_trail % tgsz == 0);
    PGMFECBlock* blk = m_store.defined(m_txw_trail / tgsz);
    TAVO_ASSERT(blk != nullptr);
    if (blk == nullptr)
        return -1;
    if (flush_block(blk) < 0)
        return -1;
    step_trail_block();
    return 0;
}

// Moves the trail to the start of the next block, and the increment along
// when it falls behind. The new trail block's
// time is that of its last packet sent, or now when that is not stored.
void PGMFECSendProc::step_trail_block() {
    const unsigned int tgsz = m_params.fec_tgsz;
    m_txw_trail = m_txw_trail / tgsz * tgsz + tgsz;
    if (sqn_before(m_txw_inc, m_txw_trail))
        m_txw_inc = m_txw_trail;
    unsigned int end = m_txw_trail + tgsz - 1;
    if (sqn_after(end, m_txw_lead))
        end = m_txw_lead;
    PGMFECBlock* nblk = m_store.defined(end / tgsz);
    PGMBuffer* endbuff = nblk != nullptr ? nblk->buffer(end) : nullptr;
    m_trail_tsp = endbuff != nullptr ? endbuff->tsp() : TAVOTimers::current_sec();
}

// Releases the oldest groups while the window holds more than its byte
// budget, as if they had aged out. Only groups sent completely and not the
// lead's: data still queued or just sent is never given up, so the budget
// may be exceeded while the queue holds more than it.
int PGMFECSendProc::trim_to_budget() {
    const unsigned int tgsz = m_params.fec_tgsz;
    while (m_txw_bytes > m_params.txw_max_bytes) {
        const unsigned int start = m_txw_trail / tgsz * tgsz;
        if (!sqn_before(start + tgsz - 1, m_txw_lead))
            return 0;
        PGMFECBlock* blk = m_store.defined(start / tgsz);
        if (blk != nullptr && flush_block(blk) < 0)
            return -1;
        step_trail_block();
        if (m_txw_inc == m_txw_trail)
            m_next_trail_tsp = m_trail_tsp;
    }
    return 0;
}

int PGMFECSendProc::flush_block(PGMFECBlock* blk) {
    const unsigned int base = blk->blknum() * blk->tgsz();
    for (unsigned int i = 0; i < blk->tgsz() && !sqn_after(base + i, m_txw_lead); ++i) {
        PGMBuffer* b = blk->buffer(base + i);
        if (b == nullptr) {
            TAVO::instance()->errmsg(TAVO::EOP, "PGM flush_block not in block");
            return -1;
        }
        cancel_buffer_timers(b);
    }
    release_block(blk);
    return 0;
}

int PGMFECSendProc::handle_lru_advance_timer() {
    TAVO_ASSERT(m_lru_adv_id != -1);
    m_lru_adv_id = -1;
    const unsigned int tgsz = m_params.fec_tgsz;
    const unsigned int cutoff = cutoff_of(TAVOTimers::current_sec(), m_params.txw_secs);
    for (int n = 0; n < 101 && m_trail_tsp < cutoff; ++n) {
        if (m_txw_trail / tgsz == m_txw_lead / tgsz && m_aq.num_odata() > 0)
            break;
        PGMFECBlock* blk = m_store.defined(m_txw_trail / tgsz);
        if (blk != nullptr && flush_block(blk) < 0)
            return -1;
        if (m_store.size() == 0) {
            self_destruct();
            return 0;
        }
        step_trail_block();
    }
    if (m_store.size() == 0) {
        self_destruct();
        return 0;
    }
    m_lru_adv_id = schedule(SEND_TMR_LRU_ADV, nullptr, 100);
    if (m_lru_adv_id < 0) {
        m_lru_adv_id = -1;
        return -1;
    }
    return 0;
}
