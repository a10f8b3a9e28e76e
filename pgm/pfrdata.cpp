// PGMFECRecvProc: data and parity packets, the receive window, group completion and rebuild, early data.
#include <new>

#include "pfblock.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmopts.h"
#include "pgmstore.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

// The window bounds. Every window movement taken from the wire (an SPM's
// lead or trail, data ahead of the lead, an OPT_JOIN range) costs work and
// memory per sequence number passed: a block per group, a NAK record per
// missing number or group, a loss report when the trail passes it.
// - One packet moves the lead by at most rxw_jump(): RXW_MAX_JUMP (8192)
//   numbers, at most 4096 groups (group size 2, the smallest the option
//   parser admits) and as many loss reports when the trail follows; before
//   the group size is known, when each missing number costs a NAK record and
//   a timer of its own, RXW_MAX_GROUPS (1024) numbers. The work one packet
//   can cause is bounded by these steps, not by the numbers it carries.
//   What lies beyond is an SPM or data error.
// - The whole window (trail .. lead) holds at most rcv_rxw_max_bytes of
//   memory: it spans at most rxw_bound() numbers, as many as fit in that
//   budget when every one of them holds the largest data packet seen so far
//   (m_sqn_cost, the buffer's whole footprint) and a repair record, and
//   never fewer than RXW_MAX_GROUPS (1024) numbers. Within
//   the budget, repairs still pending at tens of thousands of packets per
//   second are not failed by the bound; at it, the trail follows the lead
//   and the oldest numbers still missing are reported lost (counted as
//   failed by the window's advance) while new data is kept. The sender's
//   own window bounds it too: its trail, carried by SPMs and data, moves
//   ours. Before the first usable SPM the window is RXW_MAX_JUMP (8192)
//   numbers: no NAK can reach the source yet (it has announced no path),
//   and every early packet is held in the startup store until that SPM.
// Per-packet chatter (trail moves, block reclaims, rebuilt packets) goes to
// the debug trace, formatted only when its mask bit is on; the log keeps
// the session's events.
unsigned int PGMFECRecvProc::rxw_bound() const
{
    if (!m_tgsz)
        return static_cast<unsigned int>(RXW_MAX_JUMP);
    uint64_t n = m_params.rxw_max_bytes / (uint64_t(m_sqn_cost) + RXW_RECORD_COST);
    if (n < RXW_MAX_GROUPS)
        n = RXW_MAX_GROUPS;
    if (n > RXW_MAX_SQNS)
        n = RXW_MAX_SQNS;
    return static_cast<unsigned int>(n);
}

unsigned int PGMFECRecvProc::rxw_jump() const
{
    return m_tgsz ? static_cast<unsigned int>(RXW_MAX_JUMP) : static_cast<unsigned int>(RXW_MAX_GROUPS);
}

namespace {

// Receive buffers with more unused room than this are copied before the
// window keeps them.
const uint32_t COMPACT_SLACK = 128;

} // namespace

int PGMFECRecvProc::count_message(PGMBuffer* buff)
{
    // A piece counts as a fragment; its message counts when it is complete.
    pgm_opts_t o;
    if (PGMReassembly::piece_of(buff, buff->sqn(), o) == 0)
        m_stats.msgs_rcved++;
    m_stats.bytes_rcved += buff->rlen();
    return 0;
}

PGMFECBlock* PGMFECRecvProc::find_block(unsigned int sqn, int create, int& err)
{
    uint32_t grp = sqn / m_tgsz;
    err = 0;
    if (m_lead_blk && m_lead_blk->blknum() == grp)
        return m_lead_blk;
    PGMFECBlock* blk = m_store.defined(grp);
    if (blk || !create)
        return blk;
    blk = PGMFECBlock::alloc(m_tgsz, grp);
    if (!blk) {
        err = -1;
        return nullptr;
    }
    if (m_store.define(grp, blk) < 0) {
        PGMFECBlock::dealloc(blk);
        err = -1;
        return nullptr;
    }
    return blk;
}

void PGMFECRecvProc::release_block(PGMFECBlock* blk)
{
    if (m_lead_blk == blk)
        m_lead_blk = nullptr;
    m_store.undefine(blk->blknum());
    PGMFECBlock::dealloc(blk);
}

// A selective record for sqn is no longer needed: with repaired its service
// time is sampled first.
int PGMFECRecvProc::settle_select_nak(unsigned int sqn, int repaired)
{
    PGMFECNAKIDs* nak = m_select_naks.defined(sqn);
    if (!nak)
        return 0;
    if (repaired)
        nak_repaired(nak);
    cancel_nak(nak);
    delete nak;
    return 1;
}

