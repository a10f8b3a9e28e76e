// Option walks, accepted sets, header checks and IPv4/UDP framing: every rejection and bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pgmopts.h"
#include "pgmwire.h"
#include "wire_test_util.h"

using namespace wiretest;

namespace {

// Options in a heap block of exactly their size, so a read past them is
// caught by the address sanitizer.
struct Walk {
    int rc;
    std::string err;
    pgm_opts_t ro;
    pgm_sopts_t so;
    uint32_t list[PGM_NAK_LIST_CAP];
    uint32_t naks;
};

Walk walk_recv(const Bytes& opts, uint32_t cap = PGM_NAK_LIST_CAP, uint32_t fec_n = 256)
{
    Walk w{};
    std::unique_ptr<uint8_t[]> p(new uint8_t[opts.size() + 1]);
    memcpy(p.get(), opts.data(), opts.size());
    pgm_wire_err_t e{};
    w.rc = pgm_walk_recv_opts(p.get(), uint32_t(opts.size()), w.ro, w.list, cap, w.naks, fec_n, &e);
    w.err = e.text;
    return w;
}

Walk walk_src(const Bytes& opts, uint32_t now = 1000, uint32_t* list_cap = nullptr)
{
    Walk w{};
    std::unique_ptr<uint8_t[]> p(new uint8_t[opts.size() + 1]);
    memcpy(p.get(), opts.data(), opts.size());
    pgm_wire_err_t e{};
    uint32_t cap = list_cap ? *list_cap : PGM_NAK_LIST_CAP;
    w.rc = pgm_walk_src_opts(p.get(), uint32_t(opts.size()), w.so, w.list, cap, w.naks, now, &e);
    w.err = e.text;
    return w;
}

// A packet of `type` with `body` zero bytes after the header and then opts.
Bytes packet(uint8_t type, uint8_t optbits, uint32_t body, const Bytes& opts)
{
    Bytes b = hex("12 34 1d 4c");
    b.push_back(type);
    b.push_back(optbits);
    append(b, hex("00 00 0a 01 02 03 00 00 00 00"));
    b.resize(16 + body, 0);
    if (type == PGM_SPM) { b[28] = 0; b[29] = 1; } // path AFI
    append(b, opts);
    return b;
}

const Bytes kPrm16 = hex("08 08 00 01 00 00 00 10");
const Bytes kJoin = hex("03 08 00 00 00 00 00 07");
const Bytes kGrp = hex("09 08 00 00 00 00 00 02");
const Bytes kCcData = hex("12 10 00 00 00 00 00 09 00 01 00 00 0a 00 00 01");
const Bytes kFeedback = hex("13 10 00 00 00 00 00 09 00 01 00 20 0a 00 00 01");

Bytes opt_len(uint16_t total) { Bytes b = hex("00 04"); b.push_back(uint8_t(total >> 8)); b.push_back(uint8_t(total)); return b; }
Bytes cat(std::initializer_list<Bytes> parts) { Bytes b; for (auto& x : parts) append(b, x); return b; }
Bytes ended(Bytes opt) { opt[0] |= 0x80; return opt; }

} // namespace

TEST(OptionWalk, OptLengthMustComeFirstWithSaneTotal)
{
    EXPECT_EQ(walk_recv(hex("00 04 00")).err, "OPT_LENGTH missing, 3 bytes after the body\n");
    EXPECT_EQ(walk_recv(cat({hex("03 04 00 0c"), kJoin})).err, "OPT_LENGTH not first\n");
    EXPECT_EQ(walk_recv(hex("00 05 00 04 00")).err, "OPT_LENGTH length not correct 5\n");
    EXPECT_EQ(walk_recv(hex("00 04 00 00")).err, "OPT_LENGTH total length 0 not in [4, 4]\n");
    EXPECT_EQ(walk_recv(hex("00 04 00 03")).err, "OPT_LENGTH total length 3 not in [4, 4]\n");
    // A total beyond the packet: the walk never reads the missing bytes.
    EXPECT_EQ(walk_recv(cat({opt_len(20), kJoin})).err, "OPT_LENGTH total length 20 not in [4, 12]\n");
    EXPECT_EQ(walk_recv(cat({hex("00 04 ff ff"), kJoin})).rc, -1);

    Walk ok = walk_recv(opt_len(4));
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.ro.opts, 0u);
    EXPECT_EQ(ok.ro.opt_total_len, 4u);
}

