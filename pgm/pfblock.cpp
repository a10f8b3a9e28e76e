// PGMFECBlock: storing a group's packets, producing parity, rebuilding lost data.
#include "pfblock.h"

#include <cstring>
#include <memory>
#include <new>

#include "feccodec.h"
#include "pgmbuff.h"
#include "pgmwire.h"
#include "fecfrag.h"
#include "pgmopts.h"
#include "pgmpool.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

const unsigned int MAX_GROUP = 256; // largest k and n of the code

// Bytes of storage from p to the end of b's storage block (0 when p is not
// inside it). Every write and read of the decode stays within this.
unsigned int room(const PGMBuffer* b, const unsigned char* p)
{
    unsigned char* store = const_cast<PGMBuffer*>(b)->store();
    if (p < store || p > store + b->capacity())
        return 0;
    return static_cast<unsigned int>(store + b->capacity() - p);
}

// Payload of an ODATA the sender composed: behind the data header, and
// behind OPT_LENGTH + OPT_PGMCC_DATA when the packet carries options.
const unsigned char* odata_payload(const PGMBuffer* b)
{
    const unsigned char* p = b->pgmptr();
    // Our own ODATA: the options (OPT_PGMCC_DATA, OPT_FRAGMENT) say their length.
    return p + PGM_DATA_HDR_LEN + ((pgm_hdr(p)->opts & PGM_OPT) ? pgm_load16(p + PGM_DATA_HDR_LEN + 2) : 0);
}

unsigned int odata_tsdulen(const PGMBuffer* b)
{
    return pgm_hdr(b->pgmptr())->tsdulen.get();
}

} // namespace

PGMFECBlock::PGMFECBlock(unsigned int tgsz, unsigned int blknum)
    : m_tgsz(tgsz), m_blknum(blknum), m_max_sz(0), m_total_sz(0), m_rdb_id(-1),
      m_delayed_parity_id(-1), m_pckt_cnt(0), m_datas(0), m_parities(0), m_parity_idx(0), m_last_row(0),
      m_nak_sched(0), m_buffs(nullptr), m_pbuffs(nullptr), m_pidx(nullptr), m_enc(nullptr),
      m_dec(nullptr), m_varlen(0), m_complete(0), m_in_aq(0), m_last_parities(0),
      m_ignore_id(-1), m_decode_state(DECODE_NONE)
{
}

// A block and its data slots are one pool block: sizeof(PGMFECBlock) is a
// multiple of 8, so the slots behind the object are aligned.
static size_t block_bytes(unsigned int tgsz)
{
    static_assert(sizeof(PGMFECBlock) % alignof(PGMBuffer*) == 0, "data slots follow the block");
    return sizeof(PGMFECBlock) + size_t(tgsz) * sizeof(PGMBuffer*);
}

PGMFECBlock* PGMFECBlock::alloc(unsigned int tgsz, unsigned int blknum)
{
    void* mem = nullptr;
    uint8_t cls = 0;
    if (tgsz >= 1 && tgsz <= MAX_GROUP)
        mem = PGMBufferPool::get(static_cast<uint32_t>(block_bytes(tgsz)), cls);
    if (!mem) {
        TAVO::instance()->errmsg(PGM_EMEM, "PGMFECBlock");
        return nullptr;
    }
    PGMFECBlock* blk = new (mem) PGMFECBlock(tgsz, blknum);
    // The parity slots come with the first stored parity: a sender's
    // blocks, and most of a receiver's, never hold one.
    blk->m_buffs = reinterpret_cast<PGMBuffer**>(reinterpret_cast<unsigned char*>(blk) + sizeof(PGMFECBlock));
    for (unsigned int i = 0; i < tgsz; i++)
        blk->m_buffs[i] = nullptr;
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMFECBlock", static_cast<void*>(blk));
    return blk;
}

void PGMFECBlock::dealloc(PGMFECBlock* blk)
{
    if (!blk)
        return;
    const uint8_t cls = PGMBufferPool::class_of(static_cast<uint32_t>(block_bytes(blk->m_tgsz)));
    blk->~PGMFECBlock();
    PGMBufferPool::put(blk, cls);
}

