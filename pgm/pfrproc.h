// PGMFECRecvProc: the protocol engine of one receiving session, and pgm_rstats_t, its statistics.
#ifndef PFRPROC_H
#define PFRPROC_H

#include <stdint.h>

#include <deque>
#include <vector>

#include "pfrnak.h"     // PGMFECNAKIDs, PGMFECNAKLost, pgm_nak_rb_exp_t, NAK timer types 1-4
#include "pfstore.h"    // PGMFECStore, PGMFECNAKStore
#include "pgmbuff.h"    // PGMBufRef
#include "pgmctx.h"     // PGMContext
#include "pgmcc.h"      // pgmcc_recv_state_t
#include "pgmdelvc.h"   // PGMDeliveryCtl, pgmdelvc_stats_t
#include "pgmreasm.h"   // PGMReassembly, pgm_reasm_stats_t
#include "pgmparam.h"   // pgm_rparams_t
#include "pgmsqn.h"     // sqn_after
#include "pgmwire.h"    // pgm_t, pgm_opts_t
#include "tavodefer.h"
#include "tavohand.h"

class PGMBuffer;
class PGMFECBlock;
class PGMReceiver;
class PGMStore;
class PGMTSI;

// Receiver statistics of one session. All counters; min fields hold
// 0xFFFFFFFF until their first sample. odata_errs and rdata_errs are kept for
// the record layout and never counted.
struct pgm_rstats_t {
    uint32_t bytes_rcved;
    uint32_t msgs_rcved;
    uint32_t losses;
    uint32_t nak_pckts_sent;
    uint32_t parity_nak_pckts_sent;
    uint32_t selective_nak_pckts_sent;
    uint32_t naks_sent;
    uint32_t parity_naks_sent;
    uint32_t selective_naks_sent;
    uint32_t naks_retransmitted;
    uint32_t parity_naks_retransmitted;
    uint32_t selective_naks_retransmitted;
    uint32_t nak_failures;
    uint32_t naks_failed;
    uint32_t selective_naks_failed;
    uint32_t parity_naks_failed;
    uint32_t naks_failed_adv;
    uint32_t naks_failed_ncf;
    uint32_t naks_failed_data;
    uint32_t naks_failed_gen;
    uint32_t gross_bytes_rcved;
    uint32_t duplicate_spms;
    uint32_t duplicate_datas;
    uint32_t duplicate_parities;
    uint32_t naks_suppressed;
    uint32_t parity_naks_suppressed;
    uint32_t selective_naks_suppressed;
    uint32_t cksum_errs;
    uint32_t spm_errs;
    uint32_t data_errs;
    uint32_t ncf_errs;
    uint32_t nak_errs;
    uint32_t discards;
    uint32_t last_activity;      // seconds (TAVOTimers::current_sec)
    uint32_t nak_svctm_min;      // ms
    uint32_t nak_svctm_mean;
    uint32_t nak_svctm_max;
    uint32_t nak_failtm_min;     // ms
    uint32_t nak_failtm_mean;
    uint32_t nak_failtm_max;
    uint32_t nak_xmit_min;
    uint32_t nak_xmit_mean;      // tenths
    uint32_t nak_xmit_max;
    uint32_t acks_sent;
    uint32_t odata_errs;
    uint32_t rdata_errs;
};

// One receiving transport session: receive window, SPM tracking, data and
// parity per transmission group, rebuild from parity, repair requests (NAK
// records) and PGMCC feedback; messages go to the application through
// m_delvc.
//
// The class is spread over three sources: pfrproc.cpp (life cycle, dispatch,
// SPMs, options, accessors) and pfrdata.cpp (data, parity, window, groups,
// startup) here; pfrnak.cpp (NAK state machine); pfrcc.cpp (PGMCC feedback).
//
// Invariants (pfrdata.cpp keeps them):
// - m_rxw_trail is at most m_rxw_lead + 1, and the window m_rxw_trail ..
//   m_rxw_lead spans at most rxw_bound() sequence numbers (what the byte
//   budget holds), so blocks, NAK records and buffers are bounded whatever
//   the wire says; one
//   packet moves the lead by at most rxw_jump();
// - every block in m_store belongs to a group inside the window, and
//   m_lead_blk is null or a block held by m_store;
// - a group whose decode failed is settled at once (losses reported, block
//   released) and never decoded again.
//
// Ownership: the listener owns the processor; the processor owns m_tsi, its
// blocks, its NAK records, the startup store and delivery control. Packet
// buffers stay their caller's; stores, blocks and delivery control take their
// own references.
// Threads: loop thread only, under the framework lock; no lock of its own.
class PGMFECRecvProc : public TAVOHandler {
public:
    // Timer types: 1-4 NAK records (pfrnak.h), 5 the PGMCC volunteer ACK.
    enum { PGM_ACKER_TIMER = 5, PGM_SPMR_TIMER = 6 };
    // Largest move of the window one packet may cause: RXW_MAX_JUMP
    // sequence numbers, RXW_MAX_GROUPS while the group size is still
    // unknown. The window's span follows its byte budget (see rxw_bound);
    // RXW_RECORD_COST is what a number may cost beside its packet (repair
    // record, timer, store entries); RXW_MAX_SQNS keeps serial order
    // meaningful however large the budget.
    enum { RXW_MAX_GROUPS = 1024, RXW_MAX_JUMP = 8192, RXW_RECORD_COST = 192, RXW_MAX_SQNS = 1 << 28 };

