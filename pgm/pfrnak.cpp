// PGMFECNAKIDs (one repair request and its timer ids) and the NAK back-off delay functions.
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <new>

#include "pfblock.h"
#include "pfrnak.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuild.h"
#include "pgmnet.h"
#include "pgmopts.h"
#include "pgmtsi.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavohand.h"
#include "tavotmhp.h"

PGMFECNAKIDs::PGMFECNAKIDs(unsigned int sqn)
    : m_sqn(sqn), m_timer_id(-1), m_state(BACK_OFF_STATE), m_data_retries(0), m_ncf_retries(0),
      m_selective(0), m_xmits(0), m_starttv{0, 0}, m_blk(nullptr), m_rb_ivl(0), m_nak_gen_id(-1)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMFECNAKIDs", static_cast<void*>(this));
}

PGMFECNAKIDs::~PGMFECNAKIDs()
{
    // The timers are the processor's: it cancels them (one by one, or all at
    // once when it is destroyed) before deleting a record.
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
    m_wait_ms = msec;
    return schedule_type(proc, PGM_NAK_RPT_TIMER, msec);
}

int PGMFECNAKIDs::schedule_rdata(TAVOHandler* proc, unsigned int msec)
{
    m_wait_ms = msec;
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
        if (sqn_before(*it, trail))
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

// ---- PGMFECRecvProc: the NAK state machine ----------------------------------

namespace {

// Whole milliseconds from `start` to now on the timer clock; 0 for a start in
// the future.
uint32_t msec_since(const timeval& start)
{
    timeval now;
    TAVOTimers::monotonic_tv(now);
    int64_t ms = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                 (static_cast<int64_t>(now.tv_usec) - start.tv_usec) / 1000;
    if (ms < 0)
        return 0;
    return ms > 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
}

// One sample into a min/mean/max triple whose min is 0xFFFFFFFF until the
// first sample; the mean is smoothed with weight 1/4 for the new value.
void sample(uint32_t& mn, uint32_t& mean, uint32_t& mx, uint32_t v, uint32_t first_mean,
            uint32_t next_mean)
{
    if (mn == 0xFFFFFFFF) {
        mn = mx = v;
        mean = first_mean;
        return;
    }
    if (v < mn)
        mn = v;
    if (v > mx)
        mx = v;
    mean = next_mean;
}

// mean x 0.75 + v x 0.25, truncated, without leaving 32 bits.
uint32_t smooth(uint32_t mean, uint64_t v)
{
    uint64_t m = (static_cast<uint64_t>(mean) * 3 + v) / 4;
    return m > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
}

const unsigned int NAK_PCKT_MAX = PGM_NAK_HDR_LEN + 4 + 16 + 4 * PGM_MAX_NAK_LIST_SZ;

// The shortest learnt wait: below it, a busy host's scheduling delays alone
// would end waits whose answer is on its way.
const unsigned int MIN_LEARNT_WAIT = 50;

} // namespace

// One more sample of a round trip, in ms: the smoothed time (weight 1/8)
// and its mean deviation (weight 1/4), as for a transport's retransmission
// timer.
void pgm_learnt_time_t::sample(uint32_t ms)
{
    uint32_t m = ms ? ms : 1;
    if (srtt == 0) {
        srtt = m;
        rttvar = m / 2;
        return;
    }
    uint32_t dev = m > srtt ? m - srtt : srtt - m;
    rttvar = static_cast<uint32_t>((3 * uint64_t(rttvar) + dev) / 4);
    srtt = static_cast<uint32_t>((7 * uint64_t(srtt) + m) / 8);
}

// The smoothed time plus four deviations, within [MIN_LEARNT_WAIT, limit];
// the limit itself before the first sample.
unsigned int pgm_learnt_time_t::wait(unsigned int limit) const
{
    if (srtt == 0)
        return limit;
    uint64_t w = uint64_t(srtt) + 4 * uint64_t(rttvar);
    if (w < MIN_LEARNT_WAIT)
        w = MIN_LEARNT_WAIT;
    return w < limit ? static_cast<unsigned int>(w) : limit;
}

// The waits follow what this session has seen: at high rates a repair that
// takes 200 ms should not hold ordered delivery for the full nak_rdata_ivl
// (2 s) when the repair itself was lost. The deviation term keeps waits
// long enough while the source's queue grows; a wait that ends too early
// costs a repeated NAK, which the source's NAK ignore interval absorbs.
unsigned int PGMFECRecvProc::ncf_wait() const
{
    return m_ncf_time.wait(m_params.nak_rpt_ivl);
}

unsigned int PGMFECRecvProc::repair_wait() const
{
    return m_repair_time.wait(m_params.nak_rdata_ivl);
}

unsigned int PGMFECRecvProc::random_backoff()
{
    // TAVO::random yields 31 random bits (1 .. 2^31 - 2): enough for every
    // "r mod" below, including the 20 bits of r mod 1 000 000.
    unsigned int r = static_cast<unsigned int>(TAVO::random());
    switch (m_params.nak_rb_method) {
    case 1:
        return pgm_nak_backoff_centered(r, m_params.nak_rb_ivl);
    case 2:
        return pgm_nak_backoff_exp(r, m_exp, m_params.nak_rb_exp_rtt, m_params.nak_rb_exp_N,
                                   m_params.nak_rb_exp_R);
    default:
        return pgm_nak_backoff_uniform(r, m_params.nak_rb_ivl);
    }
}

// A record for id (a sequence number, or a group when not selective) that
// starts now; null with EMEM set when memory runs out.
static PGMFECNAKIDs* new_record(unsigned int id, int selective)
{
    PGMFECNAKIDs* nak = new (std::nothrow) PGMFECNAKIDs(id);
    if (nak == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMFECNAKIDs");
        return nullptr;
    }
    timeval now;
    TAVOTimers::monotonic_tv(now);
    nak->starttv(now);
    nak->selective(selective);
    return nak;
}

// Shared tail of record creation: store, back-off and deadline timers. On
// failure the record is out of the store, its timers cancelled and deleted.
static int start_record(PGMFECRecvProc* proc, PGMFECNAKStore& store, PGMFECNAKIDs* nak,
                        unsigned int delay, unsigned int gen_ivl)
{
    if (store.define(nak->sqn(), nak) < 0) {
        delete nak;
        return -1;
    }
    nak->rb_ivl(delay);
    proc->backing_off(nak);
    if (nak->schedule_rb(proc, delay) < 0 || (gen_ivl != 0 && nak->schedule_gen(proc, gen_ivl) < 0)) {
        nak->cancel_timer(proc);
        nak->cancel_gen_timer(proc);
        store.undefine(nak->sqn());
        delete nak;
        return -1;
    }
    return 0;
}

int PGMFECRecvProc::generate_select_nak(unsigned int sqn)
{
    if (m_select_naks.defined(sqn) != nullptr)
        return 0; // one record per sequence number
    PGMFECNAKIDs* nak = new_record(sqn, 1);
    if (nak == nullptr)
        return -1;
    if (m_tgsz != 0 && m_parity_naks.defined(sqn / m_tgsz) != nullptr)
        logf(3, "Have parity NAK for %x\n", sqn);
    if (start_record(this, m_select_naks, nak, random_backoff(), m_params.nak_gen_ivl) < 0)
        return -1;
    TAVO_TRACE(0x20, "PGM selective NAK %x in %u ms\n", sqn, nak->rb_ivl());
    ++m_stats.losses;
    TAVOLogCtl::instance()->mark_loss(1);
    return 0;
}

// A source without on-demand parity repairs selectively only: each number
// of the group that is neither held nor asked for yet gets its own record.
// Proactive parity that arrives meanwhile still rebuilds the group.
int PGMFECRecvProc::generate_group_select_naks(PGMFECBlock* blk)
{
    unsigned int first = blk->blknum() * m_tgsz;
    for (unsigned int i = 0; i < m_tgsz; ++i) {
        unsigned int s = first + i;
        if (blk->data_buffer(s) != nullptr || m_nak_lost.has(s))
            continue;
        if (generate_select_nak(s) < 0)
            return -1;
    }
    return 0;
}

int PGMFECRecvProc::generate_parity_nak(PGMFECBlock* blk)
{
    if (m_tgsz == 0 || blk == nullptr)
        return 0;
    if (!m_parity_ond)
        return generate_group_select_naks(blk);
    unsigned int grp = blk->blknum();
    unsigned int first = grp * m_tgsz;
    // The group is now asked for as a whole: its selective records go.
    for (unsigned int i = 0; i < m_tgsz; ++i) {
        PGMFECNAKIDs* sel = m_select_naks.defined(first + i);
        if (sel == nullptr)
            continue;
        cancel_nak(sel);
        delete sel;
        if (m_stats.losses > 0)
            --m_stats.losses;
    }
    if (m_parity_naks.defined(grp) != nullptr)
        return 0; // one record per group
    PGMFECNAKIDs* nak = new_record(grp, 0);
    if (nak == nullptr)
        return -1;
    nak->blk(blk);
    // A group that lacks little waits less: delay x (held + 1) / tgsz, in 64
    // bits (the draw may be near 2^31), at least 1 ms.
    uint64_t d = static_cast<uint64_t>(random_backoff()) * (blk->datas() + blk->parities() + 1) / m_tgsz;
    if (d < 1)
        d = 1;
    if (d > 0x7FFFFFFF)
        d = 0x7FFFFFFF;
    if (start_record(this, m_parity_naks, nak, static_cast<unsigned int>(d), m_params.nak_gen_ivl) < 0)
        return -1;
    blk->nak_sched(1);
    // Numbers whose selective record already failed were counted as losses then.
    unsigned int lacking = m_tgsz > blk->datas() ? m_tgsz - blk->datas() : 0;
    unsigned int known = m_nak_lost.count_group(first, m_tgsz);
    lacking = lacking > known ? lacking - known : 0;
    m_stats.losses += lacking;
    TAVO_TRACE(0x20, "PGM parity NAK %x (%u lacking) in %u ms\n", grp, lacking, nak->rb_ivl());
    TAVOLogCtl::instance()->mark_loss(static_cast<int>(lacking));
    return 0;
}

int PGMFECRecvProc::handle_nak_rb(PGMFECNAKIDs* nak)
{
    nak->timer_handled();
    return send_list_naks(nak->selective());
}

// Sends every record of the kind still backing off, in NAK packets of up to
// PGM_NAK_PCKT_LIST_SZ ascending numbers. The records come from the list of
// those that entered the back-off since the last send, not from a walk of the
// whole store: with many repairs outstanding a walk per expiry would cost
// the window's size per NAK.
int PGMFECRecvProc::send_list_naks(int selective)
{
    PGMFECNAKStore& store = selective ? m_select_naks : m_parity_naks;
    std::vector<unsigned int> ids;
    ids.swap(m_backing_off[selective ? 1 : 0]);
    timeval now;
    TAVOTimers::monotonic_tv(now);
    std::sort(ids.begin(), ids.end());
    unsigned int list[PGM_NAK_PCKT_LIST_SZ];
    unsigned int n = 0;
    for (unsigned int id : ids) {
        PGMFECNAKIDs* nak = store.defined(id);
        if (nak == nullptr || nak->state() != BACK_OFF_STATE)
            continue; // gone, or listed twice and sent already
        unsigned int entry = nak->sqn();
        if (!selective) {
            // Group first + (packets still lacking - 1): the request for c parities.
            PGMFECBlock* blk = nak->blk();
            unsigned int held = blk ? blk->datas() + blk->parities() : 0;
            unsigned int c = held < m_tgsz ? m_tgsz - held : 1;
            entry = nak->sqn() * m_tgsz + c - 1;
        }
        nak->cancel_timer(this);
        nak->state(WAIT_NCF_STATE);
        if (nak->schedule_rpt(this, ncf_wait()) < 0)
            return -1;
        nak->marktv(now);
        nak->inc_xmits();
        list[n++] = entry;
        if (n == PGM_NAK_PCKT_LIST_SZ) {
            if (send_nak(list, n, !selective) < 0)
                return -1;
            n = 0;
        }
    }
    if (n == 0)
        return 0;
    return send_nak(list, n, !selective);
}

int PGMFECRecvProc::send_nak(unsigned int* list, unsigned int num, int parity)
{
    if (num == 0 || num > PGM_NAK_PCKT_LIST_SZ || m_tsi == nullptr)
        return 0;
    if (!m_params.send_naks)
        return 0;
    unsigned int dst = m_params.ne_addr ? m_params.ne_addr : m_spm_path;
    if (dst == 0 || (m_first_spm && m_params.ne_addr == 0))
        return 0; // nowhere to send to yet
    if (!m_ctx->open()) {
        // No engine (closed, or never given): as a failed send, nothing counted.
        logf(2, "error in sending NAK [Engine closed]\n");
        return 0;
    }
    unsigned int own = m_ctx->iface_or_default(m_params.grp_iface);
    pgm_cc_feedback_info_t fb;
    const pgm_cc_feedback_info_t* fbp = nullptr;
    if (m_params.pgmcc && m_pgmcc.seen) {
        fb.tsp = TAVOTimers::current_ntp32_time() + m_pgmcc.last_tsp - m_pgmcc.last_tsp_time;
        fb.loss_rate = m_pgmcc.loss_rate > 0xFFFF ? 0xFFFF : m_pgmcc.loss_rate;
        fb.acker = own;
        fbp = &fb;
    }
    uint8_t pkt[NAK_PCKT_MAX];
    uint32_t len = pgm_write_nak(pkt, sizeof(pkt), *m_tsi, list, num, parity, m_data_src, m_params.grp, fbp);
    if (len == 0)
        return 0;
    PGMNet& net = *m_ctx->net;
    if (net.send(m_params.nak_iface, dst, m_params.nak_ttl, pkt, len, m_params.tos, m_params.ipra_opt) < 0) {
        if (TAVO::instance()->error() != TAVO::ESOCK)
            return -1;
        logf(2, "error in sending NAK [%s]\n", TAVO::instance()->errmsg());
        return 0;
    }
    if (m_params.mcast_naks && m_params.grp != 0) {
        // From an explicit interface: with none the kernel picks the source
        // address, and other receivers (and this one, hearing its own NAK
        // looped back) could not tell whose NAK it is.
        if (net.send(own, m_params.grp, 1, pkt, len, m_params.tos, m_params.ipra_opt) < 0) {
            if (TAVO::instance()->error() != TAVO::ESOCK)
                return -1;
            logf(2, "error in multicasting NAK [%s]\n", TAVO::instance()->errmsg());
        }
    }
    ++m_stats.nak_pckts_sent;
    m_stats.naks_sent += num;
    if (parity) {
        ++m_stats.parity_nak_pckts_sent;
        m_stats.parity_naks_sent += num;
    } else {
        ++m_stats.selective_nak_pckts_sent;
        m_stats.selective_naks_sent += num;
    }
    TAVO_TRACE(0x20, "PGM NAK %s %u from %x sent\n", parity ? "parity" : "selective", num, list[0]);
    return 0;
}

// A record that ran out of time or retries: counted, cancelled and given up.
static int fail_record(PGMFECRecvProc* proc, PGMFECNAKIDs* nak, uint32_t& reason)
{
    pgm_rstats_t& st = proc->statistics();
    proc->cancel_nak(nak);
    ++st.naks_failed;
    ++reason;
    if (nak->selective())
        ++st.selective_naks_failed;
    else
        ++st.parity_naks_failed;
    return proc->nak_failed(nak);
}

// A wait for an NCF or for the repair that ran out: the record backs off to
// ask again, counting the retry, or is given up once retries exceed limit.
static int retry_or_fail(PGMFECRecvProc* proc, PGMFECNAKIDs* nak, unsigned int retries, uint32_t limit,
                         uint32_t& reason, void (PGMFECNAKIDs::*count_retry)())
{
    nak->timer_handled();
    if (retries > limit)
        return fail_record(proc, nak, reason);
    (nak->*count_retry)();
    nak->state(BACK_OFF_STATE);
    proc->backing_off(nak);
    return nak->schedule_rb(proc, nak->rb_ivl());
}

// Retries are counted in whole configured intervals waited: waits learnt
// shorter than the interval retry sooner without using up the record's
// retries faster, so a record still gives up only after about (retries + 1)
// intervals of waiting.
static unsigned int intervals_waited(PGMFECNAKIDs* nak, int data, unsigned int ivl)
{
    nak->add_waited(data, nak->wait_ms());
    uint64_t i = ivl ? ivl : 1;
    uint64_t n = uint64_t(nak->waited(data)) / i;
    return n > 0 ? static_cast<unsigned int>(n - 1) : 0;
}

int PGMFECRecvProc::handle_nak_rpt(PGMFECNAKIDs* nak)
{
    return retry_or_fail(this, nak, intervals_waited(nak, 0, m_params.nak_rpt_ivl), m_params.nak_ncf_retries,
                         m_stats.naks_failed_ncf, &PGMFECNAKIDs::inc_ncf_retries);
}

int PGMFECRecvProc::handle_nak_rdata(PGMFECNAKIDs* nak)
{
    return retry_or_fail(this, nak, intervals_waited(nak, 1, m_params.nak_rdata_ivl), m_params.nak_data_retries,
                         m_stats.naks_failed_data, &PGMFECNAKIDs::inc_data_retries);
}

int PGMFECRecvProc::handle_nak_gen(PGMFECNAKIDs* nak)
{
    nak->nak_gen_timer_handled();
    return fail_record(this, nak, m_stats.naks_failed_gen);
}

// The record a heard NAK or NCF entry names, or null. A parity entry (group
// first + count - 1) covers this receiver's record only when it asks for at
// least as many packets as the group still lacks here.
static PGMFECNAKIDs* heard_record(PGMFECNAKStore& sel, PGMFECNAKStore& par, unsigned int tgsz,
                                  unsigned int entry, int parity)
{
    if (!parity)
        return sel.defined(entry);
    PGMFECNAKIDs* nak = par.defined(entry / tgsz);
    if (nak == nullptr || nak->blk() == nullptr)
        return nak;
    unsigned int held = nak->blk()->datas() + nak->blk()->parities();
    unsigned int lacking = held < tgsz ? tgsz - held : 1;
    return entry % tgsz + 1 >= lacking ? nak : nullptr;
}

// What a heard NAK or NCF asks for, after the checks both share.
struct heard_t {
    unsigned int list[PGM_NAK_PCKT_LIST_SZ];
    unsigned int n;
    int parity;
};

// Address families, checksum, options and the parity-before-groups rule of a
// heard NAK (ncf 0) or NCF (ncf 1). 1 when the packet is to be acted on; 0
// when it was counted (or logged) and dropped.
static int check_heard(PGMFECRecvProc* proc, pgm_t* pgm, unsigned int len, unsigned int src, int ncf,
                       heard_t& h)
{
    const char* what = ncf ? "NCF" : "NAK";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pgm);
    const pgm_nak_t* body = pgm_at<pgm_nak_t>(p, PGM_HDR_LEN);
    if (body->src_afi.get() != 1 || body->grp_afi.get() != 1) {
        proc->logf(1, "%s AFI not IPv4 [src %d,grp %d]\n", what, body->src_afi.get(), body->grp_afi.get());
        ncf ? proc->ncf_error() : proc->nak_error();
        return 0;
    }
    if (!proc->check_cksum(pgm, len)) {
        proc->logf(1, "%s bad cksum %x, len %d from %s\n", what, pgm->cksum.get(), len,
                   TAVO::inet_ntoa(src));
        proc->cksum_error();
        return 0;
    }
    h.list[0] = body->sqn.get();
    h.n = 1;
    if (pgm->opts & PGM_OPT) {
        pgm_opts_t o;
        unsigned int naks = 0;
        int rc = ncf ? proc->parse_ncf_opts(pgm, len, o, h.list, PGM_NAK_PCKT_LIST_SZ, naks)
                     : proc->parse_nak_opts(pgm, len, o, h.list, PGM_NAK_PCKT_LIST_SZ, naks);
        if (rc < 0 || naks >= PGM_NAK_PCKT_LIST_SZ) {
            ncf ? proc->ncf_error() : proc->nak_error();
            return 0;
        }
        h.n += naks;
    }
    h.parity = (pgm->opts & PGM_OPT_PARITY) ? 1 : 0;
    if (h.parity && (proc->first_spm() || proc->tgsz() == 0)) {
        proc->logf(1, ncf ? "parity NCF with no SPM yet\n" : "parity NAK with no SPM yet\n");
        return 0;
    }
    return 1;
}

