// PGMDeliveryCtl: ordered and unordered delivery, loss notices, start point, pause and resume.
#include "pgmdelvc.h"

#include <algorithm>
#include <new>

#include "pgmbuff.h"
#include "pgmrecvr.h"
#include "pgmsqn.h"
#include "tavo.h"
#include "tavodbug.h"

PGMBuffer* PGMDeliveryCtl::nak_buff = nullptr;
PGMBuffer* PGMDeliveryCtl::skip_buff = nullptr;

namespace {

// A delivery the application refused is offered again after this delay, so
// an ordered session does not stall on it until the next resume.
const unsigned int RETRY_MSEC = 100;
const unsigned int RESUME_MSEC = 1;

struct Held {
    uint32_t sqn;
    PGMBuffer* buff;
};

} // namespace

PGMDeliveryCtl::PGMDeliveryCtl()
    : m_conn(nullptr),
      m_order(1),
      m_store(100),
      m_tsi(nullptr),
      m_rxw_lead(0),
      m_first_data(1),
      m_del_sqn(0),
      m_conn_throttled(0),
      m_update_id(-1),
      m_start_sqn(0),
      m_pre_start_expected(0),
      m_pre_start_done(0),
      m_stats(),
      m_in_callback(0),
      m_start_set(0) {
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMDeliveryCtl", static_cast<void*>(this));
}

// The store's destructor releases the references it still holds (stored
// losses hold a sentinel reference each). A pending update timer must not
// fire on a destroyed session.
PGMDeliveryCtl::~PGMDeliveryCtl() {
    if (m_update_id != -1)
        cancel(m_update_id, nullptr);
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMDeliveryCtl", static_cast<void*>(this));
}

int PGMDeliveryCtl::open(PGMReceiver* conn, const PGMTSI* tsi, int order) {
    if (nak_buff == nullptr) {
        nak_buff = PGMBuffer::alloc(1);
        if (nak_buff == nullptr)
            return -1;
    }
    if (skip_buff == nullptr) {
        skip_buff = PGMBuffer::alloc(1);
        if (skip_buff == nullptr)
            return -1;
    }
    m_conn = conn;
    m_tsi = tsi;
    m_order = order ? 1 : 0;
    m_stats = pgmdelvc_stats_t();
    return 0;
}

void PGMDeliveryCtl::start_sqn(uint32_t s) {
    m_del_sqn = m_start_sqn = s;
    m_start_set = 1;
}

void PGMDeliveryCtl::trail_sqn(uint32_t t) {
    // A trail after the start point expects nothing before it.
    const int32_t ahead = static_cast<int32_t>(m_start_sqn - t);
    if (ahead > 0)
        m_pre_start_expected += ahead;
    if (m_pre_start_expected == 0)
        m_pre_start_done = 1;
}

int PGMDeliveryCtl::nak_failed(uint32_t sqn) { return new_data(nak_buff, sqn); }

int PGMDeliveryCtl::new_data(PGMBuffer* buff, uint32_t sqn) {
    if (m_conn == nullptr || buff == nullptr)
        return 0; // detached (or never opened): nothing goes to the application
    if (!m_start_set)
        start_sqn(sqn); // a processor that never set a start point starts at its first message
    if (sqn_before(sqn, m_start_sqn)) {
        // Before the start: counted off while expected, never delivered.
        if (!m_pre_start_done) {
            if (--m_pre_start_expected == 0)
                m_pre_start_done = 1;
        } else {
            ++m_stats.duplicates;
        }
        return 0;
    }
    if (m_first_data || sqn_after(sqn, m_rxw_lead)) {
        m_rxw_lead = sqn;
        m_first_data = 0;
    }
    // Ordered mode has delivered (or reported lost) everything below
    // m_del_sqn: a late repair or a rebuild after a failed NAK is a copy.
    if (m_order && sqn_before(sqn, m_del_sqn)) {
        ++m_stats.duplicates;
        return 0;
    }
    if (!m_conn_throttled && (!m_order || sqn == m_del_sqn)) {
        if (m_store.size() > 0) {
            if (hold(buff, sqn) < 0)
                return -1;
            return update();
        }
        if (deliver(buff, sqn) == 0) {
            m_del_sqn = sqn + 1;
            return 0;
        }
        if (m_conn == nullptr)
            return 0; // the receiver went away inside its callback
        schedule_retry();
    }
    return hold(buff, sqn);
}

int PGMDeliveryCtl::hold(PGMBuffer* buff, uint32_t sqn) {
    PGMBuffer* old = m_store.defined(sqn);
    if (old != nullptr) {
        if (old != nak_buff || buff == nak_buff) {
            ++m_stats.duplicates;
            return 0;
        }
        // Data that arrives after its loss was declared but before the
        // notice went out is better than the notice.
        m_store.undefine(sqn);
    }
    if (m_store.define(sqn, PGMBufRef::share(buff)) < 0)
        return -1;
    if (!m_order && old == nullptr)
        m_held_sqns.push_back(sqn);
    return 0;
}

