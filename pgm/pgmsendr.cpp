// PGMSender: start checks, messages to ODATA buffers, statistics, parameters, flow control, lingering close.
#include "pgmsendr.h"

#include <new>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "pfsproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmengin.h"
#include "pgmparm.h"
#include "pgmtsi.h"
#include "snmplib.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavosock.h"

namespace {

// ODATA header room: PGM header and ODATA body; with PGMCC also OPT_LENGTH
// and OPT_PGMCC_DATA.
const unsigned int ODATA_HDR = 24;
const unsigned int ODATA_HDR_PGMCC = 44;
// Trailer that carries the real length when parity covers packets of
// different lengths.
const unsigned int VAR_LEN_TRAILER = 2;

int fail(int code, const char* text) {
    TAVO::instance()->errmsg(code, text);
    return -1;
}

// One statistic: a field of the processor's record, or a computed value.
enum stat_src_t { STAT_FIELD, STAT_ACKER, STAT_CURR_RTE };

struct stat_row_t {
    const char* name;
    uint32_t pgm_sstats_t::*field;
    bool resettable;
    stat_src_t src;
};

const stat_row_t s_stats[] = {
    {"src_gross_bytes_sent", &pgm_sstats_t::gross_bytes_sent, true, STAT_FIELD},
    {"src_bytes_sent", &pgm_sstats_t::bytes_sent, true, STAT_FIELD},
    {"src_msgs_sent", &pgm_sstats_t::msgs_sent, true, STAT_FIELD},
    {"src_bytes_buffered", &pgm_sstats_t::bytes_buffered, false, STAT_FIELD},
    {"src_msgs_buffered", &pgm_sstats_t::msgs_buffered, false, STAT_FIELD},
    {"src_bytes_retransmitted", &pgm_sstats_t::bytes_retrans, true, STAT_FIELD},
    {"src_parity_bytes_retransmitted", &pgm_sstats_t::parity_bytes_retrans, true, STAT_FIELD},
    {"src_selective_bytes_retransmitted", &pgm_sstats_t::selective_bytes_retrans, true, STAT_FIELD},
    {"src_msgs_retransmitted", &pgm_sstats_t::msgs_retrans, true, STAT_FIELD},
    {"src_parity_msgs_retransmitted", &pgm_sstats_t::parity_msgs_retrans, true, STAT_FIELD},
    {"src_selective_msgs_retransmitted", &pgm_sstats_t::selective_msgs_retrans, true, STAT_FIELD},
    {"src_bytes_admit", &pgm_sstats_t::bytes_admit, false, STAT_FIELD},
    {"src_msgs_admit", &pgm_sstats_t::msgs_admit, false, STAT_FIELD},
    {"src_nak_pckts_received", &pgm_sstats_t::nak_pckts_rcved, true, STAT_FIELD},
    {"src_parity_nak_pckts_received", &pgm_sstats_t::parity_nak_pckts_rcved, true, STAT_FIELD},
    {"src_selective_nak_pckts_received", &pgm_sstats_t::selective_nak_pckts_rcved, true, STAT_FIELD},
    {"src_naks_received", &pgm_sstats_t::naks_rcved, true, STAT_FIELD},
    {"src_parity_naks_received", &pgm_sstats_t::parity_naks_rcved, true, STAT_FIELD},
    {"src_selective_naks_received", &pgm_sstats_t::selective_naks_rcved, true, STAT_FIELD},
    {"src_naks_ignored", &pgm_sstats_t::naks_ignored, true, STAT_FIELD},
    {"src_parity_naks_ignored", &pgm_sstats_t::parity_naks_ignored, true, STAT_FIELD},
    {"src_selective_naks_ignored", &pgm_sstats_t::selective_naks_ignored, true, STAT_FIELD},
    {"src_cksum_errors", &pgm_sstats_t::cksum_errs, true, STAT_FIELD},
    {"src_nak_errors", &pgm_sstats_t::nak_errs, true, STAT_FIELD},
    {"src_nnak_errors", &pgm_sstats_t::nnak_errs, true, STAT_FIELD},
    {"src_nnak_pckts_received", &pgm_sstats_t::nnak_pckts_rcved, true, STAT_FIELD},
    {"src_parity_nnak_pckts_received", &pgm_sstats_t::parity_nnak_pckts_rcved, true, STAT_FIELD},
    {"src_selective_nnak_pckts_received", &pgm_sstats_t::selective_nnak_pckts_rcved, true, STAT_FIELD},
    {"src_nnaks_received", &pgm_sstats_t::nnaks_rcved, true, STAT_FIELD},
    {"src_parity_nnaks_received", &pgm_sstats_t::parity_nnaks_rcved, true, STAT_FIELD},
    {"src_selective_nnaks_received", &pgm_sstats_t::selective_nnaks_rcved, true, STAT_FIELD},
    {"src_discards", &pgm_sstats_t::discards, true, STAT_FIELD},
    {"src_ack_errors", &pgm_sstats_t::ack_errs, true, STAT_FIELD},
    {"src_ack_pckts_received", &pgm_sstats_t::ack_pckts_rcved, true, STAT_FIELD},
    {"src_spmrs_received", &pgm_sstats_t::spmrs_rcved, true, STAT_FIELD},
    {"src_ncfs_suppressed", &pgm_sstats_t::ncfs_suppressed, true, STAT_FIELD},
    {"src_frags_sent", &pgm_sstats_t::frags_sent, true, STAT_FIELD},
    {"src_pgmcc_acker", nullptr, false, STAT_ACKER},
    {"src_txw_curr_rte", nullptr, false, STAT_CURR_RTE},
};

const stat_row_t* find_stat(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const stat_row_t& row : s_stats) {
        if (strcmp(row.name, name) == 0)
            return &row;
    }
    return nullptr;
}

} // namespace

