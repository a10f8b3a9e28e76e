// TAVOLogCtl: debug trace mask, trace file with its rotation, simulated loss.
#include "tavodbug.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "tavo.h"
#include "zorl.h"

namespace {

// Guards m_log_fp and the rotation state against the trace writer. Recursive
// because the writer rotates the file from inside its own critical section.
// Lock order: the outside library's mutex (held while it calls the writer)
// before this one, so nothing here calls the outside library while holding it.
std::recursive_mutex& trace_file_lock()
{
    static std::recursive_mutex m;
    return m;
}

// Parses a number the way the environment settings are documented: decimal,
// 0x hexadecimal or 0 octal.
long env_number(const char* value)
{
    return strtol(value, nullptr, 0);
}

// The trace writer: every time-stamped trace line of the outside library
// arrives here once a trace file was started.
void tavo_zorllog_cb(const char* msg)
{
    TAVOLogCtl* ctl = TAVOLogCtl::instance();
    {
        std::lock_guard<std::recursive_mutex> guard(trace_file_lock());
        FILE* fp = ctl->log_fp();
        if (fp != nullptr) {
            fputs(msg, fp);
            fflush(fp);
        }
    }
    ctl->logfile_loghook();
}

} // namespace

TAVOLogCtl* TAVOLogCtl::instance()
{
    // Never destroyed: traces may run while other statics are torn down.
    static TAVOLogCtl* ctl = new TAVOLogCtl();
    return ctl;
}

TAVOLogCtl::TAVOLogCtl()
    : m_mask(0), m_loss_rate(0), m_log_fp(nullptr), m_log_rotates(10),
      m_log_maxsz(0x500000), m_logmsgs(0), m_mark_loss(0)
{
    m_log_fname[0] = '\0';
    if (const char* v = getenv("PGM_LOG_MASK"))
        m_mask = static_cast<int>(env_number(v));
    if (const char* v = getenv("PGM_LOSS_RATE"))
        m_loss_rate = static_cast<int>(env_number(v));
    if (const char* v = getenv("PGM_DEBUG_FILENAME")) {
        if (open_logfile(v) == 0) {
            if (const char* sz = getenv("PGM_DEBUG_MAXLOGSZ"))
                m_log_maxsz = static_cast<off_t>(strtoll(sz, nullptr, 0));
        }
    }
    if (getenv("PGM_MARK_LOSS") != nullptr)
        m_mark_loss = 1;
}

int TAVOLogCtl::lost()
{
    return ZORLTools::random(0, 100) < m_loss_rate ? 1 : 0;
}

void TAVOLogCtl::mark_loss(int l)
{
    if (!m_mark_loss)
        return;
    for (int i = 0; i < l; ++i) {
        fputs(".\a", stdout);
        fflush(stdout);
    }
}

int TAVOLogCtl::open_logfile(const char* fname)
{
    if (fname == nullptr || strlen(fname) >= sizeof m_log_fname)
        return -1;
    {
        std::lock_guard<std::recursive_mutex> guard(trace_file_lock());
        if (m_log_fp != nullptr) {
            fflush(m_log_fp);
            fclose(m_log_fp);
            m_log_fp = nullptr;
        }
        FILE* fp = fopen(fname, "we");
        if (fp == nullptr)
            return -1;
        m_log_fp = fp;
        memcpy(m_log_fname, fname, strlen(fname) + 1);
        m_logmsgs = 0;
    }
    // Outside the file lock: the outside library takes its own mutex first
    // when it calls the writer.
    ZORLLog::instance().flags(ZORLLog::LOG_CALLBACK | ZORLLog::LOG_TIMESTAMP);
    ZORLLog::instance().callback(tavo_zorllog_cb);
    return 0;
}

const char* TAVOLogCtl::format_time(const timeval& tv)
{
    thread_local char text[32];
    struct tm tmv;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tmv) == nullptr)
        memset(&tmv, 0, sizeof tmv);
    ::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
               static_cast<int>(tv.tv_usec));
    return text;
}

void TAVOLogCtl::failed_assertion(const char* exp, const char* file, int line)
{
    TAVO::instance()->failed_assertion(exp, file, line);
    // Also on standard error: the log may be a callback or not open at all.
    fprintf(stderr, "Failed Assertion. file [%s], line %d: %s\n", file ? file : "", line,
            exp ? exp : "");
    fflush(stderr);
    abort();
}

int TAVOLogCtl::logfile_rotate()
{
    std::lock_guard<std::recursive_mutex> guard(trace_file_lock());
    if (m_log_fname[0] == '\0')
        return -1;
    char from[1024];
    char to[1024];
    if (m_log_rotates > 0) {
        ::snprintf(to, sizeof to, "%s.%d", m_log_fname, m_log_rotates - 1);
        logfile_unlink(to);
        for (int n = m_log_rotates; n >= 2; --n) {
            ::snprintf(from, sizeof from, "%s.%d", m_log_fname, n - 2);
            ::snprintf(to, sizeof to, "%s.%d", m_log_fname, n - 1);
            logfile_rename(from, to);
        }
    }
    if (m_log_fp != nullptr) {
        fflush(m_log_fp);
        fclose(m_log_fp);
        m_log_fp = nullptr;
    }
    if (m_log_rotates > 0) {
        ::snprintf(to, sizeof to, "%s.0", m_log_fname);
        logfile_rename(m_log_fname, to);
    }
    m_log_fp = fopen(m_log_fname, "we");
    return m_log_fp != nullptr ? 0 : -1;
}

int TAVOLogCtl::logfile_loghook()
{
    std::lock_guard<std::recursive_mutex> guard(trace_file_lock());
    if (++m_logmsgs <= 10000)
        return 0;
    m_logmsgs = 0;
    int rc = 0;
    if (m_log_fname[0] != '\0' && logfile_size(m_log_fname) > m_log_maxsz)
        rc = logfile_rotate();
    return rc;
}

off_t TAVOLogCtl::logfile_size(const char* fname)
{
    struct stat st;
    if (fname == nullptr || stat(fname, &st) != 0)
        return -1;
    return st.st_size;
}

int TAVOLogCtl::logfile_rename(const char* ofn, const char* nfn)
{
    return rename(ofn, nfn) == 0 ? 0 : -1;
}

int TAVOLogCtl::logfile_unlink(const char* fname)
{
    return unlink(fname) == 0 ? 0 : -1;
}

void TAVOLogCtl::trace(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ZORLLog::instance().vlogf(fmt, ap);
    va_end(ap);
}
