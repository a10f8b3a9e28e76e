// Engine defaults by name: the engine-wide names and set_param_default/get_param_default.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "pgm.h"
#include "pgmengin.h"
#include "pgmparm.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// Forms in which an engine-wide name is known.
const unsigned int F_TEXT = 1, F_INT = 2, F_GET = 4;

enum engine_id {
    E_LOSS_RATE, E_LOG_MASK, E_DEBUG_FILE, E_MAX_RATE, E_ACCESS, E_ACCEPT_PORT, E_ACCEPT_IFACE,
    E_SNDBUF, E_RCVBUF, E_UDP_UCAST, E_UDP_MCAST, E_UDP_ENCAP, E_ACCEPT_SNDBUF, E_ACCEPT_RCVBUF,
    E_MAX_MEM, E_SNMP_FLAG, E_SNMP_PORT, E_IGMP_GRP, E_IGMP_PORT, E_IGMP_PERIODIC, E_IGMP_UNSOL,
    E_IGMP_ROBUST, E_BWMGR_STRATEGY, E_MON_PORT, E_MON_IFACE, E_MON_AUTH
};

struct engine_name {
    const char* name;
    const char* alias;
    int id;
    int kind;            // pgm_param_kind_t; PGM_PK_NONE for names with their own text rules
    unsigned int forms;
};

const engine_name s_engine_names[] = {
    {"PGM_LOSS_RATE", nullptr, E_LOSS_RATE, PGM_PK_LOSS_RATE, F_TEXT | F_INT | F_GET},
    {"PGM_LOG_MASK", nullptr, E_LOG_MASK, PGM_PK_NONE, F_TEXT | F_INT | F_GET},
    {"PGM_DEBUG_FILENAME", nullptr, E_DEBUG_FILE, PGM_PK_NONE, F_TEXT},
    {"max_reserved_rate", nullptr, E_MAX_RATE, PGM_PK_RATE, F_TEXT | F_INT | F_GET},
    {"access", nullptr, E_ACCESS, PGM_PK_NONE, F_TEXT},
    {"accept_port", nullptr, E_ACCEPT_PORT, PGM_PK_PORT, F_TEXT | F_INT},
    {"accept_interface", nullptr, E_ACCEPT_IFACE, PGM_PK_ADDRESS, F_TEXT | F_INT},
    {"rawip_sndbuf", "raw_ip_send_buffer", E_SNDBUF, PGM_PK_BUFFER, F_TEXT | F_INT | F_GET},
    {"rawip_rcvbuf", "raw_ip_receive_buffer", E_RCVBUF, PGM_PK_BUFFER, F_TEXT | F_INT | F_GET},
    {"udp_encap_ucast_port", "udp_encapsulation_ucast_port", E_UDP_UCAST, PGM_PK_PORT,
     F_TEXT | F_INT | F_GET},
    {"udp_encap_mcast_port", "udp_encapsulation_mcast_port", E_UDP_MCAST, PGM_PK_PORT,
     F_TEXT | F_INT | F_GET},
    {"udp_encap", "udp_encapsulation", E_UDP_ENCAP, PGM_PK_FLAG, F_TEXT | F_INT | F_GET},
    {"accept_sndbuf", nullptr, E_ACCEPT_SNDBUF, PGM_PK_BUFFER, F_TEXT | F_INT | F_GET},
    {"accept_rcvbuf", nullptr, E_ACCEPT_RCVBUF, PGM_PK_BUFFER, F_TEXT | F_INT | F_GET},
    {"max_reserved_memory", nullptr, E_MAX_MEM, PGM_PK_BUFFER, F_TEXT | F_INT | F_GET},
    {"snmp_flag", nullptr, E_SNMP_FLAG, PGM_PK_INTEGER, F_TEXT | F_INT | F_GET},
    {"snmp_port", nullptr, E_SNMP_PORT, PGM_PK_PORT, F_TEXT | F_INT | F_GET},
    {"hsil_igmpv3_udp_grp", nullptr, E_IGMP_GRP, PGM_PK_ADDRESS, F_TEXT | F_INT | F_GET},
    {"hsil_igmpv3_udp_port", nullptr, E_IGMP_PORT, PGM_PK_PORT, F_TEXT | F_INT | F_GET},
    {"hsil_igmpv3_periodic_ivl", nullptr, E_IGMP_PERIODIC, PGM_PK_NONZERO, F_TEXT | F_INT | F_GET},
    {"hsil_igmpv3_unsolicited_report_ivl", nullptr, E_IGMP_UNSOL, PGM_PK_NONZERO, F_TEXT | F_INT | F_GET},
    {"hsil_igmpv3_robustness_var", nullptr, E_IGMP_ROBUST, PGM_PK_NONZERO, F_TEXT | F_INT | F_GET},
    {"bwmgr_allocation_strategy", nullptr, E_BWMGR_STRATEGY, PGM_PK_NONE, F_TEXT | F_INT | F_GET},
    {"monitor_port", nullptr, E_MON_PORT, PGM_PK_PORT, F_TEXT | F_INT | F_GET},
    {"monitor_iface", nullptr, E_MON_IFACE, PGM_PK_ADDRESS, F_TEXT | F_INT | F_GET},
    {"monitor_auth", nullptr, E_MON_AUTH, PGM_PK_NONE, F_TEXT},
};

