// GF(2^8) tables, matrix helpers and the Reed-Solomon erasure encode/decode.
#include "fec.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "tavo.h"

namespace {

const unsigned long FEC_MAGIC = 0xFECC0DECUL;
const int MAX_CODE = 256; // largest k and n

// x mod 255 without a division (x < 2^16 here).
inline int modnn(int x)
{
    while (x >= GF_SIZE) {
        x -= GF_SIZE;
        x = (x >> 8) + (x & GF_SIZE);
    }
    return x;
}

void report(const char* fmt, int a, int b)
{
    TAVO::instance()->errmsgf(PGM_EOP, fmt, a, b);
}

// ---- inner loops -------------------------------------------------------
// All variants compute dst[i] ^= c * src[i]; c != 0 is the caller's check.

void addmul1_table(gf* dst, const gf* src, gf c, size_t sz)
{
    const gf* row = gf_mul_table[c];
    size_t i = 0;
    for (; i + 8 <= sz; i += 8) {
        uint64_t s, d;
        memcpy(&s, src + i, 8);
        memcpy(&d, dst + i, 8);
        d ^= uint64_t(row[s & 0xff]) | uint64_t(row[(s >> 8) & 0xff]) << 8 |
             uint64_t(row[(s >> 16) & 0xff]) << 16 | uint64_t(row[(s >> 24) & 0xff]) << 24 |
             uint64_t(row[(s >> 32) & 0xff]) << 32 | uint64_t(row[(s >> 40) & 0xff]) << 40 |
             uint64_t(row[(s >> 48) & 0xff]) << 48 | uint64_t(row[s >> 56]) << 56;
        memcpy(dst + i, &d, 8);
    }
    for (; i < sz; i++)
        dst[i] ^= row[src[i]];
}

// Multiplication by c is linear over GF(2), so c*x = c*(x & 0x0f) ^ c*(x & 0xf0):
// two 16-entry tables and a byte shuffle multiply 16 (32) bytes at once.
__attribute__((target("ssse3"))) void addmul1_ssse3(gf* dst, const gf* src, gf c, size_t sz)
{
    const gf* row = gf_mul_table[c];
    alignas(16) gf lo[16], hi[16];
    for (int i = 0; i < 16; i++) {
        lo[i] = row[i];
        hi[i] = row[i << 4];
    }
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i mask = _mm_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 16 <= sz; i += 16) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i p = _mm_xor_si128(_mm_shuffle_epi8(tlo, _mm_and_si128(s, mask)),
                                  _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), mask)));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, p));
    }
    for (; i < sz; i++)
        dst[i] ^= row[src[i]];
}

__attribute__((target("avx2"))) void addmul1_avx2(gf* dst, const gf* src, gf c, size_t sz)
{
    const gf* row = gf_mul_table[c];
    alignas(16) gf lo[16], hi[16];
    for (int i = 0; i < 16; i++) {
        lo[i] = row[i];
        hi[i] = row[i << 4];
    }
    const __m256i tlo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo)));
    const __m256i thi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi)));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 32 <= sz; i += 32) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        __m256i p = _mm256_xor_si256(
            _mm256_shuffle_epi8(tlo, _mm256_and_si256(s, mask)),
            _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask)));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, p));
    }
    for (; i < sz; i++)
        dst[i] ^= row[src[i]];
}

typedef void (*addmul_fn)(gf*, const gf*, gf, size_t);
const addmul_fn s_addmul_impl[3] = {addmul1_table, addmul1_ssse3, addmul1_avx2};
int s_best_level = 0;
std::atomic<int> s_level{0};

std::once_flag s_init_once;

// Shared encoding matrices, one per k, MAX_CODE rows each; built on first use
// under s_matrix_lock, read without the lock once published.
std::atomic<gf*> s_matrix[MAX_CODE + 1];
std::mutex s_matrix_lock;