// ---- packets -------------------------------------------------------------------

int PGMFECRecvProc::handle_odata_pckt(PGMBuffer* buff, unsigned int src)
{
    return handle_data_pckt(buff, src, 1);
}

int PGMFECRecvProc::handle_rdata_pckt(PGMBuffer* buff, unsigned int src)
{
    return handle_data_pckt(buff, src, 0);
}

// Options are optional: data from a source that sends none (no PGMCC, no
// FEC) is accepted as it is. Non-parity data without OPT_PGMCC_DATA while
// PGMCC is on is accepted too (it only gives PGMCC no sample). A parity
// packet without OPT_PARITY_GRP belongs to parity group 0, which is how the
// sender of this system sends the first tgsz parities of a group.
int PGMFECRecvProc::handle_data_pckt(PGMBuffer* buff, unsigned int src, int odata)
{
    uint8_t* p = buff->pgmptr();
    pgm_t* pgm = pgm_hdr(p);
    uint32_t len = buff->pgmlen();
    if (!check_cksum(pgm, len)) {
        logf(3, "%s bad cksum %x, len %d from %s\n", odata ? "ODATA" : "RDATA", pgm->cksum.get(), int(len),
             TAVO::inet_ntoa(src));
        cksum_error();
        return 0;
    }
    // The window keeps a copy sized to the packet rather than the receive
    // buffer, which has room for the largest datagram.
    PGMBufRef compacted;
    if (buff->capacity() > len + COMPACT_SLACK) {
        compacted = PGMBufRef(PGMBuffer::compact(buff));
        if (!compacted)
            return -1;
        buff = compacted.get();
        p = buff->pgmptr();
        pgm = pgm_hdr(p);
    }
    if (buff->footprint() > m_sqn_cost)
        m_sqn_cost = buff->footprint();
    const pgm_data_t* d = pgm_at<pgm_data_t>(p, PGM_HDR_LEN);
    uint32_t sqn = d->sqn.get(), trail = d->trail.get();

    pgm_opts_t opts = pgm_opts_t();
    uint32_t total = 0;
    if (pgm->opts & PGM_OPT) {
        if (parse_data_opts(pgm, len, opts) < 0) {
            data_error();
            return 0;
        }
        total = opts.opt_total_len;
    }
    if (total > len - PGM_DATA_HDR_LEN) { // the walk keeps it inside; never trust it blindly
        data_error();
        return 0;
    }
    int parity = (pgm->opts & PGM_OPT_PARITY) ? 1 : 0;
    buff->rptr(p + PGM_DATA_HDR_LEN + total);
    buff->rlen(len - PGM_DATA_HDR_LEN - total);
    buff->sqn(sqn);
    buff->parity(parity);
    if (buff->rlen() != pgm->tsdulen.get()) {
        logf(3, "DATA has bad length %d %d\n", int(pgm->tsdulen.get()), int(buff->rlen()));
        data_error();
        return 0;
    }
    if (parity)
        return handle_parity_data(buff, sqn, trail, opts);
    if (m_fin && after(sqn, m_fin_lead)) {
        logf(3, "DATA %x beyond the closed source's last %x\n", sqn, m_fin_lead);
        data_error();
        return 0;
    }

    int fresh = m_first_spm && m_first_odata;
    int is_new = fresh || after(sqn, m_rxw_lead);
    if (is_new && !fresh && sqn - m_rxw_lead > rxw_jump()) {
        // Further ahead than one packet may move the window. With a usable
        // SPM the window follows the SPMs and the packet is refused; before
        // one, the data is the only word on the window, which moves by one
        // step so that a session that fell behind catches up step by step.
        logf(3, "DATA %x beyond the window (lead %x, %u)\n", sqn, m_rxw_lead, rxw_jump());
        data_error();
        if (m_first_spm && (advance_lead(m_rxw_lead + rxw_jump()) < 0 || keep_window() < 0))
            return -1;
        return 0;
    }
    if ((opts.opts & PGM_OPT_PGMCC_DATA_ACTIVE) && pgmcc_new_data(is_new ? 0 : 1, opts, sqn, src) < 0)
        return -1;
    if (is_new)
        return handle_new_data(buff, sqn, trail, src, odata);
    return handle_old_data(buff, sqn);
}

