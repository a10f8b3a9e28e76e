// TAVOWebHandler request parsing: request line, headers, end of request, HTML escaping.
#include "tavowmon.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "tavodbug.h"

namespace {

const char URI_CHARS[] = "-?&_=~./:,";
const char VERSION_CHARS[] = "HTTP/1.0";
const char HEADER_VALUE_CHARS[] = "-*+=~./:, ";

bool uri_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr(URI_CHARS, c));
}

bool version_char(char c)
{
    return c != '\0' && std::strchr(VERSION_CHARS, c) != nullptr;
}

bool name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

bool value_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr(HEADER_VALUE_CHARS, c));
}

// Copies the run of characters at s..end accepted by `ok` into out (at most
// outsz - 1 of them). Returns the run's length, or -1 when it is empty or
// does not fit.
template <typename Pred>
int scan_run(const char*& s, const char* end, Pred ok, char* out, size_t outsz)
{
    size_t n = 0;
    while (s + n < end && ok(s[n]))
        ++n;
    if (n == 0 || n >= outsz)
        return -1;
    std::memcpy(out, s, n);
    out[n] = '\0';
    s += n;
    return static_cast<int>(n);
}

// METHOD SP URI SP VERSION, nothing else on the line but spaces.
int parse_request_line(const char* s, const char* end, char* uri, size_t len, http_request_info_t& info)
{
    char method[32];
    if (scan_run(s, end, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }, method,
                 sizeof method) < 0)
        return -1;
    if (s >= end || *s++ != ' ')
        return -1;
    if (scan_run(s, end, uri_char, uri, len) < 0)
        return -1;
    if (s >= end || *s++ != ' ')
        return -1;
    if (scan_run(s, end, version_char, info.http_ver, sizeof info.http_ver) < 0)
        return -1;
    while (s < end && *s == ' ')
        ++s;
    if (s != end)
        return -1;
    if (strcasecmp(method, "GET") == 0)
        info.method = TAVOWebHandler::GET;
    else if (strcasecmp(method, "POST") == 0)
        info.method = TAVOWebHandler::POST;
    return 0;
}

// "Name: value"; a line of another form is ignored (browsers send many). The
// value is cut at its first character outside the value set and at 255.
void parse_header_line(const char* s, const char* end, http_request_info_t& info)
{
    char name[64];
    if (scan_run(s, end, name_char, name, sizeof name) < 0)
        return;
    if (s >= end || *s++ != ':')
        return;
    while (s < end && *s == ' ')
        ++s;
    char value[256];
    size_t n = 0;
    while (s + n < end && n < sizeof value - 1 && value_char(s[n]))
        ++n;
    std::memcpy(value, s, n);
    value[n] = '\0';
    TAVO_TRACE(0x4, "  parse hdr <%s><%s>\n", name, value);
    if (strcasecmp(name, "Authorization") == 0)
        std::memcpy(info.auth, value, n + 1);
    else if (strcasecmp(name, "User-Agent") == 0)
        std::memcpy(info.agent, value, n + 1);
}

} // namespace

int TAVOWebHandler::parse_request(const char* req, int req_len, char* uri, int len, http_request_info_t& info)
{
    std::memset(&info, 0, sizeof info);
    if (req == nullptr || uri == nullptr || len <= 1 || req_len <= 0)
        return -1;
    const char* p = req;
    const char* end = req + req_len;
    bool first = true;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr)
            break; // a last line without its line feed is not used
        const char* eol = (nl > p && nl[-1] == '\r') ? nl - 1 : nl;
        if (first) {
            if (parse_request_line(p, eol, uri, static_cast<size_t>(len), info) < 0)
                return -1;
            first = false;
        } else if (eol == p) {
            break; // the empty line ends the headers
        } else {
            parse_header_line(p, eol, info);
        }
        p = nl + 1;
    }
    return first ? -1 : 0;
}

int TAVOWebHandler::request_complete(const char* req, int req_len)
{
    // The empty line: "\n\n" or "\n\r\n" anywhere after the request line.
    for (int i = 1; i < req_len; ++i) {
        if (req[i] != '\n')
            continue;
        if (req[i - 1] == '\n' || (i >= 2 && req[i - 1] == '\r' && req[i - 2] == '\n'))
            return 1;
    }
    return 0;
}

const char* TAVOWebHandler::html_escape(const char* text)
{
    thread_local char out[1024];
    size_t n = 0;
    for (const char* s = text ? text : ""; *s != '\0'; ++s) {
        const char* rep = nullptr;
        switch (*s) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\'': rep = "&#39;"; break;
        default: break;
        }
        size_t k = rep ? std::strlen(rep) : 1;
        if (n + k >= sizeof out)
            break;
        if (rep)
            std::memcpy(out + n, rep, k);
        else
            out[n] = *s;
        n += k;
    }
    out[n] = '\0';
    return out;
}
