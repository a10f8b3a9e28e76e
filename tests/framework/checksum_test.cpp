// Tests of TAVO's Internet checksum in its plain, copying and incremental forms.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "tavo.h"

namespace {

// Independent reference: RFC 1071's loop over 16-bit words read in memory
// order (byte by byte, so the reference itself has no alignment concerns).
unsigned short reference_cksum(const unsigned char* p, size_t len)
{
    uint64_t sum = 0; // wide enough that long buffers cannot overflow it
    while (len > 1) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len == 1) {
        unsigned char last[2] = {*p, 0};
        uint16_t w;
        memcpy(&w, last, 2);
        sum += w;
    }
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum & 0xffff);
}

std::vector<unsigned char> random_bytes(std::mt19937& gen, size_t n)
{
    std::vector<unsigned char> v(n);
    for (auto& b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

} // namespace

TEST(InetChecksum, KnownValues)
{
    EXPECT_EQ(TAVO::inet_cksum(nullptr, 0), 0xffff);
    const unsigned char two[2] = {0x00, 0x01};
    uint16_t word;
    memcpy(&word, two, 2);
    EXPECT_EQ(TAVO::inet_cksum(two, 2), static_cast<unsigned short>(~word));
    // RFC 1071 section 3 example: words 0001 f203 f4f5 f6f7 sum to ddf2 (in
    // network order), so the checksum stored big-endian reads 220d.
    const unsigned char rfc[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    unsigned short c = TAVO::inet_cksum(rfc, sizeof rfc);
    unsigned char stored[2];
    memcpy(stored, &c, 2);
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0d);
    // All-ones words: the sum is 0xffff (negative zero), the checksum 0.
    const unsigned char ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(TAVO::inet_cksum(ones, sizeof ones), 0);
    // All zeros: the checksum is 0xffff, never 0.
    const unsigned char zeros[40] = {};
    EXPECT_EQ(TAVO::inet_cksum(zeros, sizeof zeros), 0xffff);
}

TEST(InetChecksum, MatchesReferenceOverRandomBuffersAndAlignments)
{
    std::mt19937 gen(1234);
    std::vector<unsigned char> pool = random_bytes(gen, 4096 + 16);
    for (int round = 0; round < 3000; ++round) {
        size_t off = gen() % 16;
        size_t len = round < 200 ? static_cast<size_t>(round) : gen() % 4097;
        const unsigned char* p = pool.data() + off;
        ASSERT_EQ(TAVO::inet_cksum(p, static_cast<unsigned int>(len)), reference_cksum(p, len))
            << "offset " << off << " length " << len;
    }
    // Sums with many carries: long runs of 0xff bytes with a few others.
    std::vector<unsigned char> hot(65536 + 7, 0xff);
    for (size_t i = 0; i < hot.size(); i += 97)
        hot[i] = static_cast<unsigned char>(i);
    for (size_t len : {65536u, 65537u, 65543u, 1500u, 1501u})
        EXPECT_EQ(TAVO::inet_cksum(hot.data() + 1, static_cast<unsigned int>(len - 1)),
                  reference_cksum(hot.data() + 1, len - 1));
}

TEST(InetChecksum, CopyingFormCopiesAndAgrees)
{
    std::mt19937 gen(99);
    std::vector<unsigned char> src = random_bytes(gen, 2100);
    for (int round = 0; round < 500; ++round) {
        size_t soff = gen() % 8, doff = gen() % 8;
        size_t len = gen() % 2049;
        std::vector<unsigned char> dst(len + 16, 0xa5);
        unsigned short c = TAVO::inet_cksum_with_copy(src.data() + soff,
                                                      static_cast<unsigned int>(len),
                                                      dst.data() + doff);
        ASSERT_EQ(c, reference_cksum(src.data() + soff, len));
        ASSERT_EQ(memcmp(dst.data() + doff, src.data() + soff, len), 0);
        // Nothing written before or after the copy.
        for (size_t i = 0; i < doff; ++i)
            ASSERT_EQ(dst[i], 0xa5);
        for (size_t i = doff + len; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xa5);
    }
}

TEST(InetChecksum, PiecesEqualWhole)
{
    std::mt19937 gen(7);
    std::vector<unsigned char> buf = random_bytes(gen, 13);
    int sum = 0;
    TAVO::inet_cksum_incr(buf.data(), 4, sum, 0);
    TAVO::inet_cksum_incr(buf.data() + 4, 6, sum, 0);
    EXPECT_EQ(TAVO::inet_cksum_incr(buf.data() + 10, 3, sum, 1), TAVO::inet_cksum(buf.data(), 13));

    // Random splits into even pieces with an odd or even last piece.
    std::vector<unsigned char> big = random_bytes(gen, 3001);
    for (int round = 0; round < 500; ++round) {
        size_t len = gen() % 3001;
        int s = 0;
        size_t at = 0;
        unsigned short got = 0;
        for (;;) {
            size_t rest = len - at;
            size_t piece = (gen() % 200) & ~static_cast<size_t>(1);
            if (piece >= rest) {
                got = TAVO::inet_cksum_incr(big.data() + at, static_cast<unsigned int>(rest), s, 1);
                break;
            }
            TAVO::inet_cksum_incr(big.data() + at, static_cast<unsigned int>(piece), s, 0);
            at += piece;
        }
        ASSERT_EQ(got, reference_cksum(big.data(), len)) << "length " << len;
    }
}

TEST(InetChecksum, ManyPiecesDoNotOverflowTheRunningSum)
{
    // 200000 pieces of all-ones words would overflow a plain 32-bit sum.
    const unsigned char ones[2] = {0xff, 0xfe};
    int sum = 0;
    for (int i = 0; i < 200000; ++i)
        TAVO::inet_cksum_incr(ones, 2, sum, 0);
    std::vector<unsigned char> whole(400000);
    for (size_t i = 0; i < whole.size(); i += 2) {
        whole[i] = 0xff;
        whole[i + 1] = 0xfe;
    }
    EXPECT_EQ(TAVO::inet_cksum_incr(nullptr, 0, sum, 1),
              reference_cksum(whole.data(), whole.size()));
}

TEST(InetChecksum, PacketWithItsChecksumSumsToZero)
{
    std::mt19937 gen(2024);
    for (int round = 0; round < 200; ++round) {
        size_t len = 16 + gen() % 1500;
        std::vector<unsigned char> pkt = random_bytes(gen, len);
        // A checksum field at an even offset, zero while computing.
        size_t field = 2 * (gen() % (len / 2));
        pkt[field] = pkt[field + 1] = 0;
        unsigned short c = TAVO::inet_cksum(pkt.data(), static_cast<unsigned int>(len));
        memcpy(&pkt[field], &c, 2);
        ASSERT_EQ(TAVO::inet_cksum(pkt.data(), static_cast<unsigned int>(len)), 0)
            << "length " << len;
    }
}
