// End-to-end test roles: a sending and a receiving engine process with a verifiable message stream.
#ifndef CORVANE_TEST_E2E_SUPPORT_H
#define CORVANE_TEST_E2E_SUPPORT_H

#include "corvane.h"
#include "lan.h"
#include "netns.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane_e2e {

typedef std::vector<std::pair<std::string, std::string>> Settings;

// What both ends agree on.
struct Stream {
    uint32_t grp = 0xEF010203;      // 239.1.2.3
    uint16_t dport = 7500;
    uint32_t count = 10000;
    uint32_t min_len = 8;           // every message holds at least its index
    uint32_t max_len = 1000;
    // The receiver stops once all but this many final messages are delivered
    // or reported lost: without NAKs a loss at the very end of a stream is
    // only known when the source's window moves on.
    uint32_t settle = 0;
    bool udp = false;               // UDP encapsulation on both ends
    Settings engine;                // engine defaults by name (both ends)
    long send_ms = 120000;          // run_sender gives up sending after this long
};

// Message i: its length is spread between min_len and max_len, its first four
// bytes are i in network order and every other byte depends on i and its
// position, so a misplaced, truncated or corrupted message is recognised.
inline uint32_t msg_len(const Stream& s, uint32_t i)
{
    uint32_t span = s.max_len - s.min_len + 1;
    return s.min_len + (uint32_t)(((uint64_t)i * 2654435761u) >> 7) % span;
}

inline void fill_msg(uint32_t i, unsigned char* p, uint32_t len)
{
    uint32_t n = htonl(i);
    memcpy(p, &n, 4);
    for (uint32_t j = 4; j < len; ++j)
        p[j] = (unsigned char)(i * 31u + j * 7u);
}

// -1 when the bytes are not message i's (wrong index, length or content).
inline int check_msg(const Stream& s, const unsigned char* p, uint32_t len, uint32_t* index)
{
    if (len < 4)
        return -1;
    uint32_t n;
    memcpy(&n, p, 4);
    uint32_t i = ntohl(n);
    *index = i;
    if (i >= s.count || len != msg_len(s, i))
        return -1;
    for (uint32_t j = 4; j < len; ++j)
        if (p[j] != (unsigned char)(i * 31u + j * 7u))
            return -1;
    return 0;
}

inline long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline volatile sig_atomic_t& finish_flag()
{
    static volatile sig_atomic_t flag = 0;
    return flag;
}

inline void on_finish(int) { finish_flag() = 1; }

