// Tests of PGMSender: start refusals and consistency checks, sending, statistics, parameters, flow control, close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "pfsproc.h"
#include "pgmtsi.h"
#include "tavosock.h"
#include "sender_support.h"

namespace {

using sender_test::EngineTest;
using sender_test::GROUP;
using sender_test::logged;

const unsigned short DPORT = 7500;

void expect_error(const PGMSender& s, int code, const char* text) {
    EXPECT_EQ(code, s.error());
    EXPECT_STREQ(text, s.errmsg());
}

// ---- without a started engine ----

TEST(SenderNoEngine, EveryStartFailsAndNothingIsReachable) {
    PGMEngine::instance()->close();
    PGMSender s;
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP));
    expect_error(s, PGM_ESTATE, "Engine not initialized");
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP));
    expect_error(s, PGM_ESTATE, "Engine not initialized");
    EXPECT_EQ(-1, s.send("x", 1));
    expect_error(s, PGM_ESTATE, "Sender not initialized");
    unsigned long v = 0;
    EXPECT_EQ(-1, s.get_stat("src_msgs_sent", v));
    expect_error(s, PGM_ESTATE, "Sender not initialized");
    EXPECT_EQ(-1, s.reset_stat("src_msgs_sent"));
    EXPECT_EQ(nullptr, s.get_tsi());
    // Parameters are still collected.
    unsigned int p = 0;
    EXPECT_EQ(0, s.set_param("src_txw_secs", 3u));
    EXPECT_EQ(0, s.get_param("SRC_TXW_SECS", p));
    EXPECT_EQ(3u, p);
}

// ---- start refusals ----

class SenderInit : public EngineTest {};

TEST_F(SenderInit, ArgumentRefusalsInOrder) {
    PGMSender s;
    // The destination port is checked before anything else.
    EXPECT_EQ(-1, s.init(0, 0, 0, 0, 0x0A000001, 0));
    expect_error(s, PGM_ENOTVAL, "Unspecified destination port");
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP, 0, 0x0A000001, 0));
    expect_error(s, PGM_ENOTVAL, "Unspecified tunnel endpoint port");

    // An end point from the parameters needs its port as much as one given to init.
    PGMSender t2;
    ASSERT_EQ(0, t2.set_param("src_tunnel_endpt_addr", 0x0A000001u));
    EXPECT_EQ(-1, t2.init(0, DPORT, GROUP));
    expect_error(t2, PGM_ENOTVAL, "Unspecified tunnel endpoint port");
    // With both, the session starts tunnelled and PGMCC is off whatever the parameter said.
    {
        PGMSender t;
        ASSERT_EQ(0, t.set_param("src_pgmcc", 1u));
        ASSERT_EQ(0, t.init(0, DPORT, GROUP, 0, 0x0A000001, 4000)) << t.errmsg();
        unsigned int cc = 1;
        EXPECT_EQ(0, t.get_param("src_pgmcc", cc));
        EXPECT_EQ(0u, cc);
    }

    // The tunnelled session above lingers with its opening SPMs queued for an
    // end point that never answers; the refusals below add nothing to the map.
    const size_t lingering = PGM::current()->sender_map().size();
    PGMSender g;
    EXPECT_EQ(-1, g.init(0, DPORT, 0));
    expect_error(g, PGM_ENOTVAL, "grp not specified");
    EXPECT_EQ(-1, g.init(0, DPORT, 0xC0A80101)); // 192.168.1.1
    expect_error(g, PGM_ENOTVAL, "grp must be an IP multicast address");
    EXPECT_EQ(-1, g.init(0, DPORT, 0xF0000001)); // class E
    expect_error(g, PGM_ENOTVAL, "grp must be an IP multicast address");
    EXPECT_EQ(-1, g.init(0, DPORT, GROUP, 0x0A090909));
    expect_error(g, PGM_ENOTVAL, "grp_iface not a valid multicast interface");
    EXPECT_EQ(nullptr, g.get_tsi());
    EXPECT_EQ(lingering, PGM::current()->sender_map().size());

    // None of the refusals left a mark: the same sender starts now.
    EXPECT_EQ(0, g.init(0, DPORT, GROUP, 0x0AC80001)) << g.errmsg();
    ASSERT_NE(nullptr, g.get_tsi());
    EXPECT_EQ(DPORT, g.get_tsi()->dport());
    EXPECT_NE(0, g.get_tsi()->sport());
    EXPECT_EQ(0, memcmp(PGM::current()->gsi(), g.get_tsi()->gsi(), 6));
    EXPECT_EQ(-1, g.init(0, DPORT, GROUP));
    expect_error(g, PGM_ESTATE, "Already initialized");
}

