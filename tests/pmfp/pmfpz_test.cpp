// The sample plug-in pmfpz through PMFPPluginCtl: found by its bare name, frames, CRC32C, configuration, advertisements.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "pmfp_support.h"
#include "../../pmfp/plugins/pmfpzcodec.h"

namespace {

const pmfp_tsi_t TSI = {1000, 7500, {10, 200, 0, 1, 0, 0}};
const pmfp_tsi_t TSI_STORE = {1001, 7500, {10, 200, 0, 1, 0, 0}};

struct Buf {
    std::vector<char> bytes;
    pmfp_buffer_t b;
    explicit Buf(unsigned int cap) : bytes(cap ? cap : 1), b{bytes.data(), cap} {}
    Buf(const std::vector<char>& v) : bytes(v), b{bytes.data(), (unsigned int)v.size()} {}
    std::vector<char> out() const { return std::vector<char>(bytes.begin(), bytes.begin() + b.len); }
    std::string text() const { return std::string(bytes.data(), b.len); }
};

std::vector<char> random_bytes(unsigned int n, uint32_t seed)
{
    std::vector<char> v(n);
    for (char& c : v) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        c = (char)seed;
    }
    return v;
}

class PmfpzTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bare name: found in libcorvane's own folder through its run path.
        std::string why;
        ASSERT_TRUE(corvane_pmfp::use_plugin("libpmfpz.so", &why)) << why;
        EXPECT_EQ(m_ctl->loaded(), 1);
    }
    void TearDown() override { m_ctl->unload(); }

    // pmfp_send then pmfp_recv of msg; the frame sent, with the round trip checked.
    std::vector<char> round_trip(const pmfp_tsi_t& tsi, const std::vector<char>& msg)
    {
        Buf in(msg), frame(1420), back(1502), err(PMFP_ERR_LEN);
        EXPECT_EQ(m_ctl->pmfp_send(&tsi, &in.b, &frame.b, &err.b), 0) << err.bytes.data();
        Buf fin(frame.out());
        EXPECT_EQ(m_ctl->pmfp_recv(&tsi, &fin.b, &back.b, &err.b), 0) << err.bytes.data();
        EXPECT_EQ(back.out(), msg);
        return frame.out();
    }
    // pmfp_recv of a frame that must be refused; the plug-in's reason.
    std::string refused(const std::vector<char>& frame, unsigned int cap = 1502)
    {
        Buf in(frame), out(cap), err(PMFP_ERR_LEN);
        EXPECT_EQ(m_ctl->pmfp_recv(&TSI, &in.b, &out.b, &err.b), -1);
        return err.bytes.data();
    }

    PMFPPluginCtl* m_ctl = PMFPPluginCtl::instance();
};

} // namespace

