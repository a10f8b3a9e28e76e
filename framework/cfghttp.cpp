// TAVOCfgHTTPStrm: request, response head, redirects and body reading of the HTTP configuration source.
#include "cfghttp.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "tavo.h"
#include "tavodbug.h"

namespace {

const char* const kVersion = "3.1.0";

timeval wait_tv()
{
    unsigned int ms = TAVOCfgStrm::read_wait_ms();
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

int fail(const char* text)
{
    TAVO::instance()->errmsg(TAVO::ECONF, text);
    return -1;
}

// Turns the socket error just recorded into a configuration error.
int fail_with_current()
{
    std::string why = TAVO::instance()->errmsg();
    return fail(why.c_str());
}

// Characters a URL may hold (RFC 3986: unreserved, reserved and '%').
bool url_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr);
}

// Header values other than the Location keep the characters of this set.
bool value_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("-*+=~./:, ", c) != nullptr);
}

void copy_field(char* dst, size_t dstsz, const char* value, bool (*keep)(char))
{
    size_t n = 0;
    while (n + 1 < dstsz && value[n] && keep(value[n])) {
        dst[n] = value[n];
        ++n;
    }
    dst[n] = '\0';
}

bool connection_lost(int err)
{
    return err == ECONNRESET || err == ECONNABORTED || err == EPIPE || err == ENOTCONN ||
           err == ESHUTDOWN || err == ETIMEDOUT;
}

} // namespace

TAVOCfgHTTPStrm::TAVOCfgHTTPStrm(const char* url)
    : TAVOCfgChunkStrm(url), m_body_len(0)
{
    std::memset(&m_info, 0, sizeof m_info);
    m_info.content_length = -1;
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOCfgHTTPStrm", static_cast<void*>(this));
}

TAVOCfgHTTPStrm::~TAVOCfgHTTPStrm()
{
    m_sock.close();
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOCfgHTTPStrm", static_cast<void*>(this));
}

int TAVOCfgHTTPStrm::open()
{
    int redirects = 0;
    for (;;) {
        if (send_request() < 0 || read_head() < 0)
            return -1;
        if (m_info.code == 200) {
            m_body_len = m_buff_len;
            return 0;
        }
        if (m_info.code < 300 || m_info.code > 399) {
            TAVO::instance()->errmsgf(TAVO::ECONF, "server returned HTTP code %d", m_info.code);
            return -1;
        }
        if (++redirects > MAX_REDIRECTS) {
            TAVO::instance()->errmsgf(TAVO::ECONF, "URL redirected too many times(%d)", redirects);
            return -1;
        }
        if (!m_info.location[0])
            return fail("URL redirect, but no Location header");
        char target[sizeof m_url];
        if (resolve_location(m_url, m_info.location, target, sizeof target) < 0) {
            TAVO::instance()->errmsgf(TAVO::ECONF, "malformed URL in redirect <%s>",
                                      m_info.location);
            return -1;
        }
        std::memcpy(m_url, target, sizeof m_url);
        TAVO_TRACE(0x4, " CfgHTTPStrm: URL redirect to <%s>\n", m_url);
    }
}

int TAVOCfgHTTPStrm::send_request()
{
    tavo_cfg_url_t u;
    if (tavo_cfg_parse_url(m_url, "http://", 80, u) < 0)
        return -1;
    TAVO_TRACE(0x4, "CfgHTTPStrm: %s %d [%s]\n", u.host, static_cast<int>(u.port), u.path);

    // A redirect starts over on a new connection.
    m_sock.close();
    m_buff_len = 0;
    m_fp = m_buff;
    m_eof = 0;
    if (m_sock.open(u.addr, u.port) < 0)
        return fail_with_current();

    char req[1024];
    int len;
    if (u.port == 80)
        len = std::snprintf(req, sizeof req, "GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Brenvo/%s\r\n\r\n",
                            u.path, u.host, kVersion);
    else
        len = std::snprintf(req, sizeof req,
                            "GET %s HTTP/1.0\r\nHost: %s:%d\r\nUser-Agent: Brenvo/%s\r\n\r\n", u.path,
                            u.host, static_cast<int>(u.port), kVersion);
    if (len <= 0 || len >= static_cast<int>(sizeof req))
        return fail("malformed URL");

    // The first wait also covers the connection being made.
    for (int sent = 0; sent < len;) {
        timeval tv = wait_tv();
        int n = m_sock.blocking_send(req + sent, len - sent, &tv, 0);
        if (n == -2)
            return fail("timed out waiting for connection");
        if (n < 0)
            return fail_with_current();
        sent += n;
    }
    return 0;
}

int TAVOCfgHTTPStrm::read_head()
{
    std::memset(&m_info, 0, sizeof m_info);
    m_info.content_length = -1;
    // Lines longer than the buffer cannot be any header we use; they are
    // dropped whole rather than parsed cut.
    char line[512];
    size_t llen = 0;
    bool overlong = false;
    for (;;) {
        char chunk[256];
        timeval tv = wait_tv();
        int n = m_sock.blocking_recv(chunk, sizeof chunk, &tv, 0);
        if (n == -2)
            return fail("timed out waiting for response");
        if (n < 0)
            return fail_with_current();
        if (n == 0)
            return fail("disconnected waiting for response");
        for (int i = 0; i < n; ++i) {
            char c = chunk[i];
            if (c != '\n') {
                if (llen + 1 < sizeof line)
                    line[llen++] = c;
                else
                    overlong = true;
                continue;
            }
            line[llen] = '\0';
            if (llen == 0 || line[0] == '\r') {
                // End of the head (CR LF or a bare LF); the rest of this
                // read is the start of the body.
                m_buff_len = n - i - 1;
                std::memcpy(m_buff, chunk + i + 1, static_cast<size_t>(m_buff_len));
                m_fp = m_buff;
                return 0;
            }
            if (!overlong)
                parse_head_line(line);
            llen = 0;
            overlong = false;
        }
    }
}