struct CrossCheck {
    const char* what;
    std::vector<std::pair<const char*, unsigned int>> bad;
    const char* message;
    std::pair<const char*, unsigned int> fix;
};

TEST_F(SenderInit, InconsistentParametersAreRefusedWithAClearMessage) {
    const std::vector<CrossCheck> cases = {
        {"fec_n below one block and one parity",
         {{"src_fec_tgsz", 8}, {"fec_n", 8}},
         "fec_n must be at least fec_tgsz + max(1, fec_pro_parity)",
         {"fec_n", 9}},
        {"fec_n below one block and its proactive parity",
         {{"src_fec_tgsz", 16}, {"src_fec_pro_parity", 4}, {"src_pgmcc", 0}, {"fec_n", 19}},
         "fec_n must be at least fec_tgsz + max(1, fec_pro_parity)",
         {"fec_n", 20}},
        {"minimum rate below one byte per tick",
         {{"src_admit_cps", 100}, {"src_txw_min_rte", 799}},
         "txw_min_rte must give at least one byte per admission tick (8 x admit_cps)",
         {"src_txw_min_rte", 800}},
        {"repeat interval as long as the window",
         {{"src_txw_secs", 2}, {"src_spm_rpt_ivl", 2000}},
         "spm_rpt_ivl must be below txw_secs x 1000",
         {"src_spm_rpt_ivl", 1999}},
        {"low water mark above high",
         {{"src_admit_hwm", 10}, {"src_admit_lwm", 11}},
         "admit_lwm must not exceed admit_hwm",
         {"src_admit_lwm", 10}},
        {"heartbeat minimum above maximum",
         {{"src_spm_ihb_max", 2000}, {"src_spm_ihb_min", 2001}},
         "spm_ihb_min must not exceed spm_ihb_max",
         {"src_spm_ihb_min", 2000}},
        {"minimum rate above maximum",
         {{"src_txw_max_rte", 1000000}, {"src_txw_min_rte", 1000001}},
         "txw_min_rte must not exceed txw_max_rte",
         {"src_txw_min_rte", 1000000}},
    };
    for (const CrossCheck& c : cases) {
        PGMSender s;
        for (const auto& p : c.bad)
            ASSERT_EQ(0, s.set_param(p.first, p.second)) << c.what << ": " << p.first << " " << s.errmsg();
        EXPECT_EQ(-1, s.init(0, DPORT, GROUP)) << c.what;
        EXPECT_EQ(PGM_ENOTVAL, s.error()) << c.what;
        EXPECT_STREQ(c.message, s.errmsg()) << c.what;
        EXPECT_EQ(nullptr, s.get_tsi()) << c.what;
        ASSERT_EQ(0, s.set_param(c.fix.first, c.fix.second)) << c.what;
        EXPECT_EQ(0, s.init(0, DPORT, GROUP)) << c.what << ": " << s.errmsg();
    }
}

TEST_F(SenderInit, AWholeRecordIsCheckedLikeSingleNames) {
    pgm_sparams_t p;
    PGM::current()->fill(p);
    p.admit_cps = 0; // a divisor of every rate computation
    PGMSender s;
    s.set_params(p);
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP));
    expect_error(s, PGM_ENOTVAL, "Invalid Admit cps");
    p.admit_cps = 5;
    p.mtu = 0;
    s.set_params(p);
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP));
    expect_error(s, PGM_ENOTVAL, "Invalid MTU");
    p.mtu = 1400;
    p.fec_tgsz = 3;
    s.set_params(p);
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP));
    expect_error(s, PGM_ENOTVAL, "Invalid TGSZ parameter setting");
    p.fec_tgsz = 4;
    s.set_params(p);
    EXPECT_EQ(0, s.init(0, DPORT, GROUP)) << s.errmsg();
}

