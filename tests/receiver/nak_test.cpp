// Receiver NAK state machine: back-off delays, records driven by real timers, NAK packets on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netns.h"
#include "pfrnak.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmengin.h"
#include "pgmrecvr.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavoclck.h"

using namespace corvane_test;

namespace {

// ---- back-off delays --------------------------------------------------------

TEST(NakBackoff, UniformAndCenteredStayInTheirRanges) {
    const unsigned int rs[] = {1u, 2u, 499u, 500u, 501u, 123456789u, 0x7FFFFFFEu, 0xFFFFFFFFu};
    for (unsigned int r : rs) {
        unsigned int d0 = pgm_nak_backoff_uniform(r, 500);
        EXPECT_GE(d0, 1u);
        EXPECT_LE(d0, 500u);
        unsigned int d1 = pgm_nak_backoff_centered(r, 500);
        EXPECT_GE(d1, 251u);
        EXPECT_LE(d1, 750u);
    }
    // Interval 1: always 1 (method 0) and 1 (method 1: 0 + 0 + 1).
    EXPECT_EQ(1u, pgm_nak_backoff_uniform(77, 1));
    EXPECT_EQ(1u, pgm_nak_backoff_centered(77, 1));
    // An interval of 0 cannot come from the parameter table, but must not divide by zero.
    EXPECT_EQ(1u, pgm_nak_backoff_uniform(77, 0));
}

TEST(NakBackoff, LargeIntervalsDoNotWrapAround) {
    // I/2 + (r mod I) + 1 is beyond 32 bits for I near 2^32: the delay must
    // still be at least I/2 (clamped), never a small wrapped value.
    const unsigned int big = 0xFFFFFFF0u;
    for (unsigned int r : {0x7FFFFFFEu, 0x40000000u, 5u}) {
        unsigned int d = pgm_nak_backoff_centered(r, big);
        EXPECT_GE(d, 0x7FFFFFF8u) << r;
        EXPECT_LE(d, 0x7FFFFFFFu) << r;
        unsigned int u = pgm_nak_backoff_uniform(r, big);
        EXPECT_GE(u, 1u);
        EXPECT_LE(u, 0x7FFFFFFFu);
    }
}

TEST(NakBackoff, ExponentialIsBoundedByTAndUsesFineSteps) {
    pgm_nak_rb_exp_t c{};
    // Defaults rtt 100, N 3, R 500: T = 0.6 * 100 * (ln 500 + 1) / ln 3 = 393 ms.
    double T = 0.6 * 100 * (std::log(500.0) + 1) / std::log(3.0);
    std::set<unsigned int> seen;
    unsigned int r = 12345;
    for (int i = 0; i < 20000; ++i) {
        r = r * 1103515245u + 12345u;
        unsigned int d = pgm_nak_backoff_exp(r & 0x7FFFFFFF, c, 100, 3, 500);
        EXPECT_LE(d, static_cast<unsigned int>(T));
        seen.insert(d);
    }
    EXPECT_NEAR(T, c.T, 1e-9);
    // The delay is spread over its range, not lumped on a few values.
    EXPECT_GT(seen.size(), 300u);
    // u is taken from r mod 1 000 000: 999 999 gives the top of the range.
    EXPECT_EQ(static_cast<unsigned int>(T) - (T - static_cast<unsigned int>(T) < 0.01 ? 1 : 0),
              pgm_nak_backoff_exp(999999, c, 100, 3, 500));
    EXPECT_EQ(0u, pgm_nak_backoff_exp(1000000, c, 100, 3, 500));
}

TEST(NakBackoff, ExponentialRefusesDegenerateAndHugeParameters) {
    pgm_nak_rb_exp_t c{};
    // N = 1 (and 0) would make ln N zero: treated as N = 2, a finite delay.
    for (unsigned int N : {0u, 1u}) {
        for (unsigned int r : {0u, 500000u, 999999u}) {
            unsigned int d = pgm_nak_backoff_exp(r, c, 100, N, 500);
            EXPECT_LE(d, static_cast<unsigned int>(0.6 * 100 * (std::log(500.0) + 1) / std::log(2.0)) + 1);
        }
        EXPECT_TRUE(std::isfinite(c.T));
    }
    // The cache follows parameter changes.
    pgm_nak_backoff_exp(1, c, 200, 3, 500);
    EXPECT_EQ(200u, c.rtt_cache);
    EXPECT_NEAR(0.6 * 200 * (std::log(500.0) + 1) / std::log(3.0), c.T, 1e-9);
    // Huge rtt and R: T is far beyond 2^31 ms; every delay is clamped to a valid one.
    for (unsigned int r : {0u, 1u, 999999u}) {
        unsigned int d = pgm_nak_backoff_exp(r, c, 0xFFFFFFFFu, 2, 0xFFFFFFFFu);
        EXPECT_LE(d, 0x7FFFFFFFu);
    }
    EXPECT_EQ(0x7FFFFFFFu, pgm_nak_backoff_exp(999999, c, 0xFFFFFFFFu, 2, 0xFFFFFFFFu));
    // R = 1: b1 = 1, still a proper range.
    EXPECT_LE(pgm_nak_backoff_exp(999999, c, 100, 3, 1), static_cast<unsigned int>(0.6 * 100 / std::log(3.0)));
}

TEST(NakBackoff, RandomSourceHasEnoughBitsForTheExponentialDraw) {
    // r mod 1 000 000 needs about 20 random bits; the framework's generator
    // must reach far beyond that.
    int high = 0;
    for (int i = 0; i < 1000; ++i)
        if (static_cast<unsigned int>(TAVO::random()) >= (1u << 24))
            ++high;
    EXPECT_GT(high, 900);
}

TEST(NakLostSet, GroupsAreCountedDroppedAndPrunedByTheTrail) {
    PGMFECNAKLost lost;
    lost.add(10, 0);
    lost.add(12, 0);
    lost.add(17, 0);
    EXPECT_EQ(2u, lost.count_group(8, 8));
    EXPECT_EQ(1u, lost.count_group(16, 8));
    EXPECT_EQ(2u, lost.drop_group(8, 8));
    EXPECT_FALSE(lost.has(10));
    EXPECT_TRUE(lost.has(17));
    // The trail passed 17: the next add prunes it.
    lost.add(40, 24);
    EXPECT_FALSE(lost.has(17));
    EXPECT_EQ(1u, lost.size());
    // Serial order across the wrap: 0xFFFFFFF0 is before trail 5, 3 is not.
    lost.add(0xFFFFFFF0u, 0xFFFFFFE0u);
    lost.add(3, 0xFFFFFFE0u);
    lost.add(6, 5);
    EXPECT_FALSE(lost.has(0xFFFFFFF0u));
    EXPECT_FALSE(lost.has(3));
    EXPECT_TRUE(lost.has(6));
}

TEST(NakRecord, StartsInBackOffWithoutTimers) {
    PGMFECNAKIDs n(42);
    EXPECT_EQ(42u, n.sqn());
    EXPECT_EQ(BACK_OFF_STATE, n.state());
    EXPECT_EQ(-1, n.timer());
    EXPECT_EQ(-1, n.nak_gen_timer());
    EXPECT_EQ(nullptr, n.blk());
    EXPECT_EQ(0u, n.rb_ivl());
    unsigned int a = 3, b = 0xFFFFFFF0u;
    EXPECT_EQ(-1, pgmfec_nak_compare(&a, &b)); // plain unsigned order, not serial
    EXPECT_EQ(1, pgmfec_nak_compare(&b, &a));
    EXPECT_EQ(0, pgmfec_nak_compare(&a, &a));
}

// ---- a processor on real sockets -------------------------------------------

const unsigned int HOST = 0x0AC80001;   // 10.200.0.1 (v0 in the private namespace)
const unsigned int OTHER = 0x0AC80009;  // another receiver, as far as the processor knows
const unsigned int SOURCE = 0x0AC80007; // the session's source
const unsigned int GROUP = 0xEF0A0B0C;  // 239.10.11.12
const unsigned char GSI[6] = {10, 200, 0, 7, 0, 0};

// A NAK seen on the wire.
struct WireNak {
    std::vector<uint32_t> sqns;
    bool parity = false;
    bool netsig = false;
    bool cksum_ok = false;
    uint32_t len = 0;
    uint32_t dst = 0;
};

// Records what delivery control hands the application.
class TestReceiver : public PGMReceiver {
public:
    explicit TestReceiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override
    {
        data.push_back(sqn);
        PGMBuffer::dealloc(buff);
        return 0;
    }
    int notify_nak_failure(unsigned int sqn) override
    {
        ++lost[sqn];
        return 0;
    }
    std::vector<unsigned int> data;
    std::map<unsigned int, int> lost;
};

class NakProcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        s_netns = enter_private_netns(&why);
    }

    void SetUp() override
    {
        if (!s_netns)
            GTEST_SKIP() << "no private network namespace";
        PGMEngine* e = PGMEngine::instance();
        e->close();
        PGM::cleanup();
        // The engine's time moves only through pump_until: back-offs and
        // waits come out exactly whatever the machine's load.
        tavo_set_clock(&m_clock);
        TAVO::instance()->set_interfaces(nullptr, 0);
        ASSERT_EQ(0, e->set_param_default("monitor_port", 0u));
        ASSERT_EQ(0, e->init(nullptr)) << e->errmsg();
        m_raw = socket(AF_INET, SOCK_RAW, 113);
        ASSERT_GE(m_raw, 0);
        fcntl(m_raw, F_SETFL, O_NONBLOCK);
        m_tsi = PGMTSI(GSI, 4000, 7500);
        PGM::instance()->fill(m_params);
        m_params.grp = GROUP;
        m_params.pgmcc = 0;
        m_params.ord_delivery = 0; // every report reaches the application as made
        m_params.nak_rb_ivl = 20;
        m_params.nak_rpt_ivl = 200;
        m_params.nak_rdata_ivl = 400;
    }

    void TearDown() override
    {
        delete m_proc;
        m_proc = nullptr;
        delete m_rcv;
        m_rcv = nullptr;
        if (m_raw >= 0)
            ::close(m_raw);
        for (PGMBuffer* b : m_bufs)
            PGMBuffer::dealloc(b);
        m_bufs.clear();
        if (s_netns)
            PGMEngine::instance()->close();
        tavo_set_clock(nullptr);
    }

    // Opens the processor with m_params.
    void start()
    {
        m_rcv = new TestReceiver(m_tsi);
        m_proc = new PGMFECRecvProc();
        ASSERT_EQ(0, m_proc->open(m_rcv, new PGMTSI(m_tsi), m_params, PGM::current()->context()));
    }

    PGMBuffer* keep(PGMBuffer* b)
    {
        m_bufs.push_back(b);
        return b;
    }
    int feed(PGMBuffer* b, unsigned int src = SOURCE) { return m_proc->process_pckt(b, src); }
    int odata(uint32_t sqn, uint32_t trail = 0)
    {
        std::string p = "message " + std::to_string(sqn);
        return feed(keep(pgm_build_odata(m_tsi, sqn, trail, p.data(), static_cast<uint32_t>(p.size()), nullptr)));
    }
    int spm(uint32_t sqn, uint32_t trail, uint32_t lead, uint32_t tgsz)
    {
        pgm_spm_info_t info{sqn, trail, lead, HOST, tgsz, 0, 0, 0};
        return feed(keep(pgm_build_spm(m_tsi, info)));
    }
    // Data 0 before the first SPM, then the SPM: the session starts at 0 with
    // groups of tgsz and no request outstanding.
    void start_at_zero(uint32_t tgsz)
    {
        start();
        ASSERT_EQ(0, odata(0));
        ASSERT_EQ(0, spm(1, 0, 0, tgsz));
        ASSERT_EQ(0u, m_proc->outstanding_selective_naks());
        ASSERT_EQ(tgsz, m_proc->tgsz());
    }
    int ncf(const std::vector<uint32_t>& sqns, bool parity = false)
    {
        return feed(keep(pgm_build_ncf(m_tsi, sqns.data(), static_cast<uint32_t>(sqns.size()), parity,
                                       SOURCE, GROUP)));
    }
    // Another receiver's NAK as the listener hands it over (ports exchanged).
    int heard_nak(const std::vector<uint32_t>& sqns, unsigned int from = OTHER, bool parity = false)
    {
        return feed(keep(pgm_build_nak(m_tsi, sqns.data(), static_cast<uint32_t>(sqns.size()), parity,
                                       SOURCE, GROUP, nullptr)),
                    from);
    }

    // Runs the loop on the manual clock, one pass a millisecond, until cond
    // holds or ms passed; collects NAKs on the wire.
    bool pump_until(const std::function<bool()>& cond, int ms)
    {
        for (int i = 0;; ++i) {
            collect_sent();
            if (cond())
                return true;
            if (i >= ms)
                return false;
            m_clock.advance_ms(1);
            timeval zero{0, 0};
            PGMEngine::instance()->process(&zero);
        }
    }
    // Collects until every NAK packet the processor counted as sent has
    // arrived (the kernel delivers in real time, the clock stands still).
    void collect_sent()
    {
        collect();
        if (m_proc == nullptr)
            return;
        const uint32_t sent = m_proc->statistics().nak_pckts_sent;
        m_naks_due += sent - m_naks_counted;
        m_naks_counted = sent;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_naks.size() < m_naks_due && std::chrono::steady_clock::now() < end) {
            pollfd pfd{m_raw, POLLIN, 0};
            poll(&pfd, 1, 10);
            collect();
        }
        m_naks_due = std::min(m_naks_due, m_naks.size()); // one lost in the kernel is not awaited again
    }
    void pump_for(int ms) { pump_until([] { return false; }, ms); }

    void collect()
    {
        uint8_t buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(m_raw, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0)
                return;
            unsigned int ihl = (buf[0] & 0x0F) * 4u;
            if (n < static_cast<ssize_t>(ihl + PGM_NAK_HDR_LEN) || buf[ihl + 4] != PGM_NAK)
                continue;
            uint8_t* p = buf + ihl;
            uint32_t len = static_cast<uint32_t>(n) - ihl;
            WireNak w;
            w.len = len;
            w.dst = pgm_load32(buf + 16);
            w.parity = (p[5] & PGM_OPT_PARITY) != 0;
            w.netsig = (p[5] & PGM_OPT_NETSIG) != 0;
            w.cksum_ok = pgm_cksum_ok(p, len) == 1;
            w.sqns.push_back(pgm_load32(p + 16));
            if (p[5] & PGM_OPT) {
                // OPT_LENGTH, then options until the end bit.
                uint32_t off = PGM_NAK_HDR_LEN + 4;
                while (off + 4 <= len) {
                    uint8_t type = p[off];
                    uint8_t olen = p[off + 1];
                    if (olen < 4 || off + olen > len)
                        break;
                    if ((type & PGM_OPT_TYPE_MASK) == PGM_OPT_NAK_LIST)
                        for (uint32_t i = 4; i + 4 <= olen; i += 4)
                            w.sqns.push_back(pgm_load32(p + off + i));
                    off += olen;
                    if (type & PGM_OPT_END)
                        break;
                }
            }
            m_naks.push_back(w);
        }
    }
    size_t naks_listing(uint32_t sqn) const
    {
        size_t n = 0;
        for (const WireNak& w : m_naks)
            n += std::count(w.sqns.begin(), w.sqns.end(), sqn);
        return n;
    }

    static bool s_netns;
    PGMTSI m_tsi;
    pgm_rparams_t m_params;
    TestReceiver* m_rcv = nullptr;
    PGMFECRecvProc* m_proc = nullptr;
    int m_raw = -1;
    std::vector<PGMBuffer*> m_bufs;
    std::vector<WireNak> m_naks;
    uint32_t m_naks_counted = 0; // the processor's NAK packets collect_sent saw counted
    size_t m_naks_due = 0;       // NAKs on the wire collect_sent waits for
    TAVOManualClock m_clock;
};

