// PGMListener: joins groups, accepts sending sessions and creates a receiver and processor for each.
#ifndef PGMLISTN_H
#define PGMLISTN_H

#include <netinet/in.h>

#include "pgmbuff.h"
#include "pgmparam.h"
#include "pgmtsi.h"
#include "tavodefer.h"

class PGMReceiver;
class PGMFECRecvProc;
class PGMPendingSessions;
class PGMListenerSweep;

// One group of the multi-group init (addresses in host order, iface 0 = default).
struct PGMListenGrpIface {
    unsigned int grp;
    unsigned int iface;
};

// One ignored TSI (the list is newest first).
struct PGMListenIgnore {
    PGMTSI* m_tsi;          // owned
    PGMListenIgnore* m_next;
};

// The application derives its listener from PGMListener and overrides
// create_receiver. A listener registers with the registry, joins its groups,
// and for every new session it hears (a usable SPM that passes its filter)
// asks create_receiver for a receiver and creates the session's processor
// beside it. ODATA heard before that SPM only makes a pending session, which
// holds copies of a few packets (handed to the session when it opens) and
// goes unseen after rcv_pending_timeout. rcv_max_sessions and
// rcv_max_pending_sessions bound both kinds; beyond them nothing is kept.
//
// Ownership: the listener owns the processors in m_tsi_map (and through them
// their TSIs); the application owns the receivers and the listener. The
// destructor deletes every processor, detaches every receiver and leaves
// every group it joined.
//
// Locking: packet processing runs on the loop thread with the framework lock
// held; init, ignore, close, conn_blocked, conn_unblocked, receiver and the
// destructor take the (recursive) lock themselves.
class PGMListener {
public:
    virtual ~PGMListener();
    // A new receiver constructed from tsi, or null to refuse the session.
    virtual PGMReceiver* create_receiver(const PGMTSI& tsi) = 0;

    // Session parameters, before init only (ESTATE "Already initialized").
    int set_param(const char* name, unsigned int value);
    int get_param(const char* name, unsigned int& value);
    // Copies the whole record at any time; open sessions keep their own copy,
    // and the groups already joined stay as they were joined.
    void set_params(const pgm_rparams_t& params);

    // Source-specific form: addresses of mreq in network order.
    int init(unsigned short sport, unsigned short dport, const char* gsi, const ip_mreq_source& mreq);
    // One group and interface in host order, any source.
    int init(unsigned short sport, unsigned short dport, const char* gsi, unsigned int grp,
             unsigned int iface);
    // Several groups (host order); num_grps 0 is refused with ENOTVAL.
    int init(unsigned short sport, unsigned short dport, const char* gsi, PGMListenGrpIface* grps,
             unsigned int num_grps);

    // One received packet (addresses in host order); 0, or -1 on an
    // internal failure (the packet is dropped).
    int process_pgm_pckt(PGMBuffer* buff, unsigned int src, unsigned int dst);

    // No new session with this TSI from now on (open ones stay).
    int ignore(const PGMTSI& tsi);
    // Ends the session of tsi (called by ~PGMReceiver).
    int close(const PGMTSI& tsi);
    int conn_blocked();
    int conn_unblocked();
    int is_conn_blocked() const { return m_blocked; }
    // The receiver of the session of tsi, or null.
    PGMReceiver* receiver(const PGMTSI& tsi);
    const PGMTSIMap& tsi_map() const { return m_tsi_map; }

    int error();
    const char* errmsg();

    int inited() const { return m_inited; }
    const pgm_rparams_t& params() const { return m_rparams; }

protected:
    PGMListener();

private:
    PGMListener(const PGMListener&) = delete;
    PGMListener& operator=(const PGMListener&) = delete;

    // One membership this listener holds (what drop_group must be given).
    struct Joined {
        unsigned int grp;
        unsigned int iface;
        unsigned int src;
    };

    int init_checks(const char* gsi, unsigned char* gsi_bytes);
    int init_wildcard(unsigned short sport, unsigned short dport, const unsigned char* gsi_bytes);
    // Registers and joins `n` memberships under the lock; undoes all on failure.
    int register_and_join(const Joined* joins, unsigned int n);
    void leave_groups();
    void undo_init();
    int accepts(const pgm_t* hdr, unsigned int src, unsigned int dst, const PGMTSI& tsi) const;
    int accepts_group(unsigned int dst) const;
    // The first usable SPM opens a session (with the packets its pending
    // entry held); an ODATA before it makes or feeds a pending entry.
    // Beyond the caps nothing is kept and the refusal is counted (pgmlcap.cpp).
    int admit(PGMBuffer* buff, unsigned int src, const PGMTSI& tsi);
    void refuse(const char* what, unsigned int cap);
    void count_pending(int delta);
    void arm_sweep();
    void delete_sweep();
    // Once a second while anything is held: pending entries at their
    // time-out, SPM requests for them, and open sessions gone silent.
    void sweep();
    void expire_silent(unsigned int now);
    void request_spms(unsigned int now);
    // Closes the silent session of tsi: loss notices for what is still
    // outstanding, then listener_destruction. False when the listener was
    // destroyed by a callback.
    bool expire_session(const PGMTSI& tsi);
    // buff is borrowed; the early packets' references are taken over.
    int create_session(PGMBuffer* buff, unsigned int src, const PGMTSI& tsi, PGMBufRef* early = nullptr,
                       unsigned int num_early = 0, unsigned int early_src = 0);
    friend class PGMListenerSweep;
    // Frees a processor now, or after the callback that runs it returns.
    static void dispose(PGMFECRecvProc* proc);
    void count_session_end();

    int m_inited;
    int m_failed;
    int m_blocked;
    pgm_rparams_t m_rparams;
    PGMTSIMap m_tsi_map;
    PGMTSI* m_wildcard_tsi;
    PGMListenIgnore* m_ignore_head;
    PGMListenGrpIface* m_grps;
    unsigned int m_num_grps;

    Joined* m_joined;            // memberships held, for drop_group (owned)
    unsigned int m_num_joined;
    int m_registered;            // 1 while in the registry's listener list
    unsigned int m_epoch;        // registry this listener registered in
    TAVODefer m_defer;           // calls running inside: told when the destructor runs
    PGMPendingSessions* m_pending;   // sessions before their first usable SPM (owned)
    PGMListenerSweep* m_sweep;       // the once-a-second sweep's timer (owned; null until needed)
    unsigned int m_refused;          // refusals not yet logged
    unsigned int m_refused_logged;   // when the last refusal line was written (seconds)
};

#endif