const char* const PGMSender::pgmsender_params[26] = {
    "ipra_opt", "src_admit_hwm", "src_admit_lwm", "src_adv_data", "src_adv_rpt_ivl", "src_grp_ttl",
    "src_late_join", "src_mtu", "src_rdb", "src_nak_ignore_ivl", "src_spm_ihb_max", "src_spm_ihb_min",
    "src_spm_ivl", "src_spm_rpt_ivl", "src_txw_max_rte", "src_txw_secs", "src_txw_adv_secs", "src_fec_tgsz",
    "src_fec_pro_parity", "src_fec_delayed_pro_parity", "src_admit_cps", "src_ip_tos", "fec_n", "src_pgmcc",
    "src_pgmcc_init_acker", "src_txw_min_rte"};

const char* const PGMSender::pgmsender_stats[32] = {
    "src_gross_bytes_sent", "src_bytes_sent", "src_msgs_sent", "src_bytes_buffered", "src_msgs_buffered",
    "src_bytes_retransmitted", "src_parity_bytes_retransmitted", "src_selective_bytes_retransmitted",
    "src_msgs_retransmitted", "src_parity_msgs_retransmitted", "src_selective_msgs_retransmitted",
    "src_bytes_admit", "src_msgs_admit", "src_nak_pckts_received", "src_parity_nak_pckts_received",
    "src_selective_nak_pckts_received", "src_naks_received", "src_parity_naks_received",
    "src_selective_naks_received", "src_naks_ignored", "src_parity_naks_ignored", "src_selective_naks_ignored",
    "src_cksum_errors", "src_nak_errors", "src_nnak_errors", "src_nnak_pckts_received",
    "src_parity_nnak_pckts_received", "src_selective_nnak_pckts_received", "src_nnaks_received",
    "src_parity_nnaks_received", "src_selective_nnaks_received", "src_discards"};

