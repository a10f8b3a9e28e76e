// Builders of the PGM packets this system sends: SPM, ODATA, RDATA, parity, NCF, NAK and ACK.
#ifndef PGMBUILD_H
#define PGMBUILD_H

#include <cstdint>

#include "pgmwire.h"

class PGMBuffer;
class PGMTSI;

// Every address argument is IPv4 in host order. Every writer fills the whole
// packet (header, body, options) and its checksum; a payload already in place
// is left as it is. The PGMBuffer builders allocate exactly the packet length
// and set pgmlen = rlen = iplen = that length (callers add the network
// overhead to iplen); null means allocation failed (EMEM set).
// Source-originated packets carry the TSI's ports as they are;
// receiver-originated ones (NAK, ACK) carry them exchanged.

// SPM session values.
struct pgm_spm_info_t {
    uint32_t sqn;
    uint32_t trail;
    uint32_t lead;
    uint32_t path;        // NAK destination announced to receivers
    uint32_t tgsz;        // OPT_PARITY_PRM group size
    int pro_parity;       // proactive parity configured (po 0x03 instead of 0x01)
    int late_join;        // adds OPT_JOIN
    uint32_t join_min;    // OPT_JOIN value
    // No on-demand parity: OPT_PARITY_PRM only with proactive parity, and
    // then without its on-demand bit; receivers repair selectively.
    int no_ond_parity = 0;
    int fin = 0;          // adds OPT_FIN: the session is closing
};

// OPT_PGMCC_DATA values (source) and OPT_PGMCC_FEEDBACK values (receiver).
struct pgm_cc_data_info_t {
    uint32_t tsp;
    uint32_t acker;
};
struct pgm_cc_feedback_info_t {
    uint32_t tsp;
    uint32_t loss_rate;   // capped at 0xFFFF on the wire
    uint32_t acker;
};

// SPM: 48 bytes, 56 with late join.
uint32_t pgm_spm_len(int late_join);
// SPM length for the option set info asks for: 36 bytes, plus OPT_LENGTH and
// OPT_PARITY_PRM, OPT_JOIN, OPT_FIN when present.
uint32_t pgm_spm_len(const pgm_spm_info_t& info);
uint32_t pgm_write_spm(uint8_t* p, uint32_t cap, const PGMTSI& tsi, const pgm_spm_info_t& info);
// Rewrites trail, lead and the option values of a built SPM at sending time
// (the queued SPM then carries the window as it leaves) and its checksum.
// The option set stays the one the SPM was built with.
void pgm_refresh_spm(uint8_t* p, uint32_t len, const pgm_spm_info_t& info);
PGMBuffer* pgm_build_spm(const PGMTSI& tsi, const pgm_spm_info_t& info);

// SPMR (SPM request, receiver to source): the 16-byte header alone, ports
// exchanged as in a NAK.
uint32_t pgm_write_spmr(uint8_t* p, uint32_t cap, const PGMTSI& tsi);

// OPT_FRAGMENT values of one piece of a message larger than a packet.
struct pgm_frag_info_t {
    uint32_t first_sqn;
    uint32_t offset;
    uint32_t total;
};

// ODATA: headers of 24 bytes, 44 with PGMCC, in front of the payload; a
// piece of a larger message adds OPT_FRAGMENT (and OPT_LENGTH without PGMCC).
uint32_t pgm_odata_hdr_len(int pgmcc, int fragment = 0);
// Writes the headers of an ODATA of pgmlen bytes whose payload is in place.
// Options in order: OPT_LENGTH, OPT_PGMCC_DATA, OPT_FRAGMENT (each if present).
void pgm_write_odata(uint8_t* p, uint32_t pgmlen, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                     const pgm_cc_data_info_t* cc, const pgm_frag_info_t* frag = nullptr);
PGMBuffer* pgm_build_odata(const PGMTSI& tsi, uint32_t sqn, uint32_t trail, const void* payload,
                           uint32_t len, const pgm_cc_data_info_t* cc,
                           const pgm_frag_info_t* frag = nullptr);

// The sender's own forms of the writers below: the same fields without the
// checksum, which the sender fills once, as the packet leaves.
void pgm_write_odata_fields(uint8_t* p, uint32_t pgmlen, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                            const pgm_cc_data_info_t* cc, const pgm_frag_info_t* frag = nullptr);
void pgm_make_rdata_fields(uint8_t* p, const PGMTSI& tsi);
void pgm_stamp_data_fields(uint8_t* p, uint32_t len, uint32_t trail, const pgm_cc_data_info_t* cc);
uint32_t pgm_write_parity_fields(uint8_t* p, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                                 uint32_t grp, uint32_t tsdulen, int var_len, const uint8_t* frag = nullptr);

// Turns a stored ODATA (or parity packet) into RDATA: ports and GSI from the
// TSI, type 0x05; payload, sqn and options stay.
void pgm_make_rdata(uint8_t* p, uint32_t len, const PGMTSI& tsi);
// Sending-time stamp of a data packet: trail, and with cc the time stamp and
// acker of an OPT_PGMCC_DATA if the packet carries one; then the checksum.
void pgm_stamp_data(uint8_t* p, uint32_t len, uint32_t trail, const pgm_cc_data_info_t* cc);

// Parity packet: option room 12 when grp > 0 (OPT_LENGTH + OPT_PARITY_GRP),
// 16 more for the coded OPT_FRAGMENT of a group holding pieces.
uint32_t pgm_parity_opt_room(uint32_t grp, int fragment = 0);
// Writes header and options in front of the tsdulen bytes of parity payload
// already at p + 24 + room; returns the packet length. frag: the 12 coded
// OPT_FRAGMENT value bytes, or null.
uint32_t pgm_write_parity(uint8_t* p, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                          uint32_t grp, uint32_t tsdulen, int var_len, const uint8_t* frag = nullptr);

// NCF and NAK for num (1..63) sequence numbers; sqns[0] goes into the body.
uint32_t pgm_ncf_len(uint32_t num);
uint32_t pgm_write_ncf(uint8_t* p, uint32_t cap, const PGMTSI& tsi, const uint32_t* sqns,
                       uint32_t num, int parity, uint32_t src, uint32_t grp);
PGMBuffer* pgm_build_ncf(const PGMTSI& tsi, const uint32_t* sqns, uint32_t num, int parity,
                         uint32_t src, uint32_t grp);

uint32_t pgm_nak_len(uint32_t num, int feedback);
uint32_t pgm_write_nak(uint8_t* p, uint32_t cap, const PGMTSI& tsi, const uint32_t* sqns,
                       uint32_t num, int parity, uint32_t src, uint32_t grp,
                       const pgm_cc_feedback_info_t* fb);
PGMBuffer* pgm_build_nak(const PGMTSI& tsi, const uint32_t* sqns, uint32_t num, int parity,
                         uint32_t src, uint32_t grp, const pgm_cc_feedback_info_t* fb);

// ACK: always 44 bytes.
uint32_t pgm_write_ack(uint8_t* p, uint32_t cap, const PGMTSI& tsi, uint32_t rx_max_sqn,
                       uint32_t bitmap, const pgm_cc_feedback_info_t& fb);
PGMBuffer* pgm_build_ack(const PGMTSI& tsi, uint32_t rx_max_sqn, uint32_t bitmap,
                         const pgm_cc_feedback_info_t& fb);

#endif
