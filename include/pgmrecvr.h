// PGMReceiver: the application's end of one received PGM session (callbacks, parameters, statistics).
#ifndef PGMRECVR_H
#define PGMRECVR_H

#include "pgmbuff.h"
#include "pgmtsi.h"

class PGMFECRecvProc;
class PGMListener;

// The application derives its receiver class from PGMReceiver and returns a
// new object of it from PGMListener::create_receiver.
//
// Ownership: the application owns its receivers; the listener owns the
// session's processor. Deleting a receiver closes its session in the listener
// (also allowed inside its own callbacks: the processor is then freed once
// the callback has returned). Destroying the listener detaches every receiver
// (listener_destruction); deleting it afterwards touches nothing but itself.
//
// Callbacks run on the thread that runs the engine loop, with the framework
// lock held.
class PGMReceiver {
public:
    virtual ~PGMReceiver();

    // One message, in the order delivery control chooses. The buffer carries
    // one reference for the application (release it with PGMBuffer::dealloc);
    // the payload is buff->rptr() for buff->rlen() bytes.
    // 0 accepted, -2 accepted and pause delivery until the listener's
    // conn_unblocked, -1 failure (the message is offered again later).
    // The default releases the buffer and returns 0.
    virtual int data_received(unsigned int sqn, PGMBuffer* buff);
    // The message sqn is lost for good. Same results as data_received.
    virtual int notify_nak_failure(unsigned int sqn);
    // The listener of this session is being destroyed, or closed the session
    // because its source sent nothing (no SPM, no data) for the receiver's
    // rcv_silence_timeout (whatever was still being repaired was reported
    // lost first); the receiver is already detached from it. Once per session.
    virtual void listener_destruction();
    // The source has closed (its SPMs carry OPT_FIN) and every message up to
    // its last one was delivered or reported lost: nothing more will come.
    // Called once; the default does nothing.
    virtual void source_finished();

    const PGMTSI* get_tsi() const { return m_tsi; }

    // Called by delivery control only.
    int deliver(const PGMTSI* tsi, PGMBuffer* buff, unsigned int sqn);
    int nak_failed(const PGMTSI* tsi, unsigned int sqn);

    // Asks the listener to ignore this TSI from now on (0 when detached).
    int ignore();
    // Blocking is done on the listener; 0.
    int conn_blocked();
    // The listener detaches this receiver.
    void listener_close();

    // The running session's own parameters, by name. -1 with ESTATE
    // "Receiver not ready" without a session.
    int set_param(const char* name, unsigned int value);
    int get_param(const char* name, unsigned int& value);

    // Statistics by exact name. -1 with ESTATE "Receiver not initialized"
    // without a session, ENOTVAL "Statistic not available" for unknown (or,
    // for reset, not resettable) names.
    int get_stat(const char* name, unsigned long& value);
    int reset_stat(const char* name);

    int error();
    const char* errmsg();

    PGMFECRecvProc* recvproc() const { return m_recvproc; }
    PGMListener* listener() const { return m_listener; }

protected:
    explicit PGMReceiver(const PGMTSI& tsi);

private:
    friend class PGMListener;
    PGMReceiver(const PGMReceiver&) = delete;
    PGMReceiver& operator=(const PGMReceiver&) = delete;

    PGMTSI* m_tsi;               // own copy, owned
    PGMFECRecvProc* m_recvproc;  // the session's processor; null while detached
    PGMListener* m_listener;     // null while detached
    void* p_element;             // management row of this receiver (none yet)
};

// The receiver page's parameter and statistic names, in display order.
extern const char* const pgmreceiver_params[];
extern const unsigned int pgmreceiver_num_params;   // 20
extern const char* const pgmreceiver_stats[];
extern const unsigned int pgmreceiver_num_stats;    // 51

#endif
