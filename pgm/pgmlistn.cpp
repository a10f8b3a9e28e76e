// PGMListener: init forms, session acceptance, ignore/close, blocking and teardown.
#include "pgmlistn.h"

#include <arpa/inet.h>
#include <ctype.h>

#include <mutex>
#include <new>
#include <vector>

#include "pfrproc.h"
#include "pgm.h"
#include "pgmlpend.h"
#include "pgmengin.h"
#include "pgmrecvr.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

int listener_dispatch(PGMListener* listener, PGMBuffer* buff, unsigned int src, unsigned int dst) {
    return listener->process_pgm_pckt(buff, src, dst);
}

// 12 hexadecimal digits, nothing else.
int parse_gsi(const char* text, unsigned char* gsi) {
    if (text == nullptr)
        return -1;
    for (int i = 0; i < 12; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return -1;
    if (text[12] != '\0')
        return -1;
    for (int i = 0; i < 6; ++i) {
        auto nib = [](char c) { return isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10); };
        gsi[i] = static_cast<unsigned char>(nib(text[2 * i]) << 4 | nib(text[2 * i + 1]));
    }
    return 0;
}

bool is_multicast(unsigned int grp) { return (grp & 0xF0000000u) == 0xE0000000u; }

// The registry this listener registered in, or null when it was closed or
// replaced (nothing of it may be touched then).
PGM* registry_of(unsigned int epoch) {
    PGM* p = PGM::current();
    return (p != nullptr && epoch != 0 && p->epoch() == epoch) ? p : nullptr;
}

// Keeps the calling thread's error across clean-up steps that may set their own.
struct ErrorKeeper {
    int no;
    char msg[256];
    ErrorKeeper() {
        TAVO* t = TAVO::instance();
        no = t->error();
        TAVO::snprintf(msg, sizeof msg, "%s", t->errmsg());
    }
    ~ErrorKeeper() { TAVO::instance()->errmsg(no, msg); }
};

} // namespace

// The registry reaches listeners through this pointer only.
void pgm_install_listener_dispatch() { PGM::set_listener_dispatch(listener_dispatch); }

PGMListener::PGMListener()
    : m_inited(0),
      m_failed(0),
      m_blocked(0),
      m_rparams(),
      m_tsi_map(10),
      m_wildcard_tsi(nullptr),
      m_ignore_head(nullptr),
      m_grps(nullptr),
      m_num_grps(0),
      m_joined(nullptr),
      m_num_joined(0),
      m_registered(0),
      m_epoch(0),
      m_pending(new (std::nothrow) PGMPendingSessions),
      m_sweep(nullptr),
      m_refused(0),
      m_refused_logged(0) {
    PGMEngine* engine = PGMEngine::instance();
    m_failed = (engine == nullptr || !engine->inited()) ? 1 : 0;
    if (PGM* p = PGM::current())
        p->fill(m_rparams);
    else if (engine != nullptr)
        m_rparams = engine->rparams();
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMListener", static_cast<void*>(this));
}

// Teardown under the lock. Sessions first (each receiver is detached and
// told), then the memberships. When the registry this listener registered in
// is gone (PGMEngine::close), nothing of it is touched: its sockets and
// memberships went with it.
PGMListener::~PGMListener() {
    {
        TAVOLockGuard guard;
        PGM* reg = registry_of(m_epoch);
        if (m_registered && reg != nullptr)
            reg->deregister_listener(this);
        m_registered = 0;
        while (PGMFECRecvProc* proc =
                   static_cast<PGMFECRecvProc*>(const_cast<void*>(m_tsi_map.undefine_any_one()))) {
            PGMReceiver* conn = proc->get_conn();
            proc->detach();
            if (conn != nullptr) {
                conn->listener_close();
                conn->listener_destruction();
            }
            if (PGM* r = registry_of(m_epoch))
                --r->stats().active_receivers;
            dispose(proc);
        }
        if (m_pending != nullptr) {
            count_pending(-static_cast<int>(m_pending->size()));
            delete m_pending;
            m_pending = nullptr;
        }
        delete_sweep();
        leave_groups();
        delete[] m_grps;
        m_grps = nullptr;
        m_num_grps = 0;
        delete m_wildcard_tsi;
        m_wildcard_tsi = nullptr;
        while (PGMListenIgnore* n = m_ignore_head) {
            m_ignore_head = n->m_next;
            delete n->m_tsi;
            delete n;
        }
    }
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMListener", static_cast<void*>(this));
}

// ---- parameters ----

int PGMListener::set_param(const char* name, unsigned int value) {
    if (m_inited) {
        TAVO::instance()->errmsg(TAVO::ESTATE, "Already initialized");
        return -1;
    }
    return PGMEngine::set_param(m_rparams, name, value);
}

