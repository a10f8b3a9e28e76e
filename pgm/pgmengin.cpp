// PGMEngine: start-up and shut-down of the registry, loop forwarding, version, GSI and statistics.
#include "pgmengin.h"

#include <mutex>
#include <new>
#include <stdio.h>
#include <string.h>

#include "pgm.h"
#include "pgmgstat.h"
#include "pgmwmon.h"
#include "snmppgm.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {
const unsigned int DEFAULT_SOCKBUF = 65536;
}

PGMEngine* PGMEngine::instance() {
    static PGMEngine* engine = new PGMEngine();
    return engine;
}

PGMEngine::PGMEngine()
    : m_wmon(nullptr),
      m_open_cb(nullptr),
      m_close_cb(nullptr),
      m_port(3056),
      m_iface(0),
      m_inited(0),
      m_rawip_rcvbuf(DEFAULT_SOCKBUF),
      m_rawip_sndbuf(DEFAULT_SOCKBUF),
      m_udp_ucast_port(0),
      m_udp_mcast_port(0) {
    memset(&m_wmon_config, 0, sizeof(m_wmon_config));
    m_wmon_config.port = 3057;
    snprintf(m_uname, sizeof(m_uname), "%s", "/tmp/.pgm");
    if (TAVO::iswinnt4()) {
        m_sparams.ipra_opt = 0;
        m_rparams.ipra_opt = 0;
        TAVO_TRACE(0xfff, "WinNT 4 detected, disabling IP RA option by default\n");
    }
}

PGMEngine::~PGMEngine() {}

int PGMEngine::init(tavo_logcb_t logcb) {
    TAVO* tavo = TAVO::instance();
    if (m_inited) {
        tavo->errmsg(TAVO::ESTATE, "Already initialized");
        return -1;
    }
    if (tavo->open_logfile(logcb) < 0)
        return -1;
    tavo->logf("%s\n", version());
    struct utsname u;
    if (TAVO::uname(&u) == 0)
        tavo->logf("System: %s %s %s %s %s\n", u.sysname, u.nodename, u.release, u.version, u.machine);
    if (m_rawip_sndbuf == 0)
        m_rawip_sndbuf = DEFAULT_SOCKBUF;
    if (m_rawip_rcvbuf == 0)
        m_rawip_rcvbuf = DEFAULT_SOCKBUF;
    // Received packets reach listeners and local sources through these.
    pgm_install_listener_dispatch();
    pgm_install_sproc_dispatch();
    PGM* pgm = PGM::instance();
    if (pgm == nullptr) {
        tavo->errmsg(TAVO::EMEM, "PGM");
        return -1;
    }
    if (pgm->open(m_port, m_iface, m_sparams, m_rparams, m_rawip_sndbuf, m_rawip_rcvbuf, m_udp_ucast_port,
                  m_udp_mcast_port) < 0) {
        // A half-opened registry is not reused: the next init starts from a
        // fresh one that keeps the engine-wide settings made so far.
        tavo->lock();
        pgm_global_params_t keep = pgm->params();
        PGM::cleanup();
        PGM* fresh = PGM::instance();
        if (fresh != nullptr)
            fresh->params() = keep;
        tavo->unlock();
        return -1;
    }
    tavo->lock();
    m_inited = 1;
    tavo->unlock();
    // Without its agent the engine still runs: the start has logged why.
    if (pgm->params().snmp_flag == 1 && snmp_initialize_pgm_agent(pgm->params().snmp_port, 1) == -1)
        pgm->params().snmp_flag = 0;
    // The monitor is a diagnostic: when its port is taken (by another
    // engine process on this host, say) the engine still runs, without it.
    if (open_monitor() < 0)
        tavo->logf("Could not open PGM web monitor: %s\n", tavo->errmsg());
    return 0;
}