// Builds the MAX_CODE x k systematic encoding matrix, or null.
gf* build_enc_matrix(int k)
{
    const int n = MAX_CODE;
    gf* enc = static_cast<gf*>(my_malloc(size_t(n) * k, "new_code"));
    gf* tmp = static_cast<gf*>(my_malloc(size_t(n) * k, "tmp_m"));
    if (!enc || !tmp) {
        free(enc);
        free(tmp);
        return nullptr;
    }
    // Vandermonde matrix: row 0 is the point 0, row r >= 1 the point alpha^(r-1).
    tmp[0] = 1;
    for (int col = 1; col < k; col++)
        tmp[col] = 0;
    for (int row = 1; row < n; row++)
        for (int col = 0; col < k; col++)
            tmp[row * k + col] = gf_exp[modnn((row - 1) * col)];
    if (invert_vdm(tmp, k)) {
        free(tmp);
        free(enc);
        return nullptr;
    }
    // Parity rows times the inverted top block; the top block becomes identity.
    matmul(tmp + k * k, tmp, enc + k * k, n - k, k, k);
    memset(enc, 0, size_t(k) * k);
    for (int i = 0; i < k; i++)
        enc[i * k + i] = 1;
    free(tmp);
    return enc;
}

const gf* enc_matrix_for(int k)
{
    gf* m = s_matrix[k].load(std::memory_order_acquire);
    if (m)
        return m;
    std::lock_guard<std::mutex> guard(s_matrix_lock);
    m = s_matrix[k].load(std::memory_order_relaxed);
    if (!m) {
        m = build_enc_matrix(k);
        s_matrix[k].store(m, std::memory_order_release);
    }
    return m;
}

} // namespace

const char* const allPp[17] = {
    nullptr,              // 0
    nullptr,              // 1
    "111",                // 2
    "1101",               // 3
    "11001",              // 4
    "101001",             // 5
    "1100001",            // 6
    "10010001",           // 7
    "101110001",          // 8
    "1000100001",         // 9
    "10010000001",        // 10
    "101000000001",       // 11
    "1100101000001",      // 12
    "11011000000001",     // 13
    "110000100010001",    // 14
    "1100000000000001",   // 15
    "11010000000010001"}; // 16

gf gf_exp[2 * GF_SIZE];
int gf_log[GF_SIZE + 1];
gf inverse[GF_SIZE + 1];
gf gf_mul_table[GF_SIZE + 1][GF_SIZE + 1];
int fec_initialized = 0;

void generate_gf()
{
    const char* pp = allPp[GF_BITS];
    gf mask = 1;
    gf_exp[GF_BITS] = 0;
    for (int i = 0; i < GF_BITS; i++, mask <<= 1) {
        gf_exp[i] = mask;
        gf_log[gf_exp[i]] = i;
        if (pp[i] == '1')
            gf_exp[GF_BITS] ^= mask;
    }
    gf_log[gf_exp[GF_BITS]] = GF_BITS;
    mask = 1 << (GF_BITS - 1);
    for (int i = GF_BITS + 1; i < GF_SIZE; i++) {
        if (gf_exp[i - 1] >= mask)
            gf_exp[i] = gf_exp[GF_BITS] ^ gf(gf_exp[i - 1] << 1);
        else
            gf_exp[i] = gf(gf_exp[i - 1] << 1);
        gf_log[gf_exp[i]] = i;
    }
    gf_log[0] = GF_SIZE;
    for (int i = 0; i < GF_SIZE; i++)
        gf_exp[i + GF_SIZE] = gf_exp[i];
    inverse[0] = 0;
    inverse[1] = 1;
    for (int i = 2; i <= GF_SIZE; i++)
        inverse[i] = gf_exp[GF_SIZE - gf_log[i]];
}

void init_mul_table()
{
    for (int i = 0; i <= GF_SIZE; i++)
        for (int j = 0; j <= GF_SIZE; j++)
            gf_mul_table[i][j] = gf_exp[modnn(gf_log[i] + gf_log[j])];
    for (int j = 0; j <= GF_SIZE; j++)
        gf_mul_table[0][j] = gf_mul_table[j][0] = 0;
}