const engine_name* find_engine_name(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const engine_name& e : s_engine_names) {
        if (strcasecmp(name, e.name) == 0 || (e.alias != nullptr && strcasecmp(name, e.alias) == 0))
            return &e;
    }
    return nullptr;
}

int reject(int code, const char* msg) {
    TAVO::instance()->errmsg(code, msg);
    return -1;
}

PGM* registry() {
    PGM* pgm = PGM::instance();
    if (pgm == nullptr)
        TAVO::instance()->errmsg(TAVO::EMEM, "PGM");
    return pgm;
}

// "address[/bits]": one access-list entry.
int set_access(const char* text) {
    const char* p = text ? text : "";
    size_t n = strspn(p, "0123456789.");
    if (n == 0)
        return reject(TAVO::ENOTVAL, "Invalid access setting");
    char addr_text[32];
    if (n >= sizeof(addr_text))
        return reject(TAVO::ENOTVAL, "Invalid access address setting");
    memcpy(addr_text, p, n);
    addr_text[n] = '\0';
    in_addr a;
    if (inet_aton(addr_text, &a) == 0)
        return reject(TAVO::ENOTVAL, "Invalid access address setting");
    uint32_t mask = 0xFFFFFFFFu;
    if (p[n] == '/') {
        const char* b = p + n + 1;
        if (!isdigit(static_cast<unsigned char>(*b)))
            return reject(TAVO::ENOTVAL, "Invalid access mask setting");
        unsigned long bits = strtoul(b, nullptr, 10);
        if (bits > 32)
            return reject(TAVO::ENOTVAL, "Invalid access mask setting");
        // A shift by 32 is undefined: no bits means mask 0 (admit all).
        mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    }
    PGM* pgm = registry();
    if (pgm == nullptr)
        return -1;
    return pgm->add_access(ntohl(a.s_addr), mask);
}

// Copies the text between two quote marks, cut to fit `size` with its terminator.
void copy_quoted(char* dst, size_t size, const char* from, const char* to) {
    size_t n = static_cast<size_t>(to - from);
    if (n > size - 1)
        n = size - 1;
    memcpy(dst, from, n);
    dst[n] = '\0';
}

// Two double-quoted strings: user name and password of the web monitor.
int set_monitor_auth(tavo_wmon_config_t& cfg, const char* text) {
    const char* q[4];
    const char* p = text ? text : "";
    for (int i = 0; i < 4; ++i) {
        q[i] = strchr(p, '"');
        if (q[i] == nullptr)
            return reject(TAVO::ENOTVAL, "Value must be quoted");
        p = q[i] + 1;
    }
    copy_quoted(cfg.username, sizeof(cfg.username), q[0] + 1, q[1]);
    copy_quoted(cfg.password, sizeof(cfg.password), q[2] + 1, q[3]);
    return 0;
}

int set_strategy(const char* text, bool is_text, uint32_t value) {
    if (is_text) {
        if (strcasecmp(text ? text : "", "default") == 0)
            value = 0;
        else if (strcasecmp(text, "greedy") == 0)
            value = 1;
        else if (pgm_param_decimal(text, value) < 0)
            value = 2;
    }
    if (value > 1)
        return reject(TAVO::ENOTVAL, "Value must be 0(defualt) or 1(greedy)");
    PGM* pgm = registry();
    if (pgm == nullptr)
        return -1;
    pgm->params().bwmgr_allocation_strategy = value;
    return 0;
}

