// PGMReassembly: pieces into messages, loss attribution, limits on what incomplete messages hold.
#include "pgmreasm.h"

#include <string.h>

#include "pgmbuff.h"
#include "pgmdelvc.h"
#include "pgmopts.h"
#include "pgmsqn.h"
#include "tavodbug.h"

namespace {

// Received byte ranges a message may be split into; pieces arrive in order
// and repairs fill holes, so real traffic stays far below this.
const size_t MAX_RANGES = 128;

} // namespace

PGMReassembly::PGMReassembly(PGMDeliveryCtl& delvc)
    : m_delvc(delvc), m_max_apdu(65536), m_max_partial(4194304), m_trail(0), m_trail_known(false),
      m_seen_pieces(false), m_msgs_rcved(nullptr), m_stats() {}

PGMReassembly::~PGMReassembly() = default;

void PGMReassembly::limits(uint32_t max_apdu, uint32_t max_partial) {
    m_max_apdu = max_apdu;
    m_max_partial = max_partial;
}

int PGMReassembly::piece_of(PGMBuffer* buff, uint32_t sqn, pgm_opts_t& o) {
    if (!buff->parity())
        return pgm_data_fragment(buff->pgmptr(), buff->pgmlen(), o);
    // Rebuilt from parity: the parity packet's OPT_FRAGMENT now holds the
    // rebuilt values, zeros for a whole message of a group with pieces.
    const uint8_t* v = pgm_find_option(buff->pgmptr(), buff->pgmlen(), PGM_OPT_FRAGMENT);
    if (v == nullptr)
        return 0;
    o = pgm_opts_t();
    o.opt_frag_first = pgm_load32(v + 4);
    o.opt_frag_off = pgm_load32(v + 8);
    o.opt_frag_total = pgm_load32(v + 12);
    if (o.opt_frag_first == 0 && o.opt_frag_off == 0 && o.opt_frag_total == 0)
        return 0;
    return pgm_check_fragment(sqn, buff->rlen(), o, nullptr) < 0 ? -1 : 1;
}

int PGMReassembly::new_data(PGMBuffer* buff, uint32_t sqn) {
    pgm_opts_t o;
    switch (piece_of(buff, sqn, o)) {
    case 0:
        return m_delvc.new_data(buff, sqn);
    case 1:
        return piece(buff, sqn, o.opt_frag_first, o.opt_frag_off, o.opt_frag_total);
    default:
        // Rebuilt values that cannot be a piece: the number is lost.
        ++m_stats.frag_errs;
        return nak_failed(sqn);
    }
}

int PGMReassembly::piece(PGMBuffer* buff, uint32_t sqn, uint32_t first, uint32_t off, uint32_t total) {
    ++m_stats.frags_rcved;
    m_seen_pieces = true;
    Msg* m = find(first);
    if (m == nullptr) {
        // A message that starts behind the window or before delivery's start
        // point can never be completed (a late joiner's first pieces).
        const bool behind = (m_trail_known && sqn_before(first, m_trail)) ||
                            (m_delvc.start_known() && sqn_before(first, m_delvc.start_sqn()));
        if (total > m_max_apdu || behind)
            return drop(sqn);
        m = create(first, total);
        if (m == nullptr)
            return drop(sqn);
        if (!m->buff) {
            // Over the memory bound: the message is given up at once.
            ++m_stats.frag_errs;
            int rc = lose(*m);
            return (sqn != first && skip(sqn) < 0) ? -1 : rc;
        }
    }
    if (!sqn_before(sqn, m->max_sqn)) {
        m->max_sqn = sqn;
        m->max_end = off + buff->rlen();
    }
    if (off + buff->rlen() < total && buff->rlen() > m->full_len)
        m->full_len = buff->rlen();
    if (m->lost)
        return sqn == first ? 0 : skip(sqn);
    if (m->total != total || !fill(*m, buff, off)) {
        ++m_stats.frag_errs;
        int rc = lose(*m);
        return (sqn != first && skip(sqn) < 0) ? -1 : rc;
    }
    if (sqn != first && skip(sqn) < 0)
        return -1;
    if (m->got < m->total)
        return 0;
    PGMBufRef whole = std::move(m->buff);
    m_stats.partial_bytes -= m->total;
    ++m_stats.msgs_joined;
    if (m_msgs_rcved != nullptr)
        ++*m_msgs_rcved;
    erase(m);
    return m_delvc.new_data(whole.get(), first);
}

int PGMReassembly::nak_failed(uint32_t sqn) {
    Msg* m = owner(sqn);
    if (m == nullptr) {
        // A message by itself, or the first piece of one: reported under its
        // own number. Pieces of it that come later are skipped.
        if (m_seen_pieces && find(sqn) == nullptr) {
            Msg* r = create(sqn, 0);
            if (r != nullptr) {
                r->lost = true;
                r->first_done = true;
            }
        }
        return m_delvc.nak_failed(sqn);
    }
    if (sqn_after(sqn, m->max_sqn)) {
        m->max_sqn = sqn;
        m->max_end = 0;
    }
    int rc = m->lost ? 0 : lose(*m);
    if (sqn != m->first && skip(sqn) < 0)
        rc = -1;
    return rc;
}

