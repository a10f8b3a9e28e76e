// Tests of the HTTP and TFTP configuration sources against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfghttp.h"
#include "cfgtftp.h"
#include "netns.h"
#include "server.h"
#include "tavo.h"

namespace {

const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/tests/data/conf/";

using Server = corvane_test::ServerProcess;
using corvane_test::wait_bound;

int free_port(int type) { return corvane_test::free_loopback_port(type); }

// Reads a whole source through strm_gets with a buffer smaller than a block,
// so lines are split across calls and blocks. 0, or -1 on any failure.
int fetch(TAVOCfgStrm& s, std::string* content)
{
    if (s.open() < 0)
        return -1;
    char buf[300];
    while (char* line = s.strm_gets(buf, sizeof buf))
        content->append(line);
    return s.read_failed() ? -1 : 0;
}

std::string make_text(size_t size)
{
    std::string t;
    for (size_t i = 0; i < size; ++i)
        t += (i % 37 == 36) ? '\n' : static_cast<char>('a' + (i * 7) % 26);
    return t;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), 0644);
}

std::string last_error()
{
    return TAVO::instance()->errmsg();
}

class CfgStrmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TAVOCfgStrm::read_wait_ms(1000); }

    void SetUp() override
    {
        char tmpl[] = "/tmp/conf_strm_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);  // tftpd reads as an unprivileged user
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    int read_conf(const std::string& url) { return TAVO::instance()->read_conffile(url.c_str()); }

    std::string m_dir;
};

// ------------------------------------------------------------------ HTTP

TEST_F(CfgStrmTest, HttpServerDocumentsMissingFilesAndDirectories)
{
    if (!corvane_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    write_file(m_dir + "/pgm.conf", "monitor_port 4300\n# done\n");
    mkdir((m_dir + "/sub").c_str(), 0755);
    write_file(m_dir + "/sub/index.html", "monitor_port 4301\n");
    std::string big = make_text(5000);
    write_file(m_dir + "/big.txt", big);

    int port = free_port(SOCK_STREAM);
    Server srv;
    ASSERT_TRUE(srv.start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                           m_dir, std::to_string(port)}));
    ASSERT_TRUE(wait_bound(SOCK_STREAM, port));
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    ASSERT_EQ(read_conf(base + "/pgm.conf"), 0) << last_error();
    EXPECT_EQ(TAVO::instance()->wmon_config().port, 4300);

    EXPECT_EQ(read_conf(base + "/nothing.conf"), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ECONF);
    EXPECT_EQ(last_error(), "error opening config file " + base +
                                "/nothing.conf [server returned HTTP code 404]");

    // The directory answers with a relative redirect to "/sub/".
    ASSERT_EQ(read_conf(base + "/sub"), 0) << last_error();
    EXPECT_EQ(TAVO::instance()->wmon_config().port, 4301);

    TAVOCfgHTTPStrm s((base + "/big.txt").c_str());
    std::string got;
    ASSERT_EQ(fetch(s, &got), 0) << last_error();
    EXPECT_EQ(got, big);
    EXPECT_EQ(s.info().code, 200);
    EXPECT_EQ(s.info().content_length, 5000);
}

