// GF(2^8) arithmetic and the systematic Vandermonde Reed-Solomon erasure code.
#ifndef FEC_H
#define FEC_H

#include <cstddef>

#define GF_BITS 8
#define GF_SIZE 255 // number of non-zero field elements

typedef unsigned char gf;

// Primitive polynomials by degree (coefficient digits, x^0 first); only the
// degree-8 entry "101110001" (x^8 + x^4 + x^3 + x^2 + 1, 0x11D) is used.
extern const char* const allPp[17];

// Process-wide field tables, built once by init_fec() and never freed.
extern gf gf_exp[2 * GF_SIZE];             // alpha^i, repeated so log sums need no reduction
extern int gf_log[GF_SIZE + 1];            // gf_log[0] = GF_SIZE
extern gf inverse[GF_SIZE + 1];            // inverse[0] = 0
extern gf gf_mul_table[GF_SIZE + 1][GF_SIZE + 1];
extern int fec_initialized;

// One code instance. The encoding matrix (n x k, row-major, top k x k block
// the identity) is shared by every instance with the same k: rows of the
// systematic matrix do not depend on n, so one 256-row matrix per k serves
// every n. The matrix lives as long as the process.
struct fec_parms {
    unsigned long magic; // FEC_MAGIC ^ k ^ n ^ address of enc_matrix
    int k;
    int n;
    gf* enc_matrix;
};

// Builds the tables (thread-safe, idempotent).
void init_fec();

// A code for k data packets and n - k parity packets, 1 <= k <= n <= 256.
// Null (error PGM_EOP) for invalid parameters or when memory runs out.
fec_parms* fec_new(int k, int n);

// Writes codeword row `index` (0 <= index < n) of the k source packets
// (each sz bytes) into fec. 0 on success, 1 (error PGM_EOP) otherwise.
int fec_encode(const fec_parms* code, const gf* const* src, gf* fec, int index, int sz);

// pkt[0..k-1] are k received packets of sz bytes with codeword indexes
// index[0..k-1] in any order. On success (0) position i holds data packet i
// for every i < k, rebuilt in place in the buffers that held parity. On
// failure (1, error PGM_EOP) no packet contents have been changed, though
// the order of pkt/index may have been.
int fec_decode(const fec_parms* code, gf** pkt, int* index, int sz);

void fec_free(fec_parms* code);

// Helpers, exposed for the codec's tests.
void generate_gf();
void init_mul_table();
void addmul1(gf* dst, const gf* src, gf c, size_t sz); // dst[i] ^= c * src[i]
void mul1(gf* dst, gf c, size_t sz);                   // dst[i] = c * dst[i]
void matmul(const gf* a, const gf* b, gf* c, int n, int k, int m);
int invert_mat(gf* src, int k);
int invert_vdm(gf* src, int k);
gf* build_decode_matrix(const fec_parms* code, gf** pkt, int* index);
int shuffle(gf** pkt, int* index, int k);
void* my_malloc(size_t sz, const char* what);

static inline gf gf_mul(gf a, gf b) { return gf_mul_table[a][b]; }

// Inner-loop implementation of addmul1: 0 table rows (8 bytes per step),
// 1 SSSE3 nibble tables (16 bytes), 2 AVX2 (32 bytes). init_fec picks the
// best the processor has; fec_simd_level(level) forces a lower one (for the
// tests and the benchmark) and returns the level now in use.
int fec_simd_level();
int fec_simd_level(int level);

#endif