void init_fec()
{
    std::call_once(s_init_once, [] {
        generate_gf();
        init_mul_table();
        __builtin_cpu_init();
        s_best_level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
        s_level.store(s_best_level);
        fec_initialized = 1;
    });
}

int fec_simd_level()
{
    init_fec();
    return s_level.load(std::memory_order_relaxed);
}

int fec_simd_level(int level)
{
    init_fec();
    if (level < 0)
        level = 0;
    if (level > s_best_level)
        level = s_best_level;
    s_level.store(level);
    return level;
}

void addmul1(gf* dst, const gf* src, gf c, size_t sz)
{
    if (c == 0)
        return;
    s_addmul_impl[s_level.load(std::memory_order_relaxed)](dst, src, c, sz);
}

void mul1(gf* dst, gf c, size_t sz)
{
    const gf* row = gf_mul_table[c];
    for (size_t i = 0; i < sz; i++)
        dst[i] = row[dst[i]];
}

void* my_malloc(size_t sz, const char* what)
{
    void* p = malloc(sz ? sz : 1);
    if (!p)
        TAVO::instance()->errmsgf(PGM_EMEM, "-- malloc failure allocating %s\n", what);
    return p;
}

void matmul(const gf* a, const gf* b, gf* c, int n, int k, int m)
{
    for (int row = 0; row < n; row++) {
        for (int col = 0; col < m; col++) {
            gf acc = 0;
            for (int i = 0; i < k; i++)
                acc ^= gf_mul(a[row * k + i], b[i * m + col]);
            c[row * m + col] = acc;
        }
    }
}

// Gauss-Jordan elimination with full pivoting, in place.
int invert_mat(gf* src, int k)
{
    int* indxc = static_cast<int*>(my_malloc(sizeof(int) * k, "indxc"));
    int* indxr = static_cast<int*>(my_malloc(sizeof(int) * k, "indxr"));
    int* ipiv = static_cast<int*>(my_malloc(sizeof(int) * k, "ipiv"));
    gf* id_row = static_cast<gf*>(my_malloc(k, "id_row"));
    int error = 1;
    if (!indxc || !indxr || !ipiv || !id_row)
        goto done;
    memset(id_row, 0, k);
    for (int j = 0; j < k; j++)
        ipiv[j] = 0;

    for (int col = 0; col < k; col++) {
        int irow = -1, icol = -1;
        if (ipiv[col] != 1 && src[col * k + col] != 0) {
            irow = col;
            icol = col;
        } else {
            for (int row = 0; row < k && icol == -1; row++) {
                if (ipiv[row] == 1)
                    continue;
                for (int ix = 0; ix < k; ix++) {
                    if (ipiv[ix] == 0) {
                        if (src[row * k + ix] != 0) {
                            irow = row;
                            icol = ix;
                            break;
                        }
                    } else if (ipiv[ix] > 1) {
                        TAVO::instance()->errmsg(PGM_EOP, "singular matrix\n");
                        goto done;
                    }
                }
            }
            if (icol == -1) {
                TAVO::instance()->errmsg(PGM_EOP, "XXX pivot not found!\n");
                goto done;
            }
        }
        ++ipiv[icol];
        if (irow != icol)
            for (int ix = 0; ix < k; ix++) {
                gf t = src[irow * k + ix];
                src[irow * k + ix] = src[icol * k + ix];
                src[icol * k + ix] = t;
            }
        indxr[col] = irow;
        indxc[col] = icol;
        gf* pivot_row = &src[icol * k];
        gf c = pivot_row[icol];
        if (c == 0) {
            TAVO::instance()->errmsg(PGM_EOP, "singular matrix 2\n");
            goto done;
        }
        if (c != 1) {
            c = inverse[c];
            pivot_row[icol] = 1;
            for (int ix = 0; ix < k; ix++)
                pivot_row[ix] = gf_mul(c, pivot_row[ix]);
        }
        id_row[icol] = 1;
        if (memcmp(pivot_row, id_row, k) != 0) {
            for (int ix = 0; ix < k; ix++) {
                if (ix == icol)
                    continue;
                gf* p = src + ix * k;
                c = p[icol];
                p[icol] = 0;
                addmul1(p, pivot_row, c, k);
            }
        }
        id_row[icol] = 0;
    }
    for (int col = k - 1; col >= 0; col--) {
        if (indxr[col] < 0 || indxr[col] >= k)
            fprintf(stderr, "AARGH, indxr[col] %d\n", indxr[col]);
        else if (indxc[col] < 0 || indxc[col] >= k)
            fprintf(stderr, "AARGH, indxc[col] %d\n", indxc[col]);
        else if (indxr[col] != indxc[col])
            for (int row = 0; row < k; row++) {
                gf t = src[row * k + indxr[col]];
                src[row * k + indxr[col]] = src[row * k + indxc[col]];
                src[row * k + indxc[col]] = t;
            }
    }
    error = 0;
done:
    free(indxc);
    free(indxr);
    free(ipiv);
    free(id_row);
    return error;
}