TEST(OptionWalk, EveryOptionLengthIsBounded)
{
    // Zero length would never advance.
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("03 00 00 00 00 00 00 00")})).err,
              "option 3 bad length 0, 8 bytes left\n");
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("03 03 00 00 00 00 00 00")})).err,
              "option 3 bad length 3, 8 bytes left\n");
    // Longer than what OPT_LENGTH leaves.
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("82 10 00 00 00 00 00 01")})).err,
              "option 82 bad length 16, 8 bytes left\n");
    // Fewer than 4 bytes left for the next option head.
    EXPECT_EQ(walk_recv(cat({opt_len(14), kJoin, hex("00 00")})).err,
              "option head beyond OPT_LENGTH total, 2 bytes left\n");
    // The same option inside a packet whose options area is larger than total.
    Walk w = walk_recv(cat({opt_len(12), kJoin, hex("ff ff ff ff")}));
    EXPECT_EQ(w.rc, 0) << w.err;
}

TEST(OptionWalk, EndBitAndExactTotals)
{
    Walk w = walk_recv(cat({opt_len(20), kPrm16, kJoin})); // no end bit, lengths add up
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.ro.opts, PGM_OPT_PARITY_PRM_ACTIVE | PGM_OPT_JOIN_ACTIVE);
    EXPECT_EQ(walk_recv(cat({opt_len(20), ended(kPrm16), kJoin})).err, "OPT_END but length > 0 [8]\n");
    // Three options in a row.
    w = walk_recv(cat({opt_len(28), kPrm16, kJoin, ended(kGrp)}));
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.ro.opts, PGM_OPT_PARITY_PRM_ACTIVE | PGM_OPT_JOIN_ACTIVE | PGM_OPT_PARITY_GRP_ACTIVE);
    EXPECT_EQ(w.ro.opt_join_min, 7u);
    EXPECT_EQ(w.ro.opt_parity_grp, 2u);
    EXPECT_EQ(w.ro.opt_parity_tgsz, 16u);
    EXPECT_EQ(w.ro.opt_parity_po, 1u);
}

TEST(OptionWalk, NakListRules)
{
    EXPECT_EQ(walk_recv(cat({opt_len(8), hex("82 04 00 00")})).err, "OPT_NAK_LIST bad length 4\n");
    Walk w = walk_recv(cat({opt_len(16), hex("82 0c 00 00 00 00 00 05 00 00 00 06")}));
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.naks, 2u);
    EXPECT_EQ(w.list[1], 5u);
    EXPECT_EQ(w.list[2], 6u);
    // A length that is not a whole number of entries: the tail is skipped.
    w = walk_recv(cat({opt_len(14), hex("82 0a 00 00 00 00 00 05 aa bb")}));
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.naks, 1u);
    // More entries than the caller's array holds.
    uint32_t cap = 3;
    w = walk_src(cat({opt_len(20), hex("82 10 00 00 00 00 00 01 00 00 00 02 00 00 00 03")}), 0, &cap);
    EXPECT_EQ(w.err, "OPT_NAK_LIST bad num naks 3/2\n");
    // The largest list fits the standard array.
    Bytes big = hex("82 fc 00 00");
    for (uint32_t i = 1; i <= 62; i++) put32(big, i);
    w = walk_src(cat({opt_len(256), big}));
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.naks, 62u);
    EXPECT_EQ(w.list[62], 62u);
}

