// PGMFECSendProc: the protocol engine of one source session, with its admission queue and statistics.
#ifndef PFSPROC_H
#define PFSPROC_H

#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <utility>

#include "pfstore.h"
#include "pgmbuff.h"
#include "pgmtbkt.h"
#include "pgmctx.h"
#include "pgmcc.h"
#include "pgmopts.h"
#include "pgmparam.h"
#include "pgmwire.h"
#include "tavodefer.h"
#include "tavohand.h"

class PGMFECBlock;
class PGMSender;
class PGMTSI;
class PGMTunneller;
struct pgm_t;
struct pgm_global_stats_t;
struct pgm_spm_info_t;

// Timer types of the send processor (the `type` given to schedule() and back
// to handle_timeout()).
const int SEND_TMR_ADMIT = 1;
const int SEND_TMR_SPM = 2;
const int SEND_TMR_ADV = 3;
const int SEND_TMR_IHB = 4;
const int SEND_TMR_SELECT_RDB = 5;      // arg: the packet's buffer
const int SEND_TMR_PARITY_RDB = 6;      // arg: the block
const int SEND_TMR_SPM_RPT = 7;
const int SEND_TMR_DELAYED_PARITY = 8;  // arg: the block
const int SEND_TMR_SELECT_IGNORE = 9;   // arg: the packet's buffer
const int SEND_TMR_PARITY_IGNORE = 10;  // arg: the block
const int SEND_TMR_LRU_ADV = 11;
const int SEND_TMR_PGMCC_SEND = 12;
const int SEND_TMR_PP_ADMIT = 13;

// Queue priorities: smaller is more urgent.
const int PGM_AQ_PRI_NCF = 0;
const int PGM_AQ_PRI_SPM = 1;
const int PGM_AQ_PRI_RDATA = 2;
const int PGM_AQ_PRI_ODATA = 3;

// A packet on its way out, and the send path's hold on it. A control packet,
// a repair or a parity packet is handed over with its reference, which goes
// wherever the packet goes (queue, final send step) and is released once it
// has left or been dropped. An ODATA data packet is lent by its
// transmit-window block, which keeps the only reference while it is sent, so
// no reference count changes on the data path.
class PGMOutPacket {
public:
    PGMOutPacket() : m_buff(nullptr) {}
    // Handed over: the reference travels with the packet.
    explicit PGMOutPacket(PGMBufRef&& ref) : m_buff(ref.get()), m_ref(std::move(ref)) {}
    // Lent by its block.
    explicit PGMOutPacket(PGMBuffer& lent) : m_buff(&lent) {}
    PGMOutPacket(PGMOutPacket&& o) noexcept : m_buff(o.m_buff), m_ref(std::move(o.m_ref)) { o.m_buff = nullptr; }
    PGMOutPacket& operator=(PGMOutPacket&& o) noexcept {
        if (this != &o) {
            m_ref = std::move(o.m_ref);
            m_buff = o.m_buff;
            o.m_buff = nullptr;
        }
        return *this;
    }

    PGMBuffer* get() const { return m_buff; }
    PGMBuffer* operator->() const { return m_buff; }
    explicit operator bool() const { return m_buff != nullptr; }
    // The send path holds a reference (false for a lent ODATA).
    bool owned() const { return static_cast<bool>(m_ref); }

private:
    PGMBuffer* m_buff;
    PGMBufRef m_ref;
};

struct PGMFECAQNode {
    int m_pri;              // smaller is more urgent
    unsigned int m_sqn;     // packet's sequence number, 0 for packets without one
    PGMOutPacket m_pkt;     // the packet, with the reference it came with
    PGMFECAQNode* m_next;
    PGMFECAQNode* m_prev;
};

// The admission queue: packets waiting for tokens, ordered by priority
// ascending and, within a priority, by sequence number ascending (serial
// comparison); equal keys keep their arrival order. m_head and m_tail are
// sentinels: the front is m_head.m_next, the back m_tail.m_prev.
// A queued packet keeps the hold it came with (PGMOutPacket) until
// dequeue() hands it back or purge() drops it.
class PGMFECAQ {
public:
    PGMFECAQ();
    virtual ~PGMFECAQ();
    PGMFECAQ(const PGMFECAQ&) = delete;
    PGMFECAQ& operator=(const PGMFECAQ&) = delete;