// Inverse of a Vandermonde matrix (row i = 1, p_i, p_i^2, ...) in O(k^2),
// from the coefficients of prod(x - p_i) and synthetic division.
int invert_vdm(gf* src, int k)
{
    if (k == 1)
        return 0;
    gf* c = static_cast<gf*>(my_malloc(k, "ccoeffs"));
    gf* b = static_cast<gf*>(my_malloc(k, "bcoeffs"));
    gf* p = static_cast<gf*>(my_malloc(k, "pcoeffs"));
    if (!c || !b || !p) {
        free(c);
        free(b);
        free(p);
        return 1;
    }
    for (int i = 0; i < k; i++) {
        c[i] = 0;
        p[i] = src[i * k + 1];
    }
    c[k - 1] = p[0];
    for (int i = 1; i < k; i++) {
        gf p_i = p[i];
        for (int j = k - i; j < k - 1; j++)
            c[j] ^= gf_mul(p_i, c[j + 1]);
        c[k - 1] ^= p_i;
    }
    for (int row = 0; row < k; row++) {
        gf xx = p[row];
        gf t = 1;
        b[k - 1] = 1;
        for (int i = k - 2; i >= 0; i--) {
            b[i] = c[i + 1] ^ gf_mul(xx, b[i + 1]);
            t = gf_mul(xx, t) ^ b[i];
        }
        for (int col = 0; col < k; col++)
            src[col * k + row] = gf_mul(inverse[t], b[col]);
    }
    free(c);
    free(b);
    free(p);
    return 0;
}

fec_parms* fec_new(int k, int n)
{
    init_fec();
    if (k < 1 || k > MAX_CODE || n > MAX_CODE || k > n) {
        TAVO::instance()->errmsgf(PGM_EOP, "Invalid parameters k %d n %d GF_SIZE %d\n", k, n, GF_SIZE);
        return nullptr;
    }
    const gf* m = enc_matrix_for(k);
    if (!m)
        return nullptr;
    fec_parms* code = static_cast<fec_parms*>(my_malloc(sizeof(fec_parms), "new_code"));
    if (!code)
        return nullptr;
    code->k = k;
    code->n = n;
    code->enc_matrix = const_cast<gf*>(m);
    code->magic = FEC_MAGIC ^ k ^ n ^ reinterpret_cast<unsigned long>(code->enc_matrix);
    return code;
}

void fec_free(fec_parms* code)
{
    if (!code || code->magic != (FEC_MAGIC ^ code->k ^ code->n ^
                                 reinterpret_cast<unsigned long>(code->enc_matrix))) {
        fprintf(stderr, "bad parameters to fec_free\n");
        return;
    }
    // The matrix is shared by every code of the same k and stays.
    code->magic = 0;
    free(code);
}

int fec_encode(const fec_parms* code, const gf* const* src, gf* fec, int index, int sz)
{
    const int k = code->k;
    if (index >= 0 && index < k) {
        memcpy(fec, src[index], sz);
        return 0;
    }
    if (index < k || index >= code->n) {
        report("Invalid index %d (max %d)\n", index, code->n - 1);
        return 1;
    }
    const gf* row = &code->enc_matrix[index * k];
    memset(fec, 0, sz);
    for (int i = 0; i < k; i++)
        addmul1(fec, src[i], row[i], sz);
    return 0;
}

