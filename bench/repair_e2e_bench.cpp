// Goodput and repair overhead end to end under 5% and 20% ingress loss, as ratios to a loss-free run of the same program.
//
// Each case runs a sender and a receiver process on a private two-host LAN
// (needs root, nftables). Loss is dropped by nftables at the receiver's
// ingress from sequence number 256 on. Reported counters:
//   goodput_ratio  receiver goodput / goodput of the loss-free case of the
//                  same group size measured earlier in this run
//   overhead       repair payload bytes / original data bytes
//   lost           messages reported lost (should be 0)
// Every closed transmission group is repaired by on-demand parity, so the
// group size decides the repair kind: groups of 2 come closest to selective
// repair (each parity packet stands for one of two packets), groups of 8
// repair several losses of a group with one batch.
#include "../tests/support/lan.cpp"
#include "corvane.h"
#include "e2e_support.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <vector>

namespace corvane_test {
// The one helper of the test support the LAN needs.
int run(const std::string& cmd)
{
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
} // namespace corvane_test

using corvane_test::Child;
using corvane_test::Lan;
using corvane_test::report;
using namespace corvane_e2e;

namespace {

// ---- a receiver that only counts (its messages carry just their index) ----

class CountingReceiver : public PGMReceiver {
public:
    explicit CountingReceiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
    int data_received(unsigned int, PGMBuffer* buff) override
    {
        ++m_delivered;
        PGMBuffer::dealloc(buff);
        return 0;
    }
    int notify_nak_failure(unsigned int) override
    {
        ++m_lost;
        return 0;
    }
    uint32_t m_delivered = 0, m_lost = 0;
};

class CountingListener : public PGMListener {
public:
    ~CountingListener() override
    {
        for (CountingReceiver* r : m_receivers)
            delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        m_receivers.push_back(new CountingReceiver(tsi));
        return m_receivers.back();
    }
    std::vector<CountingReceiver*> m_receivers;
};

// ---- the measurement ----

const uint32_t COUNT = 10000;

Stream bench_stream()
{
    Stream s;
    s.count = COUNT;
    s.min_len = 200;
    s.max_len = 1000;
    s.engine = {{"rawip_rcvbuf", "8388608"}};
    return s;
}

// Receiver: time from the first delivered message until every message was
// delivered or reported lost.
int goodput_receiver(const Stream& s, int fd)
{
    if (!start_role_engine(s, fd))
        return 10;
    CountingListener* l = new CountingListener();
    l->set_param("rcv_pgmcc", 0);
    l->set_param("rcv_nak_rb_ivl", 50);
    l->set_param("rcv_nak_rpt_ivl", 200);
    l->set_param("rcv_nak_rdata_ivl", 400);
    if (!open_listener(*l, s, s.grp, fd))
        return 12;
    report(fd, "ready 1\n");
    long deadline = now_ms() + 60000, first = 0;
    auto rcv = [&]() { return l->m_receivers.empty() ? nullptr : l->m_receivers[0]; };
    while (now_ms() < deadline && (rcv() == nullptr || rcv()->m_delivered + rcv()->m_lost < s.count)) {
        pass(5);
        if (first == 0 && rcv() != nullptr && rcv()->m_delivered > 0)
            first = now_ms();
    }
    long ms = now_ms() - first;
    std::ostringstream out;
    CountingReceiver* r = rcv();
    out << "ms " << ms << " delivered " << (r ? r->m_delivered : 0) << " lost " << (r ? r->m_lost : 0) << "\n";
    if (r != nullptr)
        out << stat_lines(*r, {"rcv_bytes_delivered"});
    report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

int goodput_sender(const Stream& s, unsigned tgsz, int fd)
{
    signal(SIGUSR1, on_finish);
    if (!start_role_engine(s, fd))
        return 10;
    Sender* snd = new Sender();
    snd->set_param("src_pgmcc", 0);
    snd->set_param("src_txw_max_rte", 20000000);
    snd->set_param("src_admit_cps", 1000);
    snd->set_param("src_rdb", 20);
    snd->set_param("src_fec_tgsz", tgsz);
    if (!open_sender(*snd, s, fd))
        return 12;
    std::vector<unsigned char> buf(s.max_len);
    uint32_t sent = 0;
    long deadline = now_ms() + 60000;
    while (sent < s.count && now_ms() < deadline) {
        uint32_t len = msg_len(s, sent);
        uint32_t n = htonl(sent);
        memcpy(buf.data(), &n, 4);
        if (snd->send((const char*)buf.data(), len) == 0) {
            if ((++sent & 31) == 0)
                pass(0);
        } else if (snd->error() == PGM_EBLOCK) {
            pass(1);
        } else {
            break;
        }
    }
    while (!finish_flag() && now_ms() < deadline)
        pass(10);
    report(fd, "sent " + std::to_string(sent) + "\n" +
                   stat_lines(*snd, {"src_bytes_sent", "src_bytes_retransmitted", "src_msgs_retransmitted",
                                     "src_parity_bytes_retransmitted", "src_selective_bytes_retransmitted"}));
    delete snd;
    PGMEngine::instance()->close();
    return 0;
}

// Goodput (bytes/s) of the loss-free case per group size, measured first.
std::map<unsigned, double>& baseline()
{
    static std::map<unsigned, double> b;
    return b;
}

// args: loss percent, group size.
void BM_RepairGoodput(benchmark::State& state)
{
    const int loss = (int)state.range(0);
    const unsigned tgsz = (unsigned)state.range(1);
    for (auto _ : state) {
        Lan lan(2);
        if (!lan.ok()) {
            state.SkipWithError(lan.why().c_str());
            return;
        }
        if (loss > 0 && !lan.set_ingress_drop(1, "ip protocol 113 @th,128,32 >= 256 numgen random mod 100 < " +
                                                     std::to_string(loss))) {
            state.SkipWithError("nftables rule failed");
            return;
        }
        Stream s = bench_stream();
        Child rx(lan.ns(1), [&](int fd) { return goodput_receiver(s, fd); });
        if (!wait_ready(rx, 5000)) {
            state.SkipWithError("receiver did not start");
            return;
        }
        Child tx(lan.ns(0), [&](int fd) { return goodput_sender(s, tgsz, fd); });
        rx.wait(70000);
        tx.signal(SIGUSR1);
        tx.wait(10000);
        auto r = parse_report(rx.report());
        auto t = parse_report(tx.report());
        double secs = r["ms"] > 0 ? r["ms"] / 1000.0 : 1e-3;
        state.SetIterationTime(secs);
        double goodput = r["rcv_bytes_delivered"] / secs;
        if (loss == 0)
            baseline()[tgsz] = goodput;
        double base = baseline().count(tgsz) ? baseline()[tgsz] : goodput;
        state.counters["goodput_MBps"] = goodput / 1e6;
        state.counters["goodput_ratio"] = base > 0 ? goodput / base : 0;
        state.counters["overhead"] =
            t["src_bytes_sent"] > 0 ? (double)t["src_bytes_retransmitted"] / (double)t["src_bytes_sent"] : 0;
        state.counters["lost"] = (double)r["lost"];
        state.counters["delivered"] = (double)r["delivered"];
    }
}

// Loss-free cases first: they are the baselines of the lossy ones.
BENCHMARK(BM_RepairGoodput)
    ->ArgNames({"loss", "tgsz"})
    ->Args({0, 2})
    ->Args({0, 8})
    ->Args({5, 2})
    ->Args({20, 2})
    ->Args({5, 8})
    ->Args({20, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
