// JNIListener and JNIReceiver: the receiving binding's sessions and the event queue Java polls.
#include "jnilistn.h"

#include <new>

namespace corvane_jni {

int JNIReceiver::data_received(unsigned int sqn, PGMBuffer* buff) {
    // The event keeps the reference delivery gave us; -1 offers the message
    // again later when the queue cannot take it.
    return m_owner->push(JNIEventRec{buff, sqn, JNIEventRec::DATA}) ? 0 : -1;
}

int JNIReceiver::notify_nak_failure(unsigned int sqn) {
    return m_owner->push(JNIEventRec{nullptr, sqn, JNIEventRec::LOST}) ? 0 : -1;
}

// Orderly end: the receivers go first (each closes its own session, so no
// callback can add to the queue afterwards), then the queue is drained.
JNIListener::~JNIListener() {
    std::lock_guard<TAVO> g(*TAVO::instance());
    {
        std::lock_guard<std::mutex> q(m_mutex);
        m_receiver = nullptr;
    }
    for (JNIReceiver* r : m_receivers)
        delete r;
    m_receivers.clear();
    std::lock_guard<std::mutex> q(m_mutex);
    for (JNIEventRec& e : m_queue)
        if (e.buff != nullptr)
            PGMBuffer::dealloc(e.buff);
    m_queue.clear();
}

PGMReceiver* JNIListener::create_receiver(const PGMTSI& tsi) {
    JNIReceiver* r = new (std::nothrow) JNIReceiver(tsi, this);
    if (r == nullptr)
        return nullptr;
    try {
        m_receivers.push_back(r);
    } catch (const std::bad_alloc&) {
        delete r;
        return nullptr;
    }
    std::lock_guard<std::mutex> q(m_mutex);
    m_receiver = r;
    return r;
}

bool JNIListener::push(const JNIEventRec& e) {
    std::lock_guard<std::mutex> q(m_mutex);
    try {
        m_queue.push_back(e);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int JNIListener::pop(uint32_t room, JNIEventRec* out, uint32_t* needed) {
    std::lock_guard<std::mutex> q(m_mutex);
    if (m_receiver == nullptr || m_queue.empty())
        return 0;
    const JNIEventRec& e = m_queue.front();
    if (e.kind == JNIEventRec::DATA && e.buff->rlen() > room) {
        *needed = e.buff->rlen();
        return -1;
    }
    *out = e;
    m_queue.pop_front();
    return 1;
}

JNIReceiver* JNIListener::current() {
    std::lock_guard<std::mutex> q(m_mutex);
    return m_receiver;
}

} // namespace corvane_jni
