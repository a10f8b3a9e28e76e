// Tests of the GF(2^8) tables, the erasure code and its FECEncoder/FECDecoder wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fec.h"
#include "feccodec.h"
#include "tavo.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Field multiplication straight from the definition: carry-less multiply
// reduced by x^8 + x^4 + x^3 + x^2 + 1. Independent of the production tables.
unsigned char ref_mul(unsigned char a, unsigned char b)
{
    unsigned int r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1 << i))
            r ^= unsigned(a) << i;
    for (int bit = 15; bit >= 8; bit--)
        if (r & (1u << bit))
            r ^= 0x11Du << (bit - 8);
    return static_cast<unsigned char>(r);
}

unsigned char ref_pow(unsigned char a, int e)
{
    unsigned char r = 1;
    while (e-- > 0)
        r = ref_mul(r, a);
    return r;
}

unsigned char ref_inv(unsigned char a)
{
    for (int x = 1; x < 256; x++)
        if (ref_mul(a, static_cast<unsigned char>(x)) == 1)
            return static_cast<unsigned char>(x);
    return 0;
}

// Plain Gauss-Jordan inverse of a k x k matrix (row pivoting only).
bool ref_invert(std::vector<unsigned char>& m, int k)
{
    std::vector<unsigned char> inv(k * k, 0);
    for (int i = 0; i < k; i++)
        inv[i * k + i] = 1;
    for (int col = 0; col < k; col++) {
        int piv = col;
        while (piv < k && m[piv * k + col] == 0)
            piv++;
        if (piv == k)
            return false;
        for (int j = 0; j < k; j++) {
            std::swap(m[piv * k + j], m[col * k + j]);
            std::swap(inv[piv * k + j], inv[col * k + j]);
        }
        unsigned char s = ref_inv(m[col * k + col]);
        for (int j = 0; j < k; j++) {
            m[col * k + j] = ref_mul(s, m[col * k + j]);
            inv[col * k + j] = ref_mul(s, inv[col * k + j]);
        }
        for (int r = 0; r < k; r++) {
            unsigned char f = m[r * k + col];
            if (r == col || f == 0)
                continue;
            for (int j = 0; j < k; j++) {
                m[r * k + j] ^= ref_mul(f, m[col * k + j]);
                inv[r * k + j] ^= ref_mul(f, inv[col * k + j]);
            }
        }
    }
    m = inv;
    return true;
}

// Parity row `row` (k <= row < n) computed from the code's definition: the
// Vandermonde matrix of the points 0, 1, a, a^2, ... times the inverse of its
// top k x k block, applied to the data.
Bytes ref_parity(const std::vector<Bytes>& data, int row)
{
    const int k = int(data.size());
    auto vdm = [](int r, int c) -> unsigned char {
        if (r == 0)
            return c == 0 ? 1 : 0;
        return ref_pow(ref_pow(2, r - 1), c);
    };
    std::vector<unsigned char> top(k * k);
    for (int r = 0; r < k; r++)
        for (int c = 0; c < k; c++)
            top[r * k + c] = vdm(r, c);
    EXPECT_TRUE(ref_invert(top, k));
    std::vector<unsigned char> coef(k, 0);
    for (int c = 0; c < k; c++)
        for (int i = 0; i < k; i++)
            coef[c] ^= ref_mul(vdm(row, i), top[i * k + c]);
    Bytes out(data[0].size(), 0);
    for (int c = 0; c < k; c++)
        for (size_t b = 0; b < out.size(); b++)
            out[b] ^= ref_mul(coef[c], data[c][b]);
    return out;
}

std::vector<Bytes> random_packets(std::mt19937& rng, int k, size_t sz, size_t room = 0)
{
    std::vector<Bytes> v(k, Bytes(sz + room));
    for (auto& p : v)
        for (auto& b : p)
            b = static_cast<unsigned char>(rng());
    return v;
}

std::string last_error()
{
    return TAVO::instance()->errmsg();
}

class FecCodecTest : public ::testing::Test {
protected:
    void SetUp() override { init_fec(); }
};

