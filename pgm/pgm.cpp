// PGM registry: construction, open, listener and source bookkeeping, ports, access list.
#include "pgm.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "hsilif.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

#include "pgmbwmgr.h"

PGM* PGM::this_instance = nullptr;
pgm_listener_pckt_fn PGM::s_listener_pckt = nullptr;
pgm_sproc_pckt_fn PGM::s_sproc_pckt = nullptr;
pgm_sproc_delete_fn PGM::s_sproc_delete = nullptr;

namespace {

// Every registry gets a fresh epoch, so a stale one is never mistaken for
// the current registry even when it is created at the same address.
unsigned int s_last_epoch = 0;

} // namespace

PGM* PGM::instance() {
    if (this_instance == nullptr)
        this_instance = new (std::nothrow) PGM();
    return this_instance;
}

// The registry is closed at once (current() is null, API calls fail with
// "Engine closed"); when this runs inside a packet's dispatch, its deletion
// waits until the network read that dispatches has returned.
void PGM::cleanup() {
    TAVO_TRACE(0x1, "PGM::cleanup %p\n", static_cast<void*>(this_instance));
    PGM* p = this_instance;
    this_instance = nullptr;
    if (p != nullptr)
        p->m_life.destroy(p);
}

int PGM::check_epoch(unsigned int epoch) {
    if (this_instance != nullptr && epoch != 0 && this_instance->m_epoch == epoch)
        return 0;
    TAVO::instance()->errmsg(TAVO::ESTATE, "Engine closed");
    return -1;
}

PGM::PGM()
    : m_listener_head(nullptr),
      m_listeners(0),
      m_sport_head(nullptr),
      m_src_map(10),
      m_access_head(nullptr),
      m_ip_0(0),
      m_free_sport(1),
      m_bwmgr(nullptr),
      m_epoch(++s_last_epoch),
      m_open(0) {
    memset(&m_stats, 0, sizeof(m_stats));
    if (m_epoch == 0)
        m_epoch = ++s_last_epoch;
    // A per-process pseudo-random start keeps two processes on one host (and
    // a restarted process) from reusing each other's source ports at once.
    m_free_sport = static_cast<uint16_t>(1 + TAVO::random() % 65535);
    m_bwmgr = new (std::nothrow) PGMBWMgr(&m_src_map, &m_gparams, &m_stats);
    // Received packets come to process(); traffic is counted in m_stats.
    m_net.sink(this);
    m_net.bind_counters(&m_stats.total_msgs_sent, &m_stats.total_bytes_sent, &m_stats.total_msgs_rcved,
                        &m_stats.total_bytes_rcved);
    TAVO* tavo = TAVO::instance();
    m_ip_0 = tavo->default_ipaddr();
    tavo->logf("PGM: default IP is %s\n", TAVO::inet_ntoa(m_ip_0));
    // The GSI is the default address in network order and two zero bytes.
    m_gsi[0] = static_cast<unsigned char>(m_ip_0 >> 24);
    m_gsi[1] = static_cast<unsigned char>(m_ip_0 >> 16);
    m_gsi[2] = static_cast<unsigned char>(m_ip_0 >> 8);
    m_gsi[3] = static_cast<unsigned char>(m_ip_0);
    m_gsi[4] = 0;
    m_gsi[5] = 0;
    tavo->logf("PGM: GSI %s\n", gsi_str());
    m_ctx = std::make_shared<PGMContext>();
    m_ctx->net = &m_net;
    m_ctx->stats = &m_stats;
    m_ctx->gparams = &m_gparams;
    m_ctx->bwmgr = m_bwmgr;
    m_ctx->sources = this;
    m_ctx->ip0 = m_ip_0;
    memset(&m_gparams, 0, sizeof(m_gparams));
    m_gparams.snmp_flag = 1;
    m_gparams.snmp_port = 161;
    m_gparams.igmp_udp_grp = 0xE0000002;
    m_gparams.igmp_udp_port = 659;
    m_gparams.igmp_periodic_ivl = 60000;
    m_gparams.igmp_unsol_report_ivl = 5000;
    m_gparams.igmp_robustness_var = 5;
    tavo->logf("PGM: SNMP_FLAG %d, SNMP_PORT %d\n", m_gparams.snmp_flag, m_gparams.snmp_port);
}