PGMSender::PGMSender()
    : m_sproc(nullptr),
      m_inited(0),
      m_failed(0),
      m_tsi(nullptr),
      m_conn_susp(0),
      m_lastlen(0),
      p_element(nullptr),
      m_epoch(0) {
    PGM* pgm = PGM::current();
    if (!PGMEngine::instance()->inited() || pgm == nullptr)
        m_failed = 1;
    else
        pgm->fill(m_sparams);
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMSender", static_cast<void*>(this));
}

PGMSender::~PGMSender() {
    {
        TAVOLockGuard lock;
        PGMFECSendProc* proc = live_proc();
        if (proc != nullptr && proc->tsi() != nullptr) {
            const pgm_sstats_t& st = proc->statistics();
            char data[256];
            char rx[256] = "";
            snprintf(data, sizeof(data), ", data %u->%u", st.msgs_sent, st.bytes_sent);
            if (st.msgs_retrans != 0)
                snprintf(rx, sizeof(rx), ", rx %u->%u/%u->%u", st.parity_msgs_retrans, st.parity_bytes_retrans,
                         st.msgs_retrans, st.bytes_retrans);
            char line[2048];
            snprintf(line, sizeof(line), "PGM sender %s going away%s%s\n", PGM::tsi_ntoa(*proc->tsi()), data, rx);
            TAVO::instance()->log(line);
        }
        // The processor may delete itself here or linger until its window
        // has drained; either way it is no longer ours.
        if (proc != nullptr)
            proc->closing_conn();
        if (p_element != nullptr)
            snmp_delete_element(static_cast<elements*>(p_element));
        p_element = nullptr;
        m_sproc = nullptr;
        m_tsi = nullptr;
    }
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMSender", static_cast<void*>(this));
}

PGMFECSendProc* PGMSender::live_proc() const {
    if (m_sproc == nullptr)
        return nullptr;
    PGM* pgm = PGM::current();
    // A registry closed (or replaced) since init has deleted the processor.
    if (pgm == nullptr || pgm->epoch() != m_epoch)
        return nullptr;
    return m_sproc;
}

int PGMSender::no_proc() const {
    if (m_sproc != nullptr && PGM::check_epoch(m_epoch) == -1)
        return -1; // "Engine closed"
    return fail(PGM_ESTATE, "Sender not initialized");
}

int PGMSender::check_params() const {
    const pgm_sparams_t& p = m_sparams;
    // A record given whole through set_params has not passed the name table's
    // checks; the values below are divisors or sizes later on.
    if (pgm_param_check(PGM_PK_ADMIT_CPS, p.admit_cps) == -1 || pgm_param_check(PGM_PK_MTU, p.mtu) == -1 ||
        pgm_param_check(PGM_PK_TGSZ, p.fec_tgsz) == -1 || pgm_param_check(PGM_PK_FECN, p.fec_n) == -1)
        return -1;
    if (p.fec_tgsz > 1 || p.fec_pro_parity > 0) {
        uint64_t parity = p.fec_pro_parity > 1 ? p.fec_pro_parity : 1;
        if (static_cast<uint64_t>(p.fec_n) < p.fec_tgsz + parity)
            return fail(PGM_ENOTVAL, "fec_n must be at least fec_tgsz + max(1, fec_pro_parity)");
    }
    if (p.max_apdu > 65536)
        return fail(PGM_ENOTVAL, "max_apdu must not exceed 65536");
    if (p.txw_min_rte > p.txw_max_rte)
        return fail(PGM_ENOTVAL, "txw_min_rte must not exceed txw_max_rte");
    if ((p.txw_min_rte / 8) / p.admit_cps == 0)
        return fail(PGM_ENOTVAL, "txw_min_rte must give at least one byte per admission tick (8 x admit_cps)");
    if (static_cast<uint64_t>(p.spm_rpt_ivl) >= static_cast<uint64_t>(p.txw_secs) * 1000)
        return fail(PGM_ENOTVAL, "spm_rpt_ivl must be below txw_secs x 1000");
    if (p.admit_lwm > p.admit_hwm)
        return fail(PGM_ENOTVAL, "admit_lwm must not exceed admit_hwm");
    if (p.spm_ihb_min > p.spm_ihb_max)
        return fail(PGM_ENOTVAL, "spm_ihb_min must not exceed spm_ihb_max");
    return 0;
}

