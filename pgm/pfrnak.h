// PGMFECNAKIDs: one receiver repair request (selective or parity) and its timers.
#ifndef PFRNAK_H
#define PFRNAK_H

#include <stdint.h>
#include <sys/time.h>

#include <set>

#include "pfstore.h" // PGMFECNAKStore, PGMFECNAKStoreIter: the stores holding the records

class PGMFECBlock;
class TAVOHandler;

// States of a NAK record.
enum {
    BACK_OFF_STATE = 1,  // waiting for its random back-off before being sent
    WAIT_NCF_STATE = 2,  // sent (or heard from another receiver); waiting for the source's NCF
    WAIT_DATA_STATE = 3  // confirmed by an NCF; waiting for the repair
};

// Timer types of the receiver processor that carry a NAK record as argument.
enum {
    PGM_NAK_RB_TIMER = 1,    // back-off expiry
    PGM_NAK_RPT_TIMER = 2,   // NCF wait expiry
    PGM_NAK_RDATA_TIMER = 3, // repair wait expiry
    PGM_NAK_GEN_TIMER = 4    // overall deadline of the record
};

// Most sequence numbers one NAK packet carries: its own plus 62 in OPT_NAK_LIST.
const unsigned int PGM_NAK_PCKT_LIST_SZ = 63;

// Cached constants of the exponential back-off (method 2), recomputed when one
// of the three parameters they derive from changes.
struct pgm_nak_rb_exp_t {
    unsigned int rtt_cache;
    unsigned int N_cache;
    unsigned int R_cache;
    double T;
    double b1;
    double b2;
    double Z_pre;
};

// A pending repair request. A selective record names a missing sequence
// number; a parity record names a group (m_sqn is the group number) and
// points at its block, which it does not own.
//
// Invariants: at most one of the timer types 1-3 is pending (m_timer_id),
// and at most one generation timer (m_nak_gen_id); ids are -1 when none.
// The timers are the processor's: the record only remembers their ids, and
// whoever removes the record from its store cancels them first.
class PGMFECNAKIDs {
public:
    explicit PGMFECNAKIDs(unsigned int sqn);
    virtual ~PGMFECNAKIDs();
    PGMFECNAKIDs(const PGMFECNAKIDs&) = delete;
    PGMFECNAKIDs& operator=(const PGMFECNAKIDs&) = delete;

    // Each schedules a timer of the processor (type 1, 2, 3 or 4) whose argument
    // is this record, after cancelling the one it replaces. 0, or -1 when the
    // timer heap refused (its error is set).
    int schedule_rb(TAVOHandler* proc, unsigned int msec);
    int schedule_rpt(TAVOHandler* proc, unsigned int msec);
    int schedule_rdata(TAVOHandler* proc, unsigned int msec);
    int schedule_gen(TAVOHandler* proc, unsigned int msec);
    void cancel_timer(TAVOHandler* proc);
    void cancel_gen_timer(TAVOHandler* proc);
    // The timer fired: its id is no longer valid.
    void timer_handled() { m_timer_id = -1; }
    void nak_gen_timer_handled() { m_nak_gen_id = -1; }

    unsigned int sqn() const { return m_sqn; }
    int selective() const { return m_selective; }
    void selective(int s) { m_selective = s; }
    PGMFECBlock* blk() const { return m_blk; }
    void blk(PGMFECBlock* b) { m_blk = b; }
    unsigned int data_retries() const { return m_data_retries; }
    void inc_data_retries() { ++m_data_retries; }
    unsigned int ncf_retries() const { return m_ncf_retries; }
    void inc_ncf_retries() { ++m_ncf_retries; }
    int state() const { return m_state; }
    void state(int s) { m_state = s; }
    int timer() const { return m_timer_id; }
    int nak_gen_timer() const { return m_nak_gen_id; }
    unsigned int rb_ivl() const { return m_rb_ivl; }
    void rb_ivl(unsigned int ivl) { m_rb_ivl = ivl; }
    int xmits() const { return m_xmits; }
    void inc_xmits() { ++m_xmits; }
    const timeval& starttv() const { return m_starttv; }
    void starttv(const timeval& tv) { m_starttv = tv; }
    // When the record's NAK last went out, then when its NCF came (zero
    // before either): the receiver learns its round trip and repair delay.
    const timeval& marktv() const { return m_marktv; }
    void marktv(const timeval& tv) { m_marktv = tv; }
    // The last NCF or repair wait scheduled, ms.
    uint32_t wait_ms() const { return m_wait_ms; }
    // Milliseconds waited in vain so far for an NCF (data 0) or a repair (1).
    uint32_t waited(int data) const { return m_waited[data ? 1 : 0]; }
    void add_waited(int data, uint32_t ms)
    {
        uint32_t& w = m_waited[data ? 1 : 0];
        w = ms > 0xFFFFFFFFu - w ? 0xFFFFFFFFu : w + ms;
    }

private:
    int schedule_type(TAVOHandler* proc, int type, unsigned int msec);

    unsigned int m_sqn;
    int m_timer_id;
    int m_state;
    unsigned int m_data_retries;
    unsigned int m_ncf_retries;
    int m_selective;
    int m_xmits;
    timeval m_starttv;
    PGMFECBlock* m_blk;
    unsigned int m_rb_ivl;
    int m_nak_gen_id;
    timeval m_marktv = {0, 0};
    uint32_t m_waited[2] = {0, 0};
    uint32_t m_wait_ms = 0;
};

// Sequence numbers whose selective record already failed (and were reported
// lost) while their group may still get a parity record: that record's
// failure must not report them, nor count them as losses, a second time.
// Entries before the receive window's trail are pruned as new ones come, so
// the set stays bounded by the window. Loop thread only.
class PGMFECNAKLost {
public:
    void add(uint32_t sqn, uint32_t trail);
    int has(uint32_t sqn) const { return m_sqns.count(sqn) ? 1 : 0; }
    // Forgets the group's entries; returns how many there were.
    unsigned int drop_group(uint32_t first, uint32_t tgsz);
    unsigned int count_group(uint32_t first, uint32_t tgsz) const;
    unsigned int size() const { return static_cast<unsigned int>(m_sqns.size()); }

private:
    std::set<uint32_t> m_sqns;
};

// A smoothed round trip and its mean deviation, ms (srtt 0: no sample yet),
// and the wait it suggests: at least 50 ms, at most the given limit.
struct pgm_learnt_time_t {
    uint32_t srtt = 0;
    uint32_t rttvar = 0;
    void sample(uint32_t ms);
    unsigned int wait(unsigned int limit) const;
};

// Ordering of NAK lists: -1, 0, 1 by plain unsigned comparison.
int pgmfec_nak_compare(const unsigned int* a, const unsigned int* b);

// Back-off delays in milliseconds, pure functions of the parameters and one
// 31-bit random value r, so that they can be checked over their whole range.
// Every result is a valid timer delay (at least 0, never above the 32-bit range).
unsigned int pgm_nak_backoff_uniform(unsigned int r, unsigned int ivl);   // method 0: 1..I
unsigned int pgm_nak_backoff_centered(unsigned int r, unsigned int ivl);  // method 1: I/2+1..I/2+I
// Method 2: recomputes cache when rtt, N or R changed; N below 2 is taken as 2.
unsigned int pgm_nak_backoff_exp(unsigned int r, pgm_nak_rb_exp_t& cache, unsigned int rtt, unsigned int N,
                                 unsigned int R);

#endif