TEST_F(SenderInit, ProcessorRefusalLeavesNoSessionBehind) {
    PGMSender s;
    ASSERT_EQ(0, s.set_param("src_fec_pro_parity", 2u));
    ASSERT_EQ(0, s.set_param("src_fec_delayed_pro_parity", 10u));
    ASSERT_EQ(0, s.set_param("src_pgmcc", 1u));
    EXPECT_EQ(-1, s.init(0, DPORT, GROUP));
    expect_error(s, PGM_ENOTVAL, "can not use both PGMCC and proactive parity");
    // The TSI went with the processor: nothing dangles.
    EXPECT_EQ(nullptr, s.get_tsi());
    EXPECT_EQ(0u, PGM::current()->sender_map().size());
    ASSERT_EQ(0, s.set_param("src_pgmcc", 0u));
    EXPECT_EQ(0, s.init(0, DPORT, GROUP)) << s.errmsg();
    EXPECT_EQ(1u, PGM::current()->sender_map().size());
}

TEST_F(SenderInit, SourcePortInUseIsRefused) {
    PGMSender a, b;
    ASSERT_EQ(0, a.init(4100, DPORT, GROUP)) << a.errmsg();
    EXPECT_EQ(-1, b.init(4100, DPORT, GROUP));
    EXPECT_EQ(PGM_EOP, b.error());
    EXPECT_EQ(nullptr, b.get_tsi());
    EXPECT_EQ(0, b.init(4101, DPORT, GROUP)) << b.errmsg();
    EXPECT_EQ(4101, b.get_tsi()->sport());
}

// ---- sending ----

// A raw PGM socket joined to the test group on v0: sees what the engine sends.
class RawTap {
public:
    RawTap() {
        m_fd = socket(AF_INET, SOCK_RAW, 113);
        if (m_fd < 0)
            return;
        ip_mreq mr{};
        mr.imr_multiaddr.s_addr = htonl(GROUP);
        mr.imr_interface.s_addr = htonl(0x0AC80001);
        setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr));
    }
    ~RawTap() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    // Reads every waiting datagram; returns the PGM parts of ODATA packets.
    void drain(std::vector<std::string>& odata) {
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return;
            unsigned char buf[2048];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            size_t ihl = (buf[0] & 0x0f) * 4u;
            if (static_cast<size_t>(n) < ihl + 24)
                continue;
            if (buf[ihl + 4] == 0x04)
                odata.emplace_back(reinterpret_cast<char*>(buf + ihl), n - ihl);
        }
    }

private:
    int m_fd = -1;
};

uint32_t be32(const std::string& s, size_t off) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + off;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

class SenderSend : public EngineTest {
protected:
    void start(PGMSender& s) {
        plain_params(s);
        ASSERT_EQ(0, s.init(0, DPORT, GROUP)) << s.errmsg();
    }
    // Starts a slow sender and fills its admission queue until it suspends.
    void start_suspended(PGMSender& s) {
        ASSERT_EQ(0, s.set_param("src_admit_cps", 50u));
        ASSERT_EQ(0, s.set_param("src_txw_max_rte", 800000u));
        start(s);
        std::string m(1000, 'd');
        for (int i = 0; i < 100 && s.send(m.data(), 1000) == 0; ++i) {
        }
        ASSERT_EQ(1, s.suspended());
    }
    static unsigned long stat(const PGMSender& s, const char* name) {
        unsigned long v = 0;
        EXPECT_EQ(0, s.get_stat(name, v)) << name << ": " << s.errmsg();
        return v;
    }
};

