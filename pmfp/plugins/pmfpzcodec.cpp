// PMFPZCodec: CRC32C and the deflate/stored frame of the sample plug-in.
#include "pmfpzcodec.h"

#include <stdio.h>
#include <string.h>

namespace {

// Reflected Castagnoli polynomial.
const uint32_t CRC32C_POLY = 0x82F63B78u;

struct Crc32cTable {
    uint32_t t[256];
    Crc32cTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ CRC32C_POLY : c >> 1;
            t[i] = c;
        }
    }
};

void put16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

uint32_t get16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

uint32_t get32(const unsigned char* p) { return (get16(p) << 16) | get16(p + 2); }

int fail(char* why, size_t why_len, const char* text) {
    snprintf(why, why_len, "%s", text);
    return -1;
}

} // namespace

uint32_t pmfpz_crc32c(const unsigned char* p, size_t len) {
    static const Crc32cTable table;
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i)
        c = table.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

PMFPZCodec::PMFPZCodec() : m_mode(0), m_level(0), m_min_len(0) { memset(&m_z, 0, sizeof(m_z)); }

PMFPZCodec::~PMFPZCodec() {
    if (m_mode == 1)
        deflateEnd(&m_z);
    else if (m_mode == 2)
        inflateEnd(&m_z);
}

int PMFPZCodec::open_encoder(int level, unsigned int min_len, char* why, size_t why_len) {
    if (m_mode != 0)
        return fail(why, why_len, "codec already open");
    m_level = level;
    m_min_len = min_len;
    // Raw deflate (negative window bits): the frame's CRC32C replaces the
    // zlib wrapper's Adler-32, so six bytes per message are saved.
    if (level > 0 && deflateInit2(&m_z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(why, why_len, "deflateInit2 failed");
    m_mode = level > 0 ? 1 : 3;
    return 0;
}

int PMFPZCodec::open_decoder(char* why, size_t why_len) {
    if (m_mode != 0)
        return fail(why, why_len, "codec already open");
    if (inflateInit2(&m_z, -15) != Z_OK)
        return fail(why, why_len, "inflateInit2 failed");
    m_mode = 2;
    return 0;
}

unsigned int PMFPZCodec::deflate_into(const unsigned char* in, unsigned int len, unsigned char* out,
                                      unsigned int room) {
    if (deflateReset(&m_z) != Z_OK)
        return 0;
    m_z.next_in = const_cast<unsigned char*>(in);
    m_z.avail_in = len;
    m_z.next_out = out;
    m_z.avail_out = room;
    if (deflate(&m_z, Z_FINISH) != Z_STREAM_END)
        return 0; // did not fit: not worth compressing
    return room - m_z.avail_out;
}

int PMFPZCodec::encode(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int cap,
                       unsigned int* out_len, char* why, size_t why_len) {
    if (m_mode != 1 && m_mode != 3)
        return fail(why, why_len, "no sending context");
    if (len > PMFPZ_MAX_ORIG)
        return fail(why, why_len, "message longer than 65535 bytes");
    if (cap < PMFPZ_HDR_LEN + len)
        return fail(why, why_len, "output buffer smaller than the message and its header");
    unsigned int body = 0;
    // Only a result shorter than the message itself is kept.
    if (m_mode == 1 && len >= m_min_len && len > 1)
        body = deflate_into(in, len, out + PMFPZ_HDR_LEN, len - 1);
    out[0] = PMFPZ_MAGIC;
    out[1] = static_cast<unsigned char>(body > 0 ? PMFPZ_ALG_DEFLATE : PMFPZ_ALG_STORED);
    put16(out + 2, len);
    put32(out + 4, pmfpz_crc32c(in, len));
    if (body == 0) {
        if (len > 0)
            memcpy(out + PMFPZ_HDR_LEN, in, len);
        body = len;
    }
    *out_len = PMFPZ_HDR_LEN + body;
    return 0;
}

int PMFPZCodec::inflate_into(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int orig,
                             char* why, size_t why_len) {
    if (inflateReset(&m_z) != Z_OK)
        return fail(why, why_len, "inflateReset failed");
    unsigned char spare; // a valid target even for an empty original
    m_z.next_in = const_cast<unsigned char*>(in);
    m_z.avail_in = len;
    m_z.next_out = orig > 0 ? out : &spare;
    m_z.avail_out = orig;
    int r = inflate(&m_z, Z_FINISH);
    if (r == Z_DATA_ERROR)
        return fail(why, why_len, "corrupt compressed data");
    // Output bounded by the original length: a stream that wants more (or
    // ends early, or leaves bytes behind) is not this message.
    if (r != Z_STREAM_END || m_z.total_out != orig || m_z.avail_in != 0)
        return fail(why, why_len, "compressed data does not match the original length");
    return 0;
}

int PMFPZCodec::decode(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int cap,
                       unsigned int* out_len, char* why, size_t why_len) {
    if (m_mode != 2)
        return fail(why, why_len, "no receiving context");
    if (len < PMFPZ_HDR_LEN)
        return fail(why, why_len, "frame shorter than its header");
    if (in[0] != PMFPZ_MAGIC)
        return fail(why, why_len, "not a pmfpz frame");
    const unsigned int alg = in[1];
    const unsigned int orig = get16(in + 2);
    const unsigned char* body = in + PMFPZ_HDR_LEN;
    const unsigned int body_len = len - PMFPZ_HDR_LEN;
    if (orig > cap) {
        snprintf(why, why_len, "original length %u exceeds the buffer of %u", orig, cap);
        return -1;
    }
    if (alg == PMFPZ_ALG_STORED) {
        if (body_len != orig)
            return fail(why, why_len, "stored length does not match the original length");
        if (orig > 0)
            memcpy(out, body, orig);
    } else if (alg == PMFPZ_ALG_DEFLATE) {
        if (inflate_into(body, body_len, out, orig, why, why_len) < 0)
            return -1;
    } else {
        snprintf(why, why_len, "unknown algorithm %u", alg);
        return -1;
    }
    const uint32_t want = get32(in + 4), got = pmfpz_crc32c(out, orig);
    if (want != got) {
        snprintf(why, why_len, "CRC32C mismatch: frame says %08x, message has %08x", want, got);
        return -1;
    }
    *out_len = orig;
    return 0;
}
