// TAVOLogManager (the operational log file or callback) and TAVO's log calls.
#include "tavolog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "tavo.h"
#include "tavodbug.h"
#include "zorl.h"

namespace {

const char* const TAVO_VERSION = "3.1.0";
const size_t LOG_LINE_MAX = 4096; // formatted entries keep at most 4095 characters

// Logs the version banner line and the system description through `mgr`.
void log_banner(TAVOLogManager& mgr, const char* what)
{
    char line[512];
    ::snprintf(line, sizeof line, "Brenvo v%s %s, build: %s,%s\n", TAVO_VERSION, what, __DATE__,
               __TIME__);
    mgr.log(0, line);
    struct utsname u;
    if (TAVO::uname(&u) == 0) {
        char sys[5 * sizeof u.sysname + 16];
        ::snprintf(sys, sizeof sys, "System: %s %s %s %s %s\n", u.sysname, u.nodename, u.release,
                   u.version, u.machine);
        mgr.log(0, sys);
    }
}

} // namespace

// ---- TAVOLogManager ---------------------------------------------------------

TAVOLogManager::TAVOLogManager()
    : m_conf(FILES), m_handle(-1), m_logcb(nullptr), m_rotates(10), m_rotate_tmo(300000),
      m_rotate_id(-1), m_logsz_max(0x100000)
{
    m_logfilename[0] = '\0';
}

TAVOLogManager::~TAVOLogManager()
{
    // The size check is this handler's only timer.
    if (m_rotate_id != -1)
        TAVOHandler::cancel(m_rotate_id, nullptr);
    m_rotate_id = -1;
    file_close();
}

int TAVOLogManager::open(int conf)
{
    if (conf != NATIVE_NT) {
        TAVO::instance()->errmsgf(TAVO::EOP, "TAVOLogManager open with %d\n", conf);
        return -1;
    }
    // Leaving the file kind: drop the file and its size check, whose timer
    // would otherwise fire for a kind that has no file.
    close();
    m_conf = conf;
    return 0;
}

int TAVOLogManager::open(tavo_logcb_t cb)
{
    if (cb != nullptr) {
        close();
        m_conf = CBACK;
        m_logcb = cb;
    }
    return 0;
}

int TAVOLogManager::open(const char* filename)
{
    // A second open must not leak the first descriptor nor start a second
    // size-check timer.
    close();
    m_conf = FILES;
    if (filename == nullptr || strlen(filename) >= sizeof m_logfilename)
        return -1;
    if (filename != m_logfilename)
        memcpy(m_logfilename, filename, strlen(filename) + 1);
    if (file_open(m_logfilename) < 0)
        return -1;
    m_rotate_id = schedule(LOG_ROTATE_TIMER, nullptr, m_rotate_tmo);
    if (m_rotate_id == -1)
        return -1;
    return 0;
}

int TAVOLogManager::rotate()
{
    if (m_conf != FILES || m_handle < 0)
        return 0;
    log(0, "logfile starting to rotate\n");
    char from[1024];
    char to[1024];
    if (m_rotates > 0) {
        ::snprintf(to, sizeof to, "%s.%d", m_logfilename, m_rotates - 1);
        file_unlink(to);
        for (int n = m_rotates; n >= 2; --n) {
            ::snprintf(from, sizeof from, "%s.%d", m_logfilename, n - 2);
            ::snprintf(to, sizeof to, "%s.%d", m_logfilename, n - 1);
            file_rename(from, to);
        }
    }
    file_flush();
    file_close();
    if (m_rotates > 0) {
        ::snprintf(to, sizeof to, "%s.0", m_logfilename);
        file_rename(m_logfilename, to);
    }
    if (file_open(m_logfilename) < 0)
        return -1;
    log_banner(*this, "logfile rotate");
    return 0;
}

int TAVOLogManager::rotate_max_sz(unsigned int max_sz)
{
    if (m_conf != FILES)
        return 0;
    if (m_rotate_id != -1)
        TAVOHandler::cancel(m_rotate_id, nullptr);
    m_rotate_id = -1;
    if (max_sz != 0) {
        m_rotate_id = schedule(LOG_ROTATE_TIMER, nullptr, m_rotate_tmo);
        if (m_rotate_id == -1)
            return -1;
    }
    m_logsz_max = max_sz;
    return 0;
}

void TAVOLogManager::close()
{
    if (m_rotate_id != -1)
        TAVOHandler::cancel(m_rotate_id, nullptr);
    m_rotate_id = -1;
    if (m_conf == FILES)
        file_close();
}

int TAVOLogManager::vlogf(int pri, const char* format, va_list ap)
{
    if (m_conf == FILES && m_handle < 0)
        return 0;
    if (format == nullptr)
        return 0;
    // The trace below reads the arguments again: format from a copy.
    char line[LOG_LINE_MAX];
    va_list cp;
    va_copy(cp, ap);
    TAVO::vsnprintf(line, sizeof line, format, cp); // a longer text is cut, still terminated
    va_end(cp);
    if (TAVOLogCtl::instance()->check_mask(0xfff)) {
        va_copy(cp, ap);
        ZORLLog::instance().vlogf(format, cp);
        va_end(cp);
    }
    return log(pri, line);
}

