// PGM wire records (RFC 3208 and the PGMCC options), checksum and framing checks.
#ifndef PGMWIRE_H
#define PGMWIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every multi-byte field is stored as bytes in network order and read or
// written through get()/set(), so the records have alignment 1 and may be laid
// over any byte address of a packet (a NAK list, or a PGM header behind an IP
// header with options, is not word aligned). No field is ever loaded through a
// wider pointer.
struct pgm_u16_t {
    uint8_t b[2];
    uint16_t get() const { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
    void set(uint16_t v) { b[0] = static_cast<uint8_t>(v >> 8); b[1] = static_cast<uint8_t>(v); }
    // The bytes as one 16-bit word in memory order (the checksum's form).
    uint16_t raw() const { uint16_t v; memcpy(&v, b, 2); return v; }
    void set_raw(uint16_t v) { memcpy(b, &v, 2); }
};

struct pgm_u32_t {
    uint8_t b[4];
    uint32_t get() const
    {
        return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
               (static_cast<uint32_t>(b[2]) << 8) | b[3];
    }
    void set(uint32_t v)
    {
        b[0] = static_cast<uint8_t>(v >> 24); b[1] = static_cast<uint8_t>(v >> 16);
        b[2] = static_cast<uint8_t>(v >> 8); b[3] = static_cast<uint8_t>(v);
    }
};

// Network-order loads and stores at any byte address.
inline uint16_t pgm_load16(const uint8_t* p) { pgm_u16_t v; memcpy(&v, p, 2); return v.get(); }
inline uint32_t pgm_load32(const uint8_t* p) { pgm_u32_t v; memcpy(&v, p, 4); return v.get(); }
inline void pgm_store16(uint8_t* p, uint16_t v) { pgm_u16_t w; w.set(v); memcpy(p, &w, 2); }
inline void pgm_store32(uint8_t* p, uint32_t v) { pgm_u32_t w; w.set(v); memcpy(p, &w, 4); }

// Packet types.
const uint8_t PGM_SPM = 0x00;
const uint8_t PGM_ODATA = 0x04;
const uint8_t PGM_RDATA = 0x05;
const uint8_t PGM_NAK = 0x08;
const uint8_t PGM_NNAK = 0x09;
const uint8_t PGM_NCF = 0x0A;
const uint8_t PGM_SPMR = 0x0C;
const uint8_t PGM_ACK = 0x0D;

// Bits of the header's options byte.
const uint8_t PGM_OPT = 0x01;
const uint8_t PGM_OPT_NETSIG = 0x02;
const uint8_t PGM_OPT_VAR_PKTLEN = 0x40;
const uint8_t PGM_OPT_PARITY = 0x80;

// Option types (low 7 bits of an option's type byte) and the end bit.
const uint8_t PGM_OPT_LENGTH = 0x00;
const uint8_t PGM_OPT_FRAGMENT = 0x01;
const uint8_t PGM_OPT_NAK_LIST = 0x02;
const uint8_t PGM_OPT_JOIN = 0x03;
const uint8_t PGM_OPT_PARITY_PRM = 0x08;
const uint8_t PGM_OPT_PARITY_GRP = 0x09;
const uint8_t PGM_OPT_FIN = 0x0E;
const uint8_t PGM_OPT_PGMCC_DATA = 0x12;
const uint8_t PGM_OPT_PGMCC_FEEDBACK = 0x13;
const uint8_t PGM_OPT_END = 0x80;
const uint8_t PGM_OPT_TYPE_MASK = 0x7F;

// OPT_PARITY_PRM po bits.
const uint8_t PGM_PARITY_PRM_OND = 0x01;
const uint8_t PGM_PARITY_PRM_PRO = 0x02;

// Flags of the parsed-options records.
const uint32_t PGM_OPT_JOIN_ACTIVE = 0x01;
const uint32_t PGM_OPT_PARITY_PRM_ACTIVE = 0x02;
const uint32_t PGM_OPT_PARITY_GRP_ACTIVE = 0x04;
const uint32_t PGM_OPT_NAK_LIST_ACTIVE = 0x08;
const uint32_t PGM_OPT_PGMCC_DATA_ACTIVE = 0x10;
const uint32_t PGM_OPT_PGMCC_FEEDBACK_ACTIVE = 0x20;
const uint32_t PGM_OPT_FIN_ACTIVE = 0x40;
const uint32_t PGM_OPT_FRAGMENT_ACTIVE = 0x80;

// Option extensibility bits (third byte of an option): what to do with an
// option this end does not know.
const uint8_t PGM_OPX_MASK = 0x03;
const uint8_t PGM_OPX_IGNORE = 0x00;
const uint8_t PGM_OPX_INVALIDATE = 0x01;
const uint8_t PGM_OPX_DISCARD = 0x02;
// In a parity packet: the option's values are coded across the group (F bit).
const uint8_t PGM_OPX_ENCODED = 0x08;

// Further sequence numbers one OPT_NAK_LIST carries; a NAK names at most one
// more (its own sqn).
const uint32_t PGM_MAX_NAK_LIST_SZ = 62;

const uint8_t PGM_AFI_IPV4 = 1;

// Fixed lengths.
const uint32_t PGM_HDR_LEN = 16;
const uint32_t PGM_DATA_HDR_LEN = 24;  // header + pgm_data_t: data options start here
const uint32_t PGM_SPM_HDR_LEN = 36;   // header + pgm_spm_t
const uint32_t PGM_NAK_HDR_LEN = 36;   // header + pgm_nak_t (NAK, NNAK, NCF)
const uint32_t PGM_ACK_HDR_LEN = 24;   // header + pgm_ack_t
const uint32_t PGM_ACK_LEN = 44;       // ACK + OPT_LENGTH + OPT_PGMCC_FEEDBACK

// Common header.
struct pgm_t {
    pgm_u16_t sport;
    pgm_u16_t dport;
    uint8_t type;
    uint8_t opts;
    pgm_u16_t cksum;   // memory order: use raw()/set_raw()
    uint8_t gsi[6];
    pgm_u16_t tsdulen;
};

// Bodies, each at offset 16.
struct pgm_spm_t {
    pgm_u32_t sqn;
    pgm_u32_t trail;
    pgm_u32_t lead;
    pgm_u16_t path_afi;
    pgm_u16_t res;
    pgm_u32_t path;
};

struct pgm_data_t {
    pgm_u32_t sqn;
    pgm_u32_t trail;
};

struct pgm_nak_t {
    pgm_u32_t sqn;
    pgm_u16_t src_afi;
    pgm_u16_t src_res;
    pgm_u32_t src;
    pgm_u16_t grp_afi;
    pgm_u16_t grp_res;
    pgm_u32_t grp;
};

struct pgm_ack_t {
    pgm_u32_t rx_max_sqn;
    pgm_u32_t bitmap;
};

// Options.
struct pgm_opt_generic_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t res;
};

