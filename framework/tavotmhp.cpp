// TAVOTimers: the min-heap of pending timers and the shared time functions.
#include "tavotmhp.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tavo.h"
#include "tavoclck.h"
#include "tavodbug.h"
#include "tavohand.h"

namespace {

const int INITIAL_CAPACITY = 4096;

// Allocates n zero-filled elements of T, or null.
template <typename T>
T* zalloc(size_t n)
{
    return static_cast<T*>(calloc(n, sizeof(T)));
}

} // namespace

TAVOTimers::TAVOTimers()
    : m_map(nullptr), m_invmap(nullptr), m_free(nullptr), m_items(nullptr),
      m_nx(1), m_maxsz(0), m_free_idx(0), m_tmo{0, 0}, m_seq(0)
{
    heap_grow(INITIAL_CAPACITY);
}

TAVOTimers::~TAVOTimers()
{
    free(m_map);
    free(m_invmap);
    free(m_free);
    free(m_items);
}

// ---------------------------------------------------------------------------
// Heap primitives. Positions are 1..m_nx-1; position 1 is the earliest expiry.

int TAVOTimers::heap_grow(int newsz)
{
    TAVO_TRACE(0x2, "TAVOTimers heap_grow(%d)\n", newsz);
    // m_map, m_invmap and m_items are used at 1..newsz+1, m_free at 0..newsz.
    int* map = nullptr;
    int* invmap = nullptr;
    int* fr = nullptr;
    TAVOTimerNode* items = nullptr;
    if (newsz > 0 && newsz <= INT_MAX / 2 - 2) {
        size_t n = static_cast<size_t>(newsz) + 2;
        map = zalloc<int>(n);
        invmap = zalloc<int>(n);
        fr = zalloc<int>(n - 1);
        items = zalloc<TAVOTimerNode>(n);
    }
    if (map == nullptr || invmap == nullptr || fr == nullptr || items == nullptr) {
        free(map);
        free(invmap);
        free(fr);
        free(items);
        // The very first growth runs while the framework singleton is being
        // built: it cannot be asked to record the error then.
        if (m_maxsz > 0)
            TAVO::instance()->errmsgf(TAVO::EMEM, "TAVOTimers::heap_grow(%d)", newsz);
        return -1;
    }
    if (m_maxsz > 0) {
        size_t old = static_cast<size_t>(m_maxsz) + 2;
        memcpy(map, m_map, old * sizeof(int));
        memcpy(invmap, m_invmap, old * sizeof(int));
        memcpy(fr, m_free, (old - 1) * sizeof(int));
        memcpy(items, m_items, old * sizeof(TAVOTimerNode));
    }
    free(m_map);
    free(m_invmap);
    free(m_free);
    free(m_items);
    m_map = map;
    m_invmap = invmap;
    m_free = fr;
    m_items = items;
    m_maxsz = newsz;
    return 0;
}

// Makes room for one more node (a new timer or reschedule's scratch node).
// Before any allocation succeeded the capacity is 0: start at the initial size.
static int next_capacity(int maxsz)
{
    return maxsz > 0 ? maxsz * 2 : INITIAL_CAPACITY;
}

int TAVOTimers::heap_bubble_up(int k, int q)
{
    const timeval& tv = m_items[q].tv;
    while (k > 1) {
        int parent = m_map[k / 2];
        if (!compare_lt(tv, m_items[parent].tv))
            break;
        m_map[k] = parent;
        m_invmap[parent] = k;
        k /= 2;
    }
    m_map[k] = q;
    m_invmap[q] = k;
    return k;
}

int TAVOTimers::heap_trickle_down(int k, int q)
{
    const timeval& tv = m_items[q].tv;
    int last = m_nx - 1;
    while (k <= last / 2) {
        int j = 2 * k;
        if (j < last && compare_lt(m_items[m_map[j + 1]].tv, m_items[m_map[j]].tv))
            ++j;
        if (compare_lt(tv, m_items[m_map[j]].tv))
            break;
        m_map[k] = m_map[j];
        m_invmap[m_map[k]] = k;
        k = j;
    }
    m_map[k] = q;
    m_invmap[q] = k;
    return k;
}

