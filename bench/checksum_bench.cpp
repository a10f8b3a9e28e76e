// Internet checksum throughput on packet sizes, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "tavo.h"

namespace {

// Buffers offset by 2 bytes from an 8-byte boundary, as a PGM header
// behind a 14-byte Ethernet header or a 20-byte IP header may be.
struct Packet {
    explicit Packet(size_t n) : store(n + 16), dst(n + 16)
    {
        for (size_t i = 0; i < store.size(); ++i)
            store[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    const unsigned char* data() const { return store.data() + 2; }
    std::vector<unsigned char> store;
    std::vector<unsigned char> dst;
};

void BM_inet_cksum(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    Packet p(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.store.data());
        unsigned short c = TAVO::inet_cksum(p.data(), static_cast<unsigned int>(n));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_inet_cksum_with_copy(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    Packet p(n);
    for (auto _ : state) {
        unsigned short c =
            TAVO::inet_cksum_with_copy(p.data(), static_cast<unsigned int>(n), p.dst.data() + 2);
        benchmark::DoNotOptimize(c);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// A second reference: the textbook loop over 16-bit words.
unsigned short textbook_cksum(const unsigned char* p, size_t len)
{
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
    }
    if (len == 1)
        sum += *p; // little-endian: the odd byte is the low half
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
}

void BM_textbook_loop(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    Packet p(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.store.data());
        unsigned short c = textbook_cksum(p.data(), n);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// The baseline: copying the same bytes.
void BM_memcpy(benchmark::State& state)
{
    size_t n = static_cast<size_t>(state.range(0));
    Packet p(n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.store.data());
        memcpy(p.dst.data() + 2, p.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

} // namespace

BENCHMARK(BM_inet_cksum)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_inet_cksum_with_copy)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_textbook_loop)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_memcpy)->Arg(64)->Arg(576)->Arg(1500);
