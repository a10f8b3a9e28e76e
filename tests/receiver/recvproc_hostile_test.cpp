// Receiver processor under hostile input: wire numbers that would move the window without bound, parity out of range, lying lengths.
#include <gtest/gtest.h>

#include "recvproc_support.h"

using namespace rproctest;

namespace {

void start_at_8(Session& s)
{
    ASSERT_EQ(s.open_rc, 0);
    ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
    ASSERT_EQ(s.proc->first_spm(), 0);
}

// Whatever came in, the window and everything kept for it stay bounded.
void expect_bounded(const Session& s)
{
    const PGMFECRecvProc& p = *s.proc;
    uint32_t span = p.rxw_lead() - p.rxw_trail() + 1;
    EXPECT_LE(span, p.rxw_bound() + 1) << "trail " << p.rxw_trail() << " lead " << p.rxw_lead();
    EXPECT_LE(p.open_blocks(), p.rxw_bound() / (p.tgsz() ? p.tgsz() : 1) + 1);
    EXPECT_LE(p.outstanding_selective_naks() + p.outstanding_parity_naks(), p.rxw_bound() + 1);
    EXPECT_LE(p.startup_buffers(), p.rxw_bound() + 1);
}

// A parity packet of group g with the given OPT_PARITY_GRP value and a
// payload of len zero bytes (its contents do not matter to the checks).
PGMBuffer* raw_parity(Session& s, uint32_t sqn, uint32_t grp, uint32_t len)
{
    PGMBuffer* b = PGMBuffer::alloc(PGM_DATA_HDR_LEN + 12 + len);
    memset(b->store(), 0, PGM_DATA_HDR_LEN + 12 + len);
    uint32_t n = pgm_write_parity(b->store(), s.tsi, sqn, 0, grp, len, 0);
    b->pgmlen(n);
    return b;
}

// Changes the TSDU length field (and the checksum to match), so the header
// lies about the payload.
PGMBuffer* with_tsdulen(PGMBuffer* b, uint16_t tsdulen)
{
    pgm_hdr(b->pgmptr())->tsdulen.set(tsdulen);
    pgm_cksum_fill(b->pgmptr(), b->pgmlen());
    return b;
}

// Cuts the last `cut` bytes of the payload off, the header agreeing.
PGMBuffer* truncated(PGMBuffer* b, uint32_t cut)
{
    b->pgmlen(b->pgmlen() - cut);
    pgm_t* h = pgm_hdr(b->pgmptr());
    h->tsdulen.set(static_cast<uint16_t>(h->tsdulen.get() - cut));
    pgm_cksum_fill(b->pgmptr(), b->pgmlen());
    return b;
}

} // namespace

TEST(RecvProcHostile, SpmLeadHalfTheSpaceAheadMovesTheWindowOneBoundAtATime)
{
    { Session first; } // the process-wide loss sentinel exists from here on
    uint32_t live = PGMBuffer::live_buffs();
    {
        Session s;
        start_at_8(s);
        for (uint32_t q = 8; q <= 12; q++)
            ASSERT_EQ(s.feed(s.odata(q)), 0);
        uint32_t bound = s.proc->rxw_jump();
        EXPECT_EQ(bound, 1024u * 8);
        const uint32_t far = 12 + 0x7FFFFFFFu;
        // A window over more than half the space does not exist.
        ASSERT_EQ(s.feed(s.spm(2, 0, far)), 0);
        EXPECT_EQ(s.proc->statistics().spm_errs, 1u);
        EXPECT_EQ(s.proc->rxw_lead(), 12u);
        // A well-formed one that far ahead moves the lead by one step; its
        // trail, half the space away, is behind ours and moves nothing.
        ASSERT_EQ(s.feed(s.spm(3, far - 10, far)), 0);
        EXPECT_EQ(s.proc->statistics().spm_errs, 2u);
        EXPECT_EQ(s.proc->rxw_lead(), 12 + bound);
        EXPECT_EQ(s.proc->rxw_trail(), 0u);
        expect_bounded(s);
        // Repeated, the window keeps moving by one bound and stays bounded;
        // what the trail passes is reported lost, in order.
        for (uint32_t k = 4; k < 9; k++) {
            ASSERT_EQ(s.feed(s.spm(k, far - 10, far)), 0);
            expect_bounded(s);
        }
        EXPECT_EQ(s.proc->statistics().spm_errs, 7u);
        EXPECT_EQ(s.proc->rxw_lead(), 12 + 6 * bound);
        for (size_t i = 1; i < s.rx.events.size(); i++)
            ASSERT_LT(s.rx.events[i - 1].sqn, s.rx.events[i].sqn);
        EXPECT_EQ(s.delivered(), range(8, 12));

        // SPMs that keep an old trail while their lead runs on: the window
        // grows to its bound, then the trail follows the lead.
        uint32_t trail = s.proc->rxw_trail(), lead = s.proc->rxw_lead();
        for (uint32_t k = 9; k < 30; k++) {
            lead += bound;
            ASSERT_EQ(s.feed(s.spm(k, trail, lead)), 0);
            EXPECT_EQ(s.proc->rxw_lead(), lead);
            expect_bounded(s);
        }
        EXPECT_EQ(s.proc->rxw_lead() - s.proc->rxw_trail() + 1, s.proc->rxw_bound());
        EXPECT_GT(s.proc->statistics().naks_failed_adv, 0u);
    }
    EXPECT_EQ(PGMBuffer::live_buffs(), live);
}

