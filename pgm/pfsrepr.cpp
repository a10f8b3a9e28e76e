// PGMFECSendProc, repairs: NAK and NNAK checks, NCFs, selective and parity RDATA, proactive parity, their timers.
#include <stdint.h>
#include <string.h>

#include "pfblock.h"
#include "pfsproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmopts.h"
#include "pgmsqn.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

// NAK, NNAK and ACK: every packet the source takes has at least this much.
const unsigned int kSrcMinLen = PGM_NAK_HDR_LEN;

// Longest back-off handed to the timer heap, whatever rdb says.
const uint64_t kMaxBackoff = 0x7FFFFFFF;

// s in [lo, hi], serial arithmetic.
bool sqn_within(unsigned int s, unsigned int lo, unsigned int hi)
{
    return !sqn_before(s, lo) && !sqn_before(hi, s);
}

const pgm_nak_t* nak_body(const pgm_t* pgm)
{
    return pgm_at<pgm_nak_t>(reinterpret_cast<const uint8_t*>(pgm), PGM_HDR_LEN);
}

// The packet being dispatched by process_pckt (or parsed by parse_nak). The
// option parsers of the design receive only a pointer into the packet; they
// take their bound from here, so no option walk reads past the received
// bytes. Outside a dispatch (a caller that checked the length itself) the
// bound is what the packet's OPT_LENGTH claims. Loop thread only;
// thread_local keeps the engines of parallel tests apart.
struct rx_packet_t {
    const uint8_t* start;
    unsigned int len;
};
thread_local rx_packet_t t_rx = {nullptr, 0};

class RxScope {
public:
    RxScope(const pgm_t* pgm, unsigned int len) : m_saved(t_rx)
    {
        t_rx.start = reinterpret_cast<const uint8_t*>(pgm);
        t_rx.len = len;
    }
    ~RxScope() { t_rx = m_saved; }
    RxScope(const RxScope&) = delete;
    RxScope& operator=(const RxScope&) = delete;

private:
    rx_packet_t m_saved;
};

// Bytes that may be walked from the first option at opt.
uint32_t opts_avail(const uint8_t* opt)
{
    if (t_rx.start != nullptr && opt >= t_rx.start && opt <= t_rx.start + t_rx.len)
        return static_cast<uint32_t>(t_rx.start + t_rx.len - opt);
    return pgm_load16(opt + 2);
}

// The packet length to parse a whole packet with: the dispatched length, or
// the options offset plus OPT_LENGTH's total for a caller outside a dispatch.
uint32_t pckt_avail(const uint8_t* pkt, uint32_t opt_off)
{
    if (t_rx.start == pkt)
        return t_rx.len;
    return opt_off + pgm_load16(pkt + opt_off + 2);
}

// Keeps list entries 1..num-1 that lie in [trail, lead] and drops repeats of
// an entry already kept; entry 0 was checked by check_nak. A number beyond
// the lead names an ODATA that may still wait in the admission queue, one
// before the trail a packet already released: neither may be repaired.
// Returns the new length (>= 1).
unsigned int keep_in_window(unsigned int* list, unsigned int num, unsigned int trail, unsigned int lead)
{
    unsigned int kept = 1;
    for (unsigned int i = 1; i < num; i++) {
        const unsigned int s = list[i];
        if (!sqn_within(s, trail, lead)) {
            TAVO_TRACE(0x20, "NAK list entry %x outside [%x,%x] dropped\n", s, trail, lead);
            continue;
        }
        bool seen = false;
        for (unsigned int j = 0; j < kept && !seen; j++)
            seen = list[j] == s;
        if (!seen)
            list[kept++] = s;
    }
    return kept;
}

// Largest TSDU of a complete sender block; 0 when a data packet is missing.
unsigned int block_max_tsdu(const PGMFECBlock* blk)
{
    const unsigned int base = blk->blknum() * blk->tgsz();
    unsigned int max = 0;
    for (unsigned int i = 0; i < blk->tgsz(); i++) {
        PGMBuffer* b = blk->buffer(base + i);
        if (b == nullptr)
            return 0;
        const unsigned int len = pgm_hdr(b->pgmptr())->tsdulen.get();
        if (len > max)
            max = len;
    }
    return max;
}

