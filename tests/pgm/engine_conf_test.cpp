// Tests of PGMEngine::read_conffile: engine keywords, parameter blocks, errors and HTTP sources.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfgstrm.h"
#include "netns.h"
#include "server.h"
#include "pgmengin.h"
#include "tavo.h"

namespace {

PGMEngine* eng()
{
    return PGMEngine::instance();
}

std::string last_error()
{
    return eng()->errmsg();
}

unsigned int param(const char* name)
{
    unsigned int v = 0;
    EXPECT_EQ(eng()->get_param_default(name, v), 0) << name << ": " << last_error();
    return v;
}

using Server = corvane_test::ServerProcess;

int free_tcp_port() { return corvane_test::free_loopback_port(SOCK_STREAM); }

bool wait_listening(int port) { return corvane_test::wait_bound(SOCK_STREAM, port); }

class EngineConfTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TAVOCfgStrm::read_wait_ms(1000); }

    void SetUp() override
    {
        char tmpl[] = "/tmp/engine_conf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        // Known starting defaults for the values the tests look at.
        ASSERT_EQ(eng()->set_param_default("src_mtu", 1420u), 0) << last_error();
        ASSERT_EQ(eng()->set_param_default("accept_port", 3056u), 0);
        ASSERT_EQ(eng()->set_param_default("accept_interface", 0u), 0);
        eng()->wmon_config().port = 3057;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    // Writes text to a file in the test folder and reads it as configuration.
    int read_text(const std::string& text, const std::string& name = "pgm.conf")
    {
        std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), 0644);
        return eng()->read_conffile(path.c_str());
    }

    void expect_error(int code, const std::string& text)
    {
        EXPECT_EQ(eng()->error(), code);
        EXPECT_EQ(last_error(), text);
    }

    std::string m_dir;
};

// ------------------------------------------------------------ syntax

TEST_F(EngineConfTest, EmptyAndCommentOnlyFilesSucceed)
{
    EXPECT_EQ(read_text(""), 0) << last_error();
    EXPECT_EQ(read_text("\n\n   \t\r\n"), 0) << last_error();
    EXPECT_EQ(read_text("# only a comment\n  # another\n"), 0) << last_error();
    EXPECT_EQ(param("src_mtu"), 1420u);
}

TEST_F(EngineConfTest, ModuleBlockSetsDefaultsAndResetsTheAcceptPort)
{
    ASSERT_EQ(eng()->set_param_default("accept_port", 4000u), 0);
    ASSERT_EQ(read_text("module pgm \"pgm.dll\" {\n  src_mtu 1400\n}\n"), 0) << last_error();
    EXPECT_EQ(param("src_mtu"), 1400u);
    EXPECT_EQ(eng()->accept_port(), 3056);
    EXPECT_EQ(eng()->accept_iface(), 0u);

    // Given pairs are kept; the block may span lines freely, and the pair
    // named "pgm" is skipped.
    ASSERT_EQ(read_text("module\npgm\n\"x.so\"\n{ accept_port 4001 accept_interface 10.1.2.3\n"
                        "pgm whatever source_mtu_size 1300 rcv_nak_rpt_ivl 250 }"),
              0)
        << last_error();
    EXPECT_EQ(eng()->accept_port(), 4001);
    EXPECT_EQ(eng()->accept_iface(), 0x0a010203u);
    EXPECT_EQ(param("src_mtu"), 1300u);
    EXPECT_EQ(param("rcv_nak_rpt_ivl"), 250u);
}

TEST_F(EngineConfTest, RejectedParameterNamesTheVariableLineAndValue)
{
    EXPECT_EQ(read_text("# mtu\nmodule pgm \"pgm.dll\" {\n src_mtu 1400\n src_mtu 2000\n}\n"), -1);
    expect_error(TAVO::ECONF, "configuration variable 'src_mtu', line 4, could not be set to 2000");
    // The first error stops the reading; earlier pairs stay applied.
    EXPECT_EQ(param("src_mtu"), 1400u);

    EXPECT_EQ(read_text("module pgm \"pgm.dll\" {\n no_such_name 1\n}\n"), -1);
    expect_error(TAVO::ECONF, "configuration variable 'no_such_name', line 2, could not be set to 1");

    EXPECT_EQ(read_text("module pgm \"pgm.dll\" {\n accept_port 0\n}\n"), -1);
    expect_error(TAVO::ECONF, "configuration variable 'accept_port',line 2, could not be set to 0");
    EXPECT_EQ(read_text("module pgm \"pgm.dll\" {\n accept_port x\n}\n"), -1);
    expect_error(TAVO::ECONF, "configuration variable 'accept_port',line 2, could not be set to x");

    EXPECT_EQ(read_text("module pgm \"pgm.dll\" {\n accept_interface 255.255.255.255\n}\n"), -1);
    expect_error(TAVO::ECONF,
                 "configuration variable 'accept_interface', line 2, could not be set to 255.255.255.255");
    EXPECT_EQ(read_text("module pgm \"pgm.dll\" {\n accept_interface 10.1\n}\n"), -1);
    EXPECT_EQ(eng()->error(), TAVO::ECONF);
}