int PGMListener::get_param(const char* name, unsigned int& value) {
    if (m_inited) {
        TAVO::instance()->errmsg(TAVO::ESTATE, "Already initialized");
        return -1;
    }
    return PGMEngine::get_param(m_rparams, name, value);
}

// New sessions take the record; acceptance and teardown use the memberships
// recorded at init (m_joined), so the groups here may change freely.
void PGMListener::set_params(const pgm_rparams_t& params) {
    TAVOLockGuard guard;
    m_rparams = params;
}

// ---- init ----

int PGMListener::init_checks(const char* gsi, unsigned char* gsi_bytes) {
    TAVO* t = TAVO::instance();
    if (m_failed || PGM::current() == nullptr || !PGM::current()->is_open()) {
        t->errmsg(TAVO::ESTATE, "Engine not initialized");
        return -1;
    }
    if (m_inited) {
        t->errmsg(TAVO::ESTATE, "Already initialized");
        return -1;
    }
    if (gsi_bytes != nullptr && parse_gsi(gsi, gsi_bytes) < 0) {
        t->errmsg(TAVO::ENOTVAL, "malformed gsi");
        return -1;
    }
    return 0;
}

int PGMListener::init_wildcard(unsigned short sport, unsigned short dport, const unsigned char* gsi_bytes) {
    delete m_wildcard_tsi;
    m_wildcard_tsi = new (std::nothrow) PGMTSI(gsi_bytes, sport, dport);
    if (m_wildcard_tsi == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMTSI");
        return -1;
    }
    return 0;
}

int PGMListener::init(unsigned short sport, unsigned short dport, const char* gsi,
                      const ip_mreq_source& mreq) {
    TAVO* t = TAVO::instance();
    TAVOLockGuard guard;
    if (init_checks(gsi, nullptr) < 0)
        return -1;
    m_rparams.grp_iface = ntohl(mreq.imr_interface.s_addr);
    m_rparams.grp = ntohl(mreq.imr_multiaddr.s_addr);
    m_rparams.grp_src = ntohl(mreq.imr_sourceaddr.s_addr);
    if (m_rparams.grp == 0) {
        t->errmsg(TAVO::ENOTVAL, "grp not specified");
        return -1;
    }
    if (!is_multicast(m_rparams.grp)) {
        t->errmsg(TAVO::ENOTVAL, "grp must be an IP multicast address");
        return -1;
    }
    if (m_rparams.grp_iface != 0 && !t->valid_mcast_iface(m_rparams.grp_iface)) {
        t->errmsg(TAVO::ENOTVAL, "grp_iface not a valid multicast interface");
        return -1;
    }
    unsigned char g[6];
    if (parse_gsi(gsi, g) < 0) {
        t->errmsg(TAVO::ENOTVAL, "malformed gsi");
        return -1;
    }
    if (init_wildcard(sport, dport, g) < 0)
        return -1;
    const Joined j = {m_rparams.grp, m_rparams.grp_iface, m_rparams.grp_src};
    if (register_and_join(&j, 1) < 0) {
        undo_init();
        return -1;
    }
    m_num_grps = 1;
    m_inited = 1;
    return 0;
}

int PGMListener::init(unsigned short sport, unsigned short dport, const char* gsi, unsigned int grp,
                      unsigned int iface) {
    ip_mreq_source mreq = {};
    mreq.imr_multiaddr.s_addr = htonl(grp);
    mreq.imr_interface.s_addr = htonl(iface);
    mreq.imr_sourceaddr.s_addr = 0;
    return init(sport, dport, gsi, mreq);
}

int PGMListener::init(unsigned short sport, unsigned short dport, const char* gsi, PGMListenGrpIface* grps,
                      unsigned int num_grps) {
    TAVO* t = TAVO::instance();
    TAVOLockGuard guard;
    unsigned char g[6];
    if (init_checks(gsi, g) < 0)
        return -1;
    if (grps == nullptr || num_grps == 0) {
        t->errmsg(TAVO::ENOTVAL, "grp not specified");
        return -1;
    }
    if (init_wildcard(sport, dport, g) < 0)
        return -1;
    m_grps = new (std::nothrow) PGMListenGrpIface[num_grps];
    Joined* joins = new (std::nothrow) Joined[num_grps];
    if (m_grps == nullptr || joins == nullptr) {
        delete[] joins;
        undo_init();
        t->errmsg(TAVO::EMEM, "PGMListenGrpIface no memory");
        return -1;
    }
    m_num_grps = num_grps;
    m_rparams.grp = grps[0].grp;
    for (unsigned int i = 0; i < num_grps; ++i) {
        if (i == 0 && grps[i].grp == 0) {
            t->errmsg(TAVO::ENOTVAL, "grp not specified");
        } else if (!is_multicast(grps[i].grp)) {
            t->errmsg(TAVO::ENOTVAL, "grp must be an IP multicast address");
        } else {
            m_grps[i] = grps[i];
            joins[i] = Joined{grps[i].grp, grps[i].iface, 0};
            continue;
        }
        delete[] joins;
        undo_init();
        return -1;
    }
    const int r = register_and_join(joins, num_grps);
    delete[] joins;
    if (r < 0) {
        undo_init();
        return -1;
    }
    m_inited = 1;
    return 0;
}