TEST_F(SenderSend, LengthLimitsAndEmptyMessages) {
    PGMSender s;
    EXPECT_EQ(-1, s.send("x", 1));
    expect_error(s, PGM_ESTATE, "Sender not initialized");
    start(s);
    std::string big(1421, 'a');
    EXPECT_EQ(-1, s.send(big.data(), 1421));
    expect_error(s, PGM_ENOTVAL, "Send length too big");
    EXPECT_EQ(0, s.send(big.data(), 1420)) << s.errmsg();
    EXPECT_EQ(0, s.send(big.data(), 0));
    EXPECT_EQ(0, s.sendv(nullptr, 0));
    EXPECT_EQ(1u, stat(s, "src_msgs_buffered"));
    EXPECT_EQ(1420u, stat(s, "src_bytes_buffered"));
}

TEST_F(SenderSend, VectorLengthsThatWouldWrapAreRefused) {
    PGMSender s;
    start(s);
    char a[16] = "abc";
    // 2^32 + 5 and 2^32 - 10 + 20 both look small in 32 bits.
    iovec v1[] = {{a, (size_t(1) << 32) + 5}};
    EXPECT_EQ(-1, s.sendv(v1, 1));
    expect_error(s, PGM_ENOTVAL, "Send length too big");
    iovec v2[] = {{a, (size_t(1) << 32) - 10}, {a, 20}};
    EXPECT_EQ(-1, s.sendv(v2, 2));
    expect_error(s, PGM_ENOTVAL, "Send length too big");
    iovec v3[] = {{a, SIZE_MAX}, {a, 2}};
    EXPECT_EQ(-1, s.sendv(v3, 2));
    // Each element fits but together they do not.
    std::string half(800, 'h');
    iovec v4[] = {{&half[0], 800}, {&half[0], 800}};
    EXPECT_EQ(-1, s.sendv(v4, 2));
    expect_error(s, PGM_ENOTVAL, "Send length too big");
    EXPECT_EQ(0u, stat(s, "src_msgs_buffered"));
}

TEST_F(SenderSend, FixedLengthSessionsRefuseOtherLengths) {
    PGMSender s;
    ASSERT_EQ(0, s.set_param("src_fec_var_pkt_len", 0u));
    start(s);
    std::string m(101, 'm');
    EXPECT_EQ(0, s.send(m.data(), 100)) << s.errmsg();
    EXPECT_EQ(-1, s.send(m.data(), 101));
    expect_error(s, PGM_EOP, "Non-constant packet length");
    EXPECT_EQ(0, s.send(m.data(), 100)) << s.errmsg();

    PGMSender v;
    start(v);
    EXPECT_EQ(0, v.send(m.data(), 100));
    EXPECT_EQ(0, v.send(m.data(), 101)) << v.errmsg();
}

TEST_F(SenderSend, MessagesLeaveAsConsecutiveOdataWithTheirPayload) {
    RawTap tap;
    ASSERT_TRUE(tap.ok());
    PGMSender s;
    start(s);
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
        std::string head = "msg-" + std::to_string(i) + ":";
        std::string tail(50 + i, static_cast<char>('a' + i));
        iovec v[] = {{&head[0], head.size()}, {nullptr, 0}, {&tail[0], tail.size()}};
        ASSERT_EQ(0, s.sendv(v, 3)) << s.errmsg();
        sent.push_back(head + tail);
    }
    std::vector<std::string> got;
    run_until(3000, [&] {
        tap.drain(got);
        return got.size() >= sent.size();
    });
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& p = got[i];
        EXPECT_EQ(i, be32(p, 16)) << "sequence numbers start at 0 and follow each other";
        EXPECT_EQ(sent[i].size(), (size_t(uint8_t(p[14])) << 8) | uint8_t(p[15])) << "TSDU length";
        EXPECT_EQ(sent[i], p.substr(24)) << i;
        EXPECT_EQ(0, TAVO::inet_cksum(p.data(), static_cast<unsigned int>(p.size()))) << "checksum " << i;
    }
    EXPECT_EQ(6u, stat(s, "src_msgs_sent"));
}

