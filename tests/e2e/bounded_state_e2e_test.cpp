// End-to-end tests of a receiver's bounds against strangers: the session cap, silent sources, forged floods.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <errno.h>

#include <algorithm>
#include <random>

#include "e2e_support.h"
#include "pgmwire.h"

using namespace corvane_e2e;

namespace {

// A receiver that remembers how its session went and deletes itself once
// its source has finished (as an application would).
class TrackedReceiver : public Receiver {
public:
    TrackedReceiver(const PGMTSI& tsi, const Stream& s) : Receiver(tsi, s), m_sport(tsi.sport()) {}
    void listener_destruction() override { ++m_destructions; }
    void source_finished() override { m_finished = true; }
    uint16_t m_sport;
    int m_destructions = 0;
    bool m_finished = false;
};

class TrackedListener : public ListenerOf<TrackedReceiver> {
public:
    using ListenerOf<TrackedReceiver>::ListenerOf;
    // Deletes the receivers whose source finished; the number still open.
    size_t drop_finished() {
        size_t open = 0;
        for (TrackedReceiver*& r : m_receivers)
            if (r != nullptr && r->m_finished && r->m_destructions == 0) {
                delete r;
                r = nullptr;
            } else if (r != nullptr && r->m_destructions == 0) {
                ++open;
            }
        return open;
    }
    TrackedReceiver* of_port(uint16_t sport) const {
        for (TrackedReceiver* r : m_receivers)
            if (r != nullptr && r->m_sport == sport && r->m_destructions == 0)
                return r;
        return nullptr;
    }
};

unsigned long engine_stat(const char* name) {
    unsigned long v = 0;
    PGMEngine::instance()->get_stat(name, v);
    return v;
}

std::string engine_stats() {
    std::ostringstream out;
    for (const char* n : {"total_sessions_refused", "pending_sessions", "total_pending_expired",
                          "total_sessions_expired", "active_receivers", "total_receivers"})
        out << n << " " << engine_stat(n) << "\n";
    return out.str();
}

// Peak resident memory of this process, kB.
unsigned long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return strtoul(line.c_str() + 6, nullptr, 10);
    return 0;
}

Stream small_stream(uint32_t count) {
    Stream s;
    s.count = count;
    s.max_len = 200;
    s.udp = true;
    return s;
}

// One message of the stream every `gap_ms` from every sender, sources on
// ports base.., the last one `late_ms` after the others; on SIGUSR1 the
// first sender closes (FIN) and the others keep going until SIGTERM.
int run_senders(const Stream& s, unsigned n, uint16_t base, int late_ms, int report_fd) {
    signal(SIGUSR1, on_finish);
    if (!start_role_engine(s, report_fd))
        return 10;
    std::vector<Sender*> snds;
    std::vector<unsigned char> buf(s.max_len);
    std::vector<uint32_t> sent(n, 0);
    const long late_at = now_ms() + late_ms;
    bool closed = false;
    for (;;) {
        if (snds.size() < n && (snds.size() + 1 < n || now_ms() >= late_at)) {
            Sender* snd = new Sender();
            if (snd->init(static_cast<unsigned short>(base + snds.size()), s.dport, s.grp, 0, 0, 0, 0) < 0) {
                corvane_test::report(report_fd, std::string("error init: ") + snd->errmsg() + "\n");
                return 12;
            }
            snds.push_back(snd);
        }
        if (finish_flag() && !closed) {
            closed = true;
            delete snds[0];
            snds[0] = nullptr;
            corvane_test::report(report_fd, "closed 0\n");
        }
        for (size_t i = 0; i < snds.size(); ++i)
            if (snds[i] != nullptr && sent[i] < s.count)
                send_next(*snds[i], s, buf, sent[i], 0xFFFFFFFF, 0, report_fd);
        pass(50);
    }
}