    // 0 with pkt taken, or -1 with PGM_EMEM "PGMFECAQNode" and pkt left
    // with the caller.
    int enqueue(PGMOutPacket&& pkt, int pri, unsigned int sqn);
    // The front packet, taken out (empty when the queue is).
    PGMOutPacket dequeue();
    unsigned int size() const { return m_sz; }
    // The front packet, borrowed (null when empty).
    PGMBuffer* front() const;
    int front_pri() const;              // 0xEFFFFFFF when empty
    unsigned int front_sqn() const;     // 0 when empty
    unsigned int num_odata() const { return m_num_odata; }
    // Takes out every queued packet for which drop(buff, ctx) is non-zero,
    // shows it to done(buff, ctx) and then drops the queue's hold on it;
    // returns how many.
    unsigned int purge(int (*drop)(PGMBuffer*, void*), void (*done)(PGMBuffer*, void*), void* ctx);

private:
    PGMOutPacket unlink(PGMFECAQNode* n);

    enum { PRIS = 4 };          // priorities NCF .. ODATA, each with its last node
    PGMFECAQNode m_head;
    PGMFECAQNode m_tail;
    unsigned int m_sz;
    unsigned int m_num_odata;   // queued ODATA that are not parity
    // The last queued node of each priority (null: none): a packet is placed
    // from there instead of walking past every queued packet of lower
    // priority (a repair would walk every ODATA waiting for tokens).
    PGMFECAQNode* m_last[PRIS] = {};
};

// Admission state of delayed proactive parity (aq null when not configured).
struct pgm_pparity_state_t {
    PGMFECAQ* aq;
    unsigned int max_rate;      // bits per second reserved for parity
    TokenBucket bucket;         // the parity's own share of the rate
    int admit_id;               // its admission timer, -1 none
};

// The session statistics, counters and levels; counters wrap silently.
// Written on the loop thread (or under the framework lock); other threads
// read and reset them under the framework lock.
struct pgm_sstats_t {
    uint32_t gross_bytes_sent;
    uint32_t bytes_sent;
    uint32_t msgs_sent;
    uint32_t bytes_buffered;
    uint32_t msgs_buffered;
    uint32_t bytes_retrans;
    uint32_t parity_bytes_retrans;
    uint32_t selective_bytes_retrans;
    uint32_t msgs_retrans;
    uint32_t parity_msgs_retrans;
    uint32_t selective_msgs_retrans;
    uint32_t bytes_admit;
    uint32_t msgs_admit;
    uint32_t nak_pckts_rcved;
    uint32_t parity_nak_pckts_rcved;
    uint32_t selective_nak_pckts_rcved;
    uint32_t naks_rcved;
    uint32_t parity_naks_rcved;
    uint32_t selective_naks_rcved;
    uint32_t naks_ignored;
    uint32_t parity_naks_ignored;
    uint32_t selective_naks_ignored;
    uint32_t cksum_errs;
    uint32_t nak_errs;
    uint32_t nnak_errs;
    uint32_t nnak_pckts_rcved;
    uint32_t parity_nnak_pckts_rcved;
    uint32_t selective_nnak_pckts_rcved;
    uint32_t nnaks_rcved;
    uint32_t parity_nnaks_rcved;
    uint32_t selective_nnaks_rcved;
    uint32_t discards;
    uint32_t ack_errs;
    uint32_t ack_pckts_rcved;
    uint32_t spmrs_rcved;        // SPM requests received (valid ones)
    uint32_t ncfs_suppressed;    // NCFs not sent: a repeated NAK, or over the per-second cap
    uint32_t frags_sent;         // ODATA packets carrying a piece of a larger message
};

// Limits on what receivers can make the source multicast: NCFs (one NAK
// would otherwise draw one NCF to every receiver, without bound) and SPMs
// answering SPM requests. Times in monotonic milliseconds.
struct pgm_ncf_guard_t {
    enum { RECENT = 32 };
    uint64_t sec_start = 0;      // start of the current one-second period
    unsigned int in_sec = 0;     // NCFs sent in it
    uint32_t recent_key[RECENT] = {};   // confirmed lists (hash of numbers and kind)
    uint64_t recent_at[RECENT] = {};
    unsigned int next = 0;
    uint64_t last_spmr_spm = 0;  // when an SPM last answered an SPM request
};

