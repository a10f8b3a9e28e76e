// Tests of the send processor: admission queue order, token bucket, ODATA on the wire, wire rate, flow control, safe deletion.
#include "sendproc_probe.h"
#include "sendproc_support.h"

#include <algorithm>
#include <map>
#include <random>

#include "pgmbuild.h"
#include "tavotmhp.h"

using namespace corvane_test;

namespace {

const unsigned char kGsi[6] = {10, 200, 0, 1, 0, 0};

PGMOutPacket pkt(uint8_t type, uint32_t sqn, bool parity = false) {
    static PGMTSI tsi(kGsi, 4000, 7500);
    PGMBuffer* b = pgm_build_odata(tsi, sqn, 0, "abcd", 4, nullptr);
    pgm_t* h = *b;
    h->type = type;
    if (parity)
        h->opts |= PGM_OPT_PARITY;
    return PGMOutPacket(PGMBufRef(b));
}

std::vector<uint32_t> drain_sqns(PGMFECAQ& q) {
    std::vector<uint32_t> out;
    while (PGMOutPacket b = q.dequeue())
        out.push_back(static_cast<pgm_data_t*>(*b.get())->sqn.get());
    return out;
}

} // namespace

// ---------------------------------------------------------------- admission queue

TEST(SendAdmissionQueue, OrdersByPriorityThenSerialSequenceKeepingArrivalOrderOfEqualKeys) {
    PGMFECAQ q;
    EXPECT_EQ(static_cast<int>(0xEFFFFFFFu), q.front_pri());
    EXPECT_EQ(0u, q.front_sqn());
    EXPECT_FALSE(q.dequeue());

    // ODATA across the 32-bit wrap, an SPM and RDATA in between.
    ASSERT_EQ(0, q.enqueue(pkt(PGM_ODATA, 2), PGM_AQ_PRI_ODATA, 2));
    ASSERT_EQ(0, q.enqueue(pkt(PGM_ODATA, 0xFFFFFFFE), PGM_AQ_PRI_ODATA, 0xFFFFFFFE));
    ASSERT_EQ(0, q.enqueue(pkt(PGM_RDATA, 7), PGM_AQ_PRI_RDATA, 7));
    ASSERT_EQ(0, q.enqueue(pkt(PGM_SPM, 40), PGM_AQ_PRI_SPM, 40));
    ASSERT_EQ(0, q.enqueue(pkt(PGM_RDATA, 5), PGM_AQ_PRI_RDATA, 5));
    ASSERT_EQ(0, q.enqueue(pkt(PGM_ODATA, 1, true), PGM_AQ_PRI_ODATA, 1));
    EXPECT_EQ(6u, q.size());
    EXPECT_EQ(2u, q.num_odata()) << "parity packets are not counted as ODATA";
    EXPECT_EQ(PGM_AQ_PRI_SPM, q.front_pri());
    EXPECT_EQ(40u, q.front_sqn());
    EXPECT_EQ((std::vector<uint32_t>{40, 5, 7, 0xFFFFFFFE, 1, 2}), drain_sqns(q));
    EXPECT_EQ(0u, q.num_odata());

    // Equal keys leave in arrival order.
    PGMOutPacket a = pkt(PGM_RDATA, 9);
    PGMOutPacket b = pkt(PGM_RDATA, 9);
    PGMBuffer* first = a.get();
    PGMBuffer* second = b.get();
    ASSERT_EQ(0, q.enqueue(std::move(a), 2, 9));
    ASSERT_EQ(0, q.enqueue(std::move(b), 2, 9));
    EXPECT_EQ(first, q.dequeue().get());
    EXPECT_EQ(second, q.dequeue().get());
}

TEST(SendAdmissionQueue, PurgeTakesOutOnlyTheChosenPacketsAndKeepsCounts) {
    PGMFECAQ q;
    const uint32_t live = PGMBuffer::live_buffs();
    for (uint32_t s = 0; s < 6; ++s)
        ASSERT_EQ(0, q.enqueue(pkt(PGM_ODATA, s), PGM_AQ_PRI_ODATA, s));
    // A packet lent by its block stays with it when purged.
    PGMOutPacket block_ref = pkt(PGM_ODATA, 8);
    ASSERT_EQ(0, q.enqueue(PGMOutPacket(*block_ref.get()), PGM_AQ_PRI_ODATA, 8));
    int freed = 0;
    auto drop = [](PGMBuffer* b, void*) -> int { return static_cast<pgm_data_t*>(*b)->sqn.get() % 2 == 0; };
    auto done = [](PGMBuffer* b, void* ctx) {
        EXPECT_GE(b->ref(), 1) << "shown before the queue lets go";
        ++*static_cast<int*>(ctx);
    };
    EXPECT_EQ(4u, q.purge(drop, done, &freed));
    EXPECT_EQ(4, freed);
    EXPECT_EQ(1, block_ref->ref());
    EXPECT_EQ(live + 4, PGMBuffer::live_buffs()) << "the queue's holds on purged packets end";
    EXPECT_EQ(3u, q.size());
    EXPECT_EQ(3u, q.num_odata());
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 5}), drain_sqns(q));
}

