// PMFPSender in a running engine: the sample plug-in's message limit, and plug-in faults that leave nothing open.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "pmfp_support.h"

namespace {

const unsigned int GRP = 0xEF010203; // 239.1.2.3

class PmfpSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        PGMEngine* e = PGMEngine::instance();
        if (!e->inited()) {
            ASSERT_EQ(e->init(nullptr), 0) << e->errmsg();
        }
    }
    void TearDown() override { PMFPPluginCtl::instance()->unload(); }

    std::string errmsg() { return PMFPPluginCtl::instance()->errmsg(); }
};

// The faulty plug-in's count of open contexts.
int open_contexts(const std::string& path)
{
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return -1;
    auto fn = reinterpret_cast<int (*)()>(dlsym(h, "faulty_open_contexts"));
    int n = fn != nullptr ? fn() : -1;
    dlclose(h);
    return n;
}

} // namespace

// The sample plug-in leaves room for its header: a message of exactly
// max_msg_len goes (also gathered from pieces), one byte more is refused.
TEST_F(PmfpSenderTest, SamplePluginMessageLimit)
{
    std::string why;
    ASSERT_TRUE(corvane_pmfp::use_plugin(corvane_pmfp::sample_plugin(), &why)) << why;
    PMFPSender snd("level=1");
    ASSERT_EQ(snd.init(0, 7600, GRP), 0) << snd.errmsg();
    EXPECT_EQ(snd.use_plugin(), 1);
    ASSERT_EQ(snd.max_msg_len(), 1412u);
    std::vector<char> msg(1413, 'q');
    EXPECT_EQ(snd.pmfp_send(msg.data(), 1412), 0) << snd.errmsg();
    struct iovec iov[2] = {{msg.data(), 700}, {msg.data(), 713}};
    EXPECT_EQ(snd.pmfp_sendv(iov, 2), -1);
    EXPECT_EQ(snd.error(), PGM_ENOTVAL);
    EXPECT_STREQ(snd.errmsg(), "Send length too big");
    iov[1].iov_len = 712;
    EXPECT_EQ(snd.pmfp_sendv(iov, 2), 0) << snd.errmsg();
}

// A plug-in asking for inputs no message can carry, and a session that
// fails to start, leave neither a session nor a plug-in context behind. An
// oversize output and an unterminated error text fail the send cleanly.
TEST_F(PmfpSenderTest, PluginFaultsLeaveNothingOpen)
{
    std::string why;
    std::string path = corvane_pmfp::faulty_plugin("", &why);
    ASSERT_FALSE(path.empty()) << why;
    ASSERT_TRUE(corvane_pmfp::use_plugin(path, &why)) << why;

    PMFPSender big("big_msg");
    EXPECT_EQ(big.init(0, 7600, GRP), -1);
    EXPECT_EQ(big.error(), PGM_ENOTVAL);
    EXPECT_EQ(std::string(big.errmsg()),
              "PMFP new error: plug-in limits max_msg_len 100000, max_out_len 1420 exceed src_mtu 1420");
    EXPECT_EQ(big.get_tsi(), nullptr);
    EXPECT_EQ(big.use_plugin(), 0);
    EXPECT_EQ(open_contexts(path), 0);

    PMFPSender unicast("");
    EXPECT_EQ(unicast.init(0, 7600, 0x0A000001), -1);
    EXPECT_STREQ(unicast.errmsg(), "grp must be an IP multicast address");
    EXPECT_EQ(open_contexts(path), 0);

    {
        PMFPSender over("oversize");
        ASSERT_EQ(over.init(0, 7600, GRP), 0) << over.errmsg();
        EXPECT_EQ(open_contexts(path), 1);
        EXPECT_EQ(over.pmfp_send("hello", 5), -1);
        EXPECT_EQ(over.error(), PGM_EDL);
        EXPECT_STREQ(over.errmsg(), "PMFP send error: PMFP function [pmfp_send] returned 1421 bytes for a buffer of 1420");
    }
    EXPECT_EQ(open_contexts(path), 0);

    PMFPSender unterminated("unterminated");
    ASSERT_EQ(unterminated.init(0, 7600, GRP), 0) << unterminated.errmsg();
    EXPECT_EQ(unterminated.pmfp_send("hello", 5), -1);
    // The plug-in's text, cut at its buffer's end (and at the framework's own
    // error buffer), with nothing read beyond it.
    std::string text = unterminated.errmsg();
    EXPECT_EQ(text.substr(0, 22), "PMFP send error: xxxxx");
    EXPECT_EQ(text.find_first_not_of('x', 17), std::string::npos);
    EXPECT_LE(text.size(), 17u + PMFP_ERR_LEN - 1);
}
