// Tests of TAVOParser (word syntax) and TAVOConfParser / TAVO::read_conffile (common keywords).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tavo.h"
#include "tavopars.h"

namespace {

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/conf_parser_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        TAVOConfParser::clear_modules();
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = m_dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }

    // Every word of a text with the line it was read on.
    std::vector<std::pair<std::string, int>> words(const std::string& text)
    {
        std::vector<std::pair<std::string, int>> out;
        TAVOParser p;
        EXPECT_EQ(p.open(write("words.conf", text).c_str()), 0);
        while (const char* w = p.next_word())
            out.emplace_back(w, p.lineno());
        EXPECT_EQ(p.failed(), 0);
        return out;
    }

    int read_conf(const std::string& text)
    {
        return TAVO::instance()->read_conffile(write("pgm.conf", text).c_str());
    }

    std::string m_dir;
};

using Words = std::vector<std::pair<std::string, int>>;

TEST_F(ParserTest, WordsCommentsAndQuotes)
{
    EXPECT_EQ(words("# only a comment\n\n   \t\r\n"), Words{});
    EXPECT_EQ(words("a b\t c # comment here\n"
                    "  \"two words # not a comment\" x#y\n"
                    "\"glued\"#comment\n"
                    "last"),
              (Words{{"a", 1}, {"b", 1}, {"c", 1}, {"\"two words # not a comment\"", 2},
                     {"x#y", 2}, {"\"glued\"", 3}, {"last", 4}}));
    // Windows line ends, an unterminated quote, a quote glued to more text.
    EXPECT_EQ(words("k v\r\n\"open ended\r\n\"q\"rest z\n"),
              (Words{{"k", 1}, {"v", 1}, {"\"open ended", 2}, {"\"q\"rest", 3}, {"z", 3}}));
    // A word or an unterminated quote at the very end of the input.
    EXPECT_EQ(words("end"), (Words{{"end", 1}}));
    EXPECT_EQ(words("x \"unterminated"), (Words{{"x", 1}, {"\"unterminated", 1}}));

    EXPECT_EQ(TAVOParser::is_quoted("\"a\""), 1);
    EXPECT_EQ(TAVOParser::is_quoted("\"\""), 1);
    EXPECT_EQ(TAVOParser::is_quoted("\""), 0);
    EXPECT_EQ(TAVOParser::is_quoted("\"a"), 0);
}

TEST_F(ParserTest, LongLinesAreWholeOrRejected)
{
    // Exactly 1023 characters fit, with and without a line end.
    std::string fits(1021, 'w');
    EXPECT_EQ(words("a " + fits + "\nb"), (Words{{"a", 1}, {fits, 1}, {"b", 2}}));
    EXPECT_EQ(words("a " + fits), (Words{{"a", 1}, {fits, 1}}));

    // A 2000-character quoted word is refused, not split into two words.
    std::string big = "\"" + std::string(1998, 'q') + "\"";
    TAVOParser p;
    ASSERT_EQ(p.open(write("long.conf", "first\nlogfile " + big + "\n").c_str()), 0);
    EXPECT_STREQ(p.next_word(), "first");
    EXPECT_EQ(p.next_word(), nullptr);
    EXPECT_EQ(p.failed(), 1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EPARSE);
    EXPECT_NE(std::string(TAVO::instance()->errmsg()).find("line 2"), std::string::npos);

    EXPECT_EQ(read_conf("monitor_port 1\nlogfile " + big + "\n"), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EPARSE);
    EXPECT_NE(std::string(TAVO::instance()->errmsg()).find("line 2"), std::string::npos);
}

TEST_F(ParserTest, OpenFailuresNameTheFile)
{
    std::string missing = m_dir + "/missing.conf";
    EXPECT_EQ(TAVO::instance()->read_conffile(missing.c_str()), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ECONF);
    EXPECT_EQ(std::string(TAVO::instance()->errmsg()),
              "error opening config file " + missing + " [No such file or directory]");

    // "file://" names the same file.
    std::string path = write("plain.conf", "monitor_port 3333\n");
    EXPECT_EQ(TAVO::instance()->read_conffile(("file://" + path).c_str()), 0);
    EXPECT_EQ(TAVO::instance()->wmon_config().port, 3333);
}

TEST_F(ParserTest, ReadErrorIsNotEndOfFile)
{
    // A directory opens as a C stream but every read fails.
    EXPECT_EQ(TAVO::instance()->read_conffile(m_dir.c_str()), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ECONF);
    std::string msg = TAVO::instance()->errmsg();
    EXPECT_NE(msg.find("error reading config file " + m_dir), std::string::npos) << msg;
}