TEST_F(FecCodecTest, FieldTablesMatchTheDefinition)
{
    EXPECT_EQ(gf_exp[8], 0x1D);
    EXPECT_EQ(gf_exp[255], 1);
    EXPECT_EQ(inverse[2], 0x8E);
    EXPECT_EQ(gf_mul(2, 0x8E), 1);
    EXPECT_EQ(gf_log[0], 255);
    for (int i = 0; i < 255; i++) {
        EXPECT_EQ(gf_exp[i], ref_pow(2, i));
        EXPECT_EQ(gf_exp[i + 255], gf_exp[i]);
        EXPECT_EQ(gf_log[gf_exp[i]], i);
    }
    for (int a = 0; a < 256; a++) {
        if (a) {
            EXPECT_EQ(ref_mul(static_cast<unsigned char>(a), inverse[a]), 1) << a;
        }
        for (int b = 0; b < 256; b++)
            ASSERT_EQ(gf_mul_table[a][b], ref_mul(static_cast<unsigned char>(a), static_cast<unsigned char>(b)))
                << a << "*" << b;
    }
}

TEST_F(FecCodecTest, CodeParameters)
{
    fec_parms* c = fec_new(16, 16);
    ASSERT_NE(c, nullptr);
    fec_free(c);
    c = fec_new(256, 256);
    ASSERT_NE(c, nullptr);
    fec_free(c);
    EXPECT_EQ(fec_new(16, 15), nullptr);
    EXPECT_EQ(last_error(), "Invalid parameters k 16 n 15 GF_SIZE 255\n");
    EXPECT_EQ(fec_new(10, 300), nullptr);
    EXPECT_EQ(last_error(), "Invalid parameters k 10 n 300 GF_SIZE 255\n");
    EXPECT_EQ(fec_new(0, 10), nullptr);
    EXPECT_EQ(fec_new(257, 257), nullptr);
}

TEST_F(FecCodecTest, ParityBytesMatchIndependentComputation)
{
    std::mt19937 rng(7);
    for (int k : {1, 2, 4, 16, 33}) {
        const int n = std::min(256, 2 * k + 3);
        auto data = random_packets(rng, k, 64);
        std::vector<const gf*> src;
        for (auto& p : data)
            src.push_back(p.data());
        fec_parms* code = fec_new(k, n);
        ASSERT_NE(code, nullptr);
        for (int row = 0; row < n; row++) {
            Bytes out(64);
            ASSERT_EQ(fec_encode(code, src.data(), out.data(), row, 64), 0);
            if (row < k)
                EXPECT_EQ(out, data[row]) << "systematic row " << row;
            else
                EXPECT_EQ(out, ref_parity(data, row)) << "k " << k << " row " << row;
        }
        fec_free(code);
    }
    // The last rows of the largest code use the highest points of the field.
    auto data = random_packets(rng, 3, 16);
    std::vector<const gf*> src = {data[0].data(), data[1].data(), data[2].data()};
    fec_parms* code = fec_new(3, 256);
    Bytes out(16);
    ASSERT_EQ(fec_encode(code, src.data(), out.data(), 255, 16), 0);
    EXPECT_EQ(out, ref_parity(data, 255));
    EXPECT_EQ(fec_encode(code, src.data(), out.data(), 256, 16), 1);
    EXPECT_EQ(last_error(), "Invalid index 256 (max 255)\n");
    fec_free(code);
}

TEST_F(FecCodecTest, SingleDataPacketParityIsACopy)
{
    std::mt19937 rng(3);
    auto data = random_packets(rng, 1, 100);
    FECEncoder enc(1, 5, 100);
    ASSERT_EQ(enc.data(data[0].data(), 0, 0), 0);
    for (unsigned int row = 1; row < 5; row++) {
        Bytes out(100);
        ASSERT_EQ(enc.encode(out.data(), row), 0);
        EXPECT_EQ(out, data[0]);
    }
}

