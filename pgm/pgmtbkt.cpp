// TokenBucket: refill by elapsed time, take.
#include "pgmtbkt.h"

#include "tavotmhp.h"

namespace {

// Longest idle time credited at once; the cap applies anyway, this keeps the
// arithmetic far from overflow after a clock jump.
const uint64_t MAX_REFILL_USEC = 3600ull * 1000000ull;

} // namespace

void TokenBucket::reset(unsigned int incr, unsigned int cps)
{
    m_incr = m_tokens = incr;
    m_cps = cps == 0 ? 1 : cps;
    TAVOTimers::monotonic_tv(m_last);
    m_rem = 0;
}

void TokenBucket::refill(unsigned int cap)
{
    timeval now;
    TAVOTimers::monotonic_tv(now);
    int64_t usec = (static_cast<int64_t>(now.tv_sec) - m_last.tv_sec) * 1000000 + (now.tv_usec - m_last.tv_usec);
    m_last = now;
    if (usec <= 0)
        return;
    if (static_cast<uint64_t>(usec) > MAX_REFILL_USEC)
        usec = static_cast<int64_t>(MAX_REFILL_USEC);
    // incr x cps never exceeds the configured rate / 8 (both divisions
    // truncate), so the bucket cannot run faster than the rate, whatever the
    // tick length or how early a timer fires.
    const uint64_t per_sec = static_cast<uint64_t>(m_incr) * m_cps;
    const uint64_t credit = static_cast<uint64_t>(usec) * per_sec + m_rem;
    m_rem = credit % 1000000;
    uint64_t t = static_cast<uint64_t>(m_tokens) + credit / 1000000;
    if (t >= cap) {
        t = cap;
        m_rem = 0;
    }
    m_tokens = static_cast<unsigned int>(t);
}

bool TokenBucket::take(unsigned int bytes)
{
    if (bytes > m_tokens)
        return false;
    m_tokens -= bytes;
    return true;
}
