// The Java binding's engine: start and stop with the loop thread, and the two log callbacks.
#include "jniengine.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "jnisupport.h"

namespace corvane_jni {
namespace {

// Serialises start and stop; guards g_thread. The thread object is never
// destroyed: a program may end without closing the engine.
std::mutex g_engine_mutex;
std::thread& g_thread = *new std::thread();
std::atomic<bool> g_stop{false};

// Set by the loop thread as it ends, for a bounded wait at process exit.
std::mutex g_done_mutex;
std::condition_variable g_done_cv;
bool g_done = false;

// The loop thread: passes of the engine loop until stopped or closed. A
// failing pass (other than an interrupted wait) ends it, as does close.
void run_loop(bool yield) {
    PGMEngine* engine = PGMEngine::instance();
    while (!g_stop.load() && engine->inited()) {
        if (engine->process() < 0) {
            if (engine->error() == PGM_EINTRP)
                continue;
            if (!g_stop.load() && engine->inited())
                TAVO::instance()->logf("PGM engine thread stopped: %s\n", engine->errmsg());
            break;
        }
        if (yield)
            sched_yield();
    }
    TAVO::instance()->errmsg(TAVO::ESTATE, "Not initialized");
    std::lock_guard<std::mutex> g(g_done_mutex);
    g_done = true;
    g_done_cv.notify_all();
}

// A program that ends without closing the engine: the virtual machine has
// shut down by now, so nothing calls into it any more; the loop thread is
// asked to stop before the process's static objects go, and is waited for a
// short while (it may be stuck in a call into the virtual machine that began
// before; it is then left alone).
void stop_at_exit() {
    forget_vm();
    std::lock_guard<std::mutex> g(g_engine_mutex);
    if (!g_thread.joinable())
        return;
    g_stop.store(true);
    TAVO::instance()->wakeup();
    std::unique_lock<std::mutex> d(g_done_mutex);
    if (g_done_cv.wait_for(d, std::chrono::seconds(2), [] { return g_done; }))
        g_thread.join();
    else
        g_thread.detach();
}

// Ends a loop thread that is still running or has ended by itself.
void join_loop() {
    if (!g_thread.joinable())
        return;
    g_stop.store(true);
    TAVO::instance()->wakeup();
    g_thread.join();
    g_stop.store(false);
}

} // namespace

int engine_start(tavo_logcb_t logcb, bool yield) {
    std::lock_guard<std::mutex> g(g_engine_mutex);
    PGMEngine* engine = PGMEngine::instance();
    if (engine->inited()) {
        TAVO::instance()->errmsg(TAVO::ESTATE, "Already initialized");
        return -1;
    }
    join_loop();  // a thread that ended by itself
    static bool exit_hook = std::atexit(stop_at_exit) == 0;
    (void)exit_hook;
    if (engine->init(logcb) < 0)
        return -1;
    try {
        g_done = false;
        g_thread = std::thread(run_loop, yield);
    } catch (const std::system_error&) {
        engine->close();
        TAVO::instance()->errmsg(TAVO::ESTATE, "Could not start the engine thread");
        return -1;
    }
    return 0;
}

int engine_stop() {
    std::lock_guard<std::mutex> g(g_engine_mutex);
    join_loop();
    int rc = PGMEngine::instance()->close();
    wake_all_senders();
    return rc;
}

// Delivers one line to PGMLog.print on any thread. A line is built from its
// bytes by the JDK's UTF-8 decoder (malformed bytes become U+FFFD), inside a
// local frame so that an engine thread attached for good never accumulates
// references. An exception already pending on a Java thread is set aside
// and restored; one thrown by print is dropped.
void java_log(const char* line) {
    JNIEnv* env = attached_env();
    if (env == nullptr)
        return;  // cannot reach Java from this thread: the line is skipped
    const Cache& c = cache();
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr)
        env->ExceptionClear();
    if (env->PushLocalFrame(4) == 0) {
        size_t len = strlen(line);
        jsize n = len > INT_MAX ? INT_MAX : static_cast<jsize>(len);
        jbyteArray bytes = env->NewByteArray(n);
        if (bytes != nullptr) {
            env->SetByteArrayRegion(bytes, 0, n, reinterpret_cast<const jbyte*>(line));
            jobject text = env->NewObject(c.string, c.string_init, bytes, c.utf8);
            if (text != nullptr)
                env->CallStaticVoidMethod(c.pgm_log, c.log_print, text);
        }
        if (env->ExceptionCheck())
            env->ExceptionClear();
        env->PopLocalFrame(nullptr);
    } else {
        env->ExceptionClear();
    }
    if (pending != nullptr) {
        env->Throw(pending);
        env->DeleteLocalRef(pending);
    }
}

void file_log(const char* line) {
    static std::mutex m;
    static FILE* f = nullptr;
    static bool opened = false;
    std::lock_guard<std::mutex> g(m);
    if (!opened) {
        opened = true;
        f = fopen("../logs/pgm.log", "w+");
    }
    if (f != nullptr) {
        fputs(line, f);
        fflush(f);
    }
}

} // namespace corvane_jni
