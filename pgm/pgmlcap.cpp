// PGMListener: bounded state for unknown sources: session caps, pending sessions and expiry.
#include <vector>

#include "pfrproc.h"
#include "pgm.h"
#include "pgmlistn.h"
#include "pgmlpend.h"
#include "pgmrecvr.h"
#include "tavo.h"
#include "tavotmhp.h"

namespace {

// Seconds between two "sessions refused" log lines of one listener.
const unsigned int kRefusedLogGap = 10;

PGM* registry_at(unsigned int epoch) {
    PGM* p = PGM::current();
    return (p != nullptr && epoch != 0 && p->epoch() == epoch) ? p : nullptr;
}

} // namespace

// The listener's once-a-second timer, armed only while it holds a session
// or a pending entry.
class PGMListenerSweep final : public TAVOHandler {
public:
    explicit PGMListenerSweep(PGMListener* listener) : m_listener(listener) {}
    ~PGMListenerSweep() { cancel(); }

    void arm() {
        if (m_id == -1) {
            m_id = schedule(1, nullptr, 1000);
            if (m_id < 0)
                m_id = -1;
        }
    }

    // The sweep may destroy the listener, and this object with it: nothing
    // of `this` is touched after it.
    int handle_timeout(int, const void*) override {
        m_id = -1;
        m_listener->sweep();
        return 0;
    }

private:
    PGMListener* m_listener;
    int m_id = -1;
};

int PGMListener::admit(PGMBuffer* buff, unsigned int src, const PGMTSI& tsi) {
    uint8_t* pkt = buff->pgmptr();
    const unsigned int len = buff->pgmlen();
    if (PGMFECRecvProc::usable_first_spm(pkt, len, m_rparams.fec_n)) {
        if (m_tsi_map.size() >= m_rparams.max_sessions) {
            refuse("session", m_rparams.max_sessions);
            return 0;
        }
        PGMBufRef early[PGMPendingSessions::MAX_PACKETS];
        unsigned int n = 0, early_src = 0;
        if (m_pending != nullptr && m_pending->take(tsi, early, n, early_src))
            count_pending(-1);
        return create_session(buff, src, tsi, early, n, early_src);
    }
    const int plausible = PGMFECRecvProc::plausible_odata(pkt, len);
    if (plausible < 0)
        if (PGM* reg = registry_at(m_epoch))
            reg->context()->count_drop(&pgm_global_stats_t::total_cksum_errs);
    if (plausible <= 0 || m_pending == nullptr)
        return 0;
    PGMPendingSessions::Entry* e = m_pending->find(tsi);
    if (e == nullptr) {
        if (m_tsi_map.size() >= m_rparams.max_sessions) {
            refuse("session", m_rparams.max_sessions);
            return 0;
        }
        if (m_pending->size() >= m_rparams.max_pending) {
            refuse("pending session", m_rparams.max_pending);
            return 0;
        }
        e = m_pending->add(tsi, src, TAVOTimers::current_sec());
        if (e == nullptr)
            return 0;
        count_pending(1);
        arm_sweep();
        // Ask for the SPM at once; the sweep repeats the request.
        if (m_rparams.send_naks)
            if (PGM* reg = registry_at(m_epoch))
                PGMFECRecvProc::send_spmr(reg->context(), m_rparams, tsi, src);
    }
    PGMPendingSessions::hold(*e, *buff);
    return 0;
}

void PGMListener::refuse(const char* what, unsigned int cap) {
    if (PGM* reg = registry_at(m_epoch))
        ++reg->stats().sessions_refused;
    ++m_refused;
    const unsigned int now = TAVOTimers::current_sec();
    if (m_refused_logged != 0 && now - m_refused_logged < kRefusedLogGap)
        return;
    TAVO::instance()->logf("PGM listener: %s cap %u reached, %u new sessions refused\n", what, cap, m_refused);
    m_refused = 0;
    m_refused_logged = now != 0 ? now : 1;
}

void PGMListener::count_pending(int delta) {
    if (PGM* reg = registry_at(m_epoch))
        reg->stats().pending_sessions += static_cast<uint32_t>(delta);
}

void PGMListener::arm_sweep() {
    if (m_sweep == nullptr)
        m_sweep = new (std::nothrow) PGMListenerSweep(this);
    if (m_sweep != nullptr)
        m_sweep->arm();
}

void PGMListener::delete_sweep() {
    delete m_sweep;
    m_sweep = nullptr;
}

void PGMListener::sweep() {
    TAVOLockGuard guard;
    const unsigned int now = TAVOTimers::current_sec();
    if (m_pending != nullptr) {
        const unsigned int n = m_pending->expire(now, m_rparams.pending_timeout);
        if (n > 0) {
            count_pending(-static_cast<int>(n));
            if (PGM* reg = registry_at(m_epoch))
                reg->stats().pending_expired += n;
        }
        request_spms(now);
    }
    TAVODefer::Frame frame(m_defer);
    expire_silent(now);
    if (!frame.alive())
        return;
    if (m_tsi_map.size() > 0 || (m_pending != nullptr && m_pending->size() > 0))
        arm_sweep();
}

// Each pending session asks again after 1, 3, 7, ... seconds.
void PGMListener::request_spms(unsigned int now) {
    PGM* reg = registry_at(m_epoch);
    if (reg == nullptr || !m_rparams.send_naks)
        return;
    PGMContextRef ctx = reg->context();
    m_pending->each([&](const PGMTSI& tsi, PGMPendingSessions::Entry& e) {
        if (static_cast<int>(now - e.spmr_at) < 0)
            return;
        e.spmr_at = now + e.spmr_gap;
        e.spmr_gap *= 2;
        PGMFECRecvProc::send_spmr(ctx, m_rparams, tsi, e.src);
    });
}

void PGMListener::expire_silent(unsigned int now) {
    std::vector<PGMTSI> due;
    PGMTSIMapIter it(m_tsi_map);
    for (it.first(); !it.done(); it.next()) {
        const PGMFECRecvProc* proc = static_cast<const PGMFECRecvProc*>(it.current_value());
        const unsigned int limit = proc->params().silence_timeout;
        if (limit != 0 && now - proc->statistics().last_activity >= limit)
            due.push_back(*it.current_tsi());
    }
    for (const PGMTSI& tsi : due)
        if (!expire_session(tsi))
            return;
}

bool PGMListener::expire_session(const PGMTSI& tsi) {
    PGMFECRecvProc* proc = static_cast<PGMFECRecvProc*>(const_cast<void*>(m_tsi_map.defined(tsi)));
    if (proc == nullptr)
        return true;
    TAVODefer::Frame self(m_defer);
    TAVODefer::Frame session(proc->defer());
    proc->logf(3, "source silent for %u s: session closed\n", proc->params().silence_timeout);
    if (proc->expire() < 0)
        proc->log(2, "a loss notice failed while closing the session\n");
    if (!self.alive())
        return false;
    if (!session.alive())
        return true; // the application closed it inside a loss notice
    m_tsi_map.undefine(tsi);
    PGMReceiver* conn = proc->get_conn();
    if (conn != nullptr)
        conn->listener_close();
    proc->detach();
    count_session_end();
    if (PGM* reg = registry_at(m_epoch))
        ++reg->stats().sessions_expired;
    dispose(proc);
    if (conn != nullptr)
        conn->listener_destruction();
    return self.alive();
}
