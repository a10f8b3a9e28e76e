// Tests of PGMDeliveryCtl: order, loss notices, start point, pause/resume, refusals, unordered mode.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "pgmbuff.h"
#include "pgmdelvc.h"
#include "pgmrecvr.h"
#include "pgmtsi.h"
#include "tavo.h"
#include "tavoclck.h"

namespace {

const unsigned char GSI[6] = {10, 200, 0, 1, 0, 0};

// Records what the application sees: "5" for data, "L8" for a loss notice.
// `answer` decides each callback's result and may act (pause, detach).
class RecordingReceiver : public PGMReceiver {
public:
    explicit RecordingReceiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}

    int data_received(unsigned int sqn, PGMBuffer* buff) override {
        seen.push_back(std::to_string(sqn));
        payloads.emplace_back(reinterpret_cast<const char*>(buff->rptr()), buff->rlen());
        PGMBuffer::dealloc(buff);
        return answer ? answer(sqn) : 0;
    }
    int notify_nak_failure(unsigned int sqn) override {
        seen.push_back("L" + std::to_string(sqn));
        return answer ? answer(sqn) : 0;
    }
    std::string log() const {
        std::string s;
        for (const std::string& e : seen)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }

    std::vector<std::string> seen;
    std::vector<std::string> payloads;
    std::function<int(unsigned int)> answer;
};

// A message whose payload names its sequence number.
PGMBuffer* message(unsigned int sqn) {
    const std::string text = "msg" + std::to_string(sqn);
    PGMBuffer* b = PGMBuffer::alloc(static_cast<uint32_t>(text.size()) + 24);
    memcpy(b->data(), text.data(), text.size());
    b->rptr(b->data());
    b->rlen(static_cast<uint32_t>(text.size()));
    return b;
}

// Hands a fresh message to dc as the processor does: its own reference is
// released after the call, whatever delivery control kept.
int feed(PGMDeliveryCtl& dc, unsigned int sqn) {
    PGMBuffer* b = message(sqn);
    const int r = dc.new_data(b, sqn);
    PGMBuffer::dealloc(b);
    return r;
}

// The framework's clock in these tests: it moves only in run_timers.
TAVOManualClock s_clock;

// Moves the clock `ms` milliseconds on, firing due timers at each one.
void run_timers(int ms) {
    for (int i = 0; i < ms; ++i) {
        s_clock.advance_ms(1);
        TAVO::instance()->service_timers();
    }
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavo_set_clock(&s_clock);
        // The loss sentinel is allocated once per process by the first open.
        PGMDeliveryCtl warm;
        ASSERT_EQ(0, warm.open(&rcv, &tsi, 1));
        live_before = PGMBuffer::live_buffs();
    }
    void TearDown() override {
        EXPECT_EQ(live_before, PGMBuffer::live_buffs()) << "buffers leaked";
        tavo_set_clock(nullptr);
    }

    PGMTSI tsi{GSI, 7000, 7500};
    RecordingReceiver rcv{tsi};
    uint32_t live_before = 0;
};

TEST_F(DeliveryTest, OrderedDeliveryHoldsLaterMessagesUntilTheGapFills) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(5);
    dc.trail_sqn(5);
    EXPECT_EQ(0, feed(dc, 5));
    EXPECT_EQ(0, feed(dc, 7));
    EXPECT_EQ("5", rcv.log());
    EXPECT_EQ(1u, dc.held());
    EXPECT_EQ(0, feed(dc, 6));
    EXPECT_EQ("5 6 7", rcv.log());
    EXPECT_EQ(0u, dc.held());
    EXPECT_EQ(8u, dc.del_sqn());
    EXPECT_EQ("msg6", rcv.payloads[1]);
    EXPECT_EQ(3u, dc.stats().msgs_delivered);
    EXPECT_EQ(12u, dc.stats().bytes_delivered);

    // 8 lost for good: the notice comes between 7 and 9.
    EXPECT_EQ(0, feed(dc, 9));
    EXPECT_EQ(0, dc.nak_failed(8));
    EXPECT_EQ("5 6 7 L8 9", rcv.log());
    EXPECT_EQ(1u, dc.stats().nak_fails_delivered);
}