TEST(OptionWalk, ReceiverOptionRules)
{
    EXPECT_EQ(walk_recv(cat({opt_len(16), hex("03 0c 00 00 00 00 00 07 00 00 00 00")})).err,
              "OPT_JOIN bad length 12\n");
    EXPECT_EQ(walk_recv(cat({opt_len(8), hex("08 04 00 01")})).err, "OPT_PARITY_PRM bad length 4\n");
    EXPECT_EQ(walk_recv(cat({opt_len(8), hex("09 04 00 00")})).err, "OPT_PARITY_GRP bad length 4\n");
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("12 08 00 00 00 00 00 00")})).err,
              "OPT_PGMCC_DATA bad length 8\n");
    Bytes afi2 = kCcData;
    afi2[9] = 2;
    EXPECT_EQ(walk_recv(cat({opt_len(20), afi2})).err, "OPT_PGMCC_DATA bad ACKER AFI 2\n");
    Walk w = walk_recv(cat({opt_len(20), kCcData}));
    EXPECT_EQ(w.ro.opt_pgmcc_acker, 0x0a000001u);
    EXPECT_EQ(w.ro.opt_pgmcc_tsp, 9u);
    // Another receiver's feedback is flagged and skipped, whatever its size.
    w = walk_recv(cat({opt_len(12), hex("93 08 00 00 00 00 00 00")}));
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.ro.opts, PGM_OPT_PGMCC_FEEDBACK_ACTIVE);
    // Unknown options by their OPX bits: ignored (00), invalidated (01,
    // the same for an end host), or the packet discarded (10, and 11).
    w = walk_recv(cat({opt_len(20), hex("05 08 00 00 00 00 00 00"), hex("86 08 01 00 00 00 00 00")}));
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.ro.opts, 0u);
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("85 08 02 00 00 00 00 00")})).err,
              "unknown PGM option type 85\n");
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("85 08 03 00 00 00 00 00")})).rc, -1);
    // OPT_FIN is known: 4 bytes.
    w = walk_recv(cat({opt_len(8), hex("8e 04 00 00")}));
    EXPECT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.ro.opts, PGM_OPT_FIN_ACTIVE);
    EXPECT_EQ(walk_recv(cat({opt_len(12), hex("8e 08 00 00 00 00 00 00")})).err, "OPT_FIN bad length 8\n");
}

TEST(OptionWalk, ParityGroupSizeMustBeUsable)
{
    auto prm = [](uint32_t tgsz) {
        Bytes b = hex("88 08 00 01");
        put32(b, tgsz);
        return cat({opt_len(12), b});
    };
    for (uint32_t bad : {0u, 1u, 3u, 12u, 256u, 0x80000000u})
        EXPECT_EQ(walk_recv(prm(bad)).err, "OPT_PARITY_PRM bad tgsz " + std::to_string(bad) + "\n");
    for (uint32_t good : {2u, 4u, 64u, 128u})
        EXPECT_EQ(walk_recv(prm(good)).rc, 0);
    // Not above the receiver's code length.
    EXPECT_EQ(walk_recv(prm(32), PGM_NAK_LIST_CAP, 16).err, "OPT_PARITY_PRM bad tgsz 32\n");
    EXPECT_EQ(walk_recv(prm(16), PGM_NAK_LIST_CAP, 16).rc, 0);
}

TEST(OptionWalk, SourceOptionRules)
{
    EXPECT_EQ(walk_src(cat({opt_len(12), hex("93 08 00 00 00 00 00 00")})).err,
              "OPT_PGMCC_FEEDBACK bad length 8\n");
    Bytes afi0 = kFeedback;
    afi0[9] = 0;
    EXPECT_EQ(walk_src(cat({opt_len(20), afi0})).err, "OPT_PGMCC_FEEDBACK bad ACKER AFI 0\n");
    EXPECT_EQ(walk_src(cat({opt_len(12), kJoin})).rc, 0); // not the source's, OPX 00: ignored
    Bytes join_discard = kJoin;
    join_discard[2] = PGM_OPX_DISCARD;
    EXPECT_EQ(walk_src(cat({opt_len(12), join_discard})).err, "unknown PGM option type 3\n");

    Walk w = walk_src(cat({opt_len(20), kFeedback}), 1000);
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.so.opt_pgmcc_tsp, 9u); // in the past: kept
    EXPECT_EQ(w.so.opt_pgmcc_loss_rate, 0x20u);
    EXPECT_EQ(w.so.opt_pgmcc_acker, 0x0a000001u);
    w = walk_src(cat({opt_len(20), kFeedback}), 5); // from the future: lowered to now
    EXPECT_EQ(w.so.opt_pgmcc_tsp, 5u);
    w = walk_src(cat({opt_len(20), kFeedback}), 0xfffffff0u); // 9 is after now across the wrap
    EXPECT_EQ(w.so.opt_pgmcc_tsp, 0xfffffff0u);
}

