// pgmperf: PGM throughput and ping-pong latency between two processes, beside a plain UDP baseline.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pgmengin.h"
#include "pgmlistn.h"
#include "pgmrecvr.h"
#include "pgmsbat.h"
#include "pgmsendr.h"
#include "toolcore.h"

using namespace corvane_tools;

namespace {

const char* kProg = "pgmperf";

void help()
{
    printf("Usage: %s throughput|latency|scale|soak [OPTION]...\n"
           "Measure PGM between a sending and a receiving process, and the same traffic\n"
           "over plain UDP multicast sockets in the same run; figures are shown as ratios\n"
           "to that baseline.\n\n"
           "  throughput             one-way stream: messages/s, Mbit/s, CPU per message\n"
           "  latency                ping-pong round trips: p50 p90 p99 p99.9 max\n"
           "  scale                  one process with many senders, one listener receiving\n"
           "                         all their sessions: CPU and memory (RSS) per session\n"
           "  soak                   one sender, three receiving processes losing 0%%, 5%%\n"
           "                         and 20%% (--losses): every message delivered in order\n"
           "                         or reported lost, no data errors; CPU per million\n"
           "                         messages, memory (RSS) at half way and at the end\n\n"
           "  -n, --count N          messages (throughput, default 20000), rounds\n"
           "                         (latency, default 2000) or messages per session\n"
           "                         (scale, default 500; soak, default 10000000)\n"
           "  -s, --sessions N       scale: senders in the sending process (default 100)\n"
           "  -l, --size N           message size (default 1400 throughput and scale,\n"
           "                         64 latency); throughput takes up to 65536: PGM\n"
           "                         sends larger messages in pieces, UDP in datagrams\n"
           "                         of that size that the kernel fragments\n"
           "  -g, --group ADDR       multicast group (default 239.192.0.2; latency also\n"
           "                         uses the next address for replies)\n"
           "  -p, --port N           destination port (default 7600)\n"
           "  -u, --udp              PGM in UDP encapsulation instead of raw IP\n"
           "  -r, --rate R           PGM sender rate limit, bit/s with K M G (default 1G;\n"
           "                         scale: per session, default 5M)\n"
           "  -b, --sockbuf N        socket buffer of both the engine (rawip_sndbuf and\n"
           "                         rawip_rcvbuf) and the UDP baseline (default 4194304;\n"
           "                         the kernel caps it at net.core.rmem_max/wmem_max)\n"
           "      --only pgm|udp     run one side only (for profiling)\n"
           "      --batch N          throughput: the PGM sender sends in bursts of N messages\n"
           "                         under one PGMSendBatch (default 64; 0: every message\n"
           "                         on its own)\n"
           "      --openpgm PEER     throughput: also run an OpenPGM sender and receiver\n"
           "                         (PEER: the openpgm_peer program built with the tools)\n"
           "                         with the same traffic, and show PGM's ratio to it\n"
           "      --loss PCT         simulated loss at the PGM receiver, 0-100 (PGM_LOSS_RATE)\n"
           "      --losses A,B,C     soak: loss of each receiving process (default 0,5,20)\n"
           "  -P NAME=VALUE          engine or session parameter for both ends (repeatable)\n"
           "  -c, --config FILE      configuration file for both ends\n"
           "      --no-netns         run in the current network namespace (default: a private\n"
           "                         one with a veth pair, needs root; nothing leaves the machine)\n"
           "  -i, --iface ADDR       interface address for the UDP baseline with --no-netns\n"
           "  -h, --help             this text\n\n"
           "Exit status: 0 when both runs completed, 1 otherwise, 2 on a usage error.\n",
           kProg);
}

enum class Mode { throughput, latency, scale, soak };

struct Options {
    Mode mode = Mode::throughput;
    bool latency = false;
    bool run_udp = true, run_pgm = true;
    uint64_t count = 0, size = 0, loss = 0, sessions = 100, sockbuf = 4194304, batch = 64;
    std::string openpgm;  // throughput: the OpenPGM peer program to compare with
    uint32_t grp = 0xEFC00002;
    uint16_t port = 7600;
    uint32_t iface = 0;
    bool netns = true;
    std::string rate;
    EngineSetup setup;
    std::vector<uint64_t> losses = {0, 5, 20};
};

// "0,5,20": percentages of loss, one per receiving process.
bool parse_losses(const char* arg, std::vector<uint64_t>& out, std::string& why)
{
    out.clear();
    std::string a = arg;
    size_t at = 0;
    while (at <= a.size()) {
        size_t comma = a.find(',', at);
        std::string one = a.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        uint64_t v = 0;
        if (!parse_count(one.c_str(), 0, 100, v, why) || out.size() == 8) {
            why = "--losses takes up to 8 percentages 0-100 separated by commas";
            return false;
        }
        out.push_back(v);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

Options parse_args(int argc, char** argv)
{
    enum { O_LOSS = 256, O_NONETNS, O_ONLY, O_BATCH, O_OPENPGM, O_LOSSES };
    static const option longopts[] = {
        {"count", required_argument, nullptr, 'n'}, {"size", required_argument, nullptr, 'l'},
        {"group", required_argument, nullptr, 'g'}, {"port", required_argument, nullptr, 'p'},
        {"udp", no_argument, nullptr, 'u'},         {"rate", required_argument, nullptr, 'r'},
        {"loss", required_argument, nullptr, O_LOSS}, {"losses", required_argument, nullptr, O_LOSSES},
        {"sessions", required_argument, nullptr, 's'}, {"sockbuf", required_argument, nullptr, 'b'},
        {"only", required_argument, nullptr, O_ONLY},
        {"batch", required_argument, nullptr, O_BATCH},
        {"openpgm", required_argument, nullptr, O_OPENPGM},
        {"config", required_argument, nullptr, 'c'},
        {"no-netns", no_argument, nullptr, O_NONETNS},
        {"iface", required_argument, nullptr, 'i'}, {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    Options o;
    std::string why;
    std::pair<std::string, std::string> kv;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":n:l:g:p:ur:P:c:i:s:b:h", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'n': ok = parse_count(optarg, 1, 10000000, o.count, why); break;
        case 'l': ok = parse_count(optarg, 4, 65536, o.size, why); break;
        case 'g': ok = parse_group(optarg, o.grp, why); break;
        case 'p': ok = parse_port(optarg, false, o.port, why); break;
        case 'u': o.setup.udp = true; break;
        case 'r': o.rate = optarg; break;
        case O_LOSS: ok = parse_count(optarg, 0, 100, o.loss, why); break;
        case O_BATCH: ok = parse_count(optarg, 0, 1000000, o.batch, why); break;
        case O_OPENPGM: o.openpgm = optarg; break;
        case O_LOSSES: ok = parse_losses(optarg, o.losses, why); break;
        case 's': ok = parse_count(optarg, 1, 1000, o.sessions, why); break;
        case 'b': ok = parse_count(optarg, 4096, 1u << 30, o.sockbuf, why); break;
        case O_ONLY:
            if (strcmp(optarg, "pgm") == 0)
                o.run_udp = false;
            else if (strcmp(optarg, "udp") == 0)
                o.run_pgm = false;
            else
                ok = false, why = "--only takes 'pgm' or 'udp'";
            break;
        case 'P':
            ok = parse_assignment(optarg, kv, why);
            o.setup.params.push_back(kv);
            break;
        case 'c': o.setup.conffile = optarg; break;
        case O_NONETNS: o.netns = false; break;
        case 'i': ok = parse_iface(optarg, o.iface, why); break;
        case 'h': help(); exit(EXIT_OK);
        case ':': usage_error(kProg, std::string("option '") + argv[optind - 1] + "' needs a value");
        default: usage_error(kProg, std::string("unknown option '") + argv[optind - 1] + "'");
        }
        if (!ok)
            usage_error(kProg, why);
    }
    if (optind >= argc)
        usage_error(kProg, "say 'throughput' or 'latency'");
    std::string mode = argv[optind++];
    if (mode == "latency")
        o.mode = Mode::latency;
    else if (mode == "scale")
        o.mode = Mode::scale;
    else if (mode == "soak")
        o.mode = Mode::soak;
    else if (mode != "throughput")
        usage_error(kProg, "unknown measurement '" + mode + "'");
    o.latency = o.mode == Mode::latency;
    if (optind < argc)
        usage_error(kProg, std::string("unexpected argument '") + argv[optind] + "'");
    if (o.latency && (o.grp & 0xFF) == 0xFF)
        usage_error(kProg, "latency needs the group after the given one too");
    if (o.count == 0)
        o.count = o.latency ? 2000 : o.mode == Mode::scale ? 500 : o.mode == Mode::soak ? 10000000 : 20000;
    if (o.rate.empty())
        o.rate = o.mode == Mode::scale ? "5M" : o.mode == Mode::soak ? "50M" : "1G";
    if (o.size == 0)
        o.size = o.latency ? 64 : o.mode == Mode::soak ? 200 : 1400;
    if (o.size > 1400 && o.mode != Mode::throughput)
        usage_error(kProg, "--size above 1400 is for throughput only");
    return o;
}

// ------------------------------------------------------------ child processes

// A child process that reports one line of "key value" pairs through a pipe.
struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::string text;

    // Reads what the child wrote, at most `ms` milliseconds; true once a
    // line ending in '\n' holding `word` arrived.
    bool wait_for(const char* word, int ms)
    {
        uint64_t end = now_us() + uint64_t(ms) * 1000;
        while (text.find(word) == std::string::npos || text.back() != '\n') {
            int left = int((end - std::min(end, now_us())) / 1000);
            if (left <= 0)
                return false;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, std::min(left, 20)) > 0) {
                char buf[512];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    return false;
                text.append(buf, size_t(n));
            }
        }
        return true;
    }
    // Takes what the child wrote so far without waiting; false at its end.
    bool pump()
    {
        pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            char buf[512];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, size_t(n));
        }
        return true;
    }
    int finish()
    {
        int st = 0;
        if (pid > 0) {
            for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i)
                usleep(20000);
            if (waitpid(pid, &st, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
        if (fd >= 0)
            close(fd);
        pid = -1;
        fd = -1;
        return st;
    }
    std::map<std::string, double> values() const
    {
        std::map<std::string, double> m;
        std::istringstream in(text);
        std::string k;
        double v;
        while (in >> k) {
            if (in >> v)
                m[k] = v;
            else
                in.clear();
        }
        return m;
    }
};

template <typename Fn>
Child spawn(Fn body)
{
    Child c;
    int fds[2];
    if (pipe(fds) < 0)
        return c;
    fflush(stdout);
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        int rc = body(fds[1]);
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips the leak check that a sanitized build runs at exit.
        __lsan_do_leak_check();
#endif
        _exit(rc);
    }
    close(fds[1]);
    c.fd = fds[0];
    return c;
}