// A message longer than one packet leaves as pieces carrying OPT_FRAGMENT
// (first number, offset, total), admitted whole even past the high-water
// mark; the next message then waits (PGM_EBLOCK).
TEST_F(SenderSend, LargeMessagesLeaveInPiecesAdmittedWhole) {
    RawTap tap;
    ASSERT_TRUE(tap.ok());
    PGMSender s;
    ASSERT_EQ(0, s.set_param("src_max_apdu", 5000u));
    // About one piece per 20 ms tick: the pieces wait in the admission queue.
    ASSERT_EQ(0, s.set_param("src_admit_cps", 50u));
    ASSERT_EQ(0, s.set_param("src_txw_max_rte", 800000u));
    ASSERT_EQ(0, s.set_param("src_admit_hwm", 2u));
    ASSERT_EQ(0, s.set_param("src_admit_lwm", 1u));
    start(s);
    std::string m(5001, 'x');
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<char>(i * 7);
    EXPECT_EQ(-1, s.send(m.data(), 5001));
    expect_error(s, PGM_ENOTVAL, "Send length too big");
    EXPECT_EQ(0, s.send(m.data(), 5000)) << s.errmsg();
    EXPECT_EQ(-1, s.send(m.data(), 10));
    expect_error(s, PGM_EBLOCK, "Send queue full");
    std::vector<std::string> got;
    run_until(5000, [&] {
        tap.drain(got);
        return got.size() >= 4;
    });
    ASSERT_EQ(4u, got.size());
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& p = got[i];
        ASSERT_EQ(uint8_t(p[28]), PGM_OPT_FRAGMENT | PGM_OPT_END) << i;
        EXPECT_EQ(0u, be32(p, 32)) << "first piece's number";
        EXPECT_EQ(joined.size(), be32(p, 36)) << "offset";
        EXPECT_EQ(5000u, be32(p, 40)) << "total";
        joined += p.substr(44);
    }
    EXPECT_EQ(m.substr(0, 5000), joined);
    EXPECT_EQ(1u, stat(s, "src_msgs_sent"));
    EXPECT_EQ(4u, stat(s, "src_frags_sent"));
}

// ---- statistics and parameters ----

TEST_F(SenderSend, StatisticsByExactNameAndResetRules) {
    PGMSender s;
    ASSERT_EQ(0, s.set_param("src_admit_cps", 50u));
    ASSERT_EQ(0, s.set_param("src_txw_max_rte", 1000000u));
    start(s);
    std::string m(200, 'z');
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, s.send(m.data(), 200)) << s.errmsg();
    run_for(200);

    // Every listed statistic and the four extra ones can be read.
    for (const char* name : PGMSender::pgmsender_stats)
        stat(s, name);
    for (const char* name : {"src_ack_errors", "src_ack_pckts_received", "src_pgmcc_acker", "src_txw_curr_rte"})
        stat(s, name);
    // 50 ticks of 2500 bytes.
    EXPECT_EQ(1000000u, stat(s, "src_txw_curr_rte"));
    EXPECT_EQ(0u, stat(s, "src_pgmcc_acker"));
    EXPECT_EQ(3u, stat(s, "src_msgs_sent"));
    EXPECT_EQ(600u, stat(s, "src_bytes_sent"));
    EXPECT_GE(stat(s, "src_gross_bytes_sent"), 3u * (200 + 24));

    unsigned long v = 0;
    EXPECT_EQ(-1, s.get_stat("SRC_BYTES_SENT", v));
    expect_error(s, PGM_ENOTVAL, "Statistic not available");
    EXPECT_EQ(-1, s.get_stat("src_bytes_sent ", v));
    EXPECT_EQ(-1, s.get_stat(nullptr, v));

    // Levels and computed values cannot be reset.
    for (const char* name : {"src_bytes_buffered", "src_msgs_buffered", "src_bytes_admit", "src_msgs_admit",
                             "src_pgmcc_acker", "src_txw_curr_rte", "Src_msgs_sent"}) {
        EXPECT_EQ(-1, s.reset_stat(name)) << name;
        expect_error(s, PGM_ENOTVAL, "Statistic not available");
    }
    EXPECT_EQ(3u, stat(s, "src_msgs_buffered"));
    EXPECT_EQ(0, s.reset_stat("src_msgs_sent"));
    EXPECT_EQ(0, s.reset_stat("src_nnak_errors"));
    EXPECT_EQ(0u, stat(s, "src_msgs_sent"));
    EXPECT_EQ(600u, stat(s, "src_bytes_sent"));
    EXPECT_EQ(3u, stat(s, "src_msgs_buffered"));
}

