// Tests of TAVOTimers: heap order, id reuse, growth, cancel/reschedule faults, time functions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tavo.h"
#include "tavoclck.h"
#include "tavotmhp.h"

namespace {

// Opens the heap's internals for invariant checks.
class Heap : public TAVOTimers {
public:
    using TAVOTimers::heap_grow;

    // Checks every invariant of the data model; returns false on the first
    // violation.
    bool consistent() const
    {
        std::set<int> ids;
        for (int p = 1; p < m_nx; ++p) {
            int id = m_map[p];
            if (id < 1 || id > m_maxsz || m_invmap[id] != p || m_items[id].id != id)
                return false;
            if (p > 1 && compare_lt(m_items[id].tv, m_items[m_map[p / 2]].tv))
                return false;
            ids.insert(id);
        }
        for (int i = 0; i < m_free_idx; ++i) {
            int id = m_free[i];
            if (id < 1 || m_invmap[id] != 0 || !ids.insert(id).second)
                return false;
        }
        // Pending and free ids are exactly 1..M.
        return ids.empty() || (*ids.begin() == 1 && *ids.rbegin() == (int)ids.size());
    }
    int free_count() const { return m_free_idx; }
    int free_top() const { return m_free_idx > 0 ? m_free[m_free_idx - 1] : -1; }
    int position_of(int id) const { return m_invmap[id]; }
};

timeval tv_of(long usec)
{
    timeval tv{usec / 1000000, usec % 1000000};
    return tv;
}

long usec_of(const timeval& tv)
{
    return tv.tv_sec * 1000000L + tv.tv_usec;
}

// Records every timeout; can be told to fail or to reschedule from inside.
class Recorder : public TAVOHandler {
public:
    struct fired { int type; const void* arg; };
    std::vector<fired> calls;
    int fail_type = -1;
    int handle_timeout(int type, const void* arg) override
    {
        calls.push_back({type, arg});
        return type == fail_type ? -1 : 0;
    }
};

TEST(TimerHeap, CancelEdgeCasesAndIdReuse)
{
    Heap h;
    Recorder r;
    EXPECT_EQ(h.cancel(-1, nullptr), 0);
    int a = h.schedule(&r, 1, nullptr, tv_of(100));
    int b = h.schedule(&r, 2, nullptr, tv_of(200));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    const void* arg = &r;
    EXPECT_EQ(h.cancel(a, &arg), 0);
    EXPECT_EQ(arg, nullptr);
    EXPECT_EQ(h.cancel(a, nullptr), -1); // twice
    for (int bad : {0, -2, 3, 4096, 4097, 1 << 30, INT_MIN, INT_MAX})
        EXPECT_EQ(h.cancel(bad, nullptr), -1) << bad;
    // Last released, first reused.
    EXPECT_EQ(h.schedule(&r, 3, nullptr, tv_of(50)), a);
    EXPECT_EQ(h.pending(), 2);
    EXPECT_TRUE(h.consistent());
}

TEST(TimerHeap, ExpireOrderEqualExpiryAndFailingHandler)
{
    Heap h;
    Recorder r;
    h.schedule(&r, 3, nullptr, tv_of(300));
    h.schedule(&r, 1, nullptr, tv_of(100));
    h.schedule(&r, 2, nullptr, tv_of(200));
    h.schedule(&r, 4, nullptr, tv_of(400));
    EXPECT_EQ(h.expire(tv_of(99)), 0);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(h.expire(tv_of(200)), 0); // expiry equal to now fires
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].type, 1);
    EXPECT_EQ(r.calls[1].type, 2);

    r.fail_type = 3;
    EXPECT_EQ(h.expire(tv_of(1000)), -1);
    EXPECT_EQ(r.calls.size(), 3u); // type 4 stays pending
    EXPECT_EQ(h.pending(), 1);
    r.fail_type = -1;
    EXPECT_EQ(h.expire(tv_of(1000)), 0);
    EXPECT_EQ(r.calls.back().type, 4);
    EXPECT_TRUE(h.empty());
}

// A handler that schedules again from inside its callback.
class Rearmer : public TAVOHandler {
public:
    Heap* heap = nullptr;
    std::vector<int> got;
    int left = 3;
    long next_usec = 0;
    int handle_timeout(int, const void*) override
    {
        if (left-- > 0)
            got.push_back(heap->schedule(this, 0, nullptr, tv_of(next_usec)));
        return 0;
    }
};

