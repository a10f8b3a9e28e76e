// Tests of the source's repairs: NAK checks, NCFs, selective and parity RDATA, back-off, NAK-ignore, NNAKs, hostile lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sendproc_probe.h"
#include "pfblock.h"
#include "pfsproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "sender_support.h"
#include "tavotmhp.h"

namespace {

using sender_test::GROUP;

const unsigned int HOST = 0x0AC80001;  // 10.200.0.1: v0 in the test namespace, the engine's default address
const unsigned int PEER = 0x0AC80002;  // a receiver that sent a NAK
const unsigned short SPORT = 4000;
const unsigned short DPORT = 7500;

uint64_t now_ms()
{
    timeval tv;
    TAVOTimers::monotonic_tv(tv);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// One packet the engine put on the wire, as a joined raw socket saw it.
struct Seen {
    std::string pkt;   // PGM packet, IP header removed
    uint64_t at;       // monotonic ms
    uint8_t type() const { return static_cast<uint8_t>(pkt[4]); }
    bool parity() const { return (pkt[5] & PGM_OPT_PARITY) != 0; }
    uint32_t sqn() const { return pgm_load32(reinterpret_cast<const uint8_t*>(pkt.data()) + 16); }
    uint16_t tsdulen() const { return pgm_load16(reinterpret_cast<const uint8_t*>(pkt.data()) + 14); }
    bool cksum_ok() const
    {
        std::string c = pkt;
        return pgm_cksum_ok(reinterpret_cast<uint8_t*>(&c[0]), static_cast<uint32_t>(c.size())) == 1;
    }
    // Numbers an NCF confirms: its own and those of its OPT_NAK_LIST.
    std::vector<uint32_t> ncf_list() const
    {
        std::vector<uint32_t> out{sqn()};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(pkt.data());
        if ((p[5] & PGM_OPT) && pkt.size() >= PGM_NAK_HDR_LEN + 8) {
            const uint8_t* o = p + PGM_NAK_HDR_LEN + 4;
            for (unsigned int i = 0; i < (o[1] - 4u) / 4; i++)
                out.push_back(pgm_load32(o + 4 + 4 * i));
        }
        return out;
    }
};

// A raw socket of protocol 113 joined to the session's group on v0: it sees
// the engine's multicast looped back inside the namespace.
class Capture {
public:
    // Called inside the test's namespace (never at construction, which runs
    // before the fixture entered it).
    void open()
    {
        m_fd = socket(AF_INET, SOCK_RAW, PGM_IPPROTO);
        ip_mreq mr{};
        mr.imr_multiaddr.s_addr = htonl(GROUP);
        mr.imr_interface.s_addr = htonl(HOST);
        if (m_fd >= 0)
            setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
    }
    ~Capture()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void drain()
    {
        pollfd pfd{m_fd, POLLIN, 0};
        unsigned char buf[70000];
        while (poll(&pfd, 1, 0) > 0) {
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n < 20)
                break;
            unsigned int hl = (buf[0] & 0x0F) * 4u;
            if (static_cast<size_t>(n) > hl + PGM_HDR_LEN)
                seen.push_back({std::string(reinterpret_cast<char*>(buf) + hl, n - hl), now_ms()});
        }
    }
    std::vector<Seen> of(uint8_t type) const
    {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.type() == type)
                out.push_back(s);
        return out;
    }
    std::vector<Seen> seen;

private:
    int m_fd = -1;
};

// A started engine with one sender (PGMCC off) and a capture of its group.
class RepairTest : public sender_test::EngineTest {
protected:
    void SetUp() override
    {
        sender_test::EngineTest::SetUp();
        if (!m_started)
            return;
        cap.open();
        ASSERT_TRUE(cap.ok());
    }
    void TearDown() override
    {
        delete sender;
        sender = nullptr;
        sender_test::EngineTest::TearDown();
    }

