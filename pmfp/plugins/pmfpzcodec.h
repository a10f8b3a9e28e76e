// PMFPZCodec: the sample plug-in's frame (deflate or stored, original length, CRC32C) and its encoder and decoder.
#ifndef PMFPZCODEC_H
#define PMFPZCODEC_H

#include <stddef.h>
#include <stdint.h>

#include <zlib.h>

// One frame, all fields in network order:
//   byte 0     magic 'Z'
//   byte 1     algorithm: 0 stored, 1 raw deflate
//   bytes 2-3  length of the original message
//   bytes 4-7  CRC32C (Castagnoli) of the original message
//   then the stored or compressed bytes.
// The CRC is checked after decoding, so corruption that slipped past the
// PGM checksum (or a wrong or hostile frame) is caught, never delivered.
const unsigned int PMFPZ_HDR_LEN = 8;
const unsigned char PMFPZ_MAGIC = 'Z';
const unsigned int PMFPZ_ALG_STORED = 0;
const unsigned int PMFPZ_ALG_DEFLATE = 1;
const unsigned int PMFPZ_MAX_ORIG = 65535;

uint32_t pmfpz_crc32c(const unsigned char* p, size_t len);

// One zlib stream kept across messages (reset per message, not rebuilt):
// a deflate stream for a sending context, an inflate stream for a receiving
// one. Not locked: its owner serialises the calls.
class PMFPZCodec {
public:
    PMFPZCodec();
    ~PMFPZCodec();
    PMFPZCodec(const PMFPZCodec&) = delete;
    PMFPZCodec& operator=(const PMFPZCodec&) = delete;

    // 0, or -1 with why filled. level 0 stores every message.
    int open_encoder(int level, unsigned int min_len, char* why, size_t why_len);
    int open_decoder(char* why, size_t why_len);

    // in (len bytes) to one frame in out (cap bytes); *out_len its length.
    // Compressed when that is shorter, else stored. -1 with why filled.
    int encode(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int cap,
               unsigned int* out_len, char* why, size_t why_len);
    // One frame back to the original in out (cap bytes). -1 with why filled
    // for any frame that is not exactly a valid one.
    int decode(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int cap,
               unsigned int* out_len, char* why, size_t why_len);

private:
    // Raw deflate of in into out; the compressed length, or 0 when it does
    // not fit in room bytes.
    unsigned int deflate_into(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int room);
    int inflate_into(const unsigned char* in, unsigned int len, unsigned char* out, unsigned int orig,
                     char* why, size_t why_len);

    z_stream m_z;
    int m_mode;  // 0 none, 1 deflating encoder, 2 decoder, 3 storing encoder (level 0)
    int m_level;
    unsigned int m_min_len;
};

#endif