// Counts one requested number that is not answered because a repair is
// already pending, queued or just sent.
void count_ignored(pgm_sstats_t& st, int parity)
{
    ++st.naks_ignored;
    ++(parity ? st.parity_naks_ignored : st.selective_naks_ignored);
}

// A block can give parity once every data packet is stored and the code has
// room for parity rows (n > k).
bool parity_ready(const PGMFECBlock* blk, const pgm_sparams_t& params)
{
    return blk->datas() == blk->tgsz() && params.fec_n > blk->tgsz() && block_max_tsdu(blk) > 0;
}

} // namespace

// One number of a parity NAK: block s / tgsz asks for (s mod tgsz) + 1 parity
// packets. One repair answers every NAK of its back-off period.
int PGMFECSendProc::serve_parity_nak(PGMFECSendProc& p, unsigned int s)
{
    const unsigned int tgsz = p.m_params.fec_tgsz;
    PGMFECBlock* blk = p.m_store.defined(s / tgsz);
    if (blk == nullptr)
        return 0;
    if (!parity_ready(blk, p.m_params)) {
        // Like data that is no longer held: confirmed and counted as received,
        // nothing to send.
        TAVO_TRACE(0x20, "%p parity NAK %x: block %x has %u of %u packets, no parity\n",
                   static_cast<void*>(&p), s, blk->blknum(), blk->datas(), blk->tgsz());
        return 0;
    }
    const unsigned int cnt = s % tgsz + 1;
    if (blk->rdb_id() != -1) {
        if (blk->pckt_cnt() < cnt)
            blk->pckt_cnt(cnt);
        count_ignored(p.m_stats, 1);
        return 0;
    }
    if (blk->in_aq() > 0) {
        const unsigned int last = static_cast<unsigned int>(blk->last_parities());
        if (last >= cnt) {
            count_ignored(p.m_stats, 1);
            return 0;
        }
        blk->pckt_cnt(cnt - last);
        if (p.send_rdata(blk) < 0)
            return -1;
        blk->last_parities(static_cast<int>(cnt));
    }
    if (blk->ignore_id() != -1) {
        count_ignored(p.m_stats, 1);
        return 0;
    }
    blk->pckt_cnt(cnt);
    if (p.m_params.rdb == 0)
        return p.send_rdata(blk);
    const int id = p.schedule(SEND_TMR_PARITY_RDB, blk, p.rdata_backoff(s, 1));
    if (id < 0)
        return -1;
    blk->rdb_id(id);
    return 0;
}

// One number of a selective NAK: the stored packet goes out again as RDATA,
// unless a repair of it is pending, queued or has just left.
int PGMFECSendProc::serve_selective_nak(PGMFECSendProc& p, unsigned int s)
{
    PGMFECBlock* blk = p.m_store.defined(s / p.m_params.fec_tgsz);
    PGMBuffer* buff = blk != nullptr ? blk->buffer(s) : nullptr;
    if (buff == nullptr)
        return 0;
    if (buff->rdb_id() != -1 || buff->in_aq() || buff->ref() >= 2 || buff->ignore_id() != -1) {
        count_ignored(p.m_stats, 0);
        return 0;
    }
    if (p.m_params.rdb == 0)
        return p.send_rdata(buff);
    const int id = p.schedule(SEND_TMR_SELECT_RDB, buff, p.rdata_backoff(s, 0));
    if (id < 0)
        return -1;
    buff->rdb_id(id);
    return 0;
}

// ---- dispatch and checks ----------------------------------------------------

