// NAKs on a real LAN: suppression by heard NAKs and NCFs, and the NAK, NCF and repair packets as a capture shows them.
#include "e2e_support.h"
#include "lan.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

using namespace corvane_test;
using namespace corvane_e2e;

namespace {

// Every ODATA from sequence number 1024 on whose number ends in binary 00111
// (one in 32), matched on the raw PGM header: type byte at bit 32, sequence
// number at bits 128-159. The first 1024 pass, so both sessions run from the
// source's first SPM before losses start (before it a receiver has nowhere
// to send NAKs, and both would ask for everything they missed at once).
const char* const kDropEvery32nd = "ip protocol 113 @th,32,8 4 @th,128,32 >= 1024 @th,155,5 7";
// Every NCF (type 0x0A).
const char* const kDropNcfs = "ip protocol 113 @th,32,8 0x0a";

// Remembers the first message skipped without a loss report.
class GapReceiver : public Receiver {
public:
    GapReceiver(const PGMTSI& tsi, const Stream& s) : Receiver(tsi, s) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override
    {
        uint32_t i = 0;
        if (m_first_gap < 0 && check_msg(m_s, buff->rptr(), buff->rlen(), &i) == 0 && i > m_next) {
            m_first_gap = (long)m_next;
            m_gap_sqn = sqn;
        }
        return Receiver::data_received(sqn, buff);
    }
    long m_first_gap = -1;
    unsigned int m_gap_sqn = 0;
};

typedef ListenerOf<GapReceiver> GapListener;

// Receiver role: listens on the stream's group until every message was
// delivered or reported lost (or timeout_ms), then reports its counts and
// the NAK statistics of its session.
int run_nak_receiver(const Stream& s, const Settings& rparams, int timeout_ms, int fd)
{
    GapListener* l = nullptr;
    if (int rc = start_listener_role(s, rparams, fd, &l))
        return rc;
    report(fd, "ready 1\n");
    long deadline = now_ms() + timeout_ms;
    auto rcv = [&]() { return l->m_receivers.empty() ? nullptr : l->m_receivers[0]; };
    bool started = false;
    while (now_ms() < deadline && (rcv() == nullptr || rcv()->m_delivered + rcv()->m_lost < s.count)) {
        pass(10);
        if (!started && rcv() != nullptr && rcv()->m_delivered > 0) {
            started = true;
            report(fd, "started 1\n");
        }
    }
    std::ostringstream out;
    if (Receiver* r = rcv()) {
        out << "delivered " << r->m_delivered << " lost " << r->m_lost << " corrupt " << r->m_corrupt
            << " out_of_order " << r->m_out_of_order << "\n";
        long gap = static_cast<GapReceiver*>(r)->m_first_gap;
        if (gap >= 0)
            out << "first_skipped " << gap << " at_sqn " << static_cast<GapReceiver*>(r)->m_gap_sqn << "\n";
        out << stat_lines(*r, {"rcv_losses", "rcv_naks_sent", "rcv_nak_pckts_sent", "rcv_naks_suppressed",
                               "rcv_selective_naks_suppressed", "rcv_parity_naks_sent", "rcv_selective_naks_sent",
                               "rcv_naks_failed", "rcv_nak_errors", "rcv_ncf_errors",
                               "rcv_duplicate_datas", "rcv_duplicate_parities", "rcv_outstanding_parity_naks",
                               "rcv_outstanding_selective_naks", "rcv_rxw_trail", "rcv_rxw_lead"});
    }
    out << "end 1\n";
    report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

// A NAK or NCF as read from the capture's bytes: type, parity bit and the
// listed numbers (body number first, then the OPT_NAK_LIST entries).
struct NakPacket {
    uint8_t type = 0;
    int parity = 0;
    std::vector<uint32_t> sqns;
};

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Reads the NAKs and NCFs of an Ethernet pcap (raw IP protocol 113, or UDP
// ports 3055/3056 when udp). tshark shows OPT_NAK_LIST only as shortened
// text, so the lists are taken from the bytes here.
std::vector<NakPacket> read_naks(const std::string& file, bool udp)
{
    std::vector<NakPacket> out;
    FILE* f = fopen(file.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t gh[24];
    if (fread(gh, 1, sizeof gh, f) != sizeof gh) {
        fclose(f);
        return out;
    }
    bool swap = gh[0] == 0xa1 || gh[0] == 0x4d; // written big-endian
    auto u32 = [&](const uint8_t* p) { return swap ? be32(p) : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; };
    uint8_t rh[16];
    std::vector<uint8_t> pkt;
    while (fread(rh, 1, sizeof rh, f) == sizeof rh) {
        uint32_t caplen = u32(rh + 8);
        if (caplen > 262144)
            break;
        pkt.resize(caplen);
        if (fread(pkt.data(), 1, caplen, f) != caplen)
            break;
        if (caplen < 14 + 20 || pkt[12] != 0x08 || pkt[13] != 0x00)
            continue;
        const uint8_t* ip = pkt.data() + 14;
        size_t ihl = (ip[0] & 0x0f) * 4u;
        size_t iplen = (size_t)ip[2] << 8 | ip[3];
        if (iplen > caplen - 14 || ihl < 20 || iplen < ihl)
            continue;
        const uint8_t* pgm = ip + ihl;
        size_t len = iplen - ihl;
        if (udp) {
            if (ip[9] != 17 || len < 8)
                continue;
            pgm += 8;
            len -= 8;
        } else if (ip[9] != 113) {
            continue;
        }
        if (len < 36 || (pgm[4] != 0x08 && pgm[4] != 0x0a))
            continue;
        NakPacket n;
        n.type = pgm[4];
        n.parity = (pgm[5] & 0x80) != 0;
        n.sqns.push_back(be32(pgm + 16));
        if ((pgm[5] & 0x01) && len >= 40) {
            size_t at = 40; // after OPT_LENGTH
            while (at + 4 <= len) {
                uint8_t ot = pgm[at], ol = pgm[at + 1];
                if (ol < 4 || at + ol > len)
                    break;
                if ((ot & 0x7f) == 0x02)
                    for (size_t e = at + 4; e + 4 <= at + ol; e += 4)
                        n.sqns.push_back(be32(pgm + e));
                at += ol;
                if (ot & 0x80)
                    break;
            }
        }
        out.push_back(n);
    }
    fclose(f);
    return out;
}

Settings quiet_sender(const std::string& rdb)
{
    return {{"src_pgmcc", "0"}, {"src_txw_max_rte", "2000000"}, {"src_admit_cps", "1000"}, {"src_rdb", rdb}};
}

// Packets the first rule of a host's ingress drop chain has dropped so far.
unsigned long dropped(const Lan& lan, int host)
{
    std::string text = capture("ip netns exec " + lan.ns(host) + " nft list chain netdev lossy in 2>/dev/null");
    size_t at = text.find("packets ");
    return at == std::string::npos ? 0 : strtoul(text.c_str() + at + 8, nullptr, 10);
}

struct SuppressionRun {
    std::map<std::string, unsigned long> a, b;
    std::string a_text, b_text;
    unsigned long drops = 0;    // ODATA each receiver lost
};

// Host 0 sends 3000 messages; hosts 1 (A) and 2 (B) both lose the same ODATA
// (one in 32) and A asks at once (back-off up to 10 ms) while B waits up to
// 200 ms. Repairs come late (src_rdb 1000), so B's own NAK is due before the
// repair unless something suppresses it. mcast: both receivers multicast
// their NAKs; b_hears_ncfs: NCFs reach B.
void suppression_run(bool mcast, bool b_hears_ncfs, SuppressionRun& out)
{
    Lan lan(3);
    if (!lan.ok()) {
        GTEST_SKIP() << lan.why();
    }
    Stream s;
    s.count = 6000;
    s.min_len = 8;
    s.max_len = 200;
    std::string m = mcast ? "1" : "0";
    Settings common = {{"rcv_pgmcc", "0"}, {"rcv_mcast_naks", m}, {"rcv_nak_rpt_ivl", "3000"},
                       {"rcv_nak_rdata_ivl", "3000"}};
    Settings pa = common, pb = common;
    pa.push_back({"rcv_nak_rb_ivl", "10"});
    pb.push_back({"rcv_nak_rb_ivl", "200"});
    ASSERT_TRUE(lan.set_ingress_drop(1, kDropEvery32nd));
    ASSERT_TRUE(lan.set_ingress_drop(2, kDropEvery32nd));
    if (!b_hears_ncfs) {
        ASSERT_EQ(0, lan.exec(2, std::string("nft \"add rule netdev lossy in ") + kDropNcfs + " counter drop\""));
    }
    Child a(lan.ns(1), [&](int fd) { return run_nak_receiver(s, pa, 20000, fd); });
    Child b(lan.ns(2), [&](int fd) { return run_nak_receiver(s, pb, 20000, fd); });
    ASSERT_TRUE(wait_ready(a, 5000)) << a.report();
    ASSERT_TRUE(wait_ready(b, 5000)) << b.report();
    Child tx(lan.ns(0), [&](int fd) { return run_sender(s, quiet_sender("1000"), 30000, fd); });
    EXPECT_EQ(0, a.wait(25000)) << a.report();
    EXPECT_EQ(0, b.wait(25000)) << b.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(0, tx.wait(10000)) << tx.report();
    out.a_text = a.report();
    out.b_text = b.report();
    out.a = parse_report(out.a_text);
    out.b = parse_report(out.b_text);
    // Both get the whole stream whatever suppresses what.
    for (auto* r : {&out.a, &out.b}) {
        const std::string& t = r == &out.a ? out.a_text : out.b_text;
        EXPECT_EQ(s.count, (*r)["delivered"]) << t;
        EXPECT_EQ(0u, (*r)["lost"]) << t;
        EXPECT_EQ(0u, (*r)["corrupt"]) << t;
        EXPECT_EQ(0u, (*r)["out_of_order"]) << t;
    }
    // The drop pattern took the same one in 32 at both, and between them
    // they asked for every one (A may itself be suppressed by B now and then).
    out.drops = dropped(lan, 1);
    EXPECT_EQ(out.drops, dropped(lan, 2));
    EXPECT_GE(out.drops, 80u);
    EXPECT_GE(out.a["rcv_naks_sent"] + out.b["rcv_naks_sent"], out.drops) << out.a_text << out.b_text;
}

class NakSuppressionE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!have_program("nft"))
            s_skip = "nft not installed";
    }
    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
    }
    static std::string s_skip;
};
std::string NakSuppressionE2E::s_skip;

