// PGMPendingSessions: sessions a listener heard without a usable SPM yet, each holding a few early packets.
#ifndef PGMLPEND_H
#define PGMLPEND_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <unordered_map>

#include "pgmbuff.h"
#include "pgmtsi.h"

// What an unknown source may make a listener hold before its first usable
// SPM: per session a copy of its first few ODATA packets (at most
// MAX_PACKETS and MAX_BYTES) and a few words; no receiver, no processor.
// The listener bounds the number of entries and drops them at their
// time-out; the first usable SPM takes an entry out and replays its packets
// into the session it opens.
//
// Ownership: the table owns the entries and their packet copies.
// Threads: loop thread or framework lock, like the listener.
class PGMPendingSessions {
public:
    enum { MAX_PACKETS = 4, MAX_BYTES = 16384 };

    struct Entry {
        unsigned int since = 0;       // seconds (TAVOTimers::current_sec)
        unsigned int src = 0;         // IP source of the first packet, host order
        unsigned int spmr_at = 0;     // when the next SPM request is due
        unsigned int spmr_gap = 1;    // seconds to the one after (doubles)
        unsigned int bytes = 0;
        unsigned int count = 0;
        PGMBufRef pckts[MAX_PACKETS];
    };

    PGMPendingSessions() = default;
    PGMPendingSessions(const PGMPendingSessions&) = delete;
    PGMPendingSessions& operator=(const PGMPendingSessions&) = delete;
    ~PGMPendingSessions() { clear(); }

    Entry* find(const PGMTSI& tsi);
    // A new empty entry; null when memory ran out.
    Entry* add(const PGMTSI& tsi, unsigned int src, unsigned int now);
    // Keeps a compact copy of the packet (pgmptr, pgmlen) while the entry
    // has room; later packets are dropped (the session repairs them).
    static void hold(Entry& e, const PGMBuffer& buff);
    // Removes the entry of tsi; its packets move to `out` (n of them).
    // False when there is none.
    bool take(const PGMTSI& tsi, PGMBufRef* out, unsigned int& n, unsigned int& src);
    // Drops every entry heard first `timeout` seconds or more before now;
    // the number dropped.
    unsigned int expire(unsigned int now, unsigned int timeout);
    // Calls f for every entry (which must not add or remove entries).
    void each(const std::function<void(const PGMTSI&, Entry&)>& f);
    void clear();
    unsigned int size() const { return static_cast<unsigned int>(m_map.size()); }

private:
    struct Key {
        unsigned char b[10];
        bool operator==(const Key& o) const { return memcmp(b, o.b, sizeof b) == 0; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    static Key key(const PGMTSI& tsi);
    static PGMTSI tsi_of(const Key& k);
    static void release(Entry& e);

    std::unordered_map<Key, Entry, KeyHash> m_map;
};

#endif