bool NakProcTest::s_netns = false;

TEST_F(NakProcTest, DueRecordsGoOutTogetherInSortedListsOfAtMost63) {
    // No SPM yet, but a network element to send to: 1001..1070 are requested
    // one by one, and they straddle the NAK store's bucket wrap at 1024, so
    // the store walks them out of order.
    m_params.ne_addr = HOST;
    start();
    ASSERT_EQ(0, odata(1000));
    ASSERT_EQ(0, odata(1071));
    ASSERT_EQ(70u, m_proc->outstanding_selective_naks());
    EXPECT_EQ(70u, m_proc->statistics().losses);
    ASSERT_TRUE(pump_until([&] { return m_proc->statistics().nak_pckts_sent >= 2; }, 2000));
    pump_for(50);
    const pgm_rstats_t& st = m_proc->statistics();
    // One back-off expiry sent all 70: one list of 63 and one of 7.
    EXPECT_EQ(2u, st.nak_pckts_sent);
    EXPECT_EQ(2u, st.selective_nak_pckts_sent);
    EXPECT_EQ(70u, st.naks_sent);
    ASSERT_EQ(2u, m_naks.size());
    std::vector<uint32_t> all;
    for (const WireNak& w : m_naks) {
        EXPECT_TRUE(w.cksum_ok);
        EXPECT_FALSE(w.parity);
        EXPECT_LE(w.sqns.size(), 63u);
        EXPECT_TRUE(std::is_sorted(w.sqns.begin(), w.sqns.end()));
        EXPECT_EQ(w.sqns.size() > 1, w.netsig);
        EXPECT_EQ(PGM_NAK_HDR_LEN + (w.sqns.size() > 1 ? 4 + 4 * w.sqns.size() : 0), w.len);
        EXPECT_EQ(HOST, w.dst);
        all.insert(all.end(), w.sqns.begin(), w.sqns.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> want;
    for (uint32_t s = 1001; s <= 1070; ++s)
        want.push_back(s);
    EXPECT_EQ(want, all);
    EXPECT_EQ(63u, std::max(m_naks[0].sqns.size(), m_naks[1].sqns.size()));
}

TEST_F(NakProcTest, SingleRecordMakesA36ByteNakAndRepairEndsIt) {
    start_at_zero(16);
    ASSERT_EQ(0, odata(2));
    ASSERT_TRUE(pump_until([&] { return !m_naks.empty(); }, 2000));
    EXPECT_EQ(36u, m_naks[0].len);
    EXPECT_EQ(HOST, m_naks[0].dst); // the SPM's path
    EXPECT_EQ(std::vector<uint32_t>{1}, m_naks[0].sqns);
    // The repair arrives: the record is settled, delivery has 1, nothing is resent.
    ASSERT_EQ(0, odata(1));
    EXPECT_EQ(0u, m_proc->outstanding_selective_naks());
    EXPECT_EQ(1u, m_proc->statistics().nak_xmit_min);
    pump_for(m_params.nak_rpt_ivl + 100);
    EXPECT_EQ(1u, m_naks.size());
    EXPECT_TRUE(m_rcv->lost.empty());
    EXPECT_EQ(1, std::count(m_rcv->data.begin(), m_rcv->data.end(), 1u));
}

// A processor that outlives the engine sends nothing and, above all, does not
// bring a registry back to life (which would break the close rule).
TEST_F(NakProcTest, NakAfterEngineCloseSendsNothingAndCreatesNoRegistry) {
    start_at_zero(16);
    PGMEngine::instance()->close();
    unsigned int sqns[] = {1};
    EXPECT_EQ(0, m_proc->send_nak(sqns, 1, 0));
    EXPECT_EQ(nullptr, PGM::current());
    EXPECT_EQ(0u, m_proc->statistics().nak_pckts_sent);
}

TEST_F(NakProcTest, NcfHoldsTheRequestUntilTheRepairWaitRunsOut) {
    m_params.nak_rdata_ivl = 300;
    start_at_zero(16);
    ASSERT_EQ(0, odata(3)); // 1 and 2 missing
    ASSERT_TRUE(pump_until([&] { return !m_naks.empty(); }, 2000));
    ASSERT_EQ(0, ncf({1, 2}));
    EXPECT_EQ(2u, m_proc->statistics().selective_naks_suppressed);
    const size_t first = m_naks.size();
    // Past the NCF wait (200 ms): nothing resent while waiting for the repair.
    pump_for(250);
    EXPECT_EQ(first, m_naks.size());
    // Another NCF restarts the repair wait.
    ASSERT_EQ(0, ncf({1, 2}));
    pump_for(200);
    EXPECT_EQ(first, m_naks.size());
    // Then the wait expires, the records back off and go out again (in one
    // NAK or two: each record keeps its own random back-off).
    auto resent = [&] {
        std::set<uint32_t> s;
        for (size_t i = first; i < m_naks.size(); ++i)
            s.insert(m_naks[i].sqns.begin(), m_naks[i].sqns.end());
        return s;
    };
    ASSERT_TRUE(pump_until([&] { return resent().size() >= 2; }, 1000));
    EXPECT_EQ((std::set<uint32_t>{1, 2}), resent());
    EXPECT_EQ(2u, m_proc->outstanding_selective_naks());
}

TEST_F(NakProcTest, OtherReceiversNakSuppressesOwnAndOwnLoopedNakIsIgnored) {
    m_params.mcast_naks = 1;
    m_params.nak_rb_ivl = 400;
    m_params.nak_rb_method = 1; // 201..600 ms: nothing goes out before the heard NAK
    m_params.nak_rpt_ivl = 800;
    start_at_zero(16);
    ASSERT_EQ(0, odata(4)); // 1, 2, 3 missing
    // Its own NAK, looped back by multicast, changes nothing.
    ASSERT_EQ(0, heard_nak({1, 2, 3}, PGM::instance()->ip0()));
    EXPECT_EQ(0u, m_proc->statistics().naks_suppressed);
    // Another receiver asks for 1 and 2: those wait for the NCF, 3 still backs off.
    ASSERT_EQ(0, heard_nak({1, 2}));
    EXPECT_EQ(2u, m_proc->statistics().naks_suppressed);
    ASSERT_TRUE(pump_until([&] { return !m_naks.empty(); }, 1500));
    pump_for(50);
    EXPECT_EQ(0u, naks_listing(1));
    EXPECT_EQ(0u, naks_listing(2));
    // 3 went out (unicast and multicast to the group, counted once).
    EXPECT_GE(naks_listing(3), 1u);
    EXPECT_EQ(1u, m_proc->statistics().nak_pckts_sent);
    // The source's NCF for 3 moves it to the repair wait; the heard NAK
    // for 3 afterwards keeps it there (nothing sent during the wait).
    size_t before = m_naks.size();
    ASSERT_EQ(0, ncf({3}));
    ASSERT_EQ(0, heard_nak({3}));
    pump_for(300);
    EXPECT_EQ(before, m_naks.size());
}

TEST_F(NakProcTest, HostileNcfsAndNaksAreCountedAndChangeNothing) {
    start_at_zero(16);
    ASSERT_EQ(0, odata(2));
    const pgm_rstats_t& st = m_proc->statistics();
    // Bad checksum.
    uint32_t one = 1;
    PGMBuffer* b = keep(pgm_build_ncf(m_tsi, &one, 1, 0, SOURCE, GROUP));
    b->pgmptr()[6] ^= 0x55;
    ASSERT_EQ(0, feed(b));
    EXPECT_EQ(1u, st.cksum_errs);
    // Address family not IPv4 (checksum made good again).
    b = keep(pgm_build_ncf(m_tsi, &one, 1, 0, SOURCE, GROUP));
    pgm_store16(b->pgmptr() + 20, 2);
    pgm_cksum_fill(b->pgmptr(), b->pgmlen());
    ASSERT_EQ(0, feed(b));
    EXPECT_EQ(1u, st.ncf_errs);
    // A heard NAK whose option length runs past the packet.
    uint32_t two[2] = {1, 5};
    b = keep(pgm_build_nak(m_tsi, two, 2, 0, SOURCE, GROUP, nullptr));
    b->pgmptr()[PGM_NAK_HDR_LEN + 4 + 1] = 200;
    pgm_cksum_fill(b->pgmptr(), b->pgmlen());
    ASSERT_EQ(0, feed(b, OTHER));
    EXPECT_EQ(1u, st.nak_errs);
    EXPECT_EQ(0u, st.naks_suppressed);
    // NCFs and NAKs for numbers without a record, far beyond the lead.
    ASSERT_EQ(0, ncf({0x7FFFFFF0u, 9, 1000}));
    ASSERT_EQ(0, heard_nak({0x80000000u}));
    ASSERT_EQ(0, ncf({0}, true)); // a parity NCF for a group without a record
    EXPECT_EQ(0u, st.naks_suppressed);
    // The record is untouched and goes out as usual.
    ASSERT_TRUE(pump_until([&] { return naks_listing(1) == 1; }, 1000));
}

TEST_F(NakProcTest, ParityNcfBeforeTheFirstSpmIsDropped) {
    start();
    ASSERT_EQ(0, odata(5));
    ASSERT_EQ(0, odata(8)); // 6, 7 requested without groups
    ASSERT_EQ(2u, m_proc->outstanding_selective_naks());
    ASSERT_EQ(0, ncf({6, 7}, true));
    EXPECT_EQ(0u, m_proc->statistics().naks_suppressed);
    EXPECT_EQ(0u, m_proc->statistics().ncf_errs);
    // Without an SPM there is no address to send to: nothing on the wire.
    pump_for(100);
    EXPECT_TRUE(m_naks.empty());
    EXPECT_EQ(0u, m_proc->statistics().nak_pckts_sent);
}

TEST_F(NakProcTest, NcfRetriesZeroSendsTwiceThenReportsEachLossOnce) {
    m_params.nak_ncf_retries = 0;
    m_params.nak_rb_ivl = 10;
    m_params.nak_rpt_ivl = 60;
    start_at_zero(8);
    ASSERT_EQ(0, odata(3)); // 1, 2 missing in group 0
    ASSERT_TRUE(pump_until([&] { return m_rcv->lost.size() == 2; }, 2000));
    pump_for(100);
    EXPECT_EQ(2u, naks_listing(1));
    EXPECT_EQ(2u, naks_listing(2));
    const pgm_rstats_t& st = m_proc->statistics();
    EXPECT_EQ(2u, st.naks_failed);
    EXPECT_EQ(2u, st.naks_failed_ncf);
    EXPECT_EQ(2u, st.selective_naks_failed);
    EXPECT_EQ(2u, st.nak_failures);
    EXPECT_EQ(0u, m_proc->outstanding_selective_naks());
    EXPECT_NE(0xFFFFFFFFu, st.nak_failtm_min);
    // The group's end passes: 1 and 2 are part of the group's parity request
    // now (with 4..7). When that fails too, 1 and 2 are not reported again.
    for (uint32_t s = 8; s <= 9; ++s)
        ASSERT_EQ(0, odata(s)); // 4..7 missing, group 0 closed
    ASSERT_EQ(1u, m_proc->outstanding_parity_naks());
    EXPECT_EQ(6u, st.losses); // 1, 2 once, then 4, 5, 6, 7
    ASSERT_TRUE(pump_until([&] { return m_proc->outstanding_parity_naks() == 0; }, 3000));
    pump_for(100);
    for (uint32_t s : {1u, 2u, 4u, 5u, 6u, 7u})
        EXPECT_EQ(1, m_rcv->lost[s]) << s;
    EXPECT_EQ(0, m_rcv->lost.count(3));
    EXPECT_EQ(6u, st.nak_failures);
    EXPECT_EQ(1u, st.parity_naks_failed);
    // Parity NAKs carry the parity bit and ask for the 6 packets the group
    // lacks (1, 2, 4..7): group first 0 + 6 - 1.
    bool parity_seen = false;
    for (const WireNak& w : m_naks)
        if (w.parity) {
            parity_seen = true;
            EXPECT_EQ(std::vector<uint32_t>{5}, w.sqns);
        }
    EXPECT_TRUE(parity_seen);
    // Nothing is left behind: no block of group 0, no record; later data flows.
    EXPECT_EQ(0u, m_proc->outstanding_selective_naks());
    ASSERT_EQ(0, odata(10));
    EXPECT_EQ(1, std::count(m_rcv->data.begin(), m_rcv->data.end(), 10u));
}

TEST_F(NakProcTest, SendNaksOffRecordsStillFailByTheCounters) {
    m_params.send_naks = 0;
    m_params.nak_ncf_retries = 1;
    m_params.nak_rb_ivl = 10;
    m_params.nak_rpt_ivl = 30;
    start_at_zero(16);
    ASSERT_EQ(0, odata(2));
    ASSERT_TRUE(pump_until([&] { return m_rcv->lost.count(1) == 1; }, 2000));
    EXPECT_TRUE(m_naks.empty());
    EXPECT_EQ(0u, m_proc->statistics().nak_pckts_sent);
    EXPECT_EQ(1u, m_proc->statistics().naks_failed_ncf);
}

TEST_F(NakProcTest, DeadlineFailsARecordThatNcfsKeepAlive) {
    m_params.nak_gen_ivl = 400;
    m_params.nak_rdata_ivl = 150;
    m_params.dis_naks_on_fail = 1;
    start_at_zero(16);
    ASSERT_EQ(0, odata(2));
    bool done = false;
    for (int round = 0; !done && round < 20; ++round) {
        ncf({1});
        done = pump_until([&] { return m_rcv->lost.count(1) == 1; }, 100);
    }
    ASSERT_TRUE(done);
    const pgm_rstats_t& st = m_proc->statistics();
    EXPECT_EQ(1u, st.naks_failed_gen);
    EXPECT_EQ(0u, st.naks_failed_data);
    EXPECT_EQ(0u, m_proc->outstanding_selective_naks());
    EXPECT_GE(st.nak_failtm_max, 350u);
    // After a failure this session sends no more NAKs.
    EXPECT_EQ(0, m_proc->params().send_naks);
    size_t before = m_naks.size();
    ASSERT_EQ(0, odata(5));
    pump_for(200);
    EXPECT_EQ(before, m_naks.size());
    EXPECT_EQ(2u, m_proc->outstanding_selective_naks()); // 3 and 4 are still tracked
}

} // namespace
