// PGMWebPages: the bandwidth manager's page, its form and the per-sender rate form.
#include "pgmwmon.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "pfsproc.h"
#include "pgm.h"
#include "pgmbwmgr.h"
#include "pgmengin.h"
#include "pgmsendr.h"

namespace {

// The local source with these ports, or null.
const PGMFECSendProc* find_source(PGM* pgm, int sport, int dport)
{
    PGMTSIMapIter it(pgm->sender_map());
    for (it.first(); !it.done(); it.next()) {
        const PGMTSI* tsi = it.current_tsi();
        if (tsi->sport() == sport && tsi->dport() == dport)
            return static_cast<const PGMFECSendProc*>(it.current_value());
    }
    return nullptr;
}

int send_sender_form(TAVOConnSock& sock, const pgm_sparams_t& p, int sport, int dport)
{
    if (sock.sendf("<HTML><HEAD><TITLE>PGM Bandwidth Manager Sender Configuration</TITLE></HEAD><BODY>"
                   "<H2>PGM Bandwidth Manager Sender Configuration</H2>\n<FORM ACTION=\"/modules/pgm/bwmgr/"
                   "sender/%d:%d/config.cgi\" METHOD=\"GET\"><TABLE BORDER=1>\n",
                   sport, dport) < 0 ||
        sock.sendf("<TR><TD>Priority</TD><TD>%d</TD><TD><SELECT NAME=\"src_bwmgr_priority\">", p.bwmgr_pri) < 0)
        return -1;
    static const char* const labels[] = {"Highest", "", "", "", "", "Default", "", "", "", "", "Lowest"};
    for (int pri = 5; pri >= -5; --pri)
        if (sock.sendf("<OPTION VALUE=\"%d\"%s>%d %s\n", pri, pri == 0 ? " SELECTED" : "", pri,
                       labels[pri + 5]) < 0)
            return -1;
    return sock.sendf("</SELECT></TD></TR>\n<TR><TD>Minimum Rate</TD><TD>%u</TD><TD><INPUT TYPE=\"text\" "
                      "NAME=\"src_txw_min_rte\"></TD></TR>\n<TR><TD>Maximum Rate</TD><TD>%u</TD><TD><INPUT "
                      "TYPE=\"text\" NAME=\"src_txw_max_rte\"></TD></TR></TABLE><INPUT TYPE=\"submit\" "
                      "VALUE=\"Set Values...\"></FORM></BODY></HTML>\n",
                      p.txw_min_rte, p.txw_max_rte) < 0
               ? -1
               : 0;
}

// Applies "a=1&b=2" piece by piece to the sender; the first failure answers
// and stops.
int apply_pieces(TAVOConnSock& sock, PGMSender* s, const char* query)
{
    std::string q = query;
    size_t pos = 0;
    TAVO* t = TAVO::instance();
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        std::string piece = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        char name[64];
        int value = 0;
        if (PGMWebPages::parse_piece(piece.c_str(), name, value) < 0)
            return sock.sendf("config.cgi not able to understand [%s]\n",
                              TAVOWebHandler::html_escape(piece.c_str())) < 0
                       ? -1
                       : 0;
        if (s->set_param(name, static_cast<unsigned int>(value)) < 0) {
            std::string why = TAVOWebHandler::html_escape(t->errmsg());
            return sock.sendf("config.cgi not able to set %s to %d [%d:%s]\n", name, value, t->error(),
                              why.c_str()) < 0
                       ? -1
                       : 0;
        }
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    return sock.sendf("<HTML><HEAD><TITLE>Variables Set</TITLE><META HTTP-EQUIV=\"refresh\" CONTENT=\"1; "
                      "URL=/modules/pgm/bwmgr/index.html\"></HEAD><BODY><H2>Variables Set</H2></BODY></HTML>\n") < 0
               ? -1
               : 0;
}

} // namespace

int PGMWebPages::bwmgr_response(TAVOConnSock& sock, const char* rest)
{
    if (*rest == '\0' || std::strcmp(rest, "index.html") == 0)
        return bwmgr_main(sock);
    if (std::strncmp(rest, "config.cgi", 10) == 0)
        return bwmgr_config_cgi(sock, rest + 10);
    if (std::strncmp(rest, "sender/", 7) == 0)
        return bwmgr_sender(sock, rest + 7);
    return 0;
}