// Starts the engine of this (child) process with the stream's settings.
inline int start_engine(const Stream& s, std::string* why)
{
    PGMEngine* e = PGMEngine::instance();
    if (s.udp && e->set_param_default("udp_encap", 1u) < 0) {
        *why = std::string("udp_encap: ") + e->errmsg();
        return -1;
    }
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

inline void pass(int ms)
{
    timeval tv = {0, ms * 1000};
    PGMEngine::instance()->process(&tv);
}

class Sender : public PGMSender {
public:
    void wakeup() override { ++m_wakeups; }
    unsigned m_wakeups = 0;
};

// Formats "name value" lines for the named statistics of a sender or receiver.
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

inline const std::vector<std::string>& sender_stat_names()
{
    static const std::vector<std::string> names = {
        "src_msgs_sent", "src_bytes_sent", "src_msgs_retransmitted", "src_parity_msgs_retransmitted",
        "src_selective_msgs_retransmitted", "src_nak_pckts_received", "src_naks_received",
        "src_parity_naks_received", "src_selective_naks_received", "src_naks_ignored", "src_discards",
        "src_ack_pckts_received", "src_pgmcc_acker", "src_txw_curr_rte", "src_nak_errors", "src_cksum_errors",
        "src_bytes_retransmitted", "src_gross_bytes_sent", "src_ncfs_suppressed"};
    return names;
}

inline const std::vector<std::string>& receiver_stat_names()
{
    static const std::vector<std::string> names = {
        "rcv_msgs_rcved", "rcv_bytes_rcved", "rcv_losses", "rcv_nak_pckts_sent", "rcv_naks_sent",
        "rcv_parity_naks_sent", "rcv_selective_naks_sent", "rcv_naks_failed", "rcv_nak_failures",
        "rcv_msgs_delivered", "rcv_bytes_delivered", "rcv_nak_failures_delivered", "rcv_duplicate_datas",
        "rcv_cksum_errors", "rcv_data_errors", "rcv_spm_errors", "rcv_discards", "rcv_acks_sent",
        "rcv_outstanding_selective_naks", "rcv_outstanding_parity_naks", "rcv_rxw_lead", "rcv_rxw_trail",
        "rcv_naks_failed_rxw_advanced", "rcv_naks_failed_ncf_retries_exceeded",
        "rcv_naks_failed_data_retries_exceeded", "rcv_naks_failed_gen_expired", "rcv_duplicate_parities",
        "rcv_naks_suppressed"};
    return names;
}

// Starts this child's engine for a role; false with "error WHY" reported on
// report_fd.
inline bool start_role_engine(const Stream& s, int report_fd)
{
    std::string why;
    if (start_engine(s, &why) < 0) {
        corvane_test::report(report_fd, "error " + why + "\n");
        return false;
    }
    return true;
}

// Sets every parameter of params (numbers in any base) on a sender or a
// listener; false with "error NAME: TEXT" reported on report_fd.
template <class T>
bool apply_settings(T& obj, const Settings& params, int report_fd)
{
    for (const auto& kv : params) {
        unsigned v = (unsigned)strtoul(kv.second.c_str(), nullptr, 0);
        if (obj.set_param(kv.first.c_str(), v) < 0) {
            corvane_test::report(report_fd, "error " + kv.first + ": " + obj.errmsg() + "\n");
            return false;
        }
    }
    return true;
}

// Opens snd on the stream's group and port; false with "error init: TEXT"
// reported on report_fd.
inline bool open_sender(PGMSender& snd, const Stream& s, int report_fd)
{
    if (snd.init(0, s.dport, s.grp, 0, 0, 0, 0) < 0) {
        corvane_test::report(report_fd, std::string("error init: ") + snd.errmsg() + "\n");
        return false;
    }
    return true;
}

// Joins l to grp on the stream's port, any source; false with "error listen:
// TEXT" reported on report_fd.
inline bool open_listener(PGMListener& l, const Stream& s, uint32_t grp, int report_fd)
{
    if (l.init(0, s.dport, "000000000000", grp, 0) < 0) {
        corvane_test::report(report_fd, std::string("error listen: ") + l.errmsg() + "\n");
        return false;
    }
    return true;
}

// The start of a sending role: this child's engine and a Sender with sparams
// on the stream's group. 0 with *out set, or the role's exit status with the
// failure reported: 10 the engine, 11 a parameter, 12 the sender's init.
inline int start_sender_role(const Stream& s, const Settings& sparams, int report_fd, Sender** out)
{
    if (!start_role_engine(s, report_fd))
        return 10;
    Sender* snd = new Sender();
    *out = snd;
    if (!apply_settings(*snd, sparams, report_fd))
        return 11;
    return open_sender(*snd, s, report_fd) ? 0 : 12;
}

// The start of a receiving role: this child's engine and a listener L made
// from the stream, with rparams, on the stream's group. 0 with *out set, or
// the role's exit status with the failure reported: 10 the engine, 11 a
// parameter, 12 the listener's init.
template <class L>
int start_listener_role(const Stream& s, const Settings& rparams, int report_fd, L** out)
{
    if (!start_role_engine(s, report_fd))
        return 10;
    L* l = new L(s);
    *out = l;
    if (!apply_settings(*l, rparams, report_fd))
        return 11;
    return open_listener(*l, s, s.grp, report_fd) ? 0 : 12;
}

// Offers message `sent` of the stream to snd (buf holds max_len bytes).
// Sent: `sent` counts it and a loop pass runs after every (pass_mask + 1)th
// message; the queue full: a pass of block_ms runs. False on any other
// failure, reported as "error send: TEXT" on report_fd.
inline bool send_next(Sender& snd, const Stream& s, std::vector<unsigned char>& buf, uint32_t& sent,
                      uint32_t pass_mask, int block_ms, int report_fd)
{
    uint32_t len = msg_len(s, sent);
    fill_msg(sent, buf.data(), len);
    if (snd.send((const char*)buf.data(), len) == 0) {
        if ((++sent & pass_mask) == 0)
            pass(0);
    } else if (snd.error() == PGM_EBLOCK) {
        pass(block_ms);
    } else {
        corvane_test::report(report_fd, std::string("error send: ") + snd.errmsg() + "\n");
        return false;
    }
    return true;
}

// The sending role, run inside a child process. Sends every message of the
// stream (waiting on the loop while the send queue is full), then keeps the
// session alive to answer NAKs until SIGUSR1 arrives or hold_ms passes, and
// reports "sent N" plus its statistics.
inline int run_sender(const Stream& s, const Settings& sparams, int hold_ms, int report_fd)
{
    signal(SIGUSR1, on_finish);
    if (!start_role_engine(s, report_fd))
        return 10;
    Sender* snd = new Sender();
    if (s.max_len != s.min_len)
        snd->set_param("src_fec_var_pkt_len", 1);
    if (!apply_settings(*snd, sparams, report_fd))
        return 11;
    if (!open_sender(*snd, s, report_fd))
        return 12;
    std::vector<unsigned char> buf(s.max_len);
    uint32_t sent = 0;
    long deadline = now_ms() + s.send_ms;
    while (sent < s.count && now_ms() < deadline)
        if (!send_next(*snd, s, buf, sent, 63, 5, report_fd))
            return 13;
    long until = now_ms() + hold_ms;
    while (!finish_flag() && now_ms() < until)
        pass(20);
    std::string out = "sent " + std::to_string(sent) + "\n" + stat_lines(*snd, sender_stat_names());
    corvane_test::report(report_fd, out);
    delete snd;
    PGMEngine::instance()->close();
    return sent == s.count ? 0 : 14;
}

class Receiver : public PGMReceiver {
public:
    Receiver(const PGMTSI& tsi, const Stream& s) : PGMReceiver(tsi), m_s(s) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override
    {
        uint32_t i = 0;
        if (check_msg(m_s, buff->rptr(), buff->rlen(), &i) < 0)
            ++m_corrupt;
        else if (i != m_next && m_out_of_order++ == 0)
            m_first_disorder = std::to_string(i) + "@" + std::to_string(m_next) + "/" + std::to_string(sqn);
        if (i >= m_next)
            m_next = i + 1;
        ++m_delivered;
        PGMBuffer::dealloc(buff);
        return 0;
    }
    // The stream's first message has sequence number 0, so a lost sequence
    // number is a lost message index.
    int notify_nak_failure(unsigned int sqn) override
    {
        if (sqn >= m_next)
            m_next = sqn + 1;
        ++m_lost;
        return 0;
    }
    const Stream& m_s;
    uint32_t m_next = 0;
    uint32_t m_delivered = 0, m_lost = 0, m_corrupt = 0, m_out_of_order = 0;
    // "index@expected/sqn" of the first message out of order, for diagnosis.
    std::string m_first_disorder;
};

// A listener that accepts every session with a receiver of type R (built
// from the TSI and the stream) and owns them.
template <class R>
class ListenerOf : public PGMListener {
public:
    explicit ListenerOf(const Stream& s) : m_s(s) {}
    ~ListenerOf() override
    {
        for (R* r : m_receivers)
            delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        R* r = new R(tsi, m_s);
        m_receivers.push_back(r);
        return r;
    }
    const Stream& m_s;
    std::vector<R*> m_receivers;
};

typedef ListenerOf<Receiver> Listener;

// The receiving role, run inside a child process: one listener per entry of
// `groups` (the same group twice gives two listeners on one group) on the
// stream's port, until each listener's first session delivered or reported
// lost every message, or timeout_ms passed. Reports per listener k
// "delivered_k D lost_k L corrupt_k C out_of_order_k O sessions_k S", then
// the statistics of listener 0's first session.
inline int run_receiver(const Stream& s, const std::vector<uint32_t>& groups, const Settings& rparams,
                        int timeout_ms, int report_fd)
{
    if (!start_role_engine(s, report_fd))
        return 10;
    std::vector<Listener*> ls;
    for (uint32_t grp : groups) {
        Listener* l = new Listener(s);
        ls.push_back(l);
        if (!apply_settings(*l, rparams, report_fd))
            return 11;
        if (!open_listener(*l, s, grp, report_fd))
            return 12;
    }
    corvane_test::report(report_fd, "ready 1\n");
    long deadline = now_ms() + timeout_ms;
    auto done = [&]() {
        for (Listener* l : ls)
            if (l->m_receivers.empty() ||
                l->m_receivers[0]->m_delivered + l->m_receivers[0]->m_lost < s.count - s.settle)
                return false;
        return true;
    };
    while (!done() && now_ms() < deadline)
        pass(20);
    std::ostringstream out;
    for (size_t k = 0; k < ls.size(); ++k) {
        Receiver* r = ls[k]->m_receivers.empty() ? nullptr : ls[k]->m_receivers[0];
        out << "delivered_" << k << " " << (r ? r->m_delivered : 0) << " lost_" << k << " "
            << (r ? r->m_lost : 0) << " corrupt_" << k << " " << (r ? r->m_corrupt : 0)
            << " out_of_order_" << k << " " << (r ? r->m_out_of_order : 0) << " sessions_" << k << " "
            << ls[k]->m_receivers.size() << "\n";
        if (r != nullptr && !r->m_first_disorder.empty())
            out << "first_disorder_" << k << " " << r->m_first_disorder << "\n";
    }
    if (!ls[0]->m_receivers.empty())
        out << stat_lines(*ls[0]->m_receivers[0], receiver_stat_names());
    corvane_test::report(report_fd, out.str());
    for (Listener* l : ls)
        delete l;
    PGMEngine::instance()->close();
    return 0;
}

// The rows of tshark's tab-separated field output: one per line, split at
// the tabs.
inline std::vector<std::vector<std::string>> tsv_rows(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::istringstream l(line);
        std::string c;
        while (std::getline(l, c, '\t'))
            cols.push_back(c);
        out.push_back(cols);
    }
    return out;
}

