// PGMFECRecvProc: life cycle, packet dispatch, SPM handling, option parsing, logging and accessors.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>

#include "pfblock.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmengin.h"
#include "pgmopts.h"
#include "pgmrecvr.h"
#include "pgmstore.h"
#include "pgmtsi.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

const uint32_t kInaddrLoopback = 0x7F000001;


} // namespace

PGMFECRecvProc::PGMFECRecvProc()
    : m_store(1024), m_startup_store(nullptr), m_parity_naks(1024), m_select_naks(1024), m_conn(nullptr),
      m_tsi(nullptr), m_ctx(pgm_no_context()), m_reasm(m_delvc), m_spm_sqn(0), m_spm_path(0), m_first_spm(1), m_first_odata(1),
      m_rxw_trail(0),
      m_rxw_lead(0), m_data_src(0), m_params(), m_stats(), m_tgsz(0), m_parity_ond(0), m_lead_blk(nullptr),
      m_pgmcc(), m_exp()
{
    m_delvc.owner(&m_defer);
    m_stats.nak_svctm_min = 0xFFFFFFFF;
    m_stats.nak_failtm_min = 0xFFFFFFFF;
    m_stats.nak_xmit_min = 0xFFFFFFFF;
    m_pgmcc.acker_id = -1;
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMFECRecvProc", static_cast<void*>(this));
}

PGMFECRecvProc::~PGMFECRecvProc()
{
    // NAK records first: each cancels its own timers, so no record is deleted
    // with a live timer id; then every other timer of the processor.
    drop_records();
    TAVOHandler::cancel();
    m_pgmcc.acker_id = -1;
    m_lead_blk = nullptr;
    while (PGMFECBlock* blk = m_store.undefine_any_one())
        PGMFECBlock::dealloc(blk);
    delete m_startup_store; // releases the buffers it still holds
    m_startup_store = nullptr;
    m_early_parity.clear();
    if (m_tsi) {
        log_summary();
        delete m_tsi;
        m_tsi = nullptr;
    }
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMFECRecvProc", static_cast<void*>(this));
}

void PGMFECRecvProc::log_summary()
{
    const pgm_rstats_t& s = m_stats;
    const pgmdelvc_stats_t& d = m_delvc.stats();
    char data[48] = "", deliver[48] = "", loss[48] = "", outst[48] = "", nak[80] = "", ack[24] = "",
         fail[80] = "", stm[64] = "", ftm[64] = "", tx[64] = "";
    snprintf(data, sizeof data, ", data %u->%u", s.msgs_rcved, s.bytes_rcved);
    if (d.msgs_delivered != s.msgs_rcved)
        snprintf(deliver, sizeof deliver, ", deliver %u->%u", d.msgs_delivered, d.bytes_delivered);
    if (s.losses > 0)
        snprintf(loss, sizeof loss, ", loss %u-%u", s.losses - s.nak_failures, s.nak_failures);
    if (m_parity_naks.size() + m_select_naks.size() > 0)
        snprintf(outst, sizeof outst, ", outstanding %u/%u", m_parity_naks.size(),
                 m_parity_naks.size() + m_select_naks.size());
    if (s.nak_pckts_sent > 0)
        snprintf(nak, sizeof nak, ", nak %u->%u/%u->%u", s.parity_nak_pckts_sent, s.parity_naks_sent,
                 s.nak_pckts_sent, s.naks_sent);
    if (s.acks_sent > 0)
        snprintf(ack, sizeof ack, ", ack %u", s.acks_sent);
    if (s.naks_failed > 0)
        snprintf(fail, sizeof fail, ", fail %u-%u-%u-%u", s.naks_failed_adv, s.naks_failed_ncf, s.naks_failed_data,
                 s.naks_failed_gen);
    if (s.nak_svctm_min != 0xFFFFFFFF)
        snprintf(stm, sizeof stm, ", stm %u/%u/%u", s.nak_svctm_min, s.nak_svctm_mean, s.nak_svctm_max);
    if (s.nak_failtm_min != 0xFFFFFFFF)
        snprintf(ftm, sizeof ftm, ", ftm %u/%u/%u", s.nak_failtm_min, s.nak_failtm_mean, s.nak_failtm_max);
    if (s.nak_xmit_min != 0xFFFFFFFF)
        snprintf(tx, sizeof tx, ", tx %u/%u/%u", s.nak_xmit_min, s.nak_xmit_mean / 10, s.nak_xmit_max);
    logf(4, "done%s%s%s%s%s%s%s%s%s%s\n", data, deliver, loss, outst, nak, ack, fail, stm, ftm, tx);
}

