// TAVOCfgStrm and TAVOCfgFileStrm: the source base, the local file source and URL parsing.
#include "cfgstrm.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "tavo.h"
#include "tavodbug.h"

unsigned int TAVOCfgStrm::s_read_wait_ms = 10000;

TAVOCfgStrm::TAVOCfgStrm(const char* url) : m_read_failed(0)
{
    TAVO::snprintf(m_url, sizeof m_url, "%s", url ? url : "");
}

TAVOCfgStrm::~TAVOCfgStrm() {}

int TAVOCfgStrm::open()
{
    return -1;
}

char* TAVOCfgStrm::strm_gets(char*, int)
{
    return nullptr;
}

int TAVOCfgStrm::strm_read(void*, unsigned int)
{
    return 0;
}

void TAVOCfgStrm::read_failure(const char* format, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, format);
    TAVO::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    TAVO::instance()->errmsg(TAVO::ECONF, text);
    m_read_failed = 1;
}

char* TAVOCfgChunkStrm::strm_gets(char* str, int size)
{
    if (m_read_failed || size <= 0)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        if (m_buff_len == 0) {
            if (m_eof || refill_buffer() < 0)
                break;
            if (m_buff_len == 0)
                continue;  // an empty chunk: the end (m_eof now set) or a repeat
        }
        char c = *m_fp++;
        --m_buff_len;
        str[n++] = c;
        if (c == '\n')
            break;
    }
    if (m_read_failed || n == 0)
        return nullptr;
    str[n] = '\0';
    return str;
}

TAVOCfgFileStrm::TAVOCfgFileStrm(const char* url) : TAVOCfgStrm(url), m_fptr(nullptr) {}

TAVOCfgFileStrm::~TAVOCfgFileStrm()
{
    if (m_fptr)
        std::fclose(m_fptr);
}

int TAVOCfgFileStrm::open()
{
    const char* name = m_url;
    if (std::strncmp(name, "file://", 7) == 0)
        name += 7;
    TAVO_TRACE(0x4, "CfgFileStrm: opening <%s>\n", name);
    m_fptr = std::fopen(name, "r");
    if (!m_fptr) {
        TAVO::instance()->errmsg(TAVO::ECONF, std::strerror(errno));
        return -1;
    }
    return 0;
}

char* TAVOCfgFileStrm::strm_gets(char* str, int size)
{
    if (!m_fptr || m_read_failed)
        return nullptr;
    char* line = std::fgets(str, size, m_fptr);
    if (!line && std::ferror(m_fptr))
        read_failure("read error: %s", std::strerror(errno));
    return line;
}

int TAVOCfgFileStrm::strm_read(void* buf, unsigned int nbytes)
{
    if (!m_fptr)
        return 0;
    return static_cast<int>(std::fread(buf, nbytes, 1, m_fptr));
}

namespace {

bool host_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// A path goes into a request line: no spaces or control characters.
bool path_char(char c)
{
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
}

int malformed()
{
    TAVO::instance()->errmsg(TAVO::ECONF, "malformed URL");
    return -1;
}

int resolve(const char* host, unsigned int& addr)
{
    bool dotted = std::strspn(host, "0123456789.") == std::strlen(host);
    if (dotted) {
        in_addr a;
        if (inet_pton(AF_INET, host, &a) == 1) {
            addr = ntohl(a.s_addr);
            return 0;
        }
    } else {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
            freeaddrinfo(res);
            return 0;
        }
    }
    TAVO::instance()->errmsgf(TAVO::ECONF, "could not resolve %s", host);
    return -1;
}

} // namespace

int tavo_cfg_parse_url(const char* url, const char* prefix, unsigned short default_port,
                       tavo_cfg_url_t& out)
{
    size_t plen = std::strlen(prefix);
    if (std::strncmp(url, prefix, plen) != 0)
        return malformed();
    const char* p = url + plen;
    size_t hlen = 0;
    while (host_char(p[hlen]))
        ++hlen;
    if (hlen == 0 || hlen >= sizeof out.host || (p[hlen] != ':' && p[hlen] != '/'))
        return malformed();
    std::memcpy(out.host, p, hlen);
    out.host[hlen] = '\0';
    p += hlen;

    out.port = default_port;
    if (*p == ':') {
        ++p;
        unsigned long port = 0;
        size_t digits = 0;
        while (std::isdigit(static_cast<unsigned char>(p[digits])) && digits < 6)
            port = port * 10 + static_cast<unsigned long>(p[digits++] - '0');
        if (digits == 0 || p[digits] != '/' || port == 0 || port > 65535)
            return malformed();
        out.port = static_cast<unsigned short>(port);
        p += digits;
    }

    size_t len = std::strlen(p);
    if (len >= sizeof out.path)
        return malformed();
    for (size_t i = 0; i < len; ++i)
        if (!path_char(p[i]))
            return malformed();
    std::memcpy(out.path, p, len + 1);
    return resolve(out.host, out.addr);
}
