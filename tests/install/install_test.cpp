// Installs the build into a temporary prefix and builds and runs an outside program against it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "java.h"
#include "netns.h"

namespace {

using corvane_test::capture;
using corvane_test::have_program;
using corvane_test::run;

const std::string kBuild = CORVANE_BINARY_DIR;
const std::string kOutside = std::string(CORVANE_SOURCE_DIR) + "/tests/install/outside";

// An outside program built against a library with sanitizers needs them too.
std::string sanitizer_flags()
{
#if defined(__SANITIZE_ADDRESS__)
    return " -fsanitize=address,undefined";
#else
    return "";
#endif
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One installation shared by the tests of this program.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/corvane_install_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        s_root = tmpl;
        s_prefix = s_root + "/prefix";
        s_log = s_root + "/install.log";
        s_installed = run("cmake --install '" + kBuild + "' --prefix '" + s_prefix + "' >'" + s_log + "' 2>&1") == 0;
        s_libdir = capture("dirname \"$(find '" + s_prefix + "' -name 'libcorvane.so' | head -1)\" | tr -d '\\n'");
    }
    static void TearDownTestSuite()
    {
        if (!s_root.empty())
            run("rm -rf '" + s_root + "'");
    }

    void SetUp() override
    {
        if (s_root.empty())
            GTEST_SKIP() << "no temporary folder";
        ASSERT_TRUE(s_installed) << capture("cat '" + s_log + "'");
    }

    // Runs an outside program inside a private namespace; it forks a
    // receiving process and sends it five messages.
    void run_outside(const std::string& prog)
    {
        CORVANE_REQUIRE_NETNS();
        std::string out = capture("timeout 30 '" + prog + "' 2>&1; echo \"exit $?\"");
        EXPECT_NE(out.find("received 5"), std::string::npos) << out;
        EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    }

    static std::string s_root, s_prefix, s_log, s_libdir;
    static bool s_installed;
};

std::string InstallTest::s_root, InstallTest::s_prefix, InstallTest::s_log, InstallTest::s_libdir;
bool InstallTest::s_installed = false;

TEST_F(InstallTest, LayoutHeadersToolsAndPackageFiles)
{
    ASSERT_FALSE(s_libdir.empty());
    EXPECT_TRUE(exists(s_libdir + "/libcorvane.so.3"));
    EXPECT_TRUE(exists(s_libdir + "/libpmfpz.so")); // the sample message plug-in, beside the library
    for (const char* h : {"corvane.h", "pgmengin.h", "pgmsendr.h", "pgmlistn.h", "pgmrecvr.h", "tavo.h", "pmfp.h"})
        EXPECT_TRUE(exists(s_prefix + "/include/corvane/" + h)) << h;
    EXPECT_TRUE(exists(s_libdir + "/pkgconfig/corvane.pc"));
    EXPECT_TRUE(exists(s_libdir + "/cmake/corvane/corvaneConfig.cmake"));
    EXPECT_TRUE(exists(s_libdir + "/cmake/corvane/corvaneConfigVersion.cmake"));
    EXPECT_TRUE(exists(s_prefix + "/share/snmp/mibs/PGM-MIB.txt"));

    // Every exported header compiles on its own with only the installed
    // include folder, so none of them reaches into the source tree.
    std::string inc = s_prefix + "/include/corvane";
    std::string bad = capture("cd '" + inc + "' && for h in *.h; do echo \"#include \\\"$h\\\"\" | "
                              "c++ -std=c++17 -fsyntax-only -I'" + inc + "' -x c++ - >/dev/null 2>&1 "
                              "|| echo \"$h\"; done");
    EXPECT_EQ(bad, "");

    // The installed tools find the installed library on their own.
    for (const char* tool : {"pgmsend", "pgmrecv", "pgmperf", "pgmtunneld"}) {
        std::string path = s_prefix + "/bin/" + tool;
        ASSERT_TRUE(exists(path)) << tool;
        std::string out = capture("env -u LD_LIBRARY_PATH '" + path + "' --help 2>&1; echo \"exit $?\"");
        EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
        EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
    }
}

TEST_F(InstallTest, PkgConfigBuildsAWorkingProgram)
{
    if (!have_program("pkg-config"))
        GTEST_SKIP() << "pkg-config missing";
    std::string pc = "PKG_CONFIG_PATH='" + s_libdir + "/pkgconfig' pkg-config";
    EXPECT_EQ(capture(pc + " --modversion corvane"), "3.1.0\n");
    std::string prog = s_root + "/outside_pc";
    std::string cmd = "c++ -std=c++17" + sanitizer_flags() + " '" + kOutside + "/main.cpp' -o '" + prog +
                      "' $(" + pc + " --cflags --libs corvane) -Wl,-rpath,'" + s_libdir + "' 2>&1";
    std::string out = capture(cmd + "; echo \"exit $?\"");
    ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
    run_outside(prog);
}

TEST_F(InstallTest, FindPackageBuildsAWorkingProgram)
{
    std::string bdir = s_root + "/outside_cmake";
    std::string flags = sanitizer_flags();
    std::string out = capture("cmake -S '" + kOutside + "' -B '" + bdir + "' -DCMAKE_PREFIX_PATH='" + s_prefix +
                              "' -DCMAKE_CXX_FLAGS='" + flags + "' -DCMAKE_EXE_LINKER_FLAGS='" + flags +
                              "' >/dev/null 2>&1 && cmake --build '" + bdir + "' 2>&1; echo \"exit $?\"");
    ASSERT_NE(out.find("exit 0"), std::string::npos) << out;
    run_outside(bdir + "/outside");
}

// The Java binding, when built: the jar and libcorvanejni.so are installed,
// and the library finds the installed libcorvane.so through its own folder.
TEST_F(InstallTest, JavaBindingRunsFromTheInstalledFiles)
{
    corvane_test::JavaSetup java = corvane_test::java_setup(kBuild);
    if (!java.built)
        GTEST_SKIP() << "Java binding not built (no JDK)";
    std::string jar = s_prefix + "/share/java/corvane.jar";
    ASSERT_TRUE(exists(jar));
    ASSERT_TRUE(exists(s_libdir + "/libcorvanejni.so"));
    EXPECT_NE(capture("readelf -d '" + s_libdir + "/libcorvanejni.so'").find("[$ORIGIN]"), std::string::npos);
    CORVANE_REQUIRE_NETNS();
    std::string out = capture("env -u LD_LIBRARY_PATH " + corvane_test::jvm_env_prefix() + "timeout 60 '" +
                              java.java + "' -cp '" + jar + ":" + java.tests_jar + "' -Djava.library.path='" + s_libdir +
                              "' spindrel.pgm.check.Example 2>&1; echo \"exit $?\"");
    EXPECT_NE(out.find("message 9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit 0\n"), std::string::npos) << out;
}

} // namespace
