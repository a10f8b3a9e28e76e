// PGM option walks: bounds of OPT_LENGTH and every option, the per-role option
// rules and the accepted sets per packet type.
#include "pgmopts.h"

#include <cstring>

#include "tavo.h"

namespace {

// The walk shared by both roles. `take(type_byte, opt, len)` handles one
// option after its bounds were checked (4 <= len <= remaining, so the option
// lies inside the packet) and returns 0 or -1. `total` receives OPT_LENGTH's
// total.
template <class Take>
int walk(const uint8_t* opt, uint32_t avail, uint32_t& total, pgm_wire_err_t* err, Take take)
{
    if (avail < 4) {
        pgm_wire_err(err, "OPT_LENGTH missing, %d bytes after the body\n", static_cast<int>(avail));
        return -1;
    }
    const pgm_opt_length_t* ol = pgm_at<pgm_opt_length_t>(opt, 0);
    if (ol->type != PGM_OPT_LENGTH) {
        pgm_wire_err(err, "OPT_LENGTH not first\n");
        return -1;
    }
    if (ol->len != 4) {
        pgm_wire_err(err, "OPT_LENGTH length not correct %x\n", ol->len);
        return -1;
    }
    total = ol->total_len.get();
    if (total < 4 || total > avail) {
        pgm_wire_err(err, "OPT_LENGTH total length %d not in [4, %d]\n", static_cast<int>(total),
                     static_cast<int>(avail));
        return -1;
    }
    uint32_t remaining = total - 4;
    const uint8_t* p = opt + 4;
    while (remaining > 0) {
        if (remaining < 4) {
            pgm_wire_err(err, "option head beyond OPT_LENGTH total, %d bytes left\n",
                         static_cast<int>(remaining));
            return -1;
        }
        uint8_t type = p[0];
        uint32_t len = p[1];
        if (len < 4 || len > remaining) {
            pgm_wire_err(err, "option %x bad length %d, %d bytes left\n", type,
                         static_cast<int>(len), static_cast<int>(remaining));
            return -1;
        }
        if (take(type, p, len) < 0)
            return -1;
        remaining -= len;
        p += len;
        if (type & PGM_OPT_END) {
            if (remaining != 0) {
                pgm_wire_err(err, "OPT_END but length > 0 [%d]\n", static_cast<int>(remaining));
                return -1;
            }
            return 0;
        }
    }
    return 0;
}

// OPT_NAK_LIST, the same at both ends.
int take_nak_list(const uint8_t* p, uint32_t len, uint32_t* list, uint32_t cap, uint32_t& naks,
                  pgm_wire_err_t* err)
{
    if (list == nullptr)
        return 0; // flagged only; the caller's accepted set decides
    if (len <= 4) {
        pgm_wire_err(err, "OPT_NAK_LIST bad length %d\n", static_cast<int>(len));
        return -1;
    }
    uint32_t n = (len - 4) / 4;
    uint32_t room = cap > 0 ? cap - 1 : 0;
    if (n > room) {
        pgm_wire_err(err, "OPT_NAK_LIST bad num naks %d/%d\n", static_cast<int>(n),
                     static_cast<int>(room));
        return -1;
    }
    for (uint32_t i = 0; i < n; i++)
        list[i + 1] = pgm_load32(p + 4 + 4 * i);
    naks = n;
    return 0;
}

// An option this end does not know, by its extensibility bits (OPX, the
// low two bits of the option's third byte): ignore it (00), invalidate it
// (01: for an end host the same as ignoring it), or discard the packet (10,
// and the reserved 11).
int take_unknown(uint8_t type, const uint8_t* p, pgm_wire_err_t* err)
{
    uint8_t opx = p[2] & PGM_OPX_MASK;
    if (opx == PGM_OPX_IGNORE || opx == PGM_OPX_INVALIDATE)
        return 0;
    pgm_wire_err(err, "unknown PGM option type %x\n", type);
    return -1;
}

int fixed_len(const char* name, uint32_t len, uint32_t want, pgm_wire_err_t* err)
{
    if (len != want) {
        pgm_wire_err(err, "%s bad length %d\n", name, static_cast<int>(len));
        return -1;
    }
    return 0;
}

} // namespace