// The budget is checked against the minimums of the open sources; a budget
// they would exceed is refused and the old one kept.
int set_max_rate(uint32_t value) {
    PGM* pgm = registry();
    if (pgm == nullptr)
        return -1;
    uint32_t old = pgm->params().max_reserved_rate;
    pgm->params().max_reserved_rate = value;
    if (pgm->bwmgr_recalc_test(0, 0) < 0) {
        pgm->params().max_reserved_rate = old;
        return -1;
    }
    // The new budget reaches the running senders now, not at the next open,
    // close or rate change.
    TAVOLockGuard guard;
    return pgm->bwmgr_recalc() < 0 ? -1 : 0;
}

// A registry field of 16 or 32 bits.
int set_u16(uint16_t& field, uint32_t value) {
    if (value > 0xFFFF)
        return reject(TAVO::ENOTVAL, "Value out of range");
    field = static_cast<uint16_t>(value);
    return 0;
}

} // namespace

int PGMEngine::set_engine_param(const char* name, const char* text, unsigned int ivalue, bool is_text) {
    const engine_name* e = find_engine_name(name);
    if (e == nullptr || (e->forms & (is_text ? F_TEXT : F_INT)) == 0)
        return -3;
    switch (e->id) {
    case E_DEBUG_FILE:
        return TAVOLogCtl::instance()->open_logfile(text) < 0 ? -1 : 0;
    case E_ACCESS:
        return set_access(text);
    case E_MON_AUTH:
        return set_monitor_auth(m_wmon_config, text);
    case E_BWMGR_STRATEGY:
        return set_strategy(text, is_text, ivalue);
    case E_LOG_MASK: {
        uint32_t mask = ivalue;
        if (is_text)
            mask = static_cast<uint32_t>(strtol(text ? text : "", nullptr, 0));
        // 0 leaves the mask as it is.
        if (mask != 0)
            TAVOLogCtl::instance()->mask(static_cast<int>(mask));
        return 0;
    }
    default:
        break;
    }
    uint32_t value = ivalue;
    if (is_text && pgm_param_convert(e->kind, text, value) < 0)
        return -1;
    // The registry's rate budget may be 0 (off): only the conversion applies.
    if (e->kind != PGM_PK_RATE && pgm_param_check(e->kind, value) < 0)
        return -1;
    switch (e->id) {
    case E_LOSS_RATE: TAVOLogCtl::instance()->loss_rate(static_cast<int>(value)); return 0;
    case E_MAX_RATE: return set_max_rate(value);
    case E_ACCEPT_PORT: m_port = static_cast<unsigned short>(value); return 0;
    case E_ACCEPT_IFACE: m_iface = value; return 0;
    case E_SNDBUF: m_rawip_sndbuf = value; return 0;
    case E_RCVBUF: m_rawip_rcvbuf = value; return 0;
    case E_UDP_UCAST: m_udp_ucast_port = static_cast<unsigned short>(value); return 0;
    case E_UDP_MCAST: m_udp_mcast_port = static_cast<unsigned short>(value); return 0;
    case E_UDP_ENCAP:
        if (value == 1) {
            m_udp_ucast_port = 3055;
            m_udp_mcast_port = 3056;
        }
        return 0;
    case E_MON_PORT: m_wmon_config.port = static_cast<unsigned short>(value); return 0;
    case E_MON_IFACE: m_wmon_config.iface = value; return 0;
    default: break;
    }
    PGM* pgm = registry();
    if (pgm == nullptr)
        return -1;
    pgm_global_params_t& g = pgm->params();
    switch (e->id) {
    case E_ACCEPT_SNDBUF: g.accept_sndbuf = value; return 0;
    case E_ACCEPT_RCVBUF: g.accept_rcvbuf = value; return 0;
    case E_MAX_MEM: g.max_reserved_mem = value; return 0;
    case E_SNMP_FLAG: return set_u16(g.snmp_flag, value);
    case E_SNMP_PORT: return set_u16(g.snmp_port, value);
    case E_IGMP_GRP: g.igmp_udp_grp = value; return 0;
    case E_IGMP_PORT: return set_u16(g.igmp_udp_port, value);
    case E_IGMP_PERIODIC: g.igmp_periodic_ivl = value; return 0;
    case E_IGMP_UNSOL: g.igmp_unsol_report_ivl = value; return 0;
    case E_IGMP_ROBUST: g.igmp_robustness_var = value; return 0;
    default: return -3;
    }
}