// One source session: transmit window (blocks in m_store), admission queue
// with a token bucket, ODATA path, final send step, SPMs, window advance,
// repairs (pfsrepr.cpp) and PGMCC (pfscc.cpp).
//
// Threads: runs on the loop thread, or on an application thread that holds
// the framework lock (PGMSender). No lock of its own.
//
// Lifetime: created and opened by PGMSender::init; after closing_conn() the
// processor lingers (SPMs, repairs, advance) and deletes itself once its
// window has drained. A self-deletion requested while one of its own entry
// points is running (a timer, a packet, data(), or the sender's wakeup called
// from inside one) is deferred until that entry point has returned, so no
// code ever touches a deleted processor.
class PGMFECSendProc : public TAVOHandler {
public:
    PGMFECSendProc();
    // Takes itself out of the registry while it is still registered there.
    virtual ~PGMFECSendProc();
    PGMFECSendProc(const PGMFECSendProc&) = delete;
    PGMFECSendProc& operator=(const PGMFECSendProc&) = delete;

    int handle_timeout(int type, const void* arg) override;

    // ---- session ----
    // ctx: the engine's services (network, statistics, default address,
    // rate budget, source map), kept for the processor's life.
    int open(PGMSender* conn, PGMTSI* tsi, const pgm_sparams_t& params, const PGMContextRef& ctx);
    // Takes buff over whatever the result. With `total`
    // non-zero the buffer is the piece at `offset` of a message of `total`
    // bytes (it has room for OPT_FRAGMENT); the piece at offset 0 names the
    // message's first sequence number for the pieces that follow.
    int data(PGMBufRef buff, uint32_t offset = 0, uint32_t total = 0);
    int process_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int closing_conn();
    int set_param(const char* name, unsigned int value);
    int get_param(const char* name, unsigned int& value) const;
    int set_max_rate(unsigned int rate);
    int set_current_rate(unsigned int rate);
    int set_min_rate(unsigned int rate);

    // ---- accessors ----
    // Current admission rate, bits per second (admit_cps x token increment x 8).
    unsigned int get_current_rate() const;
    const pgmcc_send_state_t& pgmcc_state() const { return m_pgmcc; }
    pgm_sstats_t& statistics() { return m_stats; }
    const pgm_sstats_t& statistics() const { return m_stats; }
    const pgm_sparams_t& params() const { return m_params; }
    PGMTSI* tsi() const { return m_tsi; }
    PGMSender* get_conn() const { return m_conn; }
    unsigned int txw_trail() const { return m_txw_trail; }
    unsigned int txw_lead() const { return m_txw_lead; }
    unsigned int txw_inc() const { return m_txw_inc; }
    unsigned int next_sqn() const { return m_next_sqn; }
    unsigned int spm_sqn() const { return m_spm_sqn; }
    unsigned int aq_tokens() const { return m_aq_bucket.tokens(); }
    unsigned int aq_token_incr() const { return m_aq_bucket.incr(); }
    unsigned int admit_tmo() const { return m_admit_tmo; }
    unsigned int aq_size() const { return m_aq.size(); }
    unsigned int ihb_ivl() const { return m_ihb_ivl; }
    int conn_susp() const { return m_conn_susp.load(); }
    int adv_data_stop() const { return m_adv_data_stop; }
    int adv_timer_running() const { return m_adv_id != -1; }
    int spm_rpt_running() const { return m_spm_rpt_id != -1; }
    unsigned int blocks_held() const { return m_store.size(); }
    // Memory of the packets the transmit window holds (PGMBuffer::footprint).
    uint64_t txw_bytes() const { return m_txw_bytes; }
    PGMFECBlock* block(unsigned int blknum) const { return m_store.defined(blknum); }
    const pgm_pparity_state_t& pparity_state() const { return m_pparity; }
    // Largest number of bytes the bucket may hold at once (one tick's
    // increment, or one largest packet when that is bigger).
    unsigned int aq_token_cap() const;

    // ---- tunnel hooks ----
    int tunnel_connected();
    int is_tunnel_connected() const;
    int using_tunnel() const;
    int flush_aq_to_tunnel();
    int flushed_tunnel_hook();

