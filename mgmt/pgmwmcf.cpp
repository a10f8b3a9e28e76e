// PGMWebPages: the configuration dump and the form that changes engine defaults.
#include "pgmwmon.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "pgm.h"
#include "pgmengin.h"
#include "tavodbug.h"

namespace {

// How a default is printed: dotted address, hex, unsigned or signed.
enum { ADDR, HEX, UNS, SIG };

struct shown_t {
    const char* name;
    int form;
};

const shown_t ENGINE_SHOWN[] = {
    {"accept_sndbuf", UNS}, {"accept_rcvbuf", UNS}, {"max_reserved_rate", UNS}, {"max_reserved_memory", UNS},
};

const shown_t IGMP_SHOWN[] = {
    {"hsil_igmpv3_udp_port", UNS}, {"hsil_igmpv3_periodic_ivl", UNS},
    {"hsil_igmpv3_unsolicited_report_ivl", UNS}, {"hsil_igmpv3_robustness_var", UNS},
};

const shown_t SESSION_SHOWN[] = {
    {"src_mtu", UNS}, {"src_adv_data", SIG}, {"src_late_join", SIG}, {"src_grp_interface", ADDR},
    {"src_grp_ttl", UNS}, {"src_txw_max_rte", UNS}, {"src_txw_secs", UNS}, {"src_txw_adv_secs", UNS},
    {"src_adv_rpt_ivl", UNS}, {"src_spm_ivl", UNS}, {"src_spm_rpt_ivl", UNS}, {"src_spm_ihb_min", UNS},
    {"src_spm_ihb_max", UNS}, {"src_rdb", UNS}, {"src_nak_ignore_ivl", UNS}, {"src_admit_hwm", UNS},
    {"src_admit_lwm", UNS}, {"src_fec_tgsz", UNS}, {"src_fec_var_pkt_len", SIG},
    {"src_fec_pro_parity", UNS}, {"src_fec_delayed_pro_parity", UNS}, {"src_admit_cps", UNS},
    {"src_ip_tos", HEX}, {"src_pgmcc", SIG}, {"src_pgmcc_init_acker", ADDR},
    {"src_pgmcc_acker_select_const", UNS}, {"src_txw_min_rte", UNS}, {"src_bwmgr_priority", SIG},
    {"src_spm_path_addr", ADDR}, {"rcv_grp_interface", ADDR}, {"rcv_nak_ttl", UNS},
    {"rcv_nak_rb_ivl", UNS}, {"rcv_nak_rpt_ivl", UNS}, {"rcv_nak_rdata_ivl", UNS}, {"rcv_nak_gen_ivl", UNS},
    {"rcv_nak_ncf_retries", UNS}, {"rcv_nak_data_retries", UNS}, {"rcv_delivery_order", SIG},
    {"rcv_pgmne_addr", ADDR}, {"rcv_send_naks", SIG}, {"rcv_late_join", SIG}, {"rcv_ip_tos", HEX},
    {"rcv_pgmcc", SIG}, {"rcv_pgmcc_loss_constant", UNS}, {"rcv_pgmcc_acker_ivl", UNS},
    {"rcv_mcast_naks", SIG}, {"rcv_disable_naks_on_failure", SIG},
    {"rcv_max_sessions", UNS}, {"rcv_max_pending_sessions", UNS}, {"rcv_pending_timeout", UNS},
    {"rcv_silence_timeout", UNS},
};

int send_shown(TAVOConnSock& sock, const shown_t* rows, size_t n)
{
    PGMEngine* eng = PGMEngine::instance();
    for (size_t i = 0; i < n; ++i) {
        unsigned int v = 0;
        if (eng->get_param_default(rows[i].name, v) < 0)
            continue;
        int rc;
        switch (rows[i].form) {
        case ADDR: rc = sock.sendf("%s=%s\n", rows[i].name, TAVO::inet_ntoa(v)); break;
        case HEX: rc = sock.sendf("%s=0x%x\n", rows[i].name, v); break;
        case SIG: rc = sock.sendf("%s=%d\n", rows[i].name, static_cast<int>(v)); break;
        default: rc = sock.sendf("%s=%u\n", rows[i].name, v); break;
        }
        if (rc < 0)
            return -1;
    }
    return 0;
}

// The form's variables with their labels, in the order of its selection list.
struct form_var_t {
    const char* name;
    const char* label;
    int nonzero;  // the form refuses 0 even where the parameter allows it
};

const form_var_t FORM_VARS[] = {
    {"accept_sndbuf", "TCP send buffer", 0},
    {"accept_rcvbuf", "TCP receive buffer", 0},
    {"max_reserved_rate", "Maximum Reserved Total Rate", 0},
    {"max_reserved_memory", "Maximum Reserved Total Memory", 0},
    {"src_mtu", "Source MTU", 0},
    {"src_adv_data", "Source Advance with Data", 0},
    {"src_late_join", "Source Late Join", 0},
    {"src_grp_interface", "Source Group Interface", 0},
    {"src_grp_ttl", "Source Group TTL", 1},
    {"src_txw_max_rte", "Source Transmission Maximum Rate", 1},
    {"src_txw_secs", "Source Transmission Window Seconds", 1},
    {"src_txw_adv_secs", "Source Transmission Window Advance Seconds", 1},
    {"src_adv_rpt_ivl", "Source Advancing Report Interval", 1},
    {"src_spm_ivl", "Source SPM Interval", 1},
    {"src_spm_rpt_ivl", "Source SPM Report Interval", 1},
    {"src_spm_ihb_min", "Source SPM Heartbeat Minimum", 1},
    {"src_spm_ihb_max", "Source SPM Heartbeat Maximum", 1},
    {"src_rdb", "Source RDATA Backoff", 1},
    {"src_nak_ignore_ivl", "Source NAK Ignore Interval", 1},
    {"src_admit_hwm", "Source Admit Queue High-Water Mark", 1},
    {"src_admit_lwm", "Source Admit Queue Low-Water Mark", 1},
    {"src_fec_tgsz", "Source FEC Transmission Group Size", 0},
    {"src_fec_pro_parity", "Source FEC Proactive Parity Packet Count", 0},
    {"src_fec_delayed_pro_parity", "Source FEC Proactive Parity Delay Interval", 0},
    {"src_admit_cps", "Source admit calls per second", 0},
    {"src_ip_tos", "IP TOS of Source", 0},
    {"rcv_grp_interface", "Receiver Group Interface", 0},
    {"rcv_nak_ttl", "Receiver NAK TTL", 1},
    {"rcv_nak_rb_ivl", "Receiver NAK Random Backoff Interval", 1},
    {"rcv_nak_rpt_ivl", "Receiver NAK Report Interval", 1},
    {"rcv_nak_rdata_ivl", "Receiver NAK RDATA Interval", 1},
    {"rcv_delivery_order", "Receiver Delivery Order", 0},
    {"rcv_pgmne_addr", "Receiver PGM NE Address", 0},
    {"rcv_send_naks", "Receiver Sends NAKs", 0},
    {"rcv_late_join", "Receiver Late Join", 0},
    {"rcv_ip_tos", "IP TOS of NAKs", 0},
    {"PGM_LOSS_RATE", "PGM Loss Rate [Testing only!]", 0},
};

const form_var_t* form_var(const char* name)
{
    for (const form_var_t& v : FORM_VARS)
        if (std::strcmp(v.name, name) == 0)
            return &v;
    return nullptr;
}

int send_form(TAVOConnSock& sock)
{
    if (sock.sendf("<HTML><HEAD><TITLE>PGM Module Configuration Interface</TITLE></HEAD><BODY>"
                   "<H2>PGM Module Configuration Interface</H2>\n<FORM ACTION=\"/modules/pgm/config.cgi\" "
                   "METHOD=\"GET\"><SELECT NAME=\"var\">\n") < 0)
        return -1;
    for (const form_var_t& v : FORM_VARS)
        if (sock.sendf("<OPTION VALUE=\"%s\">%s\n", v.name, v.label) < 0)
            return -1;
    return sock.sendf("</SELECT> <INPUT TYPE=\"text\" NAME=\"val\" SIZE=\"30\"> <INPUT TYPE=\"submit\" "
                      "VALUE=\"Set...\"></FORM>\n<A HREF=\"/modules/pgm/config.txt\">Display "
                      "Configuration</A></BODY></HTML>\n") < 0
               ? -1
               : 0;
}

} // namespace