static void count_suppressed(pgm_rstats_t& st, PGMFECNAKIDs* nak)
{
    ++st.naks_suppressed;
    if (nak->selective())
        ++st.selective_naks_suppressed;
    else
        ++st.parity_naks_suppressed;
}

int PGMFECRecvProc::handle_ncf_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    heard_t h;
    if (!check_heard(this, pgm, len, src, 1, h))
        return 0;
    for (unsigned int i = 0; i < h.n; ++i) {
        PGMFECNAKIDs* nak = heard_record(m_select_naks, m_parity_naks, m_tgsz, h.list[i], h.parity);
        if (nak == nullptr)
            continue;
        // The source has the request: wait for the repair, whatever the state.
        timeval now;
        TAVOTimers::monotonic_tv(now);
        if (nak->state() == WAIT_NCF_STATE && nak->marktv().tv_sec != 0)
            m_ncf_time.sample(msec_since(nak->marktv()));
        if (nak->state() != WAIT_DATA_STATE)
            nak->marktv(now);
        nak->state(WAIT_DATA_STATE);
        if (nak->schedule_rdata(this, repair_wait()) < 0)
            return -1;
        count_suppressed(m_stats, nak);
    }
    return 0;
}

int PGMFECRecvProc::handle_nak_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    if (m_params.mcast_naks) {
        unsigned int own = m_ctx->iface_or_default(m_params.grp_iface);
        if (src == own)
            return 0; // our own NAK, looped back
    }
    heard_t h;
    if (!check_heard(this, pgm, len, src, 0, h))
        return 0;
    for (unsigned int i = 0; i < h.n; ++i) {
        PGMFECNAKIDs* nak = heard_record(m_select_naks, m_parity_naks, m_tgsz, h.list[i], h.parity);
        if (nak == nullptr)
            continue;
        // Another receiver asked: act as if this one had, and wait for the NCF
        // (or keep waiting for the repair already confirmed).
        switch (nak->state()) {
        case BACK_OFF_STATE:
        case WAIT_NCF_STATE:
            nak->state(WAIT_NCF_STATE);
            if (nak->schedule_rpt(this, ncf_wait()) < 0)
                return -1;
            break;
        case WAIT_DATA_STATE:
            if (nak->schedule_rdata(this, repair_wait()) < 0)
                return -1;
            break;
        default:
            TAVO::instance()->errmsgf(TAVO::EOP, "PGM: receiver unknown nak state %d\n", nak->state());
            return -1;
        }
        count_suppressed(m_stats, nak);
    }
    return 0;
}

