// Fuzz target: arbitrary datagrams through the raw and UDP framing checks, header checks, checksum and both option walks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "pgmopts.h"
#include "pgmwire.h"

// The checks under test are compiled into the target itself: the library is
// built without the fuzzer's coverage and sanitizer instrumentation, and
// coverage of this code is what guides the search.
#include "pgmopts.cpp"
#include "pgmwire.cpp"

namespace {

// Aborts (a finding) when an accepted packet breaks what callers rely on.
void require(bool ok)
{
    if (!ok)
        abort();
}

void check_list(int rc, uint32_t naks, uint32_t cap, uint32_t total, uint32_t avail)
{
    if (rc == 0) {
        require(naks <= cap - 1);
        require(total >= 4 && total <= avail);
    }
}

// One PGM packet of len bytes in a block of exactly that size.
void pgm_packet(const uint8_t* data, uint32_t len, uint32_t fec_n)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
    memcpy(copy.get(), data, len);
    uint8_t* p = copy.get();
    pgm_wire_err_t err;
    uint32_t list[PGM_NAK_LIST_CAP];
    uint32_t naks = 0;

    // The walks by themselves, from each possible body end.
    for (uint32_t off : {PGM_DATA_HDR_LEN, PGM_NAK_HDR_LEN}) {
        if (len < off)
            continue;
        pgm_opts_t ro;
        pgm_sopts_t so;
        int rc = pgm_walk_recv_opts(p + off, len - off, ro, list, PGM_NAK_LIST_CAP, naks, fec_n, &err);
        check_list(rc, naks, PGM_NAK_LIST_CAP, ro.opt_total_len, len - off);
        if (rc == 0 && (ro.opts & PGM_OPT_PARITY_PRM_ACTIVE))
            require(ro.opt_parity_tgsz >= 2 && ro.opt_parity_tgsz <= 128 &&
                    (fec_n == 0 || ro.opt_parity_tgsz <= fec_n));
        rc = pgm_walk_src_opts(p + off, len - off, so, list, 4, naks, 0x80000000u, &err);
        check_list(rc, naks, 4, so.opt_total_len, len - off);
    }

    // As a receiver would take it.
    if (pgm_check_header(p, len, PGM_ROLE_RECEIVER, &err) == 0) {
        (void)pgm_cksum_ok(p, len);
        pgm_opts_t o;
        const pgm_t* h = pgm_hdr(p);
        if (h->opts & PGM_OPT) {
            switch (h->type) {
            case PGM_SPM: (void)pgm_parse_spm_opts(p, len, o, fec_n, &err); break;
            case PGM_ODATA:
            case PGM_RDATA: (void)pgm_parse_data_opts(p, len, o, &err); break;
            case PGM_NCF:
                check_list(pgm_parse_ncf_opts(p, len, o, list, PGM_NAK_LIST_CAP, naks, &err), naks,
                           PGM_NAK_LIST_CAP, 4, 4);
                break;
            case PGM_NAK:
                (void)pgm_parse_rnak_opts(p, len, o, list, PGM_NAK_LIST_CAP, naks, &err);
                break;
            default: break;
            }
        }
    }
    // As the source would take it.
    if (pgm_check_header(p, len, PGM_ROLE_SOURCE, &err) == 0) {
        (void)pgm_cksum_ok(p, len);
        pgm_sopts_t o;
        const pgm_t* h = pgm_hdr(p);
        if (h->type == PGM_ACK)
            (void)pgm_parse_ack_opts(p, len, o, 12345, &err);
        else if (h->opts & PGM_OPT)
            (void)pgm_parse_nak_opts(p, len, o, list, PGM_NAK_LIST_CAP, naks, 12345, &err);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65535)
        return 0;
    uint32_t len = static_cast<uint32_t>(size);
    // The receiver's code length comes from the last byte: 0 (no limit) or a size.
    uint32_t fec_n = size ? data[size - 1] : 0;

    // Raw IPv4: the datagram as the raw socket returns it.
    std::unique_ptr<uint8_t[]> dgram(new uint8_t[len ? len : 1]);
    memcpy(dgram.get(), data, len);
    pgm_ip_frame_t f;
    pgm_wire_err_t err;
    if (pgm_frame_raw(dgram.get(), len, f, &err) == 0) {
        require(f.hlen >= 20 && f.pgmlen >= 16 && f.hlen + f.pgmlen == len);
        pgm_packet(dgram.get() + f.hlen, f.pgmlen, fec_n);
    }
    // UDP encapsulation: the payload is the packet.
    if (pgm_frame_udp(len, &err) == 0)
        pgm_packet(data, len, fec_n);
    return 0;
}
