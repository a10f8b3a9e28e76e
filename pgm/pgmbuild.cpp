// Builders of outgoing PGM packets.
#include "pgmbuild.h"

#include <cstring>

#include "pgmbuff.h"
#include "pgmtsi.h"
#include "tavodbug.h"

namespace {

void write_header(uint8_t* p, const PGMTSI& tsi, bool swap, uint8_t type, uint8_t opts,
                  uint32_t tsdulen)
{
    pgm_t* h = pgm_hdr(p);
    h->sport.set(swap ? tsi.dport() : tsi.sport());
    h->dport.set(swap ? tsi.sport() : tsi.dport());
    h->type = type;
    h->opts = opts;
    h->cksum.set_raw(0);
    memcpy(h->gsi, tsi.gsi(), 6);
    h->tsdulen.set(static_cast<uint16_t>(tsdulen));
}

void write_opt_length(uint8_t* p, uint32_t total)
{
    pgm_opt_length_t* o = pgm_at<pgm_opt_length_t>(p, 0);
    o->type = PGM_OPT_LENGTH;
    o->len = 4;
    o->total_len.set(static_cast<uint16_t>(total));
}

void write_nak_body(uint8_t* p, uint32_t sqn, uint32_t src, uint32_t grp)
{
    pgm_nak_t* b = pgm_at<pgm_nak_t>(p, PGM_HDR_LEN);
    b->sqn.set(sqn);
    b->src_afi.set(PGM_AFI_IPV4);
    b->src_res.set(0);
    b->src.set(src);
    b->grp_afi.set(PGM_AFI_IPV4);
    b->grp_res.set(0);
    b->grp.set(grp);
}

// OPT_NAK_LIST with sqns[1..num-1]; returns its length.
uint32_t write_nak_list(uint8_t* p, const uint32_t* sqns, uint32_t num, bool last)
{
    pgm_opt_generic_t* o = pgm_at<pgm_opt_generic_t>(p, 0);
    uint32_t len = 4 * num;
    o->type = PGM_OPT_NAK_LIST | (last ? PGM_OPT_END : 0);
    o->len = static_cast<uint8_t>(len);
    o->opx = 0;
    o->res = 0;
    for (uint32_t i = 1; i < num; i++)
        pgm_store32(p + 4 * i, sqns[i]);
    return len;
}

void write_feedback(uint8_t* p, const pgm_cc_feedback_info_t& fb, bool last)
{
    pgm_opt_pgmcc_feedback_t* o = pgm_at<pgm_opt_pgmcc_feedback_t>(p, 0);
    o->type = PGM_OPT_PGMCC_FEEDBACK | (last ? PGM_OPT_END : 0);
    o->len = 16;
    o->opx = 0;
    o->res = 0;
    o->tsp.set(fb.tsp);
    o->acker_afi.set(PGM_AFI_IPV4);
    o->loss_rate.set(static_cast<uint16_t>(fb.loss_rate > 0xFFFF ? 0xFFFF : fb.loss_rate));
    o->acker.set(fb.acker);
}

void write_cc_data(uint8_t* p, const pgm_cc_data_info_t& cc, bool last = true)
{
    pgm_opt_pgmcc_data_t* o = pgm_at<pgm_opt_pgmcc_data_t>(p, 0);
    o->type = PGM_OPT_PGMCC_DATA | (last ? PGM_OPT_END : 0);
    o->len = 16;
    o->opx = 0;
    o->res = 0;
    o->tsp.set(cc.tsp);
    o->acker_afi.set(PGM_AFI_IPV4);
    o->res2.set(0);
    o->acker.set(cc.acker);
}

// A buffer of exactly len bytes with the cursors of a composed packet.
PGMBuffer* composed(uint32_t len)
{
    PGMBuffer* b = PGMBuffer::alloc(len);
    if (b != nullptr) {
        b->pgmlen(len);
        b->rlen(len);
        b->iplen(len);
    }
    return b;
}

void check_num(uint32_t num)
{
    TAVO_ASSERT(num >= 1);
    if (num > PGM_MAX_NAK_LIST_SZ + 1)
        TAVOLogCtl::failed_assertion("num<=PGM_MAX_NAK_LIST_SZ+1", __FILE__, __LINE__);
}

} // namespace

