// Shared helpers of the wire tests: hex packets, an independent checksum, the test TSI.
#ifndef WIRE_TEST_UTIL_H
#define WIRE_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pgmtsi.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

// Parses "12 34 ab ..." (spaces, newlines and '|' ignored).
inline Bytes hex(const std::string& s)
{
    Bytes out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) { hi = v; } else { out.push_back(static_cast<uint8_t>(hi << 4 | v)); hi = -1; }
    }
    return out;
}

inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline void put32(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24)); b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v));
}

// RFC 1071 written out independently of the framework: big-endian words,
// so the result is the value of the field as read in network order.
inline uint16_t ref_cksum_be(const uint8_t* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) s += uint32_t(p[n - 1]) << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

// Puts the reference checksum into bytes 6-7 (zeroed first).
inline Bytes with_cksum(Bytes b)
{
    b[6] = b[7] = 0;
    uint16_t c = ref_cksum_be(b.data(), b.size());
    b[6] = uint8_t(c >> 8);
    b[7] = uint8_t(c);
    return b;
}

inline std::string dump(const uint8_t* p, size_t n)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", p[i]);
        s += t;
        s += (i % 16 == 15) ? "\n" : " ";
    }
    return s;
}

// GSI 0a0102030000 (the host 10.1.2.3), source port 4660, destination 7500.
inline const PGMTSI& test_tsi()
{
    static const unsigned char gsi[6] = {0x0a, 0x01, 0x02, 0x03, 0x00, 0x00};
    static const PGMTSI tsi(gsi, 0x1234, 7500);
    return tsi;
}

} // namespace wiretest

#endif