// A timer a handler schedules again waits for the next expire call even when
// already due: a handler rearming itself on a clock that does not move
// cannot hold one pass of the loop for ever.
TEST(TimerHeap, HandlerGetsItsOwnIdBackAndDueRearmsWaitForTheNextCall)
{
    Heap h;
    Rearmer r;
    r.heap = &h;
    Recorder other;
    h.schedule(&other, 9, nullptr, tv_of(5000));
    int id = h.schedule(&r, 0, nullptr, tv_of(10));
    r.next_usec = 20; // still due at the expire time below
    for (size_t call = 1; call <= 3; ++call) {
        EXPECT_EQ(h.expire(tv_of(100)), 0);
        ASSERT_EQ(r.got.size(), call);
        EXPECT_EQ(h.pending(), 2);
    }
    for (int g : r.got)
        EXPECT_EQ(g, id);
    EXPECT_EQ(h.expire(tv_of(100)), 0); // the last rearm fires; "other" remains
    EXPECT_EQ(h.pending(), 1);
    EXPECT_TRUE(other.calls.empty());
}

TEST(TimerHeap, RescheduleKeepsIdAndRejectsBadIds)
{
    Heap h;
    Recorder r;
    int a = h.schedule(&r, 1, nullptr, tv_of(100));
    int b = h.schedule(&r, 2, nullptr, tv_of(200));
    int c = h.schedule(&r, 3, nullptr, tv_of(300));
    EXPECT_EQ(h.reschedule(a, &r, 7, &r, tv_of(400)), a);
    EXPECT_EQ(h.reschedule(c, &r, 3, nullptr, tv_of(50)), c);
    // Out-of-range and -1 ids are refused without reading past the arrays.
    for (int bad : {-1, 0, INT_MIN, INT_MAX, 5000, 1 << 20})
        EXPECT_EQ(h.reschedule(bad, &r, 0, nullptr, tv_of(1)), -1) << bad;
    EXPECT_TRUE(h.consistent());
    EXPECT_EQ(h.expire(tv_of(1000)), 0);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0].type, 3);
    EXPECT_EQ(r.calls[1].type, 2);
    EXPECT_EQ(r.calls[2].type, 7);
    EXPECT_EQ(r.calls[2].arg, &r);
    // Rescheduling an id that already fired fails and keeps the free stack.
    int before = h.free_count();
    int top = h.free_top();
    EXPECT_EQ(h.reschedule(b, &r, 0, nullptr, tv_of(1)), -1);
    EXPECT_EQ(h.free_count(), before);
    EXPECT_EQ(h.free_top(), top);
    EXPECT_TRUE(h.consistent());
}

// The scratch id reschedule borrows must not keep a heap position: a stale
// cancel of that id would otherwise remove an unrelated pending timer.
TEST(TimerHeap, ScratchIdOfRescheduleHoldsNoPosition)
{
    Heap h;
    Recorder r;
    int ids[3];
    for (int i = 0; i < 3; ++i)
        ids[i] = h.schedule(&r, i, nullptr, tv_of(100 * (i + 1)));
    int scratch = 4; // free stack empty: reschedule borrows the fresh id m_nx
    EXPECT_EQ(h.reschedule(ids[0], &r, 0, nullptr, tv_of(1000)), ids[0]);
    EXPECT_EQ(h.position_of(scratch), 0);
    EXPECT_EQ(h.cancel(scratch, nullptr), -1);
    EXPECT_EQ(h.pending(), 3);
    // Again with the scratch id taken from the free stack, moving up.
    ASSERT_EQ(h.cancel(ids[1], nullptr), 0);
    scratch = h.free_top();
    EXPECT_EQ(h.reschedule(ids[0], &r, 0, nullptr, tv_of(1)), ids[0]);
    EXPECT_EQ(h.position_of(scratch), 0);
    EXPECT_EQ(h.cancel(scratch, nullptr), -1);
    EXPECT_EQ(h.pending(), 2);
    EXPECT_TRUE(h.consistent());
}