void report(int fd, const std::string& s)
{
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

// ------------------------------------------------------------ plain UDP

int udp_socket(const Options& o, uint32_t join_grp)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    int big = int(o.sockbuf);
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    in_addr ifa;
    ifa.s_addr = htonl(o.iface);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    unsigned char ttl = 1;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (join_grp != 0) {
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(join_grp);
        a.sin_port = htons(o.port);
        ip_mreq m;
        m.imr_multiaddr.s_addr = htonl(join_grp);
        m.imr_interface.s_addr = htonl(o.iface);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
            setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

void udp_send(int s, const Options& o, uint32_t grp, const unsigned char* p, size_t len)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(grp);
    to.sin_port = htons(o.port);
    // A full send queue is waited out rather than counted as loss.
    for (int tries = 0; tries < 1000; ++tries) {
        if (sendto(s, p, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            return;
        if (errno != ENOBUFS && errno != EAGAIN)
            return;
        usleep(50);
    }
}

// Receives until `count` messages arrived or the stream stayed silent for a
// second; reports received, first-to-last time and CPU.
int udp_thr_recv(const Options& o, int fd)
{
    int s = udp_socket(o, o.grp);
    if (s < 0) {
        report(fd, "error 1\n");
        return 1;
    }
    report(fd, "ready 1\n");
    std::vector<unsigned char> buf(65536);
    uint64_t got = 0, first = 0, last = 0;
    double cpu0 = cpu_seconds();
    long sleeps0 = sleeps();
    while (got < o.count) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, first ? 1000 : 10000) <= 0)
            break;
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n > 0) {
            last = now_us();
            if (first == 0)
                first = last;
            ++got;
        }
    }
    std::ostringstream out;
    out << "received " << got << " usecs " << (last - first) << " cpu " << (cpu_seconds() - cpu0) << " sleeps "
        << (sleeps() - sleeps0) << " done 1\n";
    report(fd, out.str());
    return 0;
}