TEST_F(ParserTest, CommonKeywordsReachTheFramework)
{
    TAVO* t = TAVO::instance();
    std::string log = m_dir + "/run_1.log";
    ASSERT_EQ(read_conf("# framework settings\n"
                        "logfile \"" + log + "\"   # the operational log\n"
                        "logrotate 5000\n"
                        "monitor_port\n"
                        "  4001\n"
                        "monitor_iface 127.0.0.1\n"
                        "monitor_auth \"admin_1\" \"pa-ss+!@#$%^&*\"\n"
                        "effective_username nobody effective_groupname nogroup"),
              0)
        << t->errmsg();
    EXPECT_STREQ(t->logfilename(), log.c_str());
    EXPECT_EQ(access(log.c_str(), F_OK), 0);
    EXPECT_EQ(t->logmgr().rotate_max_sz(), 5000u);
    EXPECT_EQ(t->wmon_config().port, 4001);
    EXPECT_EQ(t->wmon_config().iface, 0x7f000001u);
    EXPECT_STREQ(t->wmon_config().username, "admin_1");
    EXPECT_STREQ(t->wmon_config().password, "pa-ss+!@#$%^&*");

    // 0 stops the size checks; the monitor can be switched off.
    ASSERT_EQ(read_conf("logrotate 0 monitor_port 0"), 0);
    EXPECT_EQ(t->logmgr().rotate_max_sz(), 0u);
    EXPECT_EQ(t->wmon_config().port, 0);

    // A "#" inside the quotes belongs to the word but ends the name.
    std::string cut = m_dir + "/cut";
    ASSERT_EQ(read_conf("logfile \"" + cut + "#1.log\"\n"), 0);
    EXPECT_STREQ(t->logfilename(), cut.c_str());

    // A size limit read before any log file applies once the file opens.
    t->logmgr().close();
    ASSERT_EQ(read_conf("logrotate 7000\nlogfile \"" + log + "\"\n"), 0);
    EXPECT_EQ(t->logmgr().rotate_max_sz(), 7000u);
    EXPECT_EQ(TAVOConfParser::pending_logrotate(), -1);

    // A log file that cannot be opened: the handler's own error stands.
    EXPECT_EQ(read_conf("logfile \"" + m_dir + "/no/such/dir.log\"\n"), -1);
    EXPECT_EQ(t->error(), TAVO::ECONF);
    EXPECT_NE(std::string(t->errmsg()).find("could not open logfile"), std::string::npos);
}

TEST_F(ParserTest, SyntaxErrorsNameTheirLine)
{
    struct Case {
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"monitor_port 1\nbogus_keyword 3\n", 2},
        {"Monitor_port 1\n", 1},                       // keywords are case-sensitive
        {"\n\nlogfile pgm.log\n", 3},                  // the name must be quoted
        {"logfile \"\"\n", 1},                         // nothing to scan
        {"logfile \"#x\"\n", 1},                       // nothing before the "#"
        {"logrotate\n-5\n", 2},                        // the value's line is reported
        {"logrotate 12abc\n", 1},
        {"monitor_port\n\n70000\n", 3},                // no silent wrap to 4464
        {"monitor_port -1\n", 1},
        {"monitor_iface 255.255.255.255\n", 1},
        {"monitor_iface 10.1\n", 1},
        {"monitor_auth \"-user\" \"pw\"\n", 1},
        {"monitor_auth \"user\"\n", 1},                // missing password at end of input
        {"module bad-name \"lib.so\" {\n}\n", 1},
        {"module stats \"lib.so\" oops\n", 1},
        {"module stats\n\"lib.so\"", 2},               // no "{" before the end
        {"effective_username", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_conf(c.text), -1) << c.text;
        EXPECT_EQ(TAVO::instance()->error(), TAVO::EPARSE) << c.text;
        EXPECT_EQ(std::string(TAVO::instance()->errmsg()),
                  "error in parsing config file, line " + std::to_string(c.line))
            << c.text;
    }
    // Settings made before the error stay.
    EXPECT_EQ(read_conf("monitor_port 1234\nmonitor_port 99999\n"), -1);
    EXPECT_EQ(TAVO::instance()->wmon_config().port, 1234);
}

TEST_F(ParserTest, ModulesAreRecordedAndLoaded)
{
    // Without an installed loader the framework loads the library: a missing
    // one stops the reading with its loader error, the module still recorded.
    ASSERT_EQ(read_conf("module stats_2 \"/opt/mods/lib_stats.so\"\n"
                        "{\n"
                        "  anything goes { nested } here\n"
                        "}\n"
                        "monitor_port 4321\n"),
              -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EDL);
    ASSERT_EQ(TAVOConfParser::module_count(), 1);
    EXPECT_STREQ(TAVOConfParser::module_at(0)->name, "stats_2");
    EXPECT_STREQ(TAVOConfParser::module_at(0)->file, "/opt/mods/lib_stats.so");
    EXPECT_EQ(TAVOConfParser::module_at(0)->lineno, 2);

    // An installed loader reads the block itself and decides the result.
    static std::string seen;
    TAVOConfParser::module_loader([](const char* name, const char*, TAVOParser& p) {
        seen = name;
        const char* w;
        while ((w = p.next_word()) && std::string(w) != "}")
            seen += std::string(" ") + w;
        return seen == "m x" ? 0 : -2;
    });
    EXPECT_EQ(read_conf("module m \"f.so\" { x }"), 0);
    EXPECT_EQ(seen, "m x");
    EXPECT_EQ(read_conf("module m \"f.so\" { y }"), -1);
    TAVOConfParser::module_loader(nullptr);
    EXPECT_EQ(TAVOConfParser::module_count(), 3);
}

} // namespace