TEST(SendAdmissionQueue, MixedTrafficLeavesInKeyOrderWhateverTheInterleaving) {
    // Random priorities and numbers with ties, dequeues and purges in
    // between: the queue must match a plain sorted model at every step.
    struct Entry { int pri; uint32_t sqn; PGMBuffer* b; };
    std::vector<Entry> model; // in arrival order
    PGMFECAQ q;
    std::mt19937 rng(27);
    for (int step = 0; step < 4000; ++step) {
        unsigned int op = rng() % 10;
        if (op < 6) {
            Entry e{static_cast<int>(rng() % 4), static_cast<uint32_t>(rng() % 50), nullptr};
            PGMOutPacket p = pkt(e.pri == PGM_AQ_PRI_RDATA ? PGM_RDATA : PGM_ODATA, e.sqn);
            e.b = p.get();
            ASSERT_EQ(0, q.enqueue(std::move(p), e.pri, e.sqn));
            model.push_back(e);
        } else if (op < 9 && !model.empty()) {
            auto first = std::min_element(model.begin(), model.end(), [](const Entry& a, const Entry& b) {
                return a.pri < b.pri || (a.pri == b.pri && a.sqn < b.sqn); // earliest arrival wins ties
            });
            ASSERT_EQ(first->b, q.dequeue().get()) << "step " << step;
            model.erase(first);
        } else if (op == 9) {
            auto drop = [](PGMBuffer* b, void*) -> int { return static_cast<pgm_data_t*>(*b)->sqn.get() % 7 == 0; };
            q.purge(drop, [](PGMBuffer*, void*) {}, nullptr);
            model.erase(std::remove_if(model.begin(), model.end(), [](const Entry& e) { return e.sqn % 7 == 0; }),
                        model.end());
        }
        ASSERT_EQ(model.size(), q.size());
    }
    while (q.dequeue())
        ;
}

// ---------------------------------------------------------------- token bucket

namespace {

// Bytes a bucket of `incr` per tick at `cps` lets through in `secs` seconds
// of simulated time, refilled every `step_usec` and drained by packets of `pkt` bytes.
uint64_t simulate(unsigned int rate, unsigned int cps, long step_usec, double secs, unsigned int pkt,
                  double* elapsed) {
    TAVOManualClock clock;
    tavo_set_clock(&clock);
    PGMFECSendProc p;
    probe(p).m_params.admit_cps = cps;
    probe(p).m_params.mtu = 1400;
    TokenBucket& b = probe(p).m_aq_bucket;
    b.reset((rate / 8) / cps, cps);
    uint64_t sent = 0;
    *elapsed = 0;
    for (long t = 0; t < static_cast<long>(secs * 1e6); t += step_usec) {
        *elapsed += step_usec / 1e6;
        clock.advance_us(static_cast<unsigned long long>(step_usec));
        b.refill(p.aq_token_cap());
        while (b.take(pkt))
            sent += pkt;
    }
    tavo_set_clock(nullptr);
    return sent;
}

} // namespace

TEST(SendTokenBucket, RateHoldsWhateverTheTickLengthOrEarlyTimers) {
    // 600 admissions a second used to give 1 ms ticks of 208 bytes: 1.67x the rate.
    // Ticks firing early (0.4 ms instead of 1.67 ms) must not add bytes either.
    struct Case { unsigned int rate, cps; long step; } cases[] = {
        {1000000, 600, 1666}, {1000000, 600, 400}, {1000000, 50, 20000}, {1000000, 50, 9000},
        {8000000, 5, 200000}, {8000000, 600, 1000}, {1000000, 5, 190000},
    };
    for (const Case& c : cases) {
        const double secs = 4.0;
        double elapsed = 0;
        uint64_t sent = simulate(c.rate, c.cps, c.step, secs, 1064, &elapsed);
        double want = c.rate / 8.0 * elapsed;
        // The bucket starts with one increment of credit.
        double first = (c.rate / 8.0) / c.cps;
        EXPECT_LE(static_cast<double>(sent), (want + first) * 1.01) << c.rate << "/" << c.cps << " step " << c.step;
        EXPECT_GE(static_cast<double>(sent), want * 0.95) << c.rate << "/" << c.cps << " step " << c.step;
    }
}

