// Admission of outgoing packets: the ordered admission queue and the send processor's token bucket.
#include <new>

#include "pfblock.h"
#include "pfsproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmsqn.h"
#include "pgmtunl.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavotmhp.h"

namespace {

const int AQ_EMPTY_PRI = static_cast<int>(0xEFFFFFFFu);

bool is_odata_data(PGMBuffer* b) {
    pgm_t* h = *b;
    return h->type == PGM_ODATA && (h->opts & PGM_OPT_PARITY) == 0;
}

int pckt_pri(PGMBuffer* b) {
    switch (static_cast<pgm_t*>(*b)->type) {
    case PGM_NCF: return PGM_AQ_PRI_NCF;
    case PGM_SPM: return PGM_AQ_PRI_SPM;
    case PGM_RDATA: return PGM_AQ_PRI_RDATA;
    default: return PGM_AQ_PRI_ODATA;
    }
}

unsigned int pckt_sqn(PGMBuffer* b) {
    uint8_t type = static_cast<pgm_t*>(*b)->type;
    if (type == PGM_SPM)
        return static_cast<pgm_spm_t*>(*b)->sqn.get();
    if (type == PGM_ODATA || type == PGM_RDATA)
        return static_cast<pgm_data_t*>(*b)->sqn.get();
    return 0;
}

} // namespace

// ---------------------------------------------------------------- PGMFECAQ

PGMFECAQ::PGMFECAQ() : m_sz(0), m_num_odata(0) {
    m_head.m_pri = m_tail.m_pri = AQ_EMPTY_PRI;
    m_head.m_sqn = m_tail.m_sqn = 0;
    m_head.m_next = &m_tail;
    m_head.m_prev = nullptr;
    m_tail.m_next = nullptr;
    m_tail.m_prev = &m_head;
}

PGMFECAQ::~PGMFECAQ() {
    TAVO_ASSERT(m_sz == 0);
    // Should the assertion be compiled out, do not leak the nodes.
    while (m_sz > 0)
        dequeue();
}

int PGMFECAQ::enqueue(PGMOutPacket&& pkt, int pri, unsigned int sqn) {
    PGMFECAQNode* n = new (std::nothrow) PGMFECAQNode{pri, sqn, PGMOutPacket(), nullptr, nullptr};
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMFECAQNode");
        return -1;
    }
    n->m_pkt = std::move(pkt);
    if (is_odata_data(n->m_pkt.get()))
        ++m_num_odata;
    // From the back: stop at the first node that goes before or with the new
    // one, so equal keys keep their arrival order. Nodes of lower priority
    // are all behind the last node of this or a higher priority: start there.
    const bool known = pri >= 0 && pri < PRIS;
    PGMFECAQNode* at = m_tail.m_prev;
    if (known) {
        at = &m_head;
        for (int p = pri; p >= 0; --p)
            if (m_last[p] != nullptr) {
                at = m_last[p];
                break;
            }
    }
    while (at != &m_head && (at->m_pri > pri || (at->m_pri == pri && sqn_before(sqn, at->m_sqn))))
        at = at->m_prev;
    n->m_prev = at;
    n->m_next = at->m_next;
    at->m_next->m_prev = n;
    at->m_next = n;
    if (known && n->m_next->m_pri != pri)
        m_last[pri] = n;
    ++m_sz;
    return 0;
}

PGMOutPacket PGMFECAQ::unlink(PGMFECAQNode* n) {
    if (n->m_pri >= 0 && n->m_pri < PRIS && m_last[n->m_pri] == n)
        m_last[n->m_pri] = n->m_prev->m_pri == n->m_pri ? n->m_prev : nullptr;
    n->m_prev->m_next = n->m_next;
    n->m_next->m_prev = n->m_prev;
    --m_sz;
    if (is_odata_data(n->m_pkt.get()))
        --m_num_odata;
    PGMOutPacket pkt(std::move(n->m_pkt));
    delete n;
    return pkt;
}

PGMOutPacket PGMFECAQ::dequeue() {
    if (m_sz == 0)
        return PGMOutPacket();
    return unlink(m_head.m_next);
}

PGMBuffer* PGMFECAQ::front() const { return m_sz == 0 ? nullptr : m_head.m_next->m_pkt.get(); }
int PGMFECAQ::front_pri() const { return m_sz == 0 ? AQ_EMPTY_PRI : m_head.m_next->m_pri; }
unsigned int PGMFECAQ::front_sqn() const { return m_sz == 0 ? 0 : m_head.m_next->m_sqn; }

unsigned int PGMFECAQ::purge(int (*drop)(PGMBuffer*, void*), void (*done)(PGMBuffer*, void*), void* ctx) {
    unsigned int n = 0;
    PGMFECAQNode* at = m_head.m_next;
    while (at != &m_tail) {
        PGMFECAQNode* next = at->m_next;
        if (drop(at->m_pkt.get(), ctx)) {
            PGMOutPacket pkt = unlink(at);
            done(pkt.get(), ctx);
            ++n;
        }
        at = next;
    }
    return n;
}