int TAVOLogManager::log(int /*pri*/, const char* msg)
{
    if (msg == nullptr)
        return 0;
    switch (m_conf) {
    case CBACK:
        if (m_logcb != nullptr)
            m_logcb(msg);
        return 0;
    case FILES: {
        if (m_handle < 0)
            return 0;
        // ctime's first 24 characters: "Www Mmm dd hh:mm:ss yyyy".
        char stamp[32];
        time_t now = time(nullptr);
        if (ctime_r(&now, stamp) == nullptr)
            memset(stamp, '?', 24);
        memcpy(stamp + 24, ": ", 2);
        // One write per entry: O_APPEND keeps concurrent writers' entries whole.
        iovec iov[2];
        iov[0].iov_base = stamp;
        iov[0].iov_len = 26;
        iov[1].iov_base = const_cast<char*>(msg);
        iov[1].iov_len = strlen(msg);
        ssize_t n;
        do {
            n = writev(m_handle, iov, 2);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : 0;
    }
    default:
        return 0; // the native kinds write nothing here
    }
}

int TAVOLogManager::handle_timeout(int id, const void* /*arg*/)
{
    TAVO_ASSERT(id==LOG_ROTATE_TIMER);
    TAVO_ASSERT(m_conf==FILES);
    m_rotate_id = -1;
    off_t size = file_size();
    TAVO_TRACE(0x2, "log rotate timer %lld > %u\n", static_cast<long long>(size), m_logsz_max);
    if (size > static_cast<off_t>(m_logsz_max))
        rotate();
    m_rotate_id = schedule(LOG_ROTATE_TIMER, nullptr, m_rotate_tmo);
    return m_rotate_id == -1 ? -1 : 0;
}

int TAVOLogManager::file_open(const char* name)
{
    file_close();
    int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    m_handle = fd;
    return 0;
}

off_t TAVOLogManager::file_size()
{
    struct stat st;
    if (m_handle < 0 || fstat(m_handle, &st) != 0)
        return -1;
    return st.st_size;
}

int TAVOLogManager::file_rename(const char* from, const char* to)
{
    return rename(from, to) == 0 ? 0 : -1;
}

int TAVOLogManager::file_flush()
{
    // Entries go straight to the descriptor: there is no user-space buffer.
    return m_handle < 0 ? -1 : 0;
}

int TAVOLogManager::file_close()
{
    if (m_handle < 0)
        return 0;
    int rc = ::close(m_handle);
    m_handle = -1;
    return rc == 0 ? 0 : -1;
}

ssize_t TAVOLogManager::file_write(const char* buf, size_t len)
{
    if (m_handle < 0)
        return -1;
    ssize_t n;
    do {
        n = ::write(m_handle, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

int TAVOLogManager::file_unlink(const char* name)
{
    return unlink(name) == 0 ? 0 : -1;
}

// ---- TAVO's log calls ---------------------------------------------------------

int TAVO::open_logfile(tavo_logcb_t logcb)
{
    m_logmgr.open(logcb);
    return 0;
}

int TAVO::open_logfile(const char* filename)
{
    if (filename == nullptr) {
        // A name stored by cmdline_logfile wins over the environment.
        if (m_logfile[0] == '\0') {
            const char* env = getenv("PGM_LOG_FILE");
            filename = env != nullptr ? env : "pgm.log";
        } else {
            filename = m_logfile;
        }
    }
    if (strlen(filename) >= sizeof m_logfile) {
        errmsgf(ECONF, "could not open logfile %s", filename);
        return -1;
    }
    if (filename != m_logfile)
        memcpy(m_logfile, filename, strlen(filename) + 1);
    if (m_logmgr.open(m_logfile) < 0) {
        errmsgf(ECONF, "could not open logfile %s", m_logfile);
        return -1;
    }
    TAVO_TRACE(0xfff, "logfile opened <%s>\n", m_logfile);
    log_banner(m_logmgr, "started");
    return 0;
}

void TAVO::log(const char* msg)
{
    m_logmgr.log(0, msg);
}

void TAVO::logf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    m_logmgr.vlogf(0, format, ap);
    va_end(ap);
}

void TAVO::vlogf(const char* format, va_list ap)
{
    m_logmgr.vlogf(0, format, ap);
}

void TAVO::failed_assertion(const char* exp, const char* file, int line)
{
    logf("Failed Assertion. file [%s], line %d: %s\n", file ? file : "", line, exp ? exp : "");
}

void TAVO::logerr()
{
    if (find_enode(false) == nullptr)
        return;
    int code = error();
    const char* text = errmsg();
    if (text == nullptr)
        text = "";
    if (!m_daemon) {
        fprintf(stderr, "TAVO: errno(%d): %s\n", code, text);
        fflush(stderr);
    }
    logf("errno(%d): %s\n", code, text);
    TAVO_TRACE(0xfff, "@c errno(%d): %s\n", code, text);
}

const char* TAVO::logfilename()
{
    switch (m_logmgr.conf()) {
    case TAVOLogManager::CBACK:
        return "callback";
    case TAVOLogManager::FILES:
        return m_logmgr.logfilename();
    case TAVOLogManager::NATIVE_SYSLOG:
        return "syslog";
    case TAVOLogManager::NATIVE_NT:
        return "nteventlog";
    default:
        return m_logfile;
    }
}

int TAVO::logrotate()
{
    return m_logmgr.rotate();
}
