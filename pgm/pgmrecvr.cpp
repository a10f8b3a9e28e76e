// PGMReceiver: default callbacks, delivery entry points, session parameters and statistics by name.
#include "pgmrecvr.h"

#include <stddef.h>
#include <string.h>

#include <mutex>
#include <new>

#include "pfrproc.h"
#include "pgmengin.h"
#include "pgmlistn.h"
#include "snmplib.h"
#include "tavo.h"
#include "tavodbug.h"

const char* const pgmreceiver_params[] = {
    "ipra_opt", "rcv_nak_rb_ivl", "rcv_nak_rdata_ivl", "rcv_nak_rpt_ivl", "rcv_nak_gen_ivl",
    "rcv_nak_ttl", "rcv_delivery_order", "rcv_send_naks", "rcv_late_join", "rcv_ip_tos", "fec_n",
    "rcv_pgmcc", "rcv_pgmcc_loss_constant", "rcv_pgmcc_acker_ivl", "rcv_mcast_naks",
    "rcv_nak_rb_method", "rcv_nak_rb_exp_rtt", "rcv_nak_rb_exp_N", "rcv_nak_rb_exp_R",
    "rcv_disable_naks_on_failure"};
const unsigned int pgmreceiver_num_params = sizeof(pgmreceiver_params) / sizeof(pgmreceiver_params[0]);

const char* const pgmreceiver_stats[] = {
    "rcv_gross_bytes_rcved", "rcv_bytes_rcved", "rcv_msgs_rcved", "rcv_losses", "rcv_nak_pckts_sent",
    "rcv_parity_nak_pckts_sent", "rcv_selective_nak_pckts_sent", "rcv_naks_sent",
    "rcv_parity_naks_sent", "rcv_selective_naks_sent", "rcv_naks_retransmitted",
    "rcv_parity_naks_retransmitted", "rcv_selective_naks_retransmitted", "rcv_naks_suppressed",
    "rcv_parity_naks_suppressed", "rcv_selective_naks_suppressed", "rcv_naks_failed",
    "rcv_parity_naks_failed", "rcv_selective_naks_failed", "rcv_naks_failed_rxw_advanced",
    "rcv_naks_failed_ncf_retries_exceeded", "rcv_naks_failed_data_retries_exceeded",
    "rcv_naks_failed_gen_expired", "rcv_nak_failures", "rcv_bytes_delivered", "rcv_msgs_delivered",
    "rcv_nak_failures_delivered", "rcv_duplicate_spms", "rcv_duplicate_datas",
    "rcv_duplicate_parities", "rcv_cksum_errors", "rcv_spm_errors", "rcv_data_errors",
    "rcv_ncf_errors", "rcv_nak_errors", "rcv_discards", "rcv_outstanding_selective_naks",
    "rcv_outstanding_parity_naks", "rcv_last_activity", "rcv_nak_svctm_min", "rcv_nak_svctm_mean",
    "rcv_nak_svctm_max", "rcv_nak_failtm_min", "rcv_nak_failtm_mean", "rcv_nak_failtm_max",
    "rcv_nak_transmit_min", "rcv_nak_transmit_mean", "rcv_nak_transmit_max", "rcv_acks_sent",
    "rcv_rxw_trail", "rcv_rxw_lead"};
const unsigned int pgmreceiver_num_stats = sizeof(pgmreceiver_stats) / sizeof(pgmreceiver_stats[0]);

