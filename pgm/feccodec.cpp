// FECCodec, FECEncoder and FECDecoder: bounds-checked wrappers of the code.
#include "feccodec.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "tavo.h"
#include "tavodbug.h"

namespace {
// Larger packets than any datagram can carry are refused outright, which
// also keeps every size within int range for the codec.
const unsigned int MAX_PACKET = 1u << 20;

// Codes are immutable once made, so one per (k, n) serves every wrapper: a
// code per group would build and keep an n x k generator matrix (2 KB for 8
// of 256) for every group a repair touched. The first SHARED_CODES kinds are
// kept for the process's life; further ones are private to their wrapper.
const size_t SHARED_CODES = 64;

std::mutex g_codes_lock;
// Never destroyed: codes in use at exit stay reachable, not leaked.
std::map<std::pair<unsigned int, unsigned int>, fec_parms*>& codes()
{
    static auto* m = new std::map<std::pair<unsigned int, unsigned int>, fec_parms*>;
    return *m;
}

// The code for (k, n); *owned is 1 when the caller must free it.
fec_parms* find_code(unsigned int k, unsigned int n, int* owned)
{
    *owned = 0;
    if (k > 0x7fffffffu || n > 0x7fffffffu)
        return nullptr;
    std::lock_guard<std::mutex> g(g_codes_lock);
    auto it = codes().find({k, n});
    if (it != codes().end())
        return it->second;
    fec_parms* c = fec_new(int(k), int(n));
    if (c != nullptr && codes().size() < SHARED_CODES)
        codes()[{k, n}] = c;
    else
        *owned = c != nullptr;
    return c;
}
} // namespace

FECCodec::FECCodec(unsigned int k, unsigned int n)
    : m_fec_ptr(nullptr), m_k(k), m_n(n)
{
    m_fec_ptr = find_code(k, n, &m_owned); // after m_owned's own initialiser
}

FECCodec::~FECCodec()
{
    release_code();
}

void FECCodec::release_code()
{
    if (m_fec_ptr && m_owned)
        fec_free(m_fec_ptr);
    m_fec_ptr = nullptr;
    m_owned = 0;
}

FECEncoder::FECEncoder(unsigned int k, unsigned int n, unsigned int sz)
    : FECCodec(k, n), m_data(nullptr), m_len(nullptr), m_sz(sz), m_varlen(0)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "FECEncoder", static_cast<void*>(this));
    if (!m_fec_ptr)
        return;
    m_data = new (std::nothrow) const unsigned char*[m_k]();
    m_len = new (std::nothrow) unsigned short[m_k]();
    if (!m_data || !m_len || sz > MAX_PACKET)
        release_code();
}

FECEncoder::~FECEncoder()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "FECEncoder", static_cast<void*>(this));
    delete[] m_data;
    delete[] m_len;
}

int FECEncoder::data(const unsigned char* ptr, unsigned int idx, unsigned short len)
{
    if (!m_fec_ptr || idx >= m_k || len > m_sz)
        return -1;
    m_data[idx] = ptr;
    m_len[idx] = len;
    if (len)
        m_varlen = 1;
    return 0;
}

unsigned int FECEncoder::encoded_size() const
{
    return m_varlen ? m_sz + 2 : m_sz;
}

// Row `index` of the extended packets (data, zeros, trailer): the zeros add
// nothing, so each source contributes only its own bytes and its trailer.
int FECEncoder::encode_varlen(unsigned char* out, unsigned int index) const
{
    const fec_parms* code = m_fec_ptr;
    if (index < m_k) {
        unsigned int len = m_len[index];
        memcpy(out, m_data[index], len);
        memset(out + len, 0, m_sz - len);
    } else {
        const gf* row = &code->enc_matrix[size_t(index) * m_k];
        memset(out, 0, m_sz + 2);
        for (unsigned int i = 0; i < m_k; i++) {
            addmul1(out, m_data[i], row[i], m_len[i]);
            out[m_sz] ^= gf_mul(row[i], static_cast<gf>(m_len[i] >> 8));
            out[m_sz + 1] ^= gf_mul(row[i], static_cast<gf>(m_len[i]));
        }
        return 0;
    }
    out[m_sz] = static_cast<unsigned char>(m_len[index] >> 8);
    out[m_sz + 1] = static_cast<unsigned char>(m_len[index]);
    return 0;
}

int FECEncoder::encode(unsigned char* out, unsigned int index)
{
    if (!m_fec_ptr || !out)
        return -1;
    if (index >= m_n) {
        TAVO::instance()->errmsgf(PGM_EOP, "Invalid index %u (max %u)\n", index, m_n - 1);
        return -1;
    }
    for (unsigned int i = 0; i < m_k; i++)
        if (!m_data[i])
            return -1;
    if (m_varlen)
        return encode_varlen(out, index);
    if (fec_encode(m_fec_ptr, m_data, out, int(index), int(m_sz)))
        return -1;
    return 0;
}

FECDecoder::FECDecoder(unsigned int k, unsigned int n, unsigned int sz)
    : FECCodec(k, n), m_fec_pckts(nullptr), m_indexes(nullptr), m_sz(sz)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "FECDecoder", static_cast<void*>(this));
    if (!m_fec_ptr)
        return;
    m_fec_pckts = new (std::nothrow) unsigned char*[m_k]();
    m_indexes = new (std::nothrow) int[m_k]();
    if (!m_fec_pckts || !m_indexes || sz > MAX_PACKET)
        release_code();
}

FECDecoder::~FECDecoder()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "FECDecoder", static_cast<void*>(this));
    delete[] m_fec_pckts;
    delete[] m_indexes;
}

int FECDecoder::data(unsigned char* ptr, unsigned int idx)
{
    if (!m_fec_ptr || !ptr || idx >= m_k || m_fec_pckts[idx])
        return -1;
    m_fec_pckts[idx] = ptr;
    m_indexes[idx] = int(idx);
    return 0;
}

int FECDecoder::parity(unsigned char* ptr, unsigned int idx, unsigned int index)
{
    if (!m_fec_ptr || !ptr || idx >= m_k || m_fec_pckts[idx] || index < m_k || index >= m_n)
        return -1;
    m_fec_pckts[idx] = ptr;
    m_indexes[idx] = int(index);
    return 0;
}

int FECDecoder::decodable() const
{
    if (!m_fec_ptr)
        return 0;
    for (unsigned int i = 0; i < m_k; i++)
        if (!m_fec_pckts[i])
            return 0;
    return 1;
}

int FECDecoder::decode()
{
    if (!decodable())
        return -1;
    if (fec_decode(m_fec_ptr, m_fec_pckts, m_indexes, int(m_sz)))
        return -1;
    return 0;
}
