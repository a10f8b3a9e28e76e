// End to end: congestion control between engines on a private LAN: the rate climbs, a lossy receiver holds it down, ACKs on the wire.
#include "e2e_support.h"
#include "lan.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace corvane_e2e;
using namespace corvane_test;

namespace {

const unsigned int FLOOR_RATE = 56000;       // bits per second
const unsigned int CEILING_RATE = 1600000;

// ODATA seen by a capture: time (s) and IP length.
struct Odata {
    double t;
    unsigned len;
    std::string acker;
};

std::vector<Odata> odata(const Capture& cap)
{
    std::vector<Odata> v;
    for (auto& r : tsv_rows(cap.fields("pgm.hdr.type == 4", "-e frame.time_epoch -e ip.len -e pgm.opts.ccdata.acker.ipv4")))
        if (r.size() >= 2)
            v.push_back({std::stod(r[0]), (unsigned)std::stoul(r[1]), r.size() > 2 ? r[2] : ""});
    return v;
}

// Bytes per second of ODATA between from and to seconds after the first one.
double rate(const std::vector<Odata>& v, double from, double to)
{
    if (v.empty())
        return 0;
    double bytes = 0;
    for (const Odata& o : v)
        if (o.t - v[0].t >= from && o.t - v[0].t < to)
            bytes += o.len;
    return bytes / (to - from);
}

// Largest ODATA rate of any one-second window starting on a 0.25 s step.
double peak_rate(const std::vector<Odata>& v)
{
    double best = 0;
    if (v.empty())
        return 0;
    double end = v.back().t - v[0].t;
    for (double s = 0; s + 1.0 <= end; s += 0.25)
        best = std::max(best, rate(v, s, s + 1.0));
    return best;
}

Settings sender_settings(bool late_join)
{
    Settings s{{"src_txw_min_rte", std::to_string(FLOOR_RATE)}, {"src_txw_max_rte", std::to_string(CEILING_RATE)},
               {"src_pgmcc", "1"}};
    if (late_join)
        s.push_back({"src_late_join", "1"});
    return s;
}

struct Outcome {
    std::vector<std::map<std::string, unsigned long>> receivers;
    std::map<std::string, unsigned long> sender;
    std::vector<Odata> data;
};

// One session from host 0 to hosts 1..n-1, captured on host 1. With
// late_join the SPMs carry OPT_JOIN and the receivers start at the source's
// trail: without it, a receiver that loses the first data packet and hears
// the SPM that follows it starts after that SPM's lead.
Outcome run_session(Lan& lan, const Stream& s, const std::string& tag, Capture** keep = nullptr,
                    bool late_join = false)
{
    Settings rparams;
    if (late_join)
        rparams.push_back({"rcv_late_join", "1"});
    Outcome out;
    std::vector<Child*> rx;
    for (int h = 1; h < lan.hosts(); ++h)
        rx.push_back(
            new Child(lan.ns(h), [&s, &rparams](int fd) { return run_receiver(s, {s.grp}, rparams, 25000, fd); }));
    for (Child* c : rx)
        EXPECT_TRUE(wait_ready(*c, 5000));
    Capture* cap = new Capture(lan, 1, "pgmcc", tag, "");
    Child tx(lan.ns(0), [&s, late_join](int fd) { return run_sender(s, sender_settings(late_join), 20000, fd); });
    for (Child* c : rx) {
        EXPECT_EQ(0, c->wait(28000)) << c->report();
        out.receivers.push_back(parse_report(c->report()));
        delete c;
    }
    tx.signal(SIGUSR1);
    EXPECT_EQ(0, tx.wait(10000)) << tx.report();
    out.sender = parse_report(tx.report());
    cap->stop();
    out.data = odata(*cap);
    if (keep != nullptr)
        *keep = cap;
    else
        delete cap;
    return out;
}

void expect_all_delivered(const Outcome& o, const Stream& s)
{
    for (const auto& r : o.receivers) {
        std::ostringstream stats;
        for (const auto& kv : r)
            stats << kv.first << " " << kv.second << "\n";
        SCOPED_TRACE(stats.str());
        EXPECT_EQ(s.count, r.count("delivered_0") ? r.at("delivered_0") : 0);
        EXPECT_EQ(0u, r.count("lost_0") ? r.at("lost_0") : 1);
        EXPECT_EQ(0u, r.count("corrupt_0") ? r.at("corrupt_0") : 1);
    }
}

class PgmccE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for namespaces";
        if (!have_program("tshark"))
            GTEST_SKIP() << "tshark not installed";
    }
};

