// Native methods of spindrel.pgm.PGMSender and spindrel.pgm.PGMTSI: the sending binding.
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "corvane.h"
#include "jniengine.h"
#include "jnihandle.h"
#include "jnisupport.h"

using namespace corvane_jni;

namespace {
const char* const UNIT = "ServerPGMSender";

// A blocked send retries at least this often, so no lost wakeup can hold it.
const auto RETRY_WAIT = std::chrono::seconds(1);

struct SenderSlot;

// The engine's sender: wakeup() tells a Java thread blocked in send that the
// session's queue has room again.
class JNISender : public PGMSender {
public:
    explicit JNISender(SenderSlot* slot) : m_slot(slot) {}
    void wakeup() override;

private:
    SenderSlot* m_slot;
};

// What a Java PGMSender names: the engine sender and the auto-reset event a
// blocked send waits on (a mutex, a condition and a flag). The sender is
// declared last so that it is destroyed first: after ~PGMSender has left the
// session, no wakeup can reach the event any more.
struct SenderSlot {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    bool closing = false;  // the Java sender is being closed
    JNISender sender{this};

    void signal(bool close) {
        std::lock_guard<std::mutex> g(mutex);
        signalled = true;
        closing = closing || close;
        cv.notify_all();
    }
    // Waits for room (or at most RETRY_WAIT) and resets the event; false once
    // the sender is closing.
    bool wait_room() {
        std::unique_lock<std::mutex> g(mutex);
        cv.wait_for(g, RETRY_WAIT, [this] { return signalled || closing; });
        signalled = false;
        return !closing;
    }
};

void JNISender::wakeup() { m_slot->signal(false); }

HandleTable<SenderSlot> g_senders;

// The sender of `self` for one call; throws when there is none.
struct SenderUse : Use<SenderSlot> {
    SenderUse(JNIEnv* env, jobject self) : Use<SenderSlot>(g_senders, env, self, cache().sender_peer) {
        if (get() == nullptr)
            throw_pgm(env, PGM_ESTATE, "Sender closed");
    }
};

// Sends one message, waiting while the session's queue is full. 0, 1 when
// the sender was closed meanwhile, -1 with the engine error set.
int send_blocking(SenderSlot& s, const char* bytes, unsigned int len) {
    for (;;) {
        if (s.sender.send(bytes, len) == 0)
            return 0;
        if (s.sender.error() != PGM_EBLOCK)
            return -1;
        if (!s.wait_room())
            return 1;
    }
}

} // namespace

namespace corvane_jni {
void wake_all_senders() {
    g_senders.for_each([](SenderSlot* s) { s->signal(false); });
}
} // namespace corvane_jni