int PGMReassembly::trail(uint32_t t) {
    m_trail = t;
    m_trail_known = true;
    int rc = 0;
    for (size_t i = 0; i < m_msgs.size();) {
        Msg& m = m_msgs[i];
        if (!sqn_before(last_sqn(m), t)) {
            ++i;
            continue;
        }
        // Every number the message can have lies behind the trail: nothing
        // more of it can come.
        if (!m.lost && lose(m) < 0)
            rc = -1;
        erase(&m);
    }
    return rc;
}

uint32_t PGMReassembly::last_sqn(const Msg& m) const {
    uint32_t hi = m.max_sqn;
    if (m.full_len > 0 && m.total > 0) {
        // Senders cut a message into equal pieces but the last: that fixes its count.
        const uint32_t est = m.first + (m.total + m.full_len - 1) / m.full_len - 1;
        if (sqn_after(est, hi))
            hi = est;
    } else if (m.max_end != 0 && m.max_end < m.total) {
        hi = m.max_sqn + 1;
    }
    return hi;
}

PGMReassembly::Msg* PGMReassembly::owner(uint32_t sqn) {
    Msg* best = nullptr;
    for (Msg& m : m_msgs) {
        if (sqn_before(sqn, m.first) || sqn_after(sqn, last_sqn(m)))
            continue;
        if (best == nullptr || sqn_after(m.first, best->first))
            best = &m;
    }
    return best;
}

PGMReassembly::Msg* PGMReassembly::find(uint32_t first) {
    for (Msg& m : m_msgs)
        if (m.first == first)
            return &m;
    return nullptr;
}

PGMReassembly::Msg* PGMReassembly::create(uint32_t first, uint32_t total) {
    if (m_msgs.size() >= MAX_TRACKED)
        prune();
    if (m_msgs.size() >= MAX_TRACKED)
        return nullptr;
    Msg m = Msg();
    m.first = first;
    m.total = total;
    m.max_sqn = first;
    if (total > 0 && static_cast<uint64_t>(m_stats.partial_bytes) + total <= m_max_partial) {
        m.buff = PGMBufRef(PGMBuffer::alloc(total));
        if (m.buff) {
            m.buff->rptr(m.buff->store());
            m.buff->rlen(total);
            m_stats.partial_bytes += total;
        }
    }
    m_msgs.push_back(std::move(m));
    return &m_msgs.back();
}

bool PGMReassembly::fill(Msg& m, const PGMBuffer* buff, uint32_t off) {
    const uint32_t len = buff->rlen();
    if (len == 0 || off > m.total || len > m.total - off)
        return false;
    const uint32_t end = off + len;
    size_t i = 0;
    while (i < m.ranges.size() && m.ranges[i].end <= off)
        ++i;
    if (i < m.ranges.size() && m.ranges[i].begin < end)
        return false; // overlaps what the message holds
    // Keep the ranges sorted and joined.
    const bool after_prev = i > 0 && m.ranges[i - 1].end == off;
    const bool before_next = i < m.ranges.size() && m.ranges[i].begin == end;
    if (after_prev && before_next) {
        m.ranges[i - 1].end = m.ranges[i].end;
        m.ranges.erase(m.ranges.begin() + static_cast<long>(i));
    } else if (after_prev) {
        m.ranges[i - 1].end = end;
    } else if (before_next) {
        m.ranges[i].begin = off;
    } else if (m.ranges.size() < MAX_RANGES) {
        m.ranges.insert(m.ranges.begin() + static_cast<long>(i), Range{off, end});
    } else {
        return false;
    }
    memcpy(m.buff->store() + off, buff->rptr(), len);
    m.got += len;
    return true;
}

int PGMReassembly::lose(Msg& m) {
    if (m.buff) {
        m_stats.partial_bytes -= m.total;
        m.buff.reset();
    }
    m.ranges.clear();
    m.ranges.shrink_to_fit();
    m.lost = true;
    if (m.first_done)
        return 0;
    m.first_done = true;
    ++m_stats.msgs_lost;
    TAVO_TRACE(0x20, "PGMReassembly %p message %x lost\n", static_cast<void*>(this), m.first);
    return m_delvc.nak_failed(m.first);
}

int PGMReassembly::skip(uint32_t sqn) { return m_delvc.new_data(PGMDeliveryCtl::skip_buff, sqn); }

int PGMReassembly::drop(uint32_t sqn) {
    ++m_stats.frag_errs;
    return skip(sqn);
}

void PGMReassembly::erase(Msg* m) {
    if (m->buff)
        m_stats.partial_bytes -= m->total;  // the buffer goes with the record
    const size_t i = static_cast<size_t>(m - m_msgs.data());
    m_msgs.erase(m_msgs.begin() + static_cast<long>(i));
}

void PGMReassembly::prune() {
    for (size_t i = 0; i < m_msgs.size() && m_msgs.size() >= MAX_TRACKED;) {
        if (m_msgs[i].lost)
            erase(&m_msgs[i]);
        else
            ++i;
    }
}
