// Tests of PGMFECBlock: sender parity from stored ODATA, receiver collection and rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fec.h"
#include "pfblock.h"
#include "pgmbuff.h"
#include "pgmwire.h"
#include "tavo.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes random_bytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& c : b)
        c = static_cast<unsigned char>(rng());
    return b;
}

// An ODATA as the sender composes it, in a buffer of exactly its length:
// header, with PGMCC the 20 option bytes, then the payload.
PGMBuffer* make_odata(unsigned int sqn, const Bytes& payload, bool pgmcc = false)
{
    const unsigned int hdr = 24 + (pgmcc ? 20 : 0);
    PGMBuffer* b = PGMBuffer::alloc(hdr + static_cast<unsigned>(payload.size()));
    unsigned char* p = b->store();
    memset(p, 0, hdr);
    pgm_t* h = pgm_hdr(p);
    h->type = PGM_ODATA;
    h->opts = pgmcc ? PGM_OPT : 0;
    h->tsdulen.set(static_cast<uint16_t>(payload.size()));
    pgm_store32(p + 16, sqn);
    if (!payload.empty())
        memcpy(p + hdr, payload.data(), payload.size());
    if (pgmcc) { // OPT_LENGTH says where the payload starts
        p[24 + 1] = 4;
        p[24 + 3] = 20;
    }
    b->pgmlen(hdr + static_cast<unsigned>(payload.size()));
    b->sqn(sqn);
    return b;
}

// A received packet whose payload the receiver has located: rptr/rlen set,
// storage of exactly header + payload unless `room` asks for more.
PGMBuffer* make_rcvd(const unsigned char* payload, size_t len, bool parity, size_t room = 0)
{
    PGMBuffer* b = PGMBuffer::alloc(static_cast<unsigned>(24 + len + room));
    memset(b->store(), 0, 24 + len + room);
    if (len)
        memcpy(b->store() + 24, payload, len);
    b->pgmlen(static_cast<unsigned>(24 + len));
    b->rptr(b->store() + 24);
    b->rlen(static_cast<unsigned>(len));
    b->parity(parity ? 1 : 0);
    return b;
}

Bytes payload_of(const PGMBuffer* b)
{
    return Bytes(b->rptr(), b->rptr() + b->rlen());
}

struct Parity {
    unsigned int grp, sqn, len;
    Bytes bytes;
};

// A sender block of the given payloads, with `count` parity packets from it.
std::vector<Parity> sender_parity(unsigned int k, unsigned int n, unsigned int blknum,
                                  const std::vector<Bytes>& data, unsigned int count, int* varlen = nullptr)
{
    PGMFECBlock* blk = PGMFECBlock::alloc(k, blknum);
    EXPECT_NE(blk, nullptr);
    for (unsigned int i = 0; i < k; i++)
        EXPECT_EQ(blk->data(PGMBufRef(make_odata(blknum * k + i, data[i])), blknum * k + i), 0);
    std::vector<Parity> out;
    for (unsigned int j = 0; j < count; j++) {
        Parity p;
        p.bytes.resize(1500 + 2);
        EXPECT_EQ(blk->generate_parity(p.bytes.data(), p.grp, p.sqn, p.len, n), 0);
        p.bytes.resize(p.len);
        out.push_back(p);
    }
    if (varlen)
        *varlen = blk->varlen();
    PGMFECBlock::dealloc(blk);
    return out;
}

class FecBlockTest : public ::testing::Test {
protected:
    void SetUp() override { live_ = PGMBuffer::live_buffs(); }
    // Every buffer a test made is released with its block.
    void TearDown() override { EXPECT_EQ(PGMBuffer::live_buffs(), live_); }
    uint32_t live_ = 0;
};