TEST_F(SenderSend, ParametersBeforeAndAfterStart) {
    PGMSender s;
    unsigned int v = 0;
    EXPECT_EQ(-2, s.set_param("src_no_such", 1u));
    EXPECT_EQ(-1, s.set_param("src_admit_cps", 0u));
    ASSERT_EQ(0, s.set_param("source_spm_interval", 700u));
    ASSERT_EQ(0, s.get_param("src_spm_ivl", v));
    EXPECT_EQ(700u, v);
    for (const char* name : PGMSender::pgmsender_params)
        EXPECT_EQ(0, s.get_param(name, v)) << name;
    start(s);
    ASSERT_EQ(0, s.get_param("src_spm_ivl", v));
    EXPECT_EQ(700u, v);

    EXPECT_EQ(-1, s.set_param("src_spm_ivl", 900u));
    expect_error(s, PGM_ESTATE, "Already initialized. src_spm_ivl may not be changed.");
    EXPECT_EQ(0, s.set_param("SRC_IP_TOS", 16u)) << s.errmsg();
    ASSERT_EQ(0, s.get_param("src_ip_tos", v));
    EXPECT_EQ(16u, v);
    // A new maximum rate reaches the bucket.
    EXPECT_EQ(0, s.set_param("src_txw_max_rte", 2000000u)) << s.errmsg();
    unsigned long r = 0;
    ASSERT_EQ(0, s.get_stat("src_txw_curr_rte", r));
    EXPECT_EQ(2000000u, r);
}