    PGMFECRecvProc();
    virtual ~PGMFECRecvProc();
    PGMFECRecvProc(const PGMFECRecvProc&) = delete;
    PGMFECRecvProc& operator=(const PGMFECRecvProc&) = delete;

    // Stores conn and tsi (tsi becomes the processor's), copies params,
    // logs "receiver created"; the result of opening delivery control.
    // ctx: the engine's services (network, statistics, default address);
    // without one (unit tests) nothing is sent and no engine total counted.
    int open(PGMReceiver* conn, PGMTSI* tsi, pgm_rparams_t& params, const PGMContextRef& ctx = PGMContextRef());
    // One packet of this session (storage at buff->pgmptr(), pgmlen bytes);
    // src is the IP source, host order. 0, or -1 on an internal failure
    // (allocation, timer, delivery). Malformed packets are counted, never -1.
    // buff is borrowed: what keeps the packet (window, store) takes its own
    // reference.
    int process_pckt(PGMBuffer* buff, unsigned int src);
    int handle_timeout(int type, const void* arg) override;

    int conn_blocked();
    int conn_unblocked();
    // The application's receiver is going away (deleted, possibly inside
    // one of its own callbacks): no callback is made to it from now on.
    void detach();
    // Deletes this processor (detached, out of every map) at once, or when
    // the outermost of its calls that is running returns.
    void destroy() { m_defer.destroy(this); }
    // Callers that run it and may see it closed meanwhile open a frame on this.
    TAVODefer& defer() { return m_defer; }

    int set_param(const char* name, unsigned int value);
    int get_param(const char* name, unsigned int& value);
    // m_data_src in network byte order; 0.
    int get_data_src(unsigned int& addr);

    // Read accessors (statistics, monitor pages, SNMP agent).
    PGMReceiver* get_conn() const { return m_conn; }
    const PGMTSI* tsi() const { return m_tsi; }
    unsigned int data_src_addr() const { return m_data_src; }
    unsigned int spm_path_addr() const { return m_spm_path; }
    pgm_rstats_t& statistics() { return m_stats; }
    const pgm_rstats_t& statistics() const { return m_stats; }
    const pgm_rparams_t& params() const { return m_params; }
    unsigned int outstanding_selective_naks() const { return m_select_naks.size(); }
    unsigned int outstanding_parity_naks() const { return m_parity_naks.size(); }
    pgmdelvc_stats_t& delvc_stats() { return m_delvc.stats(); }
    const pgmdelvc_stats_t& delvc_stats() const { return m_delvc.stats(); }
    unsigned int rxw_lead() const { return m_rxw_lead; }
    unsigned int rxw_trail() const { return m_rxw_trail; }
    // Further views for tests and pages.
    unsigned int tgsz() const { return m_tgsz; }
    int first_spm() const { return m_first_spm; }
    int first_odata() const { return m_first_odata; }
    unsigned int open_blocks() const { return m_store.size(); }
    unsigned int startup_buffers() const;
    unsigned int early_parities() const { return static_cast<unsigned int>(m_early_parity.size()); }
    pgm_reasm_stats_t& reasm_stats() { return m_reasm.stats(); }
    const PGMReassembly& reasm() const { return m_reasm; }
    const PGMDeliveryCtl& delvc() const { return m_delvc; }
    PGMDeliveryCtl& delvc() { return m_delvc; }
    const pgmcc_recv_state_t& pgmcc_state() const { return m_pgmcc; }
    // Most sequence numbers the window may span, and most one packet may
    // move its lead by (see pfrdata.cpp).
    unsigned int rxw_bound() const;
    unsigned int rxw_jump() const;