int TAVOTimers::heap_inner_replace(int p, int q)
{
    if (p < 1 || p >= m_nx)
        return -1;
    const timeval& tq = m_items[q].tv;
    const timeval& tp = m_items[m_map[p]].tv;
    if (compare_lt(tq, tp)) {
        heap_bubble_up(p, q);
    } else if (compare_gt(tq, tp)) {
        heap_trickle_down(p, q);
    } else {
        m_map[p] = q;
        m_invmap[q] = p;
    }
    return 0;
}

int TAVOTimers::heap_replace(int q, int from_q)
{
    // Range check first: ids come from clients and may be stale or -1.
    if (q < 1 || q > m_maxsz)
        return -1;
    int p = m_invmap[q];
    if (p < 1 || p >= m_nx)
        return -1;
    TAVO_ASSERT(q == m_map[p]);
    const timeval& tnew = m_items[from_q].tv;
    const timeval& told = m_items[q].tv;
    int k = p;
    if (compare_lt(tnew, told))
        k = heap_bubble_up(p, from_q);
    else if (compare_gt(tnew, told))
        k = heap_trickle_down(p, from_q);
    // The scratch id only stood in for q while moving: q owns position k and
    // the scratch id must not keep a heap position (it goes back on the free
    // stack, and a stale cancel of it would otherwise remove another timer).
    m_map[k] = q;
    m_invmap[q] = k;
    m_invmap[from_q] = 0;
    TAVOTimerNode& dst = m_items[q];
    const TAVOTimerNode& src = m_items[from_q];
    dst.handler = src.handler;
    dst.type = src.type;
    dst.arg = src.arg;
    dst.tv = src.tv;
    dst.seq = src.seq;
    dst.id = q;
    return 0;
}

int TAVOTimers::free_index()
{
    TAVO_ASSERT(m_free_idx >= 0);
    if (m_free_idx == 0)
        return m_nx;
    return m_free[--m_free_idx];
}

void TAVOTimers::push_free(int idx)
{
    TAVO_ASSERT(m_free_idx >= 0);
    TAVO_ASSERT(m_free_idx <= m_maxsz);
    m_free[m_free_idx++] = idx;
}

// ---------------------------------------------------------------------------
// Public operations.

int TAVOTimers::schedule(TAVOHandler* handler, int type, const void* arg, const timeval& tv)
{
    if (m_nx >= m_maxsz && heap_grow(next_capacity(m_maxsz)) == -1)
        return -1;
    TAVO_ASSERT(m_map != 0 && m_items != 0);
    int id = free_index();
    TAVOTimerNode& n = m_items[id];
    n.handler = handler;
    n.tv = tv;
    n.id = id;
    n.type = type;
    n.arg = arg;
    n.seq = ++m_seq;
    m_map[m_nx] = id;
    m_invmap[id] = m_nx;
    int pos = heap_bubble_up(m_nx, id);
    ++m_nx;
    TAVO_TRACE(0x2, "EV: %p schedule %d %p %s %d %d\n", (void*)handler, type, arg,
               TAVOLogCtl::format_time(tv), id, pos);
    return id;
}

int TAVOTimers::reschedule(int id, TAVOHandler* handler, int type, const void* arg,
                           const timeval& tv)
{
    if (m_nx >= m_maxsz && heap_grow(next_capacity(m_maxsz)) == -1)
        return -1;
    TAVO_ASSERT(m_map != 0 && m_items != 0);
    int tmp = free_index();
    TAVOTimerNode& n = m_items[tmp];
    n.handler = handler;
    n.tv = tv;
    n.id = id;
    n.type = type;
    n.arg = arg;
    n.seq = ++m_seq;
    int rc = heap_replace(id, tmp);
    push_free(tmp);
    if (rc == -1)
        return -1;
    TAVO_TRACE(0x2, "EV: %p reschedule %d %d %p %s -> %d\n", (void*)handler, id, type, arg,
               TAVOLogCtl::format_time(tv), id);
    return id;
}