TEST(RecvProcHostile, JoinRangeOverTheWholeSpaceIsCutToTheWindow)
{
    pgm_rparams_t p;
    p.late_join = 1;
    Session s(p);
    ASSERT_EQ(s.feed(s.spm(1, 0x10, 0x10, 8, 1, 0x80000011u)), 0);
    EXPECT_EQ(s.proc->statistics().spm_errs, 1u);
    EXPECT_EQ(s.proc->first_spm(), 0);
    EXPECT_EQ(s.proc->rxw_lead(), 0x10u);
    expect_bounded(s);
    // Delivery starts where the cut range starts.
    EXPECT_EQ(s.proc->delvc().del_sqn(), 0x10u - s.proc->rxw_jump() + 1);

    // Data of the first open group keeps flowing.
    for (uint32_t q = 0x11; q <= 0x20; q++)
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    expect_bounded(s);
}

TEST(RecvProcHostile, DataFarAheadIsRefusedOnceGroupsAreKnownAndBoundedBefore)
{
    Session s;
    start_at_8(s);
    ASSERT_EQ(s.feed(s.odata(8)), 0);
    uint32_t bound = s.proc->rxw_jump();
    ASSERT_EQ(s.feed(s.odata(8 + bound + 1)), 0);
    ASSERT_EQ(s.feed(s.odata(0x80000000u)), 0);
    EXPECT_EQ(s.proc->statistics().data_errs, 2u);
    EXPECT_EQ(s.proc->rxw_lead(), 8u);
    EXPECT_EQ(s.proc->open_blocks(), 2u); // groups 0 and 1
    // At the bound exactly it is still the window.
    ASSERT_EQ(s.feed(s.odata(8 + bound)), 0);
    EXPECT_EQ(s.proc->rxw_lead(), 8 + bound);
    expect_bounded(s);

    // Before any SPM only data moves the window: it moves by one bound and
    // the early store never holds more.
    Session e;
    ASSERT_EQ(e.feed(e.odata(100)), 0);
    for (uint32_t k = 1; k <= 3; k++) {
        ASSERT_EQ(e.feed(e.odata(100 + k * 0x10000000u)), 0);
        expect_bounded(e);
    }
    EXPECT_EQ(e.proc->statistics().data_errs, 3u);
    EXPECT_EQ(e.proc->rxw_lead(), 100u + 3 * e.proc->rxw_jump());
    EXPECT_EQ(e.delivered(), range(100, 100));
    for (size_t i = 1; i < e.rx.events.size(); i++)
        ASSERT_LT(e.rx.events[i - 1].sqn, e.rx.events[i].sqn);
}

