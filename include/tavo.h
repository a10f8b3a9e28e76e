// TAVO: the framework singleton (timers, descriptor registry, lock, per-thread
// errors, main loop, operational log and shared utilities).
#ifndef TAVO_H
#define TAVO_H

#include <sys/select.h>
#include <sys/time.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "tavofds.h"
#include "tavohand.h"
#include "tavolog.h"
#include "tavotmhp.h"

// Error codes published to applications (same values as TAVO::ESOCK ...).
const int PGM_ESOCK = 1;
const int PGM_EMEM = 2;
const int PGM_EDL = 3;
const int PGM_EPARSE = 4;
const int PGM_ECONF = 5;
const int PGM_EOP = 6;
const int PGM_ENOPERM = 7;
const int PGM_ENOTVAL = 8;
const int PGM_ESTATE = 9;
const int PGM_EBLOCK = 10;
const int PGM_ENOTINIT = 11;
const int PGM_ENCON = 12;
const int PGM_EDCON = 13;
const int PGM_ESNMPGEN = 15;
const int PGM_EINTRP = 16;

// One local IPv4 interface.
struct tavo_if_info_t {
    char name[17];        // dotted-decimal address text
    unsigned int flags;   // 1 up, 2 broadcast, 4 loopback, 0x10 multicast
    unsigned int ipaddr;  // host byte order
};

// Web monitor settings (the monitor server itself is a separate class).
struct tavo_wmon_config_t {
    unsigned short port;  // 0: monitor off
    unsigned int iface;   // host order, 0 = any
    char username[256];
    char password[256];
};

typedef int (*tavo_iocb_t)(unsigned int handle, int mask);

struct TAVOModNode;
class TAVOWebMonitor;
class TAVOConnSock;
class TAVOParser;
struct http_request_info_t;

// Sockets the loop waits on besides the registered handlers: the SNMP
// agent's, which its library owns. Called with the framework lock held.
class TAVOLoopSource {
public:
    virtual ~TAVOLoopSource() {}
    // Appends the descriptors to wait for reading, and lowers tmo to the
    // source's own next deadline.
    virtual void add_pollfds(std::vector<pollfd>& fds, timeval& tmo) = 0;
    // After the wait: serves the ready descriptors among fds[first..] and
    // whatever time-outs are due.
    virtual void serve(const std::vector<pollfd>& fds, size_t first) = 0;
};

class TAVO {
public:
    enum {
        ESOCK = 1, EMEM = 2, EDL = 3, EPARSE = 4, ECONF = 5, EOP = 6,
        ENOPERM = 7, ENOTVAL = 8, ESTATE = 9, EBLOCK = 10, ENOTINIT = 11,
        ENCON = 12, EDCON = 13, ESNMPGEN = 15, EINTRP = 16
    };
    enum { IF_UP = 1, IF_BROADCAST = 2, IF_LOOPBACK = 4, IF_MULTICAST = 0x10 };

    static TAVO* instance();
    virtual ~TAVO();

    // Per-thread error records. errmsg() never returns null ("" when none).
    int error();
    const char* errmsg();
    void errmsg(int no, const char* msg); // msg is stored verbatim, never a format
    void errmsgf(int no, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Timers (delays in milliseconds) and registrations.
    int schedule(TAVOHandler* handler, int type, const void* arg, unsigned int msec_delay);
    int reschedule(int id, TAVOHandler* handler, int type, const void* arg, unsigned int msec_delay);
    int cancel(int id, const void** arg);
    int cancel(TAVOHandler* handler, unsigned int handle, int mask);
    int cancel(TAVOHandler* handler);
    int register_read(TAVOHandler* handler, unsigned int handle);
    int register_write(TAVOHandler* handler, unsigned int handle);
    int register_except(TAVOHandler* handler, unsigned int handle);
    const timeval* calc_timeout(const timeval* tv);
    int service_timers();
    int service_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds);
    int select_fds_to_service(int max_fds, fd_set* readfds, fd_set* fds, fd_set* resultfds);

    // The main loop. Each pass: one poll() on every registered descriptor
    // (time-out from the earliest timer, the caller's limit, else 0.5 s), then
    // under the lock due timers and ready descriptors in registration order.
    // wakeup() and break_process_loop() also end a wait in progress.
    int process();
    int process(timeval* maxtv);
    int process_select(int n, fd_set* rfds, fd_set* wfds, fd_set* efds, timeval* tm);
    void wakeup();
    int break_process_loop(unsigned short user_event);

    int initialize();
    void register_iocb_open(tavo_iocb_t cb);
    void register_iocb_close(tavo_iocb_t cb);
    int call_open_cb(unsigned int h, int mask);
    int call_close_cb(unsigned int h, int mask);
    static void sigcatcher(int sig);
    // Installs sigcatcher for SIGHUP (log rotation at the end of a loop pass).
    static int catch_sighup();
    int daemon() const { return m_daemon; }
    void daemon(int d) { m_daemon = d; }
    void cmdline_logfile(const char* filename);
    void lock() { m_lock.lock(); }
    void unlock() { m_lock.unlock(); }
    void start_time(long* t) const { *t = m_start_time; }
    tavo_wmon_config_t& wmon_config() { return m_wmon_config; }
    // The SNMP agent's sockets in the loop (null: none). Set under the lock.
    void snmp_source(TAVOLoopSource* s) { m_snmp = s; }
    unsigned int sigs_caught() const { return m_sigs_caught.load(); }