int PGMEngine::get_engine_param(const char* name, unsigned int& value) {
    const engine_name* e = find_engine_name(name);
    if (e == nullptr || (e->forms & F_GET) == 0)
        return -3;
    PGM* open = m_inited ? PGM::current() : nullptr;
    switch (e->id) {
    case E_LOSS_RATE: value = static_cast<unsigned int>(TAVOLogCtl::instance()->loss_rate()); return 0;
    case E_LOG_MASK: value = static_cast<unsigned int>(TAVOLogCtl::instance()->mask()); return 0;
    case E_SNDBUF: {
        // While running, what the socket really has.
        int actual = open ? open->net().sndbuf() : -1;
        value = actual >= 0 ? static_cast<unsigned int>(actual) : m_rawip_sndbuf;
        return 0;
    }
    case E_RCVBUF: {
        int actual = open ? open->net().rcvbuf() : -1;
        value = actual >= 0 ? static_cast<unsigned int>(actual) : m_rawip_rcvbuf;
        return 0;
    }
    case E_UDP_UCAST: value = m_udp_ucast_port; return 0;
    case E_UDP_MCAST: value = m_udp_mcast_port; return 0;
    case E_UDP_ENCAP: value = m_udp_mcast_port != 0 ? 1 : 0; return 0;
    case E_MON_PORT: value = m_wmon_config.port; return 0;
    case E_MON_IFACE: value = m_wmon_config.iface; return 0;
    default: break;
    }
    PGM* pgm = registry();
    if (pgm == nullptr)
        return -1;
    const pgm_global_params_t& g = pgm->params();
    switch (e->id) {
    case E_MAX_RATE: value = g.max_reserved_rate; return 0;
    case E_ACCEPT_SNDBUF: value = g.accept_sndbuf; return 0;
    case E_ACCEPT_RCVBUF: value = g.accept_rcvbuf; return 0;
    case E_MAX_MEM: value = g.max_reserved_mem; return 0;
    case E_SNMP_FLAG: value = g.snmp_flag; return 0;
    case E_SNMP_PORT: value = g.snmp_port; return 0;
    case E_IGMP_GRP: value = g.igmp_udp_grp; return 0;
    case E_IGMP_PORT: value = g.igmp_udp_port; return 0;
    case E_IGMP_PERIODIC: value = g.igmp_periodic_ivl; return 0;
    case E_IGMP_UNSOL: value = g.igmp_unsol_report_ivl; return 0;
    case E_IGMP_ROBUST: value = g.igmp_robustness_var; return 0;
    case E_BWMGR_STRATEGY: value = g.bwmgr_allocation_strategy; return 0;
    default: return -3;
    }
}

// Engine-wide names first; otherwise both default records. A -1 from the
// sender record stops at once; a name only the sender knows succeeds.
namespace {
template <typename V>
int set_both(pgm_sparams_t& s, pgm_rparams_t& r, const char* name, V value) {
    int rs = PGMEngine::set_param(s, name, value);
    if (rs == -1)
        return -1;
    int rr = PGMEngine::set_param(r, name, value);
    return rr == -2 ? rs : rr;
}
} // namespace

int PGMEngine::set_param_default(const char* name, const char* value) {
    int rc = set_engine_param(name, value, 0, true);
    if (rc != -3)
        return rc;
    return set_both(m_sparams, m_rparams, name, value);
}

int PGMEngine::set_param_default(const char* name, unsigned int value) {
    int rc = set_engine_param(name, nullptr, value, false);
    if (rc != -3)
        return rc;
    return set_both(m_sparams, m_rparams, name, value);
}

int PGMEngine::get_param_default(const char* name, unsigned int& value) {
    if (name == nullptr) {
        TAVO::instance()->errmsg(TAVO::ENOTVAL, "Unknown parameter");
        return -2;
    }
    // Session names go by prefix. The long receiver names begin with
    // "receive", not "rcv": both lead to the receiver record.
    if (strncasecmp(name, "src", 3) == 0 || strncasecmp(name, "source", 6) == 0)
        return get_param(m_sparams, name, value);
    if (strncasecmp(name, "rcv", 3) == 0 || strncasecmp(name, "receive", 7) == 0)
        return get_param(m_rparams, name, value);
    if (strcasecmp(name, "ipra_opt") == 0 || strcasecmp(name, "ip_router_alert") == 0)
        return get_param(m_sparams, name, value);
    int rc = get_engine_param(name, value);
    if (rc != -3)
        return rc;
    TAVO::instance()->errmsg(TAVO::ENOTVAL, "Unknown parameter");
    return -2;
}