int pgm_walk_recv_opts(const uint8_t* opt, uint32_t avail, pgm_opts_t& o, uint32_t* list,
                       uint32_t cap, uint32_t& naks, uint32_t fec_n, pgm_wire_err_t* err)
{
    memset(&o, 0, sizeof o);
    naks = 0;
    auto take = [&](uint8_t type, const uint8_t* p, uint32_t len) -> int {
        switch (type & PGM_OPT_TYPE_MASK) {
        case PGM_OPT_NAK_LIST:
            o.opts |= PGM_OPT_NAK_LIST_ACTIVE;
            return take_nak_list(p, len, list, cap, naks, err);
        case PGM_OPT_JOIN:
            o.opts |= PGM_OPT_JOIN_ACTIVE;
            if (fixed_len("OPT_JOIN", len, 8, err) < 0)
                return -1;
            o.opt_join_min = pgm_at<pgm_opt_join_t>(p, 0)->opt_join_min.get();
            return 0;
        case PGM_OPT_PARITY_PRM: {
            o.opts |= PGM_OPT_PARITY_PRM_ACTIVE;
            if (fixed_len("OPT_PARITY_PRM", len, 8, err) < 0)
                return -1;
            const pgm_opt_parity_prm_t* pp = pgm_at<pgm_opt_parity_prm_t>(p, 0);
            uint32_t tgsz = pp->prm_tgsz.get();
            // The group size divides sequence numbers and bounds per-group
            // arrays: only a size the decoder supports gets through.
            if (!TAVO::valid_tgsz(tgsz, 0) || (fec_n != 0 && tgsz > fec_n)) {
                pgm_wire_err(err, "OPT_PARITY_PRM bad tgsz %u\n", tgsz);
                return -1;
            }
            o.opt_parity_tgsz = tgsz;
            o.opt_parity_po = pp->po;
            return 0;
        }
        case PGM_OPT_PARITY_GRP:
            o.opts |= PGM_OPT_PARITY_GRP_ACTIVE;
            if (fixed_len("OPT_PARITY_GRP", len, 8, err) < 0)
                return -1;
            o.opt_parity_grp = pgm_at<pgm_opt_parity_grp_t>(p, 0)->prm_grp.get();
            return 0;
        case PGM_OPT_PGMCC_DATA: {
            o.opts |= PGM_OPT_PGMCC_DATA_ACTIVE;
            if (fixed_len("OPT_PGMCC_DATA", len, 16, err) < 0)
                return -1;
            const pgm_opt_pgmcc_data_t* cd = pgm_at<pgm_opt_pgmcc_data_t>(p, 0);
            if (cd->acker_afi.get() != PGM_AFI_IPV4) {
                pgm_wire_err(err, "OPT_PGMCC_DATA bad ACKER AFI %d\n", cd->acker_afi.get());
                return -1;
            }
            o.opt_pgmcc_acker = cd->acker.get();
            o.opt_pgmcc_tsp = cd->tsp.get();
            return 0;
        }
        case PGM_OPT_PGMCC_FEEDBACK:
            o.opts |= PGM_OPT_PGMCC_FEEDBACK_ACTIVE; // another receiver's: not ours to read
            return 0;
        case PGM_OPT_FIN:
            o.opts |= PGM_OPT_FIN_ACTIVE;
            return fixed_len("OPT_FIN", len, 4, err);
        case PGM_OPT_FRAGMENT: {
            if (o.opts & PGM_OPT_FRAGMENT_ACTIVE) {
                pgm_wire_err(err, "OPT_FRAGMENT twice\n");
                return -1;
            }
            o.opts |= PGM_OPT_FRAGMENT_ACTIVE;
            if (fixed_len("OPT_FRAGMENT", len, PGM_OPT_FRAGMENT_LEN, err) < 0)
                return -1;
            const pgm_opt_fragment_t* f = pgm_at<pgm_opt_fragment_t>(p, 0);
            o.opt_frag_first = f->first_sqn.get();
            o.opt_frag_off = f->offset.get();
            o.opt_frag_total = f->total.get();
            return 0;
        }
        default:
            return take_unknown(type, p, err);
        }
    };
    return walk(opt, avail, o.opt_total_len, err, take);
}