int PGMWebPages::bwmgr_main(TAVOConnSock& sock)
{
    PGM* pgm = PGM::current();
    const pgm_global_params_t& g = pgm->params();
    const pgm_global_stats_t& st = pgm->stats();
    if (send_ok(sock, "text/html") < 0 ||
        sock.sendf("<HTML><HEAD><TITLE>PGM Bandwidth Manager</TITLE></HEAD><BODY><H2>PGM Bandwidth Manager</H2>"
                   "<DL>\n<DD>Maximum Reserved Rate: %u\n<DD>Total Reserved Rate: %u\n<DD>Total Minimum Rate: %u\n"
                   "<DD>Allocation Strategy: %s\n</DL>",
                   g.max_reserved_rate, st.total_reserved_rate, st.total_min_reserved_rate,
                   g.bwmgr_allocation_strategy == PGMBWMgr::STRATEGY_GREEDY ? "greedy" : "default") < 0 ||
        sock.sendf("<TABLE BORDER=1><TR><TH>TSI</TH><TH>PGMCC</TH><TH>Minimum Rate</TH><TH>Current Rate</TH>"
                   "<TH>Maximum Rate</TH><TH>Priority</TH></TR>\n") < 0)
        return -1;
    PGMTSIMapIter it(pgm->sender_map());
    for (it.first(); !it.done(); it.next()) {
        const PGMFECSendProc* proc = static_cast<const PGMFECSendProc*>(it.current_value());
        if (proc == nullptr)
            continue;
        const PGMTSI* tsi = it.current_tsi();
        const pgm_sparams_t& p = proc->params();
        std::string text = PGM::tsi_ntoa(*tsi);
        if (sock.sendf("<TR><TD><A HREF=\"/modules/pgm/bwmgr/sender/%d:%d/config.cgi\">%s</A></TD><TD>%s</TD>"
                       "<TD>%u</TD><TD>%u</TD><TD>%u</TD><TD>%d</TD></TR>\n",
                       tsi->sport(), tsi->dport(), text.c_str(), p.pgmcc ? "on" : "off", p.txw_min_rte,
                       proc->get_current_rate(), p.txw_max_rte, p.bwmgr_pri) < 0)
            return -1;
    }
    return sock.sendf("</TABLE><A HREF=\"/modules/pgm/\">PGM Module Main Page</A></BODY></HTML>\n") < 0 ? -1 : 0;
}

int PGMWebPages::bwmgr_config_cgi(TAVOConnSock& sock, const char* rest)
{
    if (send_ok(sock, "text/html") < 0)
        return -1;
    if (*rest == '\0')
        return 0;
    char var[64], val[64];
    if (parse_var_val(rest, var, val) < 0)
        return sock.sendf("config.cgi not able to understand\n") < 0 ? -1 : 0;
    TAVO* t = TAVO::instance();
    if (PGMEngine::instance()->set_param_default(var, val) < 0) {
        std::string why = TAVOWebHandler::html_escape(t->errmsg());
        return sock.sendf("config.cgi not able to set %s to %s [%d:%s]\n", var, val, t->error(), why.c_str()) < 0
                   ? -1
                   : 0;
    }
    return sock.sendf("config.cgi set variable %s to %s\n", var, val) < 0 ? -1 : 0;
}

int PGMWebPages::bwmgr_sender(TAVOConnSock& sock, const char* rest)
{
    int sport = 0, dport = 0, used = 0;
    if (std::sscanf(rest, "%5d:%5d/%n", &sport, &dport, &used) != 2 || used == 0)
        return 0;
    const PGMFECSendProc* proc = find_source(PGM::current(), sport, dport);
    PGMSender* s = proc != nullptr ? proc->get_conn() : nullptr;
    if (s == nullptr)
        return 0;
    const char* page = rest + used;
    if (std::strncmp(page, "config.cgi", 10) != 0)
        return 0;
    if (send_ok(sock, "text/html") < 0)
        return -1;
    if (page[10] == '?')
        return apply_pieces(sock, s, page + 11);
    return send_sender_form(sock, proc->params(), sport, dport);
}