TEST(TimerHeap, GrowthKeepsIdsAndOrder)
{
    Heap h;
    Recorder r;
    EXPECT_EQ(h.capacity(), 4096);
    std::vector<int> ids;
    for (int i = 0; i < 4095; ++i)
        ids.push_back(h.schedule(&r, i, nullptr, tv_of(1000000 - i)));
    EXPECT_EQ(h.capacity(), 4096);
    ids.push_back(h.schedule(&r, 4095, nullptr, tv_of(1)));
    EXPECT_EQ(h.capacity(), 8192);
    for (int i = 0; i < 4096; ++i)
        EXPECT_EQ(ids[i], i + 1);
    EXPECT_TRUE(h.consistent());
    EXPECT_EQ(h.expire(tv_of(2000000)), 0);
    ASSERT_EQ(r.calls.size(), 4096u);
    EXPECT_EQ(r.calls[0].type, 4095);
    for (int i = 1; i < 4096; ++i)
        EXPECT_EQ(r.calls[i].type, 4095 - i);
}

TEST(TimerHeap, FailedGrowthLeavesHeapInUse)
{
    Heap h;
    Recorder r;
    int a = h.schedule(&r, 1, nullptr, tv_of(5));
    EXPECT_EQ(h.heap_grow(INT_MAX), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::EMEM);
    EXPECT_STREQ(TAVO::instance()->errmsg(), "TAVOTimers::heap_grow(2147483647)");
    EXPECT_EQ(h.capacity(), 4096);
    EXPECT_TRUE(h.consistent());
    EXPECT_EQ(h.cancel(a, nullptr), 0);
}

TEST(TimerHeap, CancelHandlerSweepsOnlyThatHandler)
{
    Heap h;
    Recorder r1, r2;
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i)
        h.schedule((i % 3) ? &r1 : &r2, i, nullptr, tv_of(rng() % 1000));
    EXPECT_EQ(h.cancel(&r1), 0);
    EXPECT_EQ(h.pending(), 100);
    EXPECT_TRUE(h.consistent());
    EXPECT_EQ(h.expire(tv_of(2000)), 0);
    EXPECT_TRUE(r1.calls.empty());
    EXPECT_EQ(r2.calls.size(), 100u);
}

TEST(TimerHeap, CalcTimeout)
{
    Heap h;
    Recorder r;
    timeval m{3, 0};
    EXPECT_EQ(h.calc_timeout(nullptr), nullptr);
    EXPECT_EQ(h.calc_timeout(&m), &m);

    timeval now;
    TAVOTimers::monotonic_tv(now);
    timeval past = now;
    past.tv_sec -= 1;
    int id = h.schedule(&r, 0, nullptr, past);
    const timeval* t = h.calc_timeout(&m);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tv_sec, 0);
    EXPECT_EQ(t->tv_usec, 0);
    h.cancel(id, nullptr);

    timeval later = now;
    later.tv_sec += 1;
    h.schedule(&r, 0, nullptr, later);
    t = h.calc_timeout(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(usec_of(*t), 500000);
    EXPECT_LE(usec_of(*t), 1000000);
    EXPECT_EQ(h.calc_timeout(&m), t); // earlier than max: the timer wins
    timeval small{0, 1000};
    EXPECT_EQ(h.calc_timeout(&small), &small);
}

TEST(TimeFunctions, CompareNormalizeDiff)
{
    timeval a{1, 5}, b{1, 6}, c{2, 0};
    EXPECT_TRUE(TAVOTimers::compare_lt(a, b));
    EXPECT_TRUE(TAVOTimers::compare_gt(c, b));
    EXPECT_FALSE(TAVOTimers::compare_lt(a, a));
    EXPECT_TRUE(TAVOTimers::compare_eq(a, a));

    struct { long s, u, ws, wu; } cases[] = {
        {0, 2500000, 2, 500000},   {0, -2500000, -2, -500000}, {1, -1, 0, 999999},
        {-1, 1, 0, -999999},       {3, 1000000, 4, 0},         {0, -1000000, -1, 0},
        {5, 999999, 5, 999999},    {2, -3000001, -1, -1},
    };
    for (auto& k : cases) {
        timeval tv{k.s, k.u};
        TAVOTimers::normalize(tv);
        EXPECT_EQ(tv.tv_sec, k.ws) << k.s << "," << k.u;
        EXPECT_EQ(tv.tv_usec, k.wu) << k.s << "," << k.u;
    }
    timeval d{1, 200000};
    TAVOTimers::diff(d, timeval{2, 100000});
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_usec, -900000);
}

