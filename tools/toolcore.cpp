// Shared pieces of the command-line tools: argument checks, engine start-up, message pattern, clocks.
#include "toolcore.h"

#include <csignal>

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pgmengin.h"

namespace corvane_tools {

void usage_error(const char* prog, const std::string& text)
{
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", prog, text.c_str(), prog);
    exit(EXIT_USAGE);
}

bool parse_iface(const char* text, uint32_t& addr, std::string& why)
{
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) {
        why = std::string("'") + (text ? text : "") + "' is not an IPv4 address";
        return false;
    }
    addr = ntohl(a.s_addr);
    return true;
}

bool parse_group(const char* text, uint32_t& grp, std::string& why)
{
    if (!parse_iface(text, grp, why))
        return false;
    if ((grp >> 28) != 0xE) {
        why = std::string("'") + text + "' is not a multicast group (224.0.0.0 to 239.255.255.255)";
        return false;
    }
    return true;
}

bool parse_count(const char* text, uint64_t lo, uint64_t hi, uint64_t& value, std::string& why)
{
    const char* s = text ? text : "";
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (*s == '\0' || *s == '-' || *s == '+' || *end != '\0' || errno != 0 || v < lo || v > hi) {
        why = std::string("'") + s + "' is not a number from " + std::to_string(lo) + " to " +
              std::to_string(hi);
        return false;
    }
    value = v;
    return true;
}

bool parse_port(const char* text, bool allow_zero, uint16_t& port, std::string& why)
{
    uint64_t v;
    if (!parse_count(text, allow_zero ? 0 : 1, 65535, v, why)) {
        why = std::string("port '") + (text ? text : "") + "' out of range (" + (allow_zero ? "0" : "1") +
              " to 65535)";
        return false;
    }
    port = static_cast<uint16_t>(v);
    return true;
}

bool parse_assignment(const char* text, std::pair<std::string, std::string>& kv, std::string& why)
{
    const char* eq = text ? strchr(text, '=') : nullptr;
    if (eq == nullptr || eq == text || eq[1] == '\0') {
        why = std::string("'") + (text ? text : "") + "' is not NAME=VALUE";
        return false;
    }
    kv.first.assign(text, static_cast<size_t>(eq - text));
    kv.second.assign(eq + 1);
    return true;
}

namespace {

bool g_verbose = false;

void log_to_stderr(const char* msg)
{
    if (g_verbose)
        fputs(msg, stderr);
}

} // namespace

bool common_option(const char* prog, int c, char** argv, CommonOptions& o, std::string& why)
{
    std::pair<std::string, std::string> kv;
    bool ok = true;
    switch (c) {
    case 'g': ok = parse_group(optarg, o.grp, why); break;
    case 'p': ok = parse_port(optarg, false, o.dport, why); break;
    case 's': ok = parse_port(optarg, true, o.sport, why); break;
    case 'i': ok = parse_iface(optarg, o.iface, why); break;
    case 'u': o.setup.udp = true; break;
    case OPT_UCAST_PORT: ok = parse_port(optarg, false, o.setup.ucast_port, why); o.setup.udp = true; break;
    case OPT_MCAST_PORT: ok = parse_port(optarg, false, o.setup.mcast_port, why); o.setup.udp = true; break;
    case 'P':
        ok = parse_assignment(optarg, kv, why);
        o.setup.params.push_back(kv);
        break;
    case 'c': o.setup.conffile = optarg; break;
    case 'v': o.setup.verbose = true; break;
    case ':': usage_error(prog, std::string("option '") + argv[optind - 1] + "' needs a value");
    default: usage_error(prog, std::string("unknown option '") + argv[optind - 1] + "'");
    }
    return ok;
}

