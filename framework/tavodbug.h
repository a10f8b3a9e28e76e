// TAVOLogCtl: the debug trace mask, trace file and simulated loss; trace macros.
#ifndef TAVODBUG_H
#define TAVODBUG_H

#include <sys/time.h>
#include <sys/types.h>
#include <stdio.h>

// Singleton, created on first use from the environment (PGM_LOG_MASK,
// PGM_LOSS_RATE, PGM_DEBUG_FILENAME, PGM_DEBUG_MAXLOGSZ, PGM_MARK_LOSS).
class TAVOLogCtl {
public:
    static TAVOLogCtl* instance();

    int mask() const { return m_mask; }
    void mask(int m) { m_mask = m; }
    int check_mask(int m) const { return m & m_mask; }
    int loss_rate() const { return m_loss_rate; }
    void loss_rate(int lr) { m_loss_rate = lr; }
    int lost();
    void mark_loss(int l);
    int open_logfile(const char* fname);
    static const char* format_time(const timeval& tv);
    [[noreturn]] static void failed_assertion(const char* exp, const char* file, int line);
    int logfile_rotate();
    int logfile_loghook();
    FILE* log_fp() const { return m_log_fp; }
    const char* log_fname() const { return m_log_fname; }
    static off_t logfile_size(const char* fname);
    static int logfile_rename(const char* ofn, const char* nfn);
    static int logfile_unlink(const char* fname);

    // Writes one trace line through the outside logging library.
    static void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

private:
    TAVOLogCtl();

    int m_mask;
    int m_loss_rate;
    char m_log_fname[256];
    FILE* m_log_fp;
    int m_log_rotates;
    off_t m_log_maxsz;
    int m_logmsgs;
    int m_mark_loss;
};

// Trace statements guarded by a mask bit (0xfff: any bit).
#define TAVO_TRACE(bits, ...)                                        \
    do {                                                             \
        if (TAVOLogCtl::instance()->check_mask(bits))                \
            TAVOLogCtl::trace(__VA_ARGS__);                          \
    } while (0)

// Internal consistency check: logs "Failed Assertion..." and aborts.
#define TAVO_ASSERT(exp)                                             \
    do {                                                             \
        if (!(exp))                                                  \
            TAVOLogCtl::failed_assertion(#exp, __FILE__, __LINE__);  \
    } while (0)

#endif
