// Tests of the TAVO main loop over real sockets: time limits, user events, wake-ups, dispatch.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockpair.h"
#include "tavo.h"
#include "tavoclck.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

using corvane_test::Pair;

// The loop's clock in timing checks: every read of the monotonic clock moves
// it `step` on. The loop reads it once before and once after each wait, so a
// pass takes exactly one step of loop time however long the machine takes,
// and a time limit is used up after a known number of passes. Installed for
// the object's life.
class StepClock : public TAVOClock {
public:
    explicit StepClock(unsigned int step_ms) : m_step_us(step_ms * 1000ull) { tavo_set_clock(this); }
    ~StepClock() override { tavo_set_clock(nullptr); }
    StepClock(const StepClock&) = delete;
    StepClock& operator=(const StepClock&) = delete;
    void monotonic(timeval& tv) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_clock.monotonic(tv);
        m_clock.advance_us(m_step_us);
        ++m_reads;
    }
    void realtime(timeval& tv) override
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_clock.realtime(tv);
    }
    int reads() const { return m_reads.load(); }
    // Returns once the loop has read the clock again: it is about to wait.
    void await_read_after(int reads) const
    {
        while (m_reads.load() <= reads)
            std::this_thread::yield();
    }

private:
    std::mutex m_mu;
    TAVOManualClock m_clock;
    const unsigned long long m_step_us;
    std::atomic<int> m_reads{0};
};

// Reads one datagram per callback and runs an optional action; cancels all
// of its timers and registrations when destroyed.
class Probe : public TAVOHandler {
public:
    std::atomic<int> reads{0};
    std::atomic<int> timeouts{0};
    std::function<int(unsigned int)> on_read;
    std::function<int(int)> on_timeout;
    ~Probe() { cancel(); }
    int handle_read(unsigned int h) override
    {
        ++reads;
        char buf[64];
        (void)recv((int)h, buf, sizeof buf, MSG_DONTWAIT);
        return on_read ? on_read(h) : 0;
    }
    int handle_timeout(int type, const void*) override
    {
        ++timeouts;
        return on_timeout ? on_timeout(type) : 0;
    }
};

// Overrides nothing: every callback fails.
class Bare : public TAVOHandler {
public:
    ~Bare() { cancel(); }
};

TAVO* tavo()
{
    return TAVO::instance();
}

TEST(Loop, NoSocketFailsAtOnceEvenWithTimers)
{
    StepClock clock(1000);
    Probe h;
    ASSERT_GT(h.schedule(0, nullptr, 10), 0);
    // A wait would have used the limit up (one second a pass).
    timeval tv{1, 0};
    EXPECT_EQ(tavo()->process(&tv), -1);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(tavo()->error(), TAVO::EBLOCK);
    EXPECT_EQ(std::string(tavo()->errmsg()).rfind("No FDs; select would block: ", 0), 0u);
    EXPECT_EQ(h.timeouts, 0);
}

TEST(Loop, ZeroLimitPollsOnceAndLimitIsUsedUp)
{
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    StepClock clock(100);
    // Datagrams waiting: every pass finds one at once and reads it.
    for (int i = 0; i < 6; ++i)
        p.poke();
    timeval zero{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0);
    EXPECT_EQ(h.reads, 1) << "a zero limit is one pass";

    // Passes of 100 ms use a 300 ms limit up in three, with nothing left; the
    // time of a wait is not subtracted twice (returning early).
    timeval tv{0, 300000};
    EXPECT_EQ(tavo()->process(&tv), 0);
    EXPECT_EQ(h.reads, 4);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
}

TEST(Loop, DatagramAfterOneSecondLeavesTheRestInTheLimit)
{
    Pair p;
    Probe h;
    h.on_read = [](unsigned int) { return tavo()->break_process_loop(7); };
    ASSERT_EQ(h.register_read(p.a), 0);
    StepClock clock(1000);  // the wait for the datagram takes one second
    p.poke();
    timeval tv{2, 0};
    EXPECT_EQ(tavo()->process(&tv), 7);
    EXPECT_EQ(h.reads, 1);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 0);
}