TEST_F(EngineConfTest, SyntaxErrorsReportTheLineOfTheOffendingWord)
{
    EXPECT_EQ(read_text("\nsrc_mtu 1400\n"), -1);
    expect_error(TAVO::EPARSE, "error in parsing config file, line 2");

    // Top-level keywords are case-sensitive; names in a block are not.
    EXPECT_EQ(read_text("Monitor_port 10\n"), -1);
    expect_error(TAVO::EPARSE, "error in parsing config file, line 1");
    EXPECT_EQ(read_text("MODULE pgm \"pgm.dll\" { }\n"), -1);
    EXPECT_EQ(eng()->error(), TAVO::EPARSE);
    ASSERT_EQ(read_text("module pgm \"pgm.dll\" {\n SRC_MTU 1200\n Accept_Port 4002\n}\n"), 0)
        << last_error();
    EXPECT_EQ(param("src_mtu"), 1200u);
    EXPECT_EQ(eng()->accept_port(), 4002);

    // A value on the next line is accepted; a bad one is reported on its line.
    ASSERT_EQ(read_text("monitor_port\n4400\n"), 0) << last_error();
    EXPECT_EQ(eng()->wmon_config().port, 4400);
    EXPECT_EQ(read_text("monitor_port\n\n44x\n"), -1);
    expect_error(TAVO::EPARSE, "error in parsing config file, line 3");

    const char* bad[] = {
        "logfile pgm.log\n",                        // not quoted
        "logfile \"#x\"\n",                         // nothing of the name set
        "logrotate -1\n",
        "logrotate ten\n",
        "module bad-name \"pgm.dll\" { }\n",
        "module pgm pgm.dll { }\n",
        "module pgm \"pgm.dll\" src_mtu 1400 }\n",  // no "{"
        "monitor_auth \" admin\" \"pw\"\n",  // nothing of the user set
        "monitor_auth \"user\" pw\n",
        "monitor_iface 255.255.255.255\n",
        "monitor_iface host\n",
    };
    for (const char* text : bad) {
        EXPECT_EQ(read_text(text), -1) << text;
        EXPECT_EQ(eng()->error(), TAVO::EPARSE) << text;
    }
}

TEST_F(EngineConfTest, InputEndingBeforeAValueOrTheBlockEndFails)
{
    const char* cut[] = {
        "logfile",
        "logrotate\n",
        "monitor_port",
        "monitor_auth \"user\"",
        "effective_username",
        "module",
        "module pgm \"pgm.dll\"",
        "module pgm \"pgm.dll\" {\n src_mtu 1400\n",  // block never closed
        "module pgm \"pgm.dll\" {\n src_mtu",         // name without a value
    };
    for (const char* text : cut) {
        EXPECT_EQ(read_text(text), -1) << text;
        EXPECT_EQ(eng()->error(), TAVO::EPARSE) << text;
    }
}

TEST_F(EngineConfTest, MonitorKeywordsAndIgnoredWords)
{
    ASSERT_EQ(read_text("logfile \"/var/log/pgm.log\" # the engine opens its own\n"
                        "logrotate 100000\n"
                        "monitor_auth \"admin_1\" \"s3-cr+t!@#$%^&*\"\n"
                        "monitor_iface 127.0.0.1\n"
                        "effective_username nobody effective_groupname nogroup\n"
                        "monitor_port 0\n"),
              0)
        << last_error();
    tavo_wmon_config_t& cfg = eng()->wmon_config();
    EXPECT_STREQ(cfg.username, "admin_1");
    EXPECT_STREQ(cfg.password, "s3-cr+t!@#$%^&*");
    EXPECT_EQ(cfg.iface, 0x7f000001u);
    EXPECT_EQ(cfg.port, 0);

    ASSERT_EQ(read_text("monitor_port 65535\n"), 0);
    EXPECT_EQ(cfg.port, 65535);
    // Out of range is refused, not cut to 16 bits; the old port stays.
    for (const char* text : {"monitor_port 70000\n", "monitor_port 65536\n", "monitor_port -1\n"}) {
        EXPECT_EQ(read_text(text), -1) << text;
        expect_error(TAVO::EPARSE, "error in parsing config file, line 1");
        EXPECT_EQ(cfg.port, 65535);
    }
}