int PGMFECRecvProc::handle_new_data(PGMBuffer* buff, unsigned int sqn, unsigned int trail, unsigned int src,
                                    int odata)
{
    int rc = 0;
    m_stats.last_activity = TAVOTimers::current_sec();

    if (m_first_spm && m_first_odata) {
        // Early data arrives with consecutive numbers: the startup store
        // has a bucket per number of one step (not the 100 of a delivery
        // store) so that its chains stay short up to the early window.
        m_startup_store = new (std::nothrow) PGMStore(RXW_MAX_JUMP);
        if (!m_startup_store) {
            TAVO::instance()->errmsg(PGM_EMEM, "PGMFECRecvproc::PGMStore");
            return -1;
        }
        if (m_startup_store->define(sqn, PGMBufRef::share(buff)) < 0)
            return -1;
        if (!m_params.late_join) {
            m_delvc.start_sqn(sqn);
            rc = m_reasm.new_data(buff, sqn);
        }
        // The trail starts here too with late join: a trail left at 0 would
        // make the next trail movement walk the whole sequence space.
        m_rxw_lead = m_rxw_trail = sqn;
        if (odata)
            m_data_src = src;
        m_first_odata = 0;
        count_message(buff);
        // Without an SPM no NAK can go: ask the source for one.
        if (schedule_spmr() < 0)
            rc = -1;
        return rc;
    }

    if (m_first_spm) {
        if (m_startup_store->define(sqn, PGMBufRef::share(buff)) < 0)
            return -1;
        if (!m_params.late_join && m_reasm.new_data(buff, sqn) < 0)
            rc = -1;
        count_message(buff);
    } else {
        int err;
        PGMFECBlock* blk = find_block(sqn, 1, err);
        if (!blk)
            return -1;
        m_lead_blk = blk;
        if (blk->recv_data(buff, sqn) < 0) {
            m_stats.duplicate_datas++;
            discard();
            return 0;
        }
        if (m_reasm.new_data(buff, sqn) < 0)
            rc = -1;
        count_message(buff);
        if (sqn == group_last(sqn)) {
            int released = 0;
            if (complete_block(blk, &released) < 0)
                rc = -1;
            if (!released && !blk->nak_sched() && generate_parity_nak(blk) < 0)
                return -1;
        }
    }
    if (after(trail, m_rxw_trail) && advance_trail(trail) < 0)
        return -1;
    if (after(sqn, m_rxw_lead + 1) && advance_lead(sqn - 1) < 0)
        return -1;
    if (after(sqn, m_rxw_lead))
        m_rxw_lead = sqn;
    if (keep_window() < 0)
        return -1;
    return rc;
}

int PGMFECRecvProc::handle_old_data(PGMBuffer* buff, unsigned int sqn)
{
    int rc = 0;
    if (!m_first_spm) {
        int err;
        PGMFECBlock* blk = find_block(sqn, 0, err);
        if (!blk || blk->data_buffer(sqn) || blk->recv_data(buff, sqn) < 0) {
            m_stats.duplicate_datas++;
            discard();
            return 0;
        }
        if (m_reasm.new_data(buff, sqn) < 0)
            rc = -1;
        settle_select_nak(sqn, 1);
        pgmcc_data_repaired(sqn);
        count_message(buff);
        m_stats.last_activity = TAVOTimers::current_sec();
        int released = 0;
        if (complete_block(blk, &released) < 0)
            rc = -1;
        return rc;
    }
    // Early data: the startup store holds the window (trail .. lead).
    if (!m_startup_store || m_startup_store->defined(sqn) || after(m_rxw_trail, sqn)) {
        m_stats.duplicate_datas++;
        discard();
        return 0;
    }
    if (m_startup_store->define(sqn, PGMBufRef::share(buff)) < 0)
        return -1;
    if (!m_params.late_join && m_reasm.new_data(buff, sqn) < 0)
        rc = -1;
    settle_select_nak(sqn, 1);
    pgmcc_data_repaired(sqn);
    count_message(buff);
    m_stats.last_activity = TAVOTimers::current_sec();
    return rc;
}