TEST_F(FecBlockTest, SenderProducesParityOnlyForCompleteBlocks)
{
    std::mt19937 rng(1);
    PGMFECBlock* blk = PGMFECBlock::alloc(16, 3);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk->rdb_id(), -1);
    EXPECT_EQ(blk->delayed_parity_id(), -1);
    EXPECT_EQ(blk->ignore_id(), -1);
    std::vector<Bytes> data;
    for (unsigned int i = 0; i < 16; i++)
        data.push_back(random_bytes(rng, 200));
    for (unsigned int i = 0; i < 15; i++)
        ASSERT_EQ(blk->data(PGMBufRef(make_odata(48 + i, data[i])), 48 + i), 0);
    EXPECT_EQ(blk->total_sz(), 15u * 200);
    Bytes out(202);
    unsigned int grp, sqn, len;
    EXPECT_EQ(blk->generate_parity(out.data(), grp, sqn, len, 20), -1);
    EXPECT_EQ(blk->max_sz(), 0u); // no encoder was made

    PGMBufRef dup(make_odata(48, data[0]));
    EXPECT_EQ(blk->data(std::move(dup), 48), -1); // slot taken: caller keeps its reference
    EXPECT_TRUE(dup);
    PGMBufRef other(make_odata(64, data[0]));
    EXPECT_EQ(blk->data(std::move(other), 64), -1); // sqn of block 4
    EXPECT_TRUE(other);
    EXPECT_EQ(blk->buffer(64), nullptr);

    ASSERT_EQ(blk->data(PGMBufRef(make_odata(63, data[15])), 63), 0);
    EXPECT_EQ(blk->buffer(63)->sqn(), 63u);
    // n = 20: parity indexes 0..3, then again 0 (sqn = block * 16, group 0).
    std::vector<Bytes> first;
    for (unsigned int j = 0; j < 5; j++) {
        unsigned int igrp, isqn;
        blk->parity_info(igrp, isqn);
        ASSERT_EQ(blk->generate_parity(out.data(), grp, sqn, len, 20), 0);
        EXPECT_EQ(grp, igrp);
        EXPECT_EQ(sqn, isqn);
        EXPECT_EQ(grp, 0u);
        EXPECT_EQ(sqn, 48 + j % 4);
        EXPECT_EQ(len, 200u);
        first.push_back(Bytes(out.begin(), out.begin() + len));
    }
    EXPECT_EQ(first[4], first[0]);
    EXPECT_NE(first[1], first[0]);
    // Without its encoder (freed after a repair) the block goes on with the next row.
    blk->release_encoder();
    ASSERT_EQ(blk->generate_parity(out.data(), grp, sqn, len, 20), 0);
    EXPECT_EQ(sqn, 49u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), first[1]);
    EXPECT_EQ(blk->varlen(), 0);
    EXPECT_EQ(blk->generate_parity(out.data(), grp, sqn, len, 21), -1); // n differs from the encoder's
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, ParityBeyondTheGroupSizeCarriesAGroupNumber)
{
    std::mt19937 rng(2);
    std::vector<Bytes> data;
    for (int i = 0; i < 4; i++)
        data.push_back(random_bytes(rng, 64));
    auto par = sender_parity(4, 14, 7, data, 10);
    for (unsigned int j = 0; j < 10; j++) {
        EXPECT_EQ(par[j].grp, j / 4);
        EXPECT_EQ(par[j].sqn, 28 + j % 4);
    }
}

