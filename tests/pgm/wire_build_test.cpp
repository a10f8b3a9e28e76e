// Builders of outgoing packets, byte for byte against hand-written packets, and the checksum rules.
#include <gtest/gtest.h>

#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmopts.h"
#include "pgmwire.h"
#include "wire_test_util.h"

using namespace wiretest;

namespace {

// Compares a built buffer with the expected bytes (checksum filled in by the
// independent reference) and releases it.
void expect_packet(PGMBuffer* b, const Bytes& expected_nock)
{
    ASSERT_NE(b, nullptr);
    Bytes want = with_cksum(expected_nock);
    EXPECT_EQ(b->pgmlen(), want.size());
    EXPECT_EQ(b->rlen(), want.size());
    EXPECT_EQ(b->pgmptr(), b->store());
    if (b->pgmlen() == want.size()) {
        EXPECT_EQ(dump(b->store(), want.size()), dump(want.data(), want.size()));
    }
    PGMBuffer::dealloc(b);
}

const Bytes kSrcHdr = hex("12 34 1d 4c"); // source-originated ports
const Bytes kRcvHdr = hex("1d 4c 12 34"); // receiver-originated ports
const Bytes kGsi = hex("0a 01 02 03 00 00");

Bytes header(const Bytes& ports, uint8_t type, uint8_t opts, uint16_t tsdulen)
{
    Bytes b = ports;
    b.push_back(type);
    b.push_back(opts);
    append(b, hex("00 00"));
    append(b, kGsi);
    b.push_back(uint8_t(tsdulen >> 8));
    b.push_back(uint8_t(tsdulen));
    return b;
}

// NAK body: sqn, src 10.1.2.3, grp 239.1.1.1.
Bytes nak_body(uint32_t sqn)
{
    Bytes b;
    put32(b, sqn);
    append(b, hex("00 01 00 00 0a 01 02 03 00 01 00 00 ef 01 01 01"));
    return b;
}

const uint32_t kSrc = 0x0a010203;
const uint32_t kGrp = 0xef010101;

} // namespace

TEST(WireBuild, SpmWithoutAndWithLateJoin)
{
    pgm_spm_info_t info{1, 10, 20, kSrc, 16, 0, 0, 0};
    Bytes want = header(kSrcHdr, 0x00, 0x83, 0);
    append(want, hex("00 00 00 01  00 00 00 0a  00 00 00 14  00 01 00 00  0a 01 02 03"));
    append(want, hex("00 04 00 0c  88 08 00 01 00 00 00 10"));
    ASSERT_EQ(want.size(), 48u);
    expect_packet(pgm_build_spm(test_tsi(), info), want);

    pgm_spm_info_t lj{2, 10, 20, kSrc, 128, 1, 1, 7};
    Bytes want2 = header(kSrcHdr, 0x00, 0x83, 0);
    append(want2, hex("00 00 00 02  00 00 00 0a  00 00 00 14  00 01 00 00  0a 01 02 03"));
    append(want2, hex("00 04 00 14  08 08 00 03 00 00 00 80  83 08 00 00 00 00 00 07"));
    ASSERT_EQ(want2.size(), 56u);
    expect_packet(pgm_build_spm(test_tsi(), lj), want2);
}

TEST(WireBuild, SpmRefreshRewritesWindowAndChecksum)
{
    pgm_spm_info_t info{1, 10, 20, kSrc, 16, 0, 1, 10};
    PGMBuffer* b = pgm_build_spm(test_tsi(), info);
    ASSERT_NE(b, nullptr);
    info.trail = 30;
    info.lead = 40;
    info.join_min = 35;
    pgm_refresh_spm(b->store(), b->pgmlen(), info);
    Bytes want = header(kSrcHdr, 0x00, 0x83, 0);
    append(want, hex("00 00 00 01  00 00 00 1e  00 00 00 28  00 01 00 00  0a 01 02 03"));
    append(want, hex("00 04 00 14  08 08 00 01 00 00 00 10  83 08 00 00 00 00 00 23"));
    expect_packet(b, want);
}