// Parity is refused (data error) when its index lies outside the code of
// fec_n packets per group (index >= n - k) or the group size exceeds fec_n:
// the decoder could not use it and the index would be taken from the wire.
int PGMFECRecvProc::handle_parity_data(PGMBuffer* buff, unsigned int sqn, unsigned int trail,
                                       const pgm_opts_t& opts)
{
    if (m_first_spm) {
        if (!m_first_odata)
            keep_early_parity(buff);
        return 0;
    }
    uint32_t grp = (opts.opts & PGM_OPT_PARITY_GRP_ACTIVE) ? opts.opt_parity_grp : 0;
    uint64_t index = uint64_t(grp) * m_tgsz + sqn % m_tgsz;
    uint32_t n = m_params.fec_n;
    if (m_tgsz > n || index >= uint64_t(n - m_tgsz)) {
        logf(3, "parity %x index %llu out of range (n %u, k %u)\n", sqn, static_cast<unsigned long long>(index), n,
             m_tgsz);
        data_error();
        return 0;
    }
    // A group whose last number is still ahead of the lead has never been
    // completed, rebuilt or given up (each of those puts the lead at or past
    // it), so a missing block only means none of its data has arrived yet:
    // its first packets were lost or the parity overtook them. The parity is
    // kept in a new block; dropping it would leave the group one parity
    // short for every data packet lost at its head. A group the lead has
    // reached and whose block is gone was settled: its parity is a duplicate.
    uint32_t implied = group_last(sqn);
    int ahead = after(implied, m_rxw_lead);
    if (ahead && implied - m_rxw_lead > rxw_jump()) {
        logf(3, "parity %x beyond the window (lead %x, %u)\n", sqn, m_rxw_lead, rxw_jump());
        data_error();
        return 0;
    }
    int err;
    PGMFECBlock* blk = find_block(sqn, ahead, err);
    if (!blk && err < 0)
        return -1;
    int f_varlen = (pgm_hdr(buff->pgmptr())->opts & PGM_OPT_VAR_PKTLEN) ? 1 : 0;
    if (!blk || blk->parity_buffer(grp, sqn) || blk->parity(buff, grp, sqn, f_varlen) < 0) {
        // A settled group, or the parity is already there (or the group
        // holds all it can use): not a registry-wide discard.
        m_stats.duplicate_parities++;
        m_stats.discards++;
        return 0;
    }
    m_stats.last_activity = TAVOTimers::current_sec();
    int rc = 0, released = 0;
    if (complete_block(blk, &released) < 0)
        rc = -1;
    if (after(trail, m_rxw_trail) && advance_trail(trail) < 0)
        return -1;
    if (after(implied, m_rxw_lead + 1)) {
        if (advance_lead(implied) < 0 || keep_window() < 0)
            return -1;
    }
    return rc;
}

// ---- groups --------------------------------------------------------------------

int PGMFECRecvProc::complete_block(PGMFECBlock* blk, int* released)
{
    uint32_t g = blk->blknum();
    uint32_t first = g * m_tgsz, last = first + m_tgsz - 1;
    *released = 0;
    if (blk->datas() >= m_tgsz) {
        TAVO_TRACE(0x400, "complete_block reclaiming blk %p %p %x\n", static_cast<void*>(this), static_cast<void*>(blk), g);
        if (PGMFECNAKIDs* nak = m_parity_naks.defined(g)) {
            nak_repaired(nak);
            cancel_nak(nak);
            delete nak;
        }
        release_block(blk);
        *released = 1;
        return 0;
    }
    if (blk->datas() + blk->parities() < m_tgsz)
        return 0;
    *released = 1;
    if (!blk->decodeable() || blk->decode(m_params.fec_n) < 0)
        return settle_failed_block(blk);

    int rc = 0;
    for (uint32_t s = first;; s++) {
        PGMBuffer* b = blk->data_buffer(s);
        if (b && b->parity()) {
            TAVO_TRACE(0x400, "decoded block deliver %p %x\n", static_cast<void*>(b), s);
            b->sqn(s);
            if (m_reasm.new_data(b, s) < 0)
                rc = -1;
            pgmcc_data_repaired(s);
            count_message(b);
        }
        settle_select_nak(s, 0);
        if (s == last)
            break;
    }
    if (PGMFECNAKIDs* nak = m_parity_naks.defined(g)) {
        nak_repaired(nak);
        cancel_nak(nak);
        delete nak;
    }
    if (after(last, m_rxw_lead))
        m_rxw_lead = last;
    TAVO_TRACE(0x400, "decoded block reclaiming blk %p %x\n", static_cast<void*>(blk), g);
    release_block(blk);
    return rc;
}

