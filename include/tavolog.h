// TAVOLogManager: the operational log (rotating file or application callback).
#ifndef TAVOLOG_H
#define TAVOLOG_H

#include <cstdarg>
#include <sys/types.h>

#include "tavohand.h"

typedef void (*tavo_logcb_t)(const char* msg);

// Time-stamped event lines to an appendable file rotated by size
// (name.0 .. name.9), or to an application callback. A periodic size check
// (timer type LOG_ROTATE_TIMER) runs while a file is open. No lock of its
// own: writers are on the loop thread or hold the framework lock.
class TAVOLogManager : public TAVOHandler {
public:
    enum { CBACK = 1, FILES = 2, NATIVE_SYSLOG = 3, NATIVE_NT = 4 };
    enum { LOG_ROTATE_TIMER = 1 };

    TAVOLogManager();
    virtual ~TAVOLogManager();

    int open(int conf);
    int open(tavo_logcb_t cb);
    int open(const char* filename);
    int rotate();
    int rotate_max_sz(unsigned int max_sz);
    unsigned int rotate_max_sz() const { return m_logsz_max; }
    void close();
    int vlogf(int pri, const char* format, va_list ap);
    int log(int pri, const char* msg);

    int conf() const { return m_conf; }
    const char* logfilename() const { return m_logfilename; }
    int loghandle() const { return m_handle; }
    int rotates() const { return m_rotates; }
    void rotates(int n) { m_rotates = n; }
    unsigned int rotate_tmo() const { return m_rotate_tmo; }
    void rotate_tmo(unsigned int msec) { m_rotate_tmo = msec; }

    int handle_timeout(int type, const void* arg) override;

    int file_open(const char* name);
    off_t file_size();
    int file_rename(const char* from, const char* to);
    int file_flush();
    int file_close();
    ssize_t file_write(const char* buf, size_t len);
    int file_unlink(const char* name);

private:
    int m_conf;
    char m_logfilename[256];
    int m_handle;
    tavo_logcb_t m_logcb;
    int m_rotates;
    unsigned int m_rotate_tmo;
    int m_rotate_id;
    unsigned int m_logsz_max;
};

#endif