TEST_F(FecCodecTest, InnerLoopsAgree)
{
    std::mt19937 rng(11);
    const int best = fec_simd_level();
    for (int trial = 0; trial < 200; trial++) {
        size_t sz = rng() % 300;
        gf c = static_cast<gf>(rng());
        Bytes src(sz), base(sz);
        for (size_t i = 0; i < sz; i++) {
            src[i] = static_cast<gf>(rng());
            base[i] = static_cast<gf>(rng());
        }
        Bytes expect = base;
        for (size_t i = 0; i < sz; i++)
            expect[i] ^= ref_mul(c, src[i]);
        for (int level = 0; level <= best; level++) {
            fec_simd_level(level);
            Bytes dst = base;
            addmul1(dst.data(), src.data(), c, sz);
            ASSERT_EQ(dst, expect) << "level " << level << " size " << sz;
        }
    }
    fec_simd_level(best);
}

// Any k of the n packets, in any order, rebuild the data byte for byte.
void round_trip(std::mt19937& rng, int k, int n, size_t sz, int trials)
{
    auto data = random_packets(rng, k, sz);
    FECEncoder enc(k, n, static_cast<unsigned>(sz));
    ASSERT_TRUE(enc.valid());
    for (int i = 0; i < k; i++)
        ASSERT_EQ(enc.data(data[i].data(), i, 0), 0);
    std::vector<Bytes> code(n, Bytes(sz));
    for (int row = 0; row < n; row++)
        ASSERT_EQ(enc.encode(code[row].data(), row), 0);
    for (int t = 0; t < trials; t++) {
        std::vector<int> rows(n);
        for (int i = 0; i < n; i++)
            rows[i] = i;
        std::shuffle(rows.begin(), rows.end(), rng);
        rows.resize(k);
        // Data rows take their own position; parity rows fill the gaps.
        FECDecoder dec(k, n, static_cast<unsigned>(sz));
        std::vector<Bytes> got(k);
        std::vector<int> parity_rows;
        for (int r : rows) {
            if (r < k) {
                got[r] = code[r];
                ASSERT_EQ(dec.data(got[r].data(), r), 0);
            } else {
                parity_rows.push_back(r);
            }
        }
        size_t next = 0;
        for (int i = 0; i < k; i++)
            if (got[i].empty()) {
                got[i] = code[parity_rows[next]];
                ASSERT_EQ(dec.parity(got[i].data(), i, parity_rows[next]), 0);
                next++;
            }
        ASSERT_TRUE(dec.decodable());
        ASSERT_EQ(dec.decode(), 0) << "k " << k << " n " << n;
        for (int i = 0; i < k; i++)
            ASSERT_EQ(got[i], data[i]) << "k " << k << " n " << n << " packet " << i;
    }
}

TEST_F(FecCodecTest, AnyKOfNRebuildTheData)
{
    std::mt19937 rng(1234);
    round_trip(rng, 4, 8, 64, 70); // the 4-of-8 case, many arrival orders
    const int best = fec_simd_level();
    for (int level = 0; level <= best; level++) {
        fec_simd_level(level);
        for (int t = 0; t < 25; t++) {
            int k = 1 + int(rng() % 64);
            int n = k + 1 + int(rng() % (256 - k));
            size_t sz = 1 + rng() % 700;
            round_trip(rng, k, n, sz, 3);
        }
    }
    fec_simd_level(best);
    round_trip(rng, 255, 256, 40, 2);
    round_trip(rng, 128, 256, 1400, 2);
}

TEST_F(FecCodecTest, ReducedDecodeMatchesFullDecodeMatrix)
{
    // The production decode inverts only the erased part; the full k x k
    // inverse applied to the received packets must give the same bytes.
    std::mt19937 rng(99);
    const int k = 10, n = 20;
    const size_t sz = 50;
    auto data = random_packets(rng, k, sz);
    fec_parms* code = fec_new(k, n);
    std::vector<const gf*> src;
    for (auto& p : data)
        src.push_back(p.data());
    std::vector<Bytes> pk(k, Bytes(sz));
    std::vector<gf*> ptr(k);
    int index[k] = {0, 11, 2, 13, 4, 15, 6, 19, 8, 10}; // 1, 3, 5, 7, 9 erased
    for (int i = 0; i < k; i++) {
        ASSERT_EQ(fec_encode(code, src.data(), pk[i].data(), index[i], sz), 0);
        ptr[i] = pk[i].data();
    }
    int index2[k];
    memcpy(index2, index, sizeof(index));
    gf* m = build_decode_matrix(code, ptr.data(), index2);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < k; i++) {
        Bytes full(sz, 0);
        for (int j = 0; j < k; j++)
            for (size_t b = 0; b < sz; b++)
                full[b] ^= ref_mul(m[i * k + j], pk[j][b]);
        EXPECT_EQ(full, data[i]) << i;
    }
    free(m);
    ASSERT_EQ(fec_decode(code, ptr.data(), index, sz), 0);
    for (int i = 0; i < k; i++)
        EXPECT_EQ(Bytes(ptr[i], ptr[i] + sz), data[i]) << i;
    fec_free(code);
}