    // Opens the sender with extra parameters and finds its processor.
    void start(const std::vector<std::pair<const char*, unsigned int>>& params)
    {
        sender = new PGMSender();
        plain_params(*sender);
        ASSERT_EQ(0, sender->set_param("src_adv_lru", 1u));
        for (const auto& p : params)
            ASSERT_EQ(0, sender->set_param(p.first, p.second)) << p.first << ": " << sender->errmsg();
        ASSERT_EQ(0, sender->init(sport, DPORT, GROUP)) << sender->errmsg();
        tsi = PGMTSI(PGM::current()->gsi(), sport, DPORT);
        proc = static_cast<PGMFECSendProc*>(const_cast<void*>(PGM::current()->sender_map().defined(tsi)));
        ASSERT_NE(nullptr, proc);
    }

    // Sends n messages; message i is payload(i). Waits until all have left.
    void send_msgs(unsigned int n)
    {
        for (unsigned int i = 0; i < n; i++) {
            std::string m = payload(sent_msgs++);
            ASSERT_EQ(0, sender->send(m.data(), static_cast<unsigned int>(m.size()))) << sender->errmsg();
            run_for(1);
        }
        ASSERT_TRUE(run_until(3000, [&] { return probe(*proc).m_stats.msgs_sent == sent_msgs; }));
        settle();
    }
    static std::string payload(unsigned int i)
    {
        // Lengths differ so parity must carry variable-length blocks.
        return "message " + std::to_string(i) + std::string(20 + (i * 7) % 40, static_cast<char>('a' + i % 26));
    }

    // Lets the loop run briefly and collects what went out.
    void settle(unsigned int ms = 30)
    {
        run_for(ms);
        cap.drain();
    }

    // A NAK as a receiver builds it, handed to the registry as if received.
    int nak(std::vector<uint32_t> sqns, int parity = 0, unsigned int src = HOST, unsigned int grp = GROUP,
            uint8_t type = PGM_NAK)
    {
        PGMBuffer* b = pgm_build_nak(tsi, sqns.data(), static_cast<uint32_t>(sqns.size()), parity, src, grp, nullptr);
        if (type != PGM_NAK) {
            pgm_hdr(b->store())->type = type;
            pgm_cksum_fill(b->store(), b->pgmlen());
        }
        int rc = feed(b);
        PGMBuffer::dealloc(b);
        return rc;
    }
    int feed(PGMBuffer* b)
    {
        int rc = PGM::current()->process(b, PEER, HOST);
        cap.drain();
        return rc;
    }
    // Feeds raw packet bytes (already checksummed or deliberately not).
    int feed_bytes(const std::vector<uint8_t>& bytes)
    {
        PGMBuffer* b = PGMBuffer::alloc(static_cast<uint32_t>(bytes.size()));
        memcpy(b->store(), bytes.data(), bytes.size());
        b->pgmlen(static_cast<uint32_t>(bytes.size()));
        b->rlen(static_cast<uint32_t>(bytes.size()));
        int rc = feed(b);
        PGMBuffer::dealloc(b);
        return rc;
    }
    std::vector<uint8_t> nak_bytes(std::vector<uint32_t> sqns, int parity = 0)
    {
        std::vector<uint8_t> v(pgm_nak_len(static_cast<uint32_t>(sqns.size()), 0));
        pgm_write_nak(v.data(), static_cast<uint32_t>(v.size()), tsi, sqns.data(),
                      static_cast<uint32_t>(sqns.size()), parity, HOST, GROUP, nullptr);
        return v;
    }

    unsigned int dispatch_errs() { return PGM::current()->stats().dispatch_errs; }

    Capture cap;
    PGMSender* sender = nullptr;
    PGMFECSendProc* proc = nullptr;
    PGMTSI tsi;
    unsigned int sent_msgs = 0;
    unsigned short sport = SPORT;   // a closed sender lingers on its port
};

// ---- selective repairs ------------------------------------------------------------