int TAVOTimers::cancel(int id, const void** arg)
{
    TAVO_TRACE(0x2, "EV: attempt cancel ID %d %p\n", id, (const void*)arg);
    if (id == -1)
        return 0;
    int p = (id >= 1 && id <= m_maxsz) ? m_invmap[id] : 0;
    if (p < 1 || p >= m_nx) {
        TAVO_TRACE(0x2, "EV: attempt cancel ID %d %p - NOT FOUND\n", id, (const void*)arg);
        return -1;
    }
    TAVO_ASSERT(id == m_map[p]);
    --m_nx;
    if (arg != nullptr)
        *arg = m_items[id].arg;
    if (p != m_nx)
        heap_inner_replace(p, m_map[m_nx]);
    m_invmap[id] = 0;
    push_free(id);
    return 0;
}

int TAVOTimers::cancel(TAVOHandler* handler)
{
    TAVO_TRACE(0x2, "EV: attempt cancel %p\n", (void*)handler);
    // Removal moves the last element into the hole, so restart after each one.
    int max = m_maxsz;
    int i = 1;
    while (i < m_nx) {
        int id = m_map[i];
        if (m_items[id].handler == handler) {
            cancel(id, nullptr);
            --max;
            TAVO_ASSERT(max > 0);
            i = 1;
            continue;
        }
        ++i;
    }
    for (i = 1; i < m_nx; ++i) {
        TAVO_TRACE(0x2, "EV:  cancel check map[%d] = %d %s %p\n", i, m_map[i],
                   TAVOLogCtl::format_time(m_items[m_map[i]].tv),
                   (void*)m_items[m_map[i]].handler);
        TAVO_ASSERT(m_items[m_map[i]].handler != handler);
    }
    return 0;
}

int TAVOTimers::expire(const timeval& curr_tv)
{
    TAVO_TRACE(0x2, "EV: timers expire %s (@c)\n", TAVOLogCtl::format_time(curr_tv));
    const unsigned long last = m_seq;
    while (!empty()) {
        int id = m_map[1];
        const TAVOTimerNode& n = m_items[id];
        if (compare_lt(curr_tv, n.tv))
            break;
        // Scheduled during this call: the rest fire on the next, in order.
        if (n.seq > last)
            break;
        TAVOHandler* handler = n.handler;
        int type = n.type;
        const void* arg = n.arg;
        // Remove the timer completely and release its id before the callback,
        // so the handler may schedule again (and gets this id back).
        --m_nx;
        if (m_nx > 1)
            heap_trickle_down(1, m_map[m_nx]);
        m_invmap[id] = 0;
        push_free(id);
        TAVO_TRACE(0x2, "EV: timer expired @c %p %d %d\n", (void*)handler, id, type);
        int rc = handler->handle_timeout(type, arg);
        TAVO_TRACE(0x2, "EV: timer handled %d %d\n", id, rc);
        if (rc == -1)
            return -1;
    }
    return 0;
}

const timeval* TAVOTimers::calc_timeout(const timeval* max)
{
    if (empty())
        return max;
    timeval now;
    monotonic_tv(now);
    return calc_timeout(max, now);
}

const timeval* TAVOTimers::calc_timeout(const timeval* max, const timeval& now)
{
    if (empty())
        return max;
    const timeval& first = m_items[m_map[1]].tv;
    if (compare_lt(now, first)) {
        m_tmo = first;
        diff(m_tmo, now);
    } else {
        m_tmo.tv_sec = 0;
        m_tmo.tv_usec = 0;
        return &m_tmo;
    }
    if (max == nullptr)
        return &m_tmo;
    return compare_lt(m_tmo, *max) ? &m_tmo : max;
}

// ---------------------------------------------------------------------------
// Time functions.

int TAVOTimers::compare_eq(const timeval& lhs, const timeval& rhs)
{
    return lhs.tv_sec == rhs.tv_sec && lhs.tv_usec == rhs.tv_usec;
}

int TAVOTimers::compare_gt(const timeval& lhs, const timeval& rhs)
{
    if (lhs.tv_sec != rhs.tv_sec)
        return lhs.tv_sec > rhs.tv_sec;
    return lhs.tv_usec > rhs.tv_usec;
}

int TAVOTimers::compare_lt(const timeval& lhs, const timeval& rhs)
{
    if (lhs.tv_sec != rhs.tv_sec)
        return lhs.tv_sec < rhs.tv_sec;
    return lhs.tv_usec < rhs.tv_usec;
}

