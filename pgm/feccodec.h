// FECCodec, FECEncoder, FECDecoder: the block layer's view of the erasure code.
#ifndef FECCODEC_H
#define FECCODEC_H

#include "fec.h"

// Base of both wrappers: uses one code instance (k data, n - k parity).
// A wrapper whose code could not be created (or whose per-position arrays
// could not be allocated) reports valid() == 0 and refuses every operation.
class FECCodec {
public:
    virtual ~FECCodec();
    unsigned int k() const { return m_k; }
    unsigned int n() const { return m_n; }
    int valid() const { return m_fec_ptr != nullptr; }

protected:
    FECCodec(unsigned int k, unsigned int n);
    void release_code();

    fec_parms* m_fec_ptr; // shared by every wrapper of (k, n), or owned (m_owned)
    int m_owned = 0;
    unsigned int m_k;
    unsigned int m_n;
};

// Produces codeword rows from k source packets of m_sz bytes. In a
// variable-length group every source packet counts as m_sz + 2 bytes: its
// bytes, zeros up to m_sz, and its length as a 16-bit big-endian trailer at
// byte m_sz. That extended form is computed on the fly: the sources are only
// read, need no room behind their data, and the encoded rows are m_sz + 2
// bytes long.
class FECEncoder : public FECCodec {
public:
    FECEncoder(unsigned int k, unsigned int n, unsigned int sz);
    ~FECEncoder() override;

    // Source packet idx (< k) at ptr; len 0 means fixed length. -1 when idx
    // is out of range, len exceeds the packet size or the encoder is invalid.
    int data(const unsigned char* ptr, unsigned int idx, unsigned short len);
    // Treats the group as variable-length even when some lengths are 0.
    void var_length(int on) { m_varlen = on; }
    // Bytes each encoded row has: m_sz, + 2 for a variable-length group.
    unsigned int encoded_size() const;
    // Writes codeword row index (< n) into out (encoded_size() bytes). 0 or -1.
    int encode(unsigned char* out, unsigned int index);

private:
    int encode_varlen(unsigned char* out, unsigned int index) const;

    const unsigned char** m_data; // k entries, not owned
    unsigned short* m_len;        // k entries
    unsigned int m_sz;
    int m_varlen;
};

// Rebuilds the k data packets of m_sz bytes from any k packets of the group.
// Position i takes data packet i, or a parity packet standing in for it.
class FECDecoder : public FECCodec {
public:
    FECDecoder(unsigned int k, unsigned int n, unsigned int sz);
    ~FECDecoder() override;

    // Position idx holds data packet idx. -1 when idx >= k or taken.
    int data(unsigned char* ptr, unsigned int idx);
    // Position idx holds the packet with codeword index `index` (k..n-1).
    // -1 when idx >= k, the position is taken or index is out of range.
    int parity(unsigned char* ptr, unsigned int idx, unsigned int index);
    int decodable() const;
    // Rebuilds the data in place (in the parity packets' buffers). 0 or -1.
    int decode();

private:
    unsigned char** m_fec_pckts; // k entries, not owned
    int* m_indexes;              // k entries
    unsigned int m_sz;
};

#endif