TEST_F(FecCodecTest, DecodeRefusalsLeavePacketsUntouched)
{
    std::mt19937 rng(5);
    auto pk = random_packets(rng, 4, 32);
    const auto orig = pk;
    fec_parms* code = fec_new(4, 8);
    std::vector<gf*> ptr = {pk[0].data(), pk[1].data(), pk[2].data(), pk[3].data()};

    int dup_data[4] = {0, 1, 1, 5};
    EXPECT_EQ(fec_decode(code, ptr.data(), dup_data, 32), 1);
    EXPECT_EQ(last_error(), "\nshuffle, error at 2\n");

    int dup_parity[4] = {0, 5, 5, 3}; // one equation twice: singular
    EXPECT_EQ(fec_decode(code, ptr.data(), dup_parity, 32), 1);

    int out_of_range[4] = {0, 8, 2, 3};
    EXPECT_EQ(fec_decode(code, ptr.data(), out_of_range, 32), 1);
    EXPECT_EQ(last_error(), "decode: invalid index 8 (max 7)\n");
    int negative[4] = {0, -1, 2, 3};
    EXPECT_EQ(fec_decode(code, ptr.data(), negative, 32), 1);

    for (auto* p : ptr) {
        bool found = false;
        for (auto& o : orig)
            found = found || memcmp(p, o.data(), 32) == 0;
        EXPECT_TRUE(found);
    }
    fec_free(code);
}

TEST_F(FecCodecTest, WrappersCheckPositionsAndIndexes)
{
    unsigned char buf[64] = {};
    FECEncoder enc(4, 8, 32);
    EXPECT_EQ(enc.data(buf, 4, 0), -1);
    EXPECT_EQ(enc.data(buf, 256, 0), -1);
    EXPECT_EQ(enc.data(buf, 0xffffffffu, 0), -1);
    EXPECT_EQ(enc.data(buf, 0, 33), -1); // longer than the packet size
    EXPECT_EQ(enc.encode(buf, 5), -1);    // sources missing
    EXPECT_EQ(enc.encode(buf, 8), -1);
    EXPECT_EQ(last_error(), "Invalid index 8 (max 7)\n");

    FECDecoder dec(4, 8, 32);
    EXPECT_EQ(dec.data(buf, 4), -1);
    EXPECT_EQ(dec.data(buf, 300), -1);
    EXPECT_EQ(dec.parity(buf, 300, 5), -1);
    EXPECT_EQ(dec.parity(buf, 1, 8), -1);   // beyond n - 1
    EXPECT_EQ(dec.parity(buf, 1, 3), -1);   // a data row is not parity
    EXPECT_EQ(dec.parity(buf, 1, 300), -1);
    EXPECT_EQ(dec.data(buf, 0), 0);
    EXPECT_EQ(dec.data(buf, 0), -1);        // position taken
    EXPECT_EQ(dec.parity(buf, 0, 5), -1);
    EXPECT_FALSE(dec.decodable());
    EXPECT_EQ(dec.decode(), -1);

    FECDecoder bad(16, 15, 32);
    EXPECT_FALSE(bad.valid());
    EXPECT_EQ(bad.data(buf, 0), -1);
    EXPECT_EQ(bad.decode(), -1);
}

// The extended form of a packet in a variable-length group: its bytes,
// zeros up to sz, then its length big-endian.
Bytes extended(const Bytes& p, size_t len, size_t sz)
{
    Bytes e(p.begin(), p.begin() + len);
    e.resize(sz, 0);
    e.push_back(static_cast<unsigned char>(len >> 8));
    e.push_back(static_cast<unsigned char>(len));
    return e;
}