TEST_F(RepairTest, NakIsConfirmedAtOnceAndRepairedOnceAfterBackoff)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 100}, {"src_fec_tgsz", 2}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(10));
    cap.seen.clear();

    const uint64_t t0 = now_ms();
    ASSERT_EQ(0, nak({3}));
    ASSERT_TRUE(run_until(40, [&] { cap.drain(); return !cap.of(PGM_NCF).empty(); }));
    auto ncf = cap.of(PGM_NCF);
    ASSERT_EQ(1u, ncf.size());
    EXPECT_TRUE(ncf[0].cksum_ok());
    EXPECT_FALSE(ncf[0].parity());
    EXPECT_EQ(std::vector<uint32_t>{3}, ncf[0].ncf_list());
    const uint8_t* body = reinterpret_cast<const uint8_t*>(ncf[0].pkt.data()) + PGM_HDR_LEN;
    EXPECT_EQ(HOST, pgm_load32(body + 8));   // src: the address NAKs must name
    EXPECT_EQ(GROUP, pgm_load32(body + 16));
    EXPECT_TRUE(cap.of(PGM_RDATA).empty()) << "repair before the back-off";

    run_for(10);
    ASSERT_EQ(0, nak({3}));                  // same packet during the back-off
    run_until(30, [&] { cap.drain(); return cap.of(PGM_NCF).size() == 2; });
    EXPECT_EQ(2u, cap.of(PGM_NCF).size());   // every valid NAK is confirmed

    ASSERT_TRUE(run_until(400, [&] { cap.drain(); return !cap.of(PGM_RDATA).empty(); }));
    settle(200);
    auto rdata = cap.of(PGM_RDATA);
    ASSERT_EQ(1u, rdata.size()) << "one repair answers the whole back-off period";
    // The back-off is at least 51 ms; timers fire up to 10 ms early.
    EXPECT_GE(rdata[0].at - t0, 40u);
    EXPECT_LE(rdata[0].at - t0, 250u);
    EXPECT_TRUE(rdata[0].cksum_ok());
    EXPECT_EQ(3u, rdata[0].sqn());
    EXPECT_EQ(payload(3), rdata[0].pkt.substr(PGM_DATA_HDR_LEN));

    const pgm_sstats_t& st = probe(*proc).m_stats;
    EXPECT_EQ(2u, st.nak_pckts_rcved);
    EXPECT_EQ(2u, st.selective_nak_pckts_rcved);
    EXPECT_EQ(2u, st.naks_rcved);
    EXPECT_EQ(1u, st.naks_ignored);
    EXPECT_EQ(1u, st.selective_naks_ignored);
    EXPECT_EQ(1u, st.msgs_retrans);
    EXPECT_EQ(payload(3).size(), st.selective_bytes_retrans);
    EXPECT_EQ(-1, proc->block(3 / 2)->buffer(3)->rdb_id());
    EXPECT_EQ(1, proc->block(3 / 2)->buffer(3)->ref()) << "the repair's extra reference was dropped";
}

TEST_F(RepairTest, NakIgnoreIntervalSuppressesDuplicatesThenServesAgain)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_nak_ignore_ivl", 300}, {"src_fec_tgsz", 2}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(4));
    cap.seen.clear();

    ASSERT_EQ(0, nak({2}));
    settle();
    ASSERT_EQ(1u, cap.of(PGM_RDATA).size()) << "rdb 0 repairs at once";
    for (int i = 0; i < 50; i++)               // a flood while the repair is fresh
        ASSERT_EQ(0, nak({2}));
    settle(100);
    EXPECT_EQ(1u, cap.of(PGM_RDATA).size());
    EXPECT_EQ(50u, probe(*proc).m_stats.naks_ignored);

    run_for(300);
    ASSERT_EQ(0, nak({2}));
    settle();
    EXPECT_EQ(2u, cap.of(PGM_RDATA).size()) << "served again after the ignore interval";
    EXPECT_EQ(50u, probe(*proc).m_stats.naks_ignored);
}