int start_engine(const EngineSetup& setup, std::string& why)
{
    PGMEngine* e = PGMEngine::instance();
    g_verbose = setup.verbose;
    // The tools move data at tens of Mbit/s: the engine's 64 KB socket
    // buffers overflow at such rates and turn into needless repairs. A
    // configuration file or -P still overrides these.
    if (e->set_param_default("rawip_rcvbuf", 4u << 20) < 0 || e->set_param_default("rawip_sndbuf", 4u << 20) < 0) {
        why = std::string("socket buffers: ") + e->errmsg();
        return -1;
    }
    if (!setup.conffile.empty() && e->read_conffile(setup.conffile.c_str()) < 0) {
        why = e->errmsg();
        return -1;
    }
    if (setup.udp && e->set_param_default("udp_encap", 1u) < 0) {
        why = std::string("udp_encap: ") + e->errmsg();
        return -1;
    }
    if (setup.ucast_port != 0 && e->set_param_default("udp_encap_ucast_port", setup.ucast_port) < 0) {
        why = std::string("udp_encap_ucast_port: ") + e->errmsg();
        return -1;
    }
    if (setup.mcast_port != 0 && e->set_param_default("udp_encap_mcast_port", setup.mcast_port) < 0) {
        why = std::string("udp_encap_mcast_port: ") + e->errmsg();
        return -1;
    }
    for (const auto& kv : setup.params) {
        int rc = e->set_param_default(kv.first.c_str(), kv.second.c_str());
        if (rc < 0) {
            why = kv.first + "=" + kv.second + ": " + e->errmsg();
            return -1;
        }
    }
    if (e->init(log_to_stderr) < 0) {
        why = std::string("engine start: ") + e->errmsg();
        return -1;
    }
    return 0;
}

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }
} // namespace

void catch_stop_signals()
{
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
}

bool stop_requested() { return g_stop != 0; }

void pass(int ms)
{
    timeval tv = {0, ms * 1000};
    PGMEngine::instance()->process(&tv);
}

void fill_msg(uint32_t i, unsigned char* p, size_t len)
{
    unsigned char head[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                             static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    memcpy(p, head, len < 4 ? len : 4);
    for (size_t j = 4; j < len; ++j)
        p[j] = static_cast<unsigned char>(i * 31u + j * 7u);
}

int check_msg(const unsigned char* p, size_t len, size_t want_len, uint32_t& index)
{
    if (len < 4 || len != want_len)
        return -1;
    index = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    for (size_t j = 4; j < len; ++j)
        if (p[j] != static_cast<unsigned char>(index * 31u + j * 7u))
            return -1;
    return 0;
}

uint64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long sleeps()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}

Progress::Progress(bool enabled) : m_enabled(enabled), m_start(now_us()), m_last(0), m_drawn(false) {}

void Progress::update(const char* what, uint64_t msgs, uint64_t bytes, bool force)
{
    if (!m_enabled)
        return;
    uint64_t now = now_us();
    if (!force && now - m_last < 250000)
        return;
    m_last = now;
    double secs = double(now - m_start) / 1e6;
    if (secs <= 0)
        secs = 1e-6;
    fprintf(stderr, "\r%s %llu msgs, %.2f MB, %.0f msg/s, %.2f Mbit/s   ", what,
            static_cast<unsigned long long>(msgs), double(bytes) / 1e6, double(msgs) / secs,
            double(bytes) * 8 / secs / 1e6);
    fflush(stderr);
    m_drawn = true;
}

void Progress::finish()
{
    if (m_drawn)
        fputc('\n', stderr);
    m_drawn = false;
}

int enter_private_netns(std::string& why)
{
    if (geteuid() != 0) {
        why = "a private network namespace needs root";
        return -1;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare: ") + strerror(errno);
        return -1;
    }
    int st = system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                    "ip link set v0 up && ip link set v1 up && ip addr add 10.200.0.1/24 dev v0 && "
                    "ip route add 224.0.0.0/4 dev v0");
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        why = "could not set up the namespace's veth pair (ip)";
        return -1;
    }
    return 0;
}

} // namespace corvane_tools