int PGMSender::init(unsigned short sport, unsigned short dport, unsigned int grp, unsigned int iface,
                    unsigned int endpt_addr, unsigned short endpt_port, unsigned int endpt_sndbuf) {
    if (m_failed)
        return fail(PGM_ESTATE, "Engine not initialized");
    if (m_inited)
        return fail(PGM_ESTATE, "Already initialized");
    if (dport == 0)
        return fail(PGM_ENOTVAL, "Unspecified destination port");
    if (endpt_addr != 0)
        m_sparams.endpt_addr = endpt_addr;
    if (endpt_port != 0)
        m_sparams.endpt_port = endpt_port;
    if (endpt_sndbuf != 0)
        m_sparams.endpt_sndbuf = endpt_sndbuf;
    // The end point may also come from the parameters: a port is needed either way.
    if ((endpt_addr != 0 && endpt_port == 0) || (m_sparams.endpt_addr != 0 && m_sparams.endpt_port == 0))
        return fail(PGM_ENOTVAL, "Unspecified tunnel endpoint port");
    if (m_sparams.endpt_addr != 0) {
        // Congestion feedback cannot pace a TCP stream: PGMCC is never used through a tunnel.
        m_sparams.pgmcc = 0;
        TAVO_TRACE(0x200, "tunnel endpoint %s/%d/%d\n", TAVO::inet_ntoa(m_sparams.endpt_addr), m_sparams.endpt_port,
                   (int)m_sparams.endpt_sndbuf);
    }
    m_sparams.grp_iface = iface;
    TAVO_TRACE(0x200, " grp_iface param %s\n", TAVO::inet_ntoa(iface));
    m_sparams.grp = grp;
    if (grp == 0)
        return fail(PGM_ENOTVAL, "grp not specified");
    if ((grp >> 28) != 0xE)
        return fail(PGM_ENOTVAL, "grp must be an IP multicast address");
    if (check_params() == -1)
        return -1;

    // From here on the registry is read and changed: hold the lock so the
    // loop thread sees either no session or a complete one.
    TAVOLockGuard lock;
    PGM* pgm = PGM::current();
    if (pgm == nullptr || !PGMEngine::instance()->inited())
        return fail(PGM_ESTATE, "Engine not initialized");
    if (pgm->bwmgr_recalc_test(m_sparams.txw_min_rte, m_sparams.txw_max_rte) == -1)
        return -1;
    TAVO_TRACE(0x200, " grp param %s\n", TAVO::inet_ntoa(grp));
    if (sport == 0) {
        sport = pgm->free_sport();
        if (sport == 0)
            return fail(PGM_EOP, "No free source port");
    }
    if (m_sparams.grp_iface != 0 && !TAVO::instance()->valid_mcast_iface(m_sparams.grp_iface))
        return fail(PGM_ENOTVAL, "grp_iface not a valid multicast interface");

    PGMTSI* tsi = new (std::nothrow) PGMTSI(pgm->gsi(), sport, dport);
    PGMFECSendProc* proc = tsi != nullptr ? new (std::nothrow) PGMFECSendProc() : nullptr;
    if (proc == nullptr) {
        delete tsi;
        return fail(PGM_EMEM, "PGMTSI or PGMSendProc");
    }
    m_tsi = tsi;
    m_sproc = proc;
    m_epoch = pgm->epoch();
    if (proc->open(this, tsi, m_sparams, pgm->context()) == -1) {
        // The processor owns the TSI only once open got that far.
        bool owns_tsi = proc->tsi() == tsi;
        delete proc;
        if (!owns_tsi)
            delete tsi;
        m_sproc = nullptr;
        m_tsi = nullptr;
        return -1;
    }
    m_inited = 1;
    if (pgm->bwmgr_recalc() == -1) {
        // Keep the manager's error: deregistering runs another computation.
        int code = TAVO::instance()->error();
        char text[256];
        snprintf(text, sizeof(text), "%s", TAVO::instance()->errmsg());
        delete proc; // deregisters it and deletes the TSI with it
        m_sproc = nullptr;
        m_tsi = nullptr;
        return fail(code, text);
    }
    // The session's row in the SNMP agent's source table, whether or not
    // the agent runs.
    p_element = snmp_enter_session(SNMP_ELEM_SOURCE, this, tsi->gsi(), sport);
    return 0;
}