// One host cannot make the source multicast without bound: a repeated NAK
// within nak_ignore_ivl draws no new NCF, a flood is capped per second, and
// the repairs still go. SPM requests are answered, one SPM per burst.
TEST_F(RepairTest, NcfsForRepeatsAndFloodsAreBoundedAndSpmRequestsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_nak_ignore_ivl", 300}, {"src_fec_tgsz", 2}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(4));
    cap.seen.clear();
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(0, nak({1, 2}));
    settle();
    EXPECT_EQ(1u, cap.of(PGM_NCF).size());
    EXPECT_EQ(49u, probe(*proc).m_stats.ncfs_suppressed);

    probe(*proc).m_params.nak_ignore_ivl = 0;
    const unsigned int flood = 20000;
    const uint64_t t0 = now_ms();
    for (unsigned int i = 0; i < flood; i++)
        ASSERT_EQ(0, nak({i % 4}));
    const uint64_t secs = (now_ms() - t0) / 1000 + 1;
    const unsigned int sent = flood - (probe(*proc).m_stats.ncfs_suppressed - 49);
    EXPECT_LE(sent, (secs + 1) * PGMFECSendProc::kNcfMaxPerSec);
    EXPECT_GT(probe(*proc).m_stats.msgs_retrans, 0u);

    uint8_t spmr[PGM_HDR_LEN];
    ASSERT_EQ(PGM_HDR_LEN, pgm_write_spmr(spmr, sizeof spmr, tsi));
    settle();
    cap.seen.clear();
    ASSERT_EQ(0, feed_bytes(std::vector<uint8_t>(spmr, spmr + PGM_HDR_LEN)));
    ASSERT_EQ(0, feed_bytes(std::vector<uint8_t>(spmr, spmr + PGM_HDR_LEN)));
    ASSERT_TRUE(run_until(500, [&] { cap.drain(); return !cap.of(PGM_SPM).empty(); }));
    settle(50);
    EXPECT_EQ(1u, cap.of(PGM_SPM).size());
    EXPECT_EQ(2u, probe(*proc).m_stats.spmrs_rcved);
}

// A listed number beyond the lead names an ODATA still waiting for tokens:
// it must leave once, as ODATA, and the block must keep it intact.
TEST_F(RepairTest, ListEntriesOutsideTheWindowAreNeitherConfirmedNorRepaired)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0},
           {"src_fec_tgsz", 2},
           {"src_txw_min_rte", 8000},
           {"src_txw_max_rte", 20000},
           {"src_admit_hwm", 100}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(3));
    // Queue more than the bucket lets out at once.
    for (int i = 0; i < 8; i++) {
        std::string m = payload(sent_msgs++);
        ASSERT_EQ(0, sender->send(m.data(), static_cast<unsigned int>(m.size())));
    }
    cap.drain();
    const unsigned int lead = probe(*proc).m_txw_lead;
    ASSERT_GT(probe(*proc).m_aq.size(), 0u) << "test needs ODATA waiting in the admission queue";
    const unsigned int queued = lead + 2;
    cap.seen.clear();

    ASSERT_EQ(0, nak({1, queued, 2, 1, lead + 40, 0xFFFFFF00u}));
    auto ncf = cap.of(PGM_NCF);
    ASSERT_EQ(1u, ncf.size());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), ncf[0].ncf_list());
    EXPECT_EQ(2u, probe(*proc).m_stats.naks_rcved);

    ASSERT_TRUE(run_until(3000, [&] { return probe(*proc).m_stats.msgs_sent == sent_msgs; }));
    settle(100);
    unsigned int odata_of_queued = 0;
    for (const Seen& s : cap.of(PGM_ODATA))
        odata_of_queued += s.sqn() == queued;
    EXPECT_EQ(1u, odata_of_queued);
    for (const Seen& s : cap.of(PGM_RDATA))
        EXPECT_NE(queued, s.sqn());
    EXPECT_EQ(2u, cap.of(PGM_RDATA).size());
    PGMBuffer* b = proc->block(queued / 2)->buffer(queued);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(PGM_ODATA, pgm_hdr(b->pgmptr())->type);
    EXPECT_EQ(1, b->ref());
    EXPECT_EQ(0u, dispatch_errs());
}

// ---- checks -------------------------------------------------------------------------

