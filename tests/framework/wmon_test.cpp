// Tests of TAVOWebMonitor/TAVOWebHandler and TAVOModule with curl and raw clients: authentication,
// methods, log rotation, module loading from a configuration and module pages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "http.h"
#include "netns.h"
#include "tavo.h"
#include "tavowmon.h"

namespace {

using corvane_test::capture;
using corvane_test::http_exchange;

const int PORT = 3058;

class WebMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        char tmpl[] = "/tmp/wmon_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_module = m_dir + "/mod.so";
        std::string cc = "g++ -std=c++17 -shared -fPIC -I" CORVANE_SOURCE_DIR "/include -o " + m_module +
                         " " CORVANE_SOURCE_DIR "/tests/data/wmon_module.cpp";
        ASSERT_EQ(std::system(cc.c_str()), 0) << cc;
    }
    void TearDown() override
    {
        m_loop.reset();
        // The framework outlives each test: close its monitor, drop the user.
        TAVO* t = TAVO::instance();
        if (t->monitor() != nullptr)
            t->monitor()->close();
        t->wmon_config().username[0] = '\0';
        if (!m_dir.empty())
            std::system(("rm -rf " + m_dir).c_str());
    }

    int read_conf(const std::string& text)
    {
        std::string path = m_dir + "/tavo.conf";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return TAVO::instance()->read_conffile(path.c_str());
    }
    void start()
    {
        ASSERT_EQ(TAVO::instance()->initialize(), 1) << TAVO::instance()->errmsg();
        m_loop.reset(new corvane_test::LoopThread([] {
            timeval tv{0, 100000};
            TAVO::instance()->process(&tv);
        }));
    }
    std::string curl(const std::string& args)
    {
        return capture("curl -s -i --max-time 20 " + args + " 2>&1");
    }
    static std::string url(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(PORT) + path;
    }

    std::string m_dir;
    std::string m_module;
    std::unique_ptr<corvane_test::LoopThread> m_loop;
};

TEST_F(WebMonitor, AuthenticationMethodsRotationAndModulePages)
{
    ASSERT_EQ(read_conf("logfile \"" + m_dir + "/wmon.log\"\n"
                        "monitor_auth \"user\" \"s3cret\"\nmonitor_port " + std::to_string(PORT) + "\n"
                        "module stats \"" + m_module + "\" { greeting hello }\n"
                        "module stat \"" + m_module + "\" {\n}\n"),
              0)
        << TAVO::instance()->errmsg();
    start();

    std::string r = curl(url("/"));
    EXPECT_NE(r.find("HTTP/1.0 401 Unauthorized"), std::string::npos) << r;
    EXPECT_NE(r.find("WWW-Authenticate: Basic realm=\"tavod realm\""), std::string::npos) << r;
    EXPECT_NE(curl("-u user:wrong " + url("/")).find("401 Unauthorized"), std::string::npos);
    // Not base64 at all, and a scheme other than Basic.
    for (const char* auth : {"Basic !!!%%%", "Digest user", "Basic"}) {
        r = http_exchange("127.0.0.1", PORT, {std::string("GET / HTTP/1.0\r\nAuthorization: ") + auth + "\r\n\r\n"});
        EXPECT_NE(r.find("401 Unauthorized"), std::string::npos) << auth << r;
    }

    r = curl("-u user:s3cret " + url("/"));
    EXPECT_NE(r.find("HTTP/1.0 200 OK"), std::string::npos) << r;
    EXPECT_NE(r.find("Content-Type: text/html"), std::string::npos);
    EXPECT_NE(r.find("<DD>Uptime: 0 days, 0 hrs."), std::string::npos) << r;
    EXPECT_NE(r.find("<DD>CPU Usage: "), std::string::npos);
    // The later-loaded module is listed first, each with its version.
    size_t stat = r.find("<A HREF=\"/modules/stat/\">stat</A> [stat 2.0]");
    size_t stats = r.find("<A HREF=\"/modules/stats/\">stats</A> [stats 1.0]");
    ASSERT_NE(stat, std::string::npos) << r;
    ASSERT_NE(stats, std::string::npos) << r;
    EXPECT_LT(stat, stats);

    // A module reads its own block and serves its pages; "stat" does not
    // capture the pages of "stats".
    EXPECT_NE(curl("-u user:s3cret " + url("/modules/stats/x")).find("module stats block [greeting hello] path [x]"),
              std::string::npos);
    EXPECT_NE(curl("-u user:s3cret " + url("/modules/stat/y")).find("module stat block [] path [y]"),
              std::string::npos);
    EXPECT_NE(curl("-u user:s3cret " + url("/modules/none/")).find("HTTP/1.0 404 Not Found"), std::string::npos);

    EXPECT_NE(curl("-u user:s3cret -X POST " + url("/")).find("HTTP/1.0 501 Not Implemented"), std::string::npos);
    EXPECT_NE(curl("-u user:s3cret -I " + url("/")).find("HTTP/1.0 501 Not Implemented"), std::string::npos);

    // The answer has no status line: an HTTP/0.9 reply to curl.
    r = curl("--http0.9 -u user:s3cret " + url("/logrotate/"));
    EXPECT_EQ(r, "logfile rotation done\n");
    struct stat st;
    EXPECT_EQ(::stat((m_dir + "/wmon.log.0").c_str(), &st), 0);
}

