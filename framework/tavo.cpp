// TAVO: the framework singleton, its per-thread error records and the main loop.
#include "tavo.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "tavoclck.h"
#include "tavodbug.h"
#include "tavosock.h"
#include "tavowmon.h"

// Last error of one thread. Records are never freed before the framework is
// destroyed, so the text pointer errmsg() returns stays valid (its contents
// change with the thread's next error).
struct TAVO::enode {
    int error;
    char errmsg[256];
    unsigned long id; // the thread's id, for traces
    enode* next;
};

namespace {

// The singleton. Written once, read from any thread and from the SIGHUP
// handler (hence an atomic, which is lock-free here).
std::atomic<TAVO*> s_instance{nullptr};
std::recursive_mutex s_instance_lock;

// The calling thread's error record (owned by the singleton's list).
// A thread id may be reused after a thread ends; a thread_local record is
// not, so a new thread never sees a dead thread's error.
// The record belongs to the singleton of generation t_enode_gen (a singleton
// destroyed and built again at the same address has a new generation).
std::atomic<unsigned long> s_generation{0};
thread_local unsigned long t_enode_gen = 0;
thread_local void* t_enode = nullptr;

// Passes of process() the calling thread is serving (nested passes count
// each). A wake-up or break asked for meanwhile is seen before the next wait
// without writing to the wake descriptor.
thread_local int t_serving = 0;

struct ServingPass {
    ServingPass() { ++t_serving; }
    ~ServingPass() { --t_serving; }
};

// The time-out used when neither a timer nor the caller limits the wait.
const timeval DEFAULT_WAIT = {0, 500000};

// True when tv is zero or negative in both fields.
bool used_up(const timeval& tv)
{
    return tv.tv_sec <= 0 && tv.tv_usec <= 0;
}

// After a wait of `elapsed`, the time left of *left (never below zero).
void consume(timeval& left, const timeval& elapsed)
{
    TAVOTimers::diff(left, elapsed);
    if (left.tv_sec < 0 || left.tv_usec < 0) {
        left.tv_sec = 0;
        left.tv_usec = 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Construction.

TAVO* TAVO::instance()
{
    TAVO* t = s_instance.load(std::memory_order_acquire);
    if (t != nullptr)
        return t;
    std::lock_guard<std::recursive_mutex> guard(s_instance_lock);
    t = s_instance.load(std::memory_order_relaxed);
    if (t == nullptr) {
        // The storage is published before the constructor runs, so code the
        // constructor reaches that asks for the instance (on this thread; other
        // threads wait on the lock) gets this object instead of building another.
        void* mem = ::operator new(sizeof(TAVO));
        t = static_cast<TAVO*>(mem);
        s_instance.store(t, std::memory_order_relaxed);
        new (mem) TAVO();
        s_instance.store(t, std::memory_order_release);
    }
    return t;
}

TAVO::TAVO()
    : m_enode_head(nullptr), m_daemon(0), m_head(nullptr), m_wakeup(0),
      m_break_process(0), m_open_cb(nullptr), m_close_cb(nullptr), m_wmon(nullptr), m_snmp(nullptr),
      m_ifs(nullptr), m_ifs_count(0), m_start_time(0), m_sigs_caught(0), m_wake_fd(-1),
      m_generation(++s_generation)
{
    m_logfile[0] = '\0';
    memset(&m_wmon_config, 0, sizeof m_wmon_config);
    m_wmon_config.port = 3057;
    m_wmon_config.iface = 0;
    timeval now;
    TAVOTimers::current_tv(now);
    m_start_time = static_cast<long>(now.tv_sec);
    // Lets wakeup(), break_process_loop() and SIGHUP end a blocked wait at once.
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVO", (void*)this);
}

TAVO::~TAVO()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVO", (void*)this);
    set_interfaces(nullptr, 0);
    // The monitor first; the log manager, registry and timers follow as
    // members. Module libraries stay loaded (see TAVOModule).
    delete m_wmon;
    m_wmon = nullptr;
    free_modules();
    if (m_wake_fd >= 0)
        close(m_wake_fd);
    m_wake_fd = -1;
    std::lock_guard<std::mutex> guard(m_elock);
    while (m_enode_head != nullptr) {
        enode* e = m_enode_head;
        m_enode_head = e->next;
        delete e;
    }
    if (t_enode_gen == m_generation) {
        t_enode_gen = 0;
        t_enode = nullptr;
    }
}

TAVO::instance_guard::~instance_guard()
{
    s_instance.store(nullptr, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Per-thread error records.

TAVO::enode* TAVO::find_enode(bool create)
{
    if (t_enode_gen == m_generation && t_enode != nullptr)
        return static_cast<enode*>(t_enode);
    if (!create)
        return nullptr;
    enode* e = new (std::nothrow) enode;
    if (e == nullptr)
        return nullptr;
    e->error = 0;
    e->errmsg[0] = '\0';
    e->id = static_cast<unsigned long>(pthread_self());
    {
        std::lock_guard<std::mutex> guard(m_elock);
        e->next = m_enode_head;
        m_enode_head = e;
    }
    t_enode_gen = m_generation;
    t_enode = e;
    return e;
}

int TAVO::error()
{
    enode* e = find_enode(false);
    return e != nullptr ? e->error : 0;
}

const char* TAVO::errmsg()
{
    enode* e = find_enode(false);
    return e != nullptr ? e->errmsg : "";
}

void TAVO::errmsg(int no, const char* msg)
{
    enode* e = find_enode(true);
    if (e == nullptr)
        return;
    e->error = no;
    // Copied verbatim (a text holding '%' is not a format). The text may be
    // this thread's own previous message, so copy through a scratch buffer.
    char buf[sizeof e->errmsg];
    snprintf(buf, sizeof buf, "%s", msg != nullptr ? msg : "");
    memcpy(e->errmsg, buf, sizeof buf);
    TAVO_TRACE(0xfff, "TAVO::errmsg set to [%s]\n", e->errmsg);
}

void TAVO::errmsgf(int no, const char* format, ...)
{
    enode* e = find_enode(true);
    if (e == nullptr)
        return;
    e->error = no;
    // Format first: an argument may be this thread's own previous message.
    char buf[sizeof e->errmsg];
    buf[0] = '\0';
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        ::vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
    }
    memcpy(e->errmsg, buf, sizeof buf);
    TAVO_TRACE(0xfff, "TAVO::errmsg set to [%s]\n", e->errmsg);
}

// ---------------------------------------------------------------------------
// Timers and registrations. Each call takes the (recursive) framework lock, so
// it is safe from any thread; inside the loop it is already held.

static void expiry_in(timeval& tv, unsigned int msec_delay)
{
    TAVOTimers::monotonic_tv(tv);
    tv.tv_sec += msec_delay / 1000;
    tv.tv_usec += (msec_delay % 1000) * 1000;
    TAVOTimers::normalize(tv);
}

int TAVO::schedule(TAVOHandler* handler, int type, const void* arg, unsigned int msec_delay)
{
    timeval tv;
    expiry_in(tv, msec_delay);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timers.schedule(handler, type, arg, tv);
}

int TAVO::reschedule(int id, TAVOHandler* handler, int type, const void* arg,
                     unsigned int msec_delay)
{
    timeval tv;
    expiry_in(tv, msec_delay);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timers.reschedule(id, handler, type, arg, tv);
}

int TAVO::cancel(int id, const void** arg)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timers.cancel(id, arg);
}

int TAVO::cancel(TAVOHandler* handler, unsigned int handle, int mask)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fds.cancel(handler, handle, mask);
}

int TAVO::cancel(TAVOHandler* handler)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_timers.cancel(handler) == -1)
        return -1;
    return m_fds.cancel(handler);
}