TEST(BoundedStateE2E, CapRefusesTheEleventhSenderUntilOneOfTheTenEnds) {
    corvane_test::Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    Stream s = small_stream(100000);
    corvane_test::Child rcv(lan.ns(0), [&](int fd) {
        TrackedListener* l = nullptr;
        if (int rc = start_listener_role(s, {{"rcv_max_sessions", "10"}}, fd, &l))
            return rc;
        corvane_test::report(fd, "ready 1\n");
        bool full = false;
        const long end = now_ms() + 60000;
        while (now_ms() < end) {
            pass(20);
            const size_t open = l->drop_finished();
            if (!full && open == 10 && engine_stat("total_sessions_refused") > 0) {
                full = true;
                corvane_test::report(fd, "full asked " + std::to_string(l->m_receivers.size()) + "\n" +
                                             (l->of_port(5010) ? "eleventh_open 1\n" : "eleventh_open 0\n"));
            }
            if (full && l->of_port(5010) != nullptr) {
                corvane_test::report(fd, "accepted asked " + std::to_string(l->m_receivers.size()) + " open " +
                                             std::to_string(open) + "\n" + engine_stats());
                break;
            }
        }
        PGMEngine::instance()->close();
        return 0;
    });
    ASSERT_TRUE(wait_ready(rcv, 10000)) << rcv.report();
    // The eleventh source starts once the ten are running.
    corvane_test::Child snd(lan.ns(1), [&](int fd) { return run_senders(s, 11, 5000, 1500, fd); });
    ASSERT_TRUE(wait_for(rcv, "full", 30000)) << rcv.report();
    EXPECT_NE(std::string::npos, rcv.report().find("full asked 10\neleventh_open 0")) << rcv.report();
    snd.signal(SIGUSR1);
    ASSERT_TRUE(wait_for(rcv, "accepted", 30000)) << rcv.report() << snd.poll_report(0);
    EXPECT_EQ(0, rcv.wait(10000));
    snd.kill();
    auto r = parse_report(rcv.report());
    EXPECT_NE(std::string::npos, rcv.report().find("accepted asked 11 open 10")) << rcv.report();
    EXPECT_GT(r["total_sessions_refused"], 0u) << rcv.report();
}

// A source that stops without FIN is closed after the silence time-out,
// once; the same source's next session (same TSI) then starts afresh.
TEST(BoundedStateE2E, SilentSourceIsClosedOnceAndItsNextSessionWorks) {
    corvane_test::Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    Stream s = small_stream(300);
    corvane_test::Child rcv(lan.ns(0), [&](int fd) {
        TrackedListener* l = nullptr;
        if (int rc = start_listener_role(s, {{"rcv_silence_timeout", "3"}}, fd, &l))
            return rc;
        corvane_test::report(fd, "ready 1\n");
        const long end = now_ms() + 60000;
        bool told = false;
        while (now_ms() < end) {
            pass(20);
            auto& rs = l->m_receivers;
            if (!told && !rs.empty() && rs[0]->m_destructions > 0) {
                told = true;
                corvane_test::report(fd, "closed 1\n");
            }
            if (rs.size() >= 2 && rs[1]->m_delivered >= s.count)
                break;
        }
        pass(4500);  // the second session is not closed while its source speaks
        std::ostringstream out;
        for (size_t k = 0; k < l->m_receivers.size(); ++k) {
            TrackedReceiver* r = l->m_receivers[k];
            out << "delivered_" << k << " " << r->m_delivered << " lost_" << k << " " << r->m_lost
                << " destructions_" << k << " " << r->m_destructions << "\n";
        }
        out << "sessions " << l->m_receivers.size() << "\n" << engine_stats();
        corvane_test::report(fd, out.str());
        PGMEngine::instance()->close();
        return 0;
    });
    ASSERT_TRUE(wait_ready(rcv, 10000)) << rcv.report();
    // Both sources use one port, so the second session has the first's TSI.
    // The first sends everything and vanishes: no FIN, no close. The second
    // stays idle for longer than the time-out after its data, speaking only
    // through its SPMs.
    auto source = [&](int fd, bool vanish) {
        if (!start_role_engine(s, fd))
            return 10;
        Sender* snd = new Sender();
        // An idle source's SPMs come at most a second apart.
        if (snd->set_param("src_spm_ihb_max", 1000) < 0 || snd->init(4321, s.dport, s.grp, 0, 0, 0, 0) < 0) {
            corvane_test::report(fd, std::string("error init: ") + snd->errmsg() + "\n");
            return 12;
        }
        std::vector<unsigned char> buf(s.max_len);
        uint32_t sent = 0;
        while (sent < s.count)
            if (!send_next(*snd, s, buf, sent, 15, 5, fd))
                return 13;
        const long until = now_ms() + (vanish ? 1000 : 6000);
        while (now_ms() < until)
            pass(20);
        if (vanish)
            _exit(0);
        delete snd;
        PGMEngine::instance()->close();
        return 0;
    };
    corvane_test::Child first(lan.ns(1), [&](int fd) { return source(fd, true); });
    EXPECT_EQ(0, first.wait(30000)) << first.report();
    ASSERT_TRUE(wait_for(rcv, "closed", 20000)) << rcv.report();
    corvane_test::Child second(lan.ns(1), [&](int fd) { return source(fd, false); });
    EXPECT_EQ(0, rcv.wait(60000)) << rcv.report();
    second.wait(20000);
    auto r = parse_report(rcv.report());
    EXPECT_EQ(2u, r["sessions"]) << rcv.report();
    EXPECT_EQ(s.count, r["delivered_0"]) << rcv.report();
    EXPECT_EQ(1u, r["destructions_0"]) << rcv.report();
    EXPECT_EQ(s.count, r["delivered_1"]) << rcv.report();
    EXPECT_EQ(0u, r["destructions_1"]) << rcv.report();
    EXPECT_EQ(1u, r["total_sessions_expired"]) << rcv.report();
}

