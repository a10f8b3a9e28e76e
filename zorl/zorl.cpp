// zorl: trace sink and random numbers.
#include "zorl.h"

#include <sys/time.h>
#include <time.h>

#include <random>

ZORLLog& ZORLLog::instance()
{
    static ZORLLog log;
    return log;
}

ZORLLog::~ZORLLog() = default;

int ZORLLog::logf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vlogf(fmt, ap);
    va_end(ap);
    return n;
}

int ZORLLog::vlogf(const char* fmt, va_list ap)
{
    if (fmt == nullptr)
        return 0;
    char line[8192];
    size_t off = 0;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_flags & LOG_TIMESTAMP) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tmv;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &tmv);
        off = snprintf(line, sizeof line, "%02d:%02d:%02d.%06ld ", tmv.tm_hour, tmv.tm_min,
                       tmv.tm_sec, static_cast<long>(tv.tv_usec));
    }
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(line + off, sizeof line - off, fmt, cp);
    va_end(cp);
    if (n < 0)
        return n;
    if ((m_flags & LOG_CALLBACK) && m_cb != nullptr) {
        m_cb(line);
    } else {
        fputs(line, stderr);
        fflush(stderr);
    }
    return n;
}

void ZORLLog::flags(int f)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_flags = f;
}

int ZORLLog::flags() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_flags;
}

void ZORLLog::callback(callback_t cb)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cb = cb;
}

int ZORLTools::random(int lo, int hi)
{
    if (hi < lo)
        return lo;
    // One generator per thread: no lock on the hot path of simulated loss.
    thread_local std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> dist(lo, hi);
    return dist(gen);
}
