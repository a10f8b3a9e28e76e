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

using namespace corvane_test;

namespace {

// ---- the two roles' plumbing (the test helpers live with the tests) ----

typedef std::vector<std::pair<std::string, std::string>> Settings;

struct Stream {
    uint32_t grp = 0xEF010203; // 239.1.2.3
    uint16_t dport = 7500;
    uint32_t count = 0, min_len = 0, max_len = 0;
    Settings engine;
};

uint32_t msg_len(const Stream& s, uint32_t i)
{
    return s.min_len + (uint32_t)(((uint64_t)i * 2654435761u) >> 7) % (s.max_len - s.min_len + 1);
}

volatile sig_atomic_t g_finish = 0;
void on_finish(int) { g_finish = 1; }
bool finish_flag() { return g_finish != 0; }

int start_engine(const Stream& s, std::string* why)
{
    PGMEngine* e = PGMEngine::instance();
    for (const auto& kv : s.engine)
        if (e->set_param_default(kv.first.c_str(), kv.second.c_str()) < 0) {
            *why = kv.first + ": " + e->errmsg();
            return -1;
        }
    if (e->init(nullptr) < 0) {
        *why = std::string("init: ") + e->errmsg();
        return -1;
    }
    return 0;
}

void pass(int ms)
{
    timeval tv = {0, ms * 1000};
    PGMEngine::instance()->process(&tv);
}

class Sender : public PGMSender {
public:
    void wakeup() override {}
};

class Receiver : public PGMReceiver {
public:
    explicit Receiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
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

class Listener : public PGMListener {
public:
    ~Listener() override
    {
        for (Receiver* r : m_receivers)
            delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        m_receivers.push_back(new Receiver(tsi));
        return m_receivers.back();
    }
    std::vector<Receiver*> m_receivers;
};

template <class T>
std::string stat_lines(T& obj, const std::vector<std::string>& names)
{
    std::ostringstream out;
    for (const std::string& n : names) {
        unsigned long v = 0;
        if (obj.get_stat(n.c_str(), v) == 0)
            out << n << " " << v << "\n";
    }
    return out.str();
}

std::map<std::string, unsigned long> parse_report(const std::string& text)
{
    std::map<std::string, unsigned long> m;
    std::istringstream in(text);
    std::string key, val;
    while (in >> key >> val)
        m[key] = strtoul(val.c_str(), nullptr, 10);
    return m;
}

bool wait_ready(Child& c, int ms)
{
    long end = now_ms() + ms;
    while (now_ms() < end)
        if (c.poll_report(20).find("ready") != std::string::npos)
            return true;
    return false;
}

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
    std::string why;
    if (start_engine(s, &why) < 0) {
        report(fd, "error " + why + "\n");
        return 10;
    }
    Listener* l = new Listener();
    l->set_param("rcv_pgmcc", 0);
    l->set_param("rcv_nak_rb_ivl", 50);
    l->set_param("rcv_nak_rpt_ivl", 200);
    l->set_param("rcv_nak_rdata_ivl", 400);
    if (l->init(0, s.dport, "000000000000", s.grp, 0) < 0) {
        report(fd, std::string("error listen: ") + l->errmsg() + "\n");
        return 12;
    }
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
    Receiver* r = rcv();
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
    std::string why;
    if (start_engine(s, &why) < 0) {
        report(fd, "error " + why + "\n");
        return 10;
    }
    Sender* snd = new Sender();
    snd->set_param("src_pgmcc", 0);
    snd->set_param("src_txw_max_rte", 20000000);
    snd->set_param("src_admit_cps", 1000);
    snd->set_param("src_rdb", 20);
    snd->set_param("src_fec_tgsz", tgsz);
    if (snd->init(0, s.dport, s.grp, 0, 0, 0, 0) < 0) {
        report(fd, std::string("error init: ") + snd->errmsg() + "\n");
        return 12;
    }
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
