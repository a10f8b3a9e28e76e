// Message plug-ins end to end: a PMFPSender and a PMFPReceiver in two hosts' processes over a private LAN.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "../e2e/e2e_support.h"
#include "pmfp_support.h"

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

namespace {

// Messages up to the sample plug-in's limit (src_mtu 1420 less its header).
const uint32_t MAX_LEN = 1412;

Stream plugin_stream(uint32_t count)
{
    Stream s;
    s.count = count;
    s.min_len = 8;
    s.max_len = MAX_LEN;
    s.engine = {{"rawip_rcvbuf", "8388608"}, {"rawip_sndbuf", "4194304"}};
    return s;
}

// Two of three messages carry the stream's repeating pattern (compressible),
// every third one noise after its index (incompressible).
void fill_mixed(uint32_t i, unsigned char* p, uint32_t len)
{
    fill_msg(i, p, len);
    if (i % 3 != 0)
        return;
    uint32_t x = i * 2654435761u + 1;
    for (uint32_t j = 4; j < len; ++j) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        p[j] = (unsigned char)x;
    }
}

// The configuration string every receiver of this process opens its
// plug-in context with.
std::string g_rx_conf;

class MixedReceiver : public PMFPReceiver {
public:
    MixedReceiver(const PGMTSI& tsi, const Stream& s) : PMFPReceiver(g_rx_conf.c_str(), tsi, 1), m_s(s) {}
    int pmfp_data_received(unsigned int, PGMBuffer* buff) override
    {
        uint32_t i = 0;
        std::vector<unsigned char> want(m_s.max_len);
        if (buff->rlen() < 4) {
            ++m_corrupt;
        } else {
            i = ntohl(*(const uint32_t*)buff->rptr());
            uint32_t len = i < m_s.count ? msg_len(m_s, i) : 0;
            if (len > 0)
                fill_mixed(i, want.data(), len);
            if (len == 0 || buff->rlen() != len || memcmp(buff->rptr(), want.data(), len) != 0)
                ++m_corrupt;
        }
        m_out_of_order += i != m_next;
        m_next = i + 1;
        ++m_delivered;
        PGMBuffer::dealloc(buff);
        return 0;
    }
    int notify_nak_failure(unsigned int sqn) override
    {
        m_out_of_order += sqn != m_next;
        m_next = sqn + 1;
        m_lost_list += std::to_string(sqn) + ",";
        ++m_lost;
        return 0;
    }
    const Stream& m_s;
    uint32_t m_next = 0, m_delivered = 0, m_lost = 0, m_corrupt = 0, m_out_of_order = 0;
    std::string m_lost_list;
};

bool load_plugin(const std::string& path, int fd)
{
    std::string why;
    if (corvane_pmfp::use_plugin(path, &why))
        return true;
    corvane_test::report(fd, "error plugin: " + why + "\n");
    return false;
}

// The receiving process: one listener with MixedReceivers until the first
// session delivered or reported lost every message. Reports "delivered D
// lost L corrupt C out_of_order O", "lost_at S,S,..," and "use_plugin U".
int receive(const Stream& s, const std::string& plugin, int fd)
{
    if (!load_plugin(plugin, fd))
        return 9;
    ListenerOf<MixedReceiver>* l = nullptr;
    if (int rc = start_listener_role(s, {{"rcv_pgmcc", "0"}}, fd, &l))
        return rc;
    corvane_test::report(fd, "ready 1\n");
    long deadline = now_ms() + 60000;
    auto r = [&]() { return l->m_receivers.empty() ? nullptr : l->m_receivers[0]; };
    while ((r() == nullptr || r()->m_delivered + r()->m_lost < s.count) && now_ms() < deadline)
        pass(20);
    std::ostringstream out;
    if (MixedReceiver* m = r())
        out << "delivered " << m->m_delivered << " lost " << m->m_lost << " corrupt " << m->m_corrupt
            << " out_of_order " << m->m_out_of_order << " use_plugin " << m->use_plugin() << "\nlost_at "
            << m->m_lost_list << "\n";
    corvane_test::report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

// The sending process: every message of the stream through a PMFPSender
// configured with conf, then the session held until SIGUSR1. Reports
// "max_msg_len M" and "sent N".
int send_all(const Stream& s, const std::string& plugin, const std::string& conf, int fd)
{
    signal(SIGUSR1, on_finish);
    if (!load_plugin(plugin, fd) || !start_role_engine(s, fd))
        return 9;
    PMFPSender* snd = new PMFPSender(conf.c_str());
    Settings sp = {{"src_txw_max_rte", "40000000"}, {"src_admit_cps", "1000"}, {"src_txw_secs", "10"},
                   {"src_pgmcc", "0"}, {"src_fec_var_pkt_len", "1"}};
    if (!apply_settings(*snd, sp, fd) || snd->init(0, s.dport, s.grp) < 0) {
        corvane_test::report(fd, std::string("error init: ") + snd->errmsg() + "\n");
        return 11;
    }
    corvane_test::report(fd, "max_msg_len " + std::to_string(snd->max_msg_len()) + "\n");
    std::vector<unsigned char> buf(s.max_len);
    uint32_t sent = 0;
    for (long deadline = now_ms() + 60000; sent < s.count && now_ms() < deadline;) {
        uint32_t len = msg_len(s, sent);
        fill_mixed(sent, buf.data(), len);
        if (snd->pmfp_send((const char*)buf.data(), len) == 0) {
            if ((++sent & 63) == 0)
                pass(0);
        } else if (snd->error() == PGM_EBLOCK) {
            pass(5);
        } else {
            corvane_test::report(fd, std::string("error send: ") + snd->errmsg() + "\n");
            return 12;
        }
    }
    for (long until = now_ms() + 60000; !finish_flag() && now_ms() < until;)
        pass(20);
    corvane_test::report(fd, "sent " + std::to_string(sent) + "\n");
    delete snd;
    PGMEngine::instance()->close();
    return sent == s.count ? 0 : 13;
}

class PmfpSessionE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_lan.reset(new Lan(2));
        if (!m_lan->ok())
            GTEST_SKIP() << m_lan->why();
    }

    // Sender on host 0, receiver on host 1; the receiver's report.
    std::string exchange(const Stream& s, const std::string& plugin, const std::string& sconf,
                         const std::string& rconf)
    {
        g_rx_conf = rconf;
        Child rx(m_lan->ns(1), [&](int fd) { return receive(s, plugin, fd); });
        EXPECT_TRUE(wait_ready(rx, 10000)) << rx.report();
        Child tx(m_lan->ns(0), [&](int fd) { return send_all(s, plugin, sconf, fd); });
        EXPECT_EQ(rx.wait(70000), 0) << rx.report();
        tx.signal(SIGUSR1);
        EXPECT_EQ(tx.wait(10000), 0) << tx.report();
        m_sender_report = tx.report();
        return rx.report();
    }

    std::unique_ptr<Lan> m_lan;
    std::string m_sender_report;
};

} // namespace