namespace {

// Where a statistic lives: a counter of the processor's record, a counter of
// delivery control's record, or a value computed from the processor.
// DUPS: the processor's duplicate data plus the copies delivery control
// dropped because their number had already been delivered.
enum StatSource { RSTAT, DSTAT, COMPUTED, DUPS, ASTAT };
enum Computed { C_SEL_NAKS, C_PAR_NAKS, C_XMIT_MEAN, C_LEAD, C_TRAIL, C_SPM_PATH, C_DATA_SRC };

struct StatRow {
    const char* name;
    StatSource source;
    size_t offset;   // field offset (RSTAT, DSTAT) or Computed
    bool resettable;
};

#define R_(name, field) {name, RSTAT, offsetof(pgm_rstats_t, field), true}
#define RO_(name, field) {name, RSTAT, offsetof(pgm_rstats_t, field), false}
#define D_(name, field) {name, DSTAT, offsetof(pgmdelvc_stats_t, field), true}
#define C_(name, which) {name, COMPUTED, which, false}
#define A_(name, field, reset) {name, ASTAT, offsetof(pgm_reasm_stats_t, field), reset}

const StatRow stat_rows[] = {
    R_("rcv_gross_bytes_rcved", gross_bytes_rcved),
    R_("rcv_bytes_rcved", bytes_rcved),
    R_("rcv_msgs_rcved", msgs_rcved),
    R_("rcv_losses", losses),
    R_("rcv_nak_pckts_sent", nak_pckts_sent),
    R_("rcv_parity_nak_pckts_sent", parity_nak_pckts_sent),
    R_("rcv_selective_nak_pckts_sent", selective_nak_pckts_sent),
    R_("rcv_naks_sent", naks_sent),
    R_("rcv_parity_naks_sent", parity_naks_sent),
    R_("rcv_selective_naks_sent", selective_naks_sent),
    R_("rcv_naks_retransmitted", naks_retransmitted),
    R_("rcv_parity_naks_retransmitted", parity_naks_retransmitted),
    R_("rcv_selective_naks_retransmitted", selective_naks_retransmitted),
    R_("rcv_nak_failures", nak_failures),
    R_("rcv_naks_failed", naks_failed),
    R_("rcv_parity_naks_failed", parity_naks_failed),
    R_("rcv_selective_naks_failed", selective_naks_failed),
    R_("rcv_naks_failed_rxw_advanced", naks_failed_adv),
    R_("rcv_naks_failed_ncf_retries_exceeded", naks_failed_ncf),
    R_("rcv_naks_failed_data_retries_exceeded", naks_failed_data),
    R_("rcv_naks_failed_gen_expired", naks_failed_gen),
    D_("rcv_nak_failures_delivered", nak_fails_delivered),
    D_("rcv_bytes_delivered", bytes_delivered),
    D_("rcv_msgs_delivered", msgs_delivered),
    R_("rcv_duplicate_spms", duplicate_spms),
    {"rcv_duplicate_datas", DUPS, offsetof(pgm_rstats_t, duplicate_datas), true},
    R_("rcv_duplicate_parities", duplicate_parities),
    R_("rcv_naks_suppressed", naks_suppressed),
    R_("rcv_parity_naks_suppressed", parity_naks_suppressed),
    R_("rcv_selective_naks_suppressed", selective_naks_suppressed),
    R_("rcv_cksum_errors", cksum_errs),
    R_("rcv_spm_errors", spm_errs),
    R_("rcv_data_errors", data_errs),
    R_("rcv_ncf_errors", ncf_errs),
    R_("rcv_nak_errors", nak_errs),
    R_("rcv_discards", discards),
    R_("rcv_acks_sent", acks_sent),
    A_("rcv_frags_rcved", frags_rcved, true),
    A_("rcv_frag_errors", frag_errs, true),
    A_("rcv_frag_msgs_lost", msgs_lost, true),
    A_("rcv_partial_bytes", partial_bytes, false),
    C_("rcv_outstanding_selective_naks", C_SEL_NAKS),
    C_("rcv_outstanding_parity_naks", C_PAR_NAKS),
    RO_("rcv_last_activity", last_activity),
    RO_("rcv_nak_svctm_min", nak_svctm_min),
    RO_("rcv_nak_svctm_mean", nak_svctm_mean),
    RO_("rcv_nak_svctm_max", nak_svctm_max),
    RO_("rcv_nak_failtm_min", nak_failtm_min),
    RO_("rcv_nak_failtm_mean", nak_failtm_mean),
    RO_("rcv_nak_failtm_max", nak_failtm_max),
    RO_("rcv_nak_transmit_min", nak_xmit_min),
    RO_("rcv_nak_transmit_max", nak_xmit_max),
    C_("rcv_nak_transmit_mean", C_XMIT_MEAN),
    C_("rcv_rxw_lead", C_LEAD),
    C_("rcv_rxw_trail", C_TRAIL),
    C_("rcv_spm_path_addr", C_SPM_PATH),
    C_("rcv_data_src_addr", C_DATA_SRC),
};

#undef R_
#undef RO_
#undef D_
#undef C_

const StatRow* find_stat(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const StatRow& row : stat_rows)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

uint32_t& field(void* record, size_t offset) {
    return *reinterpret_cast<uint32_t*>(static_cast<char*>(record) + offset);
}

uint32_t computed(PGMFECRecvProc* proc, size_t which) {
    switch (which) {
    case C_SEL_NAKS: return proc->outstanding_selective_naks();
    case C_PAR_NAKS: return proc->outstanding_parity_naks();
    case C_XMIT_MEAN: return proc->statistics().nak_xmit_mean / 10;
    case C_LEAD: return proc->rxw_lead();
    case C_TRAIL: return proc->rxw_trail();
    case C_SPM_PATH: return proc->spm_path_addr();
    case C_DATA_SRC: return proc->data_src_addr();
    default: return 0;
    }
}

} // namespace