// All or nothing: on any failure the memberships taken so far are dropped
// and the registration undone, so a listener whose init failed is never
// offered a packet and holds nothing of the registry.
int PGMListener::register_and_join(const Joined* joins, unsigned int n) {
    PGM* reg = PGM::current();
    Joined* kept = new (std::nothrow) Joined[n];
    if (kept == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMListener joins");
        return -1;
    }
    if (reg->register_listener(this) < 0) {
        delete[] kept;
        return -1;
    }
    for (unsigned int i = 0; i < n; ++i) {
        if (reg->net().add_group(joins[i].grp, joins[i].iface, joins[i].src) < 0) {
            ErrorKeeper keep;
            while (i-- > 0)
                reg->net().drop_group(joins[i].grp, joins[i].iface, joins[i].src);
            reg->deregister_listener(this);
            delete[] kept;
            return -1;
        }
        kept[i] = joins[i];
    }
    m_joined = kept;
    m_num_joined = n;
    m_registered = 1;
    m_epoch = reg->epoch();
    return 0;
}

void PGMListener::undo_init() {
    delete m_wildcard_tsi;
    m_wildcard_tsi = nullptr;
    delete[] m_grps;
    m_grps = nullptr;
    m_num_grps = 0;
}

void PGMListener::leave_groups() {
    if (PGM* reg = registry_of(m_epoch)) {
        for (unsigned int i = 0; i < m_num_joined; ++i)
            reg->net().drop_group(m_joined[i].grp, m_joined[i].iface, m_joined[i].src);
    }
    delete[] m_joined;
    m_joined = nullptr;
    m_num_joined = 0;
}

// ---- packets ----

// A session starts on any group this listener joined (the multi-group form
// joins several), from the accepted source of a source-specific join.
int PGMListener::accepts_group(unsigned int dst) const {
    for (unsigned int i = 0; i < m_num_joined; ++i)
        if (m_joined[i].grp == dst)
            return 1;
    return 0;
}

int PGMListener::accepts(const pgm_t* hdr, unsigned int src, unsigned int dst, const PGMTSI& tsi) const {
    if (hdr->type != PGM_SPM && hdr->type != PGM_ODATA)
        return 0;
    if (!accepts_group(dst))
        return 0;
    const unsigned int grp_src = m_num_joined > 0 ? m_joined[0].src : 0;
    if (grp_src != 0 && grp_src != src)
        return 0;
    if (m_wildcard_tsi == nullptr || !m_wildcard_tsi->wildcard_check(hdr))
        return 0;
    for (const PGMListenIgnore* n = m_ignore_head; n != nullptr; n = n->m_next)
        if (PGMTSI::compare(*n->m_tsi, tsi) == 0)
            return 0;
    return 1;
}

// The processor (or the application inside a callback) may destroy this
// listener: nothing here touches `this` after the call; the steps that do
// (create_session, expire_session) open a frame on it and ask that.
int PGMListener::process_pgm_pckt(PGMBuffer* buff, unsigned int src, unsigned int dst) {
    if (!m_inited || buff == nullptr || buff->pgmlen() < PGM_HDR_LEN)
        return 0;
    const pgm_t* hdr = reinterpret_cast<const pgm_t*>(buff->pgmptr());
    PGMTSI tsi;
    if (hdr->type == PGM_NAK || hdr->type == PGM_SPMR)
        tsi.fill_with_port_swap(hdr);
    else
        tsi.fill(hdr);

    PGMFECRecvProc* proc = static_cast<PGMFECRecvProc*>(const_cast<void*>(m_tsi_map.defined(tsi)));
    if (proc != nullptr)
        return proc->process_pckt(buff, src);
    if (accepts(hdr, src, dst, tsi))
        return admit(buff, src, tsi);
    return 0;
}

