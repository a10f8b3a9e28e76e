// PGMDeliveryCtl: hands a session's messages and loss notices to its receiver, in order or as they come.
#ifndef PGMDELVC_H
#define PGMDELVC_H

#include <stdint.h>

#include <vector>

#include "pgmstore.h"
#include "tavodefer.h"
#include "tavohand.h"

class PGMBuffer;
class PGMReceiver;
class PGMTSI;

// What delivery control counts for the session's statistics.
struct pgmdelvc_stats_t {
    uint32_t msgs_delivered;      // data_received calls (counted before the call)
    uint32_t bytes_delivered;     // their payload bytes
    uint32_t nak_fails_delivered; // notify_nak_failure calls
    uint32_t duplicates;          // messages dropped because they were already delivered or held
};

// Sits between a receiver processor and the application's receiver. The
// processor hands in every message (new data, repairs, rebuilt packets) and
// every sequence number given up as lost; delivery control calls the
// receiver's deliver/nak_failed in sequence order (ordered mode) or as they
// come (unordered mode), holds back what cannot go yet, drops what lies
// before the session's start point, and pauses when a callback returns -2 or
// the listener blocks the session.
//
// Invariants:
// - ordered mode: every message delivered has the sequence number m_del_sqn
//   at the time, so the application sees each number from the start point at
//   most once, ascending; anything handed in below m_del_sqn is dropped;
// - the store holds one reference on each buffer it keeps (the loss sentinel
//   included) and only sequence numbers at or after the start point;
// - m_update_id is the one pending update timer, or -1.
//
// Re-entrancy: callbacks run with the framework lock held and may delete the
// receiver (which detaches it from here, see detach()) or block the session.
// After every callback the walk re-reads m_conn and m_conn_throttled.
// Used only on the loop thread or under the framework lock.
class PGMDeliveryCtl : public TAVOHandler {
public:
    enum { UPDATE_TIMER = 1 };

    PGMDeliveryCtl();
    virtual ~PGMDeliveryCtl();
    PGMDeliveryCtl(const PGMDeliveryCtl&) = delete;
    PGMDeliveryCtl& operator=(const PGMDeliveryCtl&) = delete;

    int handle_timeout(int type, const void* arg) override;

    // Allocates the shared loss sentinel on first use (-1 with EMEM), stores
    // the receiver, the TSI and the mode (1 ordered, 0 as received), zeroes
    // the statistics; 0.
    int open(PGMReceiver* conn, const PGMTSI* tsi, int order);

    // Start point: the first sequence number the application is to see.
    void start_sqn(uint32_t s);
    uint32_t start_sqn() const { return m_start_sqn; }
    int start_known() const { return m_start_set; }
    // The session's trail when the start point became known: messages from t
    // up to the start point complete FEC groups but are not delivered; they
    // are counted off as they arrive.
    void trail_sqn(uint32_t t);

    // One message (or the loss sentinel) under sqn. The caller keeps its own
    // reference; delivery control takes one when it holds the buffer.
    // 0, or -1 when a buffer could not be held (EMEM) or a delivery failed.
    int new_data(PGMBuffer* buff, uint32_t sqn);
    // sqn is lost for good: delivered in its turn as notify_nak_failure.
    int nak_failed(uint32_t sqn);

    // Pause (set by the processor when the listener blocks its sessions).
    void conn_blocked() { m_conn_throttled = 1; }
    // Resume: held messages follow from an update timer 1 ms later, never
    // from inside the caller. 0, or -1 when the timer could not be scheduled.
    int conn_unblocked();

    // The receiver is going away: no callback is made from now on and held
    // messages are released. Safe to call inside a callback.
    void detach();
    // 1 while a receiver callback of this session is running.
    int in_callback() const { return m_in_callback > 0; }
    // The object this belongs to (the session's processor): the update
    // timer's deliveries run in a frame on it, so a callback that closes the
    // session deletes the processor only after the timer's call has returned.
    void owner(TAVODefer* d) { m_owner = d; }

    const pgmdelvc_stats_t& stats() const { return m_stats; }
    pgmdelvc_stats_t& stats() { return m_stats; }

    // Read accessors (monitor pages, tests).
    int order() const { return m_order; }
    int throttled() const { return m_conn_throttled; }
    uint32_t del_sqn() const { return m_del_sqn; }
    uint32_t rxw_lead() const { return m_rxw_lead; }
    int pre_start_done() const { return m_pre_start_done; }
    int pre_start_expected() const { return m_pre_start_expected; }
    uint32_t held() const { return m_store.size(); }
    int update_pending() const { return m_update_id != -1; }
    PGMReceiver* conn() const { return m_conn; }

    // The process-wide loss sentinel; null before the first open.
    static PGMBuffer* nak_buff;
    // The process-wide skip sentinel: a number that is passed over without a
    // callback (a piece of a message delivered under its first number).
    static PGMBuffer* skip_buff;

private:
    // One callback: counts, calls the receiver, maps its result:
    // -2 pauses and is success, -1 is returned, anything else is 0.
    int deliver(PGMBuffer* buff, uint32_t sqn);
    // Delivers what the store holds and may go now; stops when paused.
    int update();
    int update_ordered();
    int update_unordered();
    // Keeps buff under sqn (a held loss gives way to data); 0 or -1.
    int hold(PGMBuffer* buff, uint32_t sqn);
    void release_all();
    // Offers a refused message again later (the update timer, if none is pending).
    void schedule_retry();

    PGMReceiver* m_conn;
    int m_order;
    PGMStore m_store;
    const PGMTSI* m_tsi;
    uint32_t m_rxw_lead;
    int m_first_data;
    uint32_t m_del_sqn;
    int m_conn_throttled;
    int m_update_id;
    uint32_t m_start_sqn;
    int m_pre_start_expected;
    int m_pre_start_done;
    pgmdelvc_stats_t m_stats;
    int m_in_callback;   // depth of receiver callbacks in progress
    int m_start_set;     // start_sqn was called (else the first message is the start)
    TAVODefer* m_owner = nullptr;  // see owner()
    // Unordered mode: the numbers held in m_store (the store cannot be walked
    // by key), so a resume delivers them in sequence order whatever their
    // distance from m_del_sqn.
    std::vector<uint32_t> m_held_sqns;
};

#endif