TEST_F(DeliveryTest, OrderedDeliveryDropsWhatLiesBelowTheDeliveryPoint) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(100);
    dc.trail_sqn(100);
    for (unsigned int s = 100; s < 104; ++s)
        feed(dc, s);
    // A late repair, a rebuild after a failed NAK and a late loss notice of
    // numbers already delivered must not be kept (they would never leave).
    EXPECT_EQ(0, feed(dc, 101));
    EXPECT_EQ(0, dc.nak_failed(102));
    EXPECT_EQ(0, feed(dc, 103));
    EXPECT_EQ(0u, dc.held());
    EXPECT_EQ(3u, dc.stats().duplicates);
    EXPECT_EQ("100 101 102 103", rcv.log());

    // A second copy of a held message is dropped; data beats a held loss notice.
    feed(dc, 106);
    feed(dc, 106);
    dc.nak_failed(105);
    feed(dc, 105);
    EXPECT_EQ(2u, dc.held());
    feed(dc, 104);
    EXPECT_EQ("100 101 102 103 104 105 106", rcv.log());
    EXPECT_EQ(4u, dc.stats().duplicates);
}

TEST_F(DeliveryTest, OrderedDeliveryCrossesTheSequenceWrap) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(0xFFFFFFFEu);
    dc.trail_sqn(0xFFFFFFFEu);
    feed(dc, 1);
    feed(dc, 0xFFFFFFFFu);
    feed(dc, 0);
    EXPECT_TRUE(rcv.seen.empty());
    EXPECT_EQ(3u, dc.held());
    feed(dc, 0xFFFFFFFEu);
    EXPECT_EQ("4294967294 4294967295 0 1", rcv.log());
    EXPECT_EQ(2u, dc.del_sqn());
}

TEST_F(DeliveryTest, StartPointCountsOffEarlierMessagesWithoutDeliveringThem) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(10);
    dc.trail_sqn(7);
    EXPECT_EQ(3, dc.pre_start_expected());
    feed(dc, 8);
    feed(dc, 10);
    feed(dc, 7);
    EXPECT_EQ(0, dc.pre_start_done());
    feed(dc, 9);
    EXPECT_EQ(1, dc.pre_start_done());
    feed(dc, 11);
    EXPECT_EQ("10 11", rcv.log());
    // After the count-off a late copy of a pre-start message is only counted.
    feed(dc, 9);
    EXPECT_EQ("10 11", rcv.log());
    EXPECT_EQ(0u, dc.held());

    // A start point with nothing before it is done at once.
    PGMDeliveryCtl dc2;
    ASSERT_EQ(0, dc2.open(&rcv, &tsi, 1));
    dc2.start_sqn(50);
    dc2.trail_sqn(50);
    EXPECT_EQ(1, dc2.pre_start_done());
}

TEST_F(DeliveryTest, PauseHoldsMessagesAndResumeDeliversThemFromTheLoop) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(1);
    dc.trail_sqn(1);
    rcv.answer = [](unsigned int sqn) { return sqn == 2 ? -2 : 0; };
    for (unsigned int s = 1; s <= 5; ++s)
        feed(dc, s);
    EXPECT_EQ("1 2", rcv.log());
    EXPECT_EQ(1, dc.throttled());
    EXPECT_EQ(3u, dc.held());

    // Resuming never delivers from inside the caller; a second resume while
    // the update is pending schedules nothing more.
    EXPECT_EQ(0, dc.conn_unblocked());
    EXPECT_EQ(1, dc.update_pending());
    EXPECT_EQ(0, dc.conn_unblocked());
    EXPECT_EQ("1 2", rcv.log());
    run_timers(20);
    EXPECT_EQ("1 2 3 4 5", rcv.log());
    EXPECT_EQ(0, dc.update_pending());
    EXPECT_EQ(0u, dc.held());

    // A pause from the listener (the processor sets the flag directly).
    dc.conn_blocked();
    feed(dc, 6);
    EXPECT_EQ("1 2 3 4 5", rcv.log());
    dc.conn_unblocked();
    run_timers(20);
    EXPECT_EQ("1 2 3 4 5 6", rcv.log());
}