int shuffle(gf** pkt, int* index, int k)
{
    for (int i = 0; i < k;) {
        if (index[i] >= k || index[i] == i) {
            i++;
            continue;
        }
        int c = index[i];
        if (index[c] == c) {
            TAVO::instance()->errmsgf(PGM_EOP, "\nshuffle, error at %d\n", i);
            return 1;
        }
        gf* tp = pkt[i];
        pkt[i] = pkt[c];
        pkt[c] = tp;
        index[i] = index[c];
        index[c] = c;
    }
    return 0;
}

gf* build_decode_matrix(const fec_parms* code, gf** /*pkt*/, int* index)
{
    const int k = code->k;
    gf* matrix = static_cast<gf*>(my_malloc(size_t(k) * k, "matrix"));
    if (!matrix)
        return nullptr;
    for (int i = 0; i < k; i++) {
        gf* p = &matrix[i * k];
        if (index[i] >= 0 && index[i] < k) {
            memset(p, 0, k);
            p[index[i]] = 1;
        } else if (index[i] >= 0 && index[i] < code->n) {
            memcpy(p, &code->enc_matrix[index[i] * k], k);
        } else {
            report("decode: invalid index %d (max %d)\n", index[i], code->n - 1);
            free(matrix);
            return nullptr;
        }
    }
    if (invert_mat(matrix, k)) {
        free(matrix);
        return nullptr;
    }
    return matrix;
}

// Only the e erased data packets are unknown: with the present data removed
// from each parity (the syndrome), the e parities are e equations in the e
// unknowns. Inverting that e x e matrix gives the same result as inverting
// the full k x k decode matrix, at O(e^3) instead of O(k^3) setup.
int fec_decode(const fec_parms* code, gf** pkt, int* index, int sz)
{
    const int k = code->k;
    for (int i = 0; i < k; i++)
        if (index[i] < 0 || index[i] >= code->n) {
            report("decode: invalid index %d (max %d)\n", index[i], code->n - 1);
            return 1;
        }
    if (shuffle(pkt, index, k))
        return 1;
    int miss[MAX_CODE];
    int e = 0;
    for (int i = 0; i < k; i++)
        if (index[i] != i)
            miss[e++] = i;
    if (e == 0)
        return 0;

    // Everything that can fail happens before the packets are touched.
    gf* a = static_cast<gf*>(my_malloc(size_t(e) * e, "matrix"));
    gf* tmp = e > 1 ? static_cast<gf*>(my_malloc(size_t(e) * sz, "new pkt buffer")) : nullptr;
    if (!a || (e > 1 && !tmp)) {
        free(a);
        free(tmp);
        return 1;
    }
    for (int r = 0; r < e; r++)
        for (int c = 0; c < e; c++)
            a[r * e + c] = code->enc_matrix[index[miss[r]] * k + miss[c]];
    if (invert_mat(a, e)) {
        free(a);
        free(tmp);
        return 1;
    }
    // Syndromes, in place of the parity packets.
    for (int r = 0; r < e; r++) {
        const gf* row = &code->enc_matrix[index[miss[r]] * k];
        for (int j = 0; j < k; j++)
            if (index[j] == j)
                addmul1(pkt[miss[r]], pkt[j], row[j], sz);
    }
    if (e == 1) {
        mul1(pkt[miss[0]], a[0], sz);
    } else {
        memset(tmp, 0, size_t(e) * sz);
        for (int r = 0; r < e; r++)
            for (int c = 0; c < e; c++)
                addmul1(tmp + size_t(r) * sz, pkt[miss[c]], a[r * e + c], sz);
        for (int r = 0; r < e; r++)
            memcpy(pkt[miss[r]], tmp + size_t(r) * sz, sz);
    }
    for (int r = 0; r < e; r++)
        index[miss[r]] = miss[r];
    free(a);
    free(tmp);
    return 0;
}