TEST(SendTokenBucket, IdleTimeBuildsAtMostOneTickOrOnePacket) {
    TAVOManualClock clock;
    tavo_set_clock(&clock);
    PGMFECSendProc p;
    probe(p).m_params.admit_cps = 5;
    probe(p).m_params.mtu = 1400;
    probe(p).m_aq_bucket.reset(25000, 5);  // 1 Mbit/s at 5 a second
    probe(p).m_aq_bucket.take(25000);
    clock.advance_ms(30 * 1000);
    probe(p).m_aq_bucket.refill(p.aq_token_cap());
    EXPECT_EQ(25000u + 1400u + 80u, p.aq_tokens()) << "one tick plus one packet";

    // A tick smaller than a packet: the bucket still reaches one packet, no more.
    probe(p).m_params.admit_cps = 600;
    probe(p).m_aq_bucket.reset(208, 600);
    probe(p).m_aq_bucket.take(208);
    clock.advance_ms(3600u * 1000u * 5);  // beyond the longest credited interval
    probe(p).m_aq_bucket.refill(p.aq_token_cap());
    EXPECT_EQ(p.aq_token_cap(), p.aq_tokens());
    EXPECT_EQ(208u * 6 + 1400u + 80u, p.aq_tokens()) << "10 ms of the rate plus one packet";
    tavo_set_clock(nullptr);
}

// ---------------------------------------------------------------- on the wire

class SendProcWire : public EngineFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

// N messages in blocks of 4 with 2 proactive parity packets each: consecutive
// ODATA sequence numbers, good checksums, parity after each block, and the
// SPM that follows the data announces trail and lead.
TEST_P(SendProcWire, OdataParityAndSpmOnTheWire) {
    const bool udp = GetParam();
    start_engine(udp);
    WireTap tap(udp);
    ASSERT_TRUE(tap.ok());
    pgm_sparams_t p = params();
    p.fec_pro_parity = 2;
    p.spm_ivl = 150;
    p.spm_ihb_min = 5000;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    const unsigned int N = 20;
    for (unsigned int i = 0; i < N; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 100 + i, static_cast<char>('a' + i)))) << TAVO::instance()->errmsg();
    EXPECT_EQ(N, proc->next_sqn());
    EXPECT_EQ(N, proc->statistics().msgs_buffered);
    // The SPM right after the first ODATA, then the ambient one after the rest.
    ASSERT_TRUE(pump([&] { return tap.of_type(PGM_SPM).size() >= 2 + PGMFECSendProc::kInitSpms; }, 2000, &tap));

    std::vector<uint32_t> data_sqns;
    std::map<uint32_t, int> parity_per_block;
    for (const Seen& s : tap.seen) {
        EXPECT_TRUE(s.cksum_ok()) << "type " << int(s.type()) << " sqn " << s.sqn();
        if (s.type() != PGM_ODATA)
            continue;
        if (s.parity()) {
            parity_per_block[s.sqn() / 4]++;
            // Parity follows the whole block.
            EXPECT_GE(data_sqns.size(), (s.sqn() / 4 + 1) * 4);
        } else {
            EXPECT_EQ(std::string(100 + s.sqn(), static_cast<char>('a' + s.sqn())), s.pgm.substr(24));
            data_sqns.push_back(s.sqn());
        }
    }
    ASSERT_EQ(N, data_sqns.size());
    for (unsigned int i = 0; i < N; ++i)
        EXPECT_EQ(i, data_sqns[i]);
    EXPECT_EQ(5u, parity_per_block.size());
    for (auto& kv : parity_per_block)
        EXPECT_EQ(2, kv.second) << "block " << kv.first;

    std::vector<Seen> spms = tap.of_type(PGM_SPM);
    // The SPMs of opening announce the empty window; the next follows the
    // first ODATA at once; a later one announces the whole window.
    const unsigned int init = PGMFECSendProc::kInitSpms;
    ASSERT_GE(spms.size(), 2u + init);
    EXPECT_EQ(1u, spms.front().sqn());
    EXPECT_EQ(0xFFFFFFFFu, spms.front().word(24));    // lead: trail - 1, nothing sent
    EXPECT_EQ(init + 1, spms[init].sqn());
    EXPECT_EQ(0u, spms[init].word(24));    // lead: the first ODATA
    const Seen& spm = spms.back();
    EXPECT_EQ(0u, spm.word(20));             // trail
    EXPECT_EQ(N - 1, spm.word(24));          // lead
    EXPECT_EQ(kHost, spm.word(32));          // path: the host's address
    EXPECT_EQ(0x83, spm.opts());
    EXPECT_EQ(0x03, static_cast<uint8_t>(spm.pgm[36 + 4 + 3])) << "parity flags: on demand and proactive";
    EXPECT_EQ(N, proc->statistics().msgs_sent);
    EXPECT_GT(proc->statistics().gross_bytes_sent, proc->statistics().bytes_sent);
}

