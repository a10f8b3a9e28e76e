// JNI support of the Java binding: cached classes and ids, exceptions, argument conversion, thread attachment.
#ifndef CORVANE_JNISUPPORT_H
#define CORVANE_JNISUPPORT_H

#include <jni.h>

#include <cstdint>

namespace corvane_jni {

// Classes and ids looked up once when the library is loaded (JNI_OnLoad) and
// kept for the life of the process. Every member is valid after a load that
// succeeded.
struct Cache {
    JavaVM* vm;
    jclass pgm_exception;      // spindrel/pgm/PGMException
    jmethodID exception_init;  // (ILjava/lang/String;)V
    jclass pgm_log;            // spindrel/pgm/PGMLog
    jmethodID log_print;       // static print(Ljava/lang/String;)V
    jclass string;             // java/lang/String
    jmethodID string_init;     // ([BLjava/nio/charset/Charset;)V
    jobject utf8;              // StandardCharsets.UTF_8
    jclass inet_address;       // java/net/InetAddress
    jmethodID inet_get;        // getAddress()[B
    jmethodID inet_by_address; // static getByAddress([B)Ljava/net/InetAddress;
    jfieldID sender_peer;      // PGMSender.peer (J)
    jfieldID receiver_listener;// PGMReceiver.listener (J)
    jfieldID tsi_gsi;          // PGMTSI.gsi ([B)
    jfieldID tsi_sport;        // PGMTSI.sourcePort (I)
    jfieldID tsi_dport;        // PGMTSI.destinationPort (I)
    jclass tsi;                // spindrel/pgm/PGMTSI
    jmethodID tsi_init;        // ()V
    jfieldID event_kind;       // PGMEvent.kind (I)
    jfieldID event_length;     // PGMEvent.length (I)
    jfieldID event_sqn;        // PGMEvent.sequenceNumber (I)
    jfieldID event_data;       // PGMEvent.data ([B)
};
const Cache& cache();

// Throws spindrel.pgm.PGMException with a code and text.
void throw_pgm(JNIEnv* env, int code, const char* text);
// Throws the calling thread's engine error (code and text) as PGMException.
void throw_engine_error(JNIEnv* env);
// Throws an instance of a JDK exception class, e.g. "java/lang/Exception".
void throw_plain(JNIEnv* env, const char* cls, const char* text);

// A Java string's modified UTF-8 bytes for the length of a native call.
// A null string or a failed conversion throws PGMException -1; ok() is false
// then and the caller returns at once.
class JString {
public:
    JString(JNIEnv* env, jstring s, const char* unit, int line);
    ~JString();
    JString(const JString&) = delete;
    JString& operator=(const JString&) = delete;
    bool ok() const { return m_chars != nullptr; }
    const char* c_str() const { return m_chars; }

private:
    JNIEnv* m_env;
    jstring m_str;
    const char* m_chars;
};

// The IPv4 address of an InetAddress in host order. Null gives 0 when
// `null_ok`; anything else that is not IPv4 throws PGMException (ENOTVAL).
bool ipv4_of(JNIEnv* env, jobject inet, bool null_ok, uint32_t* addr);

// A value for an unsigned engine parameter; a negative one throws.
bool unsigned_of(JNIEnv* env, jint value, unsigned int* out);

// The JNI environment of the calling thread, attaching it to the virtual
// machine as a daemon when it is a native thread (so a JVM whose program has
// ended can exit). A thread attached here is detached when it ends. Null
// when the thread cannot be attached.
JNIEnv* attached_env();

// The process is exiting and the virtual machine may be gone: from now on no
// thread is attached or detached, and attached_env returns null.
void forget_vm();

} // namespace corvane_jni

#endif