int PGMWebPages::wmon_config_txt(TAVOConnSock& sock)
{
    PGMEngine* eng = PGMEngine::instance();
    PGM* pgm = PGM::current();
    const pgm_global_params_t& g = pgm->params();
    if (send_ok(sock, "text/plain") < 0 ||
        sock.sendf("PGM v%s build: %s,%s\n", "3.1.0", __DATE__, __TIME__) < 0 ||
        sock.sendf("gsi=%s\n", pgm->gsi_str()) < 0)
        return -1;
    if (eng->accept_port() != 0 &&
        sock.sendf("accept_port=%d\naccept_iface=%s\n", eng->accept_port(), TAVO::inet_ntoa(eng->accept_iface())) < 0)
        return -1;
    int snd = pgm->net().sndbuf();
    int rcv = pgm->net().rcvbuf();
    if (sock.sendf("rawip_sndbuf=%d\nrawip_rcvbuf=%d\n", snd, rcv) < 0)
        return -1;
    unsigned int ucast = 0, mcast = 0;
    eng->get_param_default("udp_encap_ucast_port", ucast);
    eng->get_param_default("udp_encap_mcast_port", mcast);
    if (mcast != 0 && sock.sendf("udp_encap_ucast_port=%u\nudp_encap_mcast_port=%u\n", ucast, mcast) < 0)
        return -1;
    if (send_shown(sock, ENGINE_SHOWN, sizeof ENGINE_SHOWN / sizeof ENGINE_SHOWN[0]) < 0 ||
        sock.sendf("hsil_igmpv3_udp_grp=%s\n", TAVO::inet_ntoa(g.igmp_udp_grp)) < 0)
        return -1;
    if (g.igmp_udp_grp != 0 && send_shown(sock, IGMP_SHOWN, sizeof IGMP_SHOWN / sizeof IGMP_SHOWN[0]) < 0)
        return -1;
    if (sock.sendf("sender ipra_opt=%d\nreceiver ipra_opt=%d\n", eng->sparams().ipra_opt, eng->rparams().ipra_opt) < 0 ||
        send_shown(sock, SESSION_SHOWN, sizeof SESSION_SHOWN / sizeof SESSION_SHOWN[0]) < 0)
        return -1;
    TAVOLogCtl* lc = TAVOLogCtl::instance();
    if (sock.sendf("PGM_LOSS_RATE=%d\nPGM_LOG_MASK=0x%x\n", lc->loss_rate(), static_cast<unsigned int>(lc->mask())) < 0)
        return -1;
    if (lc->log_fp() != nullptr && sock.sendf("PGM_DEBUG_FILENAME=\"%s\"\n", lc->log_fname()) < 0)
        return -1;
    return 0;
}