int PGMFECRecvProc::open(PGMReceiver* conn, PGMTSI* tsi, pgm_rparams_t& params, const PGMContextRef& ctx)
{
    if (ctx)
        m_ctx = ctx;
    m_conn = conn;
    m_tsi = tsi;
    m_params = params;
    m_stats.last_activity = TAVOTimers::current_sec();
    log(1, "receiver created\n");
    m_reasm.limits(params.max_apdu, params.max_partial_bytes);
    m_reasm.count_into(&m_stats.msgs_rcved);
    return m_delvc.open(conn, tsi, params.ord_delivery);
}

void PGMFECRecvProc::detach()
{
    m_conn = nullptr;
    m_delvc.detach();
}

int PGMFECRecvProc::conn_blocked()
{
    m_delvc.conn_blocked();
    return 0;
}

int PGMFECRecvProc::conn_unblocked()
{
    return m_delvc.conn_unblocked();
}

int PGMFECRecvProc::set_param(const char* name, unsigned int value)
{
    int rc = PGMEngine::set_param(m_params, name, value);
    // New limits apply to messages started from now on.
    m_reasm.limits(m_params.max_apdu, m_params.max_partial_bytes);
    return rc;
}

int PGMFECRecvProc::get_param(const char* name, unsigned int& value)
{
    return PGMEngine::get_param(m_params, name, value);
}

int PGMFECRecvProc::get_data_src(unsigned int& addr)
{
    addr = htonl(m_data_src);
    return 0;
}

unsigned int PGMFECRecvProc::startup_buffers() const
{
    return m_startup_store ? m_startup_store->size() : 0;
}

void PGMFECRecvProc::log(int level, const char* msg)
{
    (void)level; // carried for the callers; the log does not filter by it
    TAVO::instance()->logf("PGM receiver %s %s", m_tsi ? PGM::tsi_ntoa(*m_tsi) : "-", msg);
}

void PGMFECRecvProc::logf(int level, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log(level, buf);
}

// ---- error accounting --------------------------------------------------------

void PGMFECRecvProc::discard()
{
    m_stats.discards++;
    m_ctx->count(&pgm_global_stats_t::total_discards);
}

void PGMFECRecvProc::spm_error()
{
    m_stats.spm_errs++;
    m_ctx->count(&pgm_global_stats_t::total_spm_errs);
    discard();
}

void PGMFECRecvProc::cksum_error()
{
    m_stats.cksum_errs++;
    m_ctx->count(&pgm_global_stats_t::total_cksum_errs);
    discard();
}

void PGMFECRecvProc::data_error()
{
    m_stats.data_errs++;
    m_ctx->count(&pgm_global_stats_t::total_data_errs);
    discard();
}

void PGMFECRecvProc::ncf_error()
{
    m_stats.ncf_errs++;
    m_ctx->count(&pgm_global_stats_t::total_ncf_errs);
    discard();
}

void PGMFECRecvProc::nak_error()
{
    m_stats.nak_errs++;
    m_ctx->count(&pgm_global_stats_t::total_nak_errs);
    discard();
}

// ---- dispatch ----------------------------------------------------------------

// Every NAK record goes, its timers cancelled, without a loss notice.
void PGMFECRecvProc::drop_records()
{
    while (PGMFECNAKIDs* nak = m_select_naks.undefine_any_one()) {
        nak->cancel_timer(this);
        nak->cancel_gen_timer(this);
        delete nak;
    }
    while (PGMFECNAKIDs* nak = m_parity_naks.undefine_any_one()) {
        nak->cancel_timer(this);
        nak->cancel_gen_timer(this);
        delete nak;
    }
}

int PGMFECRecvProc::process_pckt(PGMBuffer* buff, unsigned int src)
{
    // A callback made from inside may close the session: the processor is
    // then deleted when the outermost of its calls returns.
    TAVODefer::Frame frame(m_defer);
    int rc = dispatch(buff, src);
    if (m_fin && check_finished() < 0)
        rc = -1;
    return rc;
}