struct pgm_opt_length_t {
    uint8_t type;
    uint8_t len;
    pgm_u16_t total_len;
};

struct pgm_opt_nak_list_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t res;
    pgm_u32_t sqn[PGM_MAX_NAK_LIST_SZ];  // only len - 4 bytes are present
};

struct pgm_opt_join_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t res;
    pgm_u32_t opt_join_min;
};

struct pgm_opt_parity_prm_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t po;
    pgm_u32_t prm_tgsz;
};

struct pgm_opt_parity_grp_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t res;
    pgm_u32_t prm_grp;
};

// OPT_FRAGMENT: one piece of a message (APDU) larger than a packet. Every
// piece carries the sequence number of the message's first piece, where this
// piece's payload lies in the message and the message's whole length.
struct pgm_opt_fragment_t {
    uint8_t type;
    uint8_t len;       // 16
    uint8_t opx;
    uint8_t res;
    pgm_u32_t first_sqn;
    pgm_u32_t offset;
    pgm_u32_t total;
};
const uint32_t PGM_OPT_FRAGMENT_LEN = 16;

struct pgm_opt_pgmcc_data_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t res;
    pgm_u32_t tsp;
    pgm_u16_t acker_afi;
    pgm_u16_t res2;
    pgm_u32_t acker;
};

