// zorl: trace sink (ZORLLog) and random numbers (ZORLTools) used by the engine.
#ifndef ZORL_H
#define ZORL_H

#include <cstdarg>
#include <cstdio>
#include <mutex>

// Process-wide trace sink: standard error, or a callback of the engine's.
// Every call is serialised by one mutex, so lines of different threads never
// interleave.
class ZORLLog {
public:
    static ZORLLog& instance();

    int logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int vlogf(const char* fmt, va_list ap);

    enum { LOG_CALLBACK = 4, LOG_TIMESTAMP = 8 };
    typedef void (*callback_t)(const char* line);

    // LOG_CALLBACK: lines go to the callback instead of standard error;
    // LOG_TIMESTAMP: each line starts with "hh:mm:ss.uuuuuu ".
    void flags(int f);
    int flags() const;
    void callback(callback_t cb);

private:
    ZORLLog() = default;
    ~ZORLLog();
    ZORLLog(const ZORLLog&) = delete;
    ZORLLog& operator=(const ZORLLog&) = delete;

    mutable std::mutex m_mutex;
    int m_flags = 0;
    callback_t m_cb = nullptr;
};

class ZORLTools {
public:
    // A uniformly distributed integer in [lo, hi], both inclusive.
    static int random(int lo, int hi);
};

#endif