// A group whose packets cannot be decoded (lying lengths, mismatched sizes,
// unusable parity) is settled at once: every packet it lacks is reported
// lost, its records end and its block is released, so it is never offered
// to the decoder again. The lead moves past it as after a rebuild.
int PGMFECRecvProc::settle_failed_block(PGMFECBlock* blk)
{
    uint32_t g = blk->blknum();
    uint32_t first = g * m_tgsz, last = first + m_tgsz - 1;
    logf(3, "decode failed blk %x: %s\n", g, TAVO::instance()->errmsg());
    data_error();
    int rc = 0;
    if (after(last, m_rxw_lead))
        m_rxw_lead = last;
    if (PGMFECNAKIDs* nak = m_parity_naks.defined(g)) {
        // The parity record's failure reports the group's missing packets
        // and releases the block.
        cancel_nak(nak);
        m_stats.naks_failed++;
        m_stats.parity_naks_failed++;
        return nak_failed(nak) < 0 ? -1 : 0;
    }
    for (uint32_t s = first;; s++) {
        // A number whose selective record already failed was reported then.
        if (!blk->data_buffer(s) && !m_nak_lost.has(s)) {
            if (!settle_select_nak(s, 0))
                m_stats.losses++; // never requested, so not yet counted
            if (nak_failed(s) < 0)
                rc = -1;
        }
        if (s == last)
            break;
    }
    m_nak_lost.drop_group(first, m_tgsz);
    release_block(blk);
    return rc;
}

// ---- window --------------------------------------------------------------------

int PGMFECRecvProc::advance_lead(unsigned int lead)
{
    PGMFECBlock* blk = m_lead_blk;
    uint32_t from = m_rxw_lead;
    for (uint32_t s = from + 1; !after(s, lead); s++) {
        if (m_first_spm) {
            if (m_select_naks.defined(s))
                TAVO_TRACE(0x20, "selective NAK exists for %x [!SPM advance %x->%x]\n", s, from, lead);
            else if (generate_select_nak(s) < 0)
                return -1;
        } else {
            int err;
            if (!blk || blk->blknum() != s / m_tgsz) {
                blk = find_block(s, 1, err);
                if (!blk)
                    return -1;
            }
            if (after(group_last(s), lead)) {
                if (m_select_naks.defined(s))
                    TAVO_TRACE(0x20, "selective NAK exists for %x [!block end advance %x->%x]\n", s, from, lead);
                else if (!blk->nak_sched() && generate_select_nak(s) < 0)
                    return -1;
            }
            if (s == group_last(s) && !blk->nak_sched() && generate_parity_nak(blk) < 0)
                return -1;
        }
        pgmcc_data_lost(s);
        if (s == lead)
            break;
    }
    m_rxw_lead = lead;
    if (!m_first_spm)
        m_lead_blk = blk;
    return 0;
}

int PGMFECRecvProc::advance_trail(unsigned int trail)
{
    // The trail never passes lead + 1 (an empty window).
    if (after(trail, m_rxw_lead + 1))
        trail = m_rxw_lead + 1;
    if (!after(trail, m_rxw_trail))
        return 0;
    TAVO_TRACE(0x80, "advance trail %p RXW %x->%x %x\n", static_cast<void*>(this), m_rxw_trail, trail, m_rxw_lead);
    int rc = 0;
    for (uint32_t s = m_rxw_trail; s != trail; s++) {
        if (PGMFECNAKIDs* nak = m_select_naks.defined(s)) {
            cancel_nak(nak);
            m_stats.naks_failed++;
            m_stats.selective_naks_failed++;
            m_stats.naks_failed_adv++;
            if (nak_failed(nak) < 0)
                rc = -1;
        }
        if (m_first_spm) {
            if (m_startup_store)
                m_startup_store->undefine(s);
        } else if (s == group_last(s)) {
            uint32_t g = s / m_tgsz;
            if (PGMFECNAKIDs* nak = m_parity_naks.defined(g)) {
                cancel_nak(nak);
                m_stats.naks_failed++;
                m_stats.parity_naks_failed++;
                m_stats.naks_failed_adv++;
                if (nak_failed(nak) < 0)
                    rc = -1;
            } else if (PGMFECBlock* blk = m_store.defined(g)) {
                // A block behind the trail can never be completed: keep memory
                // bounded by the window.
                release_block(blk);
            }
        }
    }
    m_rxw_trail = trail;
    if (m_reasm.trail(trail) < 0)
        rc = -1;
    return rc;
}