// ---------------------------------------------------------------- token bucket

unsigned int PGMFECSendProc::aq_token_cap() const {
    // One tick's increment plus one largest packet (data with the PGMCC
    // option, variable-length trailer and parity group option, IP and UDP or
    // Router Alert overhead): what is left over from the last tick (less than
    // a packet) is kept, so the bucket neither loses credit nor lets a packet
    // larger than the increment wait for ever. The framework fires timers up
    // to 10 ms early and passes of a busy loop come late by as much, so ticks
    // shorter than 10 ms are not kept apart: the burst allowance is at least
    // 10 ms of the rate. The long-run rate is set by the refill alone.
    const unsigned int cps = m_params.admit_cps == 0 ? 1 : m_params.admit_cps;
    uint64_t tick = m_aq_bucket.incr();
    uint64_t per_10ms = static_cast<uint64_t>(m_aq_bucket.incr()) * cps / 100;
    if (per_10ms > tick)
        tick = per_10ms;
    uint64_t cap = tick + m_params.mtu + 48 + 32;
    return cap > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(cap);
}

// ---------------------------------------------------------------- admission

// The order key of a packet in the admission queue. A parity packet's own
// number is its group's first number plus its parity index, which would
// place it among (ahead of) its group's data still waiting; it is keyed by
// its group's last number instead, so the wire order of a group is its data
// and then its parity (ties keep arrival order). A receiver can then settle
// the group with the parity as soon as it comes, instead of rebuilding data
// that is still on its way.
unsigned int PGMFECSendProc::queue_key(PGMBuffer* buff) const {
    const unsigned int sqn = pckt_sqn(buff);
    pgm_t* h = *buff;
    const unsigned int tgsz = m_params.fec_tgsz;
    if ((h->type == PGM_ODATA || h->type == PGM_RDATA) && (h->opts & PGM_OPT_PARITY) && tgsz > 0)
        return sqn - sqn % tgsz + (tgsz - 1);
    return sqn;
}

int PGMFECSendProc::queue_packet(PGMOutPacket pkt, unsigned int len, int pri, unsigned int sqn) {
    if (m_aq.enqueue(std::move(pkt), pri, sqn) < 0) {
        // The queue never took it (its hold ends here): undo what send_now
        // would have undone (a parity repair counts as queued in its block).
        pgm_t* h = *pkt.get();
        if (h->type == PGM_RDATA && (h->opts & PGM_OPT_PARITY) && m_params.fec_tgsz > 0) {
            PGMFECBlock* blk = m_store.defined(sqn / m_params.fec_tgsz);
            if (blk != nullptr && blk->in_aq() > 0)
                blk->in_aq(blk->in_aq() - 1);
        }
        return -1;
    }
    m_stats.bytes_admit += len;
    m_stats.msgs_admit += 1;
    TAVO_TRACE(0x40, "send_rate %p queued len %u pri %d que_sz %u\n", (void*)this, len, pri, m_aq.size());
    return 0;
}

int PGMFECSendProc::send_rate(PGMOutPacket pkt) {
    TAVO_ASSERT(pkt);
    if (m_tunl != nullptr)
        return send_tunnelled(std::move(pkt));
    PGMBuffer* buff = pkt.get();
    m_aq_bucket.refill(aq_token_cap());
    const unsigned int len = buff->iplen();
    const int pri = pckt_pri(buff);
    const unsigned int sqn = queue_key(buff);
    bool now = false;
    bool held = m_params.adv_data == 1 && m_adv_data_stop && is_odata_data(buff);
    if (!held && len <= m_aq_bucket.tokens()) {
        if (m_aq.size() == 0)
            now = true;
        else if (pri < m_aq.front_pri())
            now = true;
        else if (pri == m_aq.front_pri() && sqn_before(sqn, m_aq.front_sqn()))
            now = true;
    }
    int rc = 0;
    if (now) {
        m_aq_bucket.take(len);
        TAVO_TRACE(0x40, "send_rate %p now len %u tokens %u\n", (void*)this, len, m_aq_bucket.tokens());
        rc = send_now(std::move(pkt), 1);
    } else if (queue_packet(std::move(pkt), len, pri, sqn) < 0) {
        return -1;
    }
    if (m_admit_id == -1) {
        m_admit_id = schedule(SEND_TMR_ADMIT, nullptr, m_admit_tmo);
        if (m_admit_id < 0) {
            m_admit_id = -1;
            return -1;
        }
    }
    return rc;
}