// The control: B hears neither A's NAKs nor the NCFs, so it asks for nearly
// every loss itself. This shows the two runs below measure suppression and
// not the timing.
TEST_F(NakSuppressionE2E, ReceiverThatHearsNothingAsksForEveryLossItself)
{
    SuppressionRun r;
    suppression_run(false, false, r);
    if (HasFatalFailure() || IsSkipped())
        return;
    EXPECT_GE(r.b["rcv_naks_sent"] * 10, r.drops * 8) << r.b_text;
}

// B drops every NCF, so only A's multicast NAKs can keep it quiet.
TEST_F(NakSuppressionE2E, HeardMulticastNakSuppressesOwnNak)
{
    SuppressionRun r;
    suppression_run(true, false, r);
    if (HasFatalFailure() || IsSkipped())
        return;
    EXPECT_LE(r.b["rcv_naks_sent"] * 4, r.drops) << r.b_text;
    EXPECT_GE(r.b["rcv_naks_suppressed"] * 4, r.drops * 3) << r.b_text;
    // A's own NAKs come back to it by multicast and must not suppress it.
    EXPECT_EQ(0u, r.a["rcv_nak_errors"]) << r.a_text;
    EXPECT_EQ(0u, r.b["rcv_nak_errors"]) << r.b_text;
}