TEST_F(SenderSend, MonitorPageListsIdentityParametersAndStatistics) {
    PGMSender s;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    TAVOConnSock c;
    c.handle(static_cast<unsigned int>(sv[0]));
    EXPECT_EQ(-1, s.wmon_response(c, ""));
    ASSERT_EQ(0, s.set_param("src_txw_max_rte", 3000000u));
    start(s);
    ASSERT_EQ(0, s.send("abcd", 4));
    run_for(50);
    ASSERT_EQ(0, s.wmon_response(c, "")) << s.errmsg();
    std::string page;
    char buf[4096];
    for (;;) {
        pollfd p{sv[1], POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            break;
        ssize_t n = read(sv[1], buf, sizeof(buf));
        if (n <= 0)
            break;
        page.append(buf, static_cast<size_t>(n));
    }
    char tsi[64];
    snprintf(tsi, sizeof(tsi), "tsi=[%d:%d:%s]\n", s.get_tsi()->sport(), DPORT, PGM::current()->gsi_str());
    EXPECT_EQ(0u, page.find(std::string("type=PGMSender\n") + tsi + "grp=239.10.10.10\n")) << page;
    EXPECT_NE(std::string::npos, page.find("\nsrc_pgmcc_acker=0.0.0.0\n")) << page;
    EXPECT_NE(std::string::npos, page.find("\nsrc_txw_max_rte=3000000\n")) << page;
    EXPECT_NE(std::string::npos, page.find("\nsrc_msgs_sent=1\nsrc_bytes_buffered=4\n")) << page;
    EXPECT_EQ(std::string::npos, page.find("src_tunnel_endpt_addr"));
    size_t lines = 0;
    for (char ch : page)
        lines += ch == '\n';
    EXPECT_EQ(6u + 26u + 32u, lines);
    // A dead peer abandons the page with an error instead of a signal.
    close(sv[1]);
    EXPECT_EQ(-1, s.wmon_response(c, ""));
    c.close();
}

// ---- flow control ----

class CountingSender : public PGMSender {
public:
    void wakeup() override {
        ++wakeups;
        unsigned long q = 0;
        get_stat("src_msgs_admit", q);
        queued_at_wakeup = q;
    }
    int wakeups = 0;
    unsigned long queued_at_wakeup = 0;
};

TEST_F(SenderSend, SuspendAndResumeByTheApplication) {
    CountingSender s;
    start(s);
    EXPECT_EQ(0, s.suspend_read());
    EXPECT_EQ(1, s.suspended());
    EXPECT_EQ(-1, s.send("abc", 3));
    expect_error(s, PGM_EBLOCK, "Send queue full");
    EXPECT_EQ(0, s.resume_read());
    EXPECT_EQ(1, s.wakeups);
    EXPECT_EQ(0, s.suspended());
    EXPECT_EQ(0, s.send("abc", 3)) << s.errmsg();
}

TEST_F(SenderSend, FullQueueBlocksAndDrainingBelowLowWaterWakesUp) {
    CountingSender s;
    // One 1000-byte message per 20 ms tick.
    ASSERT_EQ(0, s.set_param("src_admit_cps", 50u));
    ASSERT_EQ(0, s.set_param("src_txw_max_rte", 800000u));
    ASSERT_EQ(0, s.set_param("src_admit_hwm", 10u));
    ASSERT_EQ(0, s.set_param("src_admit_lwm", 5u));
    start(s);
    std::string m(1000, 'q');
    int accepted = 0;
    for (int i = 0; i < 100 && s.send(m.data(), 1000) == 0; ++i)
        ++accepted;
    expect_error(s, PGM_EBLOCK, "Send queue full");
    EXPECT_EQ(1, s.suspended());
    // Blocked once more than admit_hwm packets waited, not before.
    EXPECT_GE(accepted, 11);
    EXPECT_LE(accepted, 13);
    EXPECT_EQ(0, s.wakeups);

    ASSERT_TRUE(run_until(3000, [&] { return s.wakeups > 0; }));
    EXPECT_EQ(1, s.wakeups);
    EXPECT_LT(s.queued_at_wakeup, 5u);
    EXPECT_EQ(0, s.suspended());
    EXPECT_EQ(0, s.send(m.data(), 1000)) << s.errmsg();
    ASSERT_TRUE(run_until(3000, [&] {
        unsigned long q = 1;
        s.get_stat("src_msgs_admit", q);
        return q == 0;
    }));
    unsigned long sent = 0;
    ASSERT_EQ(0, s.get_stat("src_msgs_sent", sent));
    EXPECT_EQ(static_cast<unsigned long>(accepted + 1), sent);
}

// With PGMCC the bucket starts at the minimum rate, so the first message waits
// for the admission timer. The SPM that follows the first ODATA at once goes
// through the same admission and must not start a second timer: two of them
// trip the timer's consistency check once the queue has drained.
TEST_F(SenderSend, FirstMessageSentFromTheAdmissionTimerKeepsOneTimer) {
    PGMSender s;
    ASSERT_EQ(0, s.set_param("src_admit_cps", 100u));
    ASSERT_EQ(0, s.set_param("src_pgmcc", 1u));
    ASSERT_EQ(0, s.init(0, DPORT, GROUP)) << s.errmsg();
    std::string m(100, 'f');
    // The session's opening SPMs wait in the same queue.
    const unsigned long spms = stat(s, "src_msgs_admit");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, s.send(m.data(), 100)) << s.errmsg();
    EXPECT_EQ(spms + 3, stat(s, "src_msgs_admit"));
    ASSERT_TRUE(run_until(3000, [&] { return stat(s, "src_msgs_sent") == 3; }));
    // Ticks after the queue has drained: a stray timer would fire here.
    run_for(100);
    EXPECT_EQ(0u, stat(s, "src_msgs_admit"));
}

// Tells a waiting application thread that it may send again.
class SignallingSender : public PGMSender {
public:
    void wakeup() override { resumed.store(true); }
    std::atomic<bool> resumed{false};
};