TEST_F(EngineConfTest, EngineWideNamesInABlock)
{
    ASSERT_EQ(read_text("module pgm \"pgm.dll\" {\n"
                        " rawip_sndbuf 256K\n"
                        " udp_encap 1\n"
                        " monitor_port 4500\n"
                        " snmp_port 1161\n"
                        "}\n"),
              0)
        << last_error();
    EXPECT_EQ(param("rawip_sndbuf"), 256u * 1024u);
    EXPECT_EQ(param("udp_encap_ucast_port"), 3055u);
    EXPECT_EQ(param("udp_encap_mcast_port"), 3056u);
    EXPECT_EQ(param("monitor_port"), 4500u);
    EXPECT_EQ(param("snmp_port"), 1161u);

    EXPECT_EQ(read_text("module pgm \"pgm.dll\" {\n monitor_port 70000\n}\n"), -1);
    expect_error(TAVO::ECONF, "configuration variable 'monitor_port', line 2, could not be set to 70000");
    EXPECT_EQ(param("monitor_port"), 4500u);

    ASSERT_EQ(eng()->set_param_default("udp_encap_ucast_port", 0u), 0);
    ASSERT_EQ(eng()->set_param_default("udp_encap_mcast_port", 0u), 0);
    ASSERT_EQ(eng()->set_param_default("rawip_sndbuf", "64K"), 0);
}

// ------------------------------------------------------------ sources

TEST_F(EngineConfTest, MissingSourcesAndTheDefaultName)
{
    std::string missing = m_dir + "/none.conf";
    EXPECT_EQ(eng()->read_conffile(missing.c_str()), -1);
    expect_error(TAVO::ECONF, "error opening config file " + missing + " [No such file or directory]");

    // No name means "pgm.conf" in the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    EXPECT_EQ(eng()->read_conffile(nullptr), -1);
    std::string none_err = last_error();
    {
        std::ofstream(m_dir + "/pgm.conf") << "monitor_port 4600\n";
    }
    int rc_null = eng()->read_conffile(nullptr);
    unsigned short port_null = eng()->wmon_config().port;
    eng()->wmon_config().port = 1;
    int rc_empty = eng()->read_conffile("");
    unsigned short port_empty = eng()->wmon_config().port;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(none_err, "error opening config file pgm.conf [No such file or directory]");
    EXPECT_EQ(rc_null, 0);
    EXPECT_EQ(port_null, 4600);
    EXPECT_EQ(rc_empty, 0);
    EXPECT_EQ(port_empty, 4600);
}

TEST_F(EngineConfTest, ReadsOverHttpAndFailsOnABrokenTransfer)
{
    if (!corvane_test::have_program("python3"))
        GTEST_SKIP() << "python3 missing";
    {
        std::ofstream(m_dir + "/engine.conf") << "# served over HTTP\n"
                                                 "monitor_port 4700\n"
                                                 "module pgm \"pgm.dll\" {\n"
                                                 "  src_mtu 1100\n"
                                                 "}\n";
    }
    chmod((m_dir + "/engine.conf").c_str(), 0644);
    int port = free_tcp_port();
    Server files;
    ASSERT_TRUE(files.start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", m_dir,
                             std::to_string(port)}));
    ASSERT_TRUE(wait_listening(port));
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    ASSERT_EQ(eng()->read_conffile((base + "/engine.conf").c_str()), 0) << last_error();
    EXPECT_EQ(eng()->wmon_config().port, 4700);
    EXPECT_EQ(param("src_mtu"), 1100u);

    EXPECT_EQ(eng()->read_conffile((base + "/absent.conf").c_str()), -1);
    expect_error(TAVO::ECONF, "error opening config file " + base + "/absent.conf [server returned HTTP code 404]");

    // A document that stops early or stalls must not pass for a complete
    // configuration, even though what arrived parses.
    Server scripted;
    int sport = 0;
    ASSERT_TRUE(scripted.start({"python3", std::string(CORVANE_SOURCE_DIR) + "/tests/data/conf/http_script_server.py"},
                               &sport));
    std::string sbase = "http://127.0.0.1:" + std::to_string(sport);
    for (const char* path : {"/truncated", "/stall"}) {
        std::string url = sbase + path;
        EXPECT_EQ(eng()->read_conffile(url.c_str()), -1) << path;
        EXPECT_EQ(eng()->error(), TAVO::ECONF) << path;
        EXPECT_NE(last_error().find(url), std::string::npos) << last_error();
    }
}

} // namespace