TEST(WireBuild, OdataPlainAndWithPgmcc)
{
    const char payload[] = "hello";
    Bytes want = header(kSrcHdr, 0x04, 0x00, 5);
    append(want, hex("00 00 00 07  00 00 00 03  68 65 6c 6c 6f"));
    expect_packet(pgm_build_odata(test_tsi(), 7, 3, payload, 5, nullptr), want);

    pgm_cc_data_info_t cc{0x11223344, 0x0a000002};
    Bytes want2 = header(kSrcHdr, 0x04, 0x01, 5);
    append(want2, hex("00 00 00 07  00 00 00 03"));
    append(want2, hex("00 04 00 14  92 10 00 00 11 22 33 44 00 01 00 00 0a 00 00 02"));
    append(want2, hex("68 65 6c 6c 6f"));
    ASSERT_EQ(want2.size(), 49u);
    expect_packet(pgm_build_odata(test_tsi(), 7, 3, payload, 5, &cc), want2);
}

TEST(WireBuild, RdataFromStoredOdataAndSendingStamp)
{
    pgm_cc_data_info_t cc{0x11223344, 0x0a000002};
    PGMBuffer* b = pgm_build_odata(test_tsi(), 7, 3, "hi", 2, &cc);
    ASSERT_NE(b, nullptr);
    pgm_make_rdata(b->store(), b->pgmlen(), test_tsi());
    pgm_cc_data_info_t later{0x55667788, 0x0a000009};
    pgm_stamp_data(b->store(), b->pgmlen(), 5, &later);
    Bytes want = header(kSrcHdr, 0x05, 0x01, 2);
    append(want, hex("00 00 00 07  00 00 00 05"));
    append(want, hex("00 04 00 14  92 10 00 00 55 66 77 88 00 01 00 00 0a 00 00 09"));
    append(want, hex("68 69"));
    expect_packet(b, want);
}

TEST(WireBuild, ParityWithAndWithoutGroupOption)
{
    PGMBuffer* b = PGMBuffer::alloc(24 + 12 + 4);
    ASSERT_NE(b, nullptr);
    memcpy(b->store() + 36, "\xaa\xbb\xcc\xdd", 4);
    uint32_t len = pgm_write_parity(b->store(), test_tsi(), 0x51, 9, 1, 4, 1);
    b->pgmlen(len);
    b->rlen(len);
    Bytes want = header(kSrcHdr, 0x05, 0xC1, 4);
    append(want, hex("00 00 00 51  00 00 00 09  00 04 00 0c  89 08 00 00 00 00 00 01  aa bb cc dd"));
    expect_packet(b, want);

    b = PGMBuffer::alloc(24 + 3);
    ASSERT_NE(b, nullptr);
    memcpy(b->store() + 24, "\x01\x02\x03", 3);
    len = pgm_write_parity(b->store(), test_tsi(), 0x50, 9, 0, 3, 0);
    b->pgmlen(len);
    b->rlen(len);
    Bytes want2 = header(kSrcHdr, 0x05, 0x80, 3);
    append(want2, hex("00 00 00 50  00 00 00 09  01 02 03"));
    expect_packet(b, want2);
}

TEST(WireBuild, NcfOneAndSixtyThreeNumbers)
{
    uint32_t one = 0x100;
    Bytes want = header(kSrcHdr, 0x0A, 0x00, 0);
    append(want, nak_body(0x100));
    ASSERT_EQ(want.size(), 36u);
    expect_packet(pgm_build_ncf(test_tsi(), &one, 1, 0, kSrc, kGrp), want);

    uint32_t sqns[63];
    for (uint32_t i = 0; i < 63; i++) sqns[i] = 1000 + i;
    Bytes want2 = header(kSrcHdr, 0x0A, 0x81, 0);
    append(want2, nak_body(1000));
    append(want2, hex("00 04 01 00  82 fc 00 00"));
    for (uint32_t i = 1; i < 63; i++) put32(want2, 1000 + i);
    ASSERT_EQ(want2.size(), 292u);
    expect_packet(pgm_build_ncf(test_tsi(), sqns, 63, 1, kSrc, kGrp), want2);
}