TEST(RecvProcHostile, ParityOutsideTheCodeIsRefused)
{
    pgm_rparams_t p;
    p.fec_n = 16; // 8 data + 8 parity per group
    Session s(p);
    start_at_8(s);
    ASSERT_EQ(s.feed(s.odata(8)), 0);
    // Index 8 (group 1 of parity) is the first that cannot exist; a group
    // value whose index overflows 32 bits too.
    ASSERT_EQ(s.feed(raw_parity(s, 8, 1, 40)), 0);
    ASSERT_EQ(s.feed(raw_parity(s, 9, 0x20000000u, 40)), 0);
    ASSERT_EQ(s.feed(raw_parity(s, 9, 0xFFFFFFFFu, 40)), 0);
    EXPECT_EQ(s.proc->statistics().data_errs, 3u);
    EXPECT_EQ(s.proc->statistics().duplicate_parities, 0u);
    // The code of 16 still rebuilds with its own parities.
    std::vector<PGMBuffer*> par = s.parity(1, 8, 2, 16);
    for (uint32_t q = 9; q <= 13; q++)
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    for (PGMBuffer* b : par)
        ASSERT_EQ(s.feed(b), 0);
    EXPECT_EQ(s.delivered(), range(8, 15));
    EXPECT_TRUE(s.payloads_intact());

    // A group size above fec_n (lowered on the running session) takes no parity.
    ASSERT_EQ(s.proc->set_param("fec_n", 4), 0);
    for (PGMBuffer* b : s.parity(2, 8, 1, 16))
        ASSERT_EQ(s.feed(b), 0);
    EXPECT_EQ(s.proc->statistics().data_errs, 4u);
}

TEST(RecvProcHostile, LyingLengthsAreDataErrorsAndABadGroupIsSettledOnce)
{
    Session s;
    start_at_8(s);
    // TSDU length above and below the payload: neither is delivered.
    ASSERT_EQ(s.feed(with_tsdulen(s.odata(8), 500)), 0);
    ASSERT_EQ(s.feed(with_tsdulen(s.rdata(8), 3)), 0);
    EXPECT_EQ(s.proc->statistics().data_errs, 2u);
    EXPECT_TRUE(s.delivered().empty());
    // A broken checksum is its own error.
    PGMBuffer* b = s.odata(8);
    pgm_hdr(b->pgmptr())->cksum.set(pgm_hdr(b->pgmptr())->cksum.get() ^ 0x0101);
    ASSERT_EQ(s.feed(b), 0);
    EXPECT_EQ(s.proc->statistics().cksum_errs, 1u);

    // Group 1 gets 8..13 and two parities cut short: they cannot stand for
    // the longer data, the decode is refused, and the group is settled.
    std::vector<PGMBuffer*> par = s.parity(1, 8, 3);
    for (uint32_t q = 8; q <= 13; q++)
        ASSERT_EQ(s.feed(s.odata(q)), 0);
    uint32_t blocks = s.proc->open_blocks();
    ASSERT_EQ(s.feed(truncated(par[0], 10)), 0);
    ASSERT_EQ(s.feed(truncated(par[1], 10)), 0);
    EXPECT_EQ(s.delivered(), range(8, 13));
    EXPECT_EQ(s.lost(), range(14, 15));
    EXPECT_EQ(s.proc->open_blocks(), blocks - 1);
    EXPECT_EQ(s.proc->rxw_lead(), 15u);
    EXPECT_EQ(s.proc->outstanding_selective_naks(), 0u);
    // The settled group takes nothing more: no second decode.
    ASSERT_EQ(s.feed(par[2]), 0);
    ASSERT_EQ(s.feed(s.rdata(14)), 0);
    EXPECT_EQ(s.proc->statistics().duplicate_parities, 1u);
    EXPECT_EQ(s.proc->statistics().duplicate_datas, 1u);
    ASSERT_EQ(s.feed(s.odata(16)), 0);
    EXPECT_EQ(s.rx.events.back().sqn, 16u);
    EXPECT_TRUE(s.rx.events.back().data);
}

TEST(RecvProcHostile, ShortUnknownAndForeignPacketsChangeNothing)
{
    Session s;
    start_at_8(s);
    PGMBuffer* b = s.odata(8);
    b->pgmlen(20);
    ASSERT_EQ(s.feed(b), 0);
    b = s.odata(8);
    pgm_hdr(b->pgmptr())->type = 0x0D; // an ACK is no receiver's business
    ASSERT_EQ(s.feed(b), 0);
    b = s.odata(8);
    b->pgmlen(10);
    ASSERT_EQ(s.feed(b), 0);
    const pgm_rstats_t& st = s.proc->statistics();
    EXPECT_EQ(st.discards + st.data_errs + st.cksum_errs + st.msgs_rcved, 0u);
    EXPECT_EQ(s.proc->rxw_lead(), 7u);
    EXPECT_GT(st.gross_bytes_rcved, 0u);
}