PGM::~PGM() {
    // Order: the shared context (processors that outlive the registry find it
    // empty), bandwidth manager, source map (destroying the processors), then
    // the network layer with the sockets (m_net's own destructor).
    if (m_ctx)
        *m_ctx = PGMContext();
    delete m_bwmgr;
    m_bwmgr = nullptr;
    deregister_sproc_all();
    while (m_listener_head != nullptr)
        delete m_listener_head;
    while (m_access_head != nullptr) {
        PGMAccessNode* n = m_access_head;
        m_access_head = n->m_next;
        delete n;
    }
}

const char* PGM::gsi_str() const {
    static char text[13];
    for (int i = 0; i < 6; ++i)
        snprintf(text + 2 * i, 3, "%02x", m_gsi[i]);
    return text;
}

int PGM::open(unsigned short port, unsigned int iface, const pgm_sparams_t& sparams,
              const pgm_rparams_t& rparams, unsigned int sndbuf, unsigned int rcvbuf,
              unsigned short udp_ucast_port, unsigned short udp_mcast_port) {
    TAVO* tavo = TAVO::instance();
    tavo->log("PGM::open\n");
    if (m_open) {
        tavo->errmsg(TAVO::ESTATE, "Already initialized");
        return -1;
    }
    if (m_ip_0 == 0) {
        // The constructor may have run before any interface was up.
        m_ip_0 = tavo->default_ipaddr();
        if (m_ip_0 == 0)
            return -1;
        m_gsi[0] = static_cast<unsigned char>(m_ip_0 >> 24);
        m_gsi[1] = static_cast<unsigned char>(m_ip_0 >> 16);
        m_gsi[2] = static_cast<unsigned char>(m_ip_0 >> 8);
        m_gsi[3] = static_cast<unsigned char>(m_ip_0);
        m_ctx->ip0 = m_ip_0;
    }
    if (sparams.grp_iface != 0 && !tavo->valid_mcast_iface(sparams.grp_iface)) {
        tavo->errmsgf(TAVO::ECONF, "invalid src_grp_interface %s", TAVO::inet_ntoa(sparams.grp_iface));
        return -1;
    }
    if (rparams.grp_iface != 0 && !tavo->valid_mcast_iface(rparams.grp_iface)) {
        tavo->errmsgf(TAVO::ECONF, "invalid rcv_grp_interface %s", TAVO::inet_ntoa(rparams.grp_iface));
        return -1;
    }
    m_sparams = sparams;
    m_rparams = rparams;
    m_gparams.accept_port = port;
    m_gparams.accept_iface = iface;
    m_gparams.udp_ucast_port = udp_ucast_port;
    m_gparams.udp_mcast_port = udp_mcast_port;
    if (m_net.open(sndbuf, rcvbuf, udp_ucast_port, udp_mcast_port) < 0)
        return -1;
    m_open = 1;
    if (m_gparams.igmp_udp_grp != 0) {
        const pgm_global_params_t& g = m_gparams;
        hsil_params_t hp{g.igmp_udp_grp, g.igmp_udp_port, g.igmp_periodic_ivl,
                         g.igmp_unsol_report_ivl, g.igmp_robustness_var};
        if (m_net.activate_hsil(hp) < 0)
            return -1;
    }
    tavo->logf("Raw IP sndbuf(%d), rcvbuf(%d)\n", m_net.sndbuf(), m_net.rcvbuf());
    if (udp_mcast_port != 0)
        tavo->logf("UDP encapsulation in effect. Unicast port %d, Multicast port %d\n",
                   udp_ucast_port, udp_mcast_port);
    return 0;
}

pgm_global_stats_t& PGM::stats() {
    m_stats.alloc_buffs = PGMBuffer::live_buffs();
    m_stats.alloc_buff_bytes = PGMBuffer::live_bytes();
    return m_stats;
}

int PGM::register_listener(PGMListener* listener) {
    PGMListenerNode* n = new (std::nothrow) PGMListenerNode(listener, &m_listener_head);
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMConnNode");
        return -1;
    }
    m_listener_head = n;
    ++m_listeners;
    ++m_stats.total_listeners;
    ++m_stats.active_listeners;
    return 0;
}

int PGM::deregister_listener(PGMListener* listener) {
    for (PGMListenerNode* n = m_listener_head; n != nullptr; n = n->m_next) {
        if (n->m_listener != listener || listener == nullptr)
            continue;
        n->m_listener = nullptr;
        --m_listeners;
        --m_stats.active_listeners;
        n->m_defer.destroy(n);
        return 0;
    }
    return 0;
}

PGMListenerNode::~PGMListenerNode() {
    for (PGMListenerNode** link = m_head; *link != nullptr; link = &(*link)->m_next) {
        if (*link == this) {
            *link = m_next;
            return;
        }
    }
}

