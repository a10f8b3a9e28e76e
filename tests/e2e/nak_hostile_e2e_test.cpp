// Hostile NAKs from a raw socket on the LAN: rejected ones draw no NCF, a flood is answered by few repairs, and the stream stays intact.
#include "e2e_support.h"
#include "lan.h"
#include "netns.h"
#include "pgmbuild.h"
#include "pgmtsi.h"
#include "pgmwire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

using namespace corvane_test;
using namespace corvane_e2e;

namespace {

const uint32_t SENDER_ADDR = 0x0AC80201; // 10.200.2.1, host 0
const uint32_t ATTACKER_ADDR = 0x0AC80203; // 10.200.2.3, host 2
const uint32_t FLOOD = 100000;
const unsigned IGNORE_IVL = 500;

// Sender role with the statistics this test reads.
int run_hostile_sender(const Stream& s, const Settings& sparams, int fd)
{
    signal(SIGUSR1, on_finish);
    Sender* snd = nullptr;
    if (int rc = start_sender_role(s, sparams, fd, &snd))
        return rc;
    std::vector<unsigned char> buf(s.max_len);
    uint32_t sent = 0;
    long deadline = now_ms() + 40000;
    while (sent < s.count && now_ms() < deadline)
        if (!send_next(*snd, s, buf, sent, 31, 2, fd))
            return 13;
    long until = now_ms() + 30000;
    while (!finish_flag() && now_ms() < until)
        pass(10);
    report(fd, "sent " + std::to_string(sent) + "\n" +
                   stat_lines(*snd, {"src_msgs_sent", "src_nak_pckts_received", "src_selective_nak_pckts_received",
                                     "src_naks_received", "src_naks_ignored", "src_selective_naks_ignored",
                                     "src_nak_errors", "src_cksum_errors", "src_discards", "src_msgs_retransmitted",
                                     "src_selective_msgs_retransmitted", "src_parity_msgs_retransmitted"}));
    delete snd;
    PGMEngine::instance()->close();
    return sent == s.count ? 0 : 14;
}

// The attacking host: a raw PGM socket that has joined the group, so it sees
// the session's ODATA (for its TSI and window) and NCFs.
class Attacker {
public:
    explicit Attacker(uint32_t grp) : m_grp(grp)
    {
        m_fd = socket(AF_INET, SOCK_RAW, 113);
        ip_mreq mr = {};
        mr.imr_multiaddr.s_addr = htonl(grp);
        mr.imr_interface.s_addr = htonl(ATTACKER_ADDR);
        if (m_fd >= 0 && setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Attacker()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Reads what arrives for at most ms; notes the session from ODATA and
    // counts NCFs for ncf_sqn and RDATA for rdata_sqn.
    void listen(int ms)
    {
        long end = now_ms() + ms;
        for (;;) {
            long left = end - now_ms();
            pollfd p = {m_fd, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? (int)left : 0) <= 0)
                return;
            uint8_t buf[2048];
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 20)
                continue;
            size_t ihl = (buf[0] & 0x0f) * 4u;
            if ((size_t)n < ihl + 24)
                continue;
            const uint8_t* pgm = buf + ihl;
            uint8_t type = pgm[4];
            uint32_t sqn = pgm_load32(pgm + 16);
            if (type == PGM_ODATA) {
                memcpy(m_gsi, pgm + 8, 6);
                m_sport = pgm_load16(pgm);
                m_lead = sqn;
                m_trail = pgm_load32(pgm + 20);
                m_seen = true;
            } else if (type == PGM_NCF && sqn == ncf_sqn) {
                ++ncfs;
            } else if (type == PGM_RDATA && sqn == rdata_sqn) {
                ++rdatas;
            }
        }
    }

    // A NAK for sqns, addressed to the session as a receiver would.
    std::vector<uint8_t> nak(const std::vector<uint32_t>& sqns, uint32_t src = SENDER_ADDR, uint32_t grp = 0)
    {
        PGMTSI tsi(m_gsi, m_sport, 7500);
        std::vector<uint8_t> p(pgm_nak_len((uint32_t)sqns.size(), 0));
        pgm_write_nak(p.data(), (uint32_t)p.size(), tsi, sqns.data(), (uint32_t)sqns.size(), 0, src,
                      grp != 0 ? grp : m_grp, nullptr);
        return p;
    }

    bool send_to_source(const std::vector<uint8_t>& p)
    {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(SENDER_ADDR);
        for (int tries = 0; tries < 1000; ++tries) {
            if (sendto(m_fd, p.data(), p.size(), 0, (sockaddr*)&to, sizeof to) == (ssize_t)p.size())
                return true;
            if (errno != ENOBUFS && errno != EAGAIN)
                return false;
            usleep(100);
        }
        return false;
    }

