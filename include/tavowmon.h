// TAVOWebMonitor and TAVOWebHandler: the HTTP/1.0 monitor server of the event loop.
#ifndef TAVOWMON_H
#define TAVOWMON_H

#include "tavo.h"
#include "tavohand.h"
#include "tavosock.h"

// One parsed request.
struct http_request_info_t {
    char http_ver[32];  // the version word of the request line
    char auth[256];     // "Authorization" value
    char agent[256];    // "User-Agent" value
    int method;         // 1 GET, 2 POST, 0 anything else
};

// One accepted connection: reads one request, answers it and deletes itself.
// Handlers are created with new by their monitor and own their socket.
//
// The request may arrive in several segments: bytes are gathered until the
// empty line that ends the headers. A request that fills the buffer without
// it gets 400; a client that sends nothing for idle_timeout() ms is dropped.
class TAVOWebHandler : public TAVOHandler {
public:
    enum { GET = 1, POST = 2 };
    enum { IDLE_TIMER = 1 };
    enum { URI_MAX = 256 };

    // bufsz: the largest request accepted (the terminator is extra).
    TAVOWebHandler(const tavo_wmon_config_t& config, int bufsz);
    virtual ~TAVOWebHandler();

    // Adopts the accepted socket h, registers it for read, calls the open
    // callback (mask 1) and starts the idle timer. 0, or -1.
    int open(unsigned int h);
    int handle_read(unsigned int h) override;
    int handle_timeout(int type, const void* arg) override;

    // Parses req (req_len bytes, no terminator needed). Lines end in "\n"
    // (an optional "\r" before it is dropped). The request line must be
    // METHOD SP URI SP VERSION with the URI shorter than len characters;
    // header lines that do not have the form "Name: value" are ignored.
    // 0, or -1 for a malformed request line.
    static int parse_request(const char* req, int req_len, char* uri, int len,
                             http_request_info_t& req_info);
    // 1 when req holds the empty line that ends the headers.
    static int request_complete(const char* req, int req_len);
    // Text with &, <, >, " and ' replaced by entities, in a buffer private
    // to the calling thread (cut at 1023 characters of output).
    static const char* html_escape(const char* text);

    // The idle time-out of new connections, in milliseconds.
    static unsigned int idle_timeout() { return s_idle_ms; }
    static void idle_timeout(unsigned int msec) { s_idle_ms = msec; }

    TAVOConnSock& sock() { return m_sock; }

protected:
    // Dispatch by path; the base serves "/", "/index.html", "/modules/..."
    // and "/logrotate/".
    virtual int generate_response(const char* uri, http_request_info_t& req_info);
    virtual int generate_main_response(http_request_info_t& req_info);
    int generate_modules_response(const char* uri, http_request_info_t& req_info);
    // The "Loaded Modules" list of the main page.
    virtual int send_module_list();
    // The bare "logfile rotation done" answer after rotating the log.
    int generate_logrotate_response();

    // "HTTP/1.0 200 OK" with a content type; -1 when the write failed.
    int send_ok(const char* type);
    int send_error(int code, const char* reason);
    int send_unauthorized();
    // The process lines of the main page (directory, log, system, times).
    int send_process_lines();

private:
    int serve(http_request_info_t& info, const char* uri);
    int authorized(const http_request_info_t& info) const;

    TAVOConnSock m_sock;
    tavo_wmon_config_t m_config;  // own copy: the monitor may go first
    char* m_buf;
    int m_bufsz;
    int m_len;
    int m_timer;
    static unsigned int s_idle_ms;
};

// The listening socket of a monitor; creates one handler per connection.
class TAVOWebMonitor : public TAVOHandler {
public:
    TAVOWebMonitor();
    virtual ~TAVOWebMonitor();

    // Listens on iface:port with the framework's user name and password.
    int open(unsigned short port, unsigned int iface);
    // Listens with the settings of config (port, iface, user, password).
    int open(const tavo_wmon_config_t& config);
    // Stops listening (also done by the destructor); open connections finish.
    void close();
    int is_open() const { return m_sock.handle() != TAVOSock::NO_HANDLE; }
    unsigned short port() const { return m_config.port; }

    // Accepts one connection. Shortage of descriptors or buffers and
    // connections the peer already dropped are skipped; 0, or -1.
    int handle_read(unsigned int h) override;

protected:
    // A new handler for one connection (null: EMEM set).
    virtual TAVOWebHandler* new_handler();
    // 1 when a client at addr (host order) may use the monitor.
    virtual int admit(unsigned int addr);

    const tavo_wmon_config_t& config() const { return m_config; }

private:
    enum { BACKLOG = 64, ACCEPTS_PER_PASS = 32 };
    int accept_one();
    void refuse(int h, unsigned int addr);

    TAVOAcceptSock m_sock;
    tavo_wmon_config_t m_config;
};

#endif
