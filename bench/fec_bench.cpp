// Throughput of the erasure code on 1400-byte packets, against memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "fec.h"
#include "feccodec.h"

namespace {

const unsigned int PKT = 1400;
const unsigned int N = 255;

struct Group {
    explicit Group(unsigned int k) : data(k, std::vector<unsigned char>(PKT))
    {
        std::mt19937 rng(k);
        for (auto& p : data)
            for (auto& b : p)
                b = static_cast<unsigned char>(rng());
    }
    std::vector<std::vector<unsigned char>> data;
};

// Baseline: copying the group's data once.
void BM_Memcpy(benchmark::State& state)
{
    const unsigned int k = static_cast<unsigned int>(state.range(0));
    Group g(k);
    std::vector<unsigned char> dst(size_t(k) * PKT);
    for (auto _ : state) {
        for (unsigned int i = 0; i < k; i++)
            memcpy(dst.data() + size_t(i) * PKT, g.data[i].data(), PKT);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k * PKT);
}

// Encoding `parities` parity packets of a group; bytes are the group's data.
// Arg 2 is the inner loop (0 table rows, 1 SSSE3, 2 AVX2).
void BM_Encode(benchmark::State& state)
{
    const unsigned int k = static_cast<unsigned int>(state.range(0));
    const unsigned int parities = static_cast<unsigned int>(state.range(1));
    const int best = fec_simd_level();
    if (fec_simd_level(static_cast<int>(state.range(2))) != state.range(2)) {
        state.SkipWithError("inner loop not supported here");
        return;
    }
    Group g(k);
    FECEncoder enc(k, N, PKT);
    for (unsigned int i = 0; i < k; i++)
        enc.data(g.data[i].data(), i, 0);
    std::vector<unsigned char> out(PKT);
    for (auto _ : state) {
        for (unsigned int j = 0; j < parities; j++)
            enc.encode(out.data(), k + j);
        benchmark::DoNotOptimize(out.data());
    }
    fec_simd_level(best);
    state.SetBytesProcessed(int64_t(state.iterations()) * k * PKT);
}

// Rebuilding `lost` data packets from as many parities, decoder set-up
// included (a new FECDecoder per group, as the receiver does). The parity
// bytes are restored each round (lost x 1400 bytes of memcpy).
void BM_Decode(benchmark::State& state)
{
    const unsigned int k = static_cast<unsigned int>(state.range(0));
    const unsigned int lost = static_cast<unsigned int>(state.range(1));
    Group g(k);
    FECEncoder enc(k, N, PKT);
    for (unsigned int i = 0; i < k; i++)
        enc.data(g.data[i].data(), i, 0);
    std::vector<std::vector<unsigned char>> parity(lost, std::vector<unsigned char>(PKT)), work = parity;
    for (unsigned int j = 0; j < lost; j++)
        enc.encode(parity[j].data(), k + 10 + j);
    for (auto _ : state) {
        FECDecoder dec(k, N, PKT);
        // Spread the losses over the group.
        unsigned int next = 0;
        for (unsigned int i = 0; i < k; i++) {
            if (next < lost && i % (k / lost) == 0) {
                memcpy(work[next].data(), parity[next].data(), PKT);
                dec.parity(work[next].data(), i, k + 10 + next);
                next++;
            } else {
                dec.data(g.data[i].data(), i);
            }
        }
        if (dec.decode() != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(work[0].data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k * PKT);
}

// Per-block set-up: an encoder over k packets (the matrix comes from the
// per-k cache), and a decoder's matrix work for `lost` erasures (sz 0).
void BM_EncoderSetup(benchmark::State& state)
{
    const unsigned int k = static_cast<unsigned int>(state.range(0));
    Group g(k);
    for (auto _ : state) {
        FECEncoder enc(k, N, PKT);
        for (unsigned int i = 0; i < k; i++)
            enc.data(g.data[i].data(), i, 0);
        benchmark::DoNotOptimize(&enc);
    }
}

void BM_DecoderSetup(benchmark::State& state)
{
    const unsigned int k = static_cast<unsigned int>(state.range(0));
    const unsigned int lost = static_cast<unsigned int>(state.range(1));
    std::vector<unsigned char> dummy(1);
    for (auto _ : state) {
        FECDecoder dec(k, N, 0);
        unsigned int next = 0;
        for (unsigned int i = 0; i < k; i++) {
            if (next < lost && i % (k / lost) == 0)
                dec.parity(dummy.data(), i, k + 10 + next++);
            else
                dec.data(dummy.data(), i);
        }
        dec.decode();
    }
}

// For comparison: inverting the full k x k decode matrix, the set-up a
// decoder without the erasure-only reduction would pay per block.
void BM_FullDecodeMatrix(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0));
    const int lost = static_cast<int>(state.range(1));
    fec_parms* code = fec_new(k, N);
    std::vector<int> index(k);
    std::vector<gf*> pkt(k, nullptr);
    for (auto _ : state) {
        int next = 0;
        for (int i = 0; i < k; i++)
            index[i] = (next < lost && i % (k / lost) == 0) ? k + 10 + next++ : i;
        gf* m = build_decode_matrix(code, pkt.data(), index.data());
        benchmark::DoNotOptimize(m);
        free(m);
    }
    fec_free(code);
}

// Building a code's encoding matrix from scratch, what every block paid
// before the matrices were shared (fec_new itself now hits the cache).
void BM_MatrixBuild(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0));
    std::vector<gf> t(size_t(N) * k), enc(size_t(N) * k);
    init_fec();
    for (auto _ : state) {
        t[0] = 1;
        for (int c = 1; c < k; c++)
            t[c] = 0;
        for (unsigned int r = 1; r < N; r++)
            for (int c = 0; c < k; c++)
                t[r * k + c] = gf_exp[((r - 1) * c) % 255];
        invert_vdm(t.data(), k);
        matmul(t.data() + k * k, t.data(), enc.data() + k * k, N - k, k, k);
        benchmark::DoNotOptimize(enc.data());
    }
}

void BM_CodeNew(benchmark::State& state)
{
    const int k = static_cast<int>(state.range(0));
    for (auto _ : state)
        fec_free(fec_new(k, N));
}

void group_sizes(benchmark::internal::Benchmark* b)
{
    for (int k : {8, 16, 64, 128})
        b->Arg(k);
}

void group_and_parities(benchmark::internal::Benchmark* b)
{
    for (int k : {8, 16, 64, 128})
        for (int p : {1, 4})
            b->Args({k, p});
}

void encode_args(benchmark::internal::Benchmark* b)
{
    for (int k : {8, 16, 64, 128})
        for (int p : {1, 4})
            for (int level : {0, 2})
                b->Args({k, p, level});
}

} // namespace

BENCHMARK(BM_Memcpy)->Apply(group_sizes);
BENCHMARK(BM_Encode)->Apply(encode_args);
BENCHMARK(BM_Decode)->Apply(group_and_parities);
BENCHMARK(BM_EncoderSetup)->Apply(group_sizes);
BENCHMARK(BM_DecoderSetup)->Apply(group_and_parities);
BENCHMARK(BM_FullDecodeMatrix)->Apply(group_and_parities);
BENCHMARK(BM_MatrixBuild)->Apply(group_sizes);
BENCHMARK(BM_CodeNew)->Apply(group_sizes);
