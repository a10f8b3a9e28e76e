// TunnelStream: IPv4 datagram framing and the checks a tunnel end point makes before re-injecting one.
#include "tunlstrm.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace corvane_tools {

namespace {

const size_t IP_MAX = 65535;
const size_t IP_MIN_HDR = 20;
const unsigned PROTO_UDP = 17;
const unsigned PROTO_PGM = 113;

unsigned get16(const unsigned char* p) { return (unsigned)p[0] << 8 | p[1]; }

// RFC 1071 sum over the header; 0 when its checksum is right.
unsigned header_sum(const unsigned char* p, size_t len)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        s += get16(p + i);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return ~s & 0xffff;
}

} // namespace

TunnelStream::TunnelStream() : m_buf(2 * IP_MAX), m_start(0), m_end(0), m_broken(false) {}

unsigned char* TunnelStream::tail()
{
    // Keep room for one whole datagram after the unconsumed bytes.
    if (m_start > 0 && m_buf.size() - m_end < IP_MAX) {
        memmove(m_buf.data(), m_buf.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
    }
    return m_buf.data() + m_end;
}

size_t TunnelStream::space()
{
    tail();
    return m_buf.size() - m_end;
}

void TunnelStream::commit(size_t n)
{
    m_end += n <= m_buf.size() - m_end ? n : m_buf.size() - m_end;
}

const char* TunnelStream::refuse(const unsigned char* p, size_t len)
{
    static char why[96];
    const size_t ihl = (size_t)(p[0] & 0x0f) * 4;
    if (header_sum(p, ihl) != 0)
        return "bad header checksum";
    if ((get16(p + 6) & 0x3fff) != 0)
        return "a fragment";
    unsigned proto = p[9];
    if (proto != PROTO_PGM && proto != PROTO_UDP) {
        snprintf(why, sizeof why, "protocol %u (neither PGM 113 nor UDP 17)", proto);
        return why;
    }
    if (proto == PROTO_UDP && (len < ihl + 8 || get16(p + ihl + 4) != len - ihl))
        return "UDP length does not match the datagram";
    // Only group traffic goes through a tunnel: nothing is forged towards a
    // unicast host.
    if ((p[16] >> 4) != 0xE) {
        snprintf(why, sizeof why, "destination %u.%u.%u.%u not multicast", p[16], p[17], p[18], p[19]);
        return why;
    }
    return nullptr;
}

TunnelStream::Event TunnelStream::next(const unsigned char*& dg, size_t& len)
{
    if (m_broken)
        return BROKEN;
    const unsigned char* p = m_buf.data() + m_start;
    const size_t avail = m_end - m_start;
    if (avail == 0)
        return NEED_MORE;
    char why[96];
    if ((p[0] >> 4) != 4) {
        snprintf(why, sizeof why, "IP version %u", p[0] >> 4);
    } else if ((size_t)(p[0] & 0x0f) * 4 < IP_MIN_HDR) {
        snprintf(why, sizeof why, "IP header length %u bytes", (p[0] & 0x0f) * 4);
    } else if (avail < 4) {
        return NEED_MORE;
    } else if (get16(p + 2) < (size_t)(p[0] & 0x0f) * 4) {
        snprintf(why, sizeof why, "total length %u below the header length %u", get16(p + 2), (p[0] & 0x0f) * 4);
    } else {
        const size_t total = get16(p + 2);
        if (avail < total)
            return NEED_MORE;
        m_start += total;
        const char* r = refuse(p, total);
        if (r != nullptr) {
            m_why = r;
            return DROPPED;
        }
        dg = p;
        len = total;
        return DATAGRAM;
    }
    m_broken = true;
    m_why = why;
    return BROKEN;
}

} // namespace corvane_tools