void PGMSender::wakeup() {}

int PGMSender::send(const char* buff, unsigned int len) {
    TAVOLockGuard lock;
    if (live_proc() == nullptr)
        return no_proc();
    if (len > max_message())
        return fail(PGM_ENOTVAL, "Send length too big");
    if (len > 0 && buff == nullptr)
        return fail(PGM_ENOTVAL, "No data to send");
    struct iovec iov;
    iov.iov_base = const_cast<char*>(buff);
    iov.iov_len = len;
    return data(&iov, 1, len);
}

int PGMSender::sendv(const struct iovec* iov, unsigned int iovcnt) {
    TAVOLockGuard lock;
    if (live_proc() == nullptr)
        return no_proc();
    if (iovcnt > 0 && iov == nullptr)
        return fail(PGM_ENOTVAL, "No data to send");
    // Each element is checked before it is added, so the sum (at most
    // iovcnt x the limit) cannot wrap and pass the length check.
    const size_t limit = max_message();
    size_t len = 0;
    for (unsigned int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len > limit)
            return fail(PGM_ENOTVAL, "Send length too big");
        if (iov[i].iov_len > 0 && iov[i].iov_base == nullptr)
            return fail(PGM_ENOTVAL, "No data to send");
        len += iov[i].iov_len;
        if (len > limit)
            return fail(PGM_ENOTVAL, "Send length too big");
    }
    return data(iov, iovcnt, len);
}

unsigned int PGMSender::max_message() const {
    PGMFECSendProc* proc = live_proc();
    const pgm_sparams_t& p = proc != nullptr ? proc->params() : m_sparams;
    return p.max_apdu > p.mtu ? p.max_apdu : p.mtu;
}

int PGMSender::data(const struct iovec* iov, unsigned int iovcnt, size_t len) {
    if (iovcnt == 0 || len == 0)
        return 0;
    if (m_conn_susp.load())
        return fail(PGM_EBLOCK, "Send queue full");
    if (len > m_sparams.mtu)
        return fragments(iov, iovcnt, len);
    // Storage sized to the message: the parity encoder reads the payloads
    // where they are and pads them on the fly, so a packet needs no room
    // beyond its length trailer.
    size_t payload_room = len;
    if (m_sparams.fec_var_pkt_len) {
        payload_room = len + VAR_LEN_TRAILER;
    } else {
        // Parity over a block needs every packet of the session the same size.
        if (m_lastlen == 0)
            m_lastlen = static_cast<unsigned int>(len);
        else if (m_lastlen != len)
            return fail(PGM_EOP, "Non-constant packet length");
    }
    PGMFECSendProc* proc = m_sproc;
    const unsigned int hdr = proc->params().pgmcc ? ODATA_HDR_PGMCC : ODATA_HDR;
    PGMBufRef buff(PGMBuffer::alloc(static_cast<uint32_t>(hdr + payload_room)));
    if (!buff)
        return -1;
    unsigned char* dst = buff->store() + hdr;
    for (unsigned int i = 0; i < iovcnt; ++i) {
        if (iov[i].iov_len == 0)
            continue;
        memcpy(dst, iov[i].iov_base, iov[i].iov_len);
        dst += iov[i].iov_len;
    }
    const uint32_t pgmlen = static_cast<uint32_t>(hdr + len);
    buff->pgmlen(pgmlen);
    buff->iplen(pgmlen + PGM::current()->net().network_overhead(0));
    TAVO_TRACE(0x200, "Sender: %p data %d\n", static_cast<void*>(this), static_cast<int>(len));
    // The processor takes the buffer over whatever the result.
    return proc->data(std::move(buff)) == -1 ? -1 : 0;
}