TEST(TimeFunctions, NtpAndWallClock)
{
    EXPECT_EQ(TAVOTimers::ntp32_to_msec(0x0001FFFFu), 2000u);
    EXPECT_EQ(TAVOTimers::ntp32_to_msec(0x00018000u), 1500u);
    EXPECT_EQ(TAVOTimers::ntp32_to_msec(0u), 0u);
    EXPECT_EQ(TAVOTimers::ntp32_to_msec(0xFFFF0000u), 65535000u);

    // The high half is the low 16 bits of NTP seconds; retry across a
    // second boundary.
    for (int tries = 0; tries < 3; ++tries) {
        unsigned int s1 = TAVOTimers::current_sec();
        unsigned int ntp = TAVOTimers::current_ntp32_time();
        unsigned int s2 = TAVOTimers::current_sec();
        if (s1 != s2)
            continue;
        EXPECT_EQ(ntp >> 16, (s1 + 2208988800u) & 0xffffu);
        break;
    }
    time_t now = time(nullptr);
    timeval tv;
    TAVOTimers::current_tv(tv);
    EXPECT_LE(std::labs((long)(tv.tv_sec - now)), 1L);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
}

// The loop's timers and the shared time functions follow an installed
// clock: timing is tested by moving a manual clock, not by sleeping.
TEST(TimeFunctions, ManualClockDrivesTheLoopTimers)
{
    TAVOManualClock clock;
    tavo_set_clock(&clock);
    Recorder r;
    const unsigned int sec = TAVOTimers::current_sec();
    const int id = r.schedule(7, nullptr, 100);
    ASSERT_GT(id, 0);
    TAVO::instance()->service_timers();
    clock.advance_ms(80);   // due within the loop's 10 ms slack only at 90
    TAVO::instance()->service_timers();
    EXPECT_TRUE(r.calls.empty());
    clock.advance_ms(1930);
    TAVO::instance()->service_timers();
    ASSERT_EQ(1u, r.calls.size());
    EXPECT_EQ(7, r.calls[0].type);
    EXPECT_EQ(sec + 2, TAVOTimers::current_sec());

    // A handler rearming itself at once fires once a pass, not for ever.
    struct SelfRearm : TAVOHandler {
        int fired = 0;
        int handle_timeout(int, const void*) override
        {
            ++fired;
            return TAVO::instance()->schedule(this, 0, nullptr, 1) < 0 ? -1 : 0;
        }
    } s;
    TAVO::instance()->schedule(&s, 0, nullptr, 0);
    TAVO::instance()->service_timers();
    EXPECT_EQ(1, s.fired);
    TAVO::instance()->service_timers();
    EXPECT_EQ(2, s.fired);
    TAVO::instance()->cancel(&s);
    tavo_set_clock(nullptr);
}

// Randomised comparison with a reference: a multimap keyed by expiry plus a
// model of the free stack. Checks firing order, id reuse (also from inside a
// handler) and growth past 4096 and 8192 pending timers.
class RefHandler : public TAVOHandler {
public:
    Heap* heap = nullptr;
    std::multimap<long, int>* ref = nullptr;
    std::map<int, long>* expiry_of = nullptr;
    std::vector<int>* free_model = nullptr;
    std::mt19937* rng = nullptr;
    long now = 0;
    std::vector<std::pair<long, int>> fired; // (expiry, id)
    int rearms = 0;
    bool rearm = true;
    bool id_mismatch = false;

    int handle_timeout(int type, const void*) override
    {
        int id = type; // the test schedules with type == id
        fired.push_back({(*expiry_of)[id], id});
        ref_remove(id);
        free_model->push_back(id);
        // Now and then schedule again from inside: the same id comes back.
        if (rearm && (*rng)() % 8 == 0) {
            long exp = now - 50 + (long)((*rng)() % 200);
            int want = free_model->back();
            int got = heap->schedule(this, want, nullptr, tv_of(exp));
            free_model->pop_back();
            if (got != want)
                id_mismatch = true;
            ref->emplace(exp, got);
            (*expiry_of)[got] = exp;
            ++rearms;
        }
        return 0;
    }
    void ref_remove(int id)
    {
        long exp = (*expiry_of)[id];
        auto range = ref->equal_range(exp);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == id) {
                ref->erase(it);
                break;
            }
        expiry_of->erase(id);
    }
};