uint32_t pgm_spm_len(int late_join)
{
    return PGM_SPM_HDR_LEN + (late_join ? 20 : 12);
}

namespace {

bool spm_has_prm(const pgm_spm_info_t& info) { return !info.no_ond_parity || info.pro_parity; }

uint8_t spm_po(const pgm_spm_info_t& info)
{
    return (info.no_ond_parity ? 0 : PGM_PARITY_PRM_OND) | (info.pro_parity ? PGM_PARITY_PRM_PRO : 0);
}

// Writes the options of a new SPM at o; their total length.
uint32_t write_spm_options(uint8_t* o, const pgm_spm_info_t& info)
{
    uint32_t total = 4;
    uint8_t* last = nullptr;
    if (spm_has_prm(info)) {
        pgm_opt_parity_prm_t* prm = pgm_at<pgm_opt_parity_prm_t>(o, total);
        prm->type = PGM_OPT_PARITY_PRM;
        prm->len = 8;
        prm->opx = 0;
        last = o + total;
        total += 8;
    }
    if (info.late_join) {
        pgm_opt_join_t* j = pgm_at<pgm_opt_join_t>(o, total);
        j->type = PGM_OPT_JOIN;
        j->len = 8;
        j->opx = 0;
        j->res = 0;
        last = o + total;
        total += 8;
    }
    if (info.fin) {
        uint8_t* f = o + total;
        f[0] = PGM_OPT_FIN;
        f[1] = 4;
        f[2] = 0;
        f[3] = 0;
        last = f;
        total += 4;
    }
    if (last == nullptr)
        return 0;
    *last |= PGM_OPT_END;
    write_opt_length(o, total);
    return total;
}

} // namespace

uint32_t pgm_spm_len(const pgm_spm_info_t& info)
{
    uint32_t opts = (spm_has_prm(info) ? 8 : 0) + (info.late_join ? 8 : 0) + (info.fin ? 4 : 0);
    return PGM_SPM_HDR_LEN + (opts ? opts + 4 : 0);
}

void pgm_refresh_spm(uint8_t* p, uint32_t len, const pgm_spm_info_t& info)
{
    pgm_spm_t* b = pgm_at<pgm_spm_t>(p, PGM_HDR_LEN);
    b->trail.set(info.trail);
    b->lead.set(info.lead);
    // The options were laid out by pgm_write_spm: refresh their values.
    uint32_t off = PGM_SPM_HDR_LEN + 4;
    while ((pgm_hdr(p)->opts & PGM_OPT) && off + 4 <= len && p[off + 1] >= 4) {
        uint8_t type = p[off] & PGM_OPT_TYPE_MASK;
        if (type == PGM_OPT_PARITY_PRM && off + 8 <= len) {
            pgm_opt_parity_prm_t* prm = pgm_at<pgm_opt_parity_prm_t>(p, off);
            prm->po = spm_po(info);
            prm->prm_tgsz.set(info.tgsz);
        } else if (type == PGM_OPT_JOIN && off + 8 <= len) {
            pgm_at<pgm_opt_join_t>(p, off)->opt_join_min.set(info.join_min);
        }
        if (p[off] & PGM_OPT_END)
            break;
        off += p[off + 1];
    }
    pgm_cksum_fill(p, len);
}

uint32_t pgm_write_spm(uint8_t* p, uint32_t cap, const PGMTSI& tsi, const pgm_spm_info_t& info)
{
    uint32_t len = pgm_spm_len(info);
    if (cap < len)
        return 0;
    uint32_t opts = write_spm_options(p + PGM_SPM_HDR_LEN, info);
    write_header(p, tsi, false, PGM_SPM, opts ? PGM_OPT | PGM_OPT_NETSIG | PGM_OPT_PARITY : 0, 0);
    pgm_spm_t* b = pgm_at<pgm_spm_t>(p, PGM_HDR_LEN);
    b->sqn.set(info.sqn);
    b->path_afi.set(PGM_AFI_IPV4);
    b->res.set(0);
    b->path.set(info.path);
    pgm_refresh_spm(p, len, info);
    return len;
}