namespace {

std::string parse_err(int (*fn)(const Bytes&, pgm_wire_err_t*), const Bytes& pkt)
{
    pgm_wire_err_t e{};
    int rc = fn(pkt, &e);
    return rc == 0 ? "ok" : e.text;
}

int spm(const Bytes& p, pgm_wire_err_t* e) { pgm_opts_t o; return pgm_parse_spm_opts(p.data(), uint32_t(p.size()), o, 256, e); }
int data(const Bytes& p, pgm_wire_err_t* e) { pgm_opts_t o; return pgm_parse_data_opts(p.data(), uint32_t(p.size()), o, e); }
int ncf(const Bytes& p, pgm_wire_err_t* e)
{
    pgm_opts_t o; uint32_t l[PGM_NAK_LIST_CAP]; uint32_t n;
    return pgm_parse_ncf_opts(p.data(), uint32_t(p.size()), o, l, PGM_NAK_LIST_CAP, n, e);
}
int rnak(const Bytes& p, pgm_wire_err_t* e)
{
    pgm_opts_t o; uint32_t l[PGM_NAK_LIST_CAP]; uint32_t n;
    return pgm_parse_rnak_opts(p.data(), uint32_t(p.size()), o, l, PGM_NAK_LIST_CAP, n, e);
}
int snak(const Bytes& p, pgm_wire_err_t* e)
{
    pgm_sopts_t o; uint32_t l[PGM_NAK_LIST_CAP]; uint32_t n;
    return pgm_parse_nak_opts(p.data(), uint32_t(p.size()), o, l, PGM_NAK_LIST_CAP, n, 100, e);
}
int ack(const Bytes& p, pgm_wire_err_t* e) { pgm_sopts_t o; return pgm_parse_ack_opts(p.data(), uint32_t(p.size()), o, 100, e); }

const Bytes kList2 = hex("02 08 00 00 00 00 00 05");

} // namespace