PGMFECBlock::~PGMFECBlock()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMFECBlock", static_cast<void*>(this));
    for (unsigned int i = 0; i < m_tgsz; i++) {
        if (m_buffs && m_buffs[i])
            PGMBuffer::dealloc(m_buffs[i]);
        if (m_pbuffs && m_pbuffs[i])
            PGMBuffer::dealloc(m_pbuffs[i]);
    }
    delete[] m_pbuffs;
    delete[] m_pidx;
    delete m_enc;
    delete m_dec;
}

// Index of sqn in this block, or -1 with an error when sqn belongs elsewhere.
int PGMFECBlock::slot_of(unsigned int sqn, const char* op) const
{
    if (sqn / m_tgsz != m_blknum) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock %s: sqn %x not in block %x\n", op, sqn, m_blknum);
        return -1;
    }
    return static_cast<int>(sqn % m_tgsz);
}

// ---- sender ------------------------------------------------------------

int PGMFECBlock::data(PGMBufRef&& buff, unsigned int sqn)
{
    int idx = slot_of(sqn, "data");
    if (idx < 0 || !buff)
        return -1;
    if (m_buffs[idx]) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock data: sqn %x stored twice\n", sqn);
        return -1;
    }
    m_buffs[idx] = buff.release();
    m_datas += 1;
    m_total_sz += odata_tsdulen(m_buffs[idx]);
    return 0;
}

PGMBuffer* PGMFECBlock::buffer(unsigned int sqn) const
{
    if (sqn / m_tgsz != m_blknum)
        return nullptr;
    return m_buffs[sqn % m_tgsz];
}

int PGMFECBlock::parity_info(unsigned int& grp, unsigned int& sqn) const
{
    grp = m_parity_idx / m_tgsz;
    sqn = m_blknum * m_tgsz + m_parity_idx % m_tgsz;
    return 0;
}

// First parity of a complete block: fixes the packet size and the length
// mode, and hands the stored payloads to a new encoder. Packets of different
// lengths (a zero length included) make the group variable-length, so every
// packet is encoded with its real length behind the padding.
int PGMFECBlock::make_encoder(unsigned int n)
{
    if (m_datas < m_tgsz)
        return -1;
    if (n < m_tgsz || n > MAX_GROUP) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock: no parity for k %u n %u\n", m_tgsz, n);
        return -1;
    }
    unsigned int max = 0;
    int varlen = 0;
    for (unsigned int i = 0; i < m_tgsz; i++) {
        if (!m_buffs[i])
            return -1;
        unsigned int len = odata_tsdulen(m_buffs[i]);
        if (room(m_buffs[i], odata_payload(m_buffs[i])) < len) {
            TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock: ODATA %u of block %x exceeds its buffer\n", i,
                                      m_blknum);
            return -1;
        }
        if (i > 0 && len != odata_tsdulen(m_buffs[0]))
            varlen = 1;
        if (len > max)
            max = len;
    }
    FECEncoder* enc = new (std::nothrow) FECEncoder(m_tgsz, n, max);
    if (!enc || !enc->valid()) {
        delete enc;
        TAVO::instance()->errmsg(PGM_EMEM, "FECEncoder");
        return -1;
    }
    enc->var_length(varlen);
    for (unsigned int i = 0; i < m_tgsz; i++)
        enc->data(odata_payload(m_buffs[i]), i, varlen ? static_cast<unsigned short>(odata_tsdulen(m_buffs[i])) : 0);
    m_enc = enc;
    m_varlen = varlen;
    m_max_sz = max;
    TAVO_TRACE(0x400, "generate parity %p %p(%d,%d,%d)\n", static_cast<void*>(this), static_cast<void*>(enc),
               int(m_tgsz), int(n), int(max));
    return 0;
}