// The value goes through set_param_default, so every variable keeps its own
// range checks and messages; session defaults then reach the registry's
// records, from which sessions created afterwards start.
int PGMWebPages::wmon_config_cgi(TAVOConnSock& sock, const char* rest)
{
    if (send_ok(sock, "text/html") < 0)
        return -1;
    if (*rest == '\0')
        return send_form(sock);
    char var[64], val[64];
    if (parse_var_val(rest, var, val) < 0)
        return sock.sendf("config.cgi not able to understand\n") < 0 ? -1 : 0;
    TAVO_TRACE(0x4, " wmon pgm config.cgi <%s><%s>\n", var, val);
    PGMEngine* eng = PGMEngine::instance();
    TAVO* t = TAVO::instance();
    const form_var_t* fv = form_var(var);
    const char* refused = nullptr;
    if (fv == nullptr)
        refused = "Unknown parameter";
    else if (fv->nonzero && std::strtoul(val, nullptr, 0) == 0)
        refused = "Value must not be 0";
    if (refused != nullptr)
        return sock.sendf("config.cgi not able to set %s to %s [%d:%s]\n", var, val, TAVO::ENOTVAL, refused) < 0
                   ? -1
                   : 0;
    if (eng->set_param_default(var, val) < 0) {
        std::string why = TAVOWebHandler::html_escape(t->errmsg());
        return sock.sendf("config.cgi not able to set %s to %s [%d:%s]\n", var, val, t->error(), why.c_str()) < 0
                   ? -1
                   : 0;
    }
    PGM* pgm = PGM::current();
    pgm->set(eng->sparams());
    pgm->set(eng->rparams());
    t->logf("PGM: web monitor set %s to %s\n", var, val);
    return sock.sendf("config.cgi set variable %s to %s\n", var, val) < 0 ? -1 : 0;
}
