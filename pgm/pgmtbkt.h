// TokenBucket: a sender's byte budget, refilled by the time elapsed at a fixed rate and capped.
#ifndef PGMTBKT_H
#define PGMTBKT_H

#include <stdint.h>
#include <sys/time.h>

// The rate is `incr` bytes per admission tick at `cps` ticks a second. The
// refill credits exactly the time elapsed since the last one (a fraction of
// a byte is carried over), so neither the tick length nor timers firing early
// or late change the long-run rate; the cap bounds what idle time saves up.
// Time comes from the framework's clock (the loop's pass time inside a pass).
class TokenBucket {
public:
    // Starts full at one increment, refilled from now on.
    void reset(unsigned int incr, unsigned int cps);
    // Adds what the time since the last refill earned (at most an hour of
    // it), never going above cap.
    void refill(unsigned int cap);
    // Takes `bytes` when that many are there: true, else false and nothing.
    bool take(unsigned int bytes);
    // Tokens never above limit (a lower rate, or a queue gone idle).
    void clamp(unsigned int limit)
    {
        if (m_tokens > limit)
            m_tokens = limit;
    }

    unsigned int tokens() const { return m_tokens; }
    unsigned int incr() const { return m_incr; }
    // A new increment (rate changes); the tokens held stay.
    void incr(unsigned int incr) { m_incr = incr; }
    unsigned int cps() const { return m_cps; }

private:
    unsigned int m_tokens = 0;
    unsigned int m_incr = 0;
    unsigned int m_cps = 1;
    timeval m_last{0, 0};  // framework monotonic time of the last refill
    uint64_t m_rem = 0;    // fraction of a byte carried over (byte-microseconds)
};

#endif