int pgm_walk_src_opts(const uint8_t* opt, uint32_t avail, pgm_sopts_t& o, uint32_t* list,
                      uint32_t cap, uint32_t& naks, uint32_t now_ntp, pgm_wire_err_t* err)
{
    memset(&o, 0, sizeof o);
    naks = 0;
    auto take = [&](uint8_t type, const uint8_t* p, uint32_t len) -> int {
        switch (type & PGM_OPT_TYPE_MASK) {
        case PGM_OPT_NAK_LIST:
            o.opts |= PGM_OPT_NAK_LIST_ACTIVE;
            return take_nak_list(p, len, list, cap, naks, err);
        case PGM_OPT_PGMCC_FEEDBACK: {
            o.opts |= PGM_OPT_PGMCC_FEEDBACK_ACTIVE;
            if (fixed_len("OPT_PGMCC_FEEDBACK", len, 16, err) < 0)
                return -1;
            const pgm_opt_pgmcc_feedback_t* fb = pgm_at<pgm_opt_pgmcc_feedback_t>(p, 0);
            if (fb->acker_afi.get() != PGM_AFI_IPV4) {
                pgm_wire_err(err, "OPT_PGMCC_FEEDBACK bad ACKER AFI %d\n", fb->acker_afi.get());
                return -1;
            }
            o.opt_pgmcc_loss_rate = fb->loss_rate.get();
            uint32_t tsp = fb->tsp.get();
            // A time stamp from the future would give a negative round trip.
            if (static_cast<int32_t>(tsp - now_ntp) > 0)
                tsp = now_ntp;
            o.opt_pgmcc_tsp = tsp;
            o.opt_pgmcc_acker = fb->acker.get();
            return 0;
        }
        default:
            return take_unknown(type, p, err);
        }
    };
    return walk(opt, avail, o.opt_total_len, err, take);
}

namespace {

// The options area of a packet whose header said PGM_OPT; -1 when the bit is
// clear or the packet ends before the options.
int opts_area(const uint8_t* pkt, uint32_t len, uint32_t off, const char* none_msg,
              uint32_t& avail, pgm_wire_err_t* err)
{
    if (len < PGM_HDR_LEN || !(pgm_hdr(pkt)->opts & PGM_OPT)) {
        pgm_wire_err(err, "%s", none_msg);
        return -1;
    }
    if (len < off) {
        pgm_wire_err(err, "OPT_LENGTH missing, %d bytes after the body\n", 0);
        return -1;
    }
    avail = len - off;
    return 0;
}

int only(uint32_t seen, uint32_t allowed, const char* msg, pgm_wire_err_t* err)
{
    if (seen & ~allowed) {
        pgm_wire_err(err, "%s", msg);
        return -1;
    }
    return 0;
}

const char kNoOpts[] = "options bit not set\n";

} // namespace

int pgm_parse_spm_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, uint32_t fec_n,
                       pgm_wire_err_t* err)
{
    uint32_t avail, naks;
    if (opts_area(pkt, len, PGM_SPM_HDR_LEN, kNoOpts, avail, err) < 0 ||
        pgm_walk_recv_opts(pkt + PGM_SPM_HDR_LEN, avail, o, nullptr, 0, naks, fec_n, err) < 0)
        return -1;
    return only(o.opts, PGM_OPT_JOIN_ACTIVE | PGM_OPT_PARITY_PRM_ACTIVE | PGM_OPT_FIN_ACTIVE,
                "SPM OPTs more than JOIN and PARITY_PRM\n", err);
}

int pgm_parse_data_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, pgm_wire_err_t* err)
{
    uint32_t avail, naks;
    if (opts_area(pkt, len, PGM_DATA_HDR_LEN, kNoOpts, avail, err) < 0 ||
        pgm_walk_recv_opts(pkt + PGM_DATA_HDR_LEN, avail, o, nullptr, 0, naks, 0, err) < 0)
        return -1;
    if (only(o.opts,
             PGM_OPT_PARITY_GRP_ACTIVE | PGM_OPT_PGMCC_DATA_ACTIVE | PGM_OPT_FIN_ACTIVE |
                 PGM_OPT_FRAGMENT_ACTIVE,
             "DATA OPTs more than PARITY_GRP and PGMCC_DATA\n", err) < 0)
        return -1;
    // A parity packet's OPT_FRAGMENT holds coded values, checked once rebuilt.
    if (!(o.opts & PGM_OPT_FRAGMENT_ACTIVE) || (pgm_hdr(pkt)->opts & PGM_OPT_PARITY))
        return 0;
    return pgm_check_fragment(pgm_at<pgm_data_t>(pkt, PGM_HDR_LEN)->sqn.get(), pgm_hdr(pkt)->tsdulen.get(), o, err);
}

int pgm_check_fragment(uint32_t sqn, uint32_t payload, const pgm_opts_t& o, pgm_wire_err_t* err)
{
    const uint32_t off = o.opt_frag_off, total = o.opt_frag_total;
    // Every earlier piece carries at least one byte, so the first piece lies
    // at most `off` numbers back; the piece lies inside the message.
    if (total == 0 || off >= total || payload == 0 || payload > total - off ||
        sqn - o.opt_frag_first > off) {
        pgm_wire_err(err, "OPT_FRAGMENT bad first %u offset %u total %u for %u bytes at %u\n",
                     o.opt_frag_first, off, total, payload, sqn);
        return -1;
    }
    return 0;
}