TEST(TimerHeap, RandomisedAgainstReference)
{
    Heap h;
    std::mt19937 rng(12345);
    std::multimap<long, int> ref;
    std::map<int, long> expiry_of;
    std::vector<int> free_model;
    RefHandler hd;
    hd.heap = &h;
    hd.ref = &ref;
    hd.expiry_of = &expiry_of;
    hd.free_model = &free_model;
    hd.rng = &rng;
    long now = 0;
    int max_pending = 0;
    int checked_growth = 0;

    auto expected_new_id = [&]() {
        return free_model.empty() ? (int)ref.size() + 1 : free_model.back();
    };
    auto pick_pending = [&]() {
        auto it = expiry_of.begin();
        std::advance(it, rng() % expiry_of.size());
        return it->first;
    };

    const int ops = 60000;
    for (int op = 0; op < ops; ++op) {
        // Phase 1 fills past 8192 pending timers, phase 2 drains and mixes.
        int fill_bias = op < 20000 ? 85 : 40;
        long spread = op < 20000 ? 10000000 : 100000;
        int dice = (int)(rng() % 100);
        if (dice < fill_bias) {
            long exp = now + (long)(rng() % spread);
            int want = expected_new_id();
            int id = h.schedule(&hd, want, nullptr, tv_of(exp));
            ASSERT_EQ(id, want) << "op " << op;
            if (!free_model.empty())
                free_model.pop_back();
            ref.emplace(exp, id);
            expiry_of[id] = exp;
        } else if (dice < fill_bias + 5 && !expiry_of.empty()) {
            int id = pick_pending();
            long exp = now + (long)(rng() % spread);
            // The scratch node comes from the free stack; a fresh one is
            // left on it afterwards.
            if (free_model.empty())
                free_model.push_back((int)ref.size() + 1);
            ASSERT_EQ(h.reschedule(id, &hd, id, nullptr, tv_of(exp)), id);
            hd.ref_remove(id);
            ref.emplace(exp, id);
            expiry_of[id] = exp;
        } else if (dice < fill_bias + 10 && !expiry_of.empty()) {
            int id = pick_pending();
            ASSERT_EQ(h.cancel(id, nullptr), 0);
            hd.ref_remove(id);
            free_model.push_back(id);
        } else if (dice < fill_bias + 12) {
            // A stale id: never pending afterwards.
            if (!free_model.empty()) {
                ASSERT_EQ(h.cancel(free_model[rng() % free_model.size()], nullptr), -1);
            }
        } else {
            now += (long)(rng() % 3000);
            hd.now = now;
            // Re-arms that are already due wait for the next call (and so
            // may the due timers behind them): a few calls fire everything.
            for (int call = 0; call < 50 && !ref.empty() && ref.begin()->first <= now; ++call) {
                hd.fired.clear();
                ASSERT_EQ(h.expire(tv_of(now)), 0);
                // Nothing not due fired; within a call, in expiry order.
                for (size_t i = 1; i < hd.fired.size(); ++i) {
                    ASSERT_LE(hd.fired[i - 1].first, hd.fired[i].first);
                }
                for (auto& f : hd.fired) {
                    ASSERT_LE(f.first, now);
                }
            }
            ASSERT_TRUE(ref.empty() || ref.begin()->first > now);
        }
        ASSERT_FALSE(hd.id_mismatch) << "op " << op;
        ASSERT_EQ(h.pending(), (int)ref.size());
        ASSERT_EQ(h.free_count(), (int)free_model.size());
        if (h.free_count() > 0) {
            ASSERT_EQ(h.free_top(), free_model.back());
        }
        max_pending = std::max(max_pending, h.pending());
        if (op % 997 == 0) {
            ASSERT_TRUE(h.consistent()) << "op " << op;
        }
        if (h.capacity() > 8192)
            checked_growth = 1;
    }
    EXPECT_GT(max_pending, 8192);
    EXPECT_TRUE(checked_growth);
    EXPECT_GT(hd.rearms, 10);
    EXPECT_TRUE(h.consistent());
    // Drain: the rest fires in expiry order.
    hd.now = LONG_MAX / 4;
    hd.rearm = false;
    hd.fired.clear();
    size_t left = ref.size();
    EXPECT_EQ(h.expire(tv_of(hd.now)), 0);
    EXPECT_TRUE(h.empty());
    ASSERT_EQ(hd.fired.size(), left);
    for (size_t i = 1; i < hd.fired.size(); ++i)
        EXPECT_LE(hd.fired[i - 1].first, hd.fired[i].first);
}

} // namespace
