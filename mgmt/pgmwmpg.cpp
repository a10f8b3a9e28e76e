// PGMWebPages: the PGM main page with session rates, the session pages and the engine statistics.
#include "pgmwmon.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "pfrproc.h"
#include "pfsproc.h"
#include "pgm.h"
#include "pgmengin.h"
#include "pgmgstat.h"
#include "pgmlistn.h"
#include "pgmrecvr.h"
#include "pgmsendr.h"
#include "tavodbug.h"

namespace {

// A receiver's rate is the change of its received bytes between two views
// of the main page (which refreshes itself), so the first view shows none.
struct rate_sample_t {
    double when;
    unsigned long bytes;
};

double now_seconds()
{
    timeval tv;
    TAVOTimers::monotonic_tv(tv);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// "1234 bit/s", or "-" before there are two samples.
std::string receiver_rate(std::map<std::string, rate_sample_t>& seen,
                          const std::map<std::string, rate_sample_t>& last, const std::string& tsi,
                          PGMReceiver* r)
{
    unsigned long bytes = 0;
    if (r == nullptr || r->get_stat("rcv_gross_bytes_rcved", bytes) < 0)
        return "-";
    rate_sample_t s{now_seconds(), bytes};
    seen[tsi] = s;
    auto it = last.find(tsi);
    if (it == last.end() || s.when - it->second.when < 0.001 || bytes < it->second.bytes)
        return "-";
    double bps = 8.0 * static_cast<double>(bytes - it->second.bytes) / (s.when - it->second.when);
    char text[32];
    std::snprintf(text, sizeof text, "%.0f bit/s", bps);
    return text;
}

int list_receivers(TAVOConnSock& sock, PGM* pgm)
{
    static std::map<std::string, rate_sample_t> last;
    std::map<std::string, rate_sample_t> seen;
    int rc = 0;
    for (const PGMListenerNode* n = pgm->listener_head(); n != nullptr && rc == 0; n = n->m_next) {
        if (n->m_listener == nullptr)
            continue;
        PGMTSIMapIter it(n->m_listener->tsi_map());
        for (it.first(); !it.done() && rc == 0; it.next()) {
            const PGMTSI* tsi = it.current_tsi();
            std::string text = PGM::tsi_ntoa(*tsi);
            std::string rate = receiver_rate(seen, last, text, n->m_listener->receiver(*tsi));
            if (sock.sendf("<li><a href=\"/modules/pgm/client/%s/\">[rcv] %s</a> %s\n", text.c_str(),
                           text.c_str(), rate.c_str()) < 0)
                rc = -1;
        }
    }
    last.swap(seen);
    return rc;
}

int list_senders(TAVOConnSock& sock, PGM* pgm)
{
    PGMTSIMapIter it(pgm->sender_map());
    for (it.first(); !it.done(); it.next()) {
        const PGMFECSendProc* proc = static_cast<const PGMFECSendProc*>(it.current_value());
        std::string text = PGM::tsi_ntoa(*it.current_tsi());
        if (sock.sendf("<li><a href=\"/modules/pgm/client/%s/\">[src] %s</a> %u bit/s\n", text.c_str(),
                       text.c_str(), proc != nullptr ? proc->get_current_rate() : 0u) < 0)
            return -1;
    }
    return 0;
}

// "name=value" lines for each name `get` can read; the others are traced
// under the application-call bit and left out.
template <typename Get>
int send_named(TAVOConnSock& sock, const char* const* names, unsigned int count, const char* what, Get get)
{
    for (unsigned int i = 0; i < count; ++i) {
        unsigned long v = 0;
        if (get(names[i], v) < 0) {
            TAVO_TRACE(0x200, "Conn: wmon_response: PGMReceiver %s(%s) failed\n", what, names[i]);
            continue;
        }
        if (sock.sendf("%s=%ld\n", names[i], static_cast<long>(v)) < 0)
            return -1;
    }
    return 0;
}

} // namespace

int PGMWebPages::wmon_main(TAVOConnSock& sock)
{
    PGM* pgm = PGM::current();
    if (send_ok(sock, "text/html") < 0 ||
        sock.sendf("<HTML><HEAD><TITLE>PGM Module</TITLE><META HTTP-EQUIV=\"refresh\" CONTENT=\"5\"></HEAD>"
                   "<BODY bgcolor=\"ffffff\"><H2>PGM Module [%s]</H2>\n",
                   TAVOWebHandler::html_escape(PGMEngine::version())) < 0 ||
        sock.sendf("<UL><LI><A HREF=\"/modules/pgm/config.txt\">Display Configuration</A>\n"
                   "<LI><A HREF=\"/modules/pgm/config.cgi\">Modify Configuration</A>\n"
                   "<LI><A HREF=\"/modules/pgm/stats.txt\">Display Statistics</A>\n"
                   "<LI><A HREF=\"/modules/pgm/bwmgr/index.html\">Bandwidth Manager</A>\n"
                   "<LI><A HREF=\"/metrics\">Metrics</A></UL>\n") < 0 ||
        sock.sendf("<H3>Active Clients:</H3><UL>\n") < 0)
        return -1;
    // Receivers whenever a listener exists, else the local sources.
    int rc = pgm->listener_head() != nullptr ? list_receivers(sock, pgm) : list_senders(sock, pgm);
    if (rc < 0)
        return -1;
    return sock.sendf("</UL></BODY></HTML>\n") < 0 ? -1 : 0;
}

int PGMWebPages::wmon_stats_txt(TAVOConnSock& sock)
{
    if (send_ok(sock, "text/plain") < 0 ||
        sock.sendf("PGM v%s build: %s,%s\n", "3.1.0", __DATE__, __TIME__) < 0)
        return -1;
    PGMEngine* eng = PGMEngine::instance();
    for (const pgm_global_stat_info_t& st : pgm_global_stat_table) {
        unsigned long v = 0;
        if (eng->get_stat(st.name, v) < 0)
            continue;
        if (sock.sendf("%s=%u\n", st.name, static_cast<unsigned int>(v)) < 0)
            return -1;
    }
    return 0;
}

int PGMWebPages::wmon_client(TAVOConnSock& sock, const char* rest)
{
    char want[32];
    if (parse_client_tsi(rest, want, sizeof want) < 0)
        return 0;
    const char* after = std::strchr(rest, '/') + 1;
    PGM* pgm = PGM::current();
    if (pgm->listener_head() != nullptr) {
        for (const PGMListenerNode* n = pgm->listener_head(); n != nullptr; n = n->m_next) {
            if (n->m_listener == nullptr)
                continue;
            PGMTSIMapIter it(n->m_listener->tsi_map());
            for (it.first(); !it.done(); it.next()) {
                if (std::strcmp(PGM::tsi_ntoa(*it.current_tsi()), want) != 0)
                    continue;
                PGMReceiver* r = n->m_listener->receiver(*it.current_tsi());
                if (r == nullptr)
                    return 0;
                return send_ok(sock, "text/plain") < 0 ? -1 : receiver_page(sock, *r);
            }
        }
        return 0;
    }
    PGMTSIMapIter it(pgm->sender_map());
    for (it.first(); !it.done(); it.next()) {
        if (std::strcmp(PGM::tsi_ntoa(*it.current_tsi()), want) != 0)
            continue;
        const PGMFECSendProc* proc = static_cast<const PGMFECSendProc*>(it.current_value());
        PGMSender* s = proc != nullptr ? proc->get_conn() : nullptr;
        if (s == nullptr)
            return 0; // a lingering session has no sender left to show
        return send_ok(sock, "text/plain") < 0 ? -1 : s->wmon_response(sock, after);
    }
    return 0;
}

int PGMWebPages::receiver_page(TAVOConnSock& sock, PGMReceiver& r)
{
    PGMFECRecvProc* proc = r.recvproc();
    const PGMTSI* tsi = r.get_tsi();
    if (proc == nullptr || tsi == nullptr)
        return 0;
    const pgm_rparams_t& p = proc->params();
    std::string grp = TAVO::inet_ntoa(p.grp);
    std::string iface = TAVO::inet_ntoa(p.grp_iface);
    if (sock.sendf("type=%s\n", "PGMReceiver") < 0 ||
        sock.sendf("tsi=[%d:%d:%s]\n", tsi->sport(), tsi->dport(), tsi->gsi_str()) < 0 ||
        sock.sendf("grp=%s\nrcv_grp_iface=%s\n", grp.c_str(), iface.c_str()) < 0 ||
        sock.sendf("rcv_grp_src=%s\n", TAVO::inet_ntoa(p.grp_src)) < 0)
        return -1;
    if (send_named(sock, pgmreceiver_params, pgmreceiver_num_params, "get_param",
                   [&r](const char* name, unsigned long& v) {
                       unsigned int u = 0;
                       int rc = r.get_param(name, u);
                       v = u;
                       return rc;
                   }) < 0)
        return -1;
    if (sock.sendf("rcv_pgmne_addr=%s\n", TAVO::inet_ntoa(p.ne_addr)) < 0 ||
        sock.sendf("rcv_spm_path_addr=%s\n", TAVO::inet_ntoa(proc->spm_path_addr())) < 0 ||
        sock.sendf("rcv_data_src_addr=%s\n", TAVO::inet_ntoa(proc->data_src_addr())) < 0)
        return -1;
    return send_named(sock, pgmreceiver_stats, pgmreceiver_num_stats, "get_stat",
                      [&r](const char* name, unsigned long& v) { return r.get_stat(name, v); });
}