int PGMFECBlock::generate_parity(unsigned char* out, unsigned int& grp, unsigned int& sqn, unsigned int& len,
                                 unsigned int n)
{
    TAVO_ASSERT(m_dec == 0);
    if (!m_enc && make_encoder(n) < 0)
        return -1;
    if (n != m_enc->n() || m_tgsz + m_parity_idx >= n) {
        TAVO::instance()->errmsgf(PGM_EOP, "FECEncode idx %d error\n", int(m_tgsz + m_parity_idx));
        return -1;
    }
    unsigned int idx = m_tgsz + m_parity_idx;
    m_last_row = idx;
    if (m_enc->encode(out, idx) < 0) {
        TAVO::instance()->errmsgf(PGM_EOP, "FECEncode idx %d error\n", int(idx));
        return -1;
    }
    parity_info(grp, sqn);
    len = m_enc->encoded_size();
    // The n - k distinct parities are produced in turn, then repeat.
    m_parity_idx += 1;
    if (m_parity_idx + m_tgsz >= n)
        m_parity_idx = 0;
    return 0;
}

int PGMFECBlock::fragment_parity(uint8_t* out, unsigned int n) const
{
    return fec_frag_encode(m_buffs, m_tgsz, n, m_last_row, out);
}

void PGMFECBlock::release_encoder()
{
    delete m_enc;
    m_enc = nullptr;
}

int PGMFECBlock::has_pieces() const
{
    for (unsigned int i = 0; i < m_tgsz; i++)
        if (m_buffs[i] && pgm_find_option(m_buffs[i]->pgmptr(), m_buffs[i]->pgmlen(), PGM_OPT_FRAGMENT))
            return 1;
    return 0;
}

// ---- receiver ----------------------------------------------------------

// The payloads are rebuilt; the OPT_FRAGMENT values of the rebuilt packets
// follow from the data packets' and the parity packets' coded ones.
int PGMFECBlock::rebuild_fragments(unsigned int n, const int* use)
{
    std::unique_ptr<PGMBuffer*[]> slot(new (std::nothrow) PGMBuffer*[m_tgsz]);
    std::unique_ptr<unsigned int[]> row(new (std::nothrow) unsigned int[m_tgsz]);
    if (!slot || !row)
        return -1;
    for (unsigned int i = 0; i < m_tgsz; i++) {
        slot[i] = use[i] < 0 ? m_buffs[i] : m_pbuffs[use[i]];
        row[i] = use[i] < 0 ? i : m_tgsz + m_pidx[use[i]];
    }
    return fec_frag_decode(slot.get(), row.get(), m_tgsz, n);
}


int PGMFECBlock::recv_data(PGMBuffer* buff, unsigned int sqn)
{
    int idx = slot_of(sqn, "recv_data");
    if (idx < 0 || !buff)
        return -1;
    if (m_buffs[idx]) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock recv_data: sqn %x stored twice\n", sqn);
        return -1;
    }
    buff->bumpref();
    m_buffs[idx] = buff;
    m_datas += 1;
    if (buff->rlen() > m_max_sz)
        m_max_sz = buff->rlen();
    return 0;
}

PGMBuffer* PGMFECBlock::data_buffer(unsigned int sqn) const
{
    return buffer(sqn);
}

// Parity index of (grp, sqn), or -1 when sqn is not of this block or no code
// of this group size has that parity. Computed in 64 bits: a large grp from
// the wire must not wrap onto a small, valid index.
int PGMFECBlock::parity_slot(unsigned int grp, unsigned int sqn) const
{
    if (sqn / m_tgsz != m_blknum)
        return -1;
    unsigned long long idx = static_cast<unsigned long long>(grp) * m_tgsz + sqn % m_tgsz;
    if (idx >= MAX_GROUP - m_tgsz)
        return -1;
    return static_cast<int>(idx);
}

int PGMFECBlock::parity(PGMBuffer* buff, unsigned int grp, unsigned int sqn, int f_varlen)
{
    int pidx = parity_slot(grp, sqn);
    if (pidx < 0 || !buff) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock parity: no parity %u of sqn %x in block %x\n", grp, sqn,
                                  m_blknum);
        return -1;
    }
    if (parity_buffer(grp, sqn) || m_parities >= m_tgsz) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock parity: parity %d of block %x not stored\n", pidx,
                                  m_blknum);
        return -1;
    }
    if (!m_pbuffs && alloc_parity_slots() < 0)
        return -1;
    buff->bumpref();
    m_pbuffs[m_parities] = buff;
    m_pidx[m_parities] = static_cast<unsigned int>(pidx);
    m_parities += 1;
    if (f_varlen)
        m_varlen = 1;
    if (buff->rlen() > m_max_sz)
        m_max_sz = buff->rlen();
    return 0;
}

