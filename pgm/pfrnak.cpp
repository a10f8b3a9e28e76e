// PGMFECNAKIDs (one repair request and its timer ids) and the NAK back-off delay functions.
#include <math.h>
#include <stdint.h>

#include "pfrnak.h"
#include "tavodbug.h"
#include "tavohand.h"

PGMFECNAKIDs::PGMFECNAKIDs(unsigned int sqn)
    : m_sqn(sqn), m_timer_id(-1), m_state(BACK_OFF_STATE), m_data_retries(0), m_ncf_retries(0),
      m_selective(0), m_xmits(0), m_starttv{0, 0}, m_blk(nullptr), m_rb_ivl(0), m_nak_gen_id(-1)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMFECNAKIDs", static_cast<void*>(this));
}

PGMFECNAKIDs::~PGMFECNAKIDs()
{
    // Timers belong to the processor, which cancels them before deleting a record.
    TAVO_ASSERT(m_timer_id == -1 && m_nak_gen_id == -1);
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMFECNAKIDs", static_cast<void*>(this));
}

int PGMFECNAKIDs::schedule_type(TAVOHandler* proc, int type, unsigned int msec)
{
    cancel_timer(proc);
    int id = proc->schedule(type, this, msec);
    if (id < 0)
        return -1;
    m_timer_id = id;
    return 0;
}

int PGMFECNAKIDs::schedule_rb(TAVOHandler* proc, unsigned int msec)
{
    return schedule_type(proc, PGM_NAK_RB_TIMER, msec);
}

int PGMFECNAKIDs::schedule_rpt(TAVOHandler* proc, unsigned int msec)
{
    return schedule_type(proc, PGM_NAK_RPT_TIMER, msec);
}

int PGMFECNAKIDs::schedule_rdata(TAVOHandler* proc, unsigned int msec)
{
    return schedule_type(proc, PGM_NAK_RDATA_TIMER, msec);
}

int PGMFECNAKIDs::schedule_gen(TAVOHandler* proc, unsigned int msec)
{
    cancel_gen_timer(proc);
    int id = proc->schedule(PGM_NAK_GEN_TIMER, this, msec);
    if (id < 0)
        return -1;
    m_nak_gen_id = id;
    return 0;
}

void PGMFECNAKIDs::cancel_timer(TAVOHandler* proc)
{
    if (m_timer_id != -1) {
        proc->cancel(m_timer_id, nullptr);
        m_timer_id = -1;
    }
}

void PGMFECNAKIDs::cancel_gen_timer(TAVOHandler* proc)
{
    if (m_nak_gen_id != -1) {
        proc->cancel(m_nak_gen_id, nullptr);
        m_nak_gen_id = -1;
    }
}

void PGMFECNAKLost::add(uint32_t sqn, uint32_t trail)
{
    // Prune what the trail has passed: those numbers can no longer belong to
    // a group that gets a parity record.
    for (auto it = m_sqns.begin(); it != m_sqns.end();) {
        if (static_cast<int32_t>(*it - trail) < 0)
            it = m_sqns.erase(it);
        else
            ++it;
    }
    m_sqns.insert(sqn);
}

unsigned int PGMFECNAKLost::count_group(uint32_t first, uint32_t tgsz) const
{
    unsigned int n = 0;
    for (uint32_t i = 0; i < tgsz && !m_sqns.empty(); ++i)
        n += m_sqns.count(first + i) ? 1 : 0;
    return n;
}

unsigned int PGMFECNAKLost::drop_group(uint32_t first, uint32_t tgsz)
{
    unsigned int n = 0;
    for (uint32_t i = 0; i < tgsz && !m_sqns.empty(); ++i)
        n += static_cast<unsigned int>(m_sqns.erase(first + i));
    return n;
}

int pgmfec_nak_compare(const unsigned int* a, const unsigned int* b)
{
    return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

namespace {

// Longest delay handed to the timer heap: keeps every delay a positive int
// wherever it is carried on, and far beyond any sensible back-off.
const uint64_t MAX_BACKOFF_MS = 0x7FFFFFFF;

unsigned int clamp_delay(uint64_t d)
{
    return static_cast<unsigned int>(d > MAX_BACKOFF_MS ? MAX_BACKOFF_MS : d);
}

} // namespace

unsigned int pgm_nak_backoff_uniform(unsigned int r, unsigned int ivl)
{
    uint64_t i = ivl ? ivl : 1;
    return clamp_delay(r % i + 1);
}

unsigned int pgm_nak_backoff_centered(unsigned int r, unsigned int ivl)
{
    // r mod I + I/2 + 1 reaches 1.5 I: beyond 32 bits for large intervals.
    uint64_t i = ivl ? ivl : 1;
    return clamp_delay(r % i + i / 2 + 1);
}

unsigned int pgm_nak_backoff_exp(unsigned int r, pgm_nak_rb_exp_t& c, unsigned int rtt,
                                 unsigned int N, unsigned int R)
{
    if (c.rtt_cache != rtt || c.N_cache != N || c.R_cache != R || c.b1 == 0.0) {
        c.rtt_cache = rtt;
        c.N_cache = N;
        c.R_cache = R;
        // ln N is the divisor: N = 1 (or 0) would divide by zero, so the
        // smallest group estimate used is 2.
        double n = N < 2 ? 2.0 : static_cast<double>(N);
        double rr = R < 1 ? 1.0 : static_cast<double>(R);
        c.b1 = log(rr) + 1.0;
        c.b2 = exp(c.b1) - 1.0;
        c.T = 0.6 * static_cast<double>(rtt) * c.b1 / log(n);
        c.Z_pre = c.T / c.b1;
    }
    double u = static_cast<double>(r % 1000000u) * 0.000001;
    double d = log(u * c.b2 + 1.0) * c.Z_pre;
    if (!(d >= 0.0)) // also catches NaN
        return 0;
    if (d >= static_cast<double>(MAX_BACKOFF_MS))
        return static_cast<unsigned int>(MAX_BACKOFF_MS);
    return static_cast<unsigned int>(d);
}