extern "C" {

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMSender_createPeer(JNIEnv* env, jobject self) {
    SenderSlot* slot = new (std::nothrow) SenderSlot();
    if (slot == nullptr) {
        throw_pgm(env, PGM_EMEM, "PGMSender");
        return;
    }
    env->SetLongField(self, cache().sender_peer, g_senders.add(slot));
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMSender_close(JNIEnv* env, jobject self) {
    jlong h = env->GetLongField(self, cache().sender_peer);
    env->SetLongField(self, cache().sender_peer, 0);
    SenderSlot* slot = g_senders.remove(h, [](SenderSlot* s) { s->signal(true); });
    delete slot;
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMSender_init(JNIEnv* env, jobject self, jobject group, jint port,
                                                        jobject iface) {
    SenderUse s(env, self);
    uint32_t grp, ifc;
    if (s.get() == nullptr || !ipv4_of(env, group, false, &grp) || !ipv4_of(env, iface, true, &ifc))
        return;
    if (port <= 0 || port > 0xFFFF) {
        throw_pgm(env, PGM_ENOTVAL, "Invalid port");
        return;
    }
    if (s->sender.init(0, static_cast<unsigned short>(port), grp, ifc, 0, 0, 0) < 0)
        throw_engine_error(env);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMSender_send(JNIEnv* env, jobject self, jbyteArray data) {
    SenderUse s(env, self);
    if (s.get() == nullptr)
        return;
    if (data == nullptr) {
        throw_pgm(env, PGM_ENOTVAL, "Data is null");
        return;
    }
    jsize len = env->GetArrayLength(data);
    jbyte* bytes = env->GetByteArrayElements(data, nullptr);
    if (bytes == nullptr)
        return;  // OutOfMemoryError pending
    int rc = send_blocking(*s.get(), reinterpret_cast<const char*>(bytes), static_cast<unsigned int>(len));
    env->ReleaseByteArrayElements(data, bytes, JNI_ABORT);
    if (rc < 0)
        throw_engine_error(env);
    else if (rc > 0)
        throw_pgm(env, PGM_ESTATE, "Sender closed");
}

JNIEXPORT jlong JNICALL Java_spindrel_pgm_PGMSender_getStat(JNIEnv* env, jobject self, jstring name) {
    SenderUse s(env, self);
    if (s.get() == nullptr)
        return -1;
    JString n(env, name, UNIT, __LINE__);
    unsigned long value = 0;
    if (!n.ok())
        return -1;
    if (s->sender.get_stat(n.c_str(), value) < 0) {
        throw_engine_error(env);
        return -1;
    }
    return static_cast<jlong>(value);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMSender_resetStat(JNIEnv* env, jobject self, jstring name) {
    SenderUse s(env, self);
    if (s.get() == nullptr)
        return;
    JString n(env, name, UNIT, __LINE__);
    if (n.ok() && s->sender.reset_stat(n.c_str()) < 0)
        throw_engine_error(env);
}

JNIEXPORT jlong JNICALL Java_spindrel_pgm_PGMSender_getParam(JNIEnv* env, jobject self, jstring name) {
    SenderUse s(env, self);
    if (s.get() == nullptr)
        return -1;
    JString n(env, name, UNIT, __LINE__);
    unsigned int value = 0;
    if (!n.ok())
        return -1;
    if (s->sender.get_param(n.c_str(), value) < 0) {
        throw_engine_error(env);
        return -1;
    }
    return value;
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMSender_setParam(JNIEnv* env, jobject self, jstring name, jint value) {
    SenderUse s(env, self);
    if (s.get() == nullptr)
        return;
    JString n(env, name, UNIT, __LINE__);
    unsigned int v;
    if (!n.ok() || !unsigned_of(env, value, &v))
        return;
    if (s->sender.set_param(n.c_str(), v) < 0)
        throw_engine_error(env);
}

// A PGMTSI holding copies of the session's GSI and ports: the engine's TSI
// goes away with the session, the Java object may live on.
JNIEXPORT jobject JNICALL Java_spindrel_pgm_PGMSender_getTSI(JNIEnv* env, jobject self) {
    SenderUse s(env, self);
    if (s.get() == nullptr)
        return nullptr;
    bool live;
    PGMTSI copy;
    {
        std::lock_guard<TAVO> g(*TAVO::instance());
        const PGMTSI* tsi = s->sender.get_tsi();
        live = tsi != nullptr;
        if (live)
            copy = *tsi;
    }
    if (!live) {
        throw_pgm(env, PGM_ESTATE, "Sender not initialized");
        return nullptr;
    }
    const Cache& c = cache();
    jbyteArray gsi = env->NewByteArray(6);
    if (gsi == nullptr)
        return nullptr;
    env->SetByteArrayRegion(gsi, 0, 6, reinterpret_cast<const jbyte*>(copy.gsi()));
    jobject obj = env->NewObject(c.tsi, c.tsi_init);
    if (obj != nullptr) {
        env->SetObjectField(obj, c.tsi_gsi, gsi);
        env->SetIntField(obj, c.tsi_sport, copy.sport());
        env->SetIntField(obj, c.tsi_dport, copy.dport());
    }
    env->DeleteLocalRef(gsi);
    return obj;
}

// The address of the first four GSI bytes (the source host's IPv4 address).
JNIEXPORT jobject JNICALL Java_spindrel_pgm_PGMTSI_getGSI(JNIEnv* env, jobject self) {
    const Cache& c = cache();
    jbyteArray gsi = static_cast<jbyteArray>(env->GetObjectField(self, c.tsi_gsi));
    if (gsi == nullptr || env->GetArrayLength(gsi) < 4) {
        throw_pgm(env, PGM_ESTATE, "TSI not set");
        return nullptr;
    }
    jbyteArray addr = env->NewByteArray(4);
    if (addr == nullptr)
        return nullptr;
    jbyte b[4];
    env->GetByteArrayRegion(gsi, 0, 4, b);
    env->SetByteArrayRegion(addr, 0, 4, b);
    jobject inet = env->CallStaticObjectMethod(c.inet_address, c.inet_by_address, addr);
    env->DeleteLocalRef(addr);
    env->DeleteLocalRef(gsi);
    return inet;
}

JNIEXPORT jint JNICALL Java_spindrel_pgm_PGMTSI_getSourcePort(JNIEnv* env, jobject self) {
    return env->GetIntField(self, cache().tsi_sport);
}

JNIEXPORT jint JNICALL Java_spindrel_pgm_PGMTSI_getDestinationPort(JNIEnv* env, jobject self) {
    return env->GetIntField(self, cache().tsi_dport);
}

} // extern "C"