// Echoes every message of the group to the next group.
int udp_pong(const Options& o, int fd)
{
    int s = udp_socket(o, o.grp);
    int back = udp_socket(o, 0);
    if (s < 0 || back < 0) {
        report(fd, "error 1\n");
        return 1;
    }
    report(fd, "ready 1\n");
    std::vector<unsigned char> buf(65536);
    for (;;) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            break;
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n > 0)
            udp_send(back, o, o.grp + 1, buf.data(), size_t(n));
    }
    return 0;
}

// ------------------------------------------------------------ PGM

class PerfSender : public PGMSender {
public:
    void wakeup() override {}
};

int pgm_send_msg(PerfSender& s, const unsigned char* p, size_t len)
{
    for (int i = 0; i < 100000; ++i) {
        if (s.send(reinterpret_cast<const char*>(p), unsigned(len)) == 0)
            return 0;
        if (s.error() != PGM_EBLOCK)
            return -1;
        pass(1);
    }
    return -1;
}

struct PerfState {
    uint64_t got = 0, lost = 0, first = 0, last = 0;
    uint64_t next = 0, disorder = 0;  // the index expected next; messages out of place
    int64_t echo_of = -1;        // latency: index of the last reply
    PerfSender* echo = nullptr;  // pong side: where replies go
    bool break_on_data = false;  // ping side: end the engine pass at a reply
    std::vector<std::vector<unsigned char>> backlog;
};

