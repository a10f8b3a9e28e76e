// PGMFECSendProc's congestion control: acker selection, ACK processing and the ACK watchdog.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "pfsproc.h"
#include "pgm.h"
#include "pgmsqn.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

// An ACK that advances past the watchdog's mark must arrive within this time,
// or the session falls back to the floor rate and the initial acker.
const unsigned int PGMCC_WATCHDOG_MSEC = 5000;

// Estimated throughput of a receiver from its round trip (NTP-32 units) and
// its loss fraction (x 65536). Throughput falls with the square root of the
// loss rate, so the loss multiplies the round trip: adding it (at most 1
// against round trips of tens to thousands of units) would let a receiver
// losing a third of the data lose the election to one that loses nothing but
// sits a few microseconds further away. A loss of 0 counts as the smallest
// reportable one (1/65536), which keeps the estimate finite and still ranks
// every lossy receiver below every lossless one of similar round trip.
double pgmcc_throughput(uint32_t rtt, uint32_t loss_rate)
{
    double loss = static_cast<double>(std::max<uint32_t>(loss_rate, 1)) / 65536.0;
    return 1.0 / (static_cast<double>(rtt) * sqrt(loss));
}

// Number of set bits among bits 0 .. count-1 (count <= 32).
unsigned int bits_acked(uint32_t bitmap, unsigned int count)
{
    uint32_t mask = count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1u);
    return static_cast<unsigned int>(__builtin_popcount(bitmap & mask));
}

// inet_ntoa's text lives in one static buffer; traces that show two
// addresses copy the first.
struct addr_text_t {
    char s[16];
    explicit addr_text_t(uint32_t addr)
    {
        strncpy(s, TAVO::inet_ntoa(addr), sizeof s - 1);
        s[sizeof s - 1] = 0;
    }
};

} // namespace

// Lowest token increment the session may run at. The increment divides the
// additive increase and refills the bucket, so it is never 0 even when the
// configured floor rate is below one byte per admission tick.
static unsigned int pgmcc_floor(const pgmcc_send_state_t& cc)
{
    return std::max<unsigned int>(cc.min_token_incr, 1);
}

int PGMFECSendProc::pgmcc_feedback(const pgm_sopts_t& opts, unsigned int src)
{
    (void)src;  // the report names its receiver; the packet's source is checked by the callers
    uint32_t cand = opts.opt_pgmcc_acker;
    // The option walk has lowered a time stamp from the future to now, so the
    // difference is the round trip (modulo 2^32).
    uint32_t rtt = TAVOTimers::current_ntp32_time() - opts.opt_pgmcc_tsp;
    if (rtt == 0)
        rtt = 1;
    double t = pgmcc_throughput(rtt, opts.opt_pgmcc_loss_rate);
    TAVO_TRACE(0x800, "%p NAK/ACK %s T_acker (%x %x) = %g\n", (void*)this, TAVO::inet_ntoa(cand),
               rtt, opts.opt_pgmcc_loss_rate, t);

    if (m_pgmcc.acker_addr == 0) {
        m_pgmcc.acker_addr = cand;
        m_pgmcc.T_acker = t;
        m_pgmcc.acker_rtt_avg = rtt;
    } else if (cand != m_pgmcc.acker_addr) {
        // Switch only to a receiver clearly slower than the acker (below
        // pgmcc_acker_c percent of its throughput), so that two receivers of
        // about the same speed do not take turns.
        if (m_params.pgmcc_acker_c * 0.01 * m_pgmcc.T_acker > t) {
            m_pgmcc.acker_addr = cand;
            m_pgmcc.acker_rtt_avg = rtt;
            m_pgmcc.T_acker = t;
        } else {
            return 0;
        }
    }
    // The report is the acker's own: smooth its round trip (quarters
    // truncated separately) and re-estimate its throughput.
    m_pgmcc.acker_rtt_avg = rtt / 4 + (3 * m_pgmcc.acker_rtt_avg) / 4;
    if (m_pgmcc.acker_rtt_avg == 0)
        m_pgmcc.acker_rtt_avg = 1;
    m_pgmcc.T_acker = pgmcc_throughput(m_pgmcc.acker_rtt_avg, opts.opt_pgmcc_loss_rate);
    TAVO_TRACE(0x800, "%p ACKER selected %s %x %g\n", (void*)this,
               TAVO::inet_ntoa(m_pgmcc.acker_addr), m_pgmcc.acker_rtt_avg, m_pgmcc.T_acker);
    return 0;
}

