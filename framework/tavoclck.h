// TAVOClock: where the framework reads time, replaceable by tests (a manual clock).
#ifndef TAVOCLCK_H
#define TAVOCLCK_H

#include <sys/time.h>

// The two clocks of the framework. Every time read of the engine goes through
// TAVOTimers (monotonic_tv, current_tv, current_sec, current_ntp32_time),
// and TAVOTimers reads the installed clock: timer expiries, token buckets,
// NAK back-offs and PGMCC time stamps all follow it.
class TAVOClock {
public:
    virtual ~TAVOClock() {}
    // CLOCK_MONOTONIC: timer expiries and elapsed times.
    virtual void monotonic(timeval& tv) = 0;
    // CLOCK_REALTIME: packet time stamps, statistics, NTP time.
    virtual void realtime(timeval& tv) = 0;
};

// The installed clock (the system's unless a test installed its own).
TAVOClock& tavo_clock();
// Installs c (not owned; it must outlive its use), or the system clock again
// when c is null. Tests install a clock before starting the engine and put
// the system clock back when they end.
void tavo_set_clock(TAVOClock* c);

// The loop's time for one pass, like an event loop's cached "now": while a
// TAVOPassTime lives on a thread, every time read on that thread
// (TAVOTimers::monotonic_tv, current_tv and what is built on them) returns
// the value read from the installed clock at the first such read in the
// pass, so all the work of one pass (timers, token buckets, NAK back-offs,
// PGMCC stamps) sees one instant. Other threads read the clock itself.
// Passes nest: an inner one ends with the outer pass's time back.
class TAVOPassTime {
public:
    TAVOPassTime();
    ~TAVOPassTime();
    TAVOPassTime(const TAVOPassTime&) = delete;
    TAVOPassTime& operator=(const TAVOPassTime&) = delete;

    // The pass time of this thread's innermost pass, null outside a pass.
    static TAVOPassTime* current();
    const timeval& monotonic();
    const timeval& realtime();

private:
    TAVOPassTime* m_outer;
    timeval m_mono;
    timeval m_real;
    bool m_have_mono;
    bool m_have_real;
};

// A clock that moves only when told: timing logic tested without the wall.
class TAVOManualClock : public TAVOClock {
public:
    TAVOManualClock() : m_mono{1000, 0}, m_real{1700000000, 0} {}
    void monotonic(timeval& tv) override { tv = m_mono; }
    void realtime(timeval& tv) override { tv = m_real; }
    // Moves both clocks forward.
    void advance_ms(unsigned int ms) { advance_us(ms * 1000ull); }
    void advance_us(unsigned long long us) {
        step(m_mono, us);
        step(m_real, us);
    }

private:
    static void step(timeval& tv, unsigned long long us) {
        long usec = tv.tv_usec + static_cast<long>(us % 1000000);
        tv.tv_sec += static_cast<time_t>(us / 1000000) + usec / 1000000;
        tv.tv_usec = usec % 1000000;
    }
    timeval m_mono;
    timeval m_real;
};

#endif