TEST_F(WebMonitor, ModuleLoadFailuresAreReported)
{
    TAVO* t = TAVO::instance();
    char a[8][256], b[8][256];
    char* names[8];
    char* vers[8];
    for (int i = 0; i < 8; ++i) {
        names[i] = a[i];
        vers[i] = b[i];
    }
    int before = t->module_names(names, 8, 256);
    EXPECT_EQ(read_conf("module stats \"" + m_dir + "/missing.so\" { }\n"), -1);
    EXPECT_EQ(t->error(), TAVO::EDL);
    std::string why = t->errmsg();
    EXPECT_NE(why.find("DLL LoadLibrary: "), std::string::npos) << why;
    EXPECT_NE(why.find("missing.so"), std::string::npos) << why;

    EXPECT_EQ(read_conf("module nover \"" + m_module + "\" { }\n"), -1);
    why = t->errmsg();
    EXPECT_NE(why.find("DLL GetProcAddress: nover_vers_info"), std::string::npos) << why;

    // A block the input ends inside is a syntax error of its line.
    EXPECT_EQ(read_conf("module stats \"" + m_module + "\" {\n a b\n"), -1);
    EXPECT_EQ(std::string(t->errmsg()), "error in parsing config file, line 2");

    // Failed modules stay listed without entry points and serve no pages.
    ASSERT_EQ(t->module_names(names, 8, 256), before + 3 > 8 ? 8 : before + 3);
    EXPECT_STREQ(names[1], "nover");
    EXPECT_STREQ(names[2], "stats");
    EXPECT_EQ(t->module_vers(vers, 2, 256), 2);
    EXPECT_STREQ(vers[1], "not loaded");
    ASSERT_EQ(read_conf("monitor_port " + std::to_string(PORT) + "\n"), 0);
    start();
    EXPECT_NE(curl(url("/modules/nover/x")).find("404 Not Found"), std::string::npos);
}

TEST_F(WebMonitor, HostileRequestsGetTheirAnswersAndTheServerGoesOn)
{
    ASSERT_EQ(read_conf("monitor_port " + std::to_string(PORT) + "\n"), 0);
    TAVOWebHandler::idle_timeout(1000);
    start();
    std::string uri300 = "/" + std::string(299, 'a');
    EXPECT_NE(http_exchange("127.0.0.1", PORT, {"GET " + uri300 + " HTTP/1.0\r\n\r\n"}).find("400 Bad Request"),
              std::string::npos);
    // More than the 2047 bytes of a request without its end.
    EXPECT_NE(http_exchange("127.0.0.1", PORT, {"GET / HTTP/1.0\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n"})
                  .find("400 Bad Request"),
              std::string::npos);
    // A request in three segments is answered whole.
    std::string r = http_exchange("127.0.0.1", PORT, {"GET /ind", "ex.html HTTP/1.0\r\nUser-Ag", "ent: x\r\n\r\n"});
    EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
    // A client that never sends is dropped after the idle time-out.
    time_t before = time(nullptr);
    r = http_exchange("127.0.0.1", PORT, {}, 60);
    EXPECT_EQ(r, "");
    EXPECT_LT(time(nullptr) - before, 50) << "the idle connection was not closed";
    EXPECT_NE(curl(url("/")).find("200 OK"), std::string::npos);
}

} // namespace