void TAVOCfgHTTPStrm::parse_head_line(char* line)
{
    size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' ' || line[len - 1] == '\t'))
        line[--len] = '\0';

    char ver[81];
    char phrase[81] = "";
    int code = 0;
    if (std::strncmp(line, "HTTP/", 5) == 0 &&
        std::sscanf(line, "%80[HTTP/1.0] %d %80[ 0-9A-Za-z]", ver, &code, phrase) >= 2) {
        std::memcpy(m_info.http_ver, ver, sizeof ver);
        m_info.code = code;
        std::memcpy(m_info.phrase, phrase, sizeof phrase);
        TAVO_TRACE(0x4, "  CfgHTTPStrm: parse status <%s>:%d:<%s>\n", ver, code, phrase);
        return;
    }

    char name[81];
    size_t nlen = 0;
    while (nlen < 80 && (std::isalnum(static_cast<unsigned char>(line[nlen])) || line[nlen] == '-')) {
        name[nlen] = line[nlen];
        ++nlen;
    }
    if (nlen == 0 || line[nlen] != ':')
        return;
    name[nlen] = '\0';
    const char* value = line + nlen + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    TAVO_TRACE(0x4, "  CfgHTTPStrm: parse hdr <%s><%s>\n", name, value);

    struct field {
        const char* name;
        char* dst;
        size_t size;
    };
    const field fields[] = {
        {"Content-Type", m_info.content_type, sizeof m_info.content_type},
        {"Content-Encoding", m_info.content_encoding, sizeof m_info.content_encoding},
        {"Date", m_info.date, sizeof m_info.date},
        {"Expires", m_info.expires, sizeof m_info.expires},
        {"Last-Modified", m_info.last_modified, sizeof m_info.last_modified},
        {"Server", m_info.server, sizeof m_info.server},
    };
    if (strcasecmp(name, "Location") == 0) {
        // Kept whole: a cut URL would redirect somewhere else.
        if (std::strlen(value) < sizeof m_info.location)
            std::memcpy(m_info.location, value, std::strlen(value) + 1);
        else
            std::snprintf(m_info.location, sizeof m_info.location, "%s", "<too long>");
        return;
    }
    if (strcasecmp(name, "Content-Length") == 0) {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(value, &end, 10);
        m_info.content_length = (errno || end == value || v < 0 || v > 0x7fffffff) ? -1 : static_cast<int>(v);
        return;
    }
    for (const field& f : fields) {
        if (strcasecmp(name, f.name) == 0) {
            copy_field(f.dst, f.size, value, value_char);
            return;
        }
    }
}

int TAVOCfgHTTPStrm::resolve_location(const char* base, const char* location, char* out,
                                      size_t outsz)
{
    std::string loc;
    for (const char* p = location; *p && *p != '#'; ++p) {
        if (!url_char(*p))
            return -1;
        loc += *p;
    }
    if (loc.empty())
        return -1;

    std::string result;
    if (loc.compare(0, 7, "http://") == 0) {
        result = loc;
    } else if (loc.compare(0, 2, "//") == 0) {
        result = "http:" + loc;
    } else {
        size_t colon = loc.find(':');
        if (colon != std::string::npos && loc.find_first_of("/?") > colon)
            return -1;  // another scheme (https:, ftp:): not something we can fetch
        std::string b = base;
        if (b.compare(0, 7, "http://") != 0)
            return -1;
        size_t slash = b.find('/', 7);
        std::string origin = b.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : b.substr(slash);
        path = path.substr(0, path.find('?'));
        if (loc[0] == '/')
            result = origin + loc;
        else if (loc[0] == '?')
            result = origin + path + loc;
        else
            result = origin + path.substr(0, path.rfind('/') + 1) + loc;
    }
    if (result.size() >= outsz)
        return -1;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

int TAVOCfgHTTPStrm::refill_buffer()
{
    timeval tv = wait_tv();
    errno = 0;
    int n = m_sock.blocking_recv(m_buff, sizeof m_buff, &tv, 0);
    int err = errno;
    if (n == -2) {
        read_failure("timed out waiting for response");
        return -1;
    }
    if (n < 0) {
        read_failure("%s", TAVO::instance()->errmsg());
        return -1;
    }
    if (n == 0) {
        // The socket wrapper reports a lost connection as an end of stream;
        // errno tells the two apart.
        if (connection_lost(err)) {
            read_failure("connection lost after %ld bytes of the document", m_body_len);
            return -1;
        }
        if (m_info.content_length >= 0 && m_body_len < m_info.content_length) {
            read_failure("document truncated: %ld of %d bytes received", m_body_len,
                         m_info.content_length);
            return -1;
        }
        TAVO_TRACE(0x4, "CfgHTTPStrm: end of document, %ld bytes\n", m_body_len);
        m_eof = 1;
        return 0;
    }
    m_buff_len = n;
    m_fp = m_buff;
    m_body_len += n;
    return n;
}