    // "PGM receiver <tsi> <msg>" to the framework log; level is not a filter.
    void log(int level, const char* msg);
    void logf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // ---- NAK state machine (pfrnak.cpp) ----
    int generate_select_nak(unsigned int sqn);
    int generate_parity_nak(PGMFECBlock* blk);
    int generate_group_select_naks(PGMFECBlock* blk);
    unsigned int random_backoff();
    int handle_nak_rb(PGMFECNAKIDs* nak);
    int handle_nak_rpt(PGMFECNAKIDs* nak);
    int handle_nak_rdata(PGMFECNAKIDs* nak);
    int handle_nak_gen(PGMFECNAKIDs* nak);
    int send_list_naks(int selective);
    // How long a record waits for its NCF, and for its repair once
    // confirmed: learnt from this session's NAK-to-NCF and NCF-to-repair
    // times, never more than nak_rpt_ivl and nak_rdata_ivl (pfrnak.cpp).
    unsigned int ncf_wait() const;
    unsigned int repair_wait() const;
    // The record has (re)entered its back-off: the next send of its kind takes it.
    void backing_off(PGMFECNAKIDs* nak) { m_backing_off[nak->selective() ? 1 : 0].push_back(nak->sqn()); }
    int send_nak(unsigned int* list, unsigned int num, int parity);
    // pgm: the packet (len bytes); writable because the checksum test
    // zeroes and restores its field.
    int handle_ncf_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int handle_nak_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int cancel_nak(PGMFECNAKIDs* nak);
    void nak_repaired(PGMFECNAKIDs* nak);
    int nak_failed(PGMFECNAKIDs* nak);
    int nak_failed(unsigned int sqn);

    // ---- SPM requests and session end (pfrspmr.cpp) ----
    // Data without a usable SPM: an SPM request after a random back-off,
    // repeated until an SPM comes; another receiver's request counts as ours.
    int schedule_spmr();
    int handle_spmr_timer();
    // One SPM request for tsi: unicast to data_src (when known) and
    // multicast to params.grp. 0, or -1 when a send failed other than on
    // the socket. Also used for sessions not yet open (no processor).
    static int send_spmr(const PGMContextRef& ctx, const pgm_rparams_t& params, const PGMTSI& tsi,
                         unsigned int data_src);
    int handle_spmr_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    void cancel_spmr();
    int spmr_pending() const { return m_spmr_id != -1; }
    // An SPM with OPT_FIN: lead is the source's last number. Data beyond it
    // is refused and nothing beyond it is asked for; once everything up to
    // it is settled the session's blocks go and the application hears
    // source_finished.
    int handle_fin(unsigned int lead);
    int check_finished();
    int finished() const { return m_finished; }

    // ---- bounds on what unknown sources cost (pfrbound.cpp) ----
    // 1 when the SPM of len bytes at pkt would open a session: the checks
    // of the first SPM's handling (form, checksum, path, window, options,
    // group size), with nothing counted. fec_n bounds the parity option.
    static int usable_first_spm(uint8_t* pkt, unsigned int len, unsigned int fec_n);
    // 1 when an ODATA of len bytes is worth holding before its session
    // opens (long enough, checksum right); -1 on a bad checksum, 0 else.
    static int plausible_odata(uint8_t* pkt, unsigned int len);
    // The source fell silent: every outstanding repair fails now (loss
    // notices, and delivery of what waited behind them), and nothing more is
    // asked for. 0, or -1 when a delivery failed.
    int expire();

    // ---- PGMCC feedback (pfrcc.cpp) ----
    int pgmcc_new_data(int repair, const pgm_opts_t& opts, unsigned int sqn, unsigned int src);
    void pgmcc_data_repaired(unsigned int sqn);
    void pgmcc_data_lost(unsigned int sqn);
    int handle_acker_timer();
    int send_ack(unsigned int dst, unsigned int delay);

    // ---- checks and option parsing (pfrproc.cpp), shared with pfrnak.cpp ----
    // 1 when the checksum field matches the packet's len bytes.
    int check_cksum(pgm_t* pgm, unsigned int len);
    // The option walk from opt over avail bytes; 0 or -1 (logged at level 3).
    int parse_opts(const uint8_t* opt, unsigned int avail, pgm_opts_t& opts, unsigned int* list,
                   unsigned int cap, unsigned int& naks);
    // Per-type wrappers over the whole packet of len bytes; each fails at
    // once without PGM_OPT. 0 or -1 (logged at level 3).
    int parse_spm_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts);
    int parse_data_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts);
    int parse_ncf_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts, unsigned int* list,
                       unsigned int cap, unsigned int& naks);
    int parse_nak_opts(const pgm_t* pgm, unsigned int len, pgm_opts_t& opts, unsigned int* list,
                       unsigned int cap, unsigned int& naks);

    // Error accounting: the session counter, the registry's total and the
    // discards (the packet is dropped).
    void spm_error();
    void cksum_error();
    void data_error();
    void ncf_error();
    void nak_error();

