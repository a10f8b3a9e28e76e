// PGMSender: the application's handle on one PGM source session.
#ifndef PGMSENDR_H
#define PGMSENDR_H

#include <stddef.h>
#include <sys/uio.h>

#include <atomic>

#include "pgmparam.h"

class PGMFECSendProc;
class PGMTSI;
class TAVOConnSock;

// One source session (TSI = host GSI + source port) sending to one group and
// destination port. Build it after PGMEngine::init, set parameters, call
// init, then send. Deleting it lets the session linger until its transmit
// window has drained (the processor deletes itself then).
//
// Threads: send, sendv, init, the statistics, the parameters and the
// destructor take the framework lock, so application threads may call them
// while another thread runs the engine loop. wakeup() runs on the loop thread
// (or the thread calling resume_read); an override may delete the sender.
//
// Ownership: the processor (m_sproc) and the TSI belong to the session, not
// to this object: after init the processor owns the TSI and deletes itself.
// After PGMEngine::close both are gone; every call then fails with "Engine
// closed" (ESTATE) instead of touching them.
class PGMSender {
public:
    PGMSender();
    virtual ~PGMSender();
    PGMSender(const PGMSender&) = delete;
    PGMSender& operator=(const PGMSender&) = delete;

    // Starts the session. Addresses and ports in host order; sport 0 lets the
    // registry choose, iface 0 is the default interface. With a tunnel end
    // point (endpt_addr and endpt_port, here or from the parameters) the
    // session's packets go over TCP to that end point instead of onto the
    // network, and PGMCC is off.
    virtual int init(unsigned short sport, unsigned short dport, unsigned int grp, unsigned int iface = 0,
                     unsigned int endpt_addr = 0, unsigned short endpt_port = 0, unsigned int endpt_sndbuf = 0);
    // Called when a blocked sender may send again. Does nothing here.
    virtual void wakeup();

    // One message = one ODATA packet, or with src_max_apdu above src_mtu up
    // to that many bytes split over several (OPT_FRAGMENT); the receivers
    // deliver it whole. 0 sent (or nothing to send), -1 with the error set;
    // PGM_EBLOCK "Send queue full" means: wait for wakeup (a message is
    // admitted whole or not at all).
    int send(const char* buff, unsigned int len);
    int sendv(const struct iovec* iov, unsigned int iovcnt);

    // Statistics by exact name (see pgmsender_stats, plus "src_ack_errors",
    // "src_ack_pckts_received", "src_pgmcc_acker", "src_txw_curr_rte").
    int get_stat(const char* stat_name, unsigned long& value) const;
    int reset_stat(const char* stat_name);

    // Parameters by name (case-insensitive). Before init they go to this
    // sender's record; after, to the session (only rates, priority, TOS).
    int set_param(const char* name, unsigned int value);
    int get_param(const char* name, unsigned int& value) const;
    void set_params(const pgm_sparams_t& params) { m_sparams = params; }

    PGMTSI* get_tsi() const;
    int error() const;
    const char* errmsg() const;

    // Flow control.
    int suspend_read();
    int resume_read();
    int suspended() const { return m_conn_susp.load(); }
    // The session's processor blocks (1) and unblocks (0) the sender.
    void set_conn_susp(int v) { m_conn_susp.store(v); }

    // The session's plain-text monitor page body ("name=value" lines) on
    // `sock`; the caller sends the HTTP status and content type. 0, or -1
    // when the session is not running or a write failed. `uri` is not used.
    int wmon_response(TAVOConnSock& sock, const char* uri);

    // Names listed by the monitor pages, in display order.
    static const char* const pgmsender_params[26];
    static const char* const pgmsender_stats[32];

private:
    friend class PGMFECSendProc;

    // Builds one ODATA buffer from the vector and hands it to the processor.
    // Called with the framework lock held.
    int data(const struct iovec* iov, unsigned int iovcnt, size_t len);
    // The same for a message longer than one packet: its pieces.
    int fragments(const struct iovec* iov, unsigned int iovcnt, size_t len);
    // Largest message send takes: src_max_apdu, at least src_mtu.
    unsigned int max_message() const;
    // Consistency of m_sparams as a whole (values that later divide or wrap).
    int check_params() const;
    // The processor while the registry it lives in is open, else null.
    PGMFECSendProc* live_proc() const;
    // Error for a call that needs a live processor.
    int no_proc() const;

    PGMFECSendProc* m_sproc;    // the session; not owned (see above)
    int m_inited;
    int m_failed;               // engine not initialised at construction
    PGMTSI* m_tsi;              // owned by the processor after init
    std::atomic<int> m_conn_susp;
    pgm_sparams_t m_sparams;
    unsigned int m_lastlen;     // first length sent with fixed-length packets
    void* p_element;            // management entry of the session, null when none
    unsigned int m_epoch;       // registry epoch of m_sproc
};

#endif