INSTANTIATE_TEST_SUITE_P(RawAndUdp, SendProcWire, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Udp" : "Raw"; });

// ---------------------------------------------------------------- wire rate

class SendProcRate : public EngineFixture,
                     public ::testing::WithParamInterface<std::pair<unsigned int, unsigned int>> {
protected:
    void SetUp() override { CORVANE_REQUIRE_NETNS(); }
};

// With the queue kept full, the bytes handed to the network follow
// txw_max_rte, and no burst (packets closer than half a tick) exceeds one
// tick's increment plus one packet (ticks shorter than the framework's 10 ms
// timer resolution count as 10 ms). The engine runs on a manual clock, so
// the rate is exact whatever the machine's load.
TEST_P(SendProcRate, BytesOnTheWireFollowTheMaximumRate) {
    const unsigned int rate = GetParam().first;
    const unsigned int cps = GetParam().second;
    start_engine_on_manual_clock(false);
    pgm_sparams_t p = params();
    p.txw_max_rte = rate;
    p.admit_cps = cps;
    p.spm_ivl = 100000;
    p.spm_ihb_min = 100000;
    p.fec_tgsz = 1;
    p.fec_n = 1;
    p.fec_var_pkt_len = 0;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    const unsigned int secs = 2;
    const unsigned int len = 1000;
    const unsigned int iplen = len + 24 + 20;
    const unsigned int n = static_cast<unsigned int>(rate / 8.0 * (secs + 0.3) / iplen) + 2;
    for (unsigned int i = 0; i < n; ++i)
        ASSERT_EQ(0, proc->data(odata(p, len)));
    // The bucket's starting credit went out at once; every later byte is
    // earned. sent[i]: packets sent by millisecond i + 1.
    const uint32_t first = proc->statistics().msgs_sent;
    std::vector<uint32_t> sent;
    advance(secs * 1000, [&] { sent.push_back(proc->statistics().msgs_sent); });
    ASSERT_LT(sent.back(), n) << "the queue stayed full";
    size_t last = sent.size() - 1;
    while (last > 0 && sent[last - 1] == sent.back())
        --last;
    ASSERT_GT(last, secs * 900u) << "sending went on to the end";
    // Up to the last admission, the bytes are what the rate earned (within one packet).
    const double earned = rate / 8.0 * (last + 1) / 1000.0;
    EXPECT_NEAR(earned, static_cast<double>(sent.back() - first) * iplen, iplen + 1.0);

    // The bucket never holds more than its cap: one tick (at least 10 ms of
    // the rate) plus one packet.
    const uint64_t limit = proc->aq_token_cap();
    EXPECT_LE(limit, std::max<uint64_t>(proc->aq_token_incr(), rate / 800) + 1480);
    // Bytes inside any window of half a tick (at least the one millisecond
    // of a pass): at most the cap plus what the rate earns during the window.
    const unsigned int half_tick_ms = std::max(1u, 500 / cps);
    const double allowed = limit + rate / 8.0 * half_tick_ms / 1000.0;
    double worst = 0;
    for (size_t i = half_tick_ms; i < sent.size(); ++i)
        worst = std::max(worst, static_cast<double>(sent[i] - sent[i - half_tick_ms]) * iplen);
    EXPECT_LE(worst, allowed) << "largest burst";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SendProcRate,
    ::testing::Values(std::make_pair(1000000u, 5u), std::make_pair(1000000u, 50u), std::make_pair(1000000u, 600u),
                      std::make_pair(8000000u, 5u), std::make_pair(8000000u, 50u), std::make_pair(8000000u, 600u)),
    [](const ::testing::TestParamInfo<std::pair<unsigned int, unsigned int>>& i) {
        return std::to_string(i.param.first / 1000000) + "M_" + std::to_string(i.param.second) + "cps";
    });

// ---------------------------------------------------------------- flow control and lifetime

class SendProcLife : public EngineFixture {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        start_engine(false);
    }
};