    // "PGM source <tsi> <msg>" into the framework log; level unused.
    void log(int level, const char* msg) const;
    void logf(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

    // ---- admission and sending (pfsaq.cpp, pfsproc.cpp) ----
    // Functions below that take a PGMOutPacket or a PGMBufRef take the
    // packet over whatever the result; a plain PGMBuffer* is only borrowed.
    int send_rate(PGMOutPacket pkt);
    int send_rate(PGMBufRef buff) { return send_rate(PGMOutPacket(std::move(buff))); }
    // Final step: stamp, checksum once, send.
    int send_now(PGMOutPacket pkt, int regwrite);
    int send_now(PGMBufRef buff, int regwrite) { return send_now(PGMOutPacket(std::move(buff)), regwrite); }
    // send_now's steps: the type's sending-time fields and bookkeeping, then
    // (after the checksum) the hand-over to the network.
    int stamp(PGMBuffer* buff, bool data_pkt, int& ra);
    int odata_leaving(PGMBuffer* buff);
    void rdata_leaving(PGMBuffer* buff);
    int transmit(PGMBuffer* buff, int ra, int regwrite);
    void data_went_out();
    // Counts an ODATA leaving for the first time: a message, or a piece of one
    // (the message counts with its last piece).
    void count_odata_sent(PGMBuffer* buff);
    int send_tunnelled(PGMOutPacket pkt);
    int handle_admit_timer();
    int handle_pp_admit_timer();
    // Drops the queued packets of a block that is being released (both queues).
    void purge_block(PGMFECBlock* blk);

    // ---- repairs (pfsrepr.cpp) ----
    int handle_nak_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int handle_nnak_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int check_nak(pgm_t* pgm, unsigned int len, unsigned int src);
    int check_cksum(pgm_t* pgm, unsigned int len);
    int parse_nak_opts(pgm_t* pgm, pgm_sopts_t& opts, unsigned int* nak_list, unsigned int& naks);
    int parse_ack_opts(pgm_t* pgm, pgm_sopts_t& opts);
    int parse_opts(unsigned char* optlen, pgm_sopts_t& opts, unsigned int* nak_list, unsigned int& naks);
    int parse_nak(pgm_t* pgm, unsigned int len, pgm_sopts_t& opts, unsigned int* nak_list,
                  unsigned int& naks);
    int read_nak_list(pgm_t* pgm, unsigned int len, unsigned int src, unsigned int* list,
                      uint32_t pgm_sstats_t::*errs, uint32_t pgm_global_stats_t::*global_errs);
    int send_ncf(const unsigned int* sqns, unsigned int num, int parity);
    int send_rdata(PGMBuffer* buff);
    int send_rdata(PGMFECBlock* blk);
    PGMBufRef generate_parity(PGMFECBlock* blk);
    int send_proactive_parity(PGMFECBlock* blk, unsigned int pro_parity, int odata);
    int send_rate_proactive_parity(PGMBufRef buff);
    unsigned int rdata_backoff(unsigned int nak_sqn, int parity);
    int handle_select_rdb_timer(PGMBuffer* buff);
    int handle_parity_rdb_timer(PGMFECBlock* blk);
    int handle_select_ignore_timer(PGMBuffer* buff);
    int handle_parity_ignore_timer(PGMFECBlock* blk);
    int handle_delayed_parity_timer(PGMFECBlock* blk);

    // ---- PGMCC (pfscc.cpp) ----
    int pgmcc_feedback(const pgm_sopts_t& opts, unsigned int src);
    int handle_ack_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    int handle_pgmcc_send_timer();

    // ---- window advance and SPMs (pfsadv.cpp) ----
    int send_spm();
    // SPMs sent at open, before the first ODATA.
    static const int kInitSpms = 3;
    int send_fin_spm();
    // Most NCFs per second, and least time between SPMs that answer SPM
    // requests.
    static const unsigned int kNcfMaxPerSec = 1000;
    static const unsigned int kSpmrAnswerIvlMs = 100;
    // An SPM request: answered by an SPM, at most one per kSpmrAnswerIvlMs.
    int handle_spmr_pckt(pgm_t* pgm, unsigned int len, unsigned int src);
    // 1 when an NCF for the list may go now; 0 (counted in ncfs_suppressed)
    // for the same list confirmed within nak_ignore_ivl, or over the cap.
    int ncf_allowed(const unsigned int* list, unsigned int num, int parity);
    PGMBufRef build_spm();
    // The values of an SPM sent now: window (empty before the first ODATA:
    // lead = trail - 1), path, parity announcement, OPT_JOIN and OPT_FIN.
    void spm_info(pgm_spm_info_t& info) const;
    int compose_spm_options(PGMBuffer* buff);
    int handle_spm_timer();
    int handle_ihb_timer();
    int handle_advance_timer();
    int handle_spm_rpt_timer();
    int handle_lru_advance_timer();
    int advance();
    PGMBuffer* window_buffer(unsigned int sqn, const char* what, PGMFECBlock*& blk);
    int complete_block_sent(unsigned int sqn, PGMBuffer* buff);
    int check_lru();
    void step_trail_block();
    int trim_to_budget();
    int flush_block(PGMFECBlock* blk);
    // Restarts a running SPM-repeat period (a NAK for data about to be released).
    int restart_spm_rpt();

    // Window empty: lead = trail = increment edge.
    int window_at_rest() const { return m_txw_lead == m_txw_trail && m_txw_trail == m_txw_inc; }
    // Deregisters and deletes this processor, at once or, inside one of its
    // entry points, when the outermost one returns. Not used after the call.
    void self_destruct() { m_defer.destroy(this); }

    // Entry points that may call out (the sender's wakeup, the tunnel) open a
    // frame on this: a self-destruction inside waits for the outermost one.
    TAVODefer& defer() { return m_defer; }

    // The engine's services this processor was opened with (empty before
    // open and after the engine closed).
    const PGMContext& context() const { return *m_ctx; }
    // The registry took this processor out of its map (it is deleted next).
    void forget_registration() { m_registered = 0; }

private:
    int dispatch_timeout(int type, const void* arg);
    // Parts of the repair, congestion and queue code that work on a
    // processor passed in (pfsrepr.cpp, pfscc.cpp, pfsaq.cpp).
    static int serve_parity_nak(PGMFECSendProc& p, unsigned int s);
    static int serve_selective_nak(PGMFECSendProc& p, unsigned int s);
    static int pgmcc_ack(PGMFECSendProc& p, uint32_t rx, uint32_t bitmap);
    static void purge_done(PGMBuffer* b, void* ctx);
    int resume_sender();
    int ready_to_go() const;
    unsigned int token_incr_for(unsigned int rate) const;
    void release_queue(PGMFECAQ& q, const char* what);
    // Takes a block out of the window: its timers, its queued packets, its
    // share of the buffered statistics; then frees it.
    void release_block(PGMFECBlock* blk);
    void cancel_buffer_timers(PGMBuffer* buff);
    unsigned int overhead(int ra) const;
    // Admission queue order key: the sequence number, for parity its
    // group's last one (pfsaq.cpp).
    unsigned int queue_key(PGMBuffer* buff) const;
    // Puts a packet in the admission queue (counted in bytes_admit and
    // msgs_admit); on failure undoes a parity repair's count in its block.
    int queue_packet(PGMOutPacket pkt, unsigned int len, int pri, unsigned int sqn);
    // Creates and starts the tunnel of a session with an end point (pgmtunlh.cpp).
    int open_tunnel();

private:
    // White-box tests reach the fields through this (tests/sender/sendproc_probe.h).
    friend struct PGMSendProcProbe;

    // Fields in design order.
    PGMFECAQ m_aq;
    PGMFECStore m_store;
    PGMSender* m_conn;
    PGMTSI* m_tsi;
    int m_admit_id;
    int m_spm_id;
    int m_adv_id;
    int m_ihb_id;
    int m_spm_rpt_id;
    int m_lru_adv_id;
    unsigned int m_txw_lead;
    unsigned int m_txw_trail;
    unsigned int m_txw_inc;
    unsigned int m_spm_sqn;
    unsigned int m_next_sqn;
    unsigned int m_frag_first;  // first sequence number of the message being split
    TokenBucket m_aq_bucket;    // the session's rate (data, repairs, SPMs)
    unsigned int m_admit_tmo;
    unsigned int m_lead_tsp;
    unsigned int m_trail_tsp;
    unsigned int m_next_trail_tsp;
    pgm_sparams_t m_params;
    unsigned int m_ihb_ivl;
    std::atomic<int> m_conn_susp;
    int m_sent_data;
    int m_adv_data_stop;
    pgm_sstats_t m_stats;
    PGMFECBlock* m_curr_blk;
    PGMTunneller* m_tunl;
    pgmcc_send_state_t m_pgmcc;
    pgm_pparity_state_t m_pparity;

    TAVODefer m_defer;          // frames running inside; a deletion waits for them
    int m_registered;           // in the registry's source map
    int m_announced = 0;        // 1 once the SPM that follows the first ODATA was queued
    int m_fin = 0;              // 1 once the sender has closed: SPMs carry OPT_FIN
    pgm_ncf_guard_t m_guard;
    uint64_t m_reserved_mem;    // what open added to the reserved window memory
    uint64_t m_txw_bytes = 0;   // footprint of the stored ODATA buffers
    PGMContextRef m_ctx;        // never null; empty before open and after the engine closed
};

#endif