namespace {

// The system's clocks, read through the vDSO.
class SystemClock : public TAVOClock {
public:
    void monotonic(timeval& tv) override { read(CLOCK_MONOTONIC, tv); }
    void realtime(timeval& tv) override { read(CLOCK_REALTIME, tv); }

private:
    static void read(clockid_t id, timeval& tv) {
        timespec ts;
        clock_gettime(id, &ts);
        tv.tv_sec = ts.tv_sec;
        tv.tv_usec = ts.tv_nsec / 1000;
    }
};

SystemClock s_system_clock;
std::atomic<TAVOClock*> s_clock{&s_system_clock};
thread_local TAVOPassTime* t_pass = nullptr;

} // namespace

TAVOClock& tavo_clock()
{
    return *s_clock.load(std::memory_order_acquire);
}

void tavo_set_clock(TAVOClock* c)
{
    s_clock.store(c != nullptr ? c : &s_system_clock, std::memory_order_release);
}

TAVOPassTime::TAVOPassTime()
    : m_outer(t_pass), m_mono{0, 0}, m_real{0, 0}, m_have_mono(false), m_have_real(false)
{
    t_pass = this;
}

TAVOPassTime::~TAVOPassTime()
{
    t_pass = m_outer;
}

TAVOPassTime* TAVOPassTime::current()
{
    return t_pass;
}

const timeval& TAVOPassTime::monotonic()
{
    if (!m_have_mono) {
        tavo_clock().monotonic(m_mono);
        m_have_mono = true;
    }
    return m_mono;
}

const timeval& TAVOPassTime::realtime()
{
    if (!m_have_real) {
        tavo_clock().realtime(m_real);
        m_have_real = true;
    }
    return m_real;
}

void TAVOTimers::current_tv(timeval& tv)
{
    if (t_pass != nullptr)
        tv = t_pass->realtime();
    else
        tavo_clock().realtime(tv);
}

void TAVOTimers::monotonic_tv(timeval& tv)
{
    if (t_pass != nullptr)
        tv = t_pass->monotonic();
    else
        tavo_clock().monotonic(tv);
}

unsigned int TAVOTimers::current_sec()
{
    timeval tv;
    current_tv(tv);
    return static_cast<unsigned int>(tv.tv_sec);
}

unsigned int TAVOTimers::current_ntp32_time()
{
    timeval tv;
    current_tv(tv);
    // High half: low 16 bits of NTP seconds (since 1900; 2208988800 mod 65536
    // is 32384). Low half: upper 16 bits of the 32-bit NTP fraction,
    // usec * 4294.96875 = 4352*usec - 1825*usec/32, taken modulo 2^32.
    uint32_t sec = static_cast<uint32_t>(tv.tv_sec);
    uint32_t usec = static_cast<uint32_t>(tv.tv_usec);
    uint32_t hi = (sec + 32384u) & 0xffffu;
    uint32_t frac = 4352u * usec - (1825u * usec) / 32u;
    return (hi << 16) | (frac >> 16);
}

unsigned int TAVOTimers::ntp32_to_msec(unsigned int v)
{
    // The fraction is scaled by 65535 so that 0xffff gives a full second.
    double frac = static_cast<double>(v % 65536u) * 1000.0 / 65535.0;
    return (v / 65536u) * 1000u + static_cast<unsigned int>(frac);
}

void TAVOTimers::normalize(timeval& tv)
{
    // Whole seconds out of tv_usec (division truncates toward zero, as the
    // step-by-step carry would), then give both fields one sign.
    if (tv.tv_usec >= 1000000 || tv.tv_usec <= -1000000) {
        tv.tv_sec += tv.tv_usec / 1000000;
        tv.tv_usec %= 1000000;
    }
    if (tv.tv_sec > 0 && tv.tv_usec < 0) {
        --tv.tv_sec;
        tv.tv_usec += 1000000;
    }
    if (tv.tv_sec < 0 && tv.tv_usec > 0) {
        ++tv.tv_sec;
        tv.tv_usec -= 1000000;
    }
}

void TAVOTimers::diff(timeval& tv1, const timeval& tv2)
{
    tv1.tv_sec -= tv2.tv_sec;
    tv1.tv_usec -= tv2.tv_usec;
    normalize(tv1);
}
