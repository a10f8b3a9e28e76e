// Tests of the operational log (TAVOLogManager, TAVO's log calls) and the trace control.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavolog.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::set<std::string> dir_entries(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.insert(n);
        }
        closedir(d);
    }
    return names;
}

int open_fd_count()
{
    return static_cast<int>(dir_entries("/proc/self/fd").size());
}

// A fresh directory per test, removed with its files afterwards.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        for (const std::string& n : dir_entries(m_dir))
            unlink((m_dir + "/" + n).c_str());
        rmdir(m_dir.c_str());
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

std::vector<std::string> g_cb_lines;
void collect(const char* msg)
{
    g_cb_lines.emplace_back(msg);
}

std::string self_exe()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0)
        return "";
    buf[n] = '\0';
    return buf;
}

// Runs one scenario of LogChild.Run in a new process with the given
// environment (the trace controller reads its environment once per process).
int run_child(const std::string& env)
{
    return corvane_test::run("env " + env + " '" + self_exe() +
                             "' --gtest_filter=LogChild.Run >/dev/null 2>&1");
}

} // namespace

TEST_F(LogDir, ElevenRotationsKeepNameAndTenOlderFiles)
{
    TAVOLogManager mgr;
    std::string name = path("op.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    for (int i = 0; i < 11; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(mgr.log(0, line.c_str()), 0);
        ASSERT_EQ(mgr.rotate(), 0);
    }
    ASSERT_EQ(mgr.log(0, "newest\n"), 0);
    std::set<std::string> want = {"op.log"};
    for (int i = 0; i <= 9; ++i)
        want.insert("op.log." + std::to_string(i));
    EXPECT_EQ(dir_entries(m_dir), want);
    std::string cur = slurp(name);
    EXPECT_NE(cur.find("newest\n"), std::string::npos);
    EXPECT_NE(cur.find("Brenvo v3.1.0 logfile rotate, build: "), std::string::npos);
    EXPECT_EQ(cur.find("line "), std::string::npos);
    // name.0 holds the entries just before the last rotation; the entries
    // of the first rotation (line 0) were dropped with the oldest file.
    EXPECT_NE(slurp(name + ".0").find("line 10\n"), std::string::npos);
    EXPECT_NE(slurp(name + ".0").find("logfile starting to rotate\n"), std::string::npos);
    EXPECT_NE(slurp(name + ".9").find("line 1\n"), std::string::npos);
    for (int i = 0; i <= 9; ++i)
        EXPECT_EQ(slurp(name + "." + std::to_string(i)).find("line 0\n"), std::string::npos);
}