TEST(Loop, BreakAndWakeupFromAnotherThreadEndTheWaitEarly)
{
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    // One second of loop time a pass, a limit of a minute: the loop returns
    // for the event after a pass or two, and a wait the event did not end
    // shows in the wall time.
    StepClock clock(1000);
    auto t0 = Clock::now();
    int reads = clock.reads();
    std::thread other([&] {
        clock.await_read_after(reads);
        tavo()->break_process_loop(7);
    });
    timeval tv{60, 0};
    EXPECT_EQ(tavo()->process(&tv), 7);
    other.join();
    EXPECT_GT(tv.tv_sec, 50);
    timeval zero{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0); // the event was consumed

    reads = clock.reads();
    std::thread waker([&] {
        clock.await_read_after(reads);
        tavo()->wakeup();
    });
    tv = timeval{60, 0};
    EXPECT_EQ(tavo()->process(&tv), 0);
    waker.join();
    EXPECT_GT(tv.tv_sec, 50) << "returned before the limit";
    EXPECT_LT(seconds_since(t0), 30.0);
}

TEST(Loop, ZeroUserEventIsRefusedAndKeepsThePendingOne)
{
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    EXPECT_EQ(tavo()->break_process_loop(9), 0);
    EXPECT_EQ(tavo()->break_process_loop(0), -1);
    EXPECT_EQ(tavo()->error(), TAVO::ENOTVAL);
    EXPECT_STREQ(tavo()->errmsg(), "TAVO: Invalid user event");
    timeval tv{1, 0};
    EXPECT_EQ(tavo()->process(&tv), 9);
    // The largest event survives as 16 bits.
    EXPECT_EQ(tavo()->break_process_loop(65535), 0);
    tv = timeval{1, 0};
    EXPECT_EQ(tavo()->process(&tv), 65535);
}

TEST(Loop, CallbackCancelsTheNextNode)
{
    Pair p1, p2, p3;
    Probe a, b, c;
    ASSERT_EQ(c.register_read(p3.a), 0);
    ASSERT_EQ(b.register_read(p2.a), 0);
    ASSERT_EQ(a.register_read(p1.a), 0);
    a.on_read = [&](unsigned int) { return b.cancel((unsigned int)p2.a, TAVOHandler::read); };
    p1.poke();
    p2.poke();
    p3.poke();
    timeval zero{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0);
    EXPECT_EQ(a.reads, 1);
    EXPECT_EQ(b.reads, 0);
    EXPECT_EQ(c.reads, 1);
}

TEST(Loop, NewestRegistrationWins)
{
    Pair p;
    Probe older, newer;
    ASSERT_EQ(older.register_read(p.a), 0);
    ASSERT_EQ(newer.register_read(p.a), 0);
    p.poke();
    p.poke();
    timeval zero{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0);
    EXPECT_EQ(newer.reads, 1);
    EXPECT_EQ(older.reads, 0);
    // The newer registration goes: the older one is served next.
    newer.cancel();
    zero = timeval{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0);
    EXPECT_EQ(older.reads, 1);
}

TEST(Loop, HandlerWithoutReadCallbackFailsTheLoop)
{
    Pair p;
    Bare bare;
    ASSERT_EQ(bare.register_read(p.a), 0);
    p.poke();
    timeval tv{1, 0};
    EXPECT_EQ(tavo()->process(&tv), -1);
}

TEST(Loop, FailingTimerFailsTheLoop)
{
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    h.on_timeout = [](int) { return -1; };
    ASSERT_GT(h.schedule(0, nullptr, 0), 0);
    timeval tv{1, 0};
    EXPECT_EQ(tavo()->process(&tv), -1);
    EXPECT_EQ(h.timeouts, 1);
}

