// Packet buffer allocation and release beside one plain heap block of the same size, and the memory a window takes per message.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "pfblock.h"
#include "pfstore.h"
#include "pgmbuff.h"
#include "pgmstore.h"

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

// Resident bytes of the process.
double rss_bytes()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

// A 200-byte message as a window keeps it: data header, payload and the
// 2-byte trailer of the received packet, every byte written.
PGMBuffer* message()
{
    PGMBuffer* b = PGMBuffer::alloc(226);
    memset(b->store(), 0, 226);
    b->pgmlen(226);
    return b;
}

const uint32_t kHeld = 200000;

// What one more message held costs: resident growth between holding kHeld
// and 2 * kHeld messages, over kHeld (run each on its own with
// --benchmark_filter, so that no memory freed by another is reused).
void report(benchmark::State& state, double before, double after)
{
    state.counters["bytes_per_msg"] = (after - before) / kHeld;
    state.counters["beyond_payload"] = (after - before) / kHeld - 200;
}

// Transmit window: every message in its group's block (groups of 8), the
// blocks in the window's store.
void BM_txw_bytes_per_msg(benchmark::State& state)
{
    for (auto _ : state) {
        PGMFECStore store(100);
        PGMFECBlock* blk = nullptr;
        double before = 0;
        for (uint32_t s = 0; s < 2 * kHeld; s++) {
            if (s == kHeld)
                before = rss_bytes();
            if (s % 8 == 0) {
                blk = PGMFECBlock::alloc(8, s / 8);
                store.define(s / 8, blk);
            }
            blk->data(PGMBufRef(message()), s);
        }
        report(state, before, rss_bytes());
        while (PGMFECBlock* b = store.undefine_any_one())
            PGMFECBlock::dealloc(b);
    }
}

// Receive window behind a repair: every message held by number until the
// missing one before it arrives.
void BM_rxw_bytes_per_msg(benchmark::State& state)
{
    for (auto _ : state) {
        PGMStore store(100);
        double before = 0;
        for (uint32_t s = 1; s <= 2 * kHeld; s++) {
            if (s == kHeld + 1)
                before = rss_bytes();
            store.define(s, PGMBufRef(message()));
        }
        report(state, before, rss_bytes());
        while (store.undefine_any_one()) {
        }
    }
}

BENCHMARK(BM_txw_bytes_per_msg)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rxw_bytes_per_msg)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
