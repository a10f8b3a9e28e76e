// PGMWebMonitor and PGMWebHandler: access list, routing of the engine's pages, query parsers.
#include "pgmwmon.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pgm.h"
#include "tavodbug.h"

TAVOWebHandler* PGMWebMonitor::new_handler()
{
    TAVOWebHandler* h = new (std::nothrow) PGMWebHandler(config());
    if (h == nullptr)
        TAVO::instance()->errmsg(TAVO::EMEM, "PGMWebHandler");
    return h;
}

int PGMWebMonitor::admit(unsigned int addr)
{
    PGM* pgm = PGM::current();
    return pgm == nullptr || pgm->check_access(addr);
}

int PGMWebHandler::generate_response(const char* uri, http_request_info_t& info)
{
    if (std::strncmp(uri, "/modules/pgm/", 13) == 0)
        return PGMWebPages::pgm_wmon_response(sock(), uri + 13);
    if (std::strcmp(uri, "/modules/pgm") == 0)
        return PGMWebPages::pgm_wmon_response(sock(), "");
    if (std::strcmp(uri, "/metrics") == 0)
        return PGMWebPages::wmon_metrics(sock());
    return TAVOWebHandler::generate_response(uri, info);
}

int PGMWebHandler::send_module_list()
{
    if (sock().sendf("<LI><A HREF=\"/modules/pgm/\">PGM</A>\n") < 0)
        return -1;
    return TAVOWebHandler::send_module_list();
}

int PGMWebPages::send_ok(TAVOConnSock& sock, const char* type)
{
    return sock.sendf("HTTP/1.0 %d %s\r\nContent-Type: %s\r\n\r\n", 200, "OK", type) < 0 ? -1 : 0;
}

int PGMWebPages::pgm_wmon_response(TAVOConnSock& sock, const char* rest)
{
    // Pages read the registry's state: without an open one there is nothing
    // to show.
    PGM* pgm = PGM::current();
    if (pgm == nullptr || !pgm->is_open())
        return 0;
    if (*rest == '\0' || std::strcmp(rest, "index.html") == 0)
        return wmon_main(sock);
    if (std::strcmp(rest, "config.txt") == 0)
        return wmon_config_txt(sock);
    if (std::strncmp(rest, "config.cgi", 10) == 0)
        return wmon_config_cgi(sock, rest + 10);
    if (std::strncmp(rest, "stats.txt", 9) == 0)
        return wmon_stats_txt(sock);
    if (std::strncmp(rest, "client/", 7) == 0)
        return wmon_client(sock, rest + 7);
    if (std::strncmp(rest, "bwmgr/", 6) == 0)
        return bwmgr_response(sock, rest + 6);
    return 0;
}

namespace {

// A run of `ok` characters at s, 1..outsz-1 long, copied to out; the position
// after it, or null.
template <typename Pred>
const char* take(const char* s, Pred ok, char* out, size_t outsz)
{
    size_t n = 0;
    while (s[n] != '\0' && ok(s[n]))
        ++n;
    if (n == 0 || n >= outsz)
        return nullptr;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return s + n;
}

bool name_char(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool value_char(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x';
}

} // namespace

int PGMWebPages::parse_var_val(const char* query, char* var, char* val)
{
    if (query == nullptr || std::strncmp(query, "?var=", 5) != 0)
        return -1;
    const char* s = take(query + 5, name_char, var, 64);
    if (s == nullptr || std::strncmp(s, "&val=", 5) != 0)
        return -1;
    s = take(s + 5, value_char, val, 64);
    return s != nullptr && *s == '\0' ? 0 : -1;
}

int PGMWebPages::parse_piece(const char* piece, char* name, int& value)
{
    const char* s = piece ? take(piece, name_char, name, 64) : nullptr;
    if (s == nullptr || *s != '=')
        return -1;
    ++s;
    const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
    if (!std::isdigit(static_cast<unsigned char>(*digits)))
        return -1;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return -1;
    value = static_cast<int>(v);
    return 0;
}

int PGMWebPages::parse_client_tsi(const char* rest, char* tsi, size_t tsisz)
{
    const char* slash = rest ? std::strchr(rest, '/') : nullptr;
    if (slash == nullptr || slash == rest || static_cast<size_t>(slash - rest) >= tsisz ||
        slash - rest > 31)
        return -1;
    std::memcpy(tsi, rest, static_cast<size_t>(slash - rest));
    tsi[slash - rest] = '\0';
    return 0;
}
