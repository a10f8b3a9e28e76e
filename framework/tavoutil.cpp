// TAVO's shared static utilities: Internet checksum, random numbers, Base64,
// hex dump and parse, argument splitting, bounded formatting, system text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <atomic>
#include <new>

#include "tavo.h"

namespace {

// ---- Internet checksum ----------------------------------------------------
//
// The one's complement sum of 16-bit words does not depend on how the words
// are grouped into wider loads (RFC 1071, 2.(B) and 2.(C)): 2^16 == 1 modulo
// 0xffff, so 64-bit native loads summed with end-around carry and folded at
// the end give exactly the sum of the 16-bit words in memory order. Loads go
// through memcpy, which is well defined for any alignment and compiles to a
// plain move.

inline uint64_t load64(const unsigned char* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Adds v to the 64-bit accumulator with end-around carry.
inline uint64_t add_eac(uint64_t acc, uint64_t v)
{
    acc += v;
    return acc + (acc < v ? 1 : 0);
}

// Folds a 64-bit end-around-carry sum to 16 bits. A non-zero sum never folds
// to zero, so the result matches a plain 32-bit RFC 1071 loop bit for bit.
inline uint32_t fold64(uint64_t s)
{
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffu) + (s >> 16);
    s = (s & 0xffffu) + (s >> 16);
    return static_cast<uint32_t>(s);
}

// Loads the last 1..7 bytes (n < 8) padded with zeros above them in memory, which
// for an odd length is RFC 1071's "last byte as the low-addressed half".
inline uint64_t load_tail(const unsigned char* p, size_t n)
{
    uint64_t v = 0;
    memcpy(&v, p, n);
    return v;
}

// Sum of the buffer's 16-bit words (memory order) folded to 16 bits. Four
// independent accumulators let the additions overlap in the pipeline.
uint32_t sum16(const unsigned char* p, size_t len)
{
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    while (len >= 32) {
        a0 = add_eac(a0, load64(p));
        a1 = add_eac(a1, load64(p + 8));
        a2 = add_eac(a2, load64(p + 16));
        a3 = add_eac(a3, load64(p + 24));
        p += 32;
        len -= 32;
    }
    while (len >= 8) {
        a0 = add_eac(a0, load64(p));
        p += 8;
        len -= 8;
    }
    if (len > 0)
        a1 = add_eac(a1, load_tail(p, len));
    return fold64(add_eac(add_eac(a0, a1), add_eac(a2, a3)));
}

// ---- Park-Miller minimal standard generator -------------------------------

const int64_t PM_MODULUS = 2147483647; // 2^31 - 1
const int64_t PM_MULT = 16807;

// The generator's state; 0 means "not seeded yet" (0 is never a valid state).
std::atomic<int32_t> g_random_state{0};

// A seed from the current time, computed in 64 bits (the product overflows
// int) and reduced into 1..2^31-2: both 0 and 2^31-1 would lock the
// generator at 0.
int32_t seed_from_time()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    int64_t s = static_cast<int64_t>(tv.tv_sec % 42949) * 100000 + tv.tv_usec / 10;
    s %= PM_MODULUS;
    if (s <= 0)
        s = 1;
    return static_cast<int32_t>(s);
}

// One step (Schrage's method keeps every product inside 32 bits).
int32_t park_miller_next(int32_t seed)
{
    int32_t hi = seed / 127773;
    int32_t lo = seed % 127773;
    int32_t next = static_cast<int32_t>(PM_MULT * lo - 2836 * static_cast<int64_t>(hi));
    if (next <= 0)
        next += static_cast<int32_t>(PM_MODULUS);
    return next;
}

// ---- Base64 ---------------------------------------------------------------

const size_t B64_BUFSZ = 8192;
const size_t B64_MAXOUT = 8188;

// Value of a Base64 character; "=" counts as 0; -1 for anything else.
int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return -1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// ---- str2argv -------------------------------------------------------------

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Walks the words of `text` by the splitting rules. For every word calls
// emit(begin, length) with the word's text (quotes removed) and returns the
// number of words. emit returns false to stop (allocation failure).
template <typename Emit>
int walk_words(const char* text, Emit emit)
{
    const char* p = text;
    int count = 0;
    if (*p == '#')
        return 0;
    for (;;) {
        while (*p != '\0' && is_white(*p))
            ++p;
        if (*p == '\0')
            break;
        if (*p == '"' || *p == '\'') {
            const char* close = strchr(p + 1, *p);
            if (close == nullptr)
                break; // unterminated quote: not a word, ends the scan
            if (!emit(p + 1, static_cast<size_t>(close - p - 1)))
                return -1;
            ++count;
            p = close + 1;
            if (*p == '#')
                break;
        } else {
            const char* start = p;
            while (*p != '\0' && !is_white(*p))
                ++p;
            if (!emit(start, static_cast<size_t>(p - start)))
                return -1;
            ++count;
        }
    }
    return count;
}

} // namespace

unsigned short TAVO::inet_cksum(const void* addr, unsigned int len)
{
    uint32_t s = sum16(static_cast<const unsigned char*>(addr), len);
    return static_cast<unsigned short>(~s & 0xffffu);
}

unsigned short TAVO::inet_cksum_with_copy(const void* addr, unsigned int len, void* daddr)
{
    // The library copy and the summing loop are each faster alone than one
    // fused loop (measured in bench/checksum_bench); the source is still in
    // cache for the second pass.
    if (len > 0)
        memcpy(daddr, addr, len);
    uint32_t s = sum16(static_cast<const unsigned char*>(addr), len);
    return static_cast<unsigned short>(~s & 0xffffu);
}