int PGMEngine::open_monitor() {
    if (m_wmon_config.port == 0)
        return 0;
    std::lock_guard<TAVO> guard(*TAVO::instance());
    if (m_wmon == nullptr)
        m_wmon = new (std::nothrow) PGMWebMonitor();
    if (m_wmon == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMWebMonitor");
        return -1;
    }
    return m_wmon->is_open() ? 0 : m_wmon->open(m_wmon_config);
}

unsigned short PGMEngine::monitor_port() const {
    return m_wmon != nullptr && m_wmon->is_open() ? m_wmon->port() : 0;
}

int PGMEngine::close() {
    TAVO* tavo = TAVO::instance();
    tavo->lock();
    snmp_close_agent();
    // The monitor goes with the registry it shows, so that the next init
    // can listen on the same port again.
    delete m_wmon;
    m_wmon = nullptr;
    PGM::cleanup();
    m_inited = 0;
    tavo->unlock();
    return 0;
}

int PGMEngine::not_inited(const char* text) {
    TAVO::instance()->errmsg(TAVO::ESTATE, text);
    return -1;
}

int PGMEngine::process() {
    return m_inited ? TAVO::instance()->process() : not_inited("Not initialized");
}

int PGMEngine::process(timeval* maxtv) {
    return m_inited ? TAVO::instance()->process(maxtv) : not_inited("Not initialized");
}

int PGMEngine::process_select(int n, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* tv) {
    if (!m_inited)
        return not_inited("Not initialized");
    return TAVO::instance()->process_select(n, readfds, writefds, exceptfds, tv);
}

int PGMEngine::service_timers() {
    return m_inited ? TAVO::instance()->service_timers() : not_inited("Not initialized");
}

int PGMEngine::service_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds) {
    if (!m_inited)
        return not_inited("Not initialized");
    return TAVO::instance()->service_fds(readfds, writefds, exceptfds);
}

int PGMEngine::break_process_loop(unsigned short user_event) {
    if (!m_inited)
        return not_inited("Not initialized");
    return TAVO::instance()->break_process_loop(user_event);
}

const timeval* PGMEngine::calc_timeout(const timeval* tv) {
    return TAVO::instance()->calc_timeout(tv);
}

int PGMEngine::error() {
    return TAVO::instance()->error();
}

const char* PGMEngine::errmsg() {
    return TAVO::instance()->errmsg();
}

const char* PGMEngine::version() {
    static char text[128];
    snprintf(text, sizeof(text), "PGM v%s [GF(2^%d)],build: %s,%s", "3.1.0", 8, __DATE__, __TIME__);
    return text;
}

const unsigned char* PGMEngine::gsi() {
    static const unsigned char zeros[6] = {0, 0, 0, 0, 0, 0};
    PGM* pgm = PGM::instance();
    return pgm != nullptr ? pgm->gsi() : zeros;
}

const char* PGMEngine::gsi_str() {
    static char text[13];
    const unsigned char* g = gsi();
    snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", g[0], g[1], g[2], g[3], g[4], g[5]);
    return text;
}

int PGMEngine::get_stat(const char* name, unsigned long& value) {
    PGM* pgm = PGM::current();
    if (!m_inited || pgm == nullptr)
        return not_inited("Engine not initialized");
    const pgm_global_stat_info_t* st = pgm_global_stat_find(name);
    if (st == nullptr) {
        TAVO::instance()->errmsg(TAVO::ENOTVAL, "Statistic not available");
        return -1;
    }
    value = pgm->stats().*(st->field);
    return 0;
}

int PGMEngine::reset_stat(const char* name) {
    PGM* pgm = PGM::current();
    if (!m_inited || pgm == nullptr)
        return not_inited("Not initialized");
    const pgm_global_stat_info_t* st = pgm_global_stat_find(name);
    if (st == nullptr || !st->resettable) {
        TAVO::instance()->errmsg(TAVO::ENOTVAL, "Statistic not available");
        return -1;
    }
    pgm->stats().*(st->field) = 0;
    return 0;
}