TEST(Loop, DescriptorsAboveTheSelectLimitAreServed)
{
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1600) {
        if (rl.rlim_max < 1600)
            GTEST_SKIP() << "descriptor limit below 1600";
        rl.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    Pair p;
    int high = 1555;
    ASSERT_EQ(dup2(p.a, high), high);
    Probe h;
    h.on_read = [](unsigned int) { return tavo()->break_process_loop(5); };
    ASSERT_EQ(h.register_read(high), 0);
    p.poke();
    timeval tv{1, 0};
    EXPECT_EQ(tavo()->process(&tv), 5);
    EXPECT_EQ(h.reads, 1);
    h.cancel();
    close(high);
}

TEST(Loop, DescriptorZeroIsASocketToWaitOn)
{
    Pair p;
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p.a, 0), 0);
    {
        Probe h;
        ASSERT_EQ(h.register_read(0), 0);
        timeval zero{0, 0};
        EXPECT_EQ(tavo()->process(&zero), 0);
        p.poke();
        zero = timeval{0, 0};
        EXPECT_EQ(tavo()->process(&zero), 0);
        EXPECT_EQ(h.reads, 1);
    }
    dup2(saved, 0);
    close(saved);
}

TEST(Loop, TimerDueSoonFiresInThePassOfASocketEvent)
{
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    ASSERT_GT(h.schedule(0, nullptr, 5), 0);
    p.poke();
    timeval zero{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0);
    EXPECT_EQ(h.reads, 1);
    EXPECT_EQ(h.timeouts, 1);
}

void on_usr1(int)
{
}