TEST_F(LogDir, EntryFormat)
{
    TAVOLogManager mgr;
    std::string name = path("fmt.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    ASSERT_EQ(mgr.log(0, "hello\n"), 0);
    std::string content = slurp(name);
    // "Www Mmm dd hh:mm:ss yyyy: hello\n"
    ASSERT_EQ(content.size(), 24u + 2 + 6);
    EXPECT_EQ(content.substr(24), ": hello\n");
    EXPECT_EQ(content[3], ' ');
    EXPECT_EQ(content[13], ':');
    EXPECT_EQ(content[16], ':');
}

namespace {
int vlog_into(TAVOLogManager& mgr, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = mgr.vlogf(0, fmt, ap);
    va_end(ap);
    return rc;
}
} // namespace

TEST_F(LogDir, LongMessageIsCutAtTheLineLimit)
{
    TAVOLogManager mgr;
    std::string name = path("cut.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    std::string big(10000, 'm');
    ASSERT_EQ(vlog_into(mgr, "%s%s", big.c_str(), "TAIL\n"), 0);
    std::string content = slurp(name);
    EXPECT_EQ(content.size(), 26u + 4095);
    EXPECT_EQ(content.find("TAIL"), std::string::npos);
    EXPECT_EQ(content.substr(26), std::string(4095, 'm'));
}

TEST_F(LogDir, FormattedEntryAlsoReachesTheTrace)
{
    // With a trace mask the arguments are read twice (file and trace): both
    // must see the same values.
    TAVOLogCtl* ctl = TAVOLogCtl::instance();
    int old_mask = ctl->mask();
    std::string trace = path("trace.txt");
    ASSERT_EQ(ctl->open_logfile(trace.c_str()), 0);
    ctl->mask(0x4);
    TAVOLogManager mgr;
    std::string name = path("both.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    ASSERT_EQ(vlog_into(mgr, "%s=%d %s %.2f\n", "alpha", 42, "omega", 2.5), 0);
    ctl->mask(old_mask);
    EXPECT_NE(slurp(name).find(": alpha=42 omega 2.50\n"), std::string::npos);
    std::string t = slurp(trace);
    EXPECT_NE(t.find(" alpha=42 omega 2.50\n"), std::string::npos) << t;
    // The trace lines carry the outside library's time stamp "hh:mm:ss.uuuuuu ".
    ASSERT_GE(t.size(), 16u);
    EXPECT_EQ(t[2], ':');
    EXPECT_EQ(t[8], '.');
}

TEST_F(LogDir, ReopeningDoesNotLeakDescriptors)
{
    TAVOLogManager mgr;
    std::string a = path("a.log"), b = path("b.log");
    ASSERT_EQ(mgr.open(a.c_str()), 0);
    int before = open_fd_count();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(mgr.open((i % 2 ? b : a).c_str()), 0); // ends with b
    EXPECT_EQ(open_fd_count(), before);
    mgr.log(0, "to b\n");
    EXPECT_NE(slurp(b).find("to b\n"), std::string::npos);
    mgr.close();
    EXPECT_EQ(mgr.loghandle(), -1);
    EXPECT_EQ(open_fd_count(), before - 1);
}

TEST_F(LogDir, SizeCheckRotatesFilesAboveTwoGiB)
{
    TAVOLogManager mgr;
    std::string name = path("huge.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    ASSERT_EQ(mgr.rotate_max_sz(0x100000), 0);
    // A sparse 3 GiB file: its size does not fit an int.
    ASSERT_EQ(truncate(name.c_str(), 3LL << 30), 0);
    EXPECT_EQ(mgr.file_size(), 3LL << 30);
    ASSERT_EQ(mgr.handle_timeout(TAVOLogManager::LOG_ROTATE_TIMER, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat((name + ".0").c_str(), &st), 0);
    EXPECT_GE(st.st_size, 3LL << 30);
    EXPECT_LT(mgr.file_size(), 4096);
    // Below the limit nothing moves.
    ASSERT_EQ(mgr.handle_timeout(TAVOLogManager::LOG_ROTATE_TIMER, nullptr), 0);
    EXPECT_FALSE(exists(name + ".1"));
}

TEST_F(LogDir, KindsAndTheirNames)
{
    TAVOLogManager mgr;
    EXPECT_EQ(mgr.open(3), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EOP);
    std::string name = path("k.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    int before = open_fd_count();
    ASSERT_EQ(mgr.open(TAVOLogManager::NATIVE_NT), 0);
    EXPECT_EQ(open_fd_count(), before - 1); // the file was closed with its size check
    mgr.log(0, "dropped\n");
    EXPECT_EQ(slurp(name), "");
    EXPECT_EQ(mgr.rotate_max_sz(5), 0); // not a file: unchanged
    EXPECT_EQ(mgr.rotate_max_sz(), 0x100000u);

    g_cb_lines.clear();
    ASSERT_EQ(mgr.open(static_cast<tavo_logcb_t>(nullptr)), 0);
    EXPECT_EQ(mgr.conf(), TAVOLogManager::NATIVE_NT);
    ASSERT_EQ(mgr.open(collect), 0);
    EXPECT_EQ(mgr.conf(), TAVOLogManager::CBACK);
    vlog_into(mgr, "cb %d\n", 7);
    ASSERT_EQ(g_cb_lines.size(), 1u);
    EXPECT_EQ(g_cb_lines[0], "cb 7\n");
}

TEST_F(LogDir, RotateMaxSizeZeroStopsTheCheck)
{
    TAVOLogManager mgr;
    std::string name = path("s.log");
    ASSERT_EQ(mgr.open(name.c_str()), 0);
    EXPECT_EQ(mgr.rotate_max_sz(0), 0);
    EXPECT_EQ(mgr.rotate_max_sz(), 0u);
    EXPECT_EQ(mgr.rotate_max_sz(2000000), 0);
    EXPECT_EQ(mgr.rotate_max_sz(), 2000000u);
}

TEST_F(LogDir, FrameworkLogCalls)
{
    TAVO* t = TAVO::instance();
    std::string name = path("fw.log");
    ASSERT_EQ(t->open_logfile(name.c_str()), 0);
    EXPECT_STREQ(t->logfilename(), name.c_str());
    std::string content = slurp(name);
    EXPECT_NE(content.find(": Brenvo v3.1.0 started, build: "), std::string::npos);
    EXPECT_NE(content.find(": System: Linux "), std::string::npos);

    t->logf("value %d\n", 5);
    t->failed_assertion("x > 0", "file.cpp", 12);
    t->errmsg(TAVO::ECONF, "something broke");
    int d = t->daemon();
    t->daemon(1);
    t->logerr();
    t->daemon(d);
    content = slurp(name);
    EXPECT_NE(content.find(": value 5\n"), std::string::npos);
    EXPECT_NE(content.find(": Failed Assertion. file [file.cpp], line 12: x > 0\n"),
              std::string::npos);
    EXPECT_NE(content.find(": errno(5): something broke\n"), std::string::npos);

    ASSERT_EQ(t->logrotate(), 0);
    EXPECT_TRUE(exists(name + ".0"));

    std::string longname(300, 'n');
    EXPECT_EQ(t->open_logfile(longname.c_str()), -1);
    EXPECT_EQ(t->error(), TAVO::ECONF);
    EXPECT_EQ(t->open_logfile((m_dir + "/missing/dir/x.log").c_str()), -1);
    EXPECT_EQ(t->error(), TAVO::ECONF);
    EXPECT_NE(std::string(t->errmsg()).find("could not open logfile"), std::string::npos);

    t->open_logfile(collect);
    EXPECT_STREQ(t->logfilename(), "callback");
    t->logmgr().close();
}

namespace {
// Raises SIGHUP from inside a loop pass, as a signal arriving mid-wait would.
class HupRaiser : public TAVOHandler {
public:
    int handle_timeout(int, const void*) override
    {
        raise(SIGHUP);
        return 0;
    }
    int handle_read(unsigned int) override { return 0; }
    ~HupRaiser() { cancel(); }
};
} // namespace

TEST_F(LogDir, SighupRotatesThroughTheLoop)
{
    TAVO* t = TAVO::instance();
    std::string name = path("hup.log");
    ASSERT_EQ(t->open_logfile(name.c_str()), 0);
    ASSERT_EQ(TAVO::catch_sighup(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        HupRaiser h;
        ASSERT_GE(h.register_read(static_cast<unsigned int>(fds[0])), 0);
        ASSERT_GT(h.schedule(1, nullptr, 10), 0);
        for (int i = 0; i < 20 && !exists(name + ".0"); ++i) {
            timeval tv = {0, 50000};
            ASSERT_NE(t->process(&tv), -1) << t->errmsg();
        }
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(exists(name + ".0"));
    EXPECT_NE(slurp(name).find("logfile rotate"), std::string::npos);
    t->logmgr().close();
}

// Scenarios that need their own process, selected by CORVANE_LOG_CHILD.
TEST(LogChild, Run)
{
    const char* what = getenv("CORVANE_LOG_CHILD");
    if (what == nullptr)
        GTEST_SKIP() << "runs only as a child of the tests below";
    std::string scenario = what;
    TAVOLogCtl* ctl = TAVOLogCtl::instance();
    if (scenario == "mask") {
        ASSERT_EQ(ctl->mask(), atoi(getenv("CORVANE_EXPECT")));
    } else if (scenario == "traces") {
        // Mask 0x2: the size-check trace runs; construction traces do not.
        TAVO::instance();
        TAVOLogManager mgr;
        std::string name = std::string(getenv("PGM_DEBUG_FILENAME")) + ".op";
        ASSERT_EQ(mgr.open(name.c_str()), 0);
        ASSERT_EQ(mgr.handle_timeout(TAVOLogManager::LOG_ROTATE_TIMER, nullptr), 0);
    } else if (scenario == "tracerotate") {
        for (int i = 0; i < 10001; ++i)
            TAVOLogCtl::trace("trace line %d with some padding text\n", i);
        ASSERT_EQ(ctl->mask(), 0);
    }
}

TEST(LogMask, ParsedAsDecimalHexOrOctal)
{
    EXPECT_EQ(run_child("CORVANE_LOG_CHILD=mask PGM_LOG_MASK=0x2 CORVANE_EXPECT=2"), 0);
    EXPECT_EQ(run_child("CORVANE_LOG_CHILD=mask PGM_LOG_MASK=010 CORVANE_EXPECT=8"), 0);
    EXPECT_EQ(run_child("CORVANE_LOG_CHILD=mask PGM_LOG_MASK=17 CORVANE_EXPECT=17"), 0);
    EXPECT_EQ(run_child("CORVANE_LOG_CHILD=mask CORVANE_EXPECT=0"), 0);
    // The child really checks: a wrong expectation fails.
    EXPECT_NE(run_child("CORVANE_LOG_CHILD=mask PGM_LOG_MASK=0x2 CORVANE_EXPECT=3"), 0);
}

TEST_F(LogDir, MaskSelectsTraces)
{
    std::string trace = path("t.txt");
    ASSERT_EQ(run_child("CORVANE_LOG_CHILD=traces PGM_LOG_MASK=0x2 PGM_DEBUG_FILENAME=" + trace), 0);
    std::string t = slurp(trace);
    EXPECT_NE(t.find("log rotate timer "), std::string::npos) << t;
    EXPECT_EQ(t.find("#a#Cob#con"), std::string::npos) << t;
}

TEST_F(LogDir, TraceFileRotatesBySize)
{
    std::string trace = path("tr.txt");
    ASSERT_EQ(run_child("CORVANE_LOG_CHILD=tracerotate PGM_DEBUG_FILENAME=" + trace +
                        " PGM_DEBUG_MAXLOGSZ=1000"),
              0);
    // 10001 lines pass before the first size check, which then rotates.
    ASSERT_TRUE(exists(trace + ".0"));
    EXPECT_NE(slurp(trace + ".0").find("trace line 10000 "), std::string::npos);
    EXPECT_EQ(slurp(trace), "");
    // Without a limit from the environment 5 MiB apply: no rotation.
    std::string trace2 = path("tr2.txt");
    ASSERT_EQ(run_child("CORVANE_LOG_CHILD=tracerotate PGM_DEBUG_FILENAME=" + trace2), 0);
    EXPECT_FALSE(exists(trace2 + ".0"));
}

TEST(LogCtl, FormatTimeAndLoss)
{
    timeval tv = {0, 42};
    std::string s = TAVOLogCtl::format_time(tv);
    ASSERT_EQ(s.size(), 15u);
    EXPECT_EQ(s.substr(8), ".000042");
    TAVOLogCtl* ctl = TAVOLogCtl::instance();
    int old = ctl->loss_rate();
    ctl->loss_rate(0);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ctl->lost(), 0);
    ctl->loss_rate(101);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ctl->lost(), 1);
    ctl->loss_rate(old);
    EXPECT_EQ(TAVOLogCtl::logfile_size("/nonexistent/file"), -1);
}

TEST(LogCtlDeath, FailedAssertionAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(TAVOLogCtl::failed_assertion("a == b", "x.cpp", 7),
                 "Failed Assertion. file \\[x.cpp\\], line 7: a == b");
}
