// The JVM, jars and library the build prepared for the Java binding tests.
#ifndef CORVANE_TEST_JAVA_H
#define CORVANE_TEST_JAVA_H

#include <string>

namespace corvane_test {

struct JavaSetup {
    bool built = false;     // false: no JDK, the binding was not built
    std::string java;       // the java launcher
    std::string jar;        // corvane.jar
    std::string tests_jar;  // the test programs
    std::string libdir;     // folder of libcorvanejni.so
};

// What the build wrote into <build>/java-test.env.
JavaSetup java_setup(const std::string& build_dir);

// Prefix for a shell command that starts a JVM loading libraries built with
// AddressSanitizer (its runtime first, the JVM's own SIGSEGV use left alone,
// the JVM's allocations not reported); empty in other builds.
std::string jvm_env_prefix();

} // namespace corvane_test

#endif