TEST_F(PgmccE2E, LosslessRateClimbsFromFloorTowardsCeilingWithWellFormedAcks)
{
    Lan lan(2);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    Stream s;
    s.count = 1500;
    s.dport = 7600;
    Capture* cap = nullptr;
    Outcome o = run_session(lan, s, "climb", &cap);
    std::unique_ptr<Capture> hold(cap);
    expect_all_delivered(o, s);
    ASSERT_GT(o.data.size(), 100u);

    // Start at the floor (no acker yet), then ACK after ACK towards the
    // ceiling, never above it.
    double floor_bps = FLOOR_RATE / 8.0, ceiling_bps = CEILING_RATE / 8.0;
    double start = rate(o.data, 0, 0.25);
    double peak = peak_rate(o.data);
    printf("rate B/s: floor %.0f ceiling %.0f; first 0.25 s %.0f, peak 1 s %.0f\n", floor_bps, ceiling_bps,
           start, peak);
    EXPECT_LT(start, 4 * floor_bps) << "first quarter second";
    EXPECT_GT(peak, 0.5 * ceiling_bps);
    EXPECT_LT(peak, 1.3 * ceiling_bps);
    EXPECT_GT(o.sender["src_ack_pckts_received"], 100u);

    // ACKs from the receiver: 44-byte layout, rx_max_sqn growing, the newest
    // packet always marked received, one OPT_PGMCC_FEEDBACK naming the
    // receiver.
    auto acks = tsv_rows(cap->fields("pgm.hdr.type == 0x0d",
                                 "-e ip.src -e ip.len -e pgm.ack.maxsqn -e pgm.ack.bitmap -e pgm.genopts.type "
                                 "-e pgm.opts.ccdata.acker.ipv4 -e pgm.opts.ccdata.lossrate -e ip.hdr_len"));
    ASSERT_GT(acks.size(), 100u);
    unsigned long last = 0, shown = 0;
    for (const auto& a : acks) {
        ASSERT_GE(a.size(), 8u);
        EXPECT_EQ(Lan::addr(1), a[0]);
        EXPECT_EQ(44ul, std::stoul(a[1]) - std::stoul(a[7])) << "PGM length";
        unsigned long rx = std::stoul(a[2], nullptr, 0), bm = std::stoul(a[3], nullptr, 0);
        EXPECT_GE(rx, last);
        last = rx;
        EXPECT_EQ(1u, bm & 1u);
        EXPECT_EQ("0x13", a[4]) << "OPT_PGMCC_FEEDBACK, the only option after OPT_LENGTH";
        EXPECT_EQ(Lan::addr(1), a[5]);
        EXPECT_EQ(0ul, std::stoul(a[6], nullptr, 0)) << "no loss on this LAN";
        ++shown;
    }
    EXPECT_EQ(acks.size(), shown);
    EXPECT_EQ("", cap->fields("pgm.bad_checksum", "-e frame.number"));

    // The ODATA name the receiver as acker once it has volunteered.
    EXPECT_EQ(Lan::addr(1), o.data.back().acker);
    EXPECT_EQ("0.0.0.0", o.data.front().acker) << "no acker before the first feedback";
    auto types = tsv_rows(cap->fields("pgm.hdr.type == 4", "-e pgm.genopts.type"));
    ASSERT_FALSE(types.empty());
    for (const auto& t : types)
        ASSERT_EQ("0x12", t.at(0)) << "every ODATA carries OPT_PGMCC_DATA";
}

TEST_F(PgmccE2E, LossyReceiverBecomesAckerAndHoldsRateBelowLosslessCase)
{
    Lan lan(3);
    if (!lan.ok())
        GTEST_SKIP() << lan.why();
    Stream s;
    s.count = 400;
    s.dport = 7610;
    Outcome clean = run_session(lan, s, "clean");
    expect_all_delivered(clean, s);

    ASSERT_TRUE(lan.set_ingress_loss(2, 10));
    s.count = 200;
    s.dport = 7611;
    // Loss starts before the session: late join makes the first message
    // repairable too.
    Outcome lossy = run_session(lan, s, "lossy", nullptr, true);
    expect_all_delivered(lossy, s);

    ASSERT_GT(clean.data.size(), 100u);
    ASSERT_GT(lossy.data.size(), 100u);
    // Past the start, the lossy session stays well below the clean one.
    double clean_end = clean.data.back().t - clean.data[0].t;
    double lossy_end = lossy.data.back().t - lossy.data[0].t;
    double clean_rate = rate(clean.data, 1.0, clean_end);
    double lossy_rate = rate(lossy.data, 1.0, lossy_end);
    printf("rate B/s after 1 s: clean %.0f, 10%% loss at one receiver %.0f\n", clean_rate, lossy_rate);
    EXPECT_LT(lossy_rate, 0.6 * clean_rate) << "clean " << clean_rate << " lossy " << lossy_rate;
    EXPECT_LT(peak_rate(lossy.data), 0.6 * peak_rate(clean.data));

    // The lossy receiver is the one named as acker in the second half.
    size_t named = 0, half = lossy.data.size() / 2;
    for (size_t i = half; i < lossy.data.size(); ++i)
        named += lossy.data[i].acker == Lan::addr(2);
    EXPECT_GT(named, (lossy.data.size() - half) * 3 / 4);
    EXPECT_GT(lossy.receivers[1]["rcv_acks_sent"], 10u);
}

} // namespace