TEST_F(FecBlockTest, SenderParityMatchesTheCodeOverThePayloads)
{
    std::mt19937 rng(3);
    const unsigned int k = 5, n = 9;
    std::vector<Bytes> data;
    for (unsigned int i = 0; i < k; i++)
        data.push_back(random_bytes(rng, 300));
    PGMFECBlock* blk = PGMFECBlock::alloc(k, 0);
    for (unsigned int i = 0; i < k; i++) // payload behind the PGMCC options
        ASSERT_EQ(blk->data(PGMBufRef(make_odata(i, data[i], true)), i), 0);
    fec_parms* code = fec_new(k, n);
    std::vector<const gf*> src;
    for (auto& d : data)
        src.push_back(d.data());
    for (unsigned int j = 0; j < n - k; j++) {
        Bytes out(300), expect(300);
        unsigned int grp, sqn, len;
        ASSERT_EQ(blk->generate_parity(out.data(), grp, sqn, len, n), 0);
        ASSERT_EQ(fec_encode(code, src.data(), expect.data(), k + j, 300), 0);
        EXPECT_EQ(out, expect) << j;
    }
    fec_free(code);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, SingleDataPacketGroups)
{
    std::mt19937 rng(4);
    Bytes d = random_bytes(rng, 77);
    auto par = sender_parity(1, 4, 9, {d}, 3);
    for (auto& p : par) {
        EXPECT_EQ(p.bytes, d);
        EXPECT_EQ(p.sqn, 9u);
    }
    // The receiver rebuilds the packet from any one parity copy.
    PGMFECBlock* blk = PGMFECBlock::alloc(1, 9);
    PGMBuffer* pb = make_rcvd(par[2].bytes.data(), par[2].len, true);
    ASSERT_EQ(blk->parity(pb, par[2].grp, par[2].sqn, 0), 0);
    PGMBuffer::dealloc(pb);
    ASSERT_TRUE(blk->decodeable());
    ASSERT_EQ(blk->decode(4), 0);
    EXPECT_EQ(payload_of(blk->data_buffer(9)), d);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, VariableLengthGroupRebuildsTheRealLength)
{
    std::mt19937 rng(5);
    std::vector<Bytes> data = {random_bytes(rng, 100), random_bytes(rng, 100), random_bytes(rng, 60)};
    int varlen = 0;
    auto par = sender_parity(3, 6, 2, data, 2, &varlen);
    EXPECT_EQ(varlen, 1);
    EXPECT_EQ(par[0].len, 102u);

    // Packet 8 (60 bytes) and packet 6 lost; data buffers have no spare room.
    PGMFECBlock* blk = PGMFECBlock::alloc(3, 2);
    PGMBuffer* d7 = make_rcvd(data[1].data(), 100, false);
    ASSERT_EQ(blk->recv_data(d7, 7), 0);
    EXPECT_EQ(d7->ref(), 2);
    PGMBuffer::dealloc(d7);
    for (int j = 0; j < 2; j++) {
        PGMBuffer* pb = make_rcvd(par[j].bytes.data(), par[j].len, true);
        ASSERT_EQ(blk->parity(pb, par[j].grp, par[j].sqn, 1), 0);
        PGMBuffer::dealloc(pb);
    }
    EXPECT_EQ(blk->max_sz(), 102u);
    ASSERT_EQ(blk->decode(6), 0);
    EXPECT_EQ(blk->data_buffer(8)->rlen(), 60u);
    EXPECT_EQ(payload_of(blk->data_buffer(8)), data[2]);
    EXPECT_EQ(payload_of(blk->data_buffer(6)), data[0]);
    EXPECT_EQ(payload_of(blk->data_buffer(7)), data[1]);
    EXPECT_EQ(blk->data_buffer(8)->parity(), 1); // rebuilt from parity
    EXPECT_EQ(blk->datas(), 3u);
    EXPECT_EQ(blk->parities(), 0u);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, EmptyMessageMakesTheGroupVariableLength)
{
    // Lengths 0, 50, 50: encoded as fixed length the first packet would
    // contribute 50 bytes that were never sent.
    std::mt19937 rng(6);
    std::vector<Bytes> data = {Bytes(), random_bytes(rng, 50), random_bytes(rng, 50)};
    int varlen = 0;
    auto par = sender_parity(3, 5, 0, data, 1, &varlen);
    EXPECT_EQ(varlen, 1);
    PGMFECBlock* blk = PGMFECBlock::alloc(3, 0);
    for (unsigned int i = 1; i < 3; i++) {
        PGMBuffer* b = make_rcvd(data[i].data(), 50, false);
        ASSERT_EQ(blk->recv_data(b, i), 0);
        PGMBuffer::dealloc(b);
    }
    PGMBuffer* pb = make_rcvd(par[0].bytes.data(), par[0].len, true);
    ASSERT_EQ(blk->parity(pb, par[0].grp, par[0].sqn, varlen), 0);
    PGMBuffer::dealloc(pb);
    ASSERT_EQ(blk->decode(5), 0);
    EXPECT_EQ(blk->data_buffer(0)->rlen(), 0u);
    PGMFECBlock::dealloc(blk);
}