struct pgm_opt_pgmcc_feedback_t {
    uint8_t type;
    uint8_t len;
    uint8_t opx;
    uint8_t res;
    pgm_u32_t tsp;
    pgm_u16_t acker_afi;
    pgm_u16_t loss_rate;
    pgm_u32_t acker;
};

static_assert(sizeof(pgm_u16_t) == 2 && alignof(pgm_u16_t) == 1, "pgm_u16_t");
static_assert(sizeof(pgm_u32_t) == 4 && alignof(pgm_u32_t) == 1, "pgm_u32_t");
static_assert(sizeof(pgm_t) == 16 && alignof(pgm_t) == 1, "pgm_t");
static_assert(sizeof(pgm_spm_t) == 20, "pgm_spm_t");
static_assert(sizeof(pgm_data_t) == 8, "pgm_data_t");
static_assert(sizeof(pgm_nak_t) == 20, "pgm_nak_t");
static_assert(sizeof(pgm_ack_t) == 8, "pgm_ack_t");
static_assert(sizeof(pgm_opt_generic_t) == 4, "pgm_opt_generic_t");
static_assert(sizeof(pgm_opt_length_t) == 4, "pgm_opt_length_t");
static_assert(sizeof(pgm_opt_nak_list_t) == 4 + 4 * PGM_MAX_NAK_LIST_SZ, "pgm_opt_nak_list_t");
static_assert(sizeof(pgm_opt_join_t) == 8, "pgm_opt_join_t");
static_assert(sizeof(pgm_opt_parity_prm_t) == 8, "pgm_opt_parity_prm_t");
static_assert(sizeof(pgm_opt_parity_grp_t) == 8, "pgm_opt_parity_grp_t");
static_assert(sizeof(pgm_opt_fragment_t) == PGM_OPT_FRAGMENT_LEN, "pgm_opt_fragment_t");
static_assert(sizeof(pgm_opt_pgmcc_data_t) == 16, "pgm_opt_pgmcc_data_t");
static_assert(sizeof(pgm_opt_pgmcc_feedback_t) == 16, "pgm_opt_pgmcc_feedback_t");

// Views of a packet's parts. Valid for any byte address (alignment 1).
inline pgm_t* pgm_hdr(uint8_t* p) { return reinterpret_cast<pgm_t*>(p); }
inline const pgm_t* pgm_hdr(const uint8_t* p) { return reinterpret_cast<const pgm_t*>(p); }
template <class T> T* pgm_at(uint8_t* p, size_t off) { return reinterpret_cast<T*>(p + off); }
template <class T> const T* pgm_at(const uint8_t* p, size_t off) { return reinterpret_cast<const T*>(p + off); }

// What the receiver's option walk collects (host order).
struct pgm_opts_t {
    uint32_t opts;
    uint32_t opt_total_len;
    uint32_t opt_join_min;
    uint32_t opt_parity_tgsz;
    uint32_t opt_parity_po;
    uint32_t opt_parity_grp;
    uint32_t opt_pgmcc_acker;
    uint32_t opt_pgmcc_tsp;
    uint32_t opt_frag_first;   // OPT_FRAGMENT
    uint32_t opt_frag_off;
    uint32_t opt_frag_total;
};

// What the source's option walk collects (host order).
struct pgm_sopts_t {
    uint32_t opts;
    uint32_t opt_total_len;
    uint32_t opt_pgmcc_loss_rate;
    uint32_t opt_pgmcc_tsp;
    uint32_t opt_pgmcc_acker;
};