int PGM::register_sproc(PGMFECSendProc* proc, PGMTSI* tsi, unsigned short sport) {
    if (proc == nullptr || tsi == nullptr) {
        TAVO::instance()->errmsg(TAVO::ENOTVAL, "PGM::register_sproc: no processor or TSI");
        return -1;
    }
    // Two sources with one port would share a TSI on the wire.
    if (sport_in_use(sport)) {
        TAVO::instance()->errmsgf(TAVO::EOP, "Source port %d already in use", sport);
        return -1;
    }
    PGMSPortNode* n = new (std::nothrow) PGMSPortNode;
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMSPortNode");
        return -1;
    }
    if (m_src_map.define(*tsi, proc) < 0) {
        delete n;
        return -1;
    }
    n->m_sport = sport;
    n->m_next = m_sport_head;
    m_sport_head = n;
    ++m_stats.total_senders;
    ++m_stats.active_senders;
    return 0;
}

int PGM::deregister_sproc(PGMFECSendProc* proc, PGMTSI* tsi, unsigned short sport) {
    (void)proc;
    for (PGMSPortNode** link = &m_sport_head; *link != nullptr; link = &(*link)->m_next) {
        if ((*link)->m_sport == sport) {
            PGMSPortNode* n = *link;
            *link = n->m_next;
            delete n;
            break;
        }
    }
    // A processor that is already out of the map (drained at close) is not
    // counted twice.
    if (tsi != nullptr && m_src_map.undefine(*tsi) != nullptr)
        --m_stats.active_senders;
    return bwmgr_recalc() == -1 ? -1 : 0;
}

void PGM::set_listener_dispatch(pgm_listener_pckt_fn fn) { s_listener_pckt = fn; }

void PGM::set_sproc_dispatch(pgm_sproc_pckt_fn pckt, pgm_sproc_delete_fn del) {
    s_sproc_pckt = pckt;
    s_sproc_delete = del;
}

void PGM::deregister_sproc_all() {
    while (m_sport_head != nullptr) {
        PGMSPortNode* n = m_sport_head;
        m_sport_head = n->m_next;
        delete n;
    }
    m_stats.active_senders -= m_src_map.size();
    for (;;) {
        PGMFECSendProc* proc = static_cast<PGMFECSendProc*>(const_cast<void*>(m_src_map.undefine_any_one()));
        if (proc == nullptr)
            break;
        if (s_sproc_delete != nullptr)
            s_sproc_delete(proc);
    }
}

int PGM::sport_in_use(unsigned short sport) const {
    for (const PGMSPortNode* n = m_sport_head; n != nullptr; n = n->m_next) {
        if (n->m_sport == sport)
            return 1;
    }
    return 0;
}

unsigned short PGM::free_sport() {
    // 65535 candidates at most; ports in use are skipped, 0 never returned.
    for (unsigned int tries = 0; tries < 65536; ++tries) {
        uint16_t port = m_free_sport++;
        if (port != 0 && !sport_in_use(port))
            return port;
    }
    return 0;
}

int PGM::add_access(unsigned int addr, unsigned int mask) {
    PGMAccessNode* n = new (std::nothrow) PGMAccessNode;
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMAccessNode");
        return -1;
    }
    n->m_addr = addr & mask;
    n->m_mask = mask;
    n->m_next = m_access_head;
    m_access_head = n;
    return 0;
}

int PGM::check_access(unsigned int addr) const {
    if (m_access_head == nullptr)
        return 1;
    for (const PGMAccessNode* n = m_access_head; n != nullptr; n = n->m_next) {
        if (n->m_addr == (addr & n->m_mask))
            return 1;
    }
    return 0;
}

const char* PGM::tsi_ntoa(const PGMTSI& tsi) {
    static char text[25];
    const unsigned char* g = tsi.gsi();
    snprintf(text, sizeof(text), "%d:%d:%02x%02x%02x%02x%02x%02x", tsi.sport(), tsi.dport(), g[0], g[1],
             g[2], g[3], g[4], g[5]);
    return text;
}

int PGM::bwmgr_recalc() {
    if (m_bwmgr != nullptr)
        return m_bwmgr->recalc();
    return 0;
}

int PGM::bwmgr_recalc_test(unsigned int min, unsigned int max) {
    if (m_bwmgr != nullptr)
        return m_bwmgr->recalc_test(min, max);
    (void)min;
    (void)max;
    return 0;
}
