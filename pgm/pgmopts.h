// PGM option walks of the receiver and of the source, and their per-type accepted sets.
#ifndef PGMOPTS_H
#define PGMOPTS_H

#include <cstdint>

#include "pgmwire.h"

// Entries of a NAK-list array: entry 0 is the packet's own sqn, then the
// PGM_MAX_NAK_LIST_SZ numbers of OPT_NAK_LIST.
const uint32_t PGM_NAK_LIST_CAP = PGM_MAX_NAK_LIST_SZ + 1;

// The walks. `opt` is the first option and `avail` the bytes of the packet
// from there to its end; nothing outside them is read. The list (may be null:
// an OPT_NAK_LIST is then only flagged and skipped) has `cap` entries and
// receives the listed numbers in entries 1..n; `naks` is set to n (0 without a
// list). Return 0, or -1 with the reason in err.
//
// Bounds enforced beyond the per-option rules: 4 <= OPT_LENGTH total <= avail,
// and 4 <= len <= remaining for every further option, so a zero length cannot
// stall the walk and no length can run past the total or the packet.
//
// The receiver accepts OPT_NAK_LIST, OPT_JOIN, OPT_PARITY_PRM (its group size
// must be a valid one, 2..128, and not above fec_n; 0 means no limit),
// OPT_PARITY_GRP, OPT_PGMCC_DATA and skips OPT_PGMCC_FEEDBACK.
int pgm_walk_recv_opts(const uint8_t* opt, uint32_t avail, pgm_opts_t& o, uint32_t* list,
                       uint32_t cap, uint32_t& naks, uint32_t fec_n, pgm_wire_err_t* err);
// The source accepts OPT_NAK_LIST and OPT_PGMCC_FEEDBACK; a feedback time
// stamp later than now_ntp (32-bit NTP time) is lowered to now_ntp.
int pgm_walk_src_opts(const uint8_t* opt, uint32_t avail, pgm_sopts_t& o, uint32_t* list,
                      uint32_t cap, uint32_t& naks, uint32_t now_ntp, pgm_wire_err_t* err);

// Per-type parsers: `pkt` is the whole packet of `len` bytes (pgmlen). Each
// fails at once when the header has no PGM_OPT bit, walks from the type's
// options offset and then checks the options against the type's accepted set.
// Receiver side:
int pgm_parse_spm_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, uint32_t fec_n,
                       pgm_wire_err_t* err);
// A data packet's options; an OPT_FRAGMENT must also pass pgm_check_fragment.
int pgm_parse_data_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, pgm_wire_err_t* err);
// The checks of the OPT_FRAGMENT of the piece `sqn` with `payload` bytes that
// need no session state: a non-empty message, the payload inside it, the
// first piece not after this one and no further back than the offset allows.
// 0 or -1.
int pgm_check_fragment(uint32_t sqn, uint32_t payload, const pgm_opts_t& o, pgm_wire_err_t* err);
// The option of `type` among a data packet's options (already accepted once),
// or null.
uint8_t* pgm_find_option(uint8_t* pkt, uint32_t len, uint8_t type);
// 1 when a (non-parity) data packet carries OPT_FRAGMENT, with its values in
// o; 0 otherwise. For packets already accepted once (own or received).
int pgm_data_fragment(const uint8_t* pkt, uint32_t len, pgm_opts_t& o);
int pgm_parse_ncf_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, uint32_t* list,
                       uint32_t cap, uint32_t& naks, pgm_wire_err_t* err);
// Another receiver's NAK, as a receiver sees it.
int pgm_parse_rnak_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, uint32_t* list,
                        uint32_t cap, uint32_t& naks, pgm_wire_err_t* err);
// Source side (NAK and NNAK, ACK):
int pgm_parse_nak_opts(const uint8_t* pkt, uint32_t len, pgm_sopts_t& o, uint32_t* list,
                       uint32_t cap, uint32_t& naks, uint32_t now_ntp, pgm_wire_err_t* err);
int pgm_parse_ack_opts(const uint8_t* pkt, uint32_t len, pgm_sopts_t& o, uint32_t now_ntp,
                       pgm_wire_err_t* err);

#endif
