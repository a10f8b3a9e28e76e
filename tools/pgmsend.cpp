// pgmsend: sends messages (standard input, a file, or a generated pattern) to a PGM group and port.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pgmengin.h"
#include "pgmsendr.h"
#include "pgmtsi.h"
#include "toolcore.h"

using namespace corvane_tools;

namespace {

const char* kProg = "pgmsend";

void help()
{
    printf("Usage: %s [OPTION]...\n"
           "Send messages to a PGM multicast group: lines of standard input (default),\n"
           "lines of a file, or a generated, verifiable pattern.\n\n"
           "  -g, --group ADDR       multicast group (default 239.192.0.1)\n"
           "  -p, --port N           destination port, 1-65535 (default 7500)\n"
           "  -s, --sport N          source port (default: a free one)\n"
           "  -i, --iface ADDR       address of the interface to send on\n"
           "  -u, --udp              UDP encapsulation instead of raw IP (protocol 113)\n"
           "      --ucast-port N     UDP encapsulation unicast port (default 3055)\n"
           "      --mcast-port N     UDP encapsulation multicast port (default 3056)\n"
           "  -r, --rate R           maximum rate in bit/s, suffixes K M G (src_txw_max_rte)\n"
           "  -m, --mtu N            largest message (src_mtu)\n"
           "  -k, --tgsz N           FEC transmission group size, a power of two (src_fec_tgsz)\n"
           "      --parity N         proactive parity packets per group (src_fec_pro_parity)\n"
           "      --pgmcc 0|1        congestion control off or on (src_pgmcc)\n"
           "  -P NAME=VALUE          any engine or session parameter (repeatable)\n"
           "  -c, --config FILE      configuration file, path or http:// or tftp:// URL\n"
           "  -n, --count N          send N generated messages\n"
           "  -l, --size N           size of generated messages (default 1000, 4 to 65536;\n"
           "                         longer than the MTU: sent in pieces, joined by receivers)\n"
           "  -f, --file FILE        send the lines of FILE\n"
           "      --linger SECS      keep answering repair requests after the last message (default 5)\n"
           "  -q, --quiet            no progress line\n"
           "      --progress         progress line also when standard error is not a terminal\n"
           "  -v, --verbose          operational log on standard error\n"
           "  -h, --help             this text\n\n"
           "Exit status: 0 when every message was handed to the engine, 1 on failure,\n"
           "2 on a usage error.\n",
           kProg);
}

struct Options : CommonOptions {
    uint64_t count = 0, size = 1000, linger = 5;
    bool generate = false, quiet = false, progress = false;
    std::string file;
};

Options parse_args(int argc, char** argv)
{
    enum { O_UCAST = OPT_UCAST_PORT, O_MCAST = OPT_MCAST_PORT, O_PARITY, O_PGMCC, O_LINGER, O_PROGRESS };
    static const option longopts[] = {
        {"group", required_argument, nullptr, 'g'},   {"port", required_argument, nullptr, 'p'},
        {"sport", required_argument, nullptr, 's'},   {"iface", required_argument, nullptr, 'i'},
        {"udp", no_argument, nullptr, 'u'},           {"ucast-port", required_argument, nullptr, O_UCAST},
        {"mcast-port", required_argument, nullptr, O_MCAST},
        {"rate", required_argument, nullptr, 'r'},    {"mtu", required_argument, nullptr, 'm'},
        {"tgsz", required_argument, nullptr, 'k'},    {"parity", required_argument, nullptr, O_PARITY},
        {"pgmcc", required_argument, nullptr, O_PGMCC},
        {"config", required_argument, nullptr, 'c'},  {"count", required_argument, nullptr, 'n'},
        {"size", required_argument, nullptr, 'l'},    {"file", required_argument, nullptr, 'f'},
        {"linger", required_argument, nullptr, O_LINGER},
        {"progress", no_argument, nullptr, O_PROGRESS},
        {"quiet", no_argument, nullptr, 'q'},         {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
    Options o;
    std::string why;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":g:p:s:i:ur:m:k:P:c:n:l:f:qvh", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'r': o.setup.params.emplace_back("src_txw_max_rte", optarg); break;
        case 'm': o.setup.params.emplace_back("src_mtu", optarg); break;
        case 'k': o.setup.params.emplace_back("src_fec_tgsz", optarg); break;
        case O_PARITY: o.setup.params.emplace_back("src_fec_pro_parity", optarg); break;
        case O_PGMCC: o.setup.params.emplace_back("src_pgmcc", optarg); break;
        case 'n': ok = parse_count(optarg, 1, 0xFFFFFFFFu, o.count, why); o.generate = true; break;
        case 'l': ok = parse_count(optarg, 4, 65536, o.size, why); break;
        case 'f': o.file = optarg; break;
        case O_LINGER: ok = parse_count(optarg, 0, 3600, o.linger, why); break;
        case 'q': o.quiet = true; break;
        case O_PROGRESS: o.progress = true; break;
        case 'h': help(); exit(EXIT_OK);
        default: ok = common_option(kProg, c, argv, o, why); break;
        }
        if (!ok)
            usage_error(kProg, why);
    }
    if (optind < argc)
        usage_error(kProg, std::string("unexpected argument '") + argv[optind] + "'");
    if (o.generate && !o.file.empty())
        usage_error(kProg, "--count and --file exclude each other");
    return o;
}

class Sender : public PGMSender {
public:
    void wakeup() override {}
};

unsigned long stat(const Sender& s, const char* name)
{
    unsigned long v = 0;
    s.get_stat(name, v);
    return v;
}

// Says once why a sender crawls: PGMCC without an acker (receivers that send
// no congestion feedback) holds the rate at its floor, by design.
class FloorWatch {
public:
    explicit FloorWatch(bool quiet) : m_quiet(quiet) {}
    void check(Sender& s)
    {
        if (m_told || m_quiet)
            return;
        unsigned int pgmcc = 0, floor = 0;
        if (s.get_param("src_pgmcc", pgmcc) < 0 || pgmcc == 0 || s.get_param("src_txw_min_rte", floor) < 0)
            return;
        uint64_t now = now_us();
        if (stat(s, "src_pgmcc_acker") != 0 || stat(s, "src_txw_curr_rte") > floor) {
            m_since = 0;
            return;
        }
        if (m_since == 0)
            m_since = now;
        if (now - m_since < kAfterUs)
            return;
        m_told = true;
        fprintf(stderr,
                "%s: PGMCC holds the rate at its floor of %u bit/s: no receiver sends congestion feedback "
                "(no acker). --pgmcc 0 (src_pgmcc=0) turns PGMCC off; --rate sets the rate then.\n",
                kProg, floor);
    }

private:
    static const uint64_t kAfterUs = 3000000;
    bool m_quiet;
    bool m_told = false;
    uint64_t m_since = 0;
};

// Sends one message, waiting on the engine loop while the send queue is full.
int send_one(Sender& s, const unsigned char* p, size_t len, FloorWatch& watch)
{
    for (;;) {
        if (s.send(reinterpret_cast<const char*>(p), static_cast<unsigned int>(len)) == 0)
            return 0;
        if (s.error() != PGM_EBLOCK || stop_requested())
            return -1;
        pass(2);
        watch.check(s);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options o = parse_args(argc, argv);
    catch_stop_signals();

    FILE* in = nullptr;
    if (!o.generate) {
        in = o.file.empty() ? stdin : fopen(o.file.c_str(), "r");
        if (in == nullptr) {
            fprintf(stderr, "%s: cannot open %s: %s\n", kProg, o.file.c_str(), strerror(errno));
            return EXIT_FAILED;
        }
    }
    std::string why;
    if (start_engine(o.setup, why) < 0) {
        fprintf(stderr, "%s: %s\n", kProg, why.c_str());
        return EXIT_FAILED;
    }
    Sender* snd = new Sender();
    // Lines differ in length; generated messages all have one length.
    if (!o.generate && snd->set_param("src_fec_var_pkt_len", 1) < 0) {
        fprintf(stderr, "%s: src_fec_var_pkt_len: %s\n", kProg, snd->errmsg());
        return EXIT_FAILED;
    }
    // Generated messages longer than one packet leave in pieces, whose
    // lengths differ.
    unsigned int mtu = 0;
    if (o.generate && snd->get_param("src_mtu", mtu) == 0 && o.size > mtu &&
        (snd->set_param("src_max_apdu", static_cast<unsigned int>(o.size)) < 0 ||
         snd->set_param("src_fec_var_pkt_len", 1) < 0)) {
        fprintf(stderr, "%s: src_max_apdu: %s\n", kProg, snd->errmsg());
        return EXIT_FAILED;
    }
    if (snd->init(o.sport, o.dport, o.grp, o.iface) < 0) {
        fprintf(stderr, "%s: %s\n", kProg, snd->errmsg());
        delete snd;
        PGMEngine::instance()->close();
        return EXIT_FAILED;
    }
    char tsi[64] = "";
    if (snd->get_tsi() != nullptr)
        snd->get_tsi()->str(tsi, sizeof tsi);
    if (!o.quiet)
        fprintf(stderr, "%s: session %s\n", kProg, tsi);

    Progress progress(o.progress || (!o.quiet && isatty(2)));
    uint64_t sent = 0, bytes = 0;
    int rc = EXIT_OK;
    uint64_t start = now_us();
    std::vector<unsigned char> buf(o.generate ? o.size : 65536);
    FloorWatch watch(o.quiet);
    while (!stop_requested()) {
        size_t len;
        if (o.generate) {
            if (sent == o.count)
                break;
            len = o.size;
            fill_msg(static_cast<uint32_t>(sent), buf.data(), len);
        } else {
            char* line = fgets(reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), in);
            if (line == nullptr)
                break;
            len = strlen(line);
            if (len > 0 && line[len - 1] == '\n')
                --len;
            if (len == 0)
                continue;
        }
        if (send_one(*snd, buf.data(), len, watch) < 0) {
            if (!stop_requested()) {
                progress.finish();
                fprintf(stderr, "%s: message %llu: %s\n", kProg, static_cast<unsigned long long>(sent),
                        snd->errmsg());
                rc = EXIT_FAILED;
            }
            break;
        }
        ++sent;
        bytes += len;
        if ((sent & 63) == 0)
            pass(0);
        progress.update("sent", sent, bytes);
    }
    double secs = double(now_us() - start) / 1e6;
    progress.update("sent", sent, bytes, true);
    progress.finish();
    if (in != nullptr && in != stdin)
        fclose(in);

    // Keep the session alive so late repair requests are still answered.
    uint64_t until = now_us() + o.linger * 1000000u;
    while (!stop_requested() && now_us() < until)
        pass(20);

    if (!o.quiet) {
        if (secs <= 0)
            secs = 1e-6;
        printf("%s: %llu messages, %llu bytes in %.3f s (%.0f msg/s, %.2f Mbit/s)\n", kProg,
               static_cast<unsigned long long>(sent), static_cast<unsigned long long>(bytes), secs,
               double(sent) / secs, double(bytes) * 8 / secs / 1e6);
        printf("%s: data packets %lu, repairs %lu (selective %lu, parity %lu), NAKs received %lu, "
               "ignored %lu, discarded packets %lu\n",
               kProg, stat(*snd, "src_msgs_sent"), stat(*snd, "src_msgs_retransmitted"),
               stat(*snd, "src_selective_msgs_retransmitted"), stat(*snd, "src_parity_msgs_retransmitted"),
               stat(*snd, "src_naks_received"), stat(*snd, "src_naks_ignored"), stat(*snd, "src_discards"));
    }
    delete snd;
    PGMEngine::instance()->close();
    return rc;
}
