// TAVOTimers: the process-wide timer heap and the shared time functions.
#ifndef TAVOTMHP_H
#define TAVOTMHP_H

#include <sys/time.h>

class TAVOHandler;

// One timer. Indexed by its id inside TAVOTimers::m_items.
struct TAVOTimerNode {
    TAVOHandler* handler; // not owned
    timeval tv;           // absolute expiry, on the timer clock
    int id;
    int type;
    const void* arg;      // not owned
    unsigned long seq;    // when it was (re)scheduled: TAVOTimers::m_seq then
};

// Min-heap of pending timers ordered by absolute expiry.
//
// Invariants: ids are 1..m_maxsz (0 never issued, -1 means "no timer");
// m_map[m_invmap[id]] == id for every pending id and m_invmap is 0 for every
// other id; a parent never expires later than its children; pending ids and
// the free stack together are exactly 1..M, M the largest id ever used.
// Arrays m_map, m_invmap and m_items have usable indices 1..m_maxsz+1 and
// m_free 0..m_maxsz.
//
// Expiries are absolute times on CLOCK_MONOTONIC (see monotonic_tv), so a
// step of the wall clock neither stalls nor bursts the timers.
// Not locked: callers hold the framework lock.
class TAVOTimers {
public:
    TAVOTimers();
    virtual ~TAVOTimers();

    int schedule(TAVOHandler* handler, int type, const void* arg, const timeval& tv);
    int reschedule(int id, TAVOHandler* handler, int type, const void* arg, const timeval& tv);
    // Fires, earliest first, the timers due at curr_tv that were pending when
    // it was called: one a handler (re)schedules waits for the next call,
    // however soon it is due, so a handler rescheduling itself cannot keep
    // one call going (as it would on a clock that does not move).
    int expire(const timeval& curr_tv);
    int cancel(int id, const void** arg);
    int cancel(TAVOHandler* handler);
    // The wait until the earliest timer (no more than *max), from now or
    // from the given time on the timer clock.
    const timeval* calc_timeout(const timeval* max);
    const timeval* calc_timeout(const timeval* max, const timeval& now);
    int empty() const { return m_nx < 2; }
    // Number of pending timers and the current capacity (for tests and status).
    int pending() const { return m_nx - 1; }
    int capacity() const { return m_maxsz; }

    static int compare_eq(const timeval& lhs, const timeval& rhs);
    static int compare_gt(const timeval& lhs, const timeval& rhs);
    static int compare_lt(const timeval& lhs, const timeval& rhs);
    // Wall-clock time now (CLOCK_REALTIME, 64-bit seconds).
    static void current_tv(timeval& tv);
    // The clock timer expiries are measured on (CLOCK_MONOTONIC).
    static void monotonic_tv(timeval& tv);
    static unsigned int current_sec();
    static unsigned int current_ntp32_time();
    static unsigned int ntp32_to_msec(unsigned int v);
    static void normalize(timeval& tv);
    static void diff(timeval& tv1, const timeval& tv2);

protected:
    int heap_grow(int newsz);
    int heap_bubble_up(int k, int q);
    int heap_trickle_down(int k, int q);
    int heap_inner_replace(int p, int q);
    int heap_replace(int q, int from_q);
    int free_index();
    void push_free(int idx);

    int* m_map;
    int* m_invmap;
    int* m_free;
    TAVOTimerNode* m_items;
    int m_nx;
    int m_maxsz;
    int m_free_idx;
    timeval m_tmo;
    unsigned long m_seq; // counts schedule and reschedule calls
};

#endif
