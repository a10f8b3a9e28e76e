// TAVOWebHandler pages: routing, the main page with its process lines, module pages, log rotation.
#include "tavowmon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "tavodbug.h"

namespace {

const int MAX_MODULES = 5;

// "[name:address]": the host name and the address it resolves to (the name
// alone when it does not resolve).
const char* host_text()
{
    thread_local char text[600];
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        std::snprintf(name, sizeof name, "%s", "localhost");
    name[sizeof name - 1] = '\0';
    char addr[64] = "?";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
        std::snprintf(addr, sizeof addr, "%s", TAVO::inet_ntoa(ntohl(sin->sin_addr.s_addr)));
    }
    if (res != nullptr)
        freeaddrinfo(res);
    std::snprintf(text, sizeof text, "[%s:%s]", name, addr);
    return text;
}

// The first 24 characters of ctime.
const char* time_text(time_t t, char* buf)
{
    if (ctime_r(&t, buf) == nullptr)
        std::snprintf(buf, 26, "%s", "?");
    buf[24] = '\0';
    return buf;
}

double seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

} // namespace

int TAVOWebHandler::generate_response(const char* uri, http_request_info_t& info)
{
    if (std::strcmp(uri, "/") == 0 || std::strcmp(uri, "/index.html") == 0)
        return generate_main_response(info);
    if (std::strncmp(uri, "/modules/", 9) == 0)
        return generate_modules_response(uri + 9, info);
    if (std::strncmp(uri, "/logrotate/", 11) == 0)
        return generate_logrotate_response();
    return send_error(404, "Not Found");
}

int TAVOWebHandler::generate_logrotate_response()
{
    TAVO::instance()->logrotate();
    return m_sock.sendf("logfile rotation done\n") < 0 ? -1 : 0;
}

int TAVOWebHandler::generate_modules_response(const char* uri, http_request_info_t& info)
{
    int rc = TAVO::instance()->generate_wmon_modules_response(m_sock, uri, info);
    if (rc == -2)
        return send_error(404, "Not Found");
    return rc;
}

int TAVOWebHandler::send_module_list()
{
    char names[MAX_MODULES][256];
    char vers[MAX_MODULES][256];
    char* np[MAX_MODULES];
    char* vp[MAX_MODULES];
    for (int i = 0; i < MAX_MODULES; ++i) {
        np[i] = names[i];
        vp[i] = vers[i];
    }
    TAVO* t = TAVO::instance();
    int n = t->module_names(np, MAX_MODULES, sizeof names[0]);
    t->module_vers(vp, MAX_MODULES, sizeof vers[0]);
    for (int i = 0; i < n; ++i) {
        std::string name = html_escape(names[i]);
        if (m_sock.sendf("<LI><A HREF=\"/modules/%s/\">%s</A> [%s]\n", name.c_str(), name.c_str(),
                         html_escape(vers[i])) < 0)
            return -1;
    }
    return 0;
}

int TAVOWebHandler::generate_main_response(http_request_info_t&)
{
    std::string host = html_escape(host_text());
    if (send_ok("text/html") < 0)
        return -1;
    if (m_sock.sendf("<!DOCTYPE HTML SYSTEM \"html.dtd\"><HTML><HEAD><TITLE>Brenvo Daemon %s</TITLE></HEAD>"
                     "<BODY bgcolor=\"ffffff\"><H2> Ostrel Corporation </H2><H3> Accessing Ostrel Brenvo "
                     "Daemon on %s </H3>",
                     host.c_str(), host.c_str()) < 0 ||
        m_sock.sendf("<DL><DD>Loaded Modules</A><UL>") < 0 || send_module_list() < 0 ||
        m_sock.sendf("</UL></DL>") < 0)
        return -1;
    if (m_sock.sendf("<CODE>") < 0 || send_process_lines() < 0 || m_sock.sendf("</CODE>") < 0)
        return -1;
    return m_sock.sendf("<HR><H4> Help Resources </H4><OL>"
                        "<LI><A HREF=\"https://www.rfc-editor.org/rfc/rfc3208\">RFC 3208: PGM Reliable "
                        "Transport Protocol</A></OL><I>Corvane reliable multicast engine</I>"
                        "</BODY>\n") < 0
               ? -1
               : 0;
}

int TAVOWebHandler::send_process_lines()
{
    TAVO* t = TAVO::instance();
    TAVOLogCtl* lc = TAVOLogCtl::instance();
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        std::snprintf(cwd, sizeof cwd, "%s", "?");
    if (m_sock.sendf("<DD>Current Working Directory: \"%s\"\n", html_escape(cwd)) < 0 ||
        m_sock.sendf("<DD>Log Filename: \"%s\"\n", html_escape(t->logfilename())) < 0)
        return -1;
    struct utsname u;
    if (TAVO::uname(&u) == 0 && m_sock.sendf("<DD>System: %s %s %s %s %s\n", u.sysname, u.nodename, u.release,
                                              u.version, u.machine) < 0)
        return -1;
    if (m_sock.sendf("<DD>PGM_LOSS_RATE: %d\n", lc->loss_rate()) < 0 ||
        m_sock.sendf("<DD>PGM_LOG_MASK: 0x%x\n", static_cast<unsigned int>(lc->mask())) < 0)
        return -1;
    if (lc->log_fp() != nullptr &&
        m_sock.sendf("<DD>PGM_DEBUG_FILENAME: \"%s\"\n", html_escape(lc->log_fname())) < 0)
        return -1;
    long start = 0;
    t->start_time(&start);
    time_t now = time(nullptr);
    char b1[32], b2[32];
    if (m_sock.sendf("<DD>Daemon started: %s\n", time_text(static_cast<time_t>(start), b1)) < 0 ||
        m_sock.sendf("<DD>Time now: %s\n", time_text(now, b2)) < 0)
        return -1;
    long s = static_cast<long>(now) - start;
    if (s < 0)
        s = 0;
    if (m_sock.sendf("<DD>Uptime: %d days, %d hrs., %d mins, %d secs.\n", static_cast<int>(s / 86400),
                     static_cast<int>((s / 3600) % 24), static_cast<int>((s / 60) % 60),
                     static_cast<int>(s % 60)) < 0)
        return -1;
    rusage ru;
    int rc;
    if (getrusage(RUSAGE_SELF, &ru) == 0)
        rc = m_sock.sendf("<DD>CPU Usage: %.3f seconds = %.3f user + %.3f sys\n",
                          seconds(ru.ru_utime) + seconds(ru.ru_stime), seconds(ru.ru_utime), seconds(ru.ru_stime));
    else
        rc = m_sock.sendf("<DD>GetProcessTimes: returned %d\n", errno);
    if (rc < 0)
        return -1;
    return m_sock.sendf("<DD><A HREF=\"/logrotate/\">Rotate Logs</A>\n") < 0 ? -1 : 0;
}