// tshark writing what a host's v0 sees into /tmp/corvane-NAME-PID-TAG.pcap, from
// construction to stop(); the file is removed at destruction unless
// CORVANE_KEEP_PCAP is set. options: further capture options of tshark (a
// capture filter, buffer size, file format).
class Capture {
public:
    Capture(const corvane_test::Lan& lan, int host, const std::string& name, const std::string& tag,
            const std::string& options)
        : m_file("/tmp/corvane-" + name + "-" + std::to_string(getpid()) + "-" + tag + ".pcap")
    {
        corvane_test::run("rm -f " + m_file);
        corvane_test::run("ip netns exec " + lan.ns(host) + " tshark -i v0 -q " + options + " -w " + m_file +
                          " >/dev/null 2>" + m_file + ".err & echo $! > " + m_file + ".pid");
        // Wait until the capture runs (the file appears), at most 5 s.
        for (int i = 0; i < 100 && access(m_file.c_str(), F_OK) != 0; ++i)
            usleep(50000);
        usleep(300000);
    }
    ~Capture()
    {
        stop();
        if (!getenv("CORVANE_KEEP_PCAP"))
            corvane_test::run("rm -f " + m_file + " " + m_file + ".pid " + m_file + ".err");
    }
    void stop()
    {
        if (m_stopped)
            return;
        m_stopped = true;
        usleep(300000);
        // tshark writes out what it still holds, and its drop count, as it
        // ends: wait for it to be gone (seconds on a loaded machine) before
        // the file is read, at most 60 s.
        corvane_test::run("pid=$(cat " + m_file + ".pid); kill -INT $pid 2>/dev/null; "
                          "timeout 60 tail --pid=$pid -f /dev/null");
    }
    // tshark's field output for the packets matching the display filter;
    // read_options (decoding rules, preferences) go before it.
    std::string fields(const std::string& filter, const std::string& fields,
                       const std::string& read_options = "") const
    {
        return corvane_test::capture("tshark -r " + m_file + " " + read_options + " -Y '" + filter +
                                     "' -T fields -E separator=/t " + fields + " 2>/dev/null");
    }
    const std::string& file() const { return m_file; }
    // Packets the capture lost (the kernel's count, as tshark reports it at
    // the end: "N packets dropped from v0", or "received/dropped ...: X/N");
    // call after stop(). A check that needs every packet cannot be made with a
    // lossy capture.
    unsigned long dropped() const
    {
        std::ifstream in(m_file + ".err");
        std::string line;
        unsigned long n = 0;
        while (std::getline(in, line)) {
            if (line.find("dropped") == std::string::npos)
                continue;
            size_t colon = line.find("received/dropped");
            if (colon != std::string::npos && (colon = line.find(": ", colon)) != std::string::npos) {
                size_t slash = line.find('/', colon);
                if (slash != std::string::npos)
                    n += strtoul(line.c_str() + slash + 1, nullptr, 10);
            } else if (line.find_first_of("0123456789") != std::string::npos) {
                n += strtoul(line.c_str() + line.find_first_of("0123456789"), nullptr, 10);
            }
        }
        return n;
    }

private:
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string m_file;
    bool m_stopped = false;
};

// Waits until a child reported its "ready" line (or ended, or ms passed).
// Waits up to ms for `word` in a child's report; false at once when the
// child reported an error instead.
inline bool wait_for(corvane_test::Child& c, const std::string& word, int ms)
{
    long end = now_ms() + ms;
    while (now_ms() < end) {
        const std::string& r = c.poll_report(20);
        if (r.find(word) != std::string::npos)
            return true;
        if (r.find("error") != std::string::npos)
            return false;
    }
    return false;
}

inline bool wait_ready(corvane_test::Child& c, int ms) { return wait_for(c, "ready", ms); }

// Parses the "key value" pairs of a report (first token of each line, then
// the following tokens in pairs).
inline std::map<std::string, unsigned long> parse_report(const std::string& text)
{
    std::map<std::string, unsigned long> m;
    std::istringstream in(text);
    std::string key, val;
    while (in >> key) {
        if (!(in >> val))
            break;
        char* end = nullptr;
        unsigned long v = strtoul(val.c_str(), &end, 10);
        if (end != val.c_str() && *end == 0)
            m[key] = v;
    }
    return m;
}

} // namespace corvane_e2e

#endif
