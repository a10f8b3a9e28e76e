// The Java binding's engine: start and stop with the loop thread, and the two log callbacks.
#ifndef CORVANE_JNIENGINE_H
#define CORVANE_JNIENGINE_H

#include "corvane.h"

namespace corvane_jni {

// Starts the engine with `logcb` and one thread that runs its loop (yielding
// the processor after every pass when `yield`). 0, or -1 with the engine
// error set; on failure no thread runs.
int engine_start(tavo_logcb_t logcb, bool yield);

// Stops and joins the loop thread, closes the engine and wakes every Java
// thread blocked in a send (which then fails). The engine may be started
// again afterwards.
int engine_stop();

// Log callbacks: into PGMLog.print, and into the file "../logs/pgm.log".
void java_log(const char* line);
void file_log(const char* line);

// Wakes every sender blocked on a full queue (ServerPGMSender.cpp).
void wake_all_senders();

} // namespace corvane_jni

#endif
