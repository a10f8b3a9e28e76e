// PMFPPluginCtl: refused loads, missing optional entries, and what a plug-in may not write.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "pmfp_support.h"

using corvane_pmfp::faulty_plugin;
using corvane_pmfp::use_plugin;

namespace {

std::vector<std::string> g_log;

void collect(const char* line) { g_log.push_back(line); }

const pmfp_tsi_t TSI = {1000, 7500, {10, 200, 0, 1, 0, 0}};

struct Buf {
    char data[PMFP_ERR_LEN];
    pmfp_buffer_t b;
    explicit Buf(unsigned int cap = PMFP_ERR_LEN) : b{data, cap} { data[0] = 0; }
};

class PluginCtlTest : public ::testing::Test {
protected:
    void TearDown() override { PMFPPluginCtl::instance()->unload(); }
};

} // namespace

// An empty name, a missing library and a missing required entry each fail
// the load with the framework's error; nothing is left loaded, and calls
// then say which entry is missing.
TEST_F(PluginCtlTest, RefusesWhatItCannotLoad)
{
    PMFPPluginCtl* ctl = PMFPPluginCtl::instance();
    ctl->init("");
    EXPECT_EQ(ctl->load(), -1);
    EXPECT_EQ(ctl->error(), PGM_ESTATE);
    EXPECT_STREQ(ctl->errmsg(), "PMFPPluginCtl does not have plugin filename");

    ctl->init("libcorvane-no-such-plugin.so");
    EXPECT_EQ(ctl->load(), -1);
    EXPECT_EQ(ctl->error(), PGM_EDL);
    EXPECT_NE(std::string(ctl->errmsg()).find("DLL LoadLibrary: errno("), std::string::npos) << ctl->errmsg();
    EXPECT_NE(std::string(ctl->errmsg()).find("libcorvane-no-such-plugin.so"), std::string::npos);

    std::string why;
    std::string no_send = faulty_plugin("-DNO_SEND", &why);
    ASSERT_FALSE(no_send.empty()) << why;
    ctl->init(no_send.c_str());
    EXPECT_EQ(ctl->load(), -1);
    EXPECT_EQ(ctl->error(), PGM_EDL);
    EXPECT_NE(std::string(ctl->errmsg()).find("DLL GetProcAddress:errno("), std::string::npos) << ctl->errmsg();
    EXPECT_NE(std::string(ctl->errmsg()).find("pmfp_send"), std::string::npos);
    EXPECT_EQ(ctl->loaded(), 0);

    Buf in, out, err;
    EXPECT_EQ(ctl->pmfp_new(&TSI, 0, "", nullptr, &err.b), -1);
    EXPECT_STREQ(err.data, "PMFP function [pmfp_new] not loaded\n");
    EXPECT_EQ(ctl->pmfp_send(&TSI, &in.b, &out.b, &err.b), -1);
    EXPECT_STREQ(err.data, "PMFP function [pmfp_send] not loaded\n");
}

// A plug-in without the advertisement entries loads with one warning per
// entry. An output length beyond the capacity handed in is a failure, and an
// error text without its NUL is cut at the buffer's end.
TEST_F(PluginCtlTest, LoadsWithoutAdvertisementsAndBoundsWhatThePluginWrites)
{
    std::string why;
    std::string path = faulty_plugin("", &why);
    ASSERT_FALSE(path.empty()) << why;
    TAVO::instance()->open_logfile(collect);
    g_log.clear();
    ASSERT_TRUE(use_plugin(path, &why)) << why;
    TAVO::instance()->open_logfile(static_cast<tavo_logcb_t>(nullptr));
    int warnings = 0;
    for (const std::string& l : g_log)
        warnings += l.find("PMFP warning: could not load function [pmfp_") != std::string::npos;
    EXPECT_EQ(warnings, 4);

    PMFPPluginCtl* ctl = PMFPPluginCtl::instance();
    Buf in, out(16), err;
    memcpy(in.data, "12345678", 8);
    in.b.len = 8;
    EXPECT_EQ(ctl->pmfp_send_advertisement(&in.b, &out.b, &err.b), -1);
    EXPECT_STREQ(err.data, "PMFP function [pmfp_send_advertisement] not loaded\n");

    pmfp_params_t params = {0, 1420, 1420};
    ASSERT_EQ(ctl->pmfp_new(&TSI, 0, "oversize", &params, &err.b), 0);
    EXPECT_EQ(ctl->pmfp_send(&TSI, &in.b, &out.b, &err.b), -1);
    EXPECT_STREQ(err.data, "PMFP function [pmfp_send] returned 17 bytes for a buffer of 16");
    EXPECT_EQ(out.b.len, 0u);
    ASSERT_EQ(ctl->pmfp_destroy(&TSI, &err.b), 0);

    ASSERT_EQ(ctl->pmfp_new(&TSI, 0, "unterminated", &params, &err.b), 0);
    out.b.len = 16;
    EXPECT_EQ(ctl->pmfp_send(&TSI, &in.b, &out.b, &err.b), -1);
    EXPECT_EQ(strlen(err.data), PMFP_ERR_LEN - 1u);
    EXPECT_EQ(ctl->pmfp_destroy(&TSI, &err.b), 0);
}
