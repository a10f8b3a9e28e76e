// Native methods of spindrel.pgm.ServerPGMEngine and spindrel.pgm.PGMEngine: engine defaults, start, loop and close.
#include <jni.h>

#include "corvane.h"
#include "jniengine.h"
#include "jnisupport.h"

using namespace corvane_jni;

namespace {
const char* const UNIT = "ServerPGMEngine";

void start(JNIEnv* env, tavo_logcb_t logcb, bool yield) {
    if (engine_start(logcb, yield) < 0)
        throw_engine_error(env);
}
} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_spindrel_pgm_ServerPGMEngine_setParamDefault(JNIEnv* env, jclass, jstring name,
                                                                          jint value) {
    JString n(env, name, UNIT, __LINE__);
    unsigned int v;
    if (!n.ok() || !unsigned_of(env, value, &v))
        return;
    if (PGMEngine::instance()->set_param_default(n.c_str(), v) < 0)
        throw_engine_error(env);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_ServerPGMEngine_setStringParamDefault(JNIEnv* env, jclass, jstring name,
                                                                                jstring value) {
    JString n(env, name, UNIT, __LINE__);
    if (!n.ok())
        return;
    JString v(env, value, UNIT, __LINE__);
    if (!v.ok())
        return;
    if (PGMEngine::instance()->set_param_default(n.c_str(), v.c_str()) < 0)
        throw_engine_error(env);
}

JNIEXPORT jlong JNICALL Java_spindrel_pgm_ServerPGMEngine_getParamDefault(JNIEnv* env, jclass, jstring name) {
    JString n(env, name, UNIT, __LINE__);
    if (!n.ok())
        return -1;
    unsigned int value = 0;
    if (PGMEngine::instance()->get_param_default(n.c_str(), value) < 0) {
        throw_engine_error(env);
        return -1;
    }
    return value;
}

JNIEXPORT void JNICALL Java_spindrel_pgm_ServerPGMEngine_readConfigurationFile(JNIEnv* env, jclass, jstring path) {
    JString p(env, path, UNIT, __LINE__);
    if (!p.ok())
        return;
    if (PGMEngine::instance()->read_conffile(p.c_str()) < 0)
        throw_engine_error(env);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_ServerPGMEngine_init(JNIEnv* env, jclass) {
    start(env, java_log, false);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_PGMEngine_init(JNIEnv* env, jclass) {
    start(env, file_log, true);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_ServerPGMEngine_process(JNIEnv* env, jclass) {
    if (PGMEngine::instance()->process() < 0)
        throw_engine_error(env);
}

JNIEXPORT void JNICALL Java_spindrel_pgm_ServerPGMEngine_close(JNIEnv* env, jclass) {
    if (engine_stop() < 0)
        throw_engine_error(env);
}

} // extern "C"