TEST(Loop, InterruptedWaitStillFiresDueTimers)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1; // no SA_RESTART: the wait returns EINTR
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    h.on_timeout = [](int) { return tavo()->break_process_loop(3); };
    StepClock clock(1000);
    pthread_t loop_thread = pthread_self();
    std::atomic<bool> returned{false};
    const int reads = clock.reads();
    std::thread other([&] {
        clock.await_read_after(reads);
        // A timer that is due at once, added while the loop waits (the loop
        // is not told), then a signal interrupts the wait. A signal that
        // comes before the wait has begun is lost to it: send again until
        // the loop has returned.
        tavo()->lock();
        h.schedule(0, nullptr, 0);
        tavo()->unlock();
        while (!returned.load()) {
            pthread_kill(loop_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    timeval tv{60, 0};
    auto t0 = Clock::now();
    int rc = tavo()->process(&tv);
    returned = true;
    other.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(h.timeouts, 1);
    EXPECT_EQ(tavo()->error(), TAVO::EINTRP);
    EXPECT_GT(tv.tv_sec, 50) << "the first wait ended with the signal";
    EXPECT_LT(seconds_since(t0), 30.0);
}

TEST(Loop, SighupRequestIsServedAtTheEndOfAPass)
{
    ASSERT_EQ(TAVO::catch_sighup(), 0);
    Pair p;
    Probe h;
    ASSERT_EQ(h.register_read(p.a), 0);
    raise(SIGHUP);
    EXPECT_EQ(tavo()->sigs_caught() & 1u, 1u);
    timeval zero{0, 0};
    EXPECT_EQ(tavo()->process(&zero), 0);
    EXPECT_EQ(tavo()->sigs_caught(), 0u);
    signal(SIGHUP, SIG_DFL);
}

TEST(Loop, ErrorRecordsArePerThread)
{
    tavo()->errmsgf(TAVO::EOP, "main %d", 1);
    int other_code = -1;
    std::string other_text = "unset";
    std::string after;
    std::thread t([&] {
        other_code = tavo()->error();
        other_text = tavo()->errmsg();
        tavo()->errmsg(TAVO::ESTATE, "other thread");
        after = tavo()->errmsg();
    });
    t.join();
    EXPECT_EQ(other_code, 0);
    EXPECT_EQ(other_text, "");
    EXPECT_EQ(after, "other thread");
    EXPECT_EQ(tavo()->error(), TAVO::EOP);
    EXPECT_STREQ(tavo()->errmsg(), "main 1");

    // A thread that ends and a new one: the new thread starts clean even if
    // the system hands it the old thread's id.
    for (int i = 0; i < 3; ++i) {
        std::thread([&] {
            other_code = tavo()->error();
            tavo()->errmsg(TAVO::ESTATE, "x");
        }).join();
        EXPECT_EQ(other_code, 0);
    }
}

TEST(Loop, ErrorTextsAreStoredVerbatimAndCut)
{
    tavo()->errmsg(TAVO::ENOTVAL, "100%s %n %d done");
    EXPECT_STREQ(tavo()->errmsg(), "100%s %n %d done");
    // The previous text may be an argument of the next one.
    tavo()->errmsgf(TAVO::ENOTVAL, "wrapped <%s>", tavo()->errmsg());
    EXPECT_STREQ(tavo()->errmsg(), "wrapped <100%s %n %d done>");
    std::string longtext(1000, 'a');
    tavo()->errmsg(TAVO::ENOTVAL, longtext.c_str());
    EXPECT_EQ(strlen(tavo()->errmsg()), 255u);
    tavo()->errmsg(TAVO::ENOTVAL, nullptr);
    EXPECT_STREQ(tavo()->errmsg(), "");
    tavo()->errmsgf(TAVO::ENOTVAL, nullptr);
    EXPECT_NE(tavo()->errmsg(), nullptr);
}

TEST(Loop, ProcessSelectServesFrameworkSocketsAndLeavesTheCallers)
{
    Pair mine, theirs;
    Probe h;
    ASSERT_EQ(h.register_read(mine.a), 0);
    mine.poke();
    theirs.poke();
    fd_set r;
    FD_ZERO(&r);
    FD_SET(theirs.a, &r);
    timeval tm{0, 200000};
    int n = tavo()->process_select(0, &r, nullptr, nullptr, &tm);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(h.reads, 1);
    EXPECT_TRUE(FD_ISSET(theirs.a, &r));
    EXPECT_FALSE(FD_ISSET(mine.a, &r)); // served and removed
    // The caller's time-out is not rewritten by the wait.
    FD_ZERO(&r);
    auto t0 = Clock::now();
    EXPECT_EQ(tavo()->process_select(0, &r, nullptr, nullptr, &tm), 0);
    EXPECT_GT(seconds_since(t0), 0.15);
    EXPECT_EQ(tm.tv_sec, 0);
    EXPECT_EQ(tm.tv_usec, 200000);
}

TEST(Loop, ProcessSelectRefusesDescriptorsBeyondTheSet)
{
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1600) {
        if (rl.rlim_max < 1600)
            GTEST_SKIP() << "descriptor limit below 1600";
        rl.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    Pair p;
    int high = 1501;
    ASSERT_EQ(dup2(p.a, high), high);
    Probe h;
    ASSERT_EQ(h.register_read(high), 0);
    timeval tm{0, 0};
    EXPECT_EQ(tavo()->process_select(0, nullptr, nullptr, nullptr, &tm), -1);
    EXPECT_EQ(tavo()->error(), TAVO::ESOCK);
    h.cancel();
    close(high);
}

TEST(Loop, OtherThreadsScheduleUnderTheLockWhileTheLoopRuns)
{
    Pair p;
    Probe loopside;
    ASSERT_EQ(loopside.register_read(p.a), 0);
    Probe timers;
    const int N = 300;
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < N; ++i) {
            timers.schedule(i, nullptr, (unsigned int)(i % 5));
            // A timer scheduled and cancelled at once never fires.
            int id = tavo()->schedule(&timers, -1, nullptr, 50);
            tavo()->cancel(id, nullptr);
            if (i % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = true;
    });
    auto t0 = Clock::now();
    while ((!done || timers.timeouts < N) && seconds_since(t0) < 60.0) {
        timeval tv{0, 50000};
        ASSERT_EQ(tavo()->process(&tv), 0);
    }
    other.join();
    EXPECT_EQ(timers.timeouts, N);
}

} // namespace
