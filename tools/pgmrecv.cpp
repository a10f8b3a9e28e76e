// pgmrecv: joins a PGM group and port, prints or counts messages, verifies the generated pattern.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pgmengin.h"
#include "pgmlistn.h"
#include "pgmrecvr.h"
#include "pgmtsi.h"
#include "toolcore.h"

using namespace corvane_tools;

namespace {

const char* kProg = "pgmrecv";

void help()
{
    printf("Usage: %s [OPTION]...\n"
           "Receive messages of a PGM multicast group and port and print them (one per line)\n"
           "or count them.\n\n"
           "  -g, --group ADDR       multicast group (default 239.192.0.1)\n"
           "  -p, --port N           destination port, 1-65535 (default 7500)\n"
           "  -s, --sport N          accept only this source port (default any)\n"
           "  -S, --source GSI       accept only this source (12 hexadecimal digits; default any)\n"
           "  -i, --iface ADDR       address of the interface to join on\n"
           "  -u, --udp              UDP encapsulation instead of raw IP (protocol 113)\n"
           "      --ucast-port N     UDP encapsulation unicast port (default 3055)\n"
           "      --mcast-port N     UDP encapsulation multicast port (default 3056)\n"
           "  -P NAME=VALUE          any engine or session parameter (repeatable)\n"
           "  -c, --config FILE      configuration file, path or http:// or tftp:// URL\n"
           "  -C, --count-only       count messages instead of printing them\n"
           "  -V, --verify SIZE      check each message is the next of pgmsend's generated\n"
           "                         pattern of SIZE bytes (implies --count-only)\n"
           "      --unordered        deliver messages as they arrive (rcv_delivery_order 0)\n"
           "  -n, --messages N       stop after N messages (delivered or lost)\n"
           "  -t, --timeout SECS     stop after SECS seconds (default: none)\n"
           "  -q, --quiet            no progress line and no loss notices\n"
           "      --progress         progress line also when standard error is not a terminal\n"
           "  -v, --verbose          operational log on standard error\n"
           "  -h, --help             this text\n\n"
           "Exit status: 0 when nothing was lost or corrupt (and, with -n, N messages\n"
           "arrived), 1 otherwise, 2 on a usage error.\n",
           kProg);
}

struct Options : CommonOptions {
    std::string gsi = "000000000000";
    bool count_only = false, quiet = false, unordered = false, progress = false;
    uint64_t verify_size = 0, messages = 0, timeout = 0;
};

bool valid_gsi(const std::string& g)
{
    if (g.size() != 12)
        return false;
    for (char c : g)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

Options parse_args(int argc, char** argv)
{
    enum { O_UCAST = OPT_UCAST_PORT, O_MCAST = OPT_MCAST_PORT, O_UNORDERED, O_PROGRESS };
    static const option longopts[] = {
        {"group", required_argument, nullptr, 'g'},    {"port", required_argument, nullptr, 'p'},
        {"sport", required_argument, nullptr, 's'},    {"source", required_argument, nullptr, 'S'},
        {"iface", required_argument, nullptr, 'i'},    {"udp", no_argument, nullptr, 'u'},
        {"ucast-port", required_argument, nullptr, O_UCAST},
        {"mcast-port", required_argument, nullptr, O_MCAST},
        {"config", required_argument, nullptr, 'c'},   {"count-only", no_argument, nullptr, 'C'},
        {"verify", required_argument, nullptr, 'V'},   {"unordered", no_argument, nullptr, O_UNORDERED},
        {"messages", required_argument, nullptr, 'n'}, {"timeout", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},          {"verbose", no_argument, nullptr, 'v'},
        {"progress", no_argument, nullptr, O_PROGRESS},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
    Options o;
    std::string why;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, ":g:p:s:S:i:uP:c:CV:n:t:qvh", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
        case 'S':
            o.gsi = optarg;
            ok = valid_gsi(o.gsi);
            why = std::string("'") + optarg + "' is not a GSI of 12 hexadecimal digits";
            break;
        case 'C': o.count_only = true; break;
        case 'V': ok = parse_count(optarg, 4, 65536, o.verify_size, why); o.count_only = true; break;
        case O_UNORDERED: o.unordered = true; break;
        case O_PROGRESS: o.progress = true; break;
        case 'n': ok = parse_count(optarg, 1, 0xFFFFFFFFu, o.messages, why); break;
        case 't': ok = parse_count(optarg, 1, 86400, o.timeout, why); break;
        case 'q': o.quiet = true; break;
        case 'h': help(); exit(EXIT_OK);
        default: ok = common_option(kProg, c, argv, o, why); break;
        }
        if (!ok)
            usage_error(kProg, why);
    }
    if (optind < argc)
        usage_error(kProg, std::string("unexpected argument '") + argv[optind] + "'");
    if (o.unordered)
        o.setup.params.emplace_back("rcv_delivery_order", "0");
    return o;
}

struct Totals {
    uint64_t delivered = 0, bytes = 0, lost = 0, corrupt = 0, out_of_order = 0, sessions = 0;
    uint64_t by_rdata = 0, by_parity = 0;  // delivered messages that were repaired
};

// Tells how a delivered message arrived from its packet header: a rebuilt
// message sits in a parity packet (OPT_PARITY in the options byte), a
// selective repair in an RDATA packet.
void count_repair(const PGMBuffer* buff, Totals& t)
{
    const unsigned char* h = buff->pgmptr();
    if (h == nullptr || buff->pgmlen() < 16)
        return;
    const unsigned char type = h[4], options = h[5];
    if (options & 0x80)
        ++t.by_parity;
    else if (type == 0x05)
        ++t.by_rdata;
}

class Receiver : public PGMReceiver {
public:
    Receiver(const PGMTSI& tsi, const Options& o, Totals& t) : PGMReceiver(tsi), m_o(o), m_t(t) {}