// One accepted ACK of the acker: watchdog, additive increase or halving.
int PGMFECSendProc::pgmcc_ack(PGMFECSendProc& p, uint32_t rx, uint32_t bitmap)
{
    pgmcc_send_state_t& cc = p.m_pgmcc;
    TAVO_TRACE(0x800, "%p ACK %x %x token_incr %d last %x send %x at @c\n", (void*)&p, rx, bitmap,
               static_cast<int>(p.m_aq_bucket.incr()), cc.last_rx_max, cc.send_sqn);
    if (sqn_before(rx, cc.last_rx_max))
        return 0;  // stale: an ACK overtaken by a later one

    if (!sqn_before(rx, cc.send_sqn)) {
        if (cc.send_id != -1)
            p.cancel(cc.send_id, nullptr);
        cc.send_sqn = rx + 1;
        cc.send_id = p.schedule(SEND_TMR_PGMCC_SEND, nullptr, PGMCC_WATCHDOG_MSEC);
        if (cc.send_id == -1)
            return -1;
    }

    if (sqn_after(rx, cc.adjust_sqn)) {
        unsigned int count = std::min<uint32_t>(rx - cc.last_rx_max, 32);
        unsigned int acked = bits_acked(bitmap, count);
        unsigned int floor = pgmcc_floor(cc);
        if (p.m_aq_bucket.incr() < floor)
            p.m_aq_bucket.incr(floor);
        if (acked == count) {
            // Additive increase: about one packet more per tick for every
            // tick's worth of acknowledged packets. 64-bit: mtu^2 x 32 does
            // not fit 32 bits for large MTUs.
            uint64_t mtu = p.m_params.mtu;
            uint64_t grow = mtu * mtu * acked / p.m_aq_bucket.incr();
            uint64_t incr = std::min<uint64_t>(p.m_aq_bucket.incr() + grow,
                                               std::max<unsigned int>(cc.max_token_incr, 1));
            p.m_aq_bucket.incr(static_cast<unsigned int>(incr));
            if (cc.send_id == -1) {
                cc.send_sqn = rx + 1;
                cc.send_id = p.schedule(SEND_TMR_PGMCC_SEND, nullptr, PGMCC_WATCHDOG_MSEC);
                if (cc.send_id == -1)
                    return -1;
            }
            cc.adjust_sqn = rx;
        } else {
            // Loss: halve, and ignore the loss reports of data sent before
            // this decrease (they describe the old rate).
            p.m_aq_bucket.incr(std::max(p.m_aq_bucket.incr() / 2, floor));
            p.m_aq_bucket.clamp(p.m_aq_bucket.incr());
            cc.adjust_sqn = p.m_next_sqn - 1;
        }
        TAVO_TRACE(0x800, "%p ACK @c new token_incr %d [%d] %d,%d %x %x adj %x\n", (void*)&p,
                   static_cast<int>(p.m_aq_bucket.incr()), static_cast<int>(cc.max_token_incr),
                   static_cast<int>(count), static_cast<int>(acked), rx, bitmap, cc.adjust_sqn);
    }
    cc.last_rx_max = rx;
    return 0;
}

// Counts one ACK that is dropped as an error (both the session's and the
// registry's counters).
static void count_ack_error(pgm_sstats_t& stats, const PGMContext& ctx)
{
    stats.ack_errs++;
    stats.discards++;
    ctx.count_drop(&pgm_global_stats_t::total_ack_errs);
}

int PGMFECSendProc::handle_ack_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    m_stats.ack_pckts_rcved++;
    if (!m_params.pgmcc) {
        log(3, "ACK dropped. Not using PGMCC\n");
        return 0;
    }
    if (len < PGM_ACK_HDR_LEN) {
        logf(3, "ACK too short %u from %s\n", len, TAVO::inet_ntoa(src));
        count_ack_error(m_stats, *m_ctx);
        return 0;
    }
    if (!check_cksum(pgm, len)) {
        logf(3, "ACK bad cksum %x, len %d from %s\n", pgm->cksum.raw(), static_cast<int>(len),
             TAVO::inet_ntoa(src));
        m_stats.cksum_errs++;
        m_stats.discards++;
        m_ctx->count_drop(&pgm_global_stats_t::total_cksum_errs);
        return 0;
    }
    if (!(pgm->opts & PGM_OPT)) {
        log(3, "ACK must have options\n");
        count_ack_error(m_stats, *m_ctx);
        return 0;
    }
    pgm_sopts_t opts;
    memset(&opts, 0, sizeof opts);
    if (parse_ack_opts(pgm, opts) < 0) {
        log(3, "ACK options malformed\n");
        count_ack_error(m_stats, *m_ctx);
        return 0;
    }

    const pgm_ack_t* ack = pgm_at<pgm_ack_t>(reinterpret_cast<uint8_t*>(pgm), PGM_HDR_LEN);
    uint32_t rx = ack->rx_max_sqn.get();
    uint32_t bitmap = ack->bitmap.get();

    // Only data that has left can be acknowledged: a number beyond the lead
    // (or behind the trail) is forged or corrupt and must not move the rate.
    if (sqn_after(rx, m_txw_lead) || sqn_before(rx, m_txw_trail)) {
        logf(3, "ACK rx_max_sqn %x outside window [%x,%x] from %s\n", rx, m_txw_trail, m_txw_lead,
             TAVO::inet_ntoa(src));
        count_ack_error(m_stats, *m_ctx);
        return 0;
    }
    // Only the acker paces the session. While none is named, an ACK may
    // volunteer its own sender (its report names the packet's source).
    int has_fb = (opts.opts & PGM_OPT_PGMCC_FEEDBACK_ACTIVE) != 0;
    if (m_pgmcc.acker_addr == 0 ? (!has_fb || opts.opt_pgmcc_acker != src)
                                : src != m_pgmcc.acker_addr) {
        addr_text_t from(src);
        logf(3, "ACK from %s, not from the acker %s\n", from.s, TAVO::inet_ntoa(m_pgmcc.acker_addr));
        count_ack_error(m_stats, *m_ctx);
        return 0;
    }
    if (has_fb)
        pgmcc_feedback(opts, src);
    return pgmcc_ack(*this, rx, bitmap);
}

int PGMFECSendProc::handle_pgmcc_send_timer()
{
    TAVO_ASSERT(m_pgmcc.send_id != -1);
    m_pgmcc.send_id = -1;
    m_aq_bucket.incr(pgmcc_floor(m_pgmcc));
    m_aq_bucket.clamp(m_aq_bucket.incr());
    m_pgmcc.T_acker = 0.0;
    m_pgmcc.acker_addr = m_params.pgmcc_init_acker;
    m_pgmcc.acker_rtt_avg = 1;
    m_pgmcc.adjust_sqn = m_next_sqn - 2;
    TAVO_TRACE(0x800, "%p SEND timer new token_incr %d\n", (void*)this,
               static_cast<int>(m_aq_bucket.incr()));
    return 0;
}