PGMReceiver::PGMReceiver(const PGMTSI& tsi)
    : m_tsi(new (std::nothrow) PGMTSI(tsi)), m_recvproc(nullptr), m_listener(nullptr), p_element(nullptr) {
    if (m_tsi == nullptr) {
        TAVO::instance()->logf("PGM receiver: no memory for its TSI\n");
    } else {
        // The session's row in the SNMP agent's receiver table, whether or
        // not the agent runs.
        p_element = snmp_enter_session(SNMP_ELEM_RECEIVER, this, m_tsi->gsi(), m_tsi->sport());
    }
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMReceiver", static_cast<void*>(this));
}

// Closing the session may happen inside this receiver's own callback: the
// listener then detaches the processor at once and frees it after the
// callback has returned.
PGMReceiver::~PGMReceiver() {
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMReceiver", static_cast<void*>(this));
    {
        // The listener detaches its receivers under the lock (from the loop
        // thread); an application thread deleting this one must not race it.
        TAVOLockGuard guard;
        if (m_listener != nullptr && m_tsi != nullptr)
            m_listener->close(*m_tsi);
        if (p_element != nullptr)
            snmp_delete_element(static_cast<elements*>(p_element));
        p_element = nullptr;
        m_listener = nullptr;
        m_recvproc = nullptr;
    }
    delete m_tsi;
}

int PGMReceiver::data_received(unsigned int, PGMBuffer* buff) {
    PGMBuffer::dealloc(buff);
    return 0;
}

int PGMReceiver::notify_nak_failure(unsigned int) { return 0; }

void PGMReceiver::listener_destruction() {}

void PGMReceiver::source_finished() {}

int PGMReceiver::deliver(const PGMTSI*, PGMBuffer* buff, unsigned int sqn) {
    buff->bumpref();
    return data_received(sqn, buff);
}

int PGMReceiver::nak_failed(const PGMTSI*, unsigned int sqn) { return notify_nak_failure(sqn); }

int PGMReceiver::ignore() {
    if (m_listener == nullptr || m_tsi == nullptr)
        return 0;
    return m_listener->ignore(*m_tsi);
}

int PGMReceiver::conn_blocked() { return 0; }

void PGMReceiver::listener_close() {
    m_listener = nullptr;
    m_recvproc = nullptr;
}

// The processor is reached under the framework lock: an application thread
// may call these while the loop runs, and the listener may detach the
// processor from the loop thread. Runs call on the processor with the lock
// held, or reports missing (ESTATE) and returns -1 when it is detached.
template <class Call>
static int with_processor(PGMFECRecvProc* const& proc, const char* missing, Call call) {
    TAVO* t = TAVO::instance();
    TAVOLockGuard guard;
    if (proc == nullptr) {
        t->errmsg(TAVO::ESTATE, missing);
        return -1;
    }
    return call(proc);
}

int PGMReceiver::set_param(const char* name, unsigned int value) {
    return with_processor(m_recvproc, "Receiver not ready",
                          [&](PGMFECRecvProc* proc) { return proc->set_param(name, value); });
}

int PGMReceiver::get_param(const char* name, unsigned int& value) {
    return with_processor(m_recvproc, "Receiver not ready",
                          [&](PGMFECRecvProc* proc) { return proc->get_param(name, value); });
}

int PGMReceiver::get_stat(const char* name, unsigned long& value) {
    return with_processor(m_recvproc, "Receiver not initialized", [&](PGMFECRecvProc* proc) {
        const StatRow* row = find_stat(name);
        if (row == nullptr) {
            TAVO::instance()->errmsg(TAVO::ENOTVAL, "Statistic not available");
            return -1;
        }
        switch (row->source) {
        case RSTAT: value = field(&proc->statistics(), row->offset); break;
        case DSTAT: value = field(&proc->delvc_stats(), row->offset); break;
        case ASTAT: value = field(&proc->reasm_stats(), row->offset); break;
        case COMPUTED: value = computed(proc, row->offset); break;
        case DUPS:
            value = static_cast<unsigned long>(proc->statistics().duplicate_datas) + proc->delvc_stats().duplicates;
            break;
        }
        return 0;
    });
}

int PGMReceiver::reset_stat(const char* name) {
    return with_processor(m_recvproc, "Receiver not initialized", [&](PGMFECRecvProc* proc) {
        const StatRow* row = find_stat(name);
        if (row == nullptr || !row->resettable) {
            TAVO::instance()->errmsg(TAVO::ENOTVAL, "Statistic not available");
            return -1;
        }
        if (row->source == RSTAT || row->source == DUPS)
            field(&proc->statistics(), row->offset) = 0;
        if (row->source == DUPS)
            proc->delvc_stats().duplicates = 0;
        if (row->source == DSTAT)
            field(&proc->delvc_stats(), row->offset) = 0;
        if (row->source == ASTAT)
            field(&proc->reasm_stats(), row->offset) = 0;
        return 0;
    });
}

int PGMReceiver::error() { return TAVO::instance()->error(); }

const char* PGMReceiver::errmsg() { return TAVO::instance()->errmsg(); }