int PGMFECRecvProc::cancel_nak(PGMFECNAKIDs* nak)
{
    nak->cancel_timer(this);
    nak->cancel_gen_timer(this);
    PGMFECNAKStore& store = nak->selective() ? m_select_naks : m_parity_naks;
    if (store.defined(nak->sqn()) == nak)
        store.undefine(nak->sqn());
    return 0;
}

void PGMFECRecvProc::nak_repaired(PGMFECNAKIDs* nak)
{
    if (nak->state() == WAIT_DATA_STATE && nak->marktv().tv_sec != 0)
        m_repair_time.sample(msec_since(nak->marktv()));
    uint32_t t = msec_since(nak->starttv());
    if (t != 0)
        sample(m_stats.nak_svctm_min, m_stats.nak_svctm_mean, m_stats.nak_svctm_max, t, t,
               smooth(m_stats.nak_svctm_mean, t));
    if (nak->xmits() <= 0)
        return;
    uint32_t x = static_cast<uint32_t>(nak->xmits());
    m_stats.naks_retransmitted += x - 1;
    if (nak->selective())
        m_stats.selective_naks_retransmitted += x - 1;
    else
        m_stats.parity_naks_retransmitted += x - 1;
    sample(m_stats.nak_xmit_min, m_stats.nak_xmit_mean, m_stats.nak_xmit_max, x, 10 * x,
           smooth(m_stats.nak_xmit_mean, 10 * static_cast<uint64_t>(x)));
}

