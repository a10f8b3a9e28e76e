// JNI support of the Java binding: the load-time cache, exceptions, argument conversion, thread attachment.
#include "jnisupport.h"

#include <stdio.h>

#include <atomic>

#include "corvane.h"

namespace corvane_jni {
namespace {

Cache g_cache;

jclass global_class(JNIEnv* env, const char* name) {
    jclass local = env->FindClass(name);
    if (local == nullptr)
        return nullptr;
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// Fills g_cache; false (with a Java exception pending) when a class or member
// the binding relies on is missing.
bool fill_cache(JNIEnv* env) {
    Cache& c = g_cache;
    if (!(c.pgm_exception = global_class(env, "spindrel/pgm/PGMException")) ||
        !(c.exception_init = env->GetMethodID(c.pgm_exception, "<init>", "(ILjava/lang/String;)V")) ||
        !(c.pgm_log = global_class(env, "spindrel/pgm/PGMLog")) ||
        !(c.log_print = env->GetStaticMethodID(c.pgm_log, "print", "(Ljava/lang/String;)V")) ||
        !(c.string = global_class(env, "java/lang/String")) ||
        !(c.string_init = env->GetMethodID(c.string, "<init>", "([BLjava/nio/charset/Charset;)V")) ||
        !(c.inet_address = global_class(env, "java/net/InetAddress")) ||
        !(c.inet_get = env->GetMethodID(c.inet_address, "getAddress", "()[B")) ||
        !(c.inet_by_address =
              env->GetStaticMethodID(c.inet_address, "getByAddress", "([B)Ljava/net/InetAddress;")) ||
        !(c.tsi = global_class(env, "spindrel/pgm/PGMTSI")) ||
        !(c.tsi_init = env->GetMethodID(c.tsi, "<init>", "()V")) ||
        !(c.tsi_gsi = env->GetFieldID(c.tsi, "gsi", "[B")) ||
        !(c.tsi_sport = env->GetFieldID(c.tsi, "sourcePort", "I")) ||
        !(c.tsi_dport = env->GetFieldID(c.tsi, "destinationPort", "I")))
        return false;
    jclass sender = env->FindClass("spindrel/pgm/PGMSender");
    if (sender == nullptr || !(c.sender_peer = env->GetFieldID(sender, "peer", "J")))
        return false;
    jclass receiver = env->FindClass("spindrel/pgm/PGMReceiver");
    if (receiver == nullptr || !(c.receiver_listener = env->GetFieldID(receiver, "listener", "J")))
        return false;
    jclass event = env->FindClass("spindrel/pgm/PGMEvent");
    if (event == nullptr || !(c.event_kind = env->GetFieldID(event, "kind", "I")) ||
        !(c.event_length = env->GetFieldID(event, "length", "I")) ||
        !(c.event_sqn = env->GetFieldID(event, "sequenceNumber", "I")) ||
        !(c.event_data = env->GetFieldID(event, "data", "[B")))
        return false;
    jclass charsets = env->FindClass("java/nio/charset/StandardCharsets");
    if (charsets == nullptr)
        return false;
    jfieldID utf8 = env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
    if (utf8 == nullptr)
        return false;
    jobject local = env->GetStaticObjectField(charsets, utf8);
    c.utf8 = local != nullptr ? env->NewGlobalRef(local) : nullptr;
    env->DeleteLocalRef(local);
    env->DeleteLocalRef(charsets);
    env->DeleteLocalRef(event);
    env->DeleteLocalRef(receiver);
    env->DeleteLocalRef(sender);
    return c.utf8 != nullptr;
}

std::atomic<bool> g_vm_gone{false};

// Detaches, when the thread ends, a native thread that attached_env attached.
struct Attachment {
    bool attached = false;
    ~Attachment() {
        if (attached && !g_vm_gone.load())
            g_cache.vm->DetachCurrentThread();
    }
};
thread_local Attachment t_attachment;

} // namespace

const Cache& cache() { return g_cache; }

void throw_pgm(JNIEnv* env, int code, const char* text) {
    if (env->ExceptionCheck())
        return; // the first failure is the one the caller sees
    jstring msg = env->NewStringUTF(text);  // our own texts are ASCII
    if (msg == nullptr)
        return;  // OutOfMemoryError pending
    jobject ex = env->NewObject(g_cache.pgm_exception, g_cache.exception_init, static_cast<jint>(code), msg);
    if (ex != nullptr)
        env->Throw(static_cast<jthrowable>(ex));
    env->DeleteLocalRef(ex);
    env->DeleteLocalRef(msg);
}

void throw_engine_error(JNIEnv* env) {
    TAVO* tavo = TAVO::instance();
    char text[256];
    snprintf(text, sizeof text, "%s", tavo->errmsg());
    // Engine texts may quote outside input: keep them plain ASCII for NewStringUTF.
    for (char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            *p = '?';
    throw_pgm(env, tavo->error(), text);
}

void throw_plain(JNIEnv* env, const char* cls, const char* text) {
    if (env->ExceptionCheck())
        return;
    jclass c = env->FindClass(cls);
    if (c != nullptr)
        env->ThrowNew(c, text);
    env->DeleteLocalRef(c);
}

JString::JString(JNIEnv* env, jstring s, const char* unit, int line)
    : m_env(env), m_str(s), m_chars(nullptr) {
    if (s != nullptr)
        m_chars = env->GetStringUTFChars(s, nullptr);
    if (m_chars == nullptr) {
        if (env->ExceptionCheck())
            env->ExceptionClear();
        char text[128];
        snprintf(text, sizeof text, "JNI Error - unable to read jstring into c-string. %s line %d", unit, line);
        throw_pgm(env, -1, text);
    }
}

JString::~JString() {
    if (m_chars != nullptr)
        m_env->ReleaseStringUTFChars(m_str, m_chars);
}

bool ipv4_of(JNIEnv* env, jobject inet, bool null_ok, uint32_t* addr) {
    *addr = 0;
    if (inet == nullptr) {
        if (!null_ok)
            throw_pgm(env, PGM_ENOTVAL, "Address is null");
        return null_ok;
    }
    jbyteArray bytes = static_cast<jbyteArray>(env->CallObjectMethod(inet, g_cache.inet_get));
    if (env->ExceptionCheck() || bytes == nullptr)
        return false;
    jbyte b[4];
    bool ok = env->GetArrayLength(bytes) == 4;
    if (ok) {
        env->GetByteArrayRegion(bytes, 0, 4, b);
        *addr = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
                (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
    } else {
        throw_pgm(env, PGM_ENOTVAL, "Not an IPv4 address");
    }
    env->DeleteLocalRef(bytes);
    return ok;
}

bool unsigned_of(JNIEnv* env, jint value, unsigned int* out) {
    if (value < 0) {
        throw_pgm(env, PGM_ENOTVAL, "Negative parameter value");
        return false;
    }
    *out = static_cast<unsigned int>(value);
    return true;
}

void forget_vm() { g_vm_gone.store(true); }

JNIEnv* attached_env() {
    JavaVM* vm = g_cache.vm;
    if (vm == nullptr || g_vm_gone.load())
        return nullptr;
    void* env = nullptr;
    jint rc = vm->GetEnv(&env, JNI_VERSION_1_8);
    if (rc == JNI_OK)
        return static_cast<JNIEnv*>(env);
    if (rc != JNI_EDETACHED)
        return nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_8, const_cast<char*>("corvane engine"), nullptr};
    if (vm->AttachCurrentThreadAsDaemon(&env, &args) != JNI_OK)
        return nullptr;
    t_attachment.attached = true;
    return static_cast<JNIEnv*>(env);
}

} // namespace corvane_jni

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_8) != JNI_OK)
        return JNI_ERR;
    corvane_jni::g_cache.vm = vm;
    if (!corvane_jni::fill_cache(static_cast<JNIEnv*>(env)))
        return JNI_ERR;
    return JNI_VERSION_1_8;
}