TEST(WireBuild, NakOneSixtyThreeAndFeedbackVariants)
{
    uint32_t one = 0x100;
    Bytes want = header(kRcvHdr, 0x08, 0x00, 0);
    append(want, nak_body(0x100));
    expect_packet(pgm_build_nak(test_tsi(), &one, 1, 0, kSrc, kGrp, nullptr), want);

    uint32_t sqns[63];
    for (uint32_t i = 0; i < 63; i++) sqns[i] = 0xfffffff0u + i; // wraps
    Bytes want2 = header(kRcvHdr, 0x08, 0x83, 0);
    append(want2, nak_body(0xfffffff0u));
    append(want2, hex("00 04 01 00  82 fc 00 00"));
    for (uint32_t i = 1; i < 63; i++) put32(want2, 0xfffffff0u + i);
    ASSERT_EQ(want2.size(), 292u);
    expect_packet(pgm_build_nak(test_tsi(), sqns, 63, 1, kSrc, kGrp, nullptr), want2);

    // Feedback and no list: 56 bytes, feedback last (0x93); loss capped.
    pgm_cc_feedback_info_t fb{0x01020304, 70000, 0x0a000005};
    Bytes want3 = header(kRcvHdr, 0x08, 0x01, 0);
    append(want3, nak_body(0x100));
    append(want3, hex("00 04 00 14  93 10 00 00 01 02 03 04 00 01 ff ff 0a 00 00 05"));
    ASSERT_EQ(want3.size(), 56u);
    expect_packet(pgm_build_nak(test_tsi(), &one, 1, 0, kSrc, kGrp, &fb), want3);

    // Feedback before a list of 3: feedback loses the end bit.
    fb.loss_rate = 0x1234;
    uint32_t three[3] = {5, 6, 9};
    Bytes want4 = header(kRcvHdr, 0x08, 0x03, 0);
    append(want4, nak_body(5));
    append(want4, hex("00 04 00 20  13 10 00 00 01 02 03 04 00 01 12 34 0a 00 00 05"));
    append(want4, hex("82 0c 00 00 00 00 00 06 00 00 00 09"));
    ASSERT_EQ(want4.size(), 68u);
    expect_packet(pgm_build_nak(test_tsi(), three, 3, 0, kSrc, kGrp, &fb), want4);

    // The largest NAK.
    EXPECT_EQ(pgm_nak_len(63, 1), 308u);
}

TEST(WireBuild, AckIsFortyFourBytes)
{
    pgm_cc_feedback_info_t fb{0xa0b0c0d0, 300, 0x0a000005};
    Bytes want = header(kRcvHdr, 0x0D, 0x01, 0);
    append(want, hex("00 00 01 00  80 00 00 01"));
    append(want, hex("00 04 00 14  93 10 00 00 a0 b0 c0 d0 00 01 01 2c 0a 00 00 05"));
    ASSERT_EQ(want.size(), 44u);
    expect_packet(pgm_build_ack(test_tsi(), 0x100, 0x80000001, fb), want);
}

TEST(WireBuild, BuiltPacketsPassTheirOwnParsers)
{
    uint32_t sqns[63];
    for (uint32_t i = 0; i < 63; i++) sqns[i] = 50 + i;
    pgm_cc_feedback_info_t fb{1, 2, 3};
    PGMBuffer* nak = pgm_build_nak(test_tsi(), sqns, 63, 0, kSrc, kGrp, &fb);
    ASSERT_NE(nak, nullptr);
    EXPECT_EQ(pgm_cksum_ok(nak->store(), nak->pgmlen()), 1);
    EXPECT_EQ(pgm_check_header(nak->store(), nak->pgmlen(), PGM_ROLE_SOURCE, nullptr), 0);
    pgm_sopts_t so;
    uint32_t list[PGM_NAK_LIST_CAP];
    uint32_t naks = 0;
    pgm_wire_err_t err{};
    ASSERT_EQ(pgm_parse_nak_opts(nak->store(), nak->pgmlen(), so, list, PGM_NAK_LIST_CAP, naks,
                                 0xffffffff, &err), 0) << err.text;
    EXPECT_EQ(naks, 62u);
    EXPECT_EQ(list[62], 50u + 62);
    EXPECT_EQ(so.opt_pgmcc_acker, 3u);
    PGMBuffer::dealloc(nak);

    pgm_spm_info_t info{1, 10, 20, kSrc, 16, 1, 1, 12};
    PGMBuffer* spm = pgm_build_spm(test_tsi(), info);
    ASSERT_NE(spm, nullptr);
    pgm_opts_t ro;
    ASSERT_EQ(pgm_parse_spm_opts(spm->store(), spm->pgmlen(), ro, 256, &err), 0) << err.text;
    EXPECT_EQ(ro.opt_parity_tgsz, 16u);
    EXPECT_EQ(ro.opt_parity_po, 3u);
    EXPECT_EQ(ro.opt_join_min, 12u);
    PGMBuffer::dealloc(spm);
}

