// Repair end to end: one sender and three lossy receivers on a private LAN; every message arrives or is reported lost once.
#include "e2e_support.h"
#include "lan.h"
#include "pfrproc.h"
#include "tavodbug.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace corvane_test;
using namespace corvane_e2e;

namespace {

volatile sig_atomic_t g_go = 0;
void on_go(int) { g_go = 1; }

// Records every message and every loss report by sequence number. Each
// event must be the one right after the previous (sequence order, no gap,
// no repeat), and a message's content must be the stream's message of its
// sequence number.
class RepairReceiver : public PGMReceiver {
public:
    RepairReceiver(const PGMTSI& tsi, const Stream& s) : PGMReceiver(tsi), m_s(s) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override
    {
        uint32_t i = 0;
        if (check_msg(m_s, buff->rptr(), buff->rlen(), &i) < 0)
            ++m_corrupt;
        if (!m_any)
            m_base = sqn - i;
        else if (i != sqn - m_base)
            ++m_corrupt;
        event(sqn);
        ++m_delivered;
        PGMBuffer::dealloc(buff);
        return 0;
    }
    int notify_nak_failure(unsigned int sqn) override
    {
        ++m_lost[sqn];
        event(sqn);
        return 0;
    }
    void event(uint32_t sqn)
    {
        if (m_any && sqn != m_last + 1)
            ++m_out_of_order;
        m_any = true;
        m_last = sqn;
    }
    const Stream& m_s;
    bool m_any = false;
    uint32_t m_base = 0, m_last = 0;
    uint32_t m_delivered = 0, m_corrupt = 0, m_out_of_order = 0;
    std::map<uint32_t, int> m_lost;
};

typedef ListenerOf<RepairReceiver> RepairListener;

// How a receiver loses packets once its session has started.
enum LossMode { LOSS_NONE, LOSS_SIMULATED };

// Receiver role: reports "started" once message 0 arrived (loss is applied
// only afterwards, so every receiver starts at the first message), then runs
// until every message was delivered or reported lost and no repair request
// is left, or timeout_ms passed. Reports counters and checks.
int run_repair_receiver(const Stream& s, const Settings& rparams, LossMode loss, int timeout_ms, int fd)
{
    RepairListener* l = nullptr;
    if (int rc = start_listener_role(s, rparams, fd, &l))
        return rc;
    report(fd, "ready 1\n");
    long deadline = now_ms() + timeout_ms;
    bool started = false;
    auto rcv = [&]() { return l->m_receivers.empty() ? nullptr : l->m_receivers[0]; };
    auto settled = [&]() {
        RepairReceiver* r = rcv();
        if (r == nullptr || r->m_delivered + r->m_lost.size() < s.count)
            return false;
        PGMFECRecvProc* p = r->recvproc();
        return p != nullptr && p->outstanding_selective_naks() + p->outstanding_parity_naks() == 0;
    };
    while (!settled() && now_ms() < deadline && !finish_flag()) {
        pass(10);
        if (!started && rcv() != nullptr && rcv()->m_delivered > 0) {
            started = true;
            if (loss == LOSS_SIMULATED)
                TAVOLogCtl::instance()->loss_rate(10);
            report(fd, "started 1\n");
        }
    }
    TAVOLogCtl::instance()->loss_rate(0);
    RepairReceiver* r = rcv();
    std::ostringstream out;
    if (r != nullptr) {
        unsigned twice = 0;
        for (const auto& kv : r->m_lost)
            twice += kv.second > 1 ? 1 : 0;
        PGMFECRecvProc* p = r->recvproc();
        if (!r->m_lost.empty())
            out << "first_lost " << r->m_lost.begin()->first << "\n";
        out << "delivered " << r->m_delivered << " lost " << r->m_lost.size() << " lost_twice " << twice
            << " corrupt " << r->m_corrupt << " out_of_order " << r->m_out_of_order << " sessions " << l->m_receivers.size() << "\n";
        if (p != nullptr)
            out << "records " << p->outstanding_selective_naks() + p->outstanding_parity_naks()
                << " blocks " << p->open_blocks() << "\n";
        out << stat_lines(*r, receiver_stat_names());
        out << stat_lines(*r, {"rcv_naks_failed_rxw_advanced", "rcv_naks_failed_ncf_retries_exceeded",
                               "rcv_naks_failed_data_retries_exceeded", "rcv_naks_failed_gen_expired",
                               "rcv_naks_suppressed", "rcv_duplicate_parities", "rcv_selective_naks_failed", "rcv_parity_naks_failed"});
    }
    out << "end 1\n";
    report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

// Sender role: sends message 0, waits for SIGUSR2 (the receivers started),
// sends the rest, then answers NAKs until SIGUSR1 or hold_ms; kill_after > 0
// makes it die by SIGKILL right after sending that many messages instead.
int run_repair_sender(const Stream& s, const Settings& sparams, int hold_ms, uint32_t kill_after, int fd)
{
    signal(SIGUSR1, on_finish);
    signal(SIGUSR2, on_go);
    Sender* snd = nullptr;
    if (int rc = start_sender_role(s, sparams, fd, &snd))
        return rc;
    std::vector<unsigned char> buf(s.max_len);
    uint32_t sent = 0;
    long deadline = now_ms() + 60000;
    while (sent < s.count && now_ms() < deadline) {
        if (sent == 1) {
            report(fd, "ready 1\n");
            while (!g_go && now_ms() < deadline)
                pass(10);
        }
        if (kill_after != 0 && sent == kill_after) {
            pass(0);
            raise(SIGKILL);
        }
        if (!send_next(*snd, s, buf, sent, 31, 2, fd))
            return 13;
    }
    long until = now_ms() + hold_ms;
    while (!finish_flag() && now_ms() < until)
        pass(10);
    report(fd, "sent " + std::to_string(sent) + "\n" + stat_lines(*snd, sender_stat_names()) + "end 1\n");
    delete snd;
    PGMEngine::instance()->close();
    return sent == s.count ? 0 : 14;
}

Settings receiver_settings()
{
    return {{"rcv_pgmcc", "0"}, {"rcv_nak_rb_ivl", "50"}, {"rcv_nak_rpt_ivl", "200"},
            {"rcv_nak_rdata_ivl", "400"}};
}

Settings sender_settings()
{
    return {{"src_pgmcc", "0"}, {"src_txw_max_rte", "5000000"}, {"src_txw_secs", "60"}, {"src_rdb", "20"}, {"src_adv_lru", "0"}};
}

struct Outcome {
    std::map<std::string, unsigned long> snd;
    std::vector<std::map<std::string, unsigned long>> rcv;
    std::vector<std::string> rcv_text;
    std::string snd_text;
};

// One sender (host 0) and three receivers (hosts 1-3); each receiver loses
// 10% of what arrives once its session has started (nftables on its ingress,
// or the engine's simulated loss). kill_after: see run_repair_sender.
void run_lan(const Stream& s, const Settings& sparams, const Settings& rparams, bool nft, uint32_t kill_after,
             int rcv_timeout_ms, Outcome& out)
{
    Lan lan(4);
    if (!lan.ok()) {
        GTEST_SKIP() << lan.why();
    }
    LossMode mode = nft ? LOSS_NONE : LOSS_SIMULATED;
    std::vector<std::unique_ptr<Child>> rx;
    for (int h = 1; h <= 3; ++h)
        rx.emplace_back(new Child(lan.ns(h), [&](int fd) {
            return run_repair_receiver(s, rparams, mode, rcv_timeout_ms, fd);
        }));
    for (auto& c : rx)
        EXPECT_TRUE(wait_ready(*c, 5000)) << c->report();
    // The sender answers NAKs until the receivers are done (or longer than they wait).
    Child tx(lan.ns(0), [&](int fd) { return run_repair_sender(s, sparams, rcv_timeout_ms + 10000, kill_after, fd); });
    ASSERT_TRUE(wait_ready(tx, 5000)) << tx.report();
    for (auto& c : rx)
        EXPECT_TRUE(wait_for(*c, "started", 5000)) << c->report();
    if (nft) {
        for (int h = 1; h <= 3; ++h)
            EXPECT_TRUE(lan.set_ingress_loss(h, 10));
    }
    tx.signal(SIGUSR2);
    for (auto& c : rx) {
        EXPECT_EQ(0, c->wait(rcv_timeout_ms + 5000)) << c->report();
        out.rcv_text.push_back(c->report());
        out.rcv.push_back(parse_report(c->report()));
    }
    if (kill_after == 0) {
        tx.signal(SIGUSR1);
        EXPECT_EQ(0, tx.wait(10000)) << tx.report();
        out.snd_text = tx.report();
        out.snd = parse_report(tx.report());
    } else {
        tx.wait(5000);
    }
}

void expect_all_delivered(const Stream& s, const Outcome& o)
{
    ASSERT_EQ(3u, o.rcv.size());
    for (size_t k = 0; k < o.rcv.size(); ++k) {
        auto r = o.rcv[k];
        EXPECT_EQ(s.count, r["delivered"]) << o.rcv_text[k];
        EXPECT_EQ(0u, r["lost"]) << o.rcv_text[k];
        EXPECT_EQ(0u, r["corrupt"]) << o.rcv_text[k];
        EXPECT_EQ(0u, r["out_of_order"]) << o.rcv_text[k];
        EXPECT_EQ(1u, r["sessions"]) << o.rcv_text[k];
        EXPECT_EQ(0u, r["records"]) << o.rcv_text[k];
        // Each receiver really lost packets and asked for them.
        EXPECT_GT(r["rcv_naks_sent"], 0u) << o.rcv_text[k];
    }
    auto snd = o.snd;
    if (::testing::Test::HasFailure())
        std::cout << "sender:\n" << o.snd_text;
    EXPECT_EQ(s.count, snd["sent"]) << o.snd_text;
    EXPECT_GT(snd["src_naks_received"], 0u) << o.snd_text;
    EXPECT_GT(snd["src_msgs_retransmitted"], 0u) << o.snd_text;
}

// How long receivers of the lossy runs wait for the whole stream: they end
// as soon as they have it (about 20 s with repairs at the sender's 5 Mbit/s on
// a loaded 2-core machine), so the bound only matters when something is wrong.
const int kRepairWaitMs = 90000;

Stream repair_stream()
{
    Stream s;
    s.count = 50000;
    s.min_len = 8;
    s.max_len = 200;
    return s;
}

TEST(RepairE2E, ThreeReceiversEachLosingTenPercentByNftablesGetEveryMessage)
{
    Stream s = repair_stream();
    Outcome o;
    run_lan(s, sender_settings(), receiver_settings(), true, 0, kRepairWaitMs, o);
    if (HasFatalFailure() || IsSkipped())
        return;
    expect_all_delivered(s, o);
}

TEST(RepairE2E, ThreeReceiversWithSimulatedLossGetEveryMessage)
{
    Stream s = repair_stream();
    Outcome o;
    run_lan(s, sender_settings(), receiver_settings(), false, 0, kRepairWaitMs, o);
    if (HasFatalFailure() || IsSkipped())
        return;
    expect_all_delivered(s, o);
}

TEST(RepairE2E, OnDemandParityOfSixteenRepairsEveryReceiver)
{
    Stream s = repair_stream();
    Settings sp = sender_settings();
    sp.push_back({"src_fec_tgsz", "16"});
    Outcome o;
    run_lan(s, sp, receiver_settings(), true, 0, kRepairWaitMs, o);
    if (HasFatalFailure() || IsSkipped())
        return;
    expect_all_delivered(s, o);
    // Repairs went out as parity packets for parity requests.
    EXPECT_GT(o.snd["src_parity_msgs_retransmitted"], 0u) << o.snd_text;
    EXPECT_GT(o.snd["src_parity_naks_received"], 0u) << o.snd_text;
}

TEST(RepairE2E, KilledSenderMissingMessagesAreReportedOnceAndNothingIsLeft)
{
    Stream s = repair_stream();
    s.count = 3000;
    Settings rp = receiver_settings();
    rp.push_back({"rcv_nak_ncf_retries", "2"});
    rp.push_back({"rcv_nak_rpt_ivl", "100"});
    Outcome o;
    // The sender dies after 2000 messages (the stream's last 1000 never exist):
    // receivers settle what they miss of the 2000 and end at the time-out.
    run_lan(s, sender_settings(), rp, true, 2000, 6000, o);
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_EQ(3u, o.rcv.size());
    for (size_t k = 0; k < o.rcv.size(); ++k) {
        auto r = o.rcv[k];
        // Every one of the first messages the receiver knew of is there once:
        // as data or as a single loss report, in order.
        EXPECT_EQ(0u, r["lost_twice"]) << o.rcv_text[k];
        EXPECT_EQ(0u, r["corrupt"]) << o.rcv_text[k];
        EXPECT_EQ(0u, r["out_of_order"]) << o.rcv_text[k];
        EXPECT_GT(r["lost"], 0u) << o.rcv_text[k];
        // How many of the 2000 left before SIGKILL depends on what the
        // sender's rate still held queued: the receiver accounts for every
        // number up to the lead it learnt.
        EXPECT_LE(r["delivered"] + r["lost"], 2000u) << o.rcv_text[k];
        EXPECT_EQ(r["delivered"] + r["lost"], r["rcv_rxw_lead"] + 1) << o.rcv_text[k];
        EXPECT_GT(r["delivered"] + r["lost"], 1000u) << o.rcv_text[k];
        EXPECT_EQ(r["lost"], r["rcv_nak_failures"]) << o.rcv_text[k];
        // No repair request is left behind.
        EXPECT_EQ(0u, r["records"]) << o.rcv_text[k];
    }
}

} // namespace