TEST_F(DeliveryTest, PauseInsideTheResumeWalkStopsItAgain) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(1);
    dc.trail_sqn(1);
    dc.conn_blocked();
    for (unsigned int s = 1; s <= 6; ++s)
        feed(dc, s);
    rcv.answer = [](unsigned int sqn) { return sqn == 3 ? -2 : 0; };
    dc.conn_unblocked();
    run_timers(20);
    EXPECT_EQ("1 2 3", rcv.log());
    EXPECT_EQ(3u, dc.held());
    rcv.answer = nullptr;
    dc.conn_unblocked();
    run_timers(20);
    EXPECT_EQ("1 2 3 4 5 6", rcv.log());
}

TEST_F(DeliveryTest, RefusedMessageIsOfferedAgainNotLostOrCountedTwice) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(1);
    dc.trail_sqn(1);
    int refusals = 2;
    rcv.answer = [&](unsigned int sqn) { return (sqn == 2 && refusals-- > 0) ? -1 : 0; };
    feed(dc, 1);
    EXPECT_EQ(0, feed(dc, 2));  // held for a retry
    feed(dc, 3);
    EXPECT_EQ("1 2", rcv.log());
    EXPECT_EQ(1u, dc.stats().msgs_delivered);
    run_timers(400);
    // Refused once from new_data and once from the retry walk, then taken.
    EXPECT_EQ("1 2 2 2 3", rcv.log());
    EXPECT_EQ(3u, dc.stats().msgs_delivered);
    EXPECT_EQ(0u, dc.held());
}

TEST_F(DeliveryTest, UnorderedDeliveryPassesMessagesAsTheyCome) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 0));
    dc.start_sqn(5);
    dc.trail_sqn(5);
    feed(dc, 5);
    feed(dc, 7);
    feed(dc, 6);
    dc.nak_failed(8);
    EXPECT_EQ("5 7 6 L8", rcv.log());
    EXPECT_EQ(0u, dc.held());

    // Held during a pause, they go out in sequence order on resume, those
    // below the last delivered number included.
    dc.conn_blocked();
    feed(dc, 12);
    feed(dc, 9);
    feed(dc, 11);
    EXPECT_EQ(3u, dc.held());
    dc.conn_unblocked();
    run_timers(20);
    EXPECT_EQ("5 7 6 L8 9 11 12", rcv.log());
    EXPECT_EQ(0u, dc.held());
}

TEST_F(DeliveryTest, DetachInsideACallbackEndsDeliveryAndReleasesHeldBuffers) {
    PGMDeliveryCtl dc;
    ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
    dc.start_sqn(1);
    dc.trail_sqn(1);
    dc.conn_blocked();
    for (unsigned int s = 1; s <= 4; ++s)
        feed(dc, s);
    rcv.answer = [&](unsigned int sqn) {
        EXPECT_EQ(1, dc.in_callback());
        if (sqn == 2)
            dc.detach(); // what closing the session does
        return 0;
    };
    dc.conn_unblocked();
    run_timers(20);
    EXPECT_EQ("1 2", rcv.log());
    EXPECT_EQ(0u, dc.held());
    EXPECT_EQ(0, dc.in_callback());
    feed(dc, 5);
    EXPECT_EQ("1 2", rcv.log());
}

TEST_F(DeliveryTest, DestructionCancelsThePendingUpdateAndReleasesHeldBuffers) {
    {
        PGMDeliveryCtl dc;
        ASSERT_EQ(0, dc.open(&rcv, &tsi, 1));
        dc.start_sqn(1);
        dc.trail_sqn(1);
        dc.conn_blocked();
        feed(dc, 1);
        feed(dc, 3);
        dc.nak_failed(2);
        EXPECT_EQ(3u, dc.held());
        dc.conn_unblocked();
        EXPECT_EQ(1, dc.update_pending());
    }
    // The timer of the destroyed object must not fire (ASan would see it).
    run_timers(10);
    EXPECT_TRUE(rcv.seen.empty());
}

} // namespace