namespace {

// Copies `n` bytes from the vector, starting `skip` bytes into it.
void gather(const struct iovec* iov, unsigned int iovcnt, size_t skip, unsigned char* dst, size_t n) {
    for (unsigned int i = 0; i < iovcnt && n > 0; ++i) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        const size_t take = iov[i].iov_len - skip < n ? iov[i].iov_len - skip : n;
        memcpy(dst, static_cast<const unsigned char*>(iov[i].iov_base) + skip, take);
        dst += take;
        n -= take;
        skip = 0;
    }
}

} // namespace

// A message longer than one packet leaves as consecutive ODATA pieces that
// carry OPT_FRAGMENT. Flow control admits it whole (the check in data() came
// before the first piece); every piece is the size of a full packet except
// the last, so no packet grows beyond what an unsplit message would give.
int PGMSender::fragments(const struct iovec* iov, unsigned int iovcnt, size_t len) {
    if (!m_sparams.fec_var_pkt_len)
        return fail(PGM_EOP, "Non-constant packet length");
    PGMFECSendProc* proc = m_sproc;
    const int pgmcc = proc->params().pgmcc;
    const unsigned int hdr = pgm_odata_hdr_len(pgmcc, 1);
    const unsigned int piece = m_sparams.mtu - (hdr - pgm_odata_hdr_len(pgmcc, 0));
    const uint32_t overhead = PGM::current()->net().network_overhead(0);
    for (size_t off = 0; off < len; off += piece) {
        const size_t n = len - off < piece ? len - off : piece;
        PGMBufRef buff(PGMBuffer::alloc(static_cast<uint32_t>(hdr + m_sparams.mtu + VAR_LEN_TRAILER)));
        if (!buff)
            return -1; // pieces already queued are a loss receivers report once
        gather(iov, iovcnt, off, buff->store() + hdr, n);
        const uint32_t pgmlen = static_cast<uint32_t>(hdr + n);
        buff->pgmlen(pgmlen);
        buff->iplen(pgmlen + overhead);
        if (proc->data(std::move(buff), static_cast<uint32_t>(off), static_cast<uint32_t>(len)) == -1)
            return -1;
    }
    TAVO_TRACE(0x200, "Sender: %p data %d in pieces of %u\n", static_cast<void*>(this), static_cast<int>(len), piece);
    return 0;
}

int PGMSender::get_stat(const char* stat_name, unsigned long& value) const {
    TAVOLockGuard lock;
    PGMFECSendProc* proc = live_proc();
    if (proc == nullptr)
        return no_proc();
    const stat_row_t* row = find_stat(stat_name);
    if (row == nullptr)
        return fail(PGM_ENOTVAL, "Statistic not available");
    switch (row->src) {
    case STAT_ACKER:
        value = proc->pgmcc_state().acker_addr;
        break;
    case STAT_CURR_RTE:
        value = proc->get_current_rate();
        break;
    default:
        value = proc->statistics().*(row->field);
        break;
    }
    return 0;
}

