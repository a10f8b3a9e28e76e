// Java binding tests: a real JVM (-Xcheck:jni) runs the spindrel.pgm test programs in a private network namespace.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "java.h"
#include "netns.h"

namespace {

using corvane_test::capture;

class JavaBinding : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_java = corvane_test::java_setup(CORVANE_BINARY_DIR);
        if (!m_java.built)
            GTEST_SKIP() << "Java binding not built (no JDK)";
        CORVANE_REQUIRE_NETNS();
    }

    // Runs a main class with checked JNI; its output and "exit N" last. The
    // program never calls System.exit: returning from main must end the JVM.
    std::string run(const std::string& main, const std::string& args, const std::string& jvm_opts = "",
                    const std::string& cwd = ".")
    {
        return capture("cd '" + cwd + "' && " + corvane_test::jvm_env_prefix() + "timeout 150 '" + m_java.java +
                       "' -Xcheck:jni " + jvm_opts + " -cp '" + m_java.jar + ":" + m_java.tests_jar +
                       "' -Djava.library.path='" + m_java.libdir + "' " + main + " " + args +
                       " 2>&1; echo \"exit $?\"");
    }

    // One case of the test program: passes, ends by itself, no JNI warning.
    std::string run_case(const std::string& args, const std::string& jvm_opts = "", const std::string& cwd = ".")
    {
        std::string out = run("spindrel.pgm.check.BindingCheck", args, jvm_opts, cwd);
        std::string name = args.substr(0, args.find(' '));
        EXPECT_NE(out.find("PASS " + name + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
        // -Xcheck:jni's complaints (the engine's own log has other warnings).
        EXPECT_EQ(out.find("WARNING in native method"), std::string::npos) << out;
        EXPECT_EQ(out.find("WARNING: JNI"), std::string::npos) << out;
        EXPECT_EQ(out.find("Failed Assertion"), std::string::npos) << out;
        return out;
    }

    corvane_test::JavaSetup m_java;
};

// Errors before join and before a session, a second init, the GSI, a TSI
// that outlives its sender and the engine, then a second start in one JVM.
TEST_F(JavaBinding, EngineStatesTsiAndRestart) { run_case("engine"); }

// 10 000 messages, in order and intact, through a send queue of 16 (so
// sends wait for room and resume); a too-small array loses nothing.
TEST_F(JavaBinding, StreamArrivesInOrderThroughAFullQueue) { run_case("stream 10000"); }

// Simulated loss with NAKs off: lost messages come as kind 1 in their place.
TEST_F(JavaBinding, LostMessagesAreReportedInOrder) { run_case("loss 2000"); }

// A program that returns from main without closing the engine ends too.
TEST_F(JavaBinding, JvmExitsWithoutClose) { run_case("noclose"); }

// PGMEngine logs into ../logs/pgm.log (relative to the working folder),
// rewriting the file at its first line.
TEST_F(JavaBinding, PGMEngineLogsToItsFile)
{
    char tmpl[] = "/tmp/corvane_jni_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(corvane_test::run("mkdir '" + root + "/logs' '" + root + "/run' && echo 'an old line' >'" + root +
                                "/logs/pgm.log'"),
              0);
    run_case("filelog", "", root + "/run");
    corvane_test::run("rm -rf '" + root + "'");
}

// Threads blocked in send get an exception when their sender, then the
// engine, closes.
TEST_F(JavaBinding, CloseWakesBlockedSenders) { run_case("close"); }

// Log lines reach Java from Java threads and the engine thread, bytes that
// are not UTF-8 included, and an exception in the sink is contained.
TEST_F(JavaBinding, LogLinesReachJava) { run_case("log"); }

// Resident memory stays flat over many log lines and events (heap fixed and
// touched up front, so only native memory can move). The full-size run is
// "leak 1000000 100000".
TEST_F(JavaBinding, LogLinesAndEventsKeepMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__)
    const char* mode = " report-only";  // AddressSanitizer holds freed memory back
#else
    const char* mode = "";
#endif
    std::string out = run_case(std::string("leak 100000 30000") + mode, "-Xms64m -Xmx64m -XX:+AlwaysPreTouch");
    for (size_t at = out.find("leak "); at != std::string::npos; at = out.find("\nleak ", at + 1))
        std::cout << out.substr(at, out.find('\n', at + 1) - at) << "\n";
}

// The README's example sends ten messages to itself and prints them.
TEST_F(JavaBinding, ReadmeExampleRuns)
{
    std::string out = run("spindrel.pgm.check.Example", "");
    EXPECT_NE(out.find("message 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("message 9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

} // namespace