// 10 000 messages of mixed compressibility, up to the largest the sample
// plug-in takes, arrive identical and in order. On the wire every ODATA
// payload is a frame: compressed ones shorter than their original, stored
// ones exactly the original plus the header.
TEST_F(PmfpSessionE2E, SamplePluginRoundTripAndFramesOnTheWire)
{
    Stream s = plugin_stream(10000);
    Capture cap(*m_lan, 1, "pmfp", "raw", "-B 64 -s 96 -F pcap -f \"ip proto 113\"");
    std::string report = exchange(s, "libpmfpz.so", "level=6", "");
    cap.stop();
    auto r = parse_report(report);
    EXPECT_EQ(r["delivered"], s.count) << report;
    EXPECT_EQ(r["lost"], 0u);
    EXPECT_EQ(r["corrupt"], 0u);
    EXPECT_EQ(r["out_of_order"], 0u);
    EXPECT_EQ(r["use_plugin"], 1u);
    EXPECT_EQ(parse_report(m_sender_report)["max_msg_len"], MAX_LEN) << m_sender_report;

    // Header of each captured ODATA frame: magic, algorithm, original length.
    size_t deflated = 0, stored = 0, bad = 0;
    unsigned long wire = 0, orig = 0;
    for (const auto& row : tsv_rows(cap.fields("pgm.hdr.type == 0x04", "-e pgm.hdr.tsdulen -e data.data"))) {
        if (row.size() < 2 || row[1].size() < 16 || row[1].compare(0, 2, "5a") != 0) {
            ++bad;
            continue;
        }
        unsigned long len = strtoul(row[0].c_str(), nullptr, 10);
        unsigned long o = strtoul(row[1].substr(4, 4).c_str(), nullptr, 16);
        wire += len;
        orig += o;
        if (row[1].compare(2, 2, "01") == 0)
            deflated += 1, bad += len >= o + 8;
        else
            stored += 1, bad += row[1].compare(2, 2, "00") != 0 || len != o + 8;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(deflated, 1000u);
    EXPECT_GT(stored, 1000u);
    EXPECT_LT(wire, orig * 3 / 4) << wire << " bytes on the wire for " << orig;
}

// A receiving plug-in that fails one message in 1000: each of them is
// reported lost exactly once, in its place, and delivery goes on.
TEST_F(PmfpSessionE2E, ReceivingPluginFailureIsOneLossAndDeliveryGoesOn)
{
    std::string why;
    std::string plugin = corvane_pmfp::faulty_plugin("", &why);
    ASSERT_FALSE(plugin.empty()) << why;
    Stream s = plugin_stream(5000);
    std::string report = exchange(s, plugin, "", "fail_every=1000");
    auto r = parse_report(report);
    EXPECT_EQ(r["delivered"], s.count - 5) << report;
    EXPECT_EQ(r["lost"], 5u);
    EXPECT_EQ(r["corrupt"], 0u);
    EXPECT_EQ(r["out_of_order"], 0u);
    EXPECT_NE(report.find("lost_at 999,1999,2999,3999,4999,\n"), std::string::npos) << report;
}
