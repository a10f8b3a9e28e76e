// PGMPendingSessions: the table of sessions waiting for their first usable SPM.
#include "pgmlpend.h"

#include <new>

#include "pgmbuff.h"

PGMPendingSessions::Key PGMPendingSessions::key(const PGMTSI& tsi) {
    Key k;
    memcpy(k.b, tsi.gsi(), 6);
    k.b[6] = static_cast<unsigned char>(tsi.sport() >> 8);
    k.b[7] = static_cast<unsigned char>(tsi.sport());
    k.b[8] = static_cast<unsigned char>(tsi.dport() >> 8);
    k.b[9] = static_cast<unsigned char>(tsi.dport());
    return k;
}

PGMTSI PGMPendingSessions::tsi_of(const Key& k) {
    return PGMTSI(k.b, static_cast<uint16_t>(k.b[6] << 8 | k.b[7]), static_cast<uint16_t>(k.b[8] << 8 | k.b[9]));
}

// FNV-1a over the ten bytes: forged sources vary every field.
size_t PGMPendingSessions::KeyHash::operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : k.b) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

PGMPendingSessions::Entry* PGMPendingSessions::find(const PGMTSI& tsi) {
    auto it = m_map.find(key(tsi));
    return it != m_map.end() ? &it->second : nullptr;
}

PGMPendingSessions::Entry* PGMPendingSessions::add(const PGMTSI& tsi, unsigned int src, unsigned int now) {
    try {
        Entry& e = m_map[key(tsi)];
        e.since = now;
        e.src = src;
        e.spmr_at = now + 1;
        return &e;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void PGMPendingSessions::hold(Entry& e, const PGMBuffer& buff) {
    const uint32_t len = buff.pgmlen();
    if (e.count >= MAX_PACKETS || e.bytes + len > MAX_BYTES)
        return;
    PGMBufRef copy(PGMBuffer::alloc(len));
    if (!copy)
        return;
    memcpy(copy->store(), buff.pgmptr(), len);
    copy->pgmptr(copy->store());
    copy->pgmlen(len);
    copy->iplen(buff.iplen());
    e.pckts[e.count++] = std::move(copy);
    e.bytes += len;
}

bool PGMPendingSessions::take(const PGMTSI& tsi, PGMBufRef* out, unsigned int& n, unsigned int& src) {
    n = 0;
    auto it = m_map.find(key(tsi));
    if (it == m_map.end())
        return false;
    n = it->second.count;
    for (unsigned int i = 0; i < n; ++i)
        out[i] = std::move(it->second.pckts[i]);
    src = it->second.src;
    m_map.erase(it);
    return true;
}

unsigned int PGMPendingSessions::expire(unsigned int now, unsigned int timeout) {
    unsigned int n = 0;
    for (auto it = m_map.begin(); it != m_map.end();) {
        if (now - it->second.since >= timeout) {
            release(it->second);
            it = m_map.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void PGMPendingSessions::each(const std::function<void(const PGMTSI&, Entry&)>& f) {
    for (auto& kv : m_map)
        f(tsi_of(kv.first), kv.second);
}

void PGMPendingSessions::release(Entry& e) {
    for (unsigned int i = 0; i < e.count; ++i)
        e.pckts[i].reset();
    e.count = 0;
    e.bytes = 0;
}

void PGMPendingSessions::clear() {
    for (auto& kv : m_map)
        release(kv.second);
    m_map.clear();
}
