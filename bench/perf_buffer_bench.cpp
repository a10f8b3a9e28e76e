// Packet buffer allocation and release, beside one plain heap block of the same size.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include "pgmbuff.h"

namespace {

// Sizes the engine asks for: a received datagram (1502) and a 64-byte
// message behind an ODATA header.
const int kSizes[] = {88, 1502};

// The baseline: the one allocation any packet store needs at least.
void BM_plain_block(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        unsigned char* p = new unsigned char[n + 4];
        p[0] = 1;
        benchmark::DoNotOptimize(p[0]);
        delete[] p;
    }
}

void BM_buffer(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        PGMBuffer* b = PGMBuffer::alloc(n);
        b->store()[0] = 1;
        benchmark::DoNotOptimize(b->store()[0]);
        PGMBuffer::dealloc(b);
    }
}

// A window of live packets, oldest released first, as a transmit or
// receive window holds them: allocation order and reuse as in the engine.
template <bool Plain>
void window(benchmark::State& state)
{
    uint32_t n = static_cast<uint32_t>(state.range(0));
    const size_t live = 4096;
    std::vector<void*> ring(live, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        void*& slot = ring[i++ % live];
        if (slot != nullptr) {
            if (Plain)
                delete[] static_cast<unsigned char*>(slot);
            else
                PGMBuffer::dealloc(static_cast<PGMBuffer*>(slot));
        }
        if (Plain) {
            unsigned char* p = new unsigned char[n + 4];
            p[0] = 1;
            slot = p;
        } else {
            PGMBuffer* b = PGMBuffer::alloc(n);
            b->store()[0] = 1;
            slot = b;
        }
    }
    for (void* p : ring) {
        if (p == nullptr)
            continue;
        if (Plain)
            delete[] static_cast<unsigned char*>(p);
        else
            PGMBuffer::dealloc(static_cast<PGMBuffer*>(p));
    }
}

void BM_window_plain(benchmark::State& state) { window<true>(state); }
void BM_window_buffer(benchmark::State& state) { window<false>(state); }

void sizes(benchmark::internal::Benchmark* b)
{
    for (int s : kSizes)
        b->Arg(s);
}

BENCHMARK(BM_plain_block)->Apply(sizes);
BENCHMARK(BM_buffer)->Apply(sizes);
BENCHMARK(BM_window_plain)->Apply(sizes);
BENCHMARK(BM_window_buffer)->Apply(sizes);

} // namespace