    // Operational log.
    int open_logfile(tavo_logcb_t logcb);
    int open_logfile(const char* filename);
    void log(const char* msg);
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vlogf(const char* format, va_list ap);
    void failed_assertion(const char* exp, const char* file, int line);
    void logerr();
    const char* logfilename();
    int logrotate();
    TAVOLogManager& logmgr() { return m_logmgr; }

    // Configuration file with the framework's common keywords.
    int read_conffile(const char* filename);

    // Web monitor (port and interface of wmon_config(); port 0: none).
    int open_monitor();
    TAVOWebMonitor* monitor() const { return m_wmon; }

    // Modules: load one (its open entry point reads its block from p: 0, -1
    // syntax error, -2 failure with the error set); list names or versions
    // into up to maxnum slots of maxlen characters (the count listed); hand a
    // "/modules/NAME/rest" page to module NAME (-2 when none matches).
    int modload(const char* name, const char* file, TAVOParser& p);
    int module_names(char** strs, int maxnum, int maxlen);
    int module_vers(char** strs, int maxnum, int maxlen);
    int generate_wmon_modules_response(TAVOConnSock& sock, const char* uri, http_request_info_t& info);

    // Shared utilities (static).
    static unsigned short inet_cksum(const void* addr, unsigned int len);
    static unsigned short inet_cksum_with_copy(const void* addr, unsigned int len, void* daddr);
    static unsigned short inet_cksum_incr(const void* addr, unsigned int len, int& sum, int magic);
    static int random();
    static const char* base64_decode(const char* p);
    static const char* buff(const char* buff, unsigned int len);
    // Parses `len` hex digits into at most dst_size bytes ((len+1)/2 are written).
    static int buff(const char* str, unsigned int len, unsigned char* dst, unsigned int dst_size);
    static int str2argv(char* buff, int& argc, char**& argv);
    static void free_argv(int argc, char** argv);
    static int valid_tgsz(unsigned int tgsz, unsigned int n);
    static int uname(struct utsname* buf);
    static int snprintf(char* str, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
    static int vsnprintf(char* str, size_t size, const char* format, va_list argp);
    static const char* inet_ntoa(unsigned int addr);
    static int iswinnt4() { return 0; }

    // Interface table (built on the first default_ipaddr call).
    unsigned int default_ipaddr();
    const tavo_if_info_t* iface(unsigned int ipaddr) const;
    int valid_mcast_iface(unsigned int ipaddr) const;
    const tavo_if_info_t* ifaces() const { return m_ifs; }
    unsigned int num_ifaces() const { return m_ifs_count; }
    // Test seam: replaces the interface table (the framework takes ownership
    // of a table allocated with new[]; null forgets the table).
    void set_interfaces(tavo_if_info_t* table, unsigned int count);

protected:
    TAVO();
    tavo_if_info_t* get_interfaces(unsigned int& count);

private:
    struct enode;
    enode* find_enode(bool create);
    // One pass's work after the wait (timers, sockets, signals), under m_lock.
    int serve_pass(std::vector<pollfd>& fds, int n, TAVOLoopSource* snmp, size_t snmp_first);
    void service_signals();
    int module_texts(char** strs, int maxnum, int maxlen, bool versions);
    void free_modules();
    // Ends a blocked wait early through m_wake_fd (async-signal-safe).
    void kick();

    // Destroyed last: forgets the singleton only after every member (whose
    // destructors may still reach TAVO::instance()) is gone.
    struct instance_guard {
        ~instance_guard();
    };
    instance_guard m_instance_guard;

    TAVOTimers m_timers;
    TAVOFDCtl m_fds;
    std::recursive_mutex m_lock;
    std::mutex m_elock;
    enode* m_enode_head;
    TAVOLogManager m_logmgr;
    char m_logfile[256];
    int m_daemon;
    TAVOModNode* m_head;
    std::atomic<int> m_wakeup;
    std::atomic<int> m_break_process;
    tavo_iocb_t m_open_cb;
    tavo_iocb_t m_close_cb;
    TAVOWebMonitor* m_wmon; // owned; null until open_monitor
    TAVOLoopSource* m_snmp; // the SNMP agent's sockets, null when it does not run
    tavo_wmon_config_t m_wmon_config;
    tavo_if_info_t* m_ifs;
    unsigned int m_ifs_count;
    long m_start_time;
    std::atomic<unsigned int> m_sigs_caught;
    int m_wake_fd; // eventfd that interrupts a blocked wait, -1 if none
    unsigned long m_generation; // tells apart singletons built at one address
};

// Holds the framework lock for its scope. The lock is recursive, so a guard
// may be taken where the caller already holds it.
class TAVOLockGuard {
public:
    TAVOLockGuard() : m_tavo(TAVO::instance()) { m_tavo->lock(); }
    ~TAVOLockGuard() { m_tavo->unlock(); }
    TAVOLockGuard(const TAVOLockGuard&) = delete;
    TAVOLockGuard& operator=(const TAVOLockGuard&) = delete;

private:
    TAVO* m_tavo;
};

#endif