// A full queue blocks the sender; the tick that leaves fewer than admit_lwm
// queued resumes it and calls wakeup once.
TEST_F(SendProcLife, QueueAboveHighWaterBlocksAndDrainingBelowLowWaterWakes) {
    pgm_sparams_t p = params();
    p.txw_max_rte = 400000;  // 1000 bytes per tick: about one packet a tick
    p.admit_cps = 50;
    p.admit_hwm = 10;
    p.admit_lwm = 5;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 900)));
    EXPECT_EQ(1, proc->conn_susp());
    EXPECT_EQ(1, conn.suspended());
    EXPECT_GT(proc->statistics().msgs_admit, 10u);
    EXPECT_EQ(proc->aq_size(), proc->statistics().msgs_admit);
    ASSERT_TRUE(pump([&] { return conn.wakes > 0; }, 2000));
    EXPECT_EQ(1, conn.wakes);
    EXPECT_EQ(0, conn.suspended());
    EXPECT_EQ(0, proc->conn_susp());
    EXPECT_LT(proc->aq_size(), 5u);
    ASSERT_TRUE(pump([&] { return proc->aq_size() == 0; }, 2000));
    EXPECT_EQ(0u, proc->statistics().msgs_admit);
    EXPECT_EQ(0u, proc->statistics().bytes_admit);
}

// The application deletes its sender inside wakeup; the processor closes and
// deletes itself, but only after the admission tick is done with it.
TEST_F(SendProcLife, SenderDeletedInsideWakeupLeavesNoDanglingProcessor) {
    pgm_sparams_t p = params();
    p.adv_lru = 1;
    p.admit_hwm = 0;
    p.admit_lwm = 1;
    TestSender* conn = new TestSender;
    PGMFECSendProc* proc = open_proc(conn, p, 4200);
    ASSERT_NE(nullptr, proc);
    probe(*proc).m_aq_bucket.reset(600, p.admit_cps);  // the first message has to wait for a tick
    probe(*proc).m_aq_bucket.take(600);
    ASSERT_EQ(0, proc->data(odata(p, 500)));
    ASSERT_EQ(1, conn->suspended());
    bool gone = false;
    conn->on_wakeup = [&gone, proc](TestSender* s) {
        // Deleting s destroys this very function object: copy first.
        bool* flag = &gone;
        PGMFECSendProc* pr = proc;
        pr->closing_conn();  // what the sender's destructor does
        delete s;
        *flag = true;
    };
    ASSERT_TRUE(pump([&] { return gone; }, 2000));
    EXPECT_FALSE(in_map(proc, 4200)) << "closed processor with an empty window deleted itself";
    EXPECT_EQ(0u, PGM::current()->sender_map().size());
}

// A packet that cannot be sent after it was stored still uses up its
// sequence number; the next message gets the next one.
TEST_F(SendProcLife, SequenceAdvancesWhenSendingAStoredPacketFails) {
    pgm_sparams_t p = params();
    p.grp = 0x01020304;  // no route to it in the namespace: every send fails
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4300);
    ASSERT_NE(nullptr, proc);
    EXPECT_EQ(0, proc->data(odata(p, 200)));
    EXPECT_EQ(0, proc->data(odata(p, 200)));
    EXPECT_EQ(2u, proc->next_sqn());
    EXPECT_EQ(2u, proc->statistics().msgs_buffered);
    ASSERT_NE(nullptr, proc->block(0));
    EXPECT_EQ(2u, proc->block(0)->datas());
}