TEST_F(SenderSend, AnApplicationThreadSendsWhileTheLoopRuns) {
    SignallingSender s;
    ASSERT_EQ(0, s.set_param("src_admit_cps", 100u));
    ASSERT_EQ(0, s.set_param("src_txw_max_rte", 8000000u));
    start(s);
    const int total = 300;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread app([&] {
        std::string m(500, 'T');
        while (accepted.load() < total && !stop.load()) {
            if (s.send(m.data(), 500) == 0) {
                ++accepted;
                continue;
            }
            if (s.error() != PGM_EBLOCK)
                return;
            // Bounded wait for the loop thread's wakeup.
            for (int i = 0; i < 2000 && !s.resumed.exchange(false) && s.suspended(); ++i)
                usleep(1000);
        }
    });
    bool all = run_until(8000, [&] {
        unsigned long sent = 0;
        s.get_stat("src_msgs_sent", sent);
        return accepted.load() == total && sent == static_cast<unsigned long>(total);
    });
    stop.store(true);
    app.join();
    EXPECT_TRUE(all) << "accepted " << accepted.load();
    unsigned long buffered = 0;
    ASSERT_EQ(0, s.get_stat("src_msgs_buffered", buffered));
    EXPECT_LE(buffered, static_cast<unsigned long>(total));
}

// Deletes itself when told it may send again.
class SelfDeletingSender : public PGMSender {
public:
    explicit SelfDeletingSender(bool* gone) : m_gone(gone) {}
    void wakeup() override {
        *m_gone = true;
        delete this;
    }

private:
    bool* m_gone;
};

TEST_F(SenderSend, DeletingTheSenderInsideWakeupIsSafe) {
    bool gone = false;
    SelfDeletingSender* s = new SelfDeletingSender(&gone);
    ASSERT_EQ(0, s->set_param("src_txw_secs", 1u));
    ASSERT_NO_FATAL_FAILURE(start_suspended(*s));
    ASSERT_TRUE(run_until(3000, [&] { return gone; }));
    // The session lingers, drains and ends by itself.
    EXPECT_TRUE(run_until(6000, [] { return PGM::current()->sender_map().size() == 0; }));
}

// Closes the engine when told it may send again: the registry deletes the
// processor that is calling.
class EngineClosingSender : public PGMSender {
public:
    void wakeup() override {
        woken = true;
        PGMEngine::instance()->close();
    }
    bool woken = false;
};

TEST_F(SenderSend, ClosingTheEngineInsideWakeupIsSafe) {
    EngineClosingSender s;
    ASSERT_NO_FATAL_FAILURE(start_suspended(s));
    ASSERT_TRUE(run_until(3000, [&] { return s.woken; }));
    EXPECT_EQ(-1, s.send("abc", 3));
    expect_error(s, PGM_ESTATE, "Engine closed");
}

// ---- closing ----

TEST_F(SenderSend, ClosingLogsASummaryAndTheSessionLingersUntilDrained) {
    auto s = std::make_unique<PGMSender>();
    ASSERT_EQ(0, s->set_param("src_txw_secs", 1u));
    start(*s);
    std::string m(100, 'c');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, s->send(m.data(), 100));
    run_for(100);
    char tsi[64];
    s->get_tsi()->str(tsi, sizeof(tsi));
    s.reset();
    std::string line = logged("going away");
    EXPECT_EQ(std::string("PGM sender ") + tsi + " going away, data 4->400\n", line);
    // Data in the window keeps the session serving repairs for a while.
    EXPECT_EQ(1u, PGM::current()->sender_map().size());
    EXPECT_TRUE(run_until(6000, [] { return PGM::current()->sender_map().size() == 0; }));
}

TEST_F(SenderSend, ClosingAnIdleSenderEndsTheSessionAtOnce) {
    auto s = std::make_unique<PGMSender>();
    start(*s);
    EXPECT_EQ(1u, PGM::current()->sender_map().size());
    s.reset();
    EXPECT_EQ(0u, PGM::current()->sender_map().size());
    EXPECT_NE("", logged("going away, data 0->0"));
}

TEST_F(SenderSend, EngineClosedUnderAnOpenSender) {
    PGMSender s;
    start(s);
    ASSERT_EQ(0, s.send("abc", 3));
    PGMEngine::instance()->close();
    EXPECT_EQ(-1, s.send("abc", 3));
    expect_error(s, PGM_ESTATE, "Engine closed");
    unsigned long v = 0;
    EXPECT_EQ(-1, s.get_stat("src_msgs_sent", v));
    EXPECT_EQ(nullptr, s.get_tsi());
    // The destructor must not touch the processor the registry deleted.
}

} // namespace