private:
    // ---- pfrproc.cpp ----
    int dispatch(PGMBuffer* buff, unsigned int src);
    int handle_spm_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int first_spm_start(const pgm_t* pgm, const pgm_opts_t& opts);
    int join_range(unsigned int first, unsigned int lead, const char* why, unsigned int shown_first,
                   unsigned int shown_lead);
    void discard();
    void log_summary();
    void drop_records();

    // ---- pfrdata.cpp ----
    // The packet handlers borrow buff, like process_pckt.
    int handle_odata_pckt(PGMBuffer* buff, unsigned int src);
    int handle_rdata_pckt(PGMBuffer* buff, unsigned int src);
    int handle_data_pckt(PGMBuffer* buff, unsigned int src, int odata);
    int handle_new_data(PGMBuffer* buff, unsigned int sqn, unsigned int trail, unsigned int src, int odata);
    int handle_old_data(PGMBuffer* buff, unsigned int sqn);
    int handle_parity_data(PGMBuffer* buff, unsigned int sqn, unsigned int trail, const pgm_opts_t& opts);
    // 0 or -1 (a delivery failed); *released is 1 when the block is gone.
    int complete_block(PGMFECBlock* blk, int* released);
    int settle_failed_block(PGMFECBlock* blk);
    void release_block(PGMFECBlock* blk);
    int advance_lead(unsigned int lead);
    int advance_trail(unsigned int trail);
    int keep_window();
    void drop_before(unsigned int trail);
    int startup_convert();
    void keep_early_parity(PGMBuffer* buff);
    int startup_parity();
    int settle_select_nak(unsigned int sqn, int repaired);
    int count_message(PGMBuffer* buff);
    // The block of sqn's group: the cache, the store, or (create) a new one
    // entered in the store. Null when absent (or allocation failed: -1 in err).
    PGMFECBlock* find_block(unsigned int sqn, int create, int& err);
    // Serial order of sequence numbers: a is after b.
    static bool after(uint32_t a, uint32_t b) { return sqn_after(a, b); }
    unsigned int group_first(unsigned int sqn) const { return sqn - sqn % m_tgsz; }
    unsigned int group_last(unsigned int sqn) const { return group_first(sqn) + m_tgsz - 1; }

    PGMFECStore m_store;
    PGMStore* m_startup_store;
    PGMFECNAKStore m_parity_naks;
    PGMFECNAKStore m_select_naks;
    PGMReceiver* m_conn;
    PGMTSI* m_tsi;
    PGMContextRef m_ctx;        // never null; empty without an engine or after it closed
    PGMDeliveryCtl m_delvc;
    PGMReassembly m_reasm;      // in front of m_delvc: every message goes through it
    unsigned int m_spm_sqn;
    unsigned int m_spm_path;
    int m_first_spm;
    int m_first_odata;
    unsigned int m_rxw_trail;
    unsigned int m_rxw_lead;
    unsigned int m_data_src;
    pgm_rparams_t m_params;
    pgm_rstats_t m_stats;
    unsigned int m_tgsz;
    int m_parity_ond;
    PGMFECBlock* m_lead_blk;
    pgmcc_recv_state_t m_pgmcc;
    pgm_nak_rb_exp_t m_exp;
    // Selective losses already reported whose group may still fail as a
    // whole (kept by pfrnak.cpp).
    PGMFECNAKLost m_nak_lost;
    TAVODefer m_defer;  // its calls running (packets, timers, expiry, delivery)
    int m_spmr_id = -1;      // SPM request timer
    int m_fin = 0;           // an SPM with OPT_FIN was seen; m_fin_lead is its lead
    unsigned int m_fin_lead = 0;
    int m_finished = 0;      // source_finished was called
    // Parity received before the first usable SPM (one reference each, at
    // most RXW_MAX_JUMP, oldest dropped first): the startup conversion adds
    // it to the groups it forms.
    std::deque<PGMBufRef> m_early_parity;
    // Numbers (groups) of records that entered the back-off since the last
    // send of their kind: [0] parity, [1] selective (see send_list_naks).
    std::vector<unsigned int> m_backing_off[2];
    // Footprint of the largest data packet held so far (the window's cost
    // per number beside its record), and whether the budget moved the trail
    // at the last check.
    unsigned int m_sqn_cost = 0;
    int m_at_budget = 0;
    // NAK-to-NCF and NCF-to-repair times seen.
    pgm_learnt_time_t m_ncf_time;
    pgm_learnt_time_t m_repair_time;
};

#endif