uint32_t pgm_write_spmr(uint8_t* p, uint32_t cap, const PGMTSI& tsi)
{
    if (cap < PGM_HDR_LEN)
        return 0;
    write_header(p, tsi, true, PGM_SPMR, 0, 0);
    pgm_cksum_fill(p, PGM_HDR_LEN);
    return PGM_HDR_LEN;
}

PGMBuffer* pgm_build_spm(const PGMTSI& tsi, const pgm_spm_info_t& info)
{
    PGMBuffer* b = composed(pgm_spm_len(info));
    if (b != nullptr)
        pgm_write_spm(b->store(), b->pgmlen(), tsi, info);
    return b;
}

uint32_t pgm_odata_hdr_len(int pgmcc, int fragment)
{
    uint32_t opts = (pgmcc ? 16 : 0) + (fragment ? PGM_OPT_FRAGMENT_LEN : 0);
    return PGM_DATA_HDR_LEN + (opts ? opts + 4 : 0);
}

void pgm_write_odata(uint8_t* p, uint32_t pgmlen, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                     const pgm_cc_data_info_t* cc, const pgm_frag_info_t* frag)
{
    pgm_write_odata_fields(p, pgmlen, tsi, sqn, trail, cc, frag);
    pgm_cksum_fill(p, pgmlen);
}

void pgm_write_odata_fields(uint8_t* p, uint32_t pgmlen, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                            const pgm_cc_data_info_t* cc, const pgm_frag_info_t* frag)
{
    uint32_t hdr = pgm_odata_hdr_len(cc != nullptr, frag != nullptr);
    write_header(p, tsi, false, PGM_ODATA, hdr > PGM_DATA_HDR_LEN ? PGM_OPT : 0, pgmlen - hdr);
    pgm_data_t* b = pgm_at<pgm_data_t>(p, PGM_HDR_LEN);
    b->sqn.set(sqn);
    b->trail.set(trail);
    if (hdr > PGM_DATA_HDR_LEN)
        write_opt_length(p + PGM_DATA_HDR_LEN, hdr - PGM_DATA_HDR_LEN);
    uint32_t at = PGM_DATA_HDR_LEN + 4;
    if (cc != nullptr) {
        // Kept right after OPT_LENGTH: pgm_stamp_data refreshes it there.
        write_cc_data(p + at, *cc, frag == nullptr);
        at += 16;
    }
    if (frag != nullptr) {
        pgm_opt_fragment_t* o = pgm_at<pgm_opt_fragment_t>(p, at);
        o->type = PGM_OPT_FRAGMENT | PGM_OPT_END;
        o->len = PGM_OPT_FRAGMENT_LEN;
        o->opx = 0;
        o->res = 0;
        o->first_sqn.set(frag->first_sqn);
        o->offset.set(frag->offset);
        o->total.set(frag->total);
    }
}

PGMBuffer* pgm_build_odata(const PGMTSI& tsi, uint32_t sqn, uint32_t trail, const void* payload,
                           uint32_t len, const pgm_cc_data_info_t* cc, const pgm_frag_info_t* frag)
{
    uint32_t hdr = pgm_odata_hdr_len(cc != nullptr, frag != nullptr);
    PGMBuffer* b = composed(hdr + len);
    if (b == nullptr)
        return nullptr;
    if (len > 0)
        memcpy(b->store() + hdr, payload, len);
    pgm_write_odata(b->store(), hdr + len, tsi, sqn, trail, cc, frag);
    return b;
}

void pgm_make_rdata(uint8_t* p, uint32_t len, const PGMTSI& tsi)
{
    pgm_make_rdata_fields(p, tsi);
    pgm_cksum_fill(p, len);
}

void pgm_make_rdata_fields(uint8_t* p, const PGMTSI& tsi)
{
    pgm_t* h = pgm_hdr(p);
    h->sport.set(tsi.sport());
    h->dport.set(tsi.dport());
    memcpy(h->gsi, tsi.gsi(), 6);
    h->type = PGM_RDATA;
}

