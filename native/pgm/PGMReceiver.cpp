// Native methods of spindrel.pgm.PGMReceiver: the receiving binding (join, event polling, statistics, close).
#include <jni.h>
#include <stdio.h>

#include <new>

#include "corvane.h"
#include "jnihandle.h"
#include "jnilistn.h"
#include "jnisupport.h"

using namespace corvane_jni;

namespace {
const char* const UNIT = "PGMReceiver";

HandleTable<JNIListener> g_listeners;

void state_error(JNIEnv* env, const char* text) { throw_plain(env, "java/lang/Exception", text); }

// The listener of `self` for one call; throws "Listener not initialized"
// when there is none.
struct ListenerUse : Use<JNIListener> {
    ListenerUse(JNIEnv* env, jobject self) : Use<JNIListener>(g_listeners, env, self, cache().receiver_listener) {
        if (get() == nullptr)
            state_error(env, "Listener not initialized");
    }
};

// The current receiver of `self`, or null after throwing.
JNIReceiver* current_receiver(JNIEnv* env, const ListenerUse& l) {
    if (l.get() == nullptr)
        return nullptr;
    JNIReceiver* r = l->current();
    if (r == nullptr)
        state_error(env, "Receiver not initialized");
    return r;
}

void delete_listener(JNIListener* l) {
    std::lock_guard<TAVO> g(*TAVO::instance());
    delete l;
}

// Copies an event into the Java event object (its array has room).
void fill_event(JNIEnv* env, jobject event, jbyteArray data, const JNIEventRec& e) {
    const Cache& c = cache();
    env->SetIntField(event, c.event_kind, e.kind);
    env->SetIntField(event, c.event_sqn, static_cast<jint>(e.sqn));
    jint len = 0;
    if (e.kind == JNIEventRec::DATA) {
        len = static_cast<jint>(e.buff->rlen());
        if (len > 0)
            env->SetByteArrayRegion(data, 0, len, reinterpret_cast<const jbyte*>(e.buff->rptr()));
        PGMBuffer::dealloc(e.buff);
    }
    env->SetIntField(event, c.event_length, len);
}

} // namespace

extern "C" {

// Joins `group` on destination port `port`, from `source` only when given:
// its GSI is its address followed by two zero bytes, and all zeros (no
// source) matches any.
JNIEXPORT void JNICALL Java_spindrel_pgm_PGMReceiver_joinChannel(JNIEnv* env, jobject self, jobject group,
                                                                 jint port, jobject source) {
    {
        Use<JNIListener> old(g_listeners, env, self, cache().receiver_listener);
        if (old.get() != nullptr) {
            throw_pgm(env, PGM_ESTATE, "Receiver already joined");
            return;
        }
    }
    uint32_t grp, src;
    if (!ipv4_of(env, group, false, &grp) || !ipv4_of(env, source, true, &src))
        return;
    if (port <= 0 || port > 0xFFFF) {
        throw_pgm(env, PGM_ENOTVAL, "Invalid port");
        return;
    }
    char gsi[16];
    snprintf(gsi, sizeof gsi, "%08x0000", src);
    JNIListener* l = new (std::nothrow) JNIListener();
    if (l == nullptr) {
        throw_pgm(env, PGM_EMEM, "PGMListener");
        return;
    }
    if (l->init(0, static_cast<unsigned short>(port), gsi, grp, 0) < 0) {
        throw_engine_error(env);
        delete_listener(l);
        return;
    }
    env->SetLongField(self, cache().receiver_listener, g_listeners.add(l));
}

// Never blocks: kind 10 when nothing is queued.
JNIEXPORT void JNICALL Java_spindrel_pgm_PGMReceiver_getNextEvent(JNIEnv* env, jobject self, jobject event) {
    if (event == nullptr) {
        throw_pgm(env, PGM_ENOTVAL, "Event is null");
        return;
    }
    const Cache& c = cache();
    env->SetIntField(event, c.event_kind, JNIEventRec::NONE);
    ListenerUse l(env, self);
    if (l.get() == nullptr)
        return;
    jbyteArray data = static_cast<jbyteArray>(env->GetObjectField(event, c.event_data));
    uint32_t room = data != nullptr ? static_cast<uint32_t>(env->GetArrayLength(data)) : 0;
    JNIEventRec e;
    uint32_t needed = 0;
    int r = l->pop(room, &e, &needed);
    if (r > 0) {
        fill_event(env, event, data, e);
    } else if (r < 0) {
        env->SetIntField(event, c.event_length, static_cast<jint>(needed));
        char text[128];
        snprintf(text, sizeof text, "Event byte array too small: message of %u bytes, array of %u bytes", needed,
                 room);
        throw_pgm(env, PGM_ENOTVAL, text);
    }
    env->DeleteLocalRef(data);
}

JNIEXPORT jlong JNICALL Java_spindrel_pgm_PGMReceiver_getStat(JNIEnv* env, jobject self, jstring name) {
    ListenerUse l(env, self);
    JNIReceiver* r = current_receiver(env, l);
    if (r == nullptr)
        return -1;
    JString n(env, name, UNIT, __LINE__);
    unsigned long value = 0;
    if (!n.ok())
        return -1;
    if (r->get_stat(n.c_str(), value) < 0) {
        throw_engine_error(env);
        return -1;
    }
    return static_cast<jlong>(value);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMReceiver_resetStat(JNIEnv* env, jobject self, jstring name) {
    ListenerUse l(env, self);
    JNIReceiver* r = current_receiver(env, l);
    if (r == nullptr)
        return;
    JString n(env, name, UNIT, __LINE__);
    if (n.ok() && r->reset_stat(n.c_str()) < 0)
        throw_engine_error(env);
}

JNIEXPORT jlong JNICALL Java_spindrel_pgm_PGMReceiver_getParam(JNIEnv* env, jobject self, jstring name) {
    ListenerUse l(env, self);
    JNIReceiver* r = current_receiver(env, l);
    if (r == nullptr)
        return -1;
    JString n(env, name, UNIT, __LINE__);
    unsigned int value = 0;
    if (!n.ok())
        return -1;
    if (r->get_param(n.c_str(), value) < 0) {
        throw_engine_error(env);
        return -1;
    }
    return value;
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMReceiver_setParam(JNIEnv* env, jobject self, jstring name,
                                                              jint value) {
    ListenerUse l(env, self);
    JNIReceiver* r = current_receiver(env, l);
    if (r == nullptr)
        return;
    JString n(env, name, UNIT, __LINE__);
    unsigned int v;
    if (n.ok() && unsigned_of(env, value, &v) && r->set_param(n.c_str(), v) < 0)
        throw_engine_error(env);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMReceiver_ignore(JNIEnv* env, jobject self) {
    ListenerUse l(env, self);
    JNIReceiver* r = current_receiver(env, l);
    if (r != nullptr && r->ignore() < 0)
        throw_engine_error(env);
}

// Stops delivery, frees every session and queued event; the Java receiver
// holds no listener afterwards (and may join again).
JNIEXPORT void JNICALL Java_spindrel_pgm_PGMReceiver_close(JNIEnv* env, jobject self) {
    jlong h = env->GetLongField(self, cache().receiver_listener);
    env->SetLongField(self, cache().receiver_listener, 0);
    delete_listener(g_listeners.remove(h, [](JNIListener*) {}));
}

} // extern "C"