int PGMSender::reset_stat(const char* stat_name) {
    TAVOLockGuard lock;
    PGMFECSendProc* proc = live_proc();
    if (proc == nullptr)
        return no_proc();
    const stat_row_t* row = find_stat(stat_name);
    if (row == nullptr || !row->resettable)
        return fail(PGM_ENOTVAL, "Statistic not available");
    proc->statistics().*(row->field) = 0;
    return 0;
}

int PGMSender::set_param(const char* name, unsigned int value) {
    TAVOLockGuard lock;
    PGMFECSendProc* proc = live_proc();
    if (proc != nullptr)
        return proc->set_param(name, value);
    if (m_inited)
        return no_proc();
    return PGMEngine::set_param(m_sparams, name, value);
}

int PGMSender::get_param(const char* name, unsigned int& value) const {
    TAVOLockGuard lock;
    PGMFECSendProc* proc = live_proc();
    if (proc != nullptr)
        return PGMEngine::get_param(proc->params(), name, value);
    if (m_inited)
        return no_proc();
    return PGMEngine::get_param(m_sparams, name, value);
}

PGMTSI* PGMSender::get_tsi() const { return live_proc() != nullptr ? m_tsi : nullptr; }

int PGMSender::error() const { return TAVO::instance()->error(); }

const char* PGMSender::errmsg() const { return TAVO::instance()->errmsg(); }

int PGMSender::suspend_read() {
    m_conn_susp.store(1);
    return 0;
}

int PGMSender::resume_read() {
    m_conn_susp.store(0);
    TAVO::instance()->wakeup();
    // Last: an override may delete this sender.
    wakeup();
    return 0;
}

int PGMSender::wmon_response(TAVOConnSock& sock, const char* uri) {
    (void)uri;
    TAVOLockGuard lock;
    PGMFECSendProc* proc = live_proc();
    if (proc == nullptr || proc->tsi() == nullptr)
        return no_proc();
    const pgm_sparams_t& p = proc->params();
    const PGMTSI& tsi = *proc->tsi();
    // Each write is checked: the first failure abandons the page.
    if (sock.sendf("type=%s\n", "PGMSender") < 0 ||
        sock.sendf("tsi=[%d:%d:%s]\n", tsi.sport(), tsi.dport(), tsi.gsi_str()) < 0 ||
        sock.sendf("grp=%s\n", TAVO::inet_ntoa(p.grp)) < 0 ||
        sock.sendf("src_grp_interface=%s\n", TAVO::inet_ntoa(p.grp_iface)) < 0)
        return -1;
    if (p.endpt_addr != 0 && (sock.sendf("src_tunnel_endpt_addr=%s\n", TAVO::inet_ntoa(p.endpt_addr)) < 0 ||
                              sock.sendf("src_tunnel_endpt_port=%d\n", p.endpt_port) < 0))
        return -1;
    unsigned long acker = 0;
    if (get_stat("src_pgmcc_acker", acker) == 0 &&
        sock.sendf("src_pgmcc_acker=%s\n", TAVO::inet_ntoa(static_cast<unsigned int>(acker))) < 0)
        return -1;
    if (sock.sendf("src_spm_path_addr=%s\n", TAVO::inet_ntoa(p.spm_path_addr)) < 0)
        return -1;
    for (const char* name : pgmsender_params) {
        unsigned int v = 0;
        if (PGMEngine::get_param(p, name, v) < 0) {
            TAVO_TRACE(0x200, "Conn: wmon_response: PGMSender get_param(%s) failed\n", name);
            continue;
        }
        if (sock.sendf("%s=%ld\n", name, static_cast<long>(v)) < 0)
            return -1;
    }
    for (const char* name : pgmsender_stats) {
        unsigned long v = 0;
        if (get_stat(name, v) < 0) {
            TAVO_TRACE(0x200, "Conn: wmon_response: PGMSender get_stat(%s) failed\n", name);
            continue;
        }
        if (sock.sendf("%s=%ld\n", name, static_cast<long>(v)) < 0)
            return -1;
    }
    return 0;
}