int PGMFECBlock::alloc_parity_slots()
{
    m_pbuffs = new (std::nothrow) PGMBuffer*[m_tgsz]();
    m_pidx = new (std::nothrow) unsigned int[m_tgsz]();
    if (m_pbuffs && m_pidx)
        return 0;
    delete[] m_pbuffs;
    delete[] m_pidx;
    m_pbuffs = nullptr;
    m_pidx = nullptr;
    TAVO::instance()->errmsg(PGM_EMEM, "PGMFECBlock");
    return -1;
}

PGMBuffer* PGMFECBlock::parity_buffer(unsigned int grp, unsigned int sqn) const
{
    int pidx = parity_slot(grp, sqn);
    if (pidx < 0)
        return nullptr;
    for (unsigned int i = 0; i < m_parities; i++)
        if (m_pidx[i] == static_cast<unsigned int>(pidx))
            return m_pbuffs[i];
    return nullptr;
}

int PGMFECBlock::decodeable() const
{
    return m_decode_state == DECODE_NONE && !m_enc && m_datas + m_parities >= m_tgsz;
}

int PGMFECBlock::refuse_decode(const char* why)
{
    m_decode_state = DECODE_FAILED;
    TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock %x decode refused: %s\n", m_blknum, why);
    TAVO_TRACE(0x400, "FEC %p decode refused: %s\n", static_cast<void*>(this), why);
    return -1;
}

// The packets come from the network: their lengths decide how many bytes the
// codec reads and writes in place, so they are all checked against each
// other and against the buffers' storage before anything is touched.
int PGMFECBlock::decode(unsigned int n)
{
    if (m_enc || m_decode_state != DECODE_NONE) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock %x: decode already tried\n", m_blknum);
        return -1;
    }
    if (!decodeable()) {
        TAVO::instance()->errmsgf(PGM_EOP, "PGMFECBlock %x: not decodeable\n", m_blknum);
        return -1;
    }
    if (n < m_tgsz || n > MAX_GROUP)
        return refuse_decode("group size does not fit the code");

    // use[i]: -1 for present data, else the m_pbuffs entry standing in for i,
    // taken in order of arrival among the parities this code has.
    int use[MAX_GROUP];
    unsigned int next = 0, sz = 0;
    for (unsigned int i = 0; i < m_tgsz; i++) {
        const PGMBuffer* b = m_buffs[i];
        if (!b) {
            while (next < m_parities && m_pidx[next] >= n - m_tgsz)
                next++;
            if (next == m_parities)
                return refuse_decode("too few usable parity packets");
            use[i] = static_cast<int>(next++);
            b = m_pbuffs[use[i]];
        } else {
            use[i] = -1;
        }
        if (b->rlen() > sz)
            sz = b->rlen();
    }
    if (m_varlen && (sz < 2 || sz - 2 > 0xffff))
        return refuse_decode("bad variable packet length");
    for (unsigned int i = 0; i < m_tgsz; i++) {
        if (use[i] < 0) {
            const PGMBuffer* b = m_buffs[i];
            if (m_varlen ? b->rlen() + 2 > sz : b->rlen() != sz)
                return refuse_decode("data length does not fit the group");
            if (room(b, b->rptr()) < b->rlen())
                return refuse_decode("data outside its buffer");
        } else {
            const PGMBuffer* b = m_pbuffs[use[i]];
            if (b->rlen() != sz)
                return refuse_decode("parity packets differ in length");
            if (room(b, b->rptr()) < sz)
                return refuse_decode("parity outside its buffer");
        }
    }
    return decode_packets(n, sz, use);
}