// Random groups through both block sides: any arrival order of any
// sufficient subset rebuilds every payload exactly once.
TEST_F(FecBlockTest, RandomGroupsRoundTrip)
{
    std::mt19937 rng(2024);
    for (int t = 0; t < 120; t++) {
        const unsigned int k = 1 + rng() % 32;
        const unsigned int n = k + 1 + rng() % std::min(64u, 256 - k);
        const bool var = t % 2;
        const unsigned int base = 1 + rng() % 1400;
        std::vector<Bytes> data;
        for (unsigned int i = 0; i < k; i++)
            data.push_back(random_bytes(rng, var ? rng() % (base + 1) : base));
        const unsigned int blknum = rng() % 100000;
        int var_flag = 0; // what the sender marks its parity packets with
        auto par = sender_parity(k, n, blknum, data, n - k, &var_flag);

        // Lose e data packets; deliver the rest, e parities and one extra
        // parity and some duplicates, shuffled.
        unsigned int e = std::min<unsigned int>(rng() % (k + 1), n - k);
        std::vector<unsigned int> order(k);
        for (unsigned int i = 0; i < k; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<unsigned int> lost(order.begin(), order.begin() + e);
        std::vector<int> events; // >= 0 data index, < 0 parity -(j+1)
        for (unsigned int i = 0; i < k; i++)
            if (std::find(lost.begin(), lost.end(), i) == lost.end())
                events.push_back(int(i));
        std::vector<unsigned int> pj(n - k);
        for (unsigned int j = 0; j < n - k; j++)
            pj[j] = j;
        std::shuffle(pj.begin(), pj.end(), rng);
        for (unsigned int j = 0; j < e; j++)
            events.push_back(-int(pj[j]) - 1);
        if (!events.empty())
            events.push_back(events[rng() % events.size()]); // a duplicate
        std::shuffle(events.begin(), events.end(), rng);

        PGMFECBlock* blk = PGMFECBlock::alloc(k, blknum);
        int decodes = 0;
        for (int ev : events) {
            const bool room = rng() % 2;
            if (ev >= 0) {
                unsigned int sqn = blknum * k + unsigned(ev);
                if (blk->data_buffer(sqn)) {
                    continue; // the receiver drops duplicates on this check
                }
                PGMBuffer* b = make_rcvd(data[ev].data(), data[ev].size(), false, room ? 2 : 0);
                ASSERT_EQ(blk->recv_data(b, sqn), 0);
                PGMBuffer::dealloc(b);
            } else {
                const Parity& p = par[unsigned(-ev - 1)];
                if (blk->parity_buffer(p.grp, p.sqn) || blk->decodeable()) {
                    continue;
                }
                PGMBuffer* b = make_rcvd(p.bytes.data(), p.len, true);
                ASSERT_EQ(blk->parity(b, p.grp, p.sqn, var_flag), 0);
                PGMBuffer::dealloc(b);
            }
            if (blk->datas() < k && blk->decodeable()) {
                ASSERT_EQ(blk->decode(n), 0) << "trial " << t << " k " << k << " n " << n << " e " << e << " "
                                              << TAVO::instance()->errmsg();
                decodes++;
            }
        }
        EXPECT_EQ(decodes, e > 0 ? 1 : 0) << "trial " << t;
        ASSERT_EQ(blk->datas(), k) << "trial " << t;
        for (unsigned int i = 0; i < k; i++)
            ASSERT_EQ(payload_of(blk->data_buffer(blknum * k + i)), data[i]) << "trial " << t << " packet " << i;
        if (decodes) {
            EXPECT_EQ(blk->decode(n), -1); // never twice
        }
        PGMFECBlock::dealloc(blk);
    }
}

TEST_F(FecBlockTest, ReceiverRefusesDuplicatesAndForeignPackets)
{
    Bytes d(40, 1);
    PGMFECBlock* blk = PGMFECBlock::alloc(4, 10);
    PGMBuffer* b = make_rcvd(d.data(), 40, false);
    EXPECT_EQ(blk->recv_data(b, 41), 0);
    EXPECT_EQ(blk->recv_data(b, 41), -1);
    EXPECT_EQ(blk->recv_data(b, 44), -1); // block 11
    EXPECT_EQ(b->ref(), 2);               // one reference, taken once
    EXPECT_EQ(blk->data_buffer(44), nullptr);
    PGMBuffer* p = make_rcvd(d.data(), 40, true);
    EXPECT_EQ(blk->parity(p, 0, 42, 0), 0);
    EXPECT_EQ(blk->parity(p, 0, 42, 0), -1);
    EXPECT_EQ(blk->parity(p, 0, 39, 0), -1);
    EXPECT_EQ(p->ref(), 2);
    EXPECT_EQ(blk->parity_buffer(0, 42), p);
    EXPECT_EQ(blk->parity_buffer(1, 42), nullptr);
    PGMBuffer::dealloc(b);
    PGMBuffer::dealloc(p);
    PGMFECBlock::dealloc(blk);
}

// ---- inputs from the network that must not corrupt memory or abort ----

TEST_F(FecBlockTest, FixedGroupWithUnequalLengthsIsRefused)
{
    // A 1400-byte parity next to a 100-byte data packet in a fixed-length
    // group would make the codec read and write 1400 bytes of each buffer.
    Bytes big(1400, 7), small(100, 9);
    PGMFECBlock* blk = PGMFECBlock::alloc(2, 0);
    PGMBuffer* d = make_rcvd(small.data(), 100, false);
    PGMBuffer* p = make_rcvd(big.data(), 1400, true);
    ASSERT_EQ(blk->recv_data(d, 0), 0);
    ASSERT_EQ(blk->parity(p, 0, 1, 0), 0);
    ASSERT_TRUE(blk->decodeable());
    EXPECT_EQ(blk->decode(4), -1);
    EXPECT_TRUE(blk->decode_failed());
    EXPECT_FALSE(blk->decodeable());
    EXPECT_EQ(blk->decode(4), -1); // a later packet cannot start a second decode
    EXPECT_EQ(payload_of(d), small);
    EXPECT_EQ(blk->data_buffer(1), nullptr);
    // The group can still complete with real data.
    PGMBuffer* d1 = make_rcvd(small.data(), 100, false);
    EXPECT_EQ(blk->recv_data(d1, 1), 0);
    EXPECT_EQ(blk->datas(), 2u);
    PGMBuffer::dealloc(d);
    PGMBuffer::dealloc(p);
    PGMBuffer::dealloc(d1);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, VariableGroupWithoutRoomForTheTrailerIsRefused)
{
    // Data as long as the parity leaves no room for the length trailer
    // (the case that used to fail an assertion and abort).
    Bytes x(64, 3);
    PGMFECBlock* blk = PGMFECBlock::alloc(2, 0);
    PGMBuffer* d = make_rcvd(x.data(), 64, false);
    PGMBuffer* p = make_rcvd(x.data(), 64, true);
    ASSERT_EQ(blk->recv_data(d, 0), 0);
    ASSERT_EQ(blk->parity(p, 0, 1, 1), 0);
    EXPECT_EQ(blk->decode(4), -1);
    EXPECT_TRUE(blk->decode_failed());
    // A parity shorter than the 2-byte trailer.
    PGMFECBlock* blk2 = PGMFECBlock::alloc(1, 0);
    PGMBuffer* p1 = make_rcvd(x.data(), 1, true);
    ASSERT_EQ(blk2->parity(p1, 0, 0, 1), 0);
    EXPECT_EQ(blk2->decode(2), -1);
    PGMBuffer::dealloc(d);
    PGMBuffer::dealloc(p);
    PGMBuffer::dealloc(p1);
    PGMFECBlock::dealloc(blk);
    PGMFECBlock::dealloc(blk2);
}

TEST_F(FecBlockTest, ShortDataInLongVariableGroupStaysInItsBuffer)
{
    // A 1400-byte parity and a 10-byte data packet in a 34-byte buffer: the
    // trailer belongs 1398 bytes behind the data, far outside the buffer.
    // The decode works on a copy; the buffer is never written past its end.
    Bytes big(1400, 0x55), small(10, 0x66);
    PGMFECBlock* blk = PGMFECBlock::alloc(2, 0);
    PGMBuffer* d = make_rcvd(small.data(), 10, false);
    PGMBuffer* p = make_rcvd(big.data(), 1400, true);
    ASSERT_EQ(blk->recv_data(d, 0), 0);
    ASSERT_EQ(blk->parity(p, 0, 1, 1), 0);
    int r = blk->decode(4); // a forged parity: refused for its rebuilt length, or accepted if it fits
    if (r == 0) {
        EXPECT_LE(blk->data_buffer(1)->rlen(), 1398u);
    }
    EXPECT_EQ(payload_of(d), small);
    PGMBuffer::dealloc(d);
    PGMBuffer::dealloc(p);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, RebuiltLengthMustFit)
{
    // k = 1: the parity is the extended packet itself, so a forged trailer
    // of 0xFFFF comes straight out of the decode.
    Bytes forged(52, 0x11);
    forged[50] = 0xFF;
    forged[51] = 0xFF;
    PGMFECBlock* blk = PGMFECBlock::alloc(1, 5);
    PGMBuffer* p = make_rcvd(forged.data(), 52, true);
    ASSERT_EQ(blk->parity(p, 0, 5, 1), 0);
    EXPECT_EQ(blk->decode(3), -1);
    EXPECT_TRUE(blk->decode_failed());
    EXPECT_EQ(blk->data_buffer(5), nullptr);
    EXPECT_EQ(p->rlen(), 52u);
    PGMBuffer::dealloc(p);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, ParityIndexMustExistInTheCode)
{
    std::mt19937 rng(9);
    std::vector<Bytes> data;
    for (int i = 0; i < 16; i++)
        data.push_back(random_bytes(rng, 32));
    auto par = sender_parity(16, 20, 0, data, 1);

    PGMFECBlock* blk = PGMFECBlock::alloc(16, 0);
    PGMBuffer* p = make_rcvd(par[0].bytes.data(), 32, true);
    // grp 0x10000000 * 16 wraps to 0 in 32 bits: it would pose as parity 0.
    EXPECT_EQ(blk->parity(p, 0x10000000u, 0, 0), -1);
    EXPECT_EQ(blk->parity_buffer(0x10000000u, 0), nullptr);
    EXPECT_EQ(blk->parity(p, 15, 0, 0), -1); // index 240 >= 256 - 16
    EXPECT_EQ(p->ref(), 1);
    // Index 5 can exist for some n, but not for n = 20 (4 parities).
    for (unsigned int i = 1; i < 16; i++) {
        PGMBuffer* b = make_rcvd(data[i].data(), 32, false);
        ASSERT_EQ(blk->recv_data(b, i), 0);
        PGMBuffer::dealloc(b);
    }
    ASSERT_EQ(blk->parity(p, 0, 5, 0), 0);
    ASSERT_TRUE(blk->decodeable());
    EXPECT_EQ(blk->decode(20), -1);
    EXPECT_EQ(blk->data_buffer(0), nullptr);
    PGMBuffer::dealloc(p);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, ParityStorageIsBounded)
{
    Bytes x(20, 1);
    PGMFECBlock* blk = PGMFECBlock::alloc(3, 0);
    std::vector<PGMBuffer*> bs;
    for (unsigned int j = 0; j < 5; j++) {
        PGMBuffer* b = make_rcvd(x.data(), 20, true);
        bs.push_back(b);
        EXPECT_EQ(blk->parity(b, j / 3, j % 3, 0), j < 3 ? 0 : -1) << j;
    }
    EXPECT_EQ(blk->parities(), 3u);
    for (auto* b : bs)
        PGMBuffer::dealloc(b);
    PGMFECBlock::dealloc(blk);
}

TEST_F(FecBlockTest, DecodeNeedsAFittingCode)
{
    Bytes x(20, 1);
    PGMFECBlock* blk = PGMFECBlock::alloc(2, 0);
    PGMBuffer* b = make_rcvd(x.data(), 20, true);
    PGMBuffer* d = make_rcvd(x.data(), 20, false);
    ASSERT_EQ(blk->recv_data(d, 0), 0);
    ASSERT_EQ(blk->parity(b, 0, 1, 0), 0);
    EXPECT_EQ(blk->decode(1), -1); // n below the group size
    EXPECT_EQ(blk->decode(300), -1);
    PGMBuffer::dealloc(b);
    PGMBuffer::dealloc(d);
    PGMFECBlock::dealloc(blk);
    EXPECT_EQ(PGMFECBlock::alloc(0, 1), nullptr);
    EXPECT_EQ(PGMFECBlock::alloc(257, 1), nullptr);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "PGMFECBlock");
}

} // namespace