// One process holding both sides of two sessions: compressible messages
// shrink, incompressible ones travel stored, level 0 stores everything with
// the CRC32C check value of "123456789" in its header, and a frame that was
// altered, cut, or is bigger than the receiver's buffer is refused.
TEST_F(PmfpzTest, FramesRoundTripAndDamageIsRefused)
{
    Buf err(PMFP_ERR_LEN);
    pmfp_params_t snd = {0, 1420, 1420}, rcv = {0, 1500, 1500};
    ASSERT_EQ(m_ctl->pmfp_new(&TSI, PMFP_TYPE_SENDER, "level=6, min=16", &snd, &err.b), 0) << err.bytes.data();
    ASSERT_EQ(m_ctl->pmfp_new(&TSI, PMFP_TYPE_RECEIVER, "", &rcv, &err.b), 0);
    EXPECT_EQ(snd.use_plugin, 1);
    EXPECT_EQ(snd.max_msg_len, 1420u - PMFPZ_HDR_LEN);
    EXPECT_EQ(snd.max_out_len, 1420u);
    EXPECT_EQ(rcv.use_plugin, 1);

    std::vector<char> text(1412);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = "corvane reliable multicast "[i % 27];
    std::vector<char> zipped = round_trip(TSI, text);
    EXPECT_LT(zipped.size(), 200u);
    EXPECT_EQ(zipped[1], (char)PMFPZ_ALG_DEFLATE);
    std::vector<char> noise = round_trip(TSI, random_bytes(1412, 7));
    EXPECT_EQ(noise.size(), 1420u);
    EXPECT_EQ(noise[1], (char)PMFPZ_ALG_STORED);
    round_trip(TSI, std::vector<char>(3, 'a')); // below min: stored

    pmfp_params_t store = {0, 1420, 1420};
    ASSERT_EQ(m_ctl->pmfp_new(&TSI_STORE, PMFP_TYPE_SENDER, "level=0", &store, &err.b), 0);
    ASSERT_EQ(m_ctl->pmfp_new(&TSI_STORE, PMFP_TYPE_RECEIVER, "", &rcv, &err.b), 0);
    std::string digits = "123456789";
    std::vector<char> f = round_trip(TSI_STORE, std::vector<char>(digits.begin(), digits.end()));
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), std::string("Z\0\0\x09\xe3\x06\x92\x83", 8));

    std::vector<char> bad = zipped;
    bad[20] ^= 0x40;
    EXPECT_FALSE(refused(bad).empty());
    bad = noise;
    bad[700] ^= 1;
    EXPECT_NE(refused(bad).find("CRC32C mismatch"), std::string::npos);
    bad = zipped;
    bad.resize(bad.size() - 3);
    EXPECT_NE(refused(bad).find("pmfpz: "), std::string::npos);
    EXPECT_NE(refused(noise, 1000).find("exceeds the buffer"), std::string::npos);
    EXPECT_NE(refused(std::vector<char>(5, 'Z')).find("shorter than its header"), std::string::npos);

    for (const pmfp_tsi_t* t : {&TSI, &TSI, &TSI_STORE, &TSI_STORE})
        EXPECT_EQ(m_ctl->pmfp_destroy(t, &err.b), 0);
    EXPECT_EQ(m_ctl->pmfp_destroy(&TSI, &err.b), -1);
    EXPECT_STREQ(err.bytes.data(), "pmfpz: no context for this session");
}

// Unknown words and bad values refuse the context; the advertisement calls
// describe a session and carry a tagged copy of any bytes.
TEST_F(PmfpzTest, ConfigurationAndAdvertisements)
{
    Buf err(PMFP_ERR_LEN);
    pmfp_params_t p = {0, 1420, 1420};
    EXPECT_EQ(m_ctl->pmfp_new(&TSI, 0, "level=12", &p, &err.b), -1);
    EXPECT_STREQ(err.bytes.data(), "pmfpz: bad value in [level=12]");
    EXPECT_EQ(m_ctl->pmfp_new(&TSI, 0, "speed=3", &p, &err.b), -1);
    EXPECT_NE(std::string(err.bytes.data()).find("unknown option [speed=3]"), std::string::npos);
    p.max_out_len = PMFPZ_HDR_LEN;
    EXPECT_EQ(m_ctl->pmfp_new(&TSI, 0, "", &p, &err.b), -1);

    p = {0, 1420, 1420};
    ASSERT_EQ(m_ctl->pmfp_new(&TSI, 0, "level=9 min=100", &p, &err.b), 0);
    Buf ad(64), wire(64), back(64), small(4);
    ASSERT_EQ(m_ctl->pmfp_addto_advertisement(&TSI, &ad.b, &err.b), 0);
    EXPECT_EQ(ad.text(), "pmfpz level=9 min=100");
    EXPECT_EQ(m_ctl->pmfp_addto_advertisement(&TSI, &small.b, &err.b), -1);
    Buf adin(ad.out());
    ASSERT_EQ(m_ctl->pmfp_send_advertisement(&adin.b, &wire.b, &err.b), 0);
    EXPECT_EQ(wire.text(), "PZADpmfpz level=9 min=100");
    Buf wirein(wire.out());
    ASSERT_EQ(m_ctl->pmfp_recv_advertisement(&wirein.b, &back.b, &err.b), 0);
    EXPECT_EQ(back.text(), ad.text());
    EXPECT_EQ(m_ctl->pmfp_recv_advertisement(&adin.b, &back.b, &err.b), -1);
    EXPECT_EQ(m_ctl->pmfp_remfrom_advertisement(&TSI, &ad.b, &err.b), 0);
    EXPECT_EQ(m_ctl->pmfp_remfrom_advertisement(&TSI, &ad.b, &err.b), -1);
    EXPECT_EQ(m_ctl->pmfp_destroy(&TSI, &err.b), 0);
}