// Writes `count` forged datagrams to the group's UDP encapsulation port:
// 30% random bytes, the rest PGM-shaped for the stream's port with a random
// source port, GSI, type, options and body, half with checksum 0 and half
// with a right one (which an attacker can compute as well).
int run_forger(const Stream& s, unsigned long count, int report_fd) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 20;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3056);
    to.sin_addr.s_addr = htonl(s.grp);
    std::mt19937 rnd(28);
    const uint8_t types[] = {PGM_SPM, PGM_ODATA, PGM_ODATA, PGM_ODATA, PGM_RDATA, PGM_NAK, PGM_NCF, PGM_SPMR};
    uint8_t pkt[160];
    for (unsigned long i = 0; i < count; ++i) {
        const uint32_t len = 16 + rnd() % 140;
        for (uint32_t j = 0; j < len; ++j)
            pkt[j] = static_cast<uint8_t>(rnd());
        if (rnd() % 10 >= 3) {
            pgm_t* h = pgm_hdr(pkt);
            h->dport.set(s.dport);
            h->type = types[rnd() % sizeof types];
            h->cksum.set_raw(0);
            if (rnd() % 2)
                pgm_cksum_fill(pkt, len);
        }
        // A breath now and then, so the flood stays a flood and not a
        // socket buffer overrun of the whole host.
        while (sendto(fd, pkt, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno == ENOBUFS)
            usleep(200);
        if (i % 200 == 199)
            usleep(1000);
    }
    close(fd);
    corvane_test::report(report_fd, "forged " + std::to_string(count) + "\n");
    return 0;
}