int PGMFECSendProc::process_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    TAVODefer::Frame frame(m_defer);
    const int type = len > 4 ? pgm->type : -1;
    if (type == PGM_SPMR && len >= PGM_HDR_LEN)
        return handle_spmr_pckt(pgm, len, src);
    if (len < kSrcMinLen) {
        logf(3, "%d too short %d < %d\n", type, static_cast<int>(len), static_cast<int>(kSrcMinLen));
        ++m_stats.discards;
        m_ctx->count_drop(nullptr);
        return 0;
    }
    RxScope rx(pgm, len);
    switch (type) {
    case PGM_NAK:
        return handle_nak_pckt(pgm, len, src);
    case PGM_NNAK:
        return handle_nnak_pckt(pgm, len, src);
    case PGM_ACK:
        return handle_ack_pckt(pgm, len, src);
    default:
        TAVO::instance()->errmsgf(PGM_EOP, "PGM: sender unknown pckt type %d\n", type);
        ++m_stats.discards;
        return 0;
    }
}

int PGMFECSendProc::check_cksum(pgm_t* pgm, unsigned int len)
{
    return pgm_cksum_ok(reinterpret_cast<uint8_t*>(pgm), len);
}

// 1: serve the NAK (or take the NNAK); 0: dropped, counted where it is an error.
int PGMFECSendProc::check_nak(pgm_t* pgm, unsigned int len, unsigned int src)
{
    const pgm_nak_t* nak = nak_body(pgm);
    const unsigned int expect = m_ctx->iface_or_default(m_params.grp_iface);
    bool bad = true;
    if (nak->src_afi.get() != PGM_AFI_IPV4 || nak->grp_afi.get() != PGM_AFI_IPV4)
        logf(3, "NAK AFI not IPv4 [src %d,grp %d]\n", nak->src_afi.get(), nak->grp_afi.get());
    else if (nak->grp.get() != m_params.grp)
        logf(3, "NAK wrong grp addr %x != %x\n", nak->grp.get(), m_params.grp);
    else if (nak->src.get() != expect)
        logf(3, "NAK wrong src %x %x\n", nak->src.get(), expect);
    else
        bad = false;
    if (bad) {
        ++m_stats.nak_errs;
        ++m_stats.discards;
        m_ctx->count_drop(&pgm_global_stats_t::total_nak_errs);
        return 0;
    }
    if (!check_cksum(pgm, len)) {
        logf(3, "NAK bad cksum %x, len %d from %s\n", pgm->cksum.get(), static_cast<int>(len),
             TAVO::inet_ntoa(src));
        ++m_stats.cksum_errs;
        ++m_stats.discards;
        m_ctx->count_drop(&pgm_global_stats_t::total_cksum_errs);
        return 0;
    }
    // Data outside the window is neither confirmed nor an error.
    return sqn_within(nak->sqn.get(), m_txw_trail, m_txw_lead) ? 1 : 0;
}

// ---- options ----------------------------------------------------------------