// Releasing a block purges its queued repairs and parity: the queue never
// touches freed buffers afterwards (the sanitizer build checks the memory).
TEST_F(SendProcLife, ReleasedBlockTakesItsQueuedRepairsWithIt) {
    pgm_sparams_t p = params();
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4400);
    ASSERT_NE(nullptr, proc);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(0, proc->data(odata(p, 300)));
    ASSERT_TRUE(pump([&] { return proc->aq_size() == 0 && proc->txw_lead() == 7; }, 2000));
    // Nothing leaves for now.
    probe(*proc).m_aq_bucket.reset(1, p.admit_cps);
    probe(*proc).m_aq_bucket.take(1);
    PGMFECBlock* blk0 = proc->block(0);
    ASSERT_NE(nullptr, blk0);
    // A selective repair of packet 1 (the stored buffer with an extra reference)...
    PGMBuffer* stored = blk0->buffer(1);
    stored->bumpref();
    stored->in_aq(1);
    pgm_make_rdata(stored->store(), stored->pgmlen(), *proc->tsi());
    ASSERT_EQ(0, proc->send_rate(PGMBufRef(stored)));
    // ...a parity repair of block 0 and an ODATA-less SPM, all queued.
    PGMOutPacket parity = pkt(PGM_RDATA, 2, true);
    parity->iplen(parity->pgmlen() + 20);
    ASSERT_EQ(0, proc->send_rate(std::move(parity)));
    ASSERT_EQ(0, proc->send_spm());
    ASSERT_EQ(3u, proc->aq_size());
    // Release block 0 (the increment edge at the start of block 1).
    probe(*proc).m_txw_inc = 4;
    ASSERT_EQ(0, proc->advance());
    EXPECT_EQ(nullptr, proc->block(0));
    EXPECT_EQ(1u, proc->aq_size()) << "only the SPM stays queued";
    EXPECT_EQ(1u, proc->statistics().msgs_admit);
    EXPECT_EQ(4u, proc->statistics().msgs_buffered);
    EXPECT_EQ(4u, proc->txw_trail());
    probe(*proc).m_aq_bucket.incr(100000);
    EXPECT_TRUE(pump([&] { return proc->aq_size() == 0; }, 2000));
}

// At its byte budget the window releases its oldest sent groups early;
// every message is still sent and the lead's group is kept.
TEST_F(SendProcLife, ByteBudgetAdvancesTheTrailAndSendsEveryMessage) {
    pgm_sparams_t p = params();
    p.txw_max_rte = 200000000;
    p.txw_max_bytes = 1u << 20;
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4600);
    ASSERT_NE(nullptr, proc);
    const unsigned int n = 2000;  // about 3 MB of buffers
    uint64_t per_msg = 0;
    for (unsigned int i = 0; i < n; ++i) {
        PGMBufRef b = odata(p, 1000);
        per_msg = b->footprint();
        ASSERT_EQ(0, proc->data(std::move(b)));
    }
    ASSERT_TRUE(pump([&] { return proc->aq_size() == 0; }, 20000));
    EXPECT_EQ(n - 1, proc->txw_lead());
    EXPECT_EQ(n, proc->next_sqn());
    EXPECT_EQ(n, proc->statistics().msgs_sent);
    EXPECT_LE(proc->txw_bytes(), p.txw_max_bytes);
    EXPECT_GT(proc->txw_bytes() + p.fec_tgsz * per_msg, p.txw_max_bytes) << "released more than needed";
    EXPECT_EQ(proc->txw_bytes(), uint64_t(proc->blocks_held()) * p.fec_tgsz * per_msg);
    EXPECT_EQ(0u, proc->txw_trail() % p.fec_tgsz);
    EXPECT_EQ(proc->txw_trail() / p.fec_tgsz, n / p.fec_tgsz - proc->blocks_held());
    ASSERT_NE(nullptr, proc->block(proc->txw_trail() / p.fec_tgsz));
}

// Only the rates, the priority and the TOS change after opening.
TEST_F(SendProcLife, ParameterChangesAfterOpening) {
    pgm_sparams_t p = params();
    TestSender conn;
    PGMFECSendProc* proc = open_proc(&conn, p, 4500);
    ASSERT_NE(nullptr, proc);
    EXPECT_EQ(-1, proc->set_param("src_spm_ivl", 100u));
    EXPECT_EQ(PGM_ESTATE, TAVO::instance()->error());
    EXPECT_STREQ("Already initialized. src_spm_ivl may not be changed.", TAVO::instance()->errmsg());
    EXPECT_EQ(0, proc->set_param("SRC_IP_TOS", 16u));
    unsigned int v = 0;
    EXPECT_EQ(0, proc->get_param("src_ip_tos", v));
    EXPECT_EQ(16u, v);
    EXPECT_EQ(0, proc->set_param("src_txw_max_rte", 1000000u));
    EXPECT_EQ(2500u, proc->aq_token_incr());
    EXPECT_EQ(1000000u, proc->get_current_rate());
    EXPECT_LE(proc->aq_tokens(), 2500u);
    EXPECT_EQ(-1, proc->set_param("src_txw_min_rte", 2000000u)) << "minimum above maximum";
}