void pgm_stamp_data(uint8_t* p, uint32_t len, uint32_t trail, const pgm_cc_data_info_t* cc)
{
    pgm_stamp_data_fields(p, len, trail, cc);
    pgm_cksum_fill(p, len);
}

void pgm_stamp_data_fields(uint8_t* p, uint32_t len, uint32_t trail, const pgm_cc_data_info_t* cc)
{
    pgm_at<pgm_data_t>(p, PGM_HDR_LEN)->trail.set(trail);
    // Our own packets carry OPT_PGMCC_DATA right after OPT_LENGTH.
    const uint32_t at = PGM_DATA_HDR_LEN + 4;
    if (cc != nullptr && (pgm_hdr(p)->opts & PGM_OPT) && len >= at + 16 &&
        (p[at] & PGM_OPT_TYPE_MASK) == PGM_OPT_PGMCC_DATA && p[at + 1] == 16) {
        pgm_opt_pgmcc_data_t* o = pgm_at<pgm_opt_pgmcc_data_t>(p, at);
        o->tsp.set(cc->tsp);
        o->acker.set(cc->acker);
    }
}

uint32_t pgm_parity_opt_room(uint32_t grp, int fragment)
{
    uint32_t opts = (grp > 0 ? 8 : 0) + (fragment ? PGM_OPT_FRAGMENT_LEN : 0);
    return opts ? opts + 4 : 0;
}

uint32_t pgm_write_parity(uint8_t* p, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                          uint32_t grp, uint32_t tsdulen, int var_len, const uint8_t* frag)
{
    const uint32_t len = pgm_write_parity_fields(p, tsi, sqn, trail, grp, tsdulen, var_len, frag);
    pgm_cksum_fill(p, len);
    return len;
}

uint32_t pgm_write_parity_fields(uint8_t* p, const PGMTSI& tsi, uint32_t sqn, uint32_t trail,
                                 uint32_t grp, uint32_t tsdulen, int var_len, const uint8_t* frag)
{
    uint32_t room = pgm_parity_opt_room(grp, frag != nullptr);
    uint8_t opts = PGM_OPT_PARITY | (var_len ? PGM_OPT_VAR_PKTLEN : 0) | (room ? PGM_OPT : 0);
    write_header(p, tsi, false, PGM_RDATA, opts, tsdulen);
    pgm_data_t* b = pgm_at<pgm_data_t>(p, PGM_HDR_LEN);
    b->sqn.set(sqn);
    b->trail.set(trail);
    if (room) {
        write_opt_length(p + PGM_DATA_HDR_LEN, room);
        uint32_t at = PGM_DATA_HDR_LEN + 4;
        if (grp > 0) {
            pgm_opt_parity_grp_t* o = pgm_at<pgm_opt_parity_grp_t>(p, at);
            o->type = PGM_OPT_PARITY_GRP | (frag ? 0 : PGM_OPT_END);
            o->len = 8;
            o->opx = 0;
            o->res = 0;
            o->prm_grp.set(grp);
            at += 8;
        }
        if (frag != nullptr) {
            pgm_opt_generic_t* o = pgm_at<pgm_opt_generic_t>(p, at);
            o->type = PGM_OPT_FRAGMENT | PGM_OPT_END;
            o->len = PGM_OPT_FRAGMENT_LEN;
            o->opx = PGM_OPX_ENCODED; // the values are coded, not a piece's
            o->res = 0;
            memcpy(p + at + 4, frag, PGM_OPT_FRAGMENT_LEN - 4);
        }
    }
    return PGM_DATA_HDR_LEN + room + tsdulen;
}

uint32_t pgm_ncf_len(uint32_t num)
{
    return PGM_NAK_HDR_LEN + (num > 1 ? 4 * num + 4 : 0);
}