TEST_F(RepairTest, InvalidNaksAreCountedAndDroppedWithoutConfirmation)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_fec_tgsz", 2}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(5));
    cap.seen.clear();
    pgm_global_stats_t before = PGM::current()->stats();

    std::vector<uint8_t> afi = nak_bytes({1});
    pgm_store16(&afi[PGM_HDR_LEN + 4], 2);                 // src AFI: IPv6
    pgm_cksum_fill(afi.data(), static_cast<uint32_t>(afi.size()));
    EXPECT_EQ(0, feed_bytes(afi));
    EXPECT_EQ(0, nak({1}, 0, HOST, 0xEF0A0A0B));            // another group
    EXPECT_EQ(0, nak({1}, 0, PEER));                        // names another source
    std::vector<uint8_t> sum = nak_bytes({1});
    sum[PGM_HDR_LEN + 3] ^= 0x01;                           // changed after checksumming
    EXPECT_EQ(0, feed_bytes(sum));
    std::vector<uint8_t> shrt = nak_bytes({1});
    shrt.resize(30);
    EXPECT_EQ(0, feed_bytes(shrt));

    const pgm_sstats_t& st = probe(*proc).m_stats;
    EXPECT_EQ(3u, st.nak_errs);
    EXPECT_EQ(1u, st.cksum_errs);
    EXPECT_EQ(5u, st.discards);
    EXPECT_EQ(0u, st.naks_rcved);
    const pgm_global_stats_t& g = PGM::current()->stats();
    EXPECT_EQ(before.total_nak_errs + 3, g.total_nak_errs);
    EXPECT_EQ(before.total_cksum_errs + 1, g.total_cksum_errs);
    EXPECT_EQ(before.total_discards + 5, g.total_discards);
    EXPECT_NE("", sender_test::logged("NAK AFI not IPv4 [src 2,grp 1]"));
    EXPECT_NE("", sender_test::logged("NAK wrong grp addr ef0a0a0b != ef0a0a0a"));
    EXPECT_NE("", sender_test::logged("NAK wrong src ac80002 ac80001"));
    EXPECT_NE("", sender_test::logged("NAK bad cksum"));
    EXPECT_NE("", sender_test::logged("too short 30 < 36"));

    // Outside the window: silently dropped, no error.
    EXPECT_EQ(0, nak({probe(*proc).m_txw_lead + 1}));
    EXPECT_EQ(0, nak({probe(*proc).m_txw_trail - 1}));
    EXPECT_EQ(3u, st.nak_errs);
    EXPECT_EQ(5u, st.discards);
    settle();
    EXPECT_TRUE(cap.of(PGM_NCF).empty());
    EXPECT_TRUE(cap.of(PGM_RDATA).empty());
}

TEST_F(RepairTest, MalformedOptionsAreCountedAndDropped)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_fec_tgsz", 2}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(3));
    cap.seen.clear();

    // An OPT_NAK_LIST too short to hold a number.
    std::vector<uint8_t> empty = nak_bytes({1, 2});
    empty[PGM_NAK_HDR_LEN + 5] = 4;
    pgm_cksum_fill(empty.data(), static_cast<uint32_t>(empty.size()));
    EXPECT_EQ(0, feed_bytes(empty));
    EXPECT_NE("", sender_test::logged("OPT_NAK_LIST bad length 4"));

    std::vector<uint8_t> first = nak_bytes({1, 2});      // OPT_LENGTH not first
    first[PGM_NAK_HDR_LEN] = PGM_OPT_NAK_LIST;
    pgm_cksum_fill(first.data(), static_cast<uint32_t>(first.size()));
    EXPECT_EQ(0, feed_bytes(first));

    std::vector<uint8_t> overrun = nak_bytes({1, 2});    // total claims more than the packet holds
    pgm_store16(&overrun[PGM_NAK_HDR_LEN + 2], 4000);
    pgm_cksum_fill(overrun.data(), static_cast<uint32_t>(overrun.size()));
    EXPECT_EQ(0, feed_bytes(overrun));

    std::vector<uint8_t> unknown = nak_bytes({1, 2});    // an option a NAK never carries
    unknown[PGM_NAK_HDR_LEN + 4] = 0x21 | PGM_OPT_END;
    unknown[PGM_NAK_HDR_LEN + 6] = PGM_OPX_DISCARD;
    pgm_cksum_fill(unknown.data(), static_cast<uint32_t>(unknown.size()));
    EXPECT_EQ(0, feed_bytes(unknown));

    std::vector<uint8_t> nnak = nak_bytes({1, 2});       // the same fault in an NNAK
    nnak[4] = PGM_NNAK;
    nnak[PGM_NAK_HDR_LEN] = PGM_OPT_NAK_LIST;
    pgm_cksum_fill(nnak.data(), static_cast<uint32_t>(nnak.size()));
    EXPECT_EQ(0, feed_bytes(nnak));

    const pgm_sstats_t& st = probe(*proc).m_stats;
    EXPECT_EQ(4u, st.nak_errs);
    EXPECT_EQ(1u, st.nnak_errs);
    EXPECT_EQ(5u, st.discards);
    EXPECT_EQ(0u, st.naks_rcved);
    EXPECT_NE("", sender_test::logged("NAK options malformed"));
    settle();
    EXPECT_TRUE(cap.of(PGM_NCF).empty());
    EXPECT_TRUE(cap.of(PGM_RDATA).empty());

    // The longest list a NAK can carry is taken; repeats are confirmed once.
    std::vector<uint32_t> longest(63);
    for (unsigned int i = 0; i < 63; i++)
        longest[i] = i % 3;
    EXPECT_EQ(0, nak(longest));
    settle();
    auto ncf = cap.of(PGM_NCF);
    ASSERT_EQ(1u, ncf.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), ncf[0].ncf_list());
    EXPECT_EQ(3u, cap.of(PGM_RDATA).size());
}