    // Sends a NAK and reports whether an NCF for `sqn` came back.
    bool confirmed(const std::vector<uint8_t>& p, uint32_t sqn)
    {
        ncf_sqn = sqn;
        ncfs = 0;
        send_to_source(p);
        listen(150);
        ncf_sqn = 0xFFFFFFFF;
        return ncfs > 0;
    }

    int m_fd;
    uint32_t m_grp;
    bool m_seen = false;
    unsigned char m_gsi[6] = {};
    uint16_t m_sport = 0;
    uint32_t m_lead = 0, m_trail = 0;
    uint32_t ncf_sqn = 0xFFFFFFFF, rdata_sqn = 0xFFFFFFFF;
    unsigned ncfs = 0, rdatas = 0;
};

// Options of a NAK with a list, broken after building (checksum made good
// again, so only the options are wrong).
std::vector<uint8_t> broken(std::vector<uint8_t> p, int how)
{
    switch (how) {
    case 0: p[36] = 0x02; break;                          // first option is not OPT_LENGTH
    case 1: p[36 + 4 + 1] = 3; break;                     // OPT_NAK_LIST shorter than its header
    case 2: p[36 + 4] = 0x80 | 0x7f; p[36 + 6] = 0x02; break; // unknown option type, OPX: discard
    case 3: pgm_store16(p.data() + 38, (uint16_t)(pgm_load16(p.data() + 38) + 8)); break; // end bit, length left
    default: p.resize(36); break;                          // options flagged but missing
    }
    pgm_cksum_fill(p.data(), (uint32_t)p.size());
    return p;
}

// The attacking role: every rejected NAK must draw no NCF (the controls, a
// valid NAK before and after, must), then 100 000 copies of one valid NAK.
int run_attacker(uint32_t grp, int fd)
{
    Attacker a(grp);
    if (!a.ok()) {
        report(fd, "error raw socket\n");
        return 10;
    }
    long end = now_ms() + 10000;
    while (now_ms() < end && !(a.m_seen && a.m_lead >= 300))
        a.listen(20);
    if (!a.m_seen) {
        report(fd, "error no ODATA seen\n");
        return 11;
    }
    std::ostringstream out;
    unsigned probes = 0, errs = 0;
    auto probe = [&](const char* name, const std::vector<uint8_t>& p, uint32_t sqn) {
        ++probes;
        out << "ncf_" << name << " " << (a.confirmed(p, sqn) ? 1 : 0) << "\n";
    };
    uint32_t v = a.m_lead - 100;
    probe("control_first", a.nak({v}), v);
    probe("foreign_group", a.nak({v + 1}, SENDER_ADDR, 0xEF090909), v + 1), ++errs;
    probe("foreign_source", a.nak({v + 2}, 0x0AC80263), v + 2), ++errs;
    std::vector<uint8_t> afi = a.nak({v + 3});
    pgm_store16(afi.data() + 20, 2);
    pgm_cksum_fill(afi.data(), (uint32_t)afi.size());
    probe("afi", afi, v + 3), ++errs;
    std::vector<uint8_t> ck = a.nak({v + 4});
    ck[6] ^= 0x5a;
    probe("bad_checksum", ck, v + 4);
    for (int how = 0; how < 5; ++how) {
        uint32_t s = v + 5 + (uint32_t)how;
        probe(("options_" + std::to_string(how)).c_str(), broken(a.nak({s, s + 1, s + 2}), how), s), ++errs;
    }
    uint32_t before = a.m_trail - 10, beyond = a.m_lead + 100000;
    probe("before_trail", a.nak({before}), before);
    probe("beyond_lead", a.nak({beyond}), beyond);
    // Valid first number, the rest beyond the lead (some of them admitted
    // but not yet sent) and before the trail: only the first is served.
    a.listen(0);
    std::vector<uint32_t> mixed = {v + 20};
    for (uint32_t k = 1; k <= 55; ++k)
        mixed.push_back(a.m_lead + k);
    for (uint32_t k = 1; k <= 7; ++k)
        mixed.push_back(a.m_trail - k);
    probe("mixed_list", a.nak(mixed), v + 20);
    probe("control_last", a.nak({v + 30}), v + 30);

    // The flood: one valid NAK for a number nobody lost, as fast as it goes.
    uint32_t f = v + 40;
    std::vector<uint8_t> p = a.nak({f});
    a.rdata_sqn = f;
    long t0 = now_ms();
    uint32_t sent = 0;
    for (uint32_t i = 0; i < FLOOD; ++i) {
        sent += a.send_to_source(p) ? 1 : 0;
        if ((i & 255) == 0)
            a.listen(0);
    }
    long flood_ms = now_ms() - t0;
    a.listen(1000);
    out << "probes " << probes << " errs " << errs << " flood_sent " << sent << " flood_ms " << flood_ms
        << " flood_rdata " << a.rdatas << "\nend 1\n";
    report(fd, out.str());
    return 0;
}

TEST(NakHostileE2E, SenderSurvivesBadNaksAndFloodAndKeepsItsStream)
{
    Lan lan(3);
    if (!lan.ok()) {
        GTEST_SKIP() << lan.why();
    }
    Stream s;
    s.count = 10000;
    s.min_len = 8;
    s.max_len = 200;
    s.engine = {{"rawip_rcvbuf", "8388608"}};
    Settings sp = {{"src_pgmcc", "0"}, {"src_txw_max_rte", "2000000"}, {"src_admit_cps", "100"},
                   {"src_rdb", "50"}, {"src_nak_ignore_ivl", std::to_string(IGNORE_IVL)}};
    Child rx(lan.ns(1), [&](int fd) { return run_receiver(s, {s.grp}, {{"rcv_pgmcc", "0"}}, 25000, fd); });
    ASSERT_TRUE(wait_ready(rx, 5000)) << rx.report();
    Child atk(lan.ns(2), [&](int fd) { return run_attacker(s.grp, fd); });
    Child tx(lan.ns(0), [&](int fd) { return run_hostile_sender(s, sp, fd); });
    EXPECT_EQ(0, atk.wait(25000)) << atk.report();
    EXPECT_EQ(0, rx.wait(25000)) << rx.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(0, tx.wait(10000)) << tx.report();
    auto a = parse_report(atk.report());
    auto r = parse_report(rx.report());
    auto t = parse_report(tx.report());
    const std::string why = "attacker:\n" + atk.report() + "sender:\n" + tx.report();

    // The real receiver got the whole stream, intact and in order.
    EXPECT_EQ(s.count, r["delivered_0"]) << rx.report();
    EXPECT_EQ(0u, r["lost_0"]) << rx.report();
    EXPECT_EQ(0u, r["corrupt_0"]) << rx.report();
    EXPECT_EQ(0u, r["out_of_order_0"]) << rx.report();
    EXPECT_EQ(1u, r["sessions_0"]) << rx.report();

    // Valid NAKs are confirmed, rejected and out-of-window ones are not.
    EXPECT_EQ(1u, a["ncf_control_first"]) << why;
    EXPECT_EQ(1u, a["ncf_control_last"]) << why;
    EXPECT_EQ(1u, a["ncf_mixed_list"]) << why;
    for (const char* k : {"ncf_foreign_group", "ncf_foreign_source", "ncf_afi", "ncf_bad_checksum", "ncf_options_0",
                          "ncf_options_1", "ncf_options_2", "ncf_options_3", "ncf_options_4", "ncf_before_trail",
                          "ncf_beyond_lead"})
        EXPECT_EQ(0u, a[k]) << k << "\n" << why;
    // Each malformed NAK is counted once, as the right kind of error.
    EXPECT_EQ(a["errs"], t["src_nak_errors"]) << why;
    EXPECT_EQ(1u, t["src_cksum_errors"]) << why;

    // The flood: a good part of it got past the kernel's socket buffer (which
    // drops the rest); all but a few were ignored,
    // and repairs of the flooded number were bounded by one per back-off plus
    // ignore period.
    ASSERT_EQ(FLOOD, a["flood_sent"]) << why;
    unsigned long flood_rcvd = t["src_selective_nak_pckts_received"] - a["probes"];
    EXPECT_GT(flood_rcvd, FLOOD / 10) << why;
    unsigned long bound = a["flood_ms"] / IGNORE_IVL + 2;
    EXPECT_GE(a["flood_rdata"], 1u) << why;
    EXPECT_LE(a["flood_rdata"], bound) << why;
    EXPECT_GE(t["src_selective_naks_ignored"] + bound, flood_rcvd) << why;
    // Repairs overall: the flood's, one per valid probe, those of the mixed
    // list's numbers that were sent by the time it arrived (at most 55), and
    // those the real receiver asked for (the flood of NCFs may cost it
    // packets).
    EXPECT_LE(t["src_selective_msgs_retransmitted"], bound + 3 + 55 + r["rcv_selective_naks_sent"])
        << why << rx.report();
}

} // namespace