// NAKs stay unicast; the source's multicast NCF for A's NAK keeps B quiet.
TEST_F(NakSuppressionE2E, HeardNcfSuppressesOwnNak)
{
    SuppressionRun r;
    suppression_run(false, true, r);
    if (HasFatalFailure() || IsSkipped())
        return;
    EXPECT_LE(r.b["rcv_naks_sent"] * 4, r.drops) << r.b_text;
    EXPECT_GE(r.b["rcv_naks_suppressed"] * 4, r.drops * 3) << r.b_text;
    EXPECT_EQ(0u, r.b["rcv_ncf_errors"]) << r.b_text;
}

// ---- wire checks ----------------------------------------------------------------

struct WireRun {
    bool udp = false;
};

class NakWireE2E : public ::testing::TestWithParam<WireRun> {
protected:
    void SetUp() override
    {
        if (!have_program("tshark") || !have_program("nft"))
            GTEST_SKIP() << "tshark or nft not installed";
    }
};

// A fast stream to one receiver losing 20% at random, with a long NAK
// back-off so that hundreds of requests fall due at once; captured at the
// sender (every NAK as sent, every NCF and repair as they leave). ODATA is
// left out of the capture to keep it small.
TEST_P(NakWireE2E, NakListsSortedBoundedParityMarkedChecksumsGood)
{
    const WireRun w = GetParam();
    // The wire checks need every packet: a capture that lost some (a loaded
    // machine) is run again, and a third incomplete one fails the test.
    for (int attempt = 1;; ++attempt) {
        Lan lan(2);
        if (!lan.ok()) {
            GTEST_SKIP() << lan.why();
        }
        Stream s;
        s.count = 20000;
        s.min_len = 8;
        s.max_len = 200;
        s.udp = w.udp;
        s.engine = {{"rawip_rcvbuf", "8388608"}};
        Settings rp = {{"rcv_pgmcc", "0"}, {"rcv_nak_rb_ivl", "300"}, {"rcv_nak_rpt_ivl", "500"},
                       {"rcv_nak_rdata_ivl", "1000"}};
        Settings sp = {{"src_pgmcc", "0"}, {"src_txw_max_rte", "20000000"}, {"src_rdb", "20"}};
        // Groups of 8 with parity on demand: closed groups are repaired by
        // parity NAKs, the open one by selective NAKs.
        sp.push_back({"src_fec_tgsz", "8"});
        // PGM in raw IP: the type byte sits 4 bytes into the IP payload; in UDP
        // encapsulation 12 (after the 8-byte UDP header).
        std::string bpf = w.udp ? "udp port 3055 or udp port 3056" : "ip proto 113";
        std::string type_at = w.udp ? "ip[((ip[0]&0xf)<<2)+12]" : "ip[((ip[0]&0xf)<<2)+4]";
        Capture cap(lan, 0, "nakwire", w.udp ? "udp" : "raw",
                    "-B 64 -F pcap -f \"(" + bpf + ") and " + type_at + " != 4\"");
        Child rx(lan.ns(1), [&](int fd) { return run_nak_receiver(s, rp, 20000, fd); });
        ASSERT_TRUE(wait_ready(rx, 5000)) << rx.report();
        Child tx(lan.ns(0), [&](int fd) { return run_sender(s, sp, 30000, fd); });
        // Loss starts once the receiver's session runs (a first message lost
        // before that is simply before the receiver's start).
        ASSERT_TRUE(wait_for(rx, "started", 10000)) << rx.report();
        ASSERT_TRUE(lan.set_ingress_loss(1, 20));
        EXPECT_EQ(0, rx.wait(25000)) << rx.report();
        tx.signal(SIGUSR1);
        EXPECT_EQ(0, tx.wait(10000)) << tx.report();
        cap.stop();
        auto r = parse_report(rx.report());
        EXPECT_EQ(s.count, r["delivered"] + r["lost"]) << rx.report();
        EXPECT_EQ(0u, r["corrupt"]) << rx.report();
        // Every NAK the receiver sent reaches the sender's interface (the loss
        // is on the receiver's side only): fewer in the file is a capture that
        // lost packets, whether tshark counted them or not.
        std::vector<NakPacket> packets = read_naks(cap.file(), w.udp);
        size_t naks = 0, ncfs = 0;
        for (const NakPacket& p : packets)
            (p.type == 0x08 ? naks : ncfs) += 1;
        unsigned long lost = cap.dropped();
        if (naks < r["rcv_nak_pckts_sent"])
            lost += r["rcv_nak_pckts_sent"] - naks;
        if (lost > 0) {
            ASSERT_LT(attempt, 3) << "the capture lost " << lost << " packets in each of 3 runs: "
                                  << "the wire checks need them all";
            continue;
        }

        // Decoding of UDP-encapsulated packets, and checksums verified.
        std::string decode =
            std::string(w.udp ? "-d udp.port==3055,pgm -d udp.port==3056,pgm" : "") + " -o pgm.check_checksum:TRUE";
        ASSERT_GT(naks, 10u) << "too few NAKs captured";
        ASSERT_GT(ncfs, 10u);
        // Every captured packet's checksum was verified, and none is bad.
        // (tshark shows two status items per packet, the first one a misreading
        // of the checksum's high byte: the verdict is the last one.)
        auto status = tsv_rows(cap.fields("pgm", "-e pgm.hdr.cksum.status", decode));
        auto bad = tsv_rows(cap.fields("pgm.bad_checksum", "-e pgm.hdr.type", decode));
        EXPECT_EQ(0u, bad.size());
        size_t good = 0;
        for (const auto& row : status)
            good += !row.empty() && row[0].substr(row[0].rfind(',') + 1) == "1";
        EXPECT_GT(status.size(), naks + ncfs);
        EXPECT_EQ(status.size(), good);

        size_t full = 0;
        unsigned long parity_entries = 0, selective_entries = 0;
        std::multiset<std::pair<uint32_t, int>> nak_keys, ncf_keys;
        for (const NakPacket& p : packets) {
            const std::vector<uint32_t>& l = p.sqns;
            EXPECT_LE(l.size(), 63u) << (p.type == 0x08 ? "NAK " : "NCF ") << l[0];
            if (p.type == 0x08) {
                // Lists go out sorted and without repeats.
                for (size_t i = 1; i < l.size(); ++i)
                    EXPECT_LT(l[i - 1], l[i]) << "NAK list unsorted at " << i << " from " << l[0];
                full += l.size() == 63;
                (p.parity ? parity_entries : selective_entries) += l.size();
                nak_keys.insert({l[0], p.parity});
            } else {
                ncf_keys.insert({l[0], p.parity});
            }
        }
        // How many lists filled up to 63 depends on how many requests fall due
        // together (fewer on a slow or loaded machine); filling to exactly 63 and
        // splitting the rest is checked without timing in the NAK unit tests.
        RecordProperty("full_lists", static_cast<int>(full));
        // Each NAK is confirmed by an NCF of the same kind for the same
        // numbers, unless the source counted the confirmation suppressed (a
        // NAK repeated soon after the first, as when an NCF was lost or came
        // late on a loaded machine) or ignored the NAK (nothing it asks for
        // left in the window).
        auto t = parse_report(tx.report());
        for (const auto& k : ncf_keys)
            EXPECT_LE(ncf_keys.count(k), nak_keys.count(k)) << "NCF " << k.first << " parity " << k.second;
        EXPECT_LE(ncf_keys.size(), nak_keys.size());
        EXPECT_LE(nak_keys.size(), ncf_keys.size() + t["src_ncfs_suppressed"] + t["src_naks_ignored"])
            << tx.report();
        // The parity bit on the wire says what the receiver counted: every
        // parity entry it sent is in a NAK marked parity, every selective one
        // in a NAK without the bit.
        EXPECT_EQ(r["rcv_parity_naks_sent"], parity_entries) << rx.report();
        EXPECT_EQ(r["rcv_selective_naks_sent"], selective_entries) << rx.report();
        EXPECT_GT(parity_entries, 0u);
        auto prdata = tsv_rows(cap.fields("pgm.hdr.type == 0x05 && pgm.hdr.opts.parity == 1", "-e pgm.hdr.type", decode));
        EXPECT_GT(prdata.size(), 0u);
        if (selective_entries > 0) {
            auto sel = tsv_rows(cap.fields("pgm.hdr.type == 0x05 && pgm.hdr.opts.parity == 0", "-e pgm.hdr.type", decode));
            EXPECT_GT(sel.size(), 0u);
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NakWireE2E,
                         ::testing::Values(WireRun{false}, WireRun{true}),
                         [](const ::testing::TestParamInfo<WireRun>& i) { return i.param.udp ? "Udp" : "Raw"; });

} // namespace