TEST_F(CfgStrmTest, HttpRedirectsAndHeads)
{
    if (!corvane_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    int port = 0;
    Server srv;
    ASSERT_TRUE(srv.start({"python3", kScripts + "http_script_server.py"}, &port));
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    TAVO* t = TAVO::instance();

    EXPECT_EQ(read_conf(base + "/r/10"), 0) << last_error();
    EXPECT_EQ(t->wmon_config().port, 4100);
    EXPECT_EQ(read_conf(base + "/r/11"), -1);
    EXPECT_EQ(last_error(),
              "error opening config file " + base + "/r/11 [URL redirected too many times(11)]");

    struct Ok {
        const char* path;
        int port;
    };
    const Ok oks[] = {
        {"/rel/a/start", 4101},  // relative target with query characters
        {"/abs", 4100},          // absolute target
        {"/host", 4102},         // the server checks the Host header
        {"/barelf", 4103},       // head with bare line feeds, last line unterminated
        {"/nolength", 4104},     // no Content-Length: the close ends the document
    };
    for (const Ok& c : oks) {
        EXPECT_EQ(read_conf(base + c.path), 0) << c.path << ": " << last_error();
        EXPECT_EQ(t->wmon_config().port, c.port) << c.path;
    }

    struct Bad {
        const char* path;
        const char* text;
    };
    const Bad bads[] = {
        {"/noloc", "[URL redirect, but no Location header]"},
        {"/other-scheme", "[malformed URL in redirect <https://127.0.0.1/x>]"},
        {"/truncated", "[document truncated: 18 of 1000 bytes received]"},
        {"/reset", "[connection lost after 18 bytes of the document]"},
        {"/stall", "[timed out waiting for response]"},
    };
    for (const Bad& c : bads) {
        EXPECT_EQ(read_conf(base + c.path), -1) << c.path;
        EXPECT_EQ(t->error(), TAVO::ECONF) << c.path;
        std::string msg = last_error();
        EXPECT_NE(msg.find(base + c.path), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
    }
}

TEST_F(CfgStrmTest, HttpUrlsAndLocations)
{
    const char* malformed[] = {"http://127.0.0.1", "http://127.0.0.1:80", "http://127.0.0.1:99999/x",
                               "http://127.0.0.1:/x", "http://bad_host/x", "http://h/a b"};
    for (const char* url : malformed) {
        TAVOCfgHTTPStrm s(url);
        EXPECT_EQ(s.open(), -1) << url;
        EXPECT_EQ(last_error(), "malformed URL") << url;
    }
    TAVOCfgHTTPStrm s("http://999.1.1.1/x");
    EXPECT_EQ(s.open(), -1);
    EXPECT_EQ(last_error(), "could not resolve 999.1.1.1");

    // Nothing listens on a fresh port: the connection failure is reported.
    std::string refused = "http://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/x";
    EXPECT_EQ(read_conf(refused), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ECONF);
    EXPECT_EQ(last_error().rfind("error opening config file " + refused, 0), 0u);

    struct Case {
        const char* base;
        const char* loc;
        const char* want;
    };
    const Case cases[] = {
        {"http://h:81/a/b", "c", "http://h:81/a/c"},
        {"http://h/a/b?q=1", "c?d=%20_&e", "http://h/a/c?d=%20_&e"},
        {"http://h/a/b", "/x/y", "http://h/x/y"},
        {"http://h/a/b", "?z", "http://h/a/b?z"},
        {"http://h/a/b", "//k:8/p", "http://k:8/p"},
        {"http://h/a/b", "http://o/p#frag", "http://o/p"},
    };
    for (const Case& c : cases) {
        char out[256];
        ASSERT_EQ(TAVOCfgHTTPStrm::resolve_location(c.base, c.loc, out, sizeof out), 0) << c.loc;
        EXPECT_STREQ(out, c.want);
    }
    char out[256];
    EXPECT_EQ(TAVOCfgHTTPStrm::resolve_location("http://h/", "a b", out, sizeof out), -1);
    EXPECT_EQ(TAVOCfgHTTPStrm::resolve_location("http://h/", "ftp://x/", out, sizeof out), -1);
    EXPECT_EQ(TAVOCfgHTTPStrm::resolve_location("http://h/", std::string(300, 'a').c_str(), out,
                                                sizeof out),
              -1);
}

// ------------------------------------------------------------------ TFTP

class TftpdTest : public CfgStrmTest {
protected:
    void SetUp() override
    {
        CfgStrmTest::SetUp();
        if (!corvane_test::have_program("in.tftpd") || getuid() != 0)
            GTEST_SKIP() << "in.tftpd (as root) missing";
    }

    void start_tftpd()
    {
        m_port = free_port(SOCK_DGRAM);
        ASSERT_TRUE(m_srv.start({"in.tftpd", "-L", "-s", m_dir, "-a",
                                 "127.0.0.1:" + std::to_string(m_port)}));
        ASSERT_TRUE(wait_bound(SOCK_DGRAM, m_port));
    }

    std::string url(const std::string& file)
    {
        return "tftp://127.0.0.1:" + std::to_string(m_port) + "/" + file;
    }

    Server m_srv;
    int m_port = 0;
};

TEST_F(TftpdTest, BlockBoundariesMatchTheFilesAndTheTftpClient)
{
    start_tftpd();
    bool have_client = corvane_test::have_program("tftp");
    for (size_t size : {0, 100, 511, 512, 513, 1024, 1500}) {
        std::string name = "f" + std::to_string(size);
        std::string text = make_text(size);
        write_file(m_dir + "/" + name, text);
        TAVOCfgTFTPStrm s(url(name).c_str());
        std::string got;
        ASSERT_EQ(fetch(s, &got), 0) << name << ": " << last_error();
        EXPECT_EQ(got, text) << name;
        if (have_client) {
            std::string copy = m_dir + "/copy";
            corvane_test::run("cd " + m_dir + " && timeout 10 tftp -m binary 127.0.0.1 " +
                              std::to_string(m_port) + " -c get " + name + " copy");
            EXPECT_EQ(read_file(copy), got) << name;
        }
    }

    write_file(m_dir + "/pgm.conf", "monitor_port\n4400\nlogrotate 0");
    EXPECT_EQ(read_conf(url("pgm.conf")), 0) << last_error();
    EXPECT_EQ(TAVO::instance()->wmon_config().port, 4400);

    EXPECT_EQ(read_conf(url("missing.conf")), -1);
    EXPECT_EQ(last_error(),
              "error opening config file " + url("missing.conf") + " [TFTP server returned error (1: File not found)]");
}

TEST_F(TftpdTest, FilesBeyondTheBlockNumberRangeFail)
{
    start_tftpd();
    // 65535 full blocks, then more: the block number would wrap.
    std::string line(511, 'x');
    line += '\n';
    {
        std::ofstream f(m_dir + "/huge", std::ios::binary);
        for (int i = 0; i < 65535; ++i)
            f << line;
        f << "tail\n";
    }
    chmod((m_dir + "/huge").c_str(), 0644);
    TAVOCfgTFTPStrm s(url("huge").c_str());
    ASSERT_EQ(s.open(), 0) << last_error();
    char buf[600];
    long lines = 0;
    while (s.strm_gets(buf, sizeof buf))
        ++lines;
    EXPECT_EQ(lines, 65535);
    EXPECT_EQ(s.read_failed(), 1);
    EXPECT_EQ(last_error(), "TFTP file longer than 65535 blocks");
}

TEST_F(CfgStrmTest, TftpMisbehavingServers)
{
    if (!corvane_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    int port = 0;
    Server srv;
    ASSERT_TRUE(srv.start({"python3", kScripts + "tftp_script_server.py"}, &port));
    std::string base = "tftp://127.0.0.1:" + std::to_string(port) + "/";
    const std::string full = ("monitor_port 4200\n" + std::string(511, '#')).substr(0, 511) + "\n";

    // Recoverable: stray or runt datagrams, a repeated block.
    for (const char* name : {"stray", "midshort", "dup", "shortfirst"}) {
        TAVOCfgTFTPStrm s((base + name).c_str());
        std::string got;
        EXPECT_EQ(fetch(s, &got), 0) << name << ": " << last_error();
        EXPECT_EQ(got, full + "logrotate 0\n") << name;
    }

    struct Bad {
        const char* name;
        const char* text;
    };
    const Bad bads[] = {
        {"firstonly", "[timed out waiting for TFTP block 2]"},
        {"miderror", "[TFTP server returned error (0: disk gone)]"},
        {"badblk", "[TFTP server returned bad blknum (5)]"},
        {"badop", "[TFTP server returned bad opcode (9)]"},
    };
    for (const Bad& c : bads) {
        EXPECT_EQ(read_conf(base + c.name), -1) << c.name;
        EXPECT_EQ(TAVO::instance()->error(), TAVO::ECONF) << c.name;
        std::string msg = last_error();
        EXPECT_EQ(msg.rfind("error reading config file " + base + c.name, 0), 0u) << msg;
        EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
    }

    // An error text without its terminating zero ends at the datagram's end.
    EXPECT_EQ(read_conf(base + "errnonul"), -1);
    EXPECT_EQ(last_error(), "error opening config file " + base +
                                "errnonul [TFTP server returned error (2: Access violation)]");

    TAVOCfgTFTPStrm bad("tftp://127.0.0.1");
    EXPECT_EQ(bad.open(), -1);
    EXPECT_EQ(last_error(), "malformed URL");
}

} // namespace
