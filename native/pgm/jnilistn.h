// JNIListener and JNIReceiver: the receiving binding's sessions and the event queue Java polls.
#ifndef CORVANE_JNILISTN_H
#define CORVANE_JNILISTN_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "corvane.h"

namespace corvane_jni {

// One delivery for Java: a message (kind DATA, holding one reference of buff)
// or a lost message (kind LOST, no buffer).
struct JNIEventRec {
    enum { DATA = 0, LOST = 1, NONE = 10 };
    PGMBuffer* buff;
    uint32_t sqn;
    int kind;
};

class JNIListener;

// The receiver of one session: its callbacks append to its listener's queue
// (on the engine thread, with the framework lock held).
class JNIReceiver : public PGMReceiver {
public:
    JNIReceiver(const PGMTSI& tsi, JNIListener* owner) : PGMReceiver(tsi), m_owner(owner) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override;
    int notify_nak_failure(unsigned int sqn) override;
    void listener_destruction() override {}

private:
    JNIListener* m_owner;
};

// The listener of one Java PGMReceiver. Every session it accepts feeds one
// queue; the most recent session is the "current" receiver that the Java
// statistics and parameter calls address.
//
// Ownership: the listener owns every receiver it created (kept until it is
// deleted, each deleted once) and the buffers of the queued events.
// Delete it only with the framework lock held, so that no packet reaches it
// between this class's destructor and PGMListener's.
class JNIListener : public PGMListener {
public:
    ~JNIListener() override;
    PGMReceiver* create_receiver(const PGMTSI& tsi) override;

    // Appends an event; false when memory runs out.
    bool push(const JNIEventRec& e);
    // Takes the oldest event into *out (1). 0 when there is none or no
    // session yet; -1 when its message needs more than `room` bytes (*needed
    // is set and the event stays queued).
    int pop(uint32_t room, JNIEventRec* out, uint32_t* needed);
    // The current receiver, or null before the first session.
    JNIReceiver* current();

private:
    std::mutex m_mutex;  // guards m_queue and m_receiver
    std::deque<JNIEventRec> m_queue;
    JNIReceiver* m_receiver = nullptr;
    std::vector<JNIReceiver*> m_receivers;  // all created; engine thread or framework lock only
};

} // namespace corvane_jni

#endif