int PGMFECSendProc::handle_admit_timer() {
    TAVO_ASSERT(m_admit_id != -1);
    m_admit_id = -1;
    m_aq_bucket.refill(aq_token_cap());
    const unsigned int start_sz = m_aq.size();
    bool held = false;
    while (m_aq.size() > 0) {
        PGMBuffer* front = m_aq.front();
        if (m_params.adv_data == 1 && m_adv_data_stop && is_odata_data(front)) {
            held = true;
            break;
        }
        if (!m_aq_bucket.take(front->iplen()))
            break;
        m_stats.bytes_admit -= front->iplen();
        m_stats.msgs_admit -= 1;
        if (send_now(m_aq.dequeue(), 1) < 0)
            return -1;
    }
    if (m_aq.size() > 0 || start_sz > 0) {
        // A packet sent above may have restarted the timer already (an SPM
        // goes through send_rate): a second one would be lost track of.
        if (m_admit_id == -1) {
            m_admit_id = schedule(SEND_TMR_ADMIT, nullptr, m_admit_tmo);
            if (m_admit_id < 0) {
                m_admit_id = -1;
                return -1;
            }
        }
        // Tokens do not pile up while data is held back.
        if (held)
            m_aq_bucket.clamp(m_aq_bucket.incr());
    } else {
        m_aq_bucket.clamp(m_aq_bucket.incr());
    }
    if (m_conn == nullptr) {
        if (ready_to_go())
            self_destruct();
        return 0;
    }
    // Last: the application may delete its sender (and so this processor)
    // inside wakeup; the frame on the processor defers that deletion until we return.
    if (m_conn_susp.load() && m_aq.size() < m_params.admit_lwm)
        resume_sender();
    return 0;
}

int PGMFECSendProc::handle_pp_admit_timer() {
    TAVO_ASSERT(m_pparity.admit_id != -1);
    m_pparity.admit_id = -1;
    if (m_pparity.aq == nullptr)
        return 0;
    m_pparity.bucket.refill(std::max(m_pparity.bucket.incr(), aq_token_cap()));
    const unsigned int start_sz = m_pparity.aq->size();
    while (m_pparity.aq->size() > 0 && m_pparity.bucket.take(m_pparity.aq->front()->iplen())) {
        if (send_now(m_pparity.aq->dequeue(), 1) < 0)
            return -1;
    }
    if (m_pparity.aq->size() > 0 || start_sz > 0) {
        m_pparity.admit_id = schedule(SEND_TMR_PP_ADMIT, nullptr, m_admit_tmo);
        if (m_pparity.admit_id < 0) {
            m_pparity.admit_id = -1;
            return -1;
        }
    } else {
        m_pparity.bucket.clamp(m_pparity.bucket.incr());
    }
    return 0;
}

// ---------------------------------------------------------------- purge

namespace {

struct purge_ctx_t {
    PGMFECSendProc* proc;
    PGMFECBlock* blk;
    int counted;    // the queue keeps admission statistics
};

int purge_drop(PGMBuffer* b, void* ctx) {
    purge_ctx_t* c = static_cast<purge_ctx_t*>(ctx);
    pgm_t* h = *b;
    if (h->type != PGM_ODATA && h->type != PGM_RDATA)
        return 0;
    unsigned int tgsz = c->blk->tgsz();
    return static_cast<pgm_data_t*>(*b)->sqn.get() / tgsz == c->blk->blknum();
}

} // namespace

void PGMFECSendProc::purge_done(PGMBuffer* b, void* ctx) {
    purge_ctx_t* c = static_cast<purge_ctx_t*>(ctx);
    if (c->counted) {
        c->proc->m_stats.bytes_admit -= b->iplen();
        c->proc->m_stats.msgs_admit -= 1;
    }
    // The queue drops its hold afterwards: a selective repair's extra
    // reference, a parity packet's only one; a queued ODATA holds none.
    pgm_t* h = *b;
    unsigned int sqn = static_cast<pgm_data_t*>(*b)->sqn.get();
    if ((h->opts & PGM_OPT_PARITY) == 0 && c->blk->buffer(sqn) == b)
        b->in_aq(0);
}

void PGMFECSendProc::purge_block(PGMFECBlock* blk) {
    purge_ctx_t c{this, blk, 1};
    unsigned int n = m_aq.purge(purge_drop, purge_done, &c);
    if (m_pparity.aq != nullptr) {
        c.counted = 0;
        n += m_pparity.aq->purge(purge_drop, purge_done, &c);
    }
    if (n > 0)
        TAVO_TRACE(0x80, "%p purged %u queued packets of blk %x\n", (void*)this, n, blk->blknum());
}

// With a tunnel there is no token limit: packets go straight to the stream
// unless it is blocked (not connected, or a datagram still pending), and
// then wait in the admission queue in its usual order.
int PGMFECSendProc::send_tunnelled(PGMOutPacket pkt) {
    // What waits goes first: a hold of data may have ended since the last flush.
    if (m_aq.size() > 0 && !m_tunl->blocked() && flush_aq_to_tunnel() < 0)
        return -1;
    PGMBuffer* buff = pkt.get();
    bool held = m_params.adv_data == 1 && m_adv_data_stop && is_odata_data(buff);
    if (!held && m_aq.size() == 0 && !m_tunl->blocked())
        return send_now(std::move(pkt), 1);
    TAVO_TRACE(0x40, "tunnel queue(%x) %p\n", m_aq.size(), (void*)buff);
    return queue_packet(std::move(pkt), buff->iplen(), pckt_pri(buff), queue_key(buff));
}