// Runs the codec over checked packets and, on success, moves the rebuilt
// packets into their data slots.
int PGMFECBlock::decode_packets(unsigned int n, unsigned int sz, const int* use)
{
    std::unique_ptr<FECDecoder> dec(new (std::nothrow) FECDecoder(m_tgsz, n, sz));
    if (!dec || !dec->valid()) {
        m_decode_state = DECODE_FAILED;
        TAVO::instance()->errmsg(PGM_EMEM, "FECDecoder");
        return -1;
    }
    TAVO_TRACE(0x400, "FEC decode %p %p(%d,%d,%d)\n", static_cast<void*>(this), static_cast<void*>(dec.get()),
               int(m_tgsz), int(n), int(sz));

    // A variable-length data packet is decoded in its extended form (data,
    // zeros, length trailer at sz - 2): in place when its buffer has the
    // room, else in a scratch copy.
    unsigned int copies = 0;
    if (m_varlen)
        for (unsigned int i = 0; i < m_tgsz; i++)
            if (use[i] < 0 && room(m_buffs[i], m_buffs[i]->rptr()) < sz)
                copies++;
    std::unique_ptr<unsigned char[]> scratch;
    if (copies) {
        scratch.reset(new (std::nothrow) unsigned char[size_t(copies) * sz]);
        if (!scratch) {
            m_decode_state = DECODE_FAILED;
            TAVO::instance()->errmsg(PGM_EMEM, "FECDecoder");
            return -1;
        }
    }
    unsigned int copy = 0, rebuilt = 0;
    for (unsigned int i = 0; i < m_tgsz; i++) {
        if (use[i] >= 0) {
            dec->parity(m_pbuffs[use[i]]->rptr(), i, m_tgsz + m_pidx[use[i]]);
            rebuilt++;
            continue;
        }
        PGMBuffer* b = m_buffs[i];
        unsigned char* p = b->rptr();
        if (m_varlen) {
            unsigned int len = b->rlen();
            if (room(b, p) < sz) {
                unsigned char* c = scratch.get() + size_t(copy++) * sz;
                memcpy(c, p, len);
                p = c;
            }
            memset(p + len, 0, sz - 2 - len);
            p[sz - 2] = static_cast<unsigned char>(len >> 8);
            p[sz - 1] = static_cast<unsigned char>(len);
        }
        dec->data(p, i);
    }
    if (dec->decode() < 0) {
        m_decode_state = DECODE_FAILED;
        TAVO::instance()->errmsg(PGM_EOP, "fec_decode error");
        return -1;
    }
    // A rebuilt length that does not fit means the parity was not what it
    // claimed to be: nothing of it is used.
    if (m_varlen)
        for (unsigned int i = 0; i < m_tgsz; i++) {
            if (use[i] < 0)
                continue;
            const unsigned char* p = m_pbuffs[use[i]]->rptr();
            unsigned int len = (unsigned(p[sz - 2]) << 8) | p[sz - 1];
            if (len > sz - 2)
                return refuse_decode("rebuilt length does not fit");
        }
    if (rebuild_fragments(n, use) < 0)
        return refuse_decode("rebuilt OPT_FRAGMENT does not fit");
    for (unsigned int i = 0; i < m_tgsz; i++) {
        if (use[i] < 0)
            continue;
        PGMBuffer* b = m_pbuffs[use[i]];
        m_pbuffs[use[i]] = nullptr;
        m_buffs[i] = b;
        if (m_varlen) {
            const unsigned char* p = b->rptr();
            unsigned int len = (unsigned(p[sz - 2]) << 8) | p[sz - 1];
            b->rlen(len);
            TAVO_TRACE(0x400, "FEC %p decode: max_sz %d, loc %d len %d\n", static_cast<void*>(this), int(sz),
                       int(i), int(len));
        }
    }
    // Keep the unused parities packed at the front, in arrival order.
    unsigned int kept = 0;
    for (unsigned int j = 0; j < m_parities; j++)
        if (m_pbuffs[j]) {
            m_pidx[kept] = m_pidx[j];
            m_pbuffs[kept++] = m_pbuffs[j];
        }
    for (unsigned int j = kept; j < m_parities; j++)
        m_pbuffs[j] = nullptr;
    m_parities = kept;
    m_datas += rebuilt;
    m_decode_state = DECODE_DONE;
    return 0;
}
