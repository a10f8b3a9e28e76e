// PGMEngine: the application's handle on the engine (configuration, start, loop, statistics, close).
#ifndef PGMENGIN_H
#define PGMENGIN_H

#include <sys/select.h>
#include <sys/time.h>

#include "pgmparam.h"
#include "tavo.h"

class PGMWebMonitor;

// The one engine of the process. Configure it (set_param_default,
// read_conffile), start it with init, drive it with process, stop it with
// close; after close it may be started again. Calls from threads other than
// the one running process are serialised by the framework lock.
class PGMEngine {
public:
    static PGMEngine* instance();
    virtual ~PGMEngine();

    // Lifecycle.
    int init(tavo_logcb_t logcb);
    int close();
    int inited() const { return m_inited; }

    // The framework loop, available while initialised ("Not initialized" otherwise).
    int process();
    int process(timeval* maxtv);
    int process_select(int n, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* tv);
    int service_timers();
    int service_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds);
    int break_process_loop(unsigned short user_event);
    const timeval* calc_timeout(const timeval* tv);

    // Descriptor callbacks are kept for the application; the framework's own
    // registration announces descriptors.
    void register_iocb_open(tavo_iocb_t cb) { m_open_cb = cb; }
    void register_iocb_close(tavo_iocb_t cb) { m_close_cb = cb; }

    int error();
    const char* errmsg();
    static const char* version();

    // The host's GSI (6 bytes) and its 12 hexadecimal digits. Zeros while no
    // registry exists.
    const unsigned char* gsi();
    const char* gsi_str();

    // Engine-wide statistics by exact name.
    int get_stat(const char* name, unsigned long& value);
    int reset_stat(const char* name);

    // Configuration file (engine keywords).
    int read_conffile(const char* path);

    // Engine defaults by name: engine-wide names first, then the session
    // names on both default records. 0, -1 rejected, -2 unknown name.
    int set_param_default(const char* name, const char* value);
    int set_param_default(const char* name, unsigned int value);
    int get_param_default(const char* name, unsigned int& value);

    // One field of a session record by name.
    static int set_param(pgm_sparams_t& params, const char* name, unsigned int value);
    static int set_param(pgm_sparams_t& params, const char* name, const char* value);
    static int get_param(const pgm_sparams_t& params, const char* name, unsigned int& value);
    static int set_param(pgm_rparams_t& params, const char* name, unsigned int value);
    static int set_param(pgm_rparams_t& params, const char* name, const char* value);
    static int get_param(const pgm_rparams_t& params, const char* name, unsigned int& value);

    // The configuration gathered before init (read by the monitor pages and
    // the configuration reader).
    const pgm_sparams_t& sparams() const { return m_sparams; }
    const pgm_rparams_t& rparams() const { return m_rparams; }
    tavo_wmon_config_t& wmon_config() { return m_wmon_config; }
    // The port the web monitor listens on; 0 while none is open.
    unsigned short monitor_port() const;
    unsigned short accept_port() const { return m_port; }
    unsigned int accept_iface() const { return m_iface; }
    const char* uname_path() const { return m_uname; }

private:
    PGMEngine();
    PGMEngine(const PGMEngine&) = delete;
    PGMEngine& operator=(const PGMEngine&) = delete;

    int open_monitor();
    int not_inited(const char* text);
    // Engine-wide names; -3 when the name is not one of them.
    int set_engine_param(const char* name, const char* text, unsigned int value, bool is_text);
    int get_engine_param(const char* name, unsigned int& value);

    PGMWebMonitor* m_wmon;  // owned; open from init to close
    tavo_wmon_config_t m_wmon_config;
    tavo_iocb_t m_open_cb;
    tavo_iocb_t m_close_cb;
    pgm_sparams_t m_sparams;
    pgm_rparams_t m_rparams;
    unsigned short m_port;
    unsigned int m_iface;
    char m_uname[104];
    int m_inited;
    unsigned int m_rawip_rcvbuf;
    unsigned int m_rawip_sndbuf;
    unsigned short m_udp_ucast_port;
    unsigned short m_udp_mcast_port;
};

#endif