// A real session during a flood of forged packets: it delivers everything,
// memory stays bounded, the pending sessions go at their time-out and the
// counters show the refusals and expiries. CORVANE_FORGED sets the flood's
// size (1 000 000 for a measurement by hand).
TEST(BoundedStateE2E, RealSessionSurvivesAForgedFloodAndPendingStateExpires) {
    corvane_test::Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    const char* env = getenv("CORVANE_FORGED");
    const unsigned long forged = env != nullptr ? strtoul(env, nullptr, 10) : 200000;
    // The real session lasts about as long as the flood (4 000 messages a
    // second against some 35 000 forged packets a second).
    Stream s = small_stream(static_cast<uint32_t>(std::max(20000ul, forged / 8)));
    corvane_test::Child rcv(lan.ns(0), [&](int fd) {
        signal(SIGUSR1, on_finish);
        TrackedListener* l = nullptr;
        if (int rc = start_listener_role(s, {{"rcv_pending_timeout", "1"}}, fd, &l))
            return rc;
        corvane_test::report(fd, "ready 1 base_kb " + std::to_string(peak_rss_kb()) + "\n");
        const long end = now_ms() + 120000;
        unsigned long most_pending = 0;
        auto real = [&]() { return l->of_port(4321); };
        unsigned long at_flood_end = 0;
        bool started = false;
        while (now_ms() < end && !(finish_flag() && real() && real()->m_delivered + real()->m_lost >= s.count)) {
            pass(20);
            if (!started && real() != nullptr && real()->m_delivered >= 100) {
                started = true;
                corvane_test::report(fd, "started 1\n");
            }
            most_pending = std::max(most_pending, engine_stat("pending_sessions"));
            if (finish_flag() && at_flood_end == 0)
                at_flood_end = real() ? real()->m_delivered : 1;
        }
        const long settle = now_ms() + 10000;
        while (now_ms() < settle && engine_stat("pending_sessions") != 0)
            pass(100);
        std::ostringstream out;
        out << "delivered " << (real() ? real()->m_delivered : 0) << " lost " << (real() ? real()->m_lost : 0)
            << " corrupt " << (real() ? real()->m_corrupt : 0) << " out_of_order "
            << (real() ? real()->m_out_of_order : 0) << "\nfirst_disorder "
            << (real() && !real()->m_first_disorder.empty() ? real()->m_first_disorder : "-") << "\nsessions " << l->m_receivers.size()
            << "\ndelivered_at_flood_end " << at_flood_end << "\nmost_pending " << most_pending << "\npeak_kb " << peak_rss_kb() << "\n" << engine_stats();
        corvane_test::report(fd, out.str());
        PGMEngine::instance()->close();
        return 0;
    });
    ASSERT_TRUE(wait_ready(rcv, 10000)) << rcv.report();
    corvane_test::Child snd(lan.ns(1), [&](int fd) {
        Sender* sender = nullptr;
        if (!start_role_engine(s, fd))
            return 10;
        sender = new Sender();
        if (!apply_settings(*sender, {{"src_pgmcc", "0"}, {"src_txw_max_rte", "8000000"}}, fd))
            return 11;
        if (sender->init(4321, s.dport, s.grp, 0, 0, 0, 0) < 0)
            return 12;
        std::vector<unsigned char> buf(s.max_len);
        uint32_t sent = 0;
        // About 4 000 messages a second, so the flood meets a running session.
        while (sent < s.count) {
            if (!send_next(*sender, s, buf, sent, 0xFFFFFFFF, 5, fd))
                return 13;
            if (sent % 40 == 0)
                pass(10);
        }
        const long until = now_ms() + 20000;
        while (!finish_flag() && now_ms() < until)
            pass(20);
        return 0;
    });
    // The flood starts once the real session runs.
    ASSERT_TRUE(wait_for(rcv, "started", 30000)) << rcv.report();
    corvane_test::Child forger(lan.ns(1), [&](int fd) { return run_forger(s, forged, fd); });
    EXPECT_EQ(0, forger.wait(300000)) << forger.report();
    rcv.signal(SIGUSR1);
    EXPECT_EQ(0, rcv.wait(150000)) << rcv.report();
    snd.kill();
    printf("%s\n", rcv.report().c_str());
    auto r = parse_report(rcv.report());
    EXPECT_EQ(s.count, r["delivered"]) << rcv.report();
    EXPECT_EQ(0u, r["corrupt"] + r["out_of_order"]) << rcv.report();
    // Only the real source became a session; everything forged stayed
    // pending or was refused, and went at the time-out.
    EXPECT_EQ(1u, r["sessions"]) << rcv.report();
    EXPECT_GT(r["most_pending"], 0u) << rcv.report();
    EXPECT_LE(r["most_pending"], 256u) << rcv.report();
    EXPECT_EQ(0u, r["pending_sessions"]) << rcv.report();
    EXPECT_GT(r["total_pending_expired"], 0u) << rcv.report();
    EXPECT_GT(r["total_sessions_refused"], 0u) << rcv.report();
    // What strangers cost is bounded by 256 pending sessions of at most
    // 16 KB each; the rest is the real session's messages waiting for
    // repairs of what the flood made the kernel drop (about 24 MB at the
    // peak of 1 000 000 forged packets; without the bounds 300 MB and more).
    // (AddressSanitizer keeps freed memory in quarantine: no bound then.)
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(r["peak_kb"] - r["base_kb"], 64u * 1024) << rcv.report();
#endif
}

} // namespace