int TAVO::register_read(TAVOHandler* handler, unsigned int handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fds.register_read(handler, handle);
}

int TAVO::register_write(TAVOHandler* handler, unsigned int handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fds.register_write(handler, handle);
}

int TAVO::register_except(TAVOHandler* handler, unsigned int handle)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fds.register_except(handler, handle);
}

// The result points at `tv` or at storage inside the timer heap that the next
// call rewrites: callers copy it (under the lock when other threads run).
const timeval* TAVO::calc_timeout(const timeval* tv)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timers.calc_timeout(tv);
}

int TAVO::service_timers()
{
    // Timers due within the next 10 ms fire in this pass (on the pass time
    // when called inside one). Timers scheduled meanwhile wait for the next.
    timeval now;
    TAVOTimers::monotonic_tv(now);
    now.tv_usec += 10000;
    TAVOTimers::normalize(now);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_timers.expire(now);
}

int TAVO::service_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_fds.handle_fds(readfds, writefds, exceptfds);
}

int TAVO::select_fds_to_service(int max_fds, fd_set* readfds, fd_set* fds, fd_set* resultfds)
{
    FD_ZERO(resultfds);
    int n = 0;
    int top = max_fds < FD_SETSIZE ? max_fds : FD_SETSIZE;
    for (int i = 0; i < top; ++i) {
        if (FD_ISSET(i, fds) && FD_ISSET(i, readfds)) {
            FD_SET(i, resultfds);
            ++n;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// The main loop.

int TAVO::process()
{
    return process(nullptr);
}

int TAVO::process(timeval* maxtv)
{
    std::vector<pollfd> fds;
    fds.reserve(16);
    for (;;) {
        // Build the wait set and read the earliest timer under the lock:
        // other threads change both while holding it.
        timeval tmo;
        // The SNMP agent's sockets, once it runs, follow the framework's own
        // in the wait set and count as sockets to wait on.
        TAVOLoopSource* snmp;
        size_t snmp_first;
        timeval before;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            snmp = m_snmp;
            const bool snmp_active = snmp != nullptr;
            fds.clear();
            if (m_wake_fd >= 0)
                fds.push_back(pollfd{m_wake_fd, POLLIN, 0});
            size_t own = fds.size();
            m_fds.set_pollfds(fds);
            // The wake descriptor is not a socket to wait on; descriptor 0 is.
            if (fds.size() == own && !snmp_active) {
                errmsg(EBLOCK, TAVOSock::errmsg("No FDs; select would block"));
                return -1;
            }
            // Wait on a copy: *maxtv is updated below from the time spent.
            tavo_clock().monotonic(before);
            const timeval* t = m_timers.calc_timeout(maxtv, before);
            tmo = t != nullptr ? *t : DEFAULT_WAIT;
            snmp_first = fds.size();
            if (snmp_active)
                snmp->add_pollfds(fds, tmo);
        }
        TAVOTimers::normalize(tmo);
        // A wake-up or break already asked for (from a callback, which does
        // not kick) only polls.
        if (tmo.tv_sec < 0 || tmo.tv_usec < 0 || m_wakeup.load() != 0 || m_break_process.load() != 0)
            tmo = timeval{0, 0};

        TAVO_TRACE(0x2, "TAVO select tmo %d.%d\n", (int)tmo.tv_sec, (int)tmo.tv_usec);
        timespec ts{tmo.tv_sec, tmo.tv_usec * 1000};
        int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (n == -1) {
            if (errno != EINTR) {
                errmsg(ESOCK, TAVOSock::errmsg("select"));
                return -1;
            }
            // Interrupted (a signal): due timers still fire in this pass.
            errmsg(EINTRP, TAVOSock::errmsg("interrupted"));
            n = 0;
        }
        if (n > 0 && m_wake_fd >= 0 && fds[0].revents != 0) {
            uint64_t v;
            ssize_t r = read(m_wake_fd, &v, sizeof v);
            (void)r;
        }
        {
            // The clock is read once after the wait, under the lock (so no
            // other thread's read comes between): the whole pass uses it.
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            TAVOPassTime pass;
            if (maxtv != nullptr) {
                timeval elapsed = pass.monotonic();
                TAVOTimers::diff(elapsed, before);
                consume(*maxtv, elapsed);
            }
            ServingPass serving;
            if (serve_pass(fds, n, snmp, snmp_first) == -1)
                return -1;
        }

        if (m_wakeup.exchange(0) != 0)
            return 0;
        int ev = m_break_process.exchange(0);
        if (ev != 0)
            return ev & 0xffff;
        if (maxtv != nullptr && used_up(*maxtv))
            return 0;
    }
}

// One pass's work after the wait, under the framework lock: due timers, then
// ready sockets in registration order, then the SNMP agent's sockets and
// time-outs (when the agent that was waited on still runs), then pending
// signal requests.
int TAVO::serve_pass(std::vector<pollfd>& fds, int n, TAVOLoopSource* snmp, size_t snmp_first)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (service_timers() == -1)
        return -1;
    if (n > 0) {
        if (m_fds.handle_pollfds(fds) == -1)
            return -1;
    }
    if (snmp != nullptr && snmp == m_snmp)
        snmp->serve(fds, snmp_first);
    service_signals();
    return 0;
}

void TAVO::service_signals()
{
    unsigned int sigs = m_sigs_caught.exchange(0);
    if (sigs == 0)
        return;
    TAVO_TRACE(0xfff, "caught signals %x\n", sigs);
    if (sigs & 1)
        m_logmgr.rotate();
}

// Highest descriptor present in any of the sets, or -1.
static int highest_fd(const fd_set* r, const fd_set* w, const fd_set* e)
{
    for (int fd = FD_SETSIZE - 1; fd >= 0; --fd)
        if (FD_ISSET(fd, r) || FD_ISSET(fd, w) || FD_ISSET(fd, e))
            return fd;
    return -1;
}

int TAVO::process_select(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, timeval* tm)
{
    fd_set lr, lw, le;
    if (rfds == nullptr) {
        FD_ZERO(&lr);
        rfds = &lr;
    }
    if (wfds == nullptr) {
        FD_ZERO(&lw);
        wfds = &lw;
    }
    if (efds == nullptr) {
        FD_ZERO(&le);
        efds = &le;
    }
    timeval tmo;
    bool block = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_fds.set_fds(rfds, wfds, efds) == -1)
            return -1;
        const timeval* t = m_timers.calc_timeout(tm);
        // Wait on a copy: Linux select() rewrites its time-out argument.
        if (t != nullptr)
            tmo = *t;
        else
            block = true;
    }
    TAVO_TRACE(0x2, "TAVO select tmo %d.%d\n", block ? -1 : (int)tmo.tv_sec,
               block ? -1 : (int)tmo.tv_usec);
    // The caller's n only ever counted sockets on the original platform; the
    // sets themselves say which descriptors to watch.
    (void)n;
    int maxfd = highest_fd(rfds, wfds, efds);
    int count = select(maxfd + 1, rfds, wfds, efds, block ? nullptr : &tmo);
    if (count == -1) {
        errmsg(ESOCK, "select");
        FD_ZERO(rfds);
        FD_ZERO(wfds);
        FD_ZERO(efds);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    TAVOPassTime pass;
    int rc = count;
    if (service_timers() == -1)
        rc = -1;
    else if (count > 0 && service_fds(rfds, wfds, efds) == -1)
        rc = -1;
    return rc;
}