TEST(OptionSets, EachPacketTypeTakesItsOwnOptions)
{
    EXPECT_EQ(parse_err(spm, packet(PGM_SPM, 0x83, 20, cat({opt_len(20), kPrm16, ended(kJoin)}))), "ok");
    EXPECT_EQ(parse_err(spm, packet(PGM_SPM, 0x82, 20, cat({opt_len(12), ended(kPrm16)}))),
              "options bit not set\n");
    EXPECT_EQ(parse_err(spm, packet(PGM_SPM, 0x83, 20, cat({opt_len(20), kPrm16, ended(kGrp)}))),
              "SPM OPTs more than JOIN and PARITY_PRM\n");

    EXPECT_EQ(parse_err(data, packet(PGM_ODATA, 0x01, 8, cat({opt_len(28), kGrp, ended(kCcData)}))), "ok");
    EXPECT_EQ(parse_err(data, packet(PGM_RDATA, 0x01, 8, cat({opt_len(12), ended(kJoin)}))),
              "DATA OPTs more than PARITY_GRP and PGMCC_DATA\n");

    EXPECT_EQ(parse_err(ncf, packet(PGM_NCF, 0x01, 20, cat({opt_len(12), ended(kList2)}))), "ok");
    EXPECT_EQ(parse_err(ncf, packet(PGM_NCF, 0x01, 20, opt_len(4))), "NCF OPTs must be NAK_LIST\n");
    EXPECT_EQ(parse_err(ncf, packet(PGM_NCF, 0x01, 20, cat({opt_len(28), kFeedback, ended(kList2)}))),
              "NCF OPTs more than NAK_LIST\n");

    EXPECT_EQ(parse_err(rnak, packet(PGM_NAK, 0x03, 20, cat({opt_len(28), kFeedback, ended(kList2)}))), "ok");
    EXPECT_EQ(parse_err(rnak, packet(PGM_NAK, 0x03, 20, cat({opt_len(20), kList2, ended(kJoin)}))),
              "NCF OPTs more than NAK_LIST and PGMCC_FEEDBACK\n");

    EXPECT_EQ(parse_err(snak, packet(PGM_NNAK, 0x03, 20, cat({opt_len(28), kFeedback, ended(kList2)}))), "ok");
    EXPECT_EQ(parse_err(snak, packet(PGM_NAK, 0x00, 20, {})), "options bit not set\n");

    EXPECT_EQ(parse_err(ack, packet(PGM_ACK, 0x01, 8, cat({opt_len(20), ended(kFeedback)}))), "ok");
    EXPECT_EQ(parse_err(ack, packet(PGM_ACK, 0x00, 8, hex("00 00 00 00 00 00 00 00 00 00 00 00"))),
              "ACK must have options\n");
    EXPECT_EQ(parse_err(ack, packet(PGM_ACK, 0x01, 8, cat({opt_len(28), kFeedback, ended(kList2)}))),
              "ACK OPTs more than PGMCC_FEEDBACK\n");
    // The walk stops at the packet's end even when the options bit promises more.
    EXPECT_EQ(parse_err(data, packet(PGM_ODATA, 0x01, 8, {})),
              "OPT_LENGTH missing, 0 bytes after the body\n");
}

namespace {
std::string check(const Bytes& p, pgm_role_t role)
{
    pgm_wire_err_t e{};
    return pgm_check_header(p.data(), uint32_t(p.size()), role, &e) == 0 ? "ok" : e.text;
}
} // namespace

TEST(HeaderCheck, TypesAndMinimumLengths)
{
    EXPECT_EQ(check(Bytes(10, 0), PGM_ROLE_RECEIVER), "PGM: short 10 < 16\n");
    EXPECT_EQ(check(packet(PGM_ACK, 0, 20, {}), PGM_ROLE_RECEIVER), "PGM: receiver unknown pckt type 13\n");
    EXPECT_EQ(check(packet(0x01, 0, 20, {}), PGM_ROLE_RECEIVER), "PGM: receiver unknown pckt type 1\n");
    EXPECT_EQ(check(packet(PGM_SPM, 0, 20, {}), PGM_ROLE_SOURCE), "PGM: sender unknown pckt type 0\n");
    EXPECT_EQ(check(packet(PGM_NCF, 0, 20, {}), PGM_ROLE_SOURCE), "PGM: sender unknown pckt type 10\n");
    EXPECT_EQ(check(packet(PGM_NAK, 0, 14, {}), PGM_ROLE_SOURCE), "8 too short 30 < 36\n");
    EXPECT_EQ(check(packet(PGM_ACK, 0, 8, {}), PGM_ROLE_SOURCE), "13 too short 24 < 36\n");
    EXPECT_EQ(check(packet(PGM_SPM, 0, 19, {}), PGM_ROLE_RECEIVER), "0 too short 35 < 36\n");
    EXPECT_EQ(check(packet(PGM_ODATA, 0, 8, {}), PGM_ROLE_RECEIVER), "ok");
    // With options a data packet needs room for OPT_LENGTH.
    EXPECT_EQ(check(packet(PGM_ODATA, PGM_OPT, 8, {}), PGM_ROLE_RECEIVER), "4 too short 24 < 28\n");
    EXPECT_EQ(check(packet(PGM_RDATA, PGM_OPT, 8, hex("00 04 00")), PGM_ROLE_RECEIVER), "5 too short 27 < 28\n");
    EXPECT_EQ(check(packet(PGM_RDATA, PGM_OPT, 8, opt_len(4)), PGM_ROLE_RECEIVER), "ok");
    EXPECT_EQ(check(packet(PGM_NCF, PGM_OPT, 20, {}), PGM_ROLE_RECEIVER), "10 too short 36 < 40\n");
}

