// PGMFECBlock: the packet buffers of one transmission group, sender and receiver side.
#ifndef PFBLOCK_H
#define PFBLOCK_H

#include <stdint.h>

#include "pgmbuff.h"

class PGMBuffer;
class FECEncoder;
class FECDecoder;

// A transmission group of m_tgsz consecutive packets: block number =
// sqn / tgsz, index = sqn mod tgsz.
//
// Sender: keeps the ODATA buffers of the transmit window (data() takes over
// the caller's reference) and produces parity packets from them once the
// block is complete.
// Receiver: collects data and parity buffers (recv_data() and parity() take
// their own reference) and rebuilds the missing data once any tgsz of them
// are present. A decode runs at most once: after it succeeded the parity
// buffers that stood in for missing data sit in their data slots; after it
// failed the block refuses every further decode (decodeable() is 0) and stays
// usable for data that still arrives.
//
// Every stored buffer is released (PGMBuffer::dealloc) by dealloc().
// Not thread-safe: used on the loop thread only.
class PGMFECBlock {
public:
    // Null, with error PGM_EMEM "PGMFECBlock", when tgsz is not 1..256 or
    // memory runs out.
    static PGMFECBlock* alloc(unsigned int tgsz, unsigned int blknum);
    static void dealloc(PGMFECBlock* blk);

    PGMFECBlock(const PGMFECBlock&) = delete;
    PGMFECBlock& operator=(const PGMFECBlock&) = delete;

    unsigned int tgsz() const { return m_tgsz; }
    unsigned int blknum() const { return m_blknum; }
    int rdb_id() const { return m_rdb_id; }
    void rdb_id(int id) { m_rdb_id = id; }
    int delayed_parity_id() const { return m_delayed_parity_id; }
    void delayed_parity_id(int id) { m_delayed_parity_id = id; }
    unsigned int pckt_cnt() const { return m_pckt_cnt; }
    void pckt_cnt(unsigned int c) { m_pckt_cnt = c; }
    unsigned int datas() const { return m_datas; }
    unsigned int parities() const { return m_parities; }
    unsigned int max_sz() const { return m_max_sz; }
    unsigned int total_sz() const { return m_total_sz; }
    int nak_sched() const { return m_nak_sched; }
    void nak_sched(int s) { m_nak_sched = s; }
    int complete() const { return m_complete; }
    void complete(int c) { m_complete = c; }
    int in_aq() const { return m_in_aq; }
    void in_aq(int n) { m_in_aq = n; }
    int last_parities() const { return m_last_parities; }
    void last_parities(int n) { m_last_parities = n; }
    int ignore_id() const { return m_ignore_id; }
    void ignore_id(int id) { m_ignore_id = id; }
    int varlen() const { return m_varlen; }

    // ---- sender ----
    // Stores an ODATA buffer (storage starting with its PGM header) at its
    // index and takes the reference over. -1 (error PGM_EOP) when sqn is
    // not of this block or the slot is taken; buff keeps it then.
    int data(PGMBufRef&& buff, unsigned int sqn);
    PGMBuffer* buffer(unsigned int sqn) const;
    // Coordinates of the next parity packet. Always 0.
    int parity_info(unsigned int& grp, unsigned int& sqn) const;
    // Encodes the next parity packet's payload into out (room: the largest
    // TSDU length + 2) and returns its coordinates and length. -1 when the
    // block is incomplete, n does not fit the block, or encoding fails.
    int generate_parity(unsigned char* out, unsigned int& grp, unsigned int& sqn, unsigned int& len,
                        unsigned int n);
    // The coded OPT_FRAGMENT values of the parity packet generate_parity just
    // made (see fec_frag_encode): 1 with out filled, 0 without pieces, -1.
    int fragment_parity(uint8_t* out, unsigned int n) const;
    // 1 when a data packet of the block is a piece of a larger message.
    int has_pieces() const;
    // Frees the encoder once the parities asked for have been made: a group
    // in the window would otherwise keep it for good. The next
    // generate_parity builds it again and goes on with the next row.
    void release_encoder();

    // ---- receiver ----
    // The buffer's rptr/rlen must describe its payload. -1 (error PGM_EOP,
    // no reference taken) when sqn is not of this block or the slot is taken.
    int recv_data(PGMBuffer* buff, unsigned int sqn);
    PGMBuffer* data_buffer(unsigned int sqn) const;
    // Parity index (sqn mod tgsz) + grp * tgsz. -1 (no reference taken) when
    // sqn is not of this block, the index cannot exist (>= 256 - tgsz), that
    // parity is already stored, or tgsz parities are stored; -1 (error
    // PGM_EMEM) when the block's parity slots cannot be allocated.
    int parity(PGMBuffer* buff, unsigned int grp, unsigned int sqn, int f_varlen);
    PGMBuffer* parity_buffer(unsigned int grp, unsigned int sqn) const;
    // Enough packets for a decode that has not been tried yet.
    int decodeable() const;
    // Rebuilds the missing data packets for a code of n packets per group.
    // 0 on success; -1 (error PGM_EOP or PGM_EMEM) when the stored packets
    // cannot be decoded safely; the block then refuses further decodes.
    int decode(unsigned int n);
    // 1 after a decode failed.
    int decode_failed() const { return m_decode_state == DECODE_FAILED; }

private:
    enum { DECODE_NONE = 0, DECODE_DONE = 1, DECODE_FAILED = 2 };

    // Block and data slots are one pool block: only dealloc() ends them.
    PGMFECBlock(unsigned int tgsz, unsigned int blknum);
    ~PGMFECBlock();
    int slot_of(unsigned int sqn, const char* op) const;
    int parity_slot(unsigned int grp, unsigned int sqn) const;
    // Allocates m_pbuffs and m_pidx; -1 with error PGM_EMEM.
    int alloc_parity_slots();
    int make_encoder(unsigned int n);
    int refuse_decode(const char* why);
    int decode_packets(unsigned int n, unsigned int sz, const int* use);
    int rebuild_fragments(unsigned int n, const int* use);

    unsigned int m_tgsz;
    unsigned int m_blknum;
    unsigned int m_max_sz;
    unsigned int m_total_sz;
    int m_rdb_id;
    int m_delayed_parity_id;
    unsigned int m_pckt_cnt;
    unsigned int m_datas;
    unsigned int m_parities;
    unsigned int m_parity_idx;
    unsigned int m_last_row;   // codeword row of the last parity generated
    int m_nak_sched;
    PGMBuffer** m_buffs;   // m_tgsz data slots by index, null = missing (behind the object)
    // Stored parity in arrival order (first m_parities non-null) and the
    // parity index of each entry; both null until the first parity arrives.
    PGMBuffer** m_pbuffs;
    unsigned int* m_pidx;
    FECEncoder* m_enc;
    FECDecoder* m_dec;
    int m_varlen;
    int m_complete;
    int m_in_aq;
    int m_last_parities;
    int m_ignore_id;
    int m_decode_state;
};

#endif