TEST_F(RepairTest, NnaksAreCountedAndNeverAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_fec_tgsz", 2}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(6));
    cap.seen.clear();

    EXPECT_EQ(0, nak({1, 2, 3, 4}, 0, HOST, GROUP, PGM_NNAK));
    EXPECT_EQ(0, nak({5}, 1, HOST, GROUP, PGM_NNAK));
    settle();
    const pgm_sstats_t& st = probe(*proc).m_stats;
    EXPECT_EQ(2u, st.nnak_pckts_rcved);
    EXPECT_EQ(1u, st.selective_nnak_pckts_rcved);
    EXPECT_EQ(1u, st.parity_nnak_pckts_rcved);
    EXPECT_EQ(5u, st.nnaks_rcved);
    EXPECT_EQ(4u, st.selective_nnaks_rcved);
    EXPECT_EQ(0u, st.nak_pckts_rcved);
    EXPECT_TRUE(cap.of(PGM_NCF).empty());
    EXPECT_TRUE(cap.of(PGM_RDATA).empty());
}

// ---- parity repairs -------------------------------------------------------------------

// Rebuilds block `blk` from its data packets minus `lost` and the captured
// parity packets, as a receiver would; returns the rebuilt payloads of `lost`.
std::vector<std::string> rebuild(const std::vector<Seen>& data, const std::vector<Seen>& parity, unsigned int tgsz,
                                 unsigned int blk, const std::vector<unsigned int>& lost, unsigned int n)
{
    std::vector<std::string> out;
    PGMFECBlock* b = PGMFECBlock::alloc(tgsz, blk);
    std::vector<PGMBuffer*> bufs;
    auto received = [&](const Seen& s) {
        PGMBuffer* pb = PGMBuffer::alloc(static_cast<uint32_t>(s.pkt.size() + 1600));
        memcpy(pb->store(), s.pkt.data(), s.pkt.size());
        pb->pgmlen(static_cast<uint32_t>(s.pkt.size()));
        const uint8_t* h = reinterpret_cast<const uint8_t*>(s.pkt.data());
        unsigned int off = PGM_DATA_HDR_LEN + ((h[5] & PGM_OPT) ? pgm_load16(h + PGM_DATA_HDR_LEN + 2) : 0);
        pb->rptr(pb->store() + off);
        pb->rlen(s.tsdulen());
        bufs.push_back(pb);
        return pb;
    };
    for (const Seen& s : data) {
        unsigned int sqn = s.sqn();
        bool is_lost = false;
        for (unsigned int l : lost)
            is_lost = is_lost || l == sqn;
        if (sqn / tgsz == blk && !is_lost) {
            EXPECT_EQ(0, b->recv_data(received(s), sqn));
        }
    }
    for (const Seen& s : parity) {
        if (s.sqn() / tgsz != blk || b->decodeable())
            continue;
        EXPECT_EQ(0, b->parity(received(s), 0, s.sqn(), (s.pkt[5] & PGM_OPT_VAR_PKTLEN) != 0));
    }
    if (b->decodeable() && b->decode(n) == 0) {
        for (unsigned int l : lost) {
            PGMBuffer* r = b->data_buffer(l);
            out.push_back(r ? std::string(reinterpret_cast<char*>(r->rptr()), r->rlen()) : "");
        }
    }
    PGMFECBlock::dealloc(b);
    for (PGMBuffer* pb : bufs)
        PGMBuffer::dealloc(pb);
    return out;
}