// Text of the last rejection, for the caller's log (one line, ends in "\n"
// where the message has one).
struct pgm_wire_err_t {
    char text[160];
};
void pgm_wire_err(pgm_wire_err_t* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// --- Lengths ----------------------------------------------------------------

// Smallest pgmlen accepted for a type; 0 for a type this system does not use.
uint32_t pgm_min_len(uint8_t type);
// Offset of the first option of a type; 0 for a type this system does not use.
uint32_t pgm_opts_offset(uint8_t type);

// Who checks a packet: receivers take SPM, ODATA, RDATA, NAK and NCF; the
// source takes NAK, NNAK and ACK (and needs 36 bytes of any of them).
enum pgm_role_t { PGM_ROLE_RECEIVER = 0, PGM_ROLE_SOURCE = 1 };

// Type and length checks of a received packet, before its checksum and
// options: a type the role takes ("PGM: receiver unknown pckt type %d\n",
// "PGM: sender unknown pckt type %d\n"), the type's minimum ("%d too short %d
// < %d\n"), and, with PGM_OPT set, room for OPT_LENGTH after the body (so a
// data packet with options has at least 28 bytes). 0 or -1.
int pgm_check_header(const uint8_t* pkt, uint32_t len, pgm_role_t role, pgm_wire_err_t* err);

// --- Checksum ---------------------------------------------------------------

// Sets the cksum field to the Internet checksum of the len bytes (computed
// with the field at 0). The value is kept as computed, 0 included.
void pgm_cksum_fill(uint8_t* pkt, uint32_t len);
// Computes the checksum the packet should carry (field zeroed during the sum
// and restored afterwards).
uint16_t pgm_cksum_compute(uint8_t* pkt, uint32_t len);
// 1 when the stored checksum matches. 0 and 0xFFFF are the same value in one's
// complement and senders following RFC 3208 send a computed 0 as 0xFFFF, so
// either stands for the other.
int pgm_cksum_ok(uint8_t* pkt, uint32_t len);

// --- Framing ----------------------------------------------------------------

const uint8_t PGM_IPPROTO = 113;
const uint32_t PGM_IP_MIN_LEN = 20;
const uint32_t PGM_UDP_OVERHEAD = 28;   // IPv4 + UDP headers
const uint32_t PGM_RAW_RA_OVERHEAD = 24; // IPv4 header + Router Alert option
const uint32_t PGM_RAW_OVERHEAD = 20;    // IPv4 header

// Bytes added to a sent packet's length in byte statistics.
inline uint32_t pgm_network_overhead(int udp, int ra_opt)
{
    return udp ? PGM_UDP_OVERHEAD : (ra_opt ? PGM_RAW_RA_OVERHEAD : PGM_RAW_OVERHEAD);
}

// A raw IPv4 datagram as received, after the checks.
struct pgm_ip_frame_t {
    uint32_t hlen;    // IP header length in bytes; the PGM packet starts here
    uint32_t pgmlen;  // datagram length - hlen (>= 16)
    uint32_t src;     // host order
    uint32_t dst;     // host order
};

// Checks a received raw datagram of len bytes: at least 20 bytes ("IP: min >
// %d\n"), protocol 113 ("IP: protocol(%d) != IPPROTO_IP"), a header length of
// 5 words or more, the IP total length equal to len and at least 16 bytes
// after the header ("IP: short %d = %d + %d\n"). 0 with f filled, or -1.
int pgm_frame_raw(const uint8_t* dgram, uint32_t len, pgm_ip_frame_t& f, pgm_wire_err_t* err);

// Checks a received UDP payload: at least a PGM header ("UDP: short %d\n").
int pgm_frame_udp(uint32_t len, pgm_wire_err_t* err);

#endif