// From a callback of a pass on this thread the loop sees the flag before it
// waits again: writing the wake descriptor would only cost a second wait
// and a read for nothing.
void TAVO::wakeup()
{
    m_wakeup.store(1);
    if (t_serving == 0)
        kick();
}

int TAVO::break_process_loop(unsigned short user_event)
{
    if (user_event == 0) {
        errmsg(ENOTVAL, "TAVO: Invalid user event");
        return -1;
    }
    m_break_process.store(user_event);
    if (t_serving == 0)
        kick();
    return 0;
}

// Ends a wait in progress (or the next one) early. Async-signal-safe.
void TAVO::kick()
{
    if (m_wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(m_wake_fd, &one, sizeof one);
        (void)r;
    }
}

// ---------------------------------------------------------------------------
// Start-up, application callbacks, signals, settings.

int TAVO::initialize()
{
    if (open_monitor() < 0) {
        logerr();
        return 0;
    }
    return 1;
}

int TAVO::open_monitor()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_wmon_config.port == 0)
        return 0;
    if (m_wmon == nullptr)
        m_wmon = new (std::nothrow) TAVOWebMonitor();
    if (m_wmon == nullptr) {
        errmsg(EMEM, "TAVOWebMonitor");
        return -1;
    }
    if (m_wmon->is_open())
        return 0;
    return m_wmon->open(m_wmon_config.port, m_wmon_config.iface);
}