TEST_F(RepairTest, ParityNakIsServedWithParityThatRebuildsTheLostPackets)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_fec_tgsz", 4}, {"fec_n", 8}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(8));
    auto data = cap.of(PGM_ODATA);
    ASSERT_EQ(8u, data.size());
    cap.seen.clear();

    ASSERT_EQ(0, nak({4 + 1}, 1));          // block 1, two parity packets
    settle();
    auto ncf = cap.of(PGM_NCF);
    ASSERT_EQ(1u, ncf.size());
    EXPECT_TRUE(ncf[0].parity());
    auto par = cap.of(PGM_RDATA);
    ASSERT_EQ(2u, par.size());
    for (const Seen& s : par) {
        EXPECT_TRUE(s.parity());
        EXPECT_TRUE(s.cksum_ok());
        EXPECT_TRUE(s.pkt[5] & PGM_OPT_VAR_PKTLEN);
    }
    EXPECT_EQ(4u, par[0].sqn());
    EXPECT_EQ(5u, par[1].sqn());
    auto rebuilt = rebuild(data, par, 4, 1, {5, 7}, 8);
    ASSERT_EQ(2u, rebuilt.size());
    EXPECT_EQ(payload(5), rebuilt[0]);
    EXPECT_EQ(payload(7), rebuilt[1]);

    const pgm_sstats_t& st = probe(*proc).m_stats;
    EXPECT_EQ(1u, st.parity_nak_pckts_rcved);
    EXPECT_EQ(1u, st.parity_naks_rcved);
    EXPECT_EQ(2u, st.parity_msgs_retrans);
    EXPECT_EQ(0, proc->block(1)->in_aq());
    EXPECT_EQ(2, proc->block(1)->last_parities());

    // The next request continues the parity index: new packets, which
    // rebuild other losses together with the first two.
    ASSERT_EQ(0, nak({4 + 1}, 1));
    settle();
    par = cap.of(PGM_RDATA);
    ASSERT_EQ(4u, par.size());
    EXPECT_EQ(6u, par[2].sqn());
    rebuilt = rebuild(data, par, 4, 1, {4, 5, 6, 7}, 8);
    ASSERT_EQ(4u, rebuilt.size());
    for (unsigned int i = 0; i < 4; i++)
        EXPECT_EQ(payload(4 + i), rebuilt[i]);
}

TEST_F(RepairTest, ParityNaksDuringBackoffRaiseTheCountOfOneBatch)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 100}, {"src_fec_tgsz", 4}, {"fec_n", 16}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(4));
    cap.seen.clear();

    ASSERT_EQ(0, nak({1}, 1));              // two parity packets
    run_for(10);
    ASSERT_EQ(0, nak({2}, 1));              // three
    ASSERT_EQ(0, nak({0}, 1));              // one: nothing more
    EXPECT_EQ(3u, proc->block(0)->pckt_cnt());
    EXPECT_EQ(2u, probe(*proc).m_stats.parity_naks_ignored);
    ASSERT_TRUE(run_until(400, [&] { cap.drain(); return cap.of(PGM_RDATA).size() >= 3; }));
    settle(200);
    EXPECT_EQ(3u, cap.of(PGM_RDATA).size());
    EXPECT_EQ(-1, proc->block(0)->rdb_id());
}

