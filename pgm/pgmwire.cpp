// PGM wire format: minimum lengths, header checks, checksum and IPv4/UDP framing.
#include "pgmwire.h"

#include <stdarg.h>
#include <stdio.h>

#include "tavo.h"

void pgm_wire_err(pgm_wire_err_t* err, const char* fmt, ...)
{
    if (err == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err->text, sizeof err->text, fmt, ap);
    va_end(ap);
}

uint32_t pgm_min_len(uint8_t type)
{
    switch (type) {
    case PGM_SPM: return 36;
    case PGM_ODATA:
    case PGM_RDATA: return 24;
    case PGM_NAK:
    case PGM_NNAK:
    case PGM_NCF: return 36;
    case PGM_ACK: return 36;
    default: return 0;
    }
}

uint32_t pgm_opts_offset(uint8_t type)
{
    switch (type) {
    case PGM_SPM: return PGM_SPM_HDR_LEN;
    case PGM_ODATA:
    case PGM_RDATA: return PGM_DATA_HDR_LEN;
    case PGM_NAK:
    case PGM_NNAK:
    case PGM_NCF: return PGM_NAK_HDR_LEN;
    case PGM_ACK: return PGM_ACK_HDR_LEN;
    default: return 0;
    }
}

static bool role_takes(pgm_role_t role, uint8_t type)
{
    if (role == PGM_ROLE_SOURCE)
        return type == PGM_NAK || type == PGM_NNAK || type == PGM_ACK;
    return type == PGM_SPM || type == PGM_ODATA || type == PGM_RDATA || type == PGM_NAK ||
           type == PGM_NCF;
}

int pgm_check_header(const uint8_t* pkt, uint32_t len, pgm_role_t role, pgm_wire_err_t* err)
{
    if (len < PGM_HDR_LEN) {
        pgm_wire_err(err, "PGM: short %d < %d\n", static_cast<int>(len),
                     static_cast<int>(PGM_HDR_LEN));
        return -1;
    }
    const pgm_t* h = pgm_hdr(pkt);
    if (!role_takes(role, h->type)) {
        pgm_wire_err(err, role == PGM_ROLE_SOURCE ? "PGM: sender unknown pckt type %d\n"
                                                  : "PGM: receiver unknown pckt type %d\n",
                     h->type);
        return -1;
    }
    // The source drops anything under 36 bytes before it looks at the type.
    uint32_t min = role == PGM_ROLE_SOURCE ? 36 : pgm_min_len(h->type);
    if (len < min) {
        pgm_wire_err(err, "%d too short %d < %d\n", h->type, static_cast<int>(len),
                     static_cast<int>(min));
        return -1;
    }
    // Options begin with the 4-byte OPT_LENGTH; the walk bounds the rest.
    uint32_t optmin = pgm_opts_offset(h->type) + 4;
    if ((h->opts & PGM_OPT) && len < optmin) {
        pgm_wire_err(err, "%d too short %d < %d\n", h->type, static_cast<int>(len),
                     static_cast<int>(optmin));
        return -1;
    }
    return 0;
}

uint16_t pgm_cksum_compute(uint8_t* pkt, uint32_t len)
{
    pgm_t* h = pgm_hdr(pkt);
    uint16_t saved = h->cksum.raw();
    h->cksum.set_raw(0);
    uint16_t sum = TAVO::inet_cksum(pkt, len);
    h->cksum.set_raw(saved);
    return sum;
}

// A checksum that computes to zero is transmitted as all ones, its equal in
// one's complement arithmetic: a zero field means "no checksum", and other
// implementations drop data packets that carry it.
void pgm_cksum_fill(uint8_t* pkt, uint32_t len)
{
    pgm_t* h = pgm_hdr(pkt);
    h->cksum.set_raw(0);
    const uint16_t sum = TAVO::inet_cksum(pkt, len);
    h->cksum.set_raw(sum == 0 ? 0xFFFF : sum);
}

int pgm_cksum_ok(uint8_t* pkt, uint32_t len)
{
    uint16_t got = pgm_hdr(pkt)->cksum.raw();
    uint16_t want = pgm_cksum_compute(pkt, len);
    if (got == want)
        return 1;
    // +0 and -0 of one's complement arithmetic.
    return (got == 0xFFFF && want == 0) || (got == 0 && want == 0xFFFF);
}

int pgm_frame_raw(const uint8_t* dgram, uint32_t len, pgm_ip_frame_t& f, pgm_wire_err_t* err)
{
    if (len < PGM_IP_MIN_LEN) {
        pgm_wire_err(err, "IP: min > %d\n", static_cast<int>(len));
        return -1;
    }
    uint8_t proto = dgram[9];
    if (proto != PGM_IPPROTO) {
        pgm_wire_err(err, "IP: protocol(%d) != IPPROTO_IP", proto);
        return -1;
    }
    uint32_t hlen = (dgram[0] & 0x0F) * 4u;
    uint32_t total = pgm_load16(dgram + 2);
    // Signed remainder for the message: a header claiming more than was
    // received must not wrap into a huge PGM length.
    int64_t rest = static_cast<int64_t>(len) - static_cast<int64_t>(hlen);
    if (hlen < PGM_IP_MIN_LEN || total != len || rest < static_cast<int64_t>(PGM_HDR_LEN)) {
        pgm_wire_err(err, "IP: short %d = %d + %d\n", static_cast<int>(len),
                     static_cast<int>(hlen), static_cast<int>(rest));
        return -1;
    }
    f.hlen = hlen;
    f.pgmlen = len - hlen;
    f.src = pgm_load32(dgram + 12);
    f.dst = pgm_load32(dgram + 16);
    return 0;
}

int pgm_frame_udp(uint32_t len, pgm_wire_err_t* err)
{
    if (len < PGM_HDR_LEN) {
        pgm_wire_err(err, "UDP: short %d\n", static_cast<int>(len));
        return -1;
    }
    return 0;
}