int PGMFECRecvProc::handle_timeout(int type, const void* arg)
{
    PGMFECNAKIDs* nak = static_cast<PGMFECNAKIDs*>(const_cast<void*>(arg));
    int rc;
    TAVODefer::Frame frame(m_defer);
    switch (type) {
    case PGM_NAK_RB_TIMER: rc = handle_nak_rb(nak); break;
    case PGM_NAK_RPT_TIMER: rc = handle_nak_rpt(nak); break;
    case PGM_NAK_RDATA_TIMER: rc = handle_nak_rdata(nak); break;
    case PGM_NAK_GEN_TIMER: rc = handle_nak_gen(nak); break;
    case PGM_ACKER_TIMER: rc = handle_acker_timer(); break;
    case PGM_SPMR_TIMER: rc = handle_spmr_timer(); break;
    default:
        TAVO::instance()->errmsgf(PGM_EOP, "PGM: receiver unknown timer %d\n", type);
        rc = -1;
        break;
    }
    if (m_fin && rc == 0 && check_finished() < 0)
        rc = -1;
    return rc;
}

int PGMFECRecvProc::dispatch(PGMBuffer* buff, unsigned int src)
{
    m_stats.gross_bytes_rcved += buff->iplen();
    unsigned int len = buff->pgmlen();
    if (len < PGM_HDR_LEN) {
        logf(3, "%d too short %d < %d\n", -1, int(len), int(PGM_HDR_LEN));
        return 0;
    }
    pgm_t* pgm = pgm_hdr(buff->pgmptr());
    unsigned int min;
    switch (pgm->type) {
    case PGM_SPM: min = PGM_SPM_HDR_LEN; break;
    case PGM_ODATA:
    case PGM_RDATA: min = PGM_DATA_HDR_LEN; break;
    case PGM_NAK:
    case PGM_NCF: min = PGM_NAK_HDR_LEN; break;
    case PGM_SPMR: return handle_spmr_pckt(pgm, len, src);
    default:
        TAVO::instance()->errmsgf(PGM_EOP, "PGM: receiver unknown pckt type %d\n", pgm->type);
        return 0;
    }
    if (len < min) {
        logf(3, "%d too short %d < %d\n", pgm->type, int(len), int(min));
        return 0;
    }
    switch (pgm->type) {
    case PGM_SPM: return handle_spm_pckt(pgm, len, src);
    case PGM_ODATA: return handle_odata_pckt(buff, src);
    case PGM_RDATA: return handle_rdata_pckt(buff, src);
    case PGM_NAK: return handle_nak_pckt(pgm, len, src);
    default: return handle_ncf_pckt(pgm, len, src);
    }
}

int PGMFECRecvProc::check_cksum(pgm_t* pgm, unsigned int len)
{
    // Zero and 0xFFFF are the same one's-complement value (see pgm_cksum_ok).
    return pgm_cksum_ok(reinterpret_cast<uint8_t*>(pgm), len);
}

// ---- options -----------------------------------------------------------------