// A refused session leaves nothing behind and counts nothing: the TSI and
// processor are freed, and the next SPM of the TSI asks again. The early
// packets (references taken over, released on return) go to the new
// session before buff.
int PGMListener::create_session(PGMBuffer* buff, unsigned int src, const PGMTSI& tsi, PGMBufRef* early,
                                unsigned int num_early, unsigned int early_src) {
    TAVO* t = TAVO::instance();
    PGMTSI* own = new (std::nothrow) PGMTSI(tsi);
    PGMFECRecvProc* proc = new (std::nothrow) PGMFECRecvProc;
    if (own == nullptr || proc == nullptr) {
        delete own;
        delete proc;
        t->errmsg(TAVO::EMEM, "PGMConn::PGMTSI or PGMRecvProc");
        return -1;
    }
    TAVODefer::Frame self(m_defer);
    PGMReceiver* conn = create_receiver(tsi);
    if (conn == nullptr || !self.alive()) {
        delete own;
        delete proc;
        TAVO_TRACE(0x200, "PGMListener %p: session refused\n", static_cast<void*>(this));
        return 0;
    }
    if (m_tsi_map.define(*own, proc) < 0) {
        delete own;
        delete proc;
        conn->listener_destruction();
        return -1;
    }
    conn->m_recvproc = proc;
    conn->m_listener = this;
    // From here the processor owns `own` (the map's key).
    PGM* reg = registry_of(m_epoch);
    if (proc->open(conn, own, m_rparams, reg != nullptr ? reg->context() : PGMContextRef()) < 0) {
        ErrorKeeper keep;
        m_tsi_map.undefine(tsi);
        conn->listener_close();
        proc->detach();
        delete proc;
        conn->listener_destruction();
        return -1;
    }
    if (reg != nullptr) {
        ++reg->stats().total_receivers;
        ++reg->stats().active_receivers;
    }
    if (m_blocked)
        proc->conn_blocked();
    arm_sweep();
    // A callback may close the session (or destroy the listener) midway:
    // the rest is dropped then.
    TAVODefer::Frame session(proc->defer());
    for (unsigned int i = 0; i < num_early; ++i) {
        if (!self.alive() || !session.alive())
            return 0;
        if (proc->process_pckt(early[i].get(), early_src) < 0)
            return -1;
    }
    if (!self.alive() || !session.alive())
        return 0;
    return proc->process_pckt(buff, src);
}

// ---- sessions ----

void PGMListener::dispose(PGMFECRecvProc* proc) { proc->destroy(); }

void PGMListener::count_session_end() {
    if (PGM* reg = registry_of(m_epoch))
        --reg->stats().active_receivers;
}

int PGMListener::ignore(const PGMTSI& tsi) {
    if (tsi.wildcard_gsi())
        return 0;
    TAVOLockGuard guard;
    PGMListenIgnore* n = new (std::nothrow) PGMListenIgnore;
    PGMTSI* copy = new (std::nothrow) PGMTSI(tsi);
    if (n == nullptr || copy == nullptr) {
        delete n;
        delete copy;
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMTSI or PGMListenIgnore");
        return -1;
    }
    n->m_tsi = copy;
    n->m_next = m_ignore_head;
    m_ignore_head = n;
    return 0;
}

// Everything under the lock, so no timer of the processor runs while it is
// taken apart; a processor that is running (the receiver was deleted inside
// its own callback) is detached now and freed once that call has returned.
int PGMListener::close(const PGMTSI& tsi) {
    TAVOLockGuard guard;
    PGMFECRecvProc* proc = static_cast<PGMFECRecvProc*>(const_cast<void*>(m_tsi_map.undefine(tsi)));
    if (proc == nullptr)
        return 0;
    if (PGMReceiver* conn = proc->get_conn())
        conn->listener_close();
    proc->detach();
    count_session_end();
    dispose(proc);
    return 0;
}

int PGMListener::conn_blocked() {
    TAVOLockGuard guard;
    m_blocked = 1;
    PGMTSIMapIter it(m_tsi_map);
    for (it.first(); !it.done(); it.next())
        static_cast<PGMFECRecvProc*>(const_cast<void*>(it.current_value()))->conn_blocked();
    return 0;
}

int PGMListener::conn_unblocked() {
    TAVOLockGuard guard;
    m_blocked = 0;
    int r = 0;
    PGMTSIMapIter it(m_tsi_map);
    for (it.first(); !it.done(); it.next())
        if (static_cast<PGMFECRecvProc*>(const_cast<void*>(it.current_value()))->conn_unblocked() < 0)
            r = -1;
    return r;
}

PGMReceiver* PGMListener::receiver(const PGMTSI& tsi) {
    TAVOLockGuard guard;
    const PGMFECRecvProc* proc = static_cast<const PGMFECRecvProc*>(m_tsi_map.defined(tsi));
    return proc != nullptr ? proc->get_conn() : nullptr;
}

int PGMListener::error() { return TAVO::instance()->error(); }

const char* PGMListener::errmsg() { return TAVO::instance()->errmsg(); }