int PGMFECRecvProc::nak_failed(PGMFECNAKIDs* nak)
{
    uint32_t t = msec_since(nak->starttv());
    if (t != 0)
        sample(m_stats.nak_failtm_min, m_stats.nak_failtm_mean, m_stats.nak_failtm_max, t, t,
               smooth(m_stats.nak_failtm_mean, t));
    if (m_params.dis_naks_on_fail && m_params.send_naks) {
        log(2, "Disabling NAKs after failure\n");
        m_params.send_naks = 0;
    }
    int rc = 0;
    if (nak->selective()) {
        unsigned int sqn = nak->sqn();
        delete nak;
        // Remembered until the trail passes it: a parity record of its group
        // that fails later must not report it a second time.
        if (m_tgsz != 0)
            m_nak_lost.add(sqn, m_rxw_trail);
        return nak_failed(sqn);
    }
    PGMFECBlock* blk = nak->blk();
    unsigned int first = nak->sqn() * m_tgsz;
    delete nak;
    if (blk == nullptr || m_tgsz == 0)
        return 0;
    if (m_store.defined(blk->blknum()) == blk)
        m_store.undefine(blk->blknum());
    if (m_lead_blk == blk)
        m_lead_blk = nullptr;
    // Report what the block lacks, once each, in order; keep going after a
    // failed report so that the block is released and nothing is skipped.
    for (unsigned int i = 0; i < m_tgsz; ++i) {
        unsigned int s = first + i;
        if (blk->data_buffer(s) != nullptr || m_nak_lost.has(s))
            continue;
        if (nak_failed(s) < 0)
            rc = -1;
    }
    m_nak_lost.drop_group(first, m_tgsz);
    blk->nak_sched(0);
    PGMFECBlock::dealloc(blk);
    return rc;
}

int PGMFECRecvProc::nak_failed(unsigned int sqn)
{
    // The loss notice may close the session (tests call this directly).
    TAVODefer::Frame frame(m_defer);
    ++m_stats.nak_failures;
    TAVO_TRACE(0x20, "PGM NAK failed %x\n", sqn);
    // A late joiner's delivery starts at the join point of its first usable
    // SPM: a loss notice before then would start delivery here and the join
    // point would later move it backwards. The join range asks for the
    // number again if it lies at or after the join point.
    if (m_first_spm && m_params.late_join)
        return 0;
    return m_reasm.nak_failed(sqn);
}