// Holds the window to rxw_bound() numbers by moving the trail up behind the
// lead; the first time in a row that the budget moves it is logged.
int PGMFECRecvProc::keep_window()
{
    uint32_t bound = rxw_bound();
    if (after(m_rxw_trail, m_rxw_lead) || m_rxw_lead - m_rxw_trail + 1 <= bound) {
        m_at_budget = 0;
        return 0;
    }
    if (!m_at_budget && m_tgsz)
        logf(2, "receive window at its budget of %u bytes (%u numbers of %u bytes): the oldest missing are "
                "reported lost\n", m_params.rxw_max_bytes, bound, m_sqn_cost + RXW_RECORD_COST);
    m_at_budget = 1;
    return advance_trail(m_rxw_lead - bound + 1);
}

// Early records and buffers before the start of the window the first SPM
// opens are dropped without a loss notice: the application never expects them.
void PGMFECRecvProc::drop_before(unsigned int trail)
{
    if (after(trail, m_rxw_lead + 1))
        trail = m_rxw_lead + 1;
    for (uint32_t s = m_rxw_trail; after(trail, s); s++) {
        settle_select_nak(s, 0);
        if (m_startup_store)
            m_startup_store->undefine(s);
    }
}

// ---- startup -------------------------------------------------------------------

// Before the first usable SPM the group size is unknown, so parity cannot be
// placed yet; it is kept (bounded, oldest first out) so that the groups the
// startup conversion forms can still be rebuilt from it: a source whose first
// SPM comes late would otherwise lose its proactive parity for that time.
void PGMFECRecvProc::keep_early_parity(PGMBuffer* buff)
{
    if (m_early_parity.size() >= RXW_MAX_JUMP)
        m_early_parity.pop_front();
    m_early_parity.push_back(PGMBufRef::share(buff));
}

// Offers the kept parity to the groups of the new window, each packet as if
// it had just arrived (same checks), then releases them all.
int PGMFECRecvProc::startup_parity()
{
    int rc = 0;
    while (!m_early_parity.empty()) {
        PGMBufRef held = std::move(m_early_parity.front());
        m_early_parity.pop_front();
        PGMBuffer* b = held.get();
        const pgm_t* pgm = pgm_hdr(b->pgmptr());
        pgm_opts_t opts = pgm_opts_t();
        if (!(pgm->opts & PGM_OPT) || parse_data_opts(pgm, b->pgmlen(), opts) == 0) {
            uint32_t sqn = b->sqn();
            uint32_t trail = pgm_at<pgm_data_t>(b->pgmptr(), PGM_HDR_LEN)->trail.get();
            if (!after(m_rxw_trail, sqn) && !after(sqn, m_rxw_lead + m_tgsz) &&
                handle_parity_data(b, sqn, trail, opts) < 0)
                rc = -1;
        }
    }
    return rc;
}

int PGMFECRecvProc::startup_convert()
{
    if (!m_startup_store && m_select_naks.size() == 0)
        return 0;
    unsigned int stored = startup_buffers(), parity_naks = 0, reclaimed = 0;
    unsigned int select_naks = m_select_naks.size();
    PGMFECBlock* blk = nullptr;
    int rc = 0;
    for (uint32_t s = m_rxw_trail; !after(s, m_rxw_lead); s++) {
        PGMBufRef b = m_startup_store ? m_startup_store->undefine(s) : PGMBufRef();
        int err;
        if (!blk || blk->blknum() != s / m_tgsz)
            blk = find_block(s, 1, err);
        if (!blk)
            return -1;
        if (b && blk->recv_data(b.get(), s) == 0 && m_params.late_join && m_reasm.new_data(b.get(), s) < 0)
            rc = -1;
        if (s == group_last(s)) {
            if (blk->datas() >= m_tgsz) {
                TAVO_TRACE(0x400, "startup_convert reclaiming blk %x\n", blk->blknum());
                release_block(blk);
                blk = nullptr;
                reclaimed++;
            } else if (!blk->nak_sched()) {
                TAVO_TRACE(0x20, "startup_convert PARITY NAK %x\n", blk->blknum());
                if (generate_parity_nak(blk) < 0)
                    return -1;
                parity_naks++;
            }
        }
        if (s == m_rxw_lead)
            break;
    }
    logf(4, "startup_convert store %d, parity_naks %d, reclaimed %d, select_naks %d\n", int(stored),
         int(parity_naks), int(reclaimed), int(select_naks));
    delete m_startup_store; // releases whatever is left
    m_startup_store = nullptr;
    m_lead_blk = blk;
    return rc;
}