    int data_received(unsigned int, PGMBuffer* buff) override
    {
        const unsigned char* p = buff->rptr();
        size_t len = buff->rlen();
        ++m_t.delivered;
        m_t.bytes += len;
        count_repair(buff, m_t);
        if (m_o.verify_size != 0) {
            uint32_t i = 0;
            if (check_msg(p, len, m_o.verify_size, i) < 0) {
                ++m_t.corrupt;
            } else {
                // Each lost message is announced before the messages after it,
                // so in ordered delivery the next index is always m_next.
                if (i != m_next && !m_o.unordered)
                    ++m_t.out_of_order;
                if (i >= m_next)
                    m_next = i + 1;
            }
        } else if (!m_o.count_only) {
            fwrite(p, 1, len, stdout);
            fputc('\n', stdout);
        }
        PGMBuffer::dealloc(buff);
        return 0;
    }

    int notify_nak_failure(unsigned int sqn) override
    {
        ++m_t.lost;
        ++m_next;  // the lost message takes its place in the order
        if (!m_o.quiet)
            fprintf(stderr, "%s: message lost (sequence %u)\n", kProg, sqn);
        return 0;
    }

    void listener_destruction() override {}

private:
    const Options& m_o;
    Totals& m_t;
    uint32_t m_next = 0;
};

class Listener : public PGMListener {
public:
    Listener(const Options& o, Totals& t) : m_o(o), m_t(t) {}
    ~Listener() override
    {
        for (Receiver* r : m_receivers)
            delete r;
    }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        Receiver* r = new Receiver(tsi, m_o, m_t);
        m_receivers.push_back(r);
        ++m_t.sessions;
        if (!m_o.quiet) {
            char text[64];
            fprintf(stderr, "%s: new session %s\n", kProg, tsi.str(text, sizeof text));
        }
        return r;
    }
    std::vector<Receiver*> m_receivers;

private:
    const Options& m_o;
    Totals& m_t;
};

unsigned long sum_stat(const Listener& l, const char* name)
{
    unsigned long total = 0;
    for (Receiver* r : l.m_receivers) {
        unsigned long v = 0;
        if (r->get_stat(name, v) == 0)
            total += v;
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    Options o = parse_args(argc, argv);
    catch_stop_signals();
    std::string why;
    if (start_engine(o.setup, why) < 0) {
        fprintf(stderr, "%s: %s\n", kProg, why.c_str());
        return EXIT_FAILED;
    }
    Totals t;
    Listener* l = new Listener(o, t);
    if (l->init(o.sport, o.dport, o.gsi.c_str(), o.grp, o.iface) < 0) {
        fprintf(stderr, "%s: %s\n", kProg, l->errmsg());
        delete l;
        PGMEngine::instance()->close();
        return EXIT_FAILED;
    }
    if (!o.quiet)
        fprintf(stderr, "%s: listening\n", kProg);
    Progress progress(o.progress || (!o.quiet && o.count_only && isatty(2)));
    uint64_t start = now_us(), first = 0;
    uint64_t deadline = o.timeout ? start + o.timeout * 1000000u : 0;
    while (!stop_requested()) {
        if (o.messages != 0 && t.delivered + t.lost >= o.messages)
            break;
        if (deadline != 0 && now_us() >= deadline)
            break;
        pass(20);
        if (first == 0 && t.delivered + t.lost > 0)
            first = now_us();
        progress.update("received", t.delivered, t.bytes);
        if (!o.count_only)
            fflush(stdout);
    }
    progress.update("received", t.delivered, t.bytes, true);
    progress.finish();
    double secs = first ? double(now_us() - first) / 1e6 : 0;
    bool short_count = o.messages != 0 && t.delivered + t.lost < o.messages;
    if (!o.quiet) {
        printf("%s: %llu messages, %llu bytes delivered from %llu session(s)", kProg,
               static_cast<unsigned long long>(t.delivered), static_cast<unsigned long long>(t.bytes),
               static_cast<unsigned long long>(t.sessions));
        if (secs > 0)
            printf(" in %.3f s (%.0f msg/s, %.2f Mbit/s)", secs, double(t.delivered) / secs,
                   double(t.bytes) * 8 / secs / 1e6);
        printf("\n%s: repaired by RDATA %llu, rebuilt from parity %llu\n", kProg,
               static_cast<unsigned long long>(t.by_rdata), static_cast<unsigned long long>(t.by_parity));
        printf("%s: lost %llu, corrupt %llu, out of order %llu; NAKs sent %lu (parity %lu), "
               "duplicates %lu, discarded packets %lu, data errors %lu\n",
               kProg, static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.corrupt),
               static_cast<unsigned long long>(t.out_of_order), sum_stat(*l, "rcv_naks_sent"),
               sum_stat(*l, "rcv_parity_naks_sent"), sum_stat(*l, "rcv_duplicate_datas"), sum_stat(*l, "rcv_discards"),
               sum_stat(*l, "rcv_data_errors"));
        if (short_count)
            printf("%s: only %llu of %llu messages arrived\n", kProg,
                   static_cast<unsigned long long>(t.delivered + t.lost),
                   static_cast<unsigned long long>(o.messages));
    }
    fflush(stdout);
    delete l;
    PGMEngine::instance()->close();
    return (t.lost || t.corrupt || t.out_of_order || short_count) ? EXIT_FAILED : EXIT_OK;
}