TEST_F(FecCodecTest, VariableLengthParityCoversPaddingAndTrailer)
{
    Bytes a(100, 0xAA), b(60, 0xBB); // b has no room behind its data
    FECEncoder enc(2, 4, 100);
    ASSERT_EQ(enc.data(a.data(), 0, 100), 0);
    ASSERT_EQ(enc.data(b.data(), 1, 60), 0);
    EXPECT_EQ(enc.encoded_size(), 102u);
    Bytes ea = extended(a, 100, 100), eb = extended(b, 60, 100);
    EXPECT_EQ(eb[100], 0x00);
    EXPECT_EQ(eb[101], 0x3C);
    for (unsigned int row = 0; row < 4; row++) {
        Bytes out(102);
        ASSERT_EQ(enc.encode(out.data(), row), 0);
        if (row == 0)
            EXPECT_EQ(out, ea);
        else if (row == 1)
            EXPECT_EQ(out, eb);
        else
            EXPECT_EQ(out, ref_parity({ea, eb}, row)) << row;
    }
    EXPECT_EQ(b, Bytes(60, 0xBB)); // sources are only read
}

TEST_F(FecCodecTest, EmptyPacketInVariableLengthGroup)
{
    // A zero length must still count as padded and trailed.
    std::mt19937 rng(8);
    auto pk = random_packets(rng, 3, 50);
    const size_t len[3] = {0, 50, 20};
    FECEncoder enc(3, 6, 50);
    enc.var_length(1);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(enc.data(pk[i].data(), i, static_cast<unsigned short>(len[i])), 0);
    Bytes p3(52), p4(52);
    ASSERT_EQ(enc.encode(p3.data(), 3), 0);
    ASSERT_EQ(enc.encode(p4.data(), 4), 0);

    // Packets 0 and 2 lost: rebuilt in extended form, trailers included.
    Bytes d1 = extended(pk[1], 50, 50);
    FECDecoder dec(3, 6, 52);
    ASSERT_EQ(dec.parity(p3.data(), 0, 3), 0);
    ASSERT_EQ(dec.data(d1.data(), 1), 0);
    ASSERT_EQ(dec.parity(p4.data(), 2, 4), 0);
    ASSERT_EQ(dec.decode(), 0);
    EXPECT_EQ(p3, extended(pk[0], 0, 50));
    EXPECT_EQ(p4, extended(pk[2], 20, 50));
}

TEST_F(FecCodecTest, VariableLengthRoundTrips)
{
    std::mt19937 rng(77);
    for (int t = 0; t < 60; t++) {
        int k = 1 + int(rng() % 40);
        int n = k + 1 + int(rng() % (256 - k));
        size_t sz = 2 + rng() % 400;
        auto pk = random_packets(rng, k, sz);
        std::vector<size_t> len(k);
        FECEncoder enc(k, n, static_cast<unsigned>(sz));
        enc.var_length(1);
        for (int i = 0; i < k; i++) {
            len[i] = rng() % (sz + 1);
            ASSERT_EQ(enc.data(pk[i].data(), i, static_cast<unsigned short>(len[i])), 0);
        }
        // Lose a random set of data packets; fill them with distinct parity rows.
        std::vector<int> parity_rows;
        for (int r = k; r < n; r++)
            parity_rows.push_back(r);
        std::shuffle(parity_rows.begin(), parity_rows.end(), rng);
        FECDecoder dec(k, n, static_cast<unsigned>(sz + 2));
        std::vector<Bytes> got(k);
        size_t used = 0;
        for (int i = 0; i < k; i++) {
            if (used < parity_rows.size() && rng() % 2) {
                got[i].resize(sz + 2);
                ASSERT_EQ(enc.encode(got[i].data(), parity_rows[used]), 0);
                ASSERT_EQ(dec.parity(got[i].data(), i, parity_rows[used]), 0);
                used++;
            } else {
                got[i] = extended(pk[i], len[i], sz);
                ASSERT_EQ(dec.data(got[i].data(), i), 0);
            }
        }
        ASSERT_EQ(dec.decode(), 0);
        for (int i = 0; i < k; i++)
            ASSERT_EQ(got[i], extended(pk[i], len[i], sz)) << "trial " << t << " packet " << i;
    }
}

} // namespace