uint8_t* pgm_find_option(uint8_t* pkt, uint32_t len, uint8_t type)
{
    if (len < PGM_DATA_HDR_LEN + 4 || !(pgm_hdr(pkt)->opts & PGM_OPT))
        return nullptr;
    uint32_t total = 0;
    uint8_t* found = nullptr;
    auto take = [&](uint8_t t, const uint8_t* p, uint32_t) -> int {
        if ((t & PGM_OPT_TYPE_MASK) == type && found == nullptr)
            found = pkt + (p - pkt);
        return 0;
    };
    if (walk(pkt + PGM_DATA_HDR_LEN, len - PGM_DATA_HDR_LEN, total, nullptr, take) < 0)
        return nullptr;
    if (found != nullptr && type == PGM_OPT_FRAGMENT && found[1] != PGM_OPT_FRAGMENT_LEN)
        return nullptr;
    return found;
}

int pgm_data_fragment(const uint8_t* pkt, uint32_t len, pgm_opts_t& o)
{
    if (len < PGM_DATA_HDR_LEN || !(pgm_hdr(pkt)->opts & PGM_OPT) ||
        (pgm_hdr(pkt)->opts & PGM_OPT_PARITY))
        return 0;
    uint32_t naks;
    if (pgm_walk_recv_opts(pkt + PGM_DATA_HDR_LEN, len - PGM_DATA_HDR_LEN, o, nullptr, 0, naks, 0,
                           nullptr) < 0)
        return 0;
    return (o.opts & PGM_OPT_FRAGMENT_ACTIVE) ? 1 : 0;
}

int pgm_parse_ncf_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, uint32_t* list,
                       uint32_t cap, uint32_t& naks, pgm_wire_err_t* err)
{
    uint32_t avail;
    naks = 0;
    if (opts_area(pkt, len, PGM_NAK_HDR_LEN, kNoOpts, avail, err) < 0 ||
        pgm_walk_recv_opts(pkt + PGM_NAK_HDR_LEN, avail, o, list, cap, naks, 0, err) < 0)
        return -1;
    if (only(o.opts, PGM_OPT_NAK_LIST_ACTIVE, "NCF OPTs more than NAK_LIST\n", err) < 0)
        return -1;
    if (!(o.opts & PGM_OPT_NAK_LIST_ACTIVE)) {
        pgm_wire_err(err, "NCF OPTs must be NAK_LIST\n");
        return -1;
    }
    return 0;
}

int pgm_parse_rnak_opts(const uint8_t* pkt, uint32_t len, pgm_opts_t& o, uint32_t* list,
                        uint32_t cap, uint32_t& naks, pgm_wire_err_t* err)
{
    uint32_t avail;
    naks = 0;
    if (opts_area(pkt, len, PGM_NAK_HDR_LEN, kNoOpts, avail, err) < 0 ||
        pgm_walk_recv_opts(pkt + PGM_NAK_HDR_LEN, avail, o, list, cap, naks, 0, err) < 0)
        return -1;
    return only(o.opts, PGM_OPT_NAK_LIST_ACTIVE | PGM_OPT_PGMCC_FEEDBACK_ACTIVE,
                "NCF OPTs more than NAK_LIST and PGMCC_FEEDBACK\n", err);
}

int pgm_parse_nak_opts(const uint8_t* pkt, uint32_t len, pgm_sopts_t& o, uint32_t* list,
                       uint32_t cap, uint32_t& naks, uint32_t now_ntp, pgm_wire_err_t* err)
{
    uint32_t avail;
    naks = 0;
    if (opts_area(pkt, len, PGM_NAK_HDR_LEN, kNoOpts, avail, err) < 0 ||
        pgm_walk_src_opts(pkt + PGM_NAK_HDR_LEN, avail, o, list, cap, naks, now_ntp, err) < 0)
        return -1;
    return only(o.opts, PGM_OPT_NAK_LIST_ACTIVE | PGM_OPT_PGMCC_FEEDBACK_ACTIVE,
                "NAK OPTs more than NAK_LIST and PGMCC_FEEDBACK\n", err);
}

int pgm_parse_ack_opts(const uint8_t* pkt, uint32_t len, pgm_sopts_t& o, uint32_t now_ntp,
                       pgm_wire_err_t* err)
{
    uint32_t avail, naks;
    if (opts_area(pkt, len, PGM_ACK_HDR_LEN, "ACK must have options\n", avail, err) < 0 ||
        pgm_walk_src_opts(pkt + PGM_ACK_HDR_LEN, avail, o, nullptr, 0, naks, now_ntp, err) < 0)
        return -1;
    return only(o.opts, PGM_OPT_PGMCC_FEEDBACK_ACTIVE, "ACK OPTs more than PGMCC_FEEDBACK\n", err);
}