int PGMDeliveryCtl::deliver(PGMBuffer* buff, uint32_t sqn) {
    if (m_conn == nullptr)
        return -1;
    if (buff == skip_buff)
        return 0;
    const bool loss = buff == nak_buff;
    const uint32_t bytes = loss ? 0 : buff->rlen();
    // Counted before the call so the application sees its own message in the
    // statistics; a refusal is taken back below (it is offered again).
    if (loss) {
        ++m_stats.nak_fails_delivered;
    } else {
        ++m_stats.msgs_delivered;
        m_stats.bytes_delivered += bytes;
    }
    TAVO_TRACE(0x200, "PGMDeliveryCtl %p deliver %x%s\n", static_cast<void*>(this), sqn, loss ? " (lost)" : "");
    ++m_in_callback;
    const int r = loss ? m_conn->nak_failed(m_tsi, sqn) : m_conn->deliver(m_tsi, buff, sqn);
    --m_in_callback;
    if (r == -2) {
        m_conn_throttled = 1;
        return 0;
    }
    if (r == -1) {
        if (loss) {
            --m_stats.nak_fails_delivered;
        } else {
            --m_stats.msgs_delivered;
            m_stats.bytes_delivered -= bytes;
        }
        return -1;
    }
    return 0;
}

int PGMDeliveryCtl::update() {
    if (m_conn_throttled || m_conn == nullptr)
        return 0;
    return m_order ? update_ordered() : update_unordered();
}

// Delivers the consecutive run held from m_del_sqn. A refused message is put
// back under its number and offered again by the retry timer.
int PGMDeliveryCtl::update_ordered() {
    while (!m_conn_throttled && m_conn != nullptr && m_store.size() > 0 &&
           !sqn_after(m_del_sqn, m_rxw_lead)) {
        const uint32_t s = m_del_sqn;
        PGMBufRef b = m_store.undefine(s);
        if (!b)
            break;
        if (deliver(b.get(), s) < 0) {
            int r = 0;
            if (m_conn != nullptr) {
                r = m_store.define(s, std::move(b));
                schedule_retry();
            }
            return r;
        }
        m_del_sqn = s + 1;
    }
    return 0;
}

// Unordered mode holds messages only while paused or after a refusal; they go
// out in sequence order whatever their number relative to m_del_sqn. Every
// held number is at or before m_rxw_lead, so the distance behind the lead
// orders them.
int PGMDeliveryCtl::update_unordered() {
    std::vector<uint32_t> todo;
    todo.swap(m_held_sqns);
    const uint32_t lead = m_rxw_lead;
    std::sort(todo.begin(), todo.end(),
              [lead](uint32_t a, uint32_t b) { return lead - a > lead - b; });
    size_t i = 0;
    int r = 0;
    for (; i < todo.size(); ++i) {
        if (m_conn_throttled || m_conn == nullptr)
            break;
        const uint32_t s = todo[i];
        PGMBufRef b = m_store.undefine(s);
        if (!b)
            continue;
        if (deliver(b.get(), s) < 0) {
            if (m_conn != nullptr) {
                r = m_store.define(s, std::move(b));
                schedule_retry();
            }
            break;
        }
        m_del_sqn = s + 1;
    }
    if (m_conn == nullptr)
        return 0; // detached inside a callback: the store is already empty
    // What is still held stays listed, in order, for the next update.
    for (; i < todo.size(); ++i)
        if (m_store.defined(todo[i]) != nullptr)
            m_held_sqns.push_back(todo[i]);
    return r;
}

void PGMDeliveryCtl::schedule_retry() {
    if (m_update_id != -1)
        return;
    m_update_id = schedule(UPDATE_TIMER, nullptr, RETRY_MSEC);
    if (m_update_id < 0)
        m_update_id = -1;
}

int PGMDeliveryCtl::conn_unblocked() {
    m_conn_throttled = 0;
    if (m_update_id != -1)
        return 0;
    m_update_id = schedule(UPDATE_TIMER, nullptr, RESUME_MSEC);
    if (m_update_id < 0) {
        m_update_id = -1;
        return -1;
    }
    return 0;
}

int PGMDeliveryCtl::handle_timeout(int type, const void*) {
    if (type != UPDATE_TIMER) {
        TAVO::instance()->errmsgf(TAVO::EOP, "PGMDeliveryCtl: unknown timer %d\n", type);
        return -1;
    }
    m_update_id = -1;
    if (m_owner == nullptr) {
        update();
        return 0;
    }
    TAVODefer::Frame frame(*m_owner);
    update();
    return 0;
}

void PGMDeliveryCtl::detach() {
    m_conn = nullptr;
    if (m_update_id != -1) {
        cancel(m_update_id, nullptr);
        m_update_id = -1;
    }
    release_all();
}

void PGMDeliveryCtl::release_all() {
    while (m_store.undefine_any_one()) {
    }
    m_held_sqns.clear();
}