int PGMFECRecvProc::parse_opts(const uint8_t* opt, unsigned int avail, pgm_opts_t& opts, unsigned int* list,
                               unsigned int cap, unsigned int& naks)
{
    pgm_wire_err_t err;
    err.text[0] = '\0';
    opts = pgm_opts_t();
    if (pgm_walk_recv_opts(opt, avail, opts, list, cap, naks, m_params.fec_n, &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

int PGMFECRecvProc::parse_spm_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts)
{
    pgm_wire_err_t err;
    err.text[0] = '\0';
    opts = pgm_opts_t();
    if (pgm_parse_spm_opts(reinterpret_cast<const uint8_t*>(pgm), len, opts, m_params.fec_n, &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

int PGMFECRecvProc::parse_data_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts)
{
    pgm_wire_err_t err;
    err.text[0] = '\0';
    opts = pgm_opts_t();
    if (pgm_parse_data_opts(reinterpret_cast<const uint8_t*>(pgm), len, opts, &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

int PGMFECRecvProc::parse_ncf_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts, unsigned int* list,
                                   unsigned int cap, unsigned int& naks)
{
    pgm_wire_err_t err;
    err.text[0] = '\0';
    opts = pgm_opts_t();
    if (pgm_parse_ncf_opts(reinterpret_cast<const uint8_t*>(pgm), len, opts, list, cap, naks, &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

int PGMFECRecvProc::parse_nak_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts, unsigned int* list,
                                   unsigned int cap, unsigned int& naks)
{
    pgm_wire_err_t err;
    err.text[0] = '\0';
    opts = pgm_opts_t();
    if (pgm_parse_rnak_opts(reinterpret_cast<const uint8_t*>(pgm), len, opts, list, cap, naks, &err) < 0) {
        logf(3, "%s", err.text);
        return -1;
    }
    return 0;
}

// ---- SPM -----------------------------------------------------------------------

int PGMFECRecvProc::handle_spm_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    const pgm_spm_t* spm = pgm_at<pgm_spm_t>(reinterpret_cast<uint8_t*>(pgm), PGM_HDR_LEN);
    uint32_t sqn = spm->sqn.get(), trail = spm->trail.get(), lead = spm->lead.get();

    // The first SPM is taken whatever its number (sources may start at 0);
    // ordering starts from it.
    if (!m_first_spm && !after(sqn, m_spm_sqn)) {
        logf(3, "SPM duplicate %x/%x\n", sqn, m_spm_sqn);
        m_stats.duplicate_spms++;
        discard();
        return 0;
    }
    if (spm->path_afi.get() != PGM_AFI_IPV4) {
        logf(3, "SPM AFI not IPv4 [path %d]\n", spm->path_afi.get());
        spm_error();
        return 0;
    }
    if (!check_cksum(pgm, len)) {
        logf(3, "SPM bad cksum %x, len %d from %s\n", pgm->cksum.get(), int(len), TAVO::inet_ntoa(src));
        cksum_error();
        return 0;
    }
    uint32_t path = spm->path.get();
    if (path == 0) {
        logf(3, "SPM with path set to INADDR_ANY [src %s]\n", TAVO::inet_ntoa(src));
        spm_error();
        return 0;
    }
    if (path == kInaddrLoopback) {
        logf(3, "SPM with path set to INADDR_LOOPBACK [src %s]\n", TAVO::inet_ntoa(src));
        spm_error();
        return 0;
    }
    // A window whose trail lies beyond its lead + 1 does not exist: the SPM
    // is malformed, and taking its trail would empty the window wrongly.
    if (after(trail, lead + 1)) {
        logf(3, "SPM trail %x beyond lead %x\n", trail, lead);
        spm_error();
        return 0;
    }

    m_spm_sqn = sqn;
    m_spm_path = path;
    m_data_src = src;
    m_stats.last_activity = TAVOTimers::current_sec();

    if (!m_first_spm) {
        pgm_opts_t fin_opts = pgm_opts_t();
        if ((pgm->opts & PGM_OPT) && parse_spm_opts(pgm, len, fin_opts) == 0 &&
            (fin_opts.opts & PGM_OPT_FIN_ACTIVE))
            handle_fin(lead);
        if (m_fin && after(lead, m_fin_lead))
            lead = m_fin_lead;
        if (after(lead, m_rxw_lead)) {
            uint32_t bound = rxw_jump();
            if (lead - m_rxw_lead > bound) {
                // Only one step is taken per SPM (the rest is counted as an
                // SPM error); the next SPM moves on.
                logf(3, "SPM lead %x beyond the window (lead %x, %u)\n", lead, m_rxw_lead, bound);
                m_stats.spm_errs++;
                m_ctx->count(&pgm_global_stats_t::total_spm_errs);
                lead = m_rxw_lead + bound;
            }
            if (advance_lead(lead) < 0)
                return -1;
            if (keep_window() < 0)
                return -1;
        }
        if (after(trail, m_rxw_trail) && advance_trail(trail) < 0)
            return -1;
        return 0;
    }

    // OPT_PARITY_PRM is optional: a source without it has no FEC, and its
    // groups are single packets repaired selectively.
    pgm_opts_t opts = pgm_opts_t();
    if ((pgm->opts & PGM_OPT) && parse_spm_opts(pgm, len, opts) < 0) {
        spm_error();
        return 0;
    }
    if (!(opts.opts & PGM_OPT_PARITY_PRM_ACTIVE)) {
        opts.opt_parity_tgsz = 1;
        opts.opt_parity_po = 0;
    }
    if (opts.opt_parity_tgsz < 1 || opts.opt_parity_tgsz > 256) {
        logf(3, "PGM OPT_PARITY_PRM out of range %d\n", int(opts.opt_parity_tgsz));
        spm_error();
        return 0;
    }
    if (first_spm_start(pgm, opts) < 0)
        return -1;
    return (opts.opts & PGM_OPT_FIN_ACTIVE) ? handle_fin(lead) : 0;
}

// Requests every sequence number of first..lead that is neither held nor
// already requested, and reports it lost to PGMCC.
int PGMFECRecvProc::join_range(unsigned int first, unsigned int lead, const char* why, unsigned int shown_first,
                               unsigned int shown_lead)
{
    for (uint32_t s = first; !after(s, lead); s++) {
        int have = m_select_naks.defined(s) != nullptr;
        if (m_startup_store) {
            if (!have && !m_startup_store->defined(s) && generate_select_nak(s) < 0)
                return -1;
        } else if (have) {
            TAVO_TRACE(0x20, "selective NAK exists for %x [%s %x->%x]\n", s, why, shown_first, shown_lead);
        } else if (generate_select_nak(s) < 0) {
            return -1;
        }
        if (after(s, m_pgmcc.rx_max))
            pgmcc_data_lost(s);
        if (s == lead)
            break;
    }
    return 0;
}

// The first SPM carrying a usable OPT_PARITY_PRM: groups become known, the
// session's start point is fixed and early data moves into blocks.
int PGMFECRecvProc::first_spm_start(const pgm_t* pgm, const pgm_opts_t& opts)
{
    const pgm_spm_t* spm = pgm_at<pgm_spm_t>(reinterpret_cast<const uint8_t*>(pgm), PGM_HDR_LEN);
    uint32_t spm_trail = spm->trail.get(), spm_lead = spm->lead.get();

    // The group size is needed by the window bound below.
    m_tgsz = opts.opt_parity_tgsz;
    // Without on-demand parity the source answers selective NAKs only:
    // generate_parity_nak then asks for each missing number of a group.
    m_parity_ond = (opts.opt_parity_po & PGM_PARITY_PRM_OND) ? 1 : 0;
    if (!m_parity_ond)
        log(3, "PGM SPM with no on demand parity: selective NAKs only\n");
    uint32_t bound = rxw_jump();

    if (m_first_odata && spm_trail == spm_lead + 1) {
        // An empty window (nothing sent yet, or all of it released): there
        // is nothing to ask for, and every receiver starts at the next
        // number, so a lost first message is asked for like any other.
        m_rxw_lead = spm_lead;
        m_rxw_trail = spm_trail;
        m_delvc.start_sqn(spm_trail);
        m_delvc.trail_sqn(spm_trail);
    } else if (m_params.late_join && (opts.opts & PGM_OPT_JOIN_ACTIVE)) {
        uint32_t join = opts.opt_join_min, L = spm_lead;
        if (!m_first_odata && after(m_rxw_lead, L)) {
            logf(2, "SPM lead %x less than received lead %x\n", L, m_rxw_lead);
            L = m_rxw_lead;
        }
        // A join range (and the window it opens) holds at most one step;
        // an older join minimum is an SPM error and starts at the step.
        if (!after(join, L) && L - join >= bound) {
            logf(3, "SPM JOIN_MIN %x beyond the window (lead %x, %u)\n", join, L, bound);
            m_stats.spm_errs++;
            m_ctx->count(&pgm_global_stats_t::total_spm_errs);
            join = L - bound + 1;
        }
        if (!after(join, L) && join_range(join, L, "SPM JOIN_MIN", join, spm_lead) < 0)
            return -1;
        uint32_t trail = spm_trail;
        if (after(trail, L + 1))
            trail = L + 1;
        if (after(L - bound + 1, trail))
            trail = L - bound + 1;
        if (after(trail, join))
            trail = after(join, L + 1) ? L + 1 : join;
        if (!m_first_odata)
            drop_before(trail);
        m_rxw_lead = L;
        m_rxw_trail = trail;
        m_delvc.start_sqn(join);
        m_delvc.trail_sqn(join);
    } else if (m_first_odata || m_params.late_join) {
        uint32_t L = spm_lead;
        if (!m_first_odata && after(m_rxw_lead, L)) {
            logf(2, "SPM lead %x less than received lead %x\n", L, m_rxw_lead);
            L = m_rxw_lead;
        }
        uint32_t first = group_first(spm_lead);
        if (after(first, L) || L - first >= bound) {
            // Early data far from the SPM's lead: the window is the bound
            // below the data's lead, starting at a group boundary.
            logf(3, "SPM lead %x beyond the window (lead %x, %u)\n", spm_lead, L, bound);
            m_stats.spm_errs++;
            m_ctx->count(&pgm_global_stats_t::total_spm_errs);
            first = group_first(L) - (bound / m_tgsz - 1) * m_tgsz;
        }
        if (join_range(first, L, "SPM", first, L) < 0)
            return -1;
        if (!m_first_odata)
            drop_before(first);
        m_rxw_lead = L;
        m_rxw_trail = first;
        m_delvc.start_sqn(L + 1);
        m_delvc.trail_sqn(m_rxw_trail);
    } else {
        uint32_t S = m_delvc.start_sqn();
        m_delvc.trail_sqn(group_first(S));
    }

    cancel_spmr();
    if (startup_convert() < 0)
        return -1;
    m_first_spm = 0;
    m_first_odata = 0;
    return startup_parity();
}