class PerfReceiver : public PGMReceiver {
public:
    PerfReceiver(const PGMTSI& tsi, PerfState& st) : PGMReceiver(tsi), m_st(st) {}
    int data_received(unsigned int, PGMBuffer* buff) override
    {
        m_st.last = now_us();
        if (m_st.first == 0)
            m_st.first = m_st.last;
        ++m_st.got;
        const unsigned char* p = buff->rptr();
        size_t len = buff->rlen();
        if (len >= 4) {
            m_st.echo_of = (int64_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            if (uint64_t(m_st.echo_of) != m_st.next)
                ++m_st.disorder;
            m_st.next = uint64_t(m_st.echo_of) + 1;
        }
        if (m_st.echo != nullptr) {
            if (m_st.echo->send(reinterpret_cast<const char*>(p), unsigned(len)) < 0)
                m_st.backlog.emplace_back(p, p + len);
        }
        PGMBuffer::dealloc(buff);
        // A pass of the engine loop otherwise runs its whole time slice, so
        // the reply would be seen up to a slice late.
        if (m_st.break_on_data)
            PGMEngine::instance()->break_process_loop(1);
        return 0;
    }
    int notify_nak_failure(unsigned int) override
    {
        ++m_st.lost;
        ++m_st.next;
        return 0;
    }

private:
    PerfState& m_st;
};

class PerfListener : public PGMListener {
public:
    explicit PerfListener(PerfState& st) : m_st(st) {}
    ~PerfListener() override
    {
        for (PerfReceiver* r : m_rcv)
            delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        m_rcv.push_back(new PerfReceiver(tsi, m_st));
        return m_rcv.back();
    }
    size_t sessions() const { return m_rcv.size(); }
    // A session statistic summed over every session.
    unsigned long stat_sum(const char* name)
    {
        unsigned long sum = 0, v = 0;
        for (PerfReceiver* r : m_rcv)
            if (r->get_stat(name, v) == 0)
                sum += v;
        return sum;
    }

private:
    PerfState& m_st;
    std::vector<PerfReceiver*> m_rcv;
};

// Both ends get the socket buffers of the UDP baseline, so neither side of
// the comparison is starved by a smaller default; -P given later wins.
EngineSetup base_setup(const Options& o)
{
    EngineSetup s = o.setup;
    s.params.emplace(s.params.begin(), "rawip_rcvbuf", std::to_string(o.sockbuf));
    s.params.emplace(s.params.begin(), "rawip_sndbuf", std::to_string(o.sockbuf));
    return s;
}

EngineSetup receiver_setup(const Options& o)
{
    EngineSetup s = base_setup(o);
    if (o.loss != 0)
        s.params.emplace_back("PGM_LOSS_RATE", std::to_string(o.loss));
    return s;
}

EngineSetup sender_setup(const Options& o)
{
    EngineSetup s = base_setup(o);
    s.params.emplace(s.params.begin(), "src_txw_max_rte", o.rate);
    s.params.emplace(s.params.begin(), "src_pgmcc", "0");
    return s;
}

// Starts the engine of a child side; false, with the failure reported on
// fd, when it does not start.
bool start_child_engine(const EngineSetup& setup, int fd)
{
    std::string why;
    if (start_engine(setup, why) < 0) {
        report(fd, "error 1 " + why + "\n");
        return false;
    }
    return true;
}

// The receiving child's engine and one listener on the group, any source,
// counting into st; null with the failure reported on fd.
PerfListener* start_listening(const Options& o, int fd, PerfState& st)
{
    if (!start_child_engine(receiver_setup(o), fd))
        return nullptr;
    PerfListener* l = new PerfListener(st);
    if (l->init(0, o.port, "000000000000", o.grp, 0) < 0) {
        report(fd, std::string("error 1 ") + l->errmsg() + "\n");
        return nullptr;
    }
    return l;
}

// Runs the engine until `want` messages arrived or were lost, the stream
// stopped for good (5 s without a message after the first), or 120 s passed.
void wait_for_stream(const PerfState& st, uint64_t want)
{
    uint64_t deadline = now_us() + 120000000u;
    while (st.got + st.lost < want && now_us() < deadline) {
        if (st.first != 0 && now_us() - st.last > 5000000)
            break;
        pass(10);
    }
}

// The parent side once the child c was spawned: waits for its "ready" and
// starts the sending engine here. False (child finished, failure printed)
// when either fails.
bool start_sending_side(const Options& o, Child& c)
{
    if (!c.wait_for("ready", 10000)) {
        c.finish();
        return false;
    }
    std::string why;
    if (start_engine(sender_setup(o), why) < 0) {
        fprintf(stderr, "%s: %s\n", kProg, why.c_str());
        c.finish();
        return false;
    }
    return true;
}

// start_listening, then "ready" on fd; null as start_listening.
PerfListener* listen_ready(const Options& o, int fd, PerfState& st)
{
    PerfListener* l = start_listening(o, fd, st);
    if (l != nullptr)
        report(fd, "ready 1\n");
    return l;
}

int pgm_thr_recv(const Options& o, int fd)
{
    PerfState st;
    PerfListener* l = listen_ready(o, fd, st);
    if (l == nullptr)
        return 1;
    double cpu0 = cpu_seconds();
    long sleeps0 = sleeps();
    wait_for_stream(st, o.count);
    std::ostringstream out;
    out << "received " << st.got << " lost " << st.lost << " usecs " << (st.last - st.first) << " cpu "
        << (cpu_seconds() - cpu0) << " sleeps " << (sleeps() - sleeps0) << " done 1\n";
    report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

// The engine passes of both latency sides, ended early by each message. A
// wait shorter than the kernel's tick (4 ms here) costs about 7 us more to
// wake from on this machine: 1 ms passes made each round trip 16 us longer.
// The UDP baseline waits 10 ms at a time too.
const int kLatencySliceMs = 10;

// The pong side of the PGM latency run: replies on the next group.
int pgm_pong(const Options& o, int fd)
{
    if (!start_child_engine(sender_setup(o), fd))
        return 1;
    PerfState st;
    PerfSender* back = new PerfSender();
    PerfListener* l = new PerfListener(st);
    if (back->init(0, o.port, o.grp + 1) < 0 || l->init(0, o.port, "000000000000", o.grp, 0) < 0) {
        report(fd, "error 1 init\n");
        return 1;
    }
    st.echo = back;
    st.break_on_data = true;
    report(fd, "ready 1\n");
    uint64_t idle_since = now_us();
    uint64_t seen = 0;
    while (now_us() - idle_since < 3000000) {
        pass(kLatencySliceMs);
        while (!st.backlog.empty() && back->send(reinterpret_cast<const char*>(st.backlog.front().data()),
                                                  unsigned(st.backlog.front().size())) == 0)
            st.backlog.erase(st.backlog.begin());
        if (st.got != seen) {
            seen = st.got;
            idle_since = now_us();
        }
    }
    delete l;
    delete back;
    PGMEngine::instance()->close();
    return 0;
}

// ------------------------------------------------------------ measurements

struct ThrResult {
    bool ok = false;
    double msgs_s = 0, mbit_s = 0, cpu_us_per_msg = 0, delivered = 0, lost = 0;
    double sleeps_per_k = 0;  // the receiver's sleeps per 1000 messages
};

// The figures of a receiver's report ("received N usecs U cpu S").
ThrResult thr_figures(std::map<std::string, double> v, double lost, const Options& o)
{
    ThrResult r;
    double secs = v["usecs"] / 1e6;
    r.delivered = v["received"];
    r.lost = lost;
    if (secs <= 0 || r.delivered <= 1)
        return r;
    r.ok = true;
    r.msgs_s = r.delivered / secs;
    r.mbit_s = r.msgs_s * double(o.size) * 8 / 1e6;
    r.cpu_us_per_msg = v["cpu"] * 1e6 / r.delivered;
    r.sleeps_per_k = v["sleeps"] * 1000 / r.delivered;
    return r;
}

ThrResult thr_result(Child& c, const Options& o)
{
    if (!c.wait_for("done", 150000)) {
        c.finish();
        return ThrResult();
    }
    c.finish();
    auto v = c.values();
    return thr_figures(v, v["lost"], o);
}

ThrResult udp_throughput(const Options& o)
{
    Child c = spawn([&](int fd) { return udp_thr_recv(o, fd); });
    if (!c.wait_for("ready", 5000)) {
        c.finish();
        return ThrResult();
    }
    int s = udp_socket(o, 0);
    std::vector<unsigned char> buf(o.size);
    for (uint64_t i = 0; i < o.count; ++i) {
        fill_msg(uint32_t(i), buf.data(), buf.size());
        udp_send(s, o, o.grp, buf.data(), buf.size());
    }
    close(s);
    return thr_result(c, o);
}

ThrResult pgm_throughput(const Options& o)
{
    Child c = spawn([&](int fd) { return pgm_thr_recv(o, fd); });
    if (!start_sending_side(o, c))
        return ThrResult();
    PerfSender* s = new PerfSender();
    std::unique_ptr<PGMSendBatch> batch;
    // Messages longer than one packet leave in pieces of differing lengths.
    unsigned int mtu = 0;
    if (s->get_param("src_mtu", mtu) == 0 && o.size > mtu)
        if (s->set_param("src_max_apdu", unsigned(o.size)) < 0 || s->set_param("src_fec_var_pkt_len", 1) < 0)
            fprintf(stderr, "%s: src_max_apdu: %s\n", kProg, s->errmsg());
    if (s->init(0, o.port, o.grp) < 0) {
        fprintf(stderr, "%s: %s\n", kProg, s->errmsg());
    } else {
        std::vector<unsigned char> buf(o.size);
        for (uint64_t i = 0; i < o.count; ++i) {
            // Messages go in bursts of o.batch, each burst's packets with
            // one system call per 64.
            if (o.batch != 0 && i % o.batch == 0) {
                batch.reset();
                batch.reset(new PGMSendBatch());
            }
            fill_msg(uint32_t(i), buf.data(), buf.size());
            if (pgm_send_msg(*s, buf.data(), buf.size()) < 0) {
                fprintf(stderr, "%s: send: %s\n", kProg, s->errmsg());
                break;
            }
            if ((i & 31) == 0)
                pass(0);
        }
    }
    batch.reset();
    // Serve repairs until the receiver has everything (or gives up).
    uint64_t deadline = now_us() + 120000000u;
    while (c.text.find("done") == std::string::npos && now_us() < deadline) {
        pass(5);
        if (!c.pump())
            break;
    }
    ThrResult r = thr_result(c, o);
    delete s;
    PGMEngine::instance()->close();
    return r;
}

// Bits per second of a rate such as "1G" (K, M, G: powers of 1000).
double rate_bits(const std::string& text)
{
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    switch (end != nullptr ? *end : 0) {
    case 'K': case 'k': return v * 1e3;
    case 'M': case 'm': return v * 1e6;
    case 'G': case 'g': return v * 1e9;
    default: return v;
    }
}

// Runs the OpenPGM peer program with args, its output into the child's pipe.
Child spawn_peer(const std::string& peer, const std::vector<std::string>& args)
{
    return spawn([&](int fd) {
        dup2(fd, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(peer.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(peer.c_str(), argv.data());
        return 127;
    });
}

// The same stream between an OpenPGM sender and receiver (both processes of
// the peer program, multicast looped back as for the engine's pair).
ThrResult openpgm_throughput(const Options& o)
{
    auto dotted = [](uint32_t a) {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    };
    std::vector<std::string> common = {"--iface", dotted(o.iface), "--group", dotted(o.grp), "--port", std::to_string(o.port), "--count",
                                       std::to_string(o.count), "--len", std::to_string(o.size), "--loop", "1",
                                       "--sockbuf", std::to_string(o.sockbuf)};
    if (o.setup.udp)
        common.insert(common.end(), {"--udp", std::to_string(o.port + 1)});
    std::vector<std::string> rx = {"recv", "--timeout", "120000"};
    rx.insert(rx.end(), common.begin(), common.end());
    Child r = spawn_peer(o.openpgm, rx);
    if (!r.wait_for("ready", 10000)) {
        fprintf(stderr, "%s: openpgm receiver: %s\n", kProg, r.text.c_str());
        r.finish();
        return ThrResult();
    }
    std::vector<std::string> tx = {"send", "--rate", std::to_string(uint64_t(rate_bits(o.rate) / 8)),
                                   "--linger", "120000", "--timeout", "120000"};
    tx.insert(tx.end(), common.begin(), common.end());
    Child t = spawn_peer(o.openpgm, tx);
    bool done = r.wait_for("cpu", 150000);
    kill(t.pid, SIGTERM);
    t.finish();
    r.finish();
    if (!done)
        return ThrResult();
    auto v = r.values();
    return thr_figures(v, double(o.count) - v["in_order"], o);
}

struct LatResult {
    bool ok = false;
    std::vector<double> us;  // sorted round trips
    uint64_t timeouts = 0;
    double pct(double p) const
    {
        if (us.empty())
            return 0;
        size_t i = size_t(p / 100.0 * double(us.size() - 1) + 0.5);
        return us[std::min(i, us.size() - 1)];
    }
};

// Runs `rounds` pings: ping(i) sends message i; poll(i) returns true once
// reply i arrived. Ten warm-up rounds are not counted.
template <typename Ping, typename Poll>
LatResult ping_pong(const Options& o, Ping ping, Poll poll_reply)
{
    LatResult r;
    std::vector<unsigned char> buf(o.size);
    for (uint64_t i = 0; i < o.count + 10; ++i) {
        fill_msg(uint32_t(i), buf.data(), buf.size());
        uint64_t t0 = now_us();
        ping(buf);
        bool got = false;
        while (!got && now_us() - t0 < 1000000)
            got = poll_reply(uint32_t(i));
        uint64_t rtt = now_us() - t0;
        if (i < 10)
            continue;
        if (got)
            r.us.push_back(double(rtt));
        else
            ++r.timeouts;
    }
    std::sort(r.us.begin(), r.us.end());
    r.ok = !r.us.empty();
    return r;
}

LatResult udp_latency(const Options& o)
{
    Child c = spawn([&](int fd) { return udp_pong(o, fd); });
    LatResult r;
    if (!c.wait_for("ready", 5000)) {
        c.finish();
        return r;
    }
    int out = udp_socket(o, 0);
    int in = udp_socket(o, o.grp + 1);
    std::vector<unsigned char> rx(65536);
    r = ping_pong(
        o, [&](const std::vector<unsigned char>& b) { udp_send(out, o, o.grp, b.data(), b.size()); },
        [&](uint32_t i) {
            pollfd p = {in, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                return false;
            ssize_t n = recv(in, rx.data(), rx.size(), 0);
            uint32_t idx;
            return n > 0 && check_msg(rx.data(), size_t(n), o.size, idx) == 0 && idx == i;
        });
    close(out);
    close(in);
    c.finish();
    return r;
}

LatResult pgm_latency(const Options& o)
{
    Child c = spawn([&](int fd) { return pgm_pong(o, fd); });
    LatResult r;
    if (!start_sending_side(o, c))
        return r;
    PerfState st;
    st.break_on_data = true;
    PerfSender* s = new PerfSender();
    PerfListener* l = new PerfListener(st);
    if (s->init(0, o.port, o.grp) == 0 && l->init(0, o.port, "000000000000", o.grp + 1, 0) == 0) {
        r = ping_pong(
            o, [&](const std::vector<unsigned char>& b) { pgm_send_msg(*s, b.data(), b.size()); },
            [&](uint32_t i) {
                pass(kLatencySliceMs);
                return st.echo_of == int64_t(i);
            });
    } else {
        fprintf(stderr, "%s: %s\n", kProg, PGMEngine::instance()->errmsg());
    }
    delete l;
    delete s;
    PGMEngine::instance()->close();
    c.finish();
    return r;
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

int run_throughput(const Options& o)
{
    printf("throughput: %llu messages of %llu bytes, PGM in %s, rate limit %s, PGMCC off%s\n",
           static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(o.size),
           o.setup.udp ? "UDP encapsulation" : "raw IP", o.rate.c_str(),
           o.loss ? (", receiver loss " + std::to_string(o.loss) + "%").c_str() : "");
    fflush(stdout);
    ThrResult u = o.run_udp ? udp_throughput(o) : ThrResult();
    ThrResult p = o.run_pgm ? pgm_throughput(o) : ThrResult();
    ThrResult g = o.openpgm.empty() ? ThrResult() : openpgm_throughput(o);
    // rx sleeps: how often the receiving process went to sleep waiting, per
    // 1000 messages (each costs a wake-up).
    printf("%-6s %12s %10s %14s %10s %8s %13s\n", "", "msgs/s", "Mbit/s", "rx CPU us/msg", "delivered", "lost",
           "rx sleeps/1k");
    printf("%-6s %12.0f %10.1f %14.2f %10.0f %8.0f %13.1f\n", "udp", u.msgs_s, u.mbit_s, u.cpu_us_per_msg,
           u.delivered, double(o.count) - u.delivered, u.sleeps_per_k);
    printf("%-6s %12.0f %10.1f %14.2f %10.0f %8.0f %13.1f\n", "pgm", p.msgs_s, p.mbit_s, p.cpu_us_per_msg,
           p.delivered, p.lost, p.sleeps_per_k);
    printf("%-6s %12.3f %10.3f %14.3f %10s %8s %13.3f\n", "ratio", ratio(p.msgs_s, u.msgs_s),
           ratio(p.mbit_s, u.mbit_s), ratio(p.cpu_us_per_msg, u.cpu_us_per_msg), "", "",
           ratio(p.sleeps_per_k, u.sleeps_per_k));
    if (!o.openpgm.empty()) {
        printf("%-6s %12.0f %10.1f %14.2f %10.0f %8.0f\n", "openpgm", g.msgs_s, g.mbit_s, g.cpu_us_per_msg,
               g.delivered, g.lost);
        printf("%-6s %12.3f %10.3f %14.3f  (pgm / openpgm)\n", "ratio", ratio(p.msgs_s, g.msgs_s),
               ratio(p.mbit_s, g.mbit_s), ratio(p.cpu_us_per_msg, g.cpu_us_per_msg));
    }
    bool ok = (u.ok || !o.run_udp) && (p.ok || !o.run_pgm) && (g.ok || o.openpgm.empty());
    return ok ? EXIT_OK : EXIT_FAILED;
}

int run_latency(const Options& o)
{
    printf("latency: %llu round trips of %llu bytes, PGM in %s, PGMCC off\n",
           static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(o.size),
           o.setup.udp ? "UDP encapsulation" : "raw IP");
    fflush(stdout);
    LatResult u = o.run_udp ? udp_latency(o) : LatResult();
    LatResult p = o.run_pgm ? pgm_latency(o) : LatResult();
    const double ps[] = {50, 90, 99, 99.9, 100};
    printf("%-6s %9s %9s %9s %9s %9s %9s  (microseconds)\n", "", "p50", "p90", "p99", "p99.9", "max",
           "timeouts");
    for (const LatResult* r : {&u, &p}) {
        printf("%-6s", r == &u ? "udp" : "pgm");
        for (double q : ps)
            printf(" %9.1f", r->pct(q));
        printf(" %9llu\n", static_cast<unsigned long long>(r->timeouts));
    }
    printf("%-6s", "ratio");
    for (double q : ps)
        printf(" %9.2f", ratio(p.pct(q), u.pct(q)));
    printf("\n");
    return (u.ok || !o.run_udp) && (p.ok || !o.run_pgm) ? EXIT_OK : EXIT_FAILED;
}


// ------------------------------------------------------------ scale

// Resident set size of this process in bytes (0 when unreadable).
uint64_t rss_bytes()
{
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long long size = 0, res = 0;
    if (f != nullptr) {
        if (fscanf(f, "%llu %llu", &size, &res) != 2)
            res = 0;
        fclose(f);
    }
    return res * uint64_t(sysconf(_SC_PAGESIZE));
}

// One side's figures of a scale run; memory in bytes, CPU in seconds.
struct ScaleSide {
    bool ok = false;
    double sessions = 0, msgs = 0, lost = 0, cpu = 0, rss_idle = 0, rss_end = 0;
};

std::string scale_report(size_t sessions, uint64_t got, uint64_t lost, double cpu, uint64_t rss0)
{
    std::ostringstream out;
    out << "sessions " << sessions << " received " << got << " lost " << lost << " cpu " << cpu << " rss0 " << rss0
        << " rss1 " << rss_bytes() << " done 1\n";
    return out.str();
}

// The listening side of a scale run over plain UDP: one socket receives
// every sender's stream; sessions are the distinct source ports.
int udp_scale_recv(const Options& o, int fd)
{
    int s = udp_socket(o, o.grp);
    if (s < 0) {
        report(fd, "error 1\n");
        return 1;
    }
    uint64_t rss0 = rss_bytes();
    report(fd, "ready 1\n");
    std::vector<unsigned char> buf(65536);
    std::set<uint16_t> sources;
    uint64_t got = 0, want = o.sessions * o.count;
    double cpu0 = cpu_seconds();
    while (got < want) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, got ? 1000 : 10000) <= 0)
            break;
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        if (recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) {
            sources.insert(ntohs(from.sin_port));
            ++got;
        }
    }
    report(fd, scale_report(sources.size(), got, 0, cpu_seconds() - cpu0, rss0));
    return 0;
}

// The listening side of a scale run: one listener, any source, one group.
int pgm_scale_recv(const Options& o, int fd)
{
    PerfState st;
    PerfListener* l = start_listening(o, fd, st);
    if (l == nullptr)
        return 1;
    uint64_t rss0 = rss_bytes();
    report(fd, "ready 1\n");
    double cpu0 = cpu_seconds();
    wait_for_stream(st, o.sessions * o.count);
    report(fd, scale_report(l->sessions(), st.got, st.lost, cpu_seconds() - cpu0, rss0));
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

ScaleSide scale_rx_result(Child& c)
{
    ScaleSide r;
    bool done = c.wait_for("done", 150000);
    c.finish();
    if (!done)
        return r;
    auto v = c.values();
    r.sessions = v["sessions"];
    r.msgs = v["received"];
    r.lost = v["lost"];
    r.cpu = v["cpu"];
    r.rss_end = v["rss1"] - v["rss0"];
    r.ok = r.sessions > 0;
    return r;
}

// Sending side over plain UDP: one socket per session, messages round robin.
ScaleSide udp_scale(const Options& o, ScaleSide& rx)
{
    ScaleSide tx;
    Child c = spawn([&](int fd) { return udp_scale_recv(o, fd); });
    if (!c.wait_for("ready", 5000)) {
        c.finish();
        return tx;
    }
    uint64_t rss0 = rss_bytes();
    double cpu0 = cpu_seconds();
    std::vector<int> socks;
    for (uint64_t i = 0; i < o.sessions; ++i)
        socks.push_back(udp_socket(o, 0));
    tx.rss_idle = double(rss_bytes() - rss0);
    std::vector<unsigned char> buf(o.size);
    for (uint64_t m = 0; m < o.count; ++m)
        for (int s : socks) {
            fill_msg(uint32_t(m), buf.data(), buf.size());
            udp_send(s, o, o.grp, buf.data(), buf.size());
            ++tx.msgs;
        }
    tx.cpu = cpu_seconds() - cpu0;
    tx.rss_end = double(rss_bytes() - rss0);
    tx.sessions = double(socks.size());
    tx.ok = true;
    rx = scale_rx_result(c);
    for (int s : socks)
        close(s);
    return tx;
}

// Sending side over PGM: `sessions` senders in this process on one group.
ScaleSide pgm_scale(const Options& o, ScaleSide& rx)
{
    ScaleSide tx;
    Child c = spawn([&](int fd) { return pgm_scale_recv(o, fd); });
    if (!start_sending_side(o, c))
        return tx;
    uint64_t rss0 = rss_bytes();
    double cpu0 = cpu_seconds();
    std::vector<PerfSender*> senders;
    for (uint64_t i = 0; i < o.sessions; ++i) {
        PerfSender* s = new PerfSender();
        if (s->init(0, o.port, o.grp) < 0) {
            fprintf(stderr, "%s: sender %llu: %s\n", kProg, static_cast<unsigned long long>(i), s->errmsg());
            delete s;
            break;
        }
        senders.push_back(s);
    }
    tx.rss_idle = double(rss_bytes() - rss0);
    std::vector<unsigned char> buf(o.size);
    bool failed = senders.size() != o.sessions;
    for (uint64_t m = 0; m < o.count && !failed; ++m) {
        for (PerfSender* s : senders) {
            fill_msg(uint32_t(m), buf.data(), buf.size());
            if (pgm_send_msg(*s, buf.data(), buf.size()) < 0) {
                fprintf(stderr, "%s: send: %s\n", kProg, s->errmsg());
                failed = true;
                break;
            }
            if ((uint64_t(++tx.msgs) & 31) == 0)
                pass(0);
        }
    }
    // Serve repairs until the listener has everything (or gives up).
    uint64_t deadline = now_us() + 120000000u;
    while (!failed && c.text.find("done") == std::string::npos && now_us() < deadline) {
        pass(5);
        if (!c.pump())
            break;
    }
    tx.cpu = cpu_seconds() - cpu0;
    tx.rss_end = double(rss_bytes() - rss0);
    tx.sessions = double(senders.size());
    tx.ok = !failed;
    rx = scale_rx_result(c);
    for (PerfSender* s : senders)
        delete s;
    PGMEngine::instance()->close();
    return tx;
}

double per(double v, double n)
{
    return n > 0 ? v / n : 0;
}

int run_scale(const Options& o)
{
    printf("scale: %llu sessions x %llu messages of %llu bytes, PGM in %s, rate limit %s per session, "
           "PGMCC off\n",
           static_cast<unsigned long long>(o.sessions), static_cast<unsigned long long>(o.count),
           static_cast<unsigned long long>(o.size), o.setup.udp ? "UDP encapsulation" : "raw IP", o.rate.c_str());
    fflush(stdout);
    ScaleSide urx, prx, utx, ptx;
    if (o.run_udp)
        utx = udp_scale(o, urx);
    if (o.run_pgm)
        ptx = pgm_scale(o, prx);
    printf("sending process (one sender per session)\n");
    printf("%-6s %9s %10s %14s %12s %16s %16s\n", "", "sessions", "sent", "CPU ms/session", "CPU us/msg",
           "RSS KiB/s. idle", "RSS KiB/s. sent");
    for (const ScaleSide* t : {&utx, &ptx})
        printf("%-6s %9.0f %10.0f %14.3f %12.2f %16.1f %16.1f\n", t == &utx ? "udp" : "pgm", t->sessions, t->msgs,
               per(t->cpu * 1e3, t->sessions), per(t->cpu * 1e6, t->msgs), per(t->rss_idle / 1024, t->sessions),
               per(t->rss_end / 1024, t->sessions));
    printf("%-6s %9s %10s %14.3f %12.3f %16.3f %16.3f\n", "ratio", "", "",
           ratio(per(ptx.cpu, ptx.sessions), per(utx.cpu, utx.sessions)), ratio(per(ptx.cpu, ptx.msgs), per(utx.cpu, utx.msgs)),
           ratio(per(ptx.rss_idle, ptx.sessions), per(utx.rss_idle, utx.sessions)),
           ratio(per(ptx.rss_end, ptx.sessions), per(utx.rss_end, utx.sessions)));
    printf("receiving process (one listener)\n");
    printf("%-6s %9s %10s %8s %14s %12s %16s\n", "", "sessions", "delivered", "lost", "CPU ms/session",
           "CPU us/msg", "RSS KiB/session");
    for (const ScaleSide* r : {&urx, &prx})
        printf("%-6s %9.0f %10.0f %8.0f %14.3f %12.2f %16.1f\n", r == &urx ? "udp" : "pgm", r->sessions, r->msgs,
               r == &urx ? double(o.sessions * o.count) - r->msgs : r->lost, per(r->cpu * 1e3, r->sessions),
               per(r->cpu * 1e6, r->msgs), per(r->rss_end / 1024, r->sessions));
    printf("%-6s %9s %10s %8s %14.3f %12.3f %16.3f\n", "ratio", "", "", "",
           ratio(per(prx.cpu, prx.sessions), per(urx.cpu, urx.sessions)), ratio(per(prx.cpu, prx.msgs), per(urx.cpu, urx.msgs)),
           ratio(per(prx.rss_end, prx.sessions), per(urx.rss_end, urx.sessions)));
    bool ok = (!o.run_udp || (utx.ok && urx.ok)) && (!o.run_pgm || (ptx.ok && prx.ok));
    return ok ? EXIT_OK : EXIT_FAILED;
}


// ------------------------------------------------------------ soak

// One receiving process of a soak run: counts, checks the order, and reports
// its memory half way and at the end. The stream is over when every message
// arrived or was reported lost, or nothing came for 10 s.
int pgm_soak_recv(const Options& o, int fd)
{
    PerfState st;
    PerfListener* l = listen_ready(o, fd, st);
    if (l == nullptr)
        return 1;
    double cpu0 = cpu_seconds();
    uint64_t rss_half = 0, seen = 0, quiet_since = now_us();
    while (st.got + st.lost < o.count && now_us() - quiet_since < 10000000u) {
        pass(10);
        if (st.got + st.lost != seen) {
            seen = st.got + st.lost;
            quiet_since = now_us();
        }
        if (rss_half == 0 && seen >= o.count / 2)
            rss_half = rss_bytes();
    }
    std::ostringstream out;
    out << "received " << st.got << " lost " << st.lost << " disorder " << st.disorder << " data_errs "
        << l->stat_sum("rcv_data_errors") << " naks " << l->stat_sum("rcv_naks_sent") << " failed_rxw "
        << l->stat_sum("rcv_naks_failed_rxw_advanced") << " failed_ncf "
        << l->stat_sum("rcv_naks_failed_ncf_retries_exceeded") << " failed_data "
        << l->stat_sum("rcv_naks_failed_data_retries_exceeded") << " usecs "
        << (st.last - st.first) << " cpu " << (cpu_seconds() - cpu0) << " rss_half " << rss_half << " rss_end "
        << rss_bytes() << " done 1\n";
    report(fd, out.str());
    delete l;
    PGMEngine::instance()->close();
    return 0;
}

struct SoakSide {
    bool ok = false;
    uint64_t loss = 0;
    double got = 0, lost = 0, disorder = 0, data_errs = 0, naks = 0, msgs_s = 0, cpu = 0, rss_half = 0,
           rss_end = 0, failed_rxw = 0, failed_ncf = 0, failed_data = 0;
};

// Memory counts as flat when the end is within a tenth (and 8 MiB) of the
// half-way figure: the windows filled long before half way.
bool flat(const SoakSide& s)
{
    return s.rss_end <= s.rss_half * 1.1 + 8.0 * 1024 * 1024;
}

void print_soak_row(const char* name, const SoakSide& s, double n, double lossless)
{
    printf("%-9s %5llu%% %10.0f %8.0f %9.0f %8.0f %9.0f %8.3f %9.2f %8.1f %8.1f %5s\n", name,
           static_cast<unsigned long long>(s.loss), s.got, s.lost, s.disorder, s.data_errs, s.msgs_s,
           ratio(s.msgs_s, lossless), s.cpu * 1e6 / n, s.rss_half / 1048576, s.rss_end / 1048576,
           flat(s) ? "yes" : "no");
}

int run_soak(const Options& o)
{
    printf("soak: %llu messages of %llu bytes, PGM in %s, rate limit %s, PGMCC off, %zu receivers\n",
           static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(o.size),
           o.setup.udp ? "UDP encapsulation" : "raw IP", o.rate.c_str(), o.losses.size());
    fflush(stdout);
    std::vector<Child> rx;
    for (uint64_t loss : o.losses) {
        Options ro = o;
        ro.loss = loss;
        rx.push_back(spawn([ro](int fd) { return pgm_soak_recv(ro, fd); }));
    }
    for (size_t i = 1; i < rx.size(); ++i)
        if (!rx[i].wait_for("ready", 10000))
            fprintf(stderr, "%s: receiver %zu did not start\n", kProg, i);
    if (!start_sending_side(o, rx[0])) {
        for (Child& c : rx)
            c.finish();
        return EXIT_FAILED;
    }
    SoakSide tx;
    double cpu0 = cpu_seconds();
    uint64_t t0 = now_us();
    PerfSender* s = new PerfSender();
    bool sent = s->init(0, o.port, o.grp) == 0;
    std::vector<unsigned char> buf(o.size);
    for (uint64_t i = 0; sent && i < o.count; ++i) {
        fill_msg(uint32_t(i), buf.data(), buf.size());
        if (pgm_send_msg(*s, buf.data(), buf.size()) < 0)
            sent = false;
        if ((i & 31) == 0) {
            pass(0);
            for (Child& c : rx)
                c.pump();
        }
        if (i == o.count / 2)
            tx.rss_half = double(rss_bytes());
    }
    if (!sent)
        fprintf(stderr, "%s: send: %s\n", kProg, s->errmsg());
    tx.got = double(o.count);
    tx.msgs_s = double(o.count) * 1e6 / double(now_us() - t0);
    tx.rss_end = double(rss_bytes());
    // Serve repairs until every receiver is done.
    for (bool all = false; !all;) {
        pass(5);
        all = true;
        for (Child& c : rx)
            all = (!c.pump() || c.text.find("done") != std::string::npos) && all;
    }
    tx.cpu = cpu_seconds() - cpu0;
    bool ok = sent;
    std::vector<SoakSide> sides;
    for (size_t i = 0; i < rx.size(); ++i) {
        SoakSide r;
        r.loss = o.losses[i];
        r.ok = rx[i].wait_for("done", 1000);
        rx[i].finish();
        auto v = rx[i].values();
        r.got = v["received"], r.lost = v["lost"], r.disorder = v["disorder"], r.data_errs = v["data_errs"];
        r.naks = v["naks"], r.cpu = v["cpu"], r.rss_half = v["rss_half"], r.rss_end = v["rss_end"];
        r.failed_rxw = v["failed_rxw"], r.failed_ncf = v["failed_ncf"], r.failed_data = v["failed_data"];
        r.msgs_s = v["usecs"] > 0 ? r.got * 1e6 / v["usecs"] : 0;
        ok = ok && r.ok && r.got + r.lost == double(o.count) && r.disorder == 0 && r.data_errs == 0;
        sides.push_back(r);
    }
    delete s;
    PGMEngine::instance()->close();
    double lossless = 0;
    for (const SoakSide& r : sides)
        if (r.loss == 0)
            lossless = r.msgs_s;
    printf("%-9s %6s %10s %8s %9s %8s %9s %8s %9s %8s %8s %5s\n", "", "loss", "delivered", "lost", "disorder",
           "data err", "msgs/s", "goodput", "CPU s/M", "RSS MiB", "at end", "flat");
    print_soak_row("sender", tx, double(o.count), tx.msgs_s);
    for (size_t i = 0; i < sides.size(); ++i)
        print_soak_row(("recv" + std::to_string(i)).c_str(), sides[i], double(o.count), lossless);
    printf("goodput: messages/s of each receiver over the lossless one's; RSS MiB at half way and at the end\n");
    for (size_t i = 0; i < sides.size(); ++i)
        printf("recv%zu: %.0f NAKs sent; repairs given up: %.0f by the window, %.0f without NCF, %.0f without "
               "repair\n", i, sides[i].naks, sides[i].failed_rxw, sides[i].failed_ncf, sides[i].failed_data);
    printf("%s\n", ok ? "every message delivered in order or reported lost, no data errors"
                      : "FAILED: messages missing, out of order, or data errors");
    return ok ? EXIT_OK : EXIT_FAILED;
}

} // namespace

int main(int argc, char** argv)
{
    Options o = parse_args(argc, argv);
    if (o.netns) {
        std::string why;
        if (enter_private_netns(why) < 0) {
            fprintf(stderr, "%s: %s (or use --no-netns)\n", kProg, why.c_str());
            return EXIT_FAILED;
        }
        if (o.iface == 0)
            o.iface = 0x0AC80001;  // 10.200.0.1, the namespace's veth address
    }
    signal(SIGPIPE, SIG_IGN);
    switch (o.mode) {
    case Mode::latency: return run_latency(o);
    case Mode::scale: return run_scale(o);
    case Mode::soak: return run_soak(o);
    default: return run_throughput(o);
    }
}
