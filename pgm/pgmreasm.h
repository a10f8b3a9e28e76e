// PGMReassembly: joins the pieces of messages larger than one packet (OPT_FRAGMENT) before delivery.
#ifndef PGMREASM_H
#define PGMREASM_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pgmbuff.h"
#include "pgmwire.h"

class PGMDeliveryCtl;

// What reassembly counts for the session's statistics.
struct pgm_reasm_stats_t {
    uint32_t frags_rcved;     // pieces taken in
    uint32_t frag_errs;       // pieces dropped: contradicting, beyond the limits, outside the window
    uint32_t msgs_joined;     // messages completed from pieces
    uint32_t msgs_lost;       // messages given up (one loss notice each)
    uint32_t partial_bytes;   // bytes held by incomplete messages now
};

// Sits between a receiver processor and its delivery control. Every sequence
// number the processor hands in (data or loss) is passed on exactly once as
// one of: a message, a loss notice, or a skip (a piece whose message is
// delivered or reported under its first number). So ordered delivery walks
// over the pieces, and the application sees a message whole under the number
// of its first piece, or one loss notice for that number.
//
// Attribution of a loss: the pieces of a message occupy consecutive numbers,
// so a lost number lies inside a known message when it falls between its
// first number and its highest piece seen, or just after that piece when that
// piece did not end the message. Any other lost number is reported by itself
// (it starts a message, or is a whole one).
//
// Bounds: a message is at most max_apdu bytes, incomplete messages hold at
// most max_partial bytes together and at most MAX_TRACKED records exist. A
// piece that would break a bound, contradicts its message (another total, an
// overlap) or names a first number behind the window or the start of delivery
// is dropped and counted, and its number is skipped.
//
// Used on the loop thread only, like its processor.
class PGMReassembly {
public:
    enum { MAX_TRACKED = 1024 };

    explicit PGMReassembly(PGMDeliveryCtl& delvc);
    ~PGMReassembly();
    PGMReassembly(const PGMReassembly&) = delete;
    PGMReassembly& operator=(const PGMReassembly&) = delete;

    void limits(uint32_t max_apdu, uint32_t max_partial);
    // Counter of messages received that completed messages add to.
    void count_into(uint32_t* msgs) { m_msgs_rcved = msgs; }

    // A message or piece under sqn (received or rebuilt); the caller keeps
    // its reference. 0, or -1 when delivery control failed or memory ran out.
    int new_data(PGMBuffer* buff, uint32_t sqn);
    // sqn is lost for good.
    int nak_failed(uint32_t sqn);
    // The receive window's trail moved to `trail`: messages that can no
    // longer complete are reported lost, records behind it are forgotten.
    int trail(uint32_t trail);

    // 1 when buff (received, or rebuilt from parity) is a piece, with its
    // OPT_FRAGMENT values in o; 0 for a whole message; -1 for rebuilt values
    // that cannot be a piece.
    static int piece_of(PGMBuffer* buff, uint32_t sqn, pgm_opts_t& o);

    const pgm_reasm_stats_t& stats() const { return m_stats; }
    pgm_reasm_stats_t& stats() { return m_stats; }
    size_t tracked() const { return m_msgs.size(); }

private:
    struct Range {
        uint32_t begin, end;   // bytes [begin, end) of the message
    };
    struct Msg {
        uint32_t first;        // sequence number of the first piece
        uint32_t total;        // message length
        uint32_t got;          // bytes received
        uint32_t max_sqn;      // highest number known to belong to it
        uint32_t max_end;      // end offset of the piece at max_sqn (0: unknown)
        uint32_t full_len;     // length of a piece that is not the last (0: none seen)
        bool lost;             // given up: reported, buffer released
        bool first_done;       // its first number went to delivery control
        PGMBufRef buff;        // the message being filled (empty when lost)
        std::vector<Range> ranges;
    };

    int piece(PGMBuffer* buff, uint32_t sqn, uint32_t first, uint32_t off, uint32_t total);
    // Highest number m can have: its highest piece, or the count its piece
    // size gives, or the next number when its highest piece did not end it.
    uint32_t last_sqn(const Msg& m) const;
    // The record whose numbers include sqn (see the class comment), or null.
    Msg* owner(uint32_t sqn);
    Msg* find(uint32_t first);
    Msg* create(uint32_t first, uint32_t total);
    // Stores the piece; false when it overlaps what the message holds.
    bool fill(Msg& m, const PGMBuffer* buff, uint32_t off);
    // Gives m up: one loss notice under its first number, buffer released.
    int lose(Msg& m);
    int skip(uint32_t sqn);
    int drop(uint32_t sqn);
    void erase(Msg* m);
    // Forgets the oldest given-up records beyond MAX_TRACKED - 1.
    void prune();

    PGMDeliveryCtl& m_delvc;
    uint32_t m_max_apdu;
    uint32_t m_max_partial;
    uint32_t m_trail;
    bool m_trail_known;
    bool m_seen_pieces;         // any piece seen: losses leave records
    uint32_t* m_msgs_rcved;     // not owned
    std::vector<Msg> m_msgs;
    pgm_reasm_stats_t m_stats;
};

#endif