int PGMFECSendProc::parse_opts(unsigned char* optlen, pgm_sopts_t& opts, unsigned int* nak_list,
                               unsigned int& naks)
{
    pgm_wire_err_t err;
    const unsigned int cap = nak_list != nullptr ? naks : 0;
    if (pgm_walk_src_opts(optlen, opts_avail(optlen), opts, nak_list, cap, naks, TAVOTimers::current_ntp32_time(),
                          &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

int PGMFECSendProc::parse_nak_opts(pgm_t* pgm, pgm_sopts_t& opts, unsigned int* nak_list, unsigned int& naks)
{
    uint8_t* pkt = reinterpret_cast<uint8_t*>(pgm);
    pgm_wire_err_t err;
    if (pgm_parse_nak_opts(pkt, pckt_avail(pkt, PGM_NAK_HDR_LEN), opts, nak_list, naks, naks,
                           TAVOTimers::current_ntp32_time(), &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

int PGMFECSendProc::parse_ack_opts(pgm_t* pgm, pgm_sopts_t& opts)
{
    uint8_t* pkt = reinterpret_cast<uint8_t*>(pgm);
    pgm_wire_err_t err;
    if (pgm_parse_ack_opts(pkt, pckt_avail(pkt, PGM_ACK_HDR_LEN), opts, TAVOTimers::current_ntp32_time(), &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

// 1 when the options parse or there are none (naks 0), 0 when malformed.
int PGMFECSendProc::parse_nak(pgm_t* pgm, unsigned int len, pgm_sopts_t& opts, unsigned int* nak_list,
                              unsigned int& naks)
{
    memset(&opts, 0, sizeof opts);
    if (!(pgm->opts & PGM_OPT)) {
        naks = 0;
        return 1;
    }
    RxScope rx(pgm, len);
    return parse_nak_opts(pgm, opts, nak_list, naks) == 0 ? 1 : 0;
}

// ---- NAK and NNAK -------------------------------------------------------------

// The checks and option parsing shared by NAKs and NNAKs: fills list with the
// packet's numbers that lie in the transmit window and feeds any congestion
// report on. Returns that count (>= 1), 0 when the packet was dropped (a
// malformed one counted in errs and global_errs) and -1 on an internal error.
int PGMFECSendProc::read_nak_list(pgm_t* pgm, unsigned int len, unsigned int src, unsigned int* list,
                                  uint32_t pgm_sstats_t::*errs, uint32_t pgm_global_stats_t::*global_errs)
{
    list[0] = nak_body(pgm)->sqn.get();
    if (check_nak(pgm, len, src) == 0)
        return 0;
    pgm_sopts_t opts;
    unsigned int naks = PGM_NAK_LIST_CAP;
    if (!parse_nak(pgm, len, opts, list, naks)) {
        log(3, "NAK options malformed\n");
        ++(m_stats.*errs);
        ++m_stats.discards;
        m_ctx->count_drop(global_errs);
        return 0;
    }
    if ((opts.opts & PGM_OPT_PGMCC_FEEDBACK_ACTIVE) && pgmcc_feedback(opts, src) < 0)
        return -1;
    return static_cast<int>(keep_in_window(list, 1 + naks, m_txw_trail, m_txw_lead));
}

int PGMFECSendProc::handle_nak_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    const int parity = (pgm->opts & PGM_OPT_PARITY) != 0;
    ++m_stats.nak_pckts_rcved;
    ++(parity ? m_stats.parity_nak_pckts_rcved : m_stats.selective_nak_pckts_rcved);
    unsigned int list[PGM_NAK_LIST_CAP];
    const int got = read_nak_list(pgm, len, src, list, &pgm_sstats_t::nak_errs, &pgm_global_stats_t::total_nak_errs);
    if (got <= 0)
        return got;
    const unsigned int num = static_cast<unsigned int>(got);
    // Every valid NAK is confirmed, whatever happens to its repairs, except
    // a repeat within nak_ignore_ivl and beyond the per-second cap.
    if (ncf_allowed(list, num, parity) && send_ncf(list, num, parity) < 0)
        return -1;
    m_stats.naks_rcved += num;
    (parity ? m_stats.parity_naks_rcved : m_stats.selective_naks_rcved) += num;
    int in_inc = 0;
    for (unsigned int i = 0; i < num; i++) {
        if (!sqn_before(list[i], m_txw_trail) && sqn_before(list[i], m_txw_inc))
            in_inc = 1;
        if ((parity ? serve_parity_nak(*this, list[i]) : serve_selective_nak(*this, list[i])) < 0)
            return -1;
    }
    // Data about to be released is being repaired: postpone the release.
    if (m_params.adv_data == 1 && m_spm_rpt_id != -1 && in_inc)
        return restart_spm_rpt() < 0 ? -1 : 0;
    return 0;
}

int PGMFECSendProc::handle_nnak_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    const int parity = (pgm->opts & PGM_OPT_PARITY) != 0;
    ++m_stats.nnak_pckts_rcved;
    ++(parity ? m_stats.parity_nnak_pckts_rcved : m_stats.selective_nnak_pckts_rcved);
    unsigned int list[PGM_NAK_LIST_CAP];
    const int got =
        read_nak_list(pgm, len, src, list, &pgm_sstats_t::nnak_errs, &pgm_global_stats_t::total_nnak_errs);
    if (got <= 0)
        return got;
    const unsigned int num = static_cast<unsigned int>(got);
    m_stats.nnaks_rcved += num;
    (parity ? m_stats.parity_nnaks_rcved : m_stats.selective_nnaks_rcved) += num;
    return 0;
}

// ---- NCF and repairs ------------------------------------------------------------

// Confirms num (1..63) numbers at once: NCFs bypass the token bucket.
int PGMFECSendProc::send_ncf(const unsigned int* sqns, unsigned int num, int parity)
{
    if (num < 1 || num > PGM_NAK_LIST_CAP) {
        TAVO::instance()->errmsgf(PGM_EOP, "NCF for %u sequence numbers\n", num);
        return -1;
    }
    PGMBufRef b(
        pgm_build_ncf(*m_tsi, sqns, num, parity, m_ctx->iface_or_default(m_params.grp_iface), m_params.grp));
    if (!b)
        return -1;
    b->iplen(b->pgmlen() + overhead(m_params.ipra_opt));
    TAVO_TRACE(0x20, "%p NCF %x (%u) %s\n", static_cast<void*>(this), sqns[0], num, parity ? "parity" : "selective");
    return using_tunnel() ? send_tunnelled(PGMOutPacket(std::move(b))) : send_now(std::move(b), 1);
}

// The stored ODATA itself becomes the RDATA. The queue (or the final send
// step) holds an extra reference while the repair is on its way, so the
// block may release the packet meanwhile; in_aq marks it queued.
int PGMFECSendProc::send_rdata(PGMBuffer* buff)
{
    TAVO_ASSERT(buff != 0);
    uint8_t* pkt = buff->pgmptr();
    buff->iplen(buff->pgmlen() + overhead(m_params.ipra_opt));
    pgm_make_rdata_fields(pkt, *m_tsi);
    const unsigned int tsdu = pgm_hdr(pkt)->tsdulen.get();
    m_stats.bytes_retrans += tsdu;
    m_stats.selective_bytes_retrans += tsdu;
    ++m_stats.msgs_retrans;
    ++m_stats.selective_msgs_retrans;
    PGMBufRef extra = PGMBufRef::share(buff);
    TAVO_TRACE(0x400, "PGMBuffer bumpref %p %d\n", static_cast<void*>(buff), static_cast<int>(buff->ref()));
    buff->in_aq(1);
    if (send_rate(std::move(extra)) < 0) {
        // Neither queued nor in flight (the bucket dropped the extra
        // reference): the packet must stay repairable.
        if (buff->ref() < 2)
            buff->in_aq(0);
        return -1;
    }
    return 0;
}

// Builds the block's next parity packet as an RDATA (type and router alert
// are changed by proactive callers). Null when the block cannot give parity
// or memory runs out.
PGMBufRef PGMFECSendProc::generate_parity(PGMFECBlock* blk)
{
    if (!parity_ready(blk, m_params)) {
        TAVO::instance()->errmsgf(PGM_EOP, "no parity for block %x (%u of %u packets)\n", blk->blknum(),
                                  blk->datas(), blk->tgsz());
        return PGMBufRef();
    }
    unsigned int grp = 0, sqn = 0, len = 0;
    blk->parity_info(grp, sqn);
    const int pieces = blk->has_pieces();
    const unsigned int room = pgm_parity_opt_room(grp, pieces);
    // The encoder writes the largest payload plus a 2-byte length trailer.
    unsigned int payload = block_max_tsdu(blk);
    if (payload < m_params.mtu)
        payload = m_params.mtu;
    PGMBufRef b(PGMBuffer::alloc(PGM_DATA_HDR_LEN + room + payload + 2));
    if (!b || blk->generate_parity(b->store() + PGM_DATA_HDR_LEN + room, grp, sqn, len, m_params.fec_n) < 0)
        return PGMBufRef();
    uint8_t frag[PGM_OPT_FRAGMENT_LEN - 4];
    if (pieces && blk->fragment_parity(frag, m_params.fec_n) < 0)
        return PGMBufRef();
    const unsigned int pgmlen = pgm_write_parity_fields(b->store(), *m_tsi, sqn, m_txw_trail, grp, len, blk->varlen(),
                                                        pieces ? frag : nullptr);
    b->pgmlen(pgmlen);
    b->rlen(len);
    b->rptr(b->store() + PGM_DATA_HDR_LEN + room);
    b->iplen(pgmlen + overhead(m_params.ipra_opt));
    b->sqn(sqn);
    b->parity(1);
    return b;
}

// Sends pckt_cnt parity packets of the block. in_aq counts only packets
// actually handed to the bucket, so a failure never leaves the block
// counted as queued (which would ignore its NAKs for good).
int PGMFECSendProc::send_rdata(PGMFECBlock* blk)
{
    TAVO_ASSERT(blk != 0);
    unsigned int count = blk->pckt_cnt();
    if (count > blk->tgsz())
        count = blk->tgsz();
    TAVO_TRACE(0x20, "sending PARITY RDATA %p @c %p %x %d\n", static_cast<void*>(this), static_cast<void*>(blk),
               blk->blknum(), static_cast<int>(count));
    PGMBufRef pkts[256];
    for (unsigned int i = 0; i < count; i++) {
        pkts[i] = generate_parity(blk);
        if (!pkts[i]) {
            blk->release_encoder();
            return -1;
        }
    }
    blk->release_encoder();
    // Counted before sending: the final send step decrements in_aq as each
    // leaves and starts the ignore timer when it reaches 0.
    blk->in_aq(blk->in_aq() + static_cast<int>(count));
    for (unsigned int i = 0; i < count; i++) {
        const unsigned int tsdu = pgm_hdr(pkts[i]->pgmptr())->tsdulen.get();
        m_stats.bytes_retrans += tsdu;
        m_stats.parity_bytes_retrans += tsdu;
        ++m_stats.msgs_retrans;
        ++m_stats.parity_msgs_retrans;
        if (send_rate(std::move(pkts[i])) < 0) {
            const unsigned int unsent = count - i - 1;
            blk->in_aq(blk->in_aq() - static_cast<int>(unsent));
            return -1;
        }
    }
    blk->last_parities(static_cast<int>(count));
    return 0;
}

// Proactive parity leaves as ODATA with the parity bit and without router
// alert; with a delay configured it is paced by its own bucket.
int PGMFECSendProc::send_proactive_parity(PGMFECBlock* blk, unsigned int pro_parity, int odata)
{
    TAVO_ASSERT(blk != 0);
    const bool delayed = m_params.fec_delayed_pro_parity > 0 && m_pparity.aq != nullptr && m_tunl == nullptr;
    for (unsigned int i = 0; i < pro_parity; i++) {
        PGMBufRef b = generate_parity(blk);
        if (i + 1 == pro_parity || !b)
            blk->release_encoder();
        if (!b) {
            TAVO_TRACE(0x400, "FEC data: failed: generate_parity \n");
            return -1;
        }
        if (odata) {
            pgm_hdr(b->pgmptr())->type = PGM_ODATA;
            b->iplen(b->pgmlen() + overhead(0));
        }
        if ((delayed ? send_rate_proactive_parity(std::move(b)) : send_rate(std::move(b))) < 0) {
            TAVO_TRACE(0x400, "FEC data: failed: send_rate\n");
            return -1;
        }
    }
    return 0;
}

// send_rate's bucket rules applied to the delayed proactive parity queue and
// its own tokens (no admission statistics, no hold of data).
int PGMFECSendProc::send_rate_proactive_parity(PGMBufRef buff)
{
    PGMFECAQ* aq = m_pparity.aq;
    if (aq == nullptr)
        return send_rate(std::move(buff));
    unsigned int cap = m_params.mtu + overhead(m_params.ipra_opt);
    if (cap < m_pparity.bucket.incr())
        cap = m_pparity.bucket.incr();
    m_pparity.bucket.refill(cap);
    const unsigned int ip = buff->iplen();
    const unsigned int sqn = pgm_at<pgm_data_t>(buff->pgmptr(), PGM_HDR_LEN)->sqn.get();
    const bool overtakes = aq->size() == 0 || PGM_AQ_PRI_ODATA < aq->front_pri() ||
                           (PGM_AQ_PRI_ODATA == aq->front_pri() && sqn_before(sqn, aq->front_sqn()));
    if (overtakes && m_pparity.bucket.take(ip)) {
        if (send_now(std::move(buff), 1) < 0)
            return -1;
    } else if (aq->enqueue(PGMOutPacket(std::move(buff)), PGM_AQ_PRI_ODATA, sqn) < 0) {
        return -1;  // the packet is dropped with the hold the queue did not take
    }
    if (m_pparity.admit_id == -1) {
        const int id = schedule(SEND_TMR_PP_ADMIT, nullptr, m_admit_tmo);
        if (id < 0)
            return -1;
        m_pparity.admit_id = id;
    }
    return 0;
}

// Uniform in [rdb/2 + 1, rdb/2 + rdb] ms; computed in 64 bits so no rdb
// can wrap it.
unsigned int PGMFECSendProc::rdata_backoff(unsigned int nak_sqn, int parity)
{
    (void)nak_sqn;
    (void)parity;
    const uint64_t rdb = m_params.rdb;
    if (rdb == 0)
        return 0;
    const uint64_t r = static_cast<uint32_t>(TAVO::random());
    const uint64_t d = r % rdb + rdb / 2 + 1;
    return static_cast<unsigned int>(d > kMaxBackoff ? kMaxBackoff : d);
}

// ---- timers ---------------------------------------------------------------------
// Each clears its id before acting: a repair that fails must not leave a
// stale id behind, which would count every later NAK for the data as ignored.

int PGMFECSendProc::handle_select_rdb_timer(PGMBuffer* buff)
{
    TAVO_ASSERT(buff != 0);
    TAVO_ASSERT(buff->rdb_id() != -1);
    buff->rdb_id(-1);
    return send_rdata(buff);
}

int PGMFECSendProc::handle_parity_rdb_timer(PGMFECBlock* blk)
{
    TAVO_ASSERT(blk != 0);
    TAVO_ASSERT(blk->rdb_id() != -1);
    blk->rdb_id(-1);
    return send_rdata(blk);
}

int PGMFECSendProc::handle_select_ignore_timer(PGMBuffer* buff)
{
    TAVO_ASSERT(buff != 0);
    TAVO_ASSERT(buff->ignore_id() != -1);
    TAVO_TRACE(0x2, "EV: %p SELECT IGNORE timer expired @c %p\n", static_cast<void*>(this), static_cast<void*>(buff));
    buff->ignore_id(-1);
    return 0;
}

int PGMFECSendProc::handle_parity_ignore_timer(PGMFECBlock* blk)
{
    TAVO_ASSERT(blk != 0);
    TAVO_ASSERT(blk->ignore_id() != -1);
    TAVO_TRACE(0x2, "EV: %p PARITY IGNORE timer expired @c %p\n", static_cast<void*>(this), static_cast<void*>(blk));
    blk->ignore_id(-1);
    return 0;
}

int PGMFECSendProc::handle_delayed_parity_timer(PGMFECBlock* blk)
{
    TAVO_ASSERT(blk != 0);
    TAVO_ASSERT(blk->delayed_parity_id() != -1);
    blk->delayed_parity_id(-1);
    return send_proactive_parity(blk, m_params.fec_pro_parity, 1);
}