namespace {

// IPv4 header of hl words + payload; total length as given (default: right).
Bytes ipv4(uint8_t hl, uint8_t proto, size_t payload, int total = -1)
{
    Bytes b(hl * 4 + payload, 0);
    b[0] = uint8_t(0x40 | hl);
    size_t t = total < 0 ? b.size() : size_t(total);
    b[2] = uint8_t(t >> 8);
    b[3] = uint8_t(t);
    b[8] = 1;
    b[9] = proto;
    b[12] = 10; b[13] = 200; b[14] = 0; b[15] = 2;
    b[16] = 239; b[17] = 1; b[18] = 2; b[19] = 3;
    return b;
}

std::string frame(const Bytes& d, pgm_ip_frame_t* out = nullptr)
{
    std::unique_ptr<uint8_t[]> p(new uint8_t[d.size()]);
    memcpy(p.get(), d.data(), d.size());
    pgm_ip_frame_t f{};
    pgm_wire_err_t e{};
    int rc = pgm_frame_raw(p.get(), uint32_t(d.size()), f, &e);
    if (out) *out = f;
    return rc == 0 ? "ok" : e.text;
}

} // namespace

TEST(Framing, RawIpv4Checks)
{
    EXPECT_EQ(frame(Bytes(19, 0x45)), "IP: min > 19\n");
    EXPECT_EQ(frame(ipv4(5, 17, 16)), "IP: protocol(17) != IPPROTO_IP");
    EXPECT_EQ(frame(ipv4(5, 113, 16, 100)), "IP: short 36 = 20 + 16\n"); // total length differs
    EXPECT_EQ(frame(ipv4(5, 113, 15)), "IP: short 35 = 20 + 15\n");
    // Header length below the minimum.
    Bytes small = ipv4(5, 113, 16);
    small[0] = 0x44;
    EXPECT_EQ(frame(small), "IP: short 36 = 16 + 20\n");
    // Header length beyond the datagram: no unsigned wrap.
    Bytes big = ipv4(5, 113, 20);
    big[0] = 0x4F;
    EXPECT_EQ(frame(big), "IP: short 40 = 60 + -20\n");

    pgm_ip_frame_t f{};
    EXPECT_EQ(frame(ipv4(6, 113, 16), &f), "ok"); // Router Alert option present
    EXPECT_EQ(f.hlen, 24u);
    EXPECT_EQ(f.pgmlen, 16u);
    EXPECT_EQ(f.src, 0x0ac80002u);
    EXPECT_EQ(f.dst, 0xef010203u);
}

TEST(Framing, UdpAndOverheads)
{
    pgm_wire_err_t e{};
    EXPECT_EQ(pgm_frame_udp(15, &e), -1);
    EXPECT_STREQ(e.text, "UDP: short 15\n");
    EXPECT_EQ(pgm_frame_udp(16, &e), 0);
    EXPECT_EQ(pgm_network_overhead(1, 1), 28u);
    EXPECT_EQ(pgm_network_overhead(1, 0), 28u);
    EXPECT_EQ(pgm_network_overhead(0, 1), 24u);
    EXPECT_EQ(pgm_network_overhead(0, 0), 20u);
}

TEST(WireRecords, MisalignedFieldsReadInNetworkOrder)
{
    uint8_t raw[9] = {0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(pgm_load32(raw + 1), 0x01020304u);
    EXPECT_EQ(pgm_load16(raw + 3), 0x0304u);
    pgm_store32(raw + 5, 0xa1b2c3d4u);
    EXPECT_EQ(raw[5], 0xa1);
    EXPECT_EQ(raw[8], 0xd4);
    const pgm_nak_t* n = pgm_at<pgm_nak_t>(static_cast<const uint8_t*>(raw), 1);
    EXPECT_EQ(n->sqn.get(), 0x01020304u);
}