unsigned short TAVO::inet_cksum_incr(const void* addr, unsigned int len, int& sum, int magic)
{
    // The running sum is kept folded to 16 bits, so any number of pieces
    // fits the caller's int without overflow.
    uint64_t acc = static_cast<uint32_t>(sum);
    if (len > 0)
        acc = add_eac(acc, sum16(static_cast<const unsigned char*>(addr), len));
    uint32_t folded = fold64(acc);
    sum = static_cast<int>(folded);
    if (!magic)
        return 0;
    return static_cast<unsigned short>(~folded & 0xffffu);
}

int TAVO::random()
{
    int32_t cur = g_random_state.load(std::memory_order_relaxed);
    int32_t next;
    do {
        int32_t seed = cur != 0 ? cur : seed_from_time();
        next = park_miller_next(seed);
    } while (!g_random_state.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

const char* TAVO::base64_decode(const char* p)
{
    if (p == nullptr)
        return nullptr;
    thread_local unsigned char out[B64_BUFSZ];
    size_t n = 0;
    uint32_t group = 0;
    int have = 0;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(p); *s != '\0'; ++s) {
        int v = b64_value(*s);
        if (v < 0)
            continue;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++have < 4)
            continue;
        out[n++] = static_cast<unsigned char>(group >> 16);
        out[n++] = static_cast<unsigned char>(group >> 8);
        out[n++] = static_cast<unsigned char>(group);
        group = 0;
        have = 0;
        if (n > B64_MAXOUT)
            break; // n <= 8190 here: the terminator still fits
    }
    out[n] = '\0';
    return reinterpret_cast<const char*>(out);
}

const char* TAVO::buff(const char* buff, unsigned int len)
{
    // At most 256 bytes: 512 digits and a terminator.
    thread_local char text[513];
    static const char digits[] = "0123456789abcdef";
    if (buff == nullptr)
        len = 0;
    if (len > 256)
        len = 256;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(buff);
    for (unsigned int i = 0; i < len; ++i) {
        text[2 * i] = digits[b[i] >> 4];
        text[2 * i + 1] = digits[b[i] & 0xf];
    }
    text[2 * len] = '\0';
    return text;
}

int TAVO::buff(const char* str, unsigned int len, unsigned char* dst, unsigned int dst_size)
{
    // An odd count fills a last high nibble, so (len + 1) / 2 bytes are
    // written; a destination shorter than that is refused before any write.
    size_t need = (static_cast<size_t>(len) + 1) / 2;
    if (str == nullptr || (need > 0 && dst == nullptr) || need > dst_size)
        return -1;
    for (unsigned int i = 0; i < len; ++i) {
        int v = hex_value(str[i]);
        if (v < 0)
            return -1;
        if (i % 2 == 0)
            dst[i / 2] = static_cast<unsigned char>(v << 4);
        else
            dst[i / 2] = static_cast<unsigned char>(dst[i / 2] | v);
    }
    return 0;
}

int TAVO::str2argv(char* buff, int& argc, char**& argv)
{
    argc = 0;
    argv = nullptr;
    if (buff == nullptr)
        return -1;
    int count = walk_words(buff, [](const char*, size_t) { return true; });
    char** vec = new (std::nothrow) char*[count + 1];
    if (vec == nullptr)
        return -1;
    for (int i = 0; i <= count; ++i)
        vec[i] = nullptr;
    // Every word is assembled in one work buffer, then copied at its exact
    // length; the buffer is at least as long as the text.
    size_t textlen = strlen(buff);
    size_t worksz = textlen + 1 > 1024 ? textlen + 1 : 1024;
    char* work = new (std::nothrow) char[worksz];
    if (work == nullptr) {
        delete[] vec;
        return -1;
    }
    int k = 0;
    int rc = walk_words(buff, [&](const char* w, size_t n) {
        memcpy(work, w, n);
        work[n] = '\0';
        char* word = new (std::nothrow) char[n + 1];
        if (word == nullptr)
            return false;
        memcpy(word, work, n + 1);
        vec[k++] = word;
        return true;
    });
    delete[] work;
    if (rc < 0) {
        free_argv(k, vec);
        return -1;
    }
    argc = k;
    argv = vec;
    return 0;
}

void TAVO::free_argv(int argc, char** argv)
{
    if (argv == nullptr)
        return;
    for (int i = 0; i < argc; ++i)
        delete[] argv[i];
    delete[] argv;
}

int TAVO::valid_tgsz(unsigned int tgsz, unsigned int n)
{
    switch (tgsz) {
    case 2: case 4: case 8: case 16: case 32: case 64: case 128:
        return (n == 0 || n > tgsz) ? 1 : 0;
    default:
        return 0;
    }
}

int TAVO::uname(struct utsname* buf)
{
    if (buf == nullptr)
        return -1;
    return ::uname(buf) == 0 ? 0 : -1;
}

int TAVO::snprintf(char* str, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = TAVO::vsnprintf(str, size, format, ap);
    va_end(ap);
    return n;
}

int TAVO::vsnprintf(char* str, size_t size, const char* format, va_list argp)
{
    // Nothing fits in a zero-sized buffer, not even the terminator.
    if (str == nullptr || size == 0)
        return -1;
    if (format == nullptr) {
        str[0] = '\0';
        return 0;
    }
    int n = ::vsnprintf(str, size, format, argp);
    if (n < 0) {
        str[0] = '\0';
        return -1;
    }
    // A text of size characters or more was cut: that is a failure.
    if (static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

const char* TAVO::inet_ntoa(unsigned int addr)
{
    thread_local char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = htonl(addr);
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        text[0] = '\0';
    return text;
}