uint32_t pgm_write_ncf(uint8_t* p, uint32_t cap, const PGMTSI& tsi, const uint32_t* sqns,
                       uint32_t num, int parity, uint32_t src, uint32_t grp)
{
    check_num(num);
    uint32_t len = pgm_ncf_len(num);
    if (cap < len)
        return 0;
    uint8_t opts = (parity ? PGM_OPT_PARITY : 0) | (num > 1 ? PGM_OPT : 0);
    write_header(p, tsi, false, PGM_NCF, opts, 0);
    write_nak_body(p, sqns[0], src, grp);
    if (num > 1) {
        write_opt_length(p + PGM_NAK_HDR_LEN, 4 * num + 4);
        write_nak_list(p + PGM_NAK_HDR_LEN + 4, sqns, num, true);
    }
    pgm_cksum_fill(p, len);
    return len;
}

PGMBuffer* pgm_build_ncf(const PGMTSI& tsi, const uint32_t* sqns, uint32_t num, int parity,
                         uint32_t src, uint32_t grp)
{
    check_num(num);
    PGMBuffer* b = composed(pgm_ncf_len(num));
    if (b != nullptr)
        pgm_write_ncf(b->store(), b->pgmlen(), tsi, sqns, num, parity, src, grp);
    return b;
}

uint32_t pgm_nak_len(uint32_t num, int feedback)
{
    uint32_t opts = num > 1 ? 4 * num + 4 : 0;
    if (feedback)
        opts += opts ? 16 : 20;
    return PGM_NAK_HDR_LEN + opts;
}

uint32_t pgm_write_nak(uint8_t* p, uint32_t cap, const PGMTSI& tsi, const uint32_t* sqns,
                       uint32_t num, int parity, uint32_t src, uint32_t grp,
                       const pgm_cc_feedback_info_t* fb)
{
    check_num(num);
    uint32_t len = pgm_nak_len(num, fb != nullptr);
    if (cap < len)
        return 0;
    bool list = num > 1;
    uint8_t opts = (parity ? PGM_OPT_PARITY : 0) | (list || fb ? PGM_OPT : 0) |
                   (list ? PGM_OPT_NETSIG : 0);
    write_header(p, tsi, true, PGM_NAK, opts, 0);
    write_nak_body(p, sqns[0], src, grp);
    if (list || fb) {
        uint8_t* o = p + PGM_NAK_HDR_LEN;
        write_opt_length(o, len - PGM_NAK_HDR_LEN);
        o += 4;
        if (fb != nullptr) {
            write_feedback(o, *fb, !list);
            o += 16;
        }
        if (list)
            write_nak_list(o, sqns, num, true);
    }
    pgm_cksum_fill(p, len);
    return len;
}

PGMBuffer* pgm_build_nak(const PGMTSI& tsi, const uint32_t* sqns, uint32_t num, int parity,
                         uint32_t src, uint32_t grp, const pgm_cc_feedback_info_t* fb)
{
    check_num(num);
    PGMBuffer* b = composed(pgm_nak_len(num, fb != nullptr));
    if (b != nullptr)
        pgm_write_nak(b->store(), b->pgmlen(), tsi, sqns, num, parity, src, grp, fb);
    return b;
}

uint32_t pgm_write_ack(uint8_t* p, uint32_t cap, const PGMTSI& tsi, uint32_t rx_max_sqn,
                       uint32_t bitmap, const pgm_cc_feedback_info_t& fb)
{
    if (cap < PGM_ACK_LEN)
        return 0;
    write_header(p, tsi, true, PGM_ACK, PGM_OPT, 0);
    pgm_ack_t* b = pgm_at<pgm_ack_t>(p, PGM_HDR_LEN);
    b->rx_max_sqn.set(rx_max_sqn);
    b->bitmap.set(bitmap);
    write_opt_length(p + PGM_ACK_HDR_LEN, 20);
    write_feedback(p + PGM_ACK_HDR_LEN + 4, fb, true);
    pgm_cksum_fill(p, PGM_ACK_LEN);
    return PGM_ACK_LEN;
}

PGMBuffer* pgm_build_ack(const PGMTSI& tsi, uint32_t rx_max_sqn, uint32_t bitmap,
                         const pgm_cc_feedback_info_t& fb)
{
    PGMBuffer* b = composed(PGM_ACK_LEN);
    if (b != nullptr)
        pgm_write_ack(b->store(), PGM_ACK_LEN, tsi, rx_max_sqn, bitmap, fb);
    return b;
}
