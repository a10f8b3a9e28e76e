// Reassembly of messages sent in pieces (OPT_FRAGMENT): whole delivery, one loss notice, hostile pieces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recvproc_support.h"

using namespace rproctest;

namespace {

std::string message(uint32_t first, uint32_t total)
{
    std::string m(total, '\0');
    for (uint32_t i = 0; i < total; i++)
        m[i] = static_cast<char>(first * 7 + i * 13);
    return m;
}

// The piece at sqn carrying bytes [off, off + len) of the message of `total`
// bytes that starts at `first`.
PGMBuffer* piece(Session& s, uint32_t sqn, uint32_t first, uint32_t off, uint32_t len, uint32_t total,
                 uint32_t trail = 0)
{
    const std::string m = message(first, total > off + len ? total : off + len);
    const pgm_frag_info_t f{first, off, total};
    return pgm_build_odata(s.tsi, sqn, trail, m.data() + off, len, nullptr, &f);
}

// Message 8..11 in pieces of 100 bytes (the last 50), then the whole message 12.
void feed_message_at_8(Session& s, bool skip_10)
{
    for (uint32_t i = 0; i < 4; i++) {
        if (!(skip_10 && i == 2)) {
            ASSERT_EQ(s.feed(piece(s, 8 + i, 8, 100 * i, i == 3 ? 50 : 100, 350)), 0);
        }
    }
    ASSERT_EQ(s.feed(s.odata(12)), 0);
}

pgm_rparams_t params(int ordered)
{
    pgm_rparams_t p;
    p.ord_delivery = ordered;
    p.send_naks = 0;
    return p;
}

} // namespace

TEST(Reassembly, PiecesInAnyOrderMakeOneMessageUnderTheFirstNumber)
{
    for (int ordered = 0; ordered <= 1; ordered++) {
        Session s(params(ordered));
        ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
        ASSERT_EQ(s.feed(piece(s, 8, 8, 0, 100, 350)), 0);
        ASSERT_EQ(s.feed(piece(s, 10, 8, 200, 100, 350)), 0);
        ASSERT_EQ(s.feed(piece(s, 11, 8, 300, 50, 350)), 0);
        ASSERT_EQ(s.feed(s.odata(12)), 0);
        EXPECT_EQ(s.delivered(), ordered ? std::vector<uint32_t>{} : std::vector<uint32_t>{12});
        ASSERT_EQ(s.feed(piece(s, 9, 8, 100, 100, 350)), 0); // the repair
        ASSERT_EQ(s.rx.events.size(), 2u);
        const Event& whole = s.rx.events[ordered ? 0 : 1];
        EXPECT_EQ(whole.sqn, 8u);
        EXPECT_EQ(whole.bytes, message(8, 350));
        EXPECT_EQ(s.proc->statistics().msgs_rcved, 2u);
        EXPECT_EQ(s.proc->reasm_stats().frags_rcved, 4u);
        EXPECT_EQ(s.proc->reasm_stats().partial_bytes, 0u);
        EXPECT_EQ(s.proc->delvc_stats().msgs_delivered, 2u);
    }
}

// A piece lost for good (the trail passes it with NAKs off): one notice under
// the message's first number, nothing of it delivered, the next message is.
TEST(Reassembly, AnUnrepairableMiddlePieceGivesOneNoticeForTheMessage)
{
    for (int ordered = 0; ordered <= 1; ordered++) {
        Session s(params(ordered));
        ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
        feed_message_at_8(s, true);
        ASSERT_EQ(s.feed(s.spm(2, 13, 12)), 0);
        EXPECT_EQ(s.lost(), std::vector<uint32_t>{8});
        EXPECT_EQ(s.delivered(), std::vector<uint32_t>{12});
        EXPECT_EQ(s.proc->reasm_stats().msgs_lost, 1u);
        EXPECT_EQ(s.proc->reasm_stats().partial_bytes, 0u);
        EXPECT_EQ(s.proc->reasm().tracked(), 0u);
    }
}

TEST(Reassembly, LosingTheFirstOrLastPieceAlsoGivesOneNotice)
{
    for (uint32_t gone : {8u, 11u}) {
        Session s(params(1));
        ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
        for (uint32_t i = 0; i < 4; i++) {
            if (8 + i != gone) {
                ASSERT_EQ(s.feed(piece(s, 8 + i, 8, 100 * i, i == 3 ? 50 : 100, 350)), 0);
            }
        }
        ASSERT_EQ(s.feed(s.odata(12)), 0);
        ASSERT_EQ(s.feed(s.spm(2, 13, 12)), 0);
        EXPECT_EQ(s.lost(), std::vector<uint32_t>{8}) << gone;
        EXPECT_EQ(s.delivered(), std::vector<uint32_t>{12}) << gone;
    }
}

// Pieces that lie (total above the cap, offset beyond the total, a first
// number after their own, overlaps, another total) are dropped and counted;
// incomplete messages never hold more than the memory cap.
TEST(Reassembly, HostilePiecesAreCountedAndMemoryStaysBounded)
{
    pgm_rparams_t p = params(0);
    p.max_apdu = 1000;
    p.max_partial_bytes = 2000;
    Session s(p);
    ASSERT_EQ(s.feed(s.spm(1, 0, 7)), 0);
    const uint32_t data_errs = s.proc->statistics().data_errs;
    ASSERT_EQ(s.feed(piece(s, 8, 8, 500, 100, 400)), 0);   // offset beyond the total
    ASSERT_EQ(s.feed(piece(s, 8, 9, 0, 100, 400)), 0);     // first after its own number
    ASSERT_EQ(s.feed(piece(s, 8, 3, 2, 100, 400)), 0);     // first further back than its offset
    EXPECT_EQ(s.proc->statistics().data_errs, data_errs + 3);
    ASSERT_EQ(s.feed(piece(s, 8, 8, 0, 100, 5000)), 0);    // above the cap
    EXPECT_EQ(s.proc->reasm_stats().frag_errs, 1u);
    ASSERT_EQ(s.feed(piece(s, 9, 9, 0, 100, 400)), 0);
    ASSERT_EQ(s.feed(piece(s, 10, 9, 50, 100, 400)), 0);   // overlaps 9
    ASSERT_EQ(s.feed(piece(s, 11, 9, 100, 100, 500)), 0);  // another total
    EXPECT_EQ(s.proc->reasm_stats().frag_errs, 2u);
    EXPECT_EQ(s.lost(), std::vector<uint32_t>{9});
    // Many starts of large messages: memory stays under the cap.
    for (uint32_t q = 12; q < 40; q += 2)
        ASSERT_EQ(s.feed(piece(s, q, q, 0, 100, 1000)), 0);
    EXPECT_LE(s.proc->reasm_stats().partial_bytes, 2000u);
    EXPECT_GT(s.proc->reasm_stats().frag_errs, 2u);
    EXPECT_TRUE(s.delivered().empty());
}