// The last block of a window is not complete: no parity exists for it. The
// NAK is confirmed like one for data no longer held, nothing fails and
// nothing stays counted as queued, and the block is served once complete.
TEST_F(RepairTest, ParityNakForAnIncompleteBlockNeitherFailsNorSticks)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 0}, {"src_fec_tgsz", 4}, {"fec_n", 8}}));
    ASSERT_NO_FATAL_FAILURE(send_msgs(6));
    cap.seen.clear();
    const unsigned int errs = dispatch_errs();

    ASSERT_EQ(0, nak({4, 4 + 1}, 1));
    settle();
    EXPECT_EQ(1u, cap.of(PGM_NCF).size());
    EXPECT_TRUE(cap.of(PGM_RDATA).empty());
    EXPECT_EQ(errs, dispatch_errs());
    EXPECT_EQ(0, proc->block(1)->in_aq());
    EXPECT_EQ(-1, proc->block(1)->rdb_id());
    EXPECT_EQ(0u, probe(*proc).m_stats.parity_msgs_retrans);

    ASSERT_NO_FATAL_FAILURE(send_msgs(2));
    cap.seen.clear();
    ASSERT_EQ(0, nak({4}, 1));
    settle();
    EXPECT_EQ(1u, cap.of(PGM_RDATA).size());
}

// Proactive parity follows each block as ODATA with the parity bit, at once
// or after the configured delay through its own bucket, and rebuilds losses.
TEST_F(RepairTest, ProactiveParityFollowsEachBlockAndRebuildsLosses)
{
    for (unsigned int delay : {0u, 80u}) {
        SCOPED_TRACE(delay);
        if (sender != nullptr) {
            delete sender;
            sender = nullptr;
            sport++;
        }
        cap.drain();
        cap.seen.clear();
        sent_msgs = 0;
        ASSERT_NO_FATAL_FAILURE(start({{"src_fec_tgsz", 4},
                                       {"fec_n", 8},
                                       {"src_fec_pro_parity", 2},
                                       {"src_fec_delayed_pro_parity", delay}}));
        ASSERT_NO_FATAL_FAILURE(send_msgs(4));   // returns about 30 ms after the last ODATA left
        unsigned int early = 0;
        for (const Seen& x : cap.of(PGM_ODATA))
            early += x.parity();
        EXPECT_EQ(delay > 0 ? 0u : 2u, early);
        ASSERT_TRUE(run_until(1000, [&] {
            cap.drain();
            unsigned int n = 0;
            for (const Seen& x : cap.of(PGM_ODATA))
                n += x.parity();
            return n == 2;
        }));
        std::vector<Seen> data, par;
        for (const Seen& x : cap.of(PGM_ODATA))
            (x.parity() ? par : data).push_back(x);
        ASSERT_EQ(4u, data.size());
        ASSERT_EQ(2u, par.size());
        EXPECT_TRUE(par[0].cksum_ok());
        auto rebuilt = rebuild(data, par, 4, 0, {0, 3}, 8);
        ASSERT_EQ(2u, rebuilt.size());
        EXPECT_EQ(payload(0), rebuilt[0]);
        EXPECT_EQ(payload(3), rebuilt[1]);
        EXPECT_EQ(0u, probe(*proc).m_stats.msgs_retrans) << "proactive parity is not a repair";
        EXPECT_EQ(-1, proc->block(0)->delayed_parity_id());
    }
}

// ---- back-off -----------------------------------------------------------------------

TEST_F(RepairTest, BackoffStaysInItsRangeWithoutWrapping)
{
    ASSERT_NO_FATAL_FAILURE(start({{"src_rdb", 100}}));
    unsigned int lo = ~0u, hi = 0;
    for (int i = 0; i < 2000; i++) {
        unsigned int d = proc->rdata_backoff(0, 0);
        lo = d < lo ? d : lo;
        hi = d > hi ? d : hi;
    }
    EXPECT_GE(lo, 51u);
    EXPECT_LE(hi, 150u);
    EXPECT_LT(hi - lo, 100u);
    EXPECT_GT(hi - lo, 80u) << "draws spread over the range";
    probe(*proc).m_params.rdb = 0xFFFFFFF0u;
    EXPECT_GE(proc->rdata_backoff(0, 0), 0x7FFFFFF8u) << "a huge rdb must not wrap to a short delay";
}

} // namespace