// A packet whose checksum computes to 0: one payload word absorbs the
// complement of the original checksum.
TEST(WireChecksum, ZeroAndAllOnesAreTheSameValue)
{
    PGMBuffer* b = pgm_build_odata(test_tsi(), 1, 0, "\0\0\0\0", 4, nullptr);
    ASSERT_NE(b, nullptr);
    uint8_t* p = b->store();
    p[6] = p[7] = 0;
    uint16_t c0 = ref_cksum_be(p, b->pgmlen());
    p[24] = uint8_t(c0 >> 8); // payload word = checksum: the sum becomes 0xFFFF
    p[25] = uint8_t(c0);
    ASSERT_EQ(ref_cksum_be(p, b->pgmlen()), 0);

    pgm_cksum_fill(p, b->pgmlen());
    EXPECT_EQ(p[6], 0xFF); // transmitted as all ones: zero would mean "no checksum"
    EXPECT_EQ(p[7], 0xFF);
    EXPECT_EQ(pgm_cksum_ok(p, b->pgmlen()), 1);
    p[6] = p[7] = 0;       // as computed, from a sender that keeps the zero
    EXPECT_EQ(pgm_cksum_ok(p, b->pgmlen()), 1);
    p[7] = 0xFE;
    EXPECT_EQ(pgm_cksum_ok(p, b->pgmlen()), 0);
    PGMBuffer::dealloc(b);

    // The reverse: an all-zero packet computes to 0xFFFF and accepts 0.
    uint8_t z[16] = {};
    EXPECT_EQ(pgm_cksum_compute(z, 16), 0xFFFF);
    EXPECT_EQ(pgm_cksum_ok(z, 16), 1);
}

TEST(WireChecksum, DetectsCorruptionAndRestoresField)
{
    uint32_t one = 9;
    PGMBuffer* b = pgm_build_ncf(test_tsi(), &one, 1, 0, kSrc, kGrp);
    ASSERT_NE(b, nullptr);
    uint8_t* p = b->store();
    uint8_t f6 = p[6], f7 = p[7];
    EXPECT_EQ(pgm_cksum_ok(p, b->pgmlen()), 1);
    EXPECT_EQ(p[6], f6);
    EXPECT_EQ(p[7], f7);
    p[20] ^= 0x01;
    EXPECT_EQ(pgm_cksum_ok(p, b->pgmlen()), 0);
    EXPECT_EQ(p[6], f6); // the field is restored after the check
    EXPECT_EQ(p[7], f7);
    PGMBuffer::dealloc(b);
}

TEST(WireChecksum, OddLengthPadsWithZero)
{
    PGMBuffer* b = pgm_build_odata(test_tsi(), 1, 0, "abc", 3, nullptr);
    ASSERT_NE(b, nullptr);
    uint8_t* p = b->store();
    EXPECT_EQ(uint16_t(p[6] << 8 | p[7]), [&] {
        uint8_t t[27];
        memcpy(t, p, 27);
        t[6] = t[7] = 0;
        return ref_cksum_be(t, 27);
    }());
    PGMBuffer::dealloc(b);
}
