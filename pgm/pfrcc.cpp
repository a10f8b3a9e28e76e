// PGMFECRecvProc's congestion feedback: loss rate, reception bitmap, acker election and ACKs.
#include <stdint.h>

#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuild.h"
#include "pgmsqn.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

// The bitmap moved up by d sequence numbers, kept to 32 bits: a distance of
// 32 or more leaves nothing of the old bits (a plain shift by 32 or more is
// undefined in C++ and on x86 shifts by d mod 32).
uint32_t shift_bitmap(uint32_t bitmap, uint32_t d) { return d >= 32 ? 0 : bitmap << d; }

// One received packet pulls the loss rate toward 0: truncate(p x rate), with
// p = c_p / 65536.
uint32_t decay_loss(uint32_t rate, uint32_t c_p)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(rate) * c_p) >> 16);
}

} // namespace

// Feedback is given only while the session both sends NAKs and runs PGMCC.
static bool pgmcc_active(const pgm_rparams_t& p) { return p.send_naks && p.pgmcc; }

int PGMFECRecvProc::pgmcc_new_data(int repair, const pgm_opts_t& opts, unsigned int sqn,
                                   unsigned int src)
{
    if (!pgmcc_active(m_params))
        return 0;
    m_pgmcc.last_tsp_time = TAVOTimers::current_ntp32_time();
    m_pgmcc.last_tsp = opts.opt_pgmcc_tsp;
    m_pgmcc.seen = 1;
    if (repair)
        return 0;

    uint32_t d = sqn - m_pgmcc.rx_max;
    m_pgmcc.rx_max = sqn;
    m_pgmcc.bitmap = shift_bitmap(m_pgmcc.bitmap, d) | 1u;
    m_pgmcc.loss_rate = decay_loss(m_pgmcc.loss_rate, m_params.pgmcc_c_p);

    if (opts.opt_pgmcc_acker != 0) {
        // The source has an acker: no volunteering.
        if (m_pgmcc.acker_id != -1) {
            cancel(m_pgmcc.acker_id, nullptr);
            m_pgmcc.acker_id = -1;
        }
    } else if (m_pgmcc.acker_id == -1) {
        // No acker named: offer this receiver after a random delay of
        // ivl/2+1 .. ivl/2+ivl ms, so that the receivers do not all answer
        // at once (the first ACK to arrive names the acker).
        unsigned int ivl = m_params.pgmcc_acker_ivl != 0 ? m_params.pgmcc_acker_ivl : 1;
        unsigned int r = static_cast<unsigned int>(TAVO::random());
        unsigned int delay = r % ivl + ivl / 2 + 1;
        m_pgmcc.acker_id = schedule(PGM_ACKER_TIMER, nullptr, delay);
        if (m_pgmcc.acker_id == -1)
            return -1;
        TAVO_TRACE(0x800, "%p PGMCC volunteer in %u ms\n", (void*)this, delay);
    }

    // The source names its acker by the address the acker reports in its
    // feedback (the group interface or the host's address); the NAK
    // interface is also this receiver.
    uint32_t self = m_params.nak_iface;
    uint32_t reported = m_params.grp_iface;
    uint32_t host = m_ctx->ip0;
    if (self == 0)
        self = host;
    if (reported == 0)
        reported = host;
    if (opts.opt_pgmcc_acker != 0 && (opts.opt_pgmcc_acker == self || opts.opt_pgmcc_acker == reported))
        return send_ack(src, 0);
    return 0;
}

void PGMFECRecvProc::pgmcc_data_repaired(unsigned int sqn)
{
    if (!pgmcc_active(m_params) || !m_pgmcc.seen)
        return;
    if (sqn_after(sqn, m_pgmcc.rx_max)) {
        uint32_t d = sqn - m_pgmcc.rx_max;
        m_pgmcc.rx_max = sqn;
        m_pgmcc.bitmap = shift_bitmap(m_pgmcc.bitmap, d) | 1u;
    } else if (m_pgmcc.rx_max - sqn < 32) {
        m_pgmcc.bitmap |= 1u << (m_pgmcc.rx_max - sqn);
    }
    m_pgmcc.loss_rate = decay_loss(m_pgmcc.loss_rate, m_params.pgmcc_c_p);
}

void PGMFECRecvProc::pgmcc_data_lost(unsigned int sqn)
{
    if (!pgmcc_active(m_params) || !m_pgmcc.seen)
        return;
    if (sqn_after(sqn, m_pgmcc.rx_max)) {
        uint32_t d = sqn - m_pgmcc.rx_max;
        m_pgmcc.rx_max = sqn;
        m_pgmcc.bitmap = shift_bitmap(m_pgmcc.bitmap, d);
    }
    // p x old + (1 - p) x 65536; c_p is at most 65536, so the sum never
    // goes below 0 nor above 65536.
    uint32_t c_p = m_params.pgmcc_c_p <= 65536 ? m_params.pgmcc_c_p : 65536;
    m_pgmcc.loss_rate = decay_loss(m_pgmcc.loss_rate, c_p) + (65536 - c_p);
}

int PGMFECRecvProc::handle_acker_timer()
{
    TAVO_ASSERT(m_pgmcc.acker_id != -1);
    m_pgmcc.acker_id = -1;
    if (m_data_src == 0)
        return 0;  // no source address known yet: nobody to volunteer to
    return send_ack(m_data_src, TAVOTimers::current_ntp32_time() - m_pgmcc.last_tsp_time);
}

int PGMFECRecvProc::send_ack(unsigned int dst, unsigned int delay)
{
    if (!pgmcc_active(m_params) || m_tsi == nullptr)
        return 0;
    if (!m_ctx->open()) {
        TAVO::instance()->errmsg(TAVO::ESTATE, "Engine closed");
        return -1;
    }
    // The echoed time stamp includes the time the receiver held it, so the
    // source's round trip does not count the wait for the next data.
    pgm_cc_feedback_info_t fb;
    fb.tsp = m_pgmcc.last_tsp + delay;
    fb.loss_rate = m_pgmcc.loss_rate;
    fb.acker = m_ctx->iface_or_default(m_params.grp_iface);
    uint8_t pkt[PGM_ACK_LEN];
    uint32_t len = pgm_write_ack(pkt, sizeof pkt, *m_tsi, m_pgmcc.rx_max, m_pgmcc.bitmap, fb);
    unsigned int to = m_params.ne_addr != 0 ? m_params.ne_addr : dst;
    TAVO_TRACE(0x800, "%p ACK to %s rx_max %x bitmap %x loss %u\n", (void*)this, TAVO::inet_ntoa(to),
               m_pgmcc.rx_max, m_pgmcc.bitmap, m_pgmcc.loss_rate);
    if (m_ctx->net->send(m_params.nak_iface, to, m_params.nak_ttl, pkt, len, m_params.tos,
                        m_params.ipra_opt) < 0) {
        TAVO* tavo = TAVO::instance();
        if (tavo->error() == TAVO::ESOCK) {
            logf(2, "error in sending ACK [%s]\n", tavo->errmsg());
            return 0;
        }
        return -1;
    }
    m_stats.acks_sent++;
    return 0;
}