void TAVO::register_iocb_open(tavo_iocb_t cb)
{
    TAVO_TRACE(0x2, "register_open_cb %p %p\n", (void*)this, (void*)cb);
    m_open_cb = cb;
}

void TAVO::register_iocb_close(tavo_iocb_t cb)
{
    m_close_cb = cb;
}

int TAVO::call_open_cb(unsigned int h, int mask)
{
    TAVO_TRACE(0x2, "call_open_cb %p %p\n", (void*)this, (void*)m_open_cb);
    return m_open_cb != nullptr ? m_open_cb(h, mask) : 0;
}

int TAVO::call_close_cb(unsigned int h, int mask)
{
    TAVO_TRACE(0x2, "call_close_cb %p %p\n", (void*)this, (void*)m_close_cb);
    return m_close_cb != nullptr ? m_close_cb(h, mask) : 0;
}

// Signal handler: SIGHUP asks for a log rotation at the end of a loop pass.
// Touches only atomics and the wake descriptor (async-signal-safe).
void TAVO::sigcatcher(int sig)
{
    TAVO* t = s_instance.load(std::memory_order_acquire);
    if (t == nullptr || sig != SIGHUP)
        return;
    int saved = errno;
    t->m_sigs_caught.fetch_or(1u);
    t->kick();
    errno = saved;
}

int TAVO::catch_sighup()
{
    instance(); // the handler needs the singleton to exist
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = &TAVO::sigcatcher;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &sa, nullptr) == -1) {
        instance()->errmsgf(EOP, "sigaction: %d", errno);
        return -1;
    }
    return 0;
}

void TAVO::cmdline_logfile(const char* filename)
{
    if (filename == nullptr) {
        m_logfile[0] = '\0';
        return;
    }
    strncpy(m_logfile, filename, sizeof m_logfile - 1);
    m_logfile[sizeof m_logfile - 1] = '\0';
}
