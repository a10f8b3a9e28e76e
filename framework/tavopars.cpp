// TAVOParser, TAVOConfParser and TAVO::read_conffile: the configuration word syntax and common keywords.
#include "tavopars.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cfghttp.h"
#include "cfgstrm.h"
#include "cfgtftp.h"
#include "tavo.h"
#include "tavodbug.h"

// ---------------------------------------------------------------- TAVOParser

TAVOParser::TAVOParser() : m_strm(nullptr), m_ptr(nullptr), m_lineno(0), m_failed(0)
{
    m_buf[0] = '\0';
}

TAVOParser::~TAVOParser()
{
    delete m_strm;
}

const char* TAVOParser::source() const
{
    return m_strm ? m_strm->url() : "";
}

int TAVOParser::open(const char* file)
{
    if (!file)
        file = "";
    delete m_strm;
    m_strm = nullptr;
    m_ptr = nullptr;
    m_lineno = 0;
    m_failed = 0;

    if (std::strncmp(file, "http://", 7) == 0)
        m_strm = new (std::nothrow) TAVOCfgHTTPStrm(file);
    else if (std::strncmp(file, "tftp://", 7) == 0)
        m_strm = new (std::nothrow) TAVOCfgTFTPStrm(file);
    else
        m_strm = new (std::nothrow) TAVOCfgFileStrm(file);
    if (!m_strm) {
        TAVO::instance()->errmsg(TAVO::EMEM, "TAVOCfgStrm");
        return -1;
    }
    return m_strm->open();
}

int TAVOParser::is_quoted(const char* str)
{
    if (!str)
        return 0;
    size_t n = std::strlen(str);
    return n >= 2 && str[0] == '"' && str[n - 1] == '"';
}

int TAVOParser::read_line()
{
    m_ptr = nullptr;
    if (!m_strm || m_failed)
        return m_failed ? -1 : 0;
    char* line = m_strm->strm_gets(m_buf, sizeof m_buf);
    if (!m_strm->read_failed() && line) {
        ++m_lineno;
        size_t n = std::strlen(m_buf);
        if (n == sizeof m_buf - 1 && m_buf[n - 1] != '\n') {
            // The buffer is full without a line end: it is fine only when the
            // line ends right here (end of input or a line feed next).
            char extra[2];
            char* more = m_strm->strm_gets(extra, sizeof extra);
            if (!m_strm->read_failed() && more && extra[0] != '\n') {
                TAVO::instance()->errmsgf(TAVO::EPARSE,
                                          "error in parsing config file, line %d: "
                                          "line longer than %d characters",
                                          m_lineno, static_cast<int>(sizeof m_buf - 1));
                m_failed = 1;
                return -1;
            }
        }
    }
    if (m_strm->read_failed()) {
        // A source that broke off must not pass for a complete configuration.
        std::string why = TAVO::instance()->errmsg();
        TAVO::instance()->errmsgf(TAVO::ECONF, "error reading config file %s after line %d [%s]",
                                  m_strm->url(), m_lineno, why.c_str());
        m_failed = 1;
        return -1;
    }
    if (!line)
        return 0;
    m_ptr = m_buf;
    return 1;
}

namespace {

bool word_sep(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

int TAVOParser::parse_keywords(const std::function<int(const char* word)>& handle)
{
    for (;;) {
        const char* w = next_word();
        if (!w)
            return failed() ? -1 : 0;
        const int rc = handle(w);
        if (rc == -2 || failed())
            return -1;
        if (rc == -1) {
            TAVO::instance()->errmsgf(TAVO::EPARSE, "error in parsing config file, line %d", lineno());
            return -1;
        }
    }
}

char* TAVOParser::next_word()
{
    // Invariant: m_buf holds one NUL-terminated line and m_ptr points into it
    // at or before its terminator, so no scan below passes the terminator.
    for (;;) {
        if (m_failed)
            return nullptr;
        if (!m_ptr || !*m_ptr) {
            if (read_line() <= 0)
                return nullptr;
        }
        char* s = m_ptr;
        while (*s == ' ' || *s == '\t' || *s == '\r')
            ++s;
        if (*s == '\0' || *s == '\n' || *s == '#') {
            m_ptr = nullptr;
            continue;
        }
        char* e = s;
        if (*s == '"') {
            ++e;
            while (*e && *e != '"' && *e != '\n')
                ++e;
            if (*e == '"') {
                ++e;
                if (*e == '#') {
                    // A comment right after the closing quote.
                    *e = '\0';
                    m_ptr = e;
                    return s;
                }
            } else if (e - s > 1 && e[-1] == '\r') {
                // Unterminated: the word runs to the end of the line, without
                // the line's ending.
                --e;
            }
        }
        // An unquoted word, or text glued to a closing quote, runs to the
        // next separator.
        while (*e && !word_sep(*e))
            ++e;
        if (*e) {
            *e = '\0';
            m_ptr = e + 1;
        } else {
            m_ptr = e;
        }
        return s;
    }
}

// ------------------------------------------------------------ TAVOConfParser

namespace {

std::vector<tavo_conf_module_t>& module_list()
{
    static std::vector<tavo_conf_module_t> list;
    return list;
}

tavo_modload_fn g_modload = nullptr;
long g_pending_logrotate = -1;

bool in_set(int set, char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u))
        return true;
    switch (set) {
    case TAVOConfParser::SET_FILENAME:
        // The underscore is accepted too: a name like "app_pgm.log" must not
        // silently open "app".
        return std::strchr("-./:\\ _", c) != nullptr && c != '\0';
    case TAVOConfParser::SET_USERNAME:
        return c == '_';
    case TAVOConfParser::SET_PASSWORD:
        return std::strchr("-_+!@#$%^&*", c) != nullptr && c != '\0';
    }
    return false;
}

} // namespace

int TAVOConfParser::scan_quoted(const char* word, int set, char* out, size_t outsz)
{
    if (!word || !TAVOParser::is_quoted(word) || outsz == 0)
        return -1;
    const char* s = word + 1;
    const char* end = word + std::strlen(word) - 1;
    size_t n = 0;
    while (s + n < end && in_set(set, s[n]))
        ++n;
    if (n == 0 || n >= outsz)
        return -1;
    std::memcpy(out, s, n);
    out[n] = '\0';
    return 0;
}

int TAVOConfParser::scan_int(const char* word, long lo, long hi, long& value)
{
    if (!word || !*word)
        return -1;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(word, &end, 10);
    if (errno || *end || std::isspace(static_cast<unsigned char>(*word)) || v < lo || v > hi)
        return -1;
    value = v;
    return 0;
}

int TAVOConfParser::scan_iface(const char* word, unsigned int& addr)
{
    in_addr a;
    if (!word || inet_pton(AF_INET, word, &a) != 1)
        return -1;
    unsigned int h = ntohl(a.s_addr);
    if (h == 0xffffffffu)
        return -1;
    addr = h;
    return 0;
}

int TAVOConfParser::scan_module_name(const char* word, char* out, size_t outsz)
{
    if (!word)
        return -1;
    size_t n = std::strlen(word);
    if (n == 0 || n >= outsz)
        return -1;
    for (size_t i = 0; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(word[i])) && word[i] != '_')
            return -1;
    std::memcpy(out, word, n + 1);
    return 0;
}

int TAVOConfParser::parse(TAVOParser& p)
{
    return parse(p, nullptr, 0);
}

int TAVOConfParser::parse(TAVOParser& p, const tavo_conf_keyword_t* own, size_t n)
{
    struct keyword {
        const char* name;
        int (*handler)(TAVOParser&);
    };
    static const keyword keywords[] = {
        {"logfile", logfile_parse},
        {"logrotate", logrotate_parse},
        {"module", module_parse},
        {"monitor_auth", monitor_auth_parse},
        {"monitor_port", monitor_port_parse},
        {"monitor_iface", monitor_iface_parse},
        {"effective_username", effective_uname_parse},
        {"effective_groupname", effective_gname_parse},
    };
    // Keywords are compared exactly.
    return p.parse_keywords([&p, own, n](const char* w) {
        for (size_t i = 0; i < n; ++i)
            if (std::strcmp(w, own[i].name) == 0)
                return own[i].handler(p);
        for (const keyword& k : keywords)
            if (std::strcmp(w, k.name) == 0)
                return k.handler(p);
        return -1;
    });
}

int TAVOConfParser::logfile_parse(TAVOParser& p)
{
    const char* w = p.next_word();
    if (!w)
        return -1;
    TAVO_TRACE(0x4, "logfile token <%s>\n", w);
    char name[256];
    if (scan_quoted(w, SET_FILENAME, name, sizeof name) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: logfile <%s>\n", name);
    TAVOLockGuard guard;
    TAVO* t = TAVO::instance();
    if (t->open_logfile(name) < 0)
        return -2;
    if (g_pending_logrotate >= 0) {
        unsigned int limit = static_cast<unsigned int>(g_pending_logrotate);
        g_pending_logrotate = -1;
        if (t->logmgr().rotate_max_sz(limit) < 0) {
            t->errmsg(TAVO::ECONF, "could not schedule the log size check");
            return -2;
        }
    }
    return 0;
}

int TAVOConfParser::logrotate_parse(TAVOParser& p)
{
    long n;
    if (scan_int(p.next_word(), 0, UINT_MAX, n) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: logrotate <%d>\n", static_cast<int>(n));
    TAVOLockGuard guard;
    TAVOLogManager& mgr = TAVO::instance()->logmgr();
    if (mgr.conf() != TAVOLogManager::FILES)
        return 0;
    if (mgr.loghandle() < 0) {
        // No file yet: starting a size check now would watch nothing, and
        // opening the file later would start a second one.
        g_pending_logrotate = n;
        return 0;
    }
    if (mgr.rotate_max_sz(static_cast<unsigned int>(n)) < 0) {
        TAVO::instance()->errmsg(TAVO::ECONF, "could not schedule the log size check");
        return -2;
    }
    return 0;
}

int TAVOConfParser::module_parse(TAVOParser& p)
{
    tavo_conf_module_t mod;
    if (scan_module_name(p.next_word(), mod.name, sizeof mod.name) < 0)
        return -1;
    if (scan_quoted(p.next_word(), SET_FILENAME, mod.file, sizeof mod.file) < 0)
        return -1;
    const char* brace = p.next_word();
    if (!brace || std::strcmp(brace, "{") != 0)
        return -1;
    mod.lineno = p.lineno();
    TAVO_TRACE(0x4, "conf: module <%s><%s>\n", mod.name, mod.file);
    module_list().push_back(mod);
    if (g_modload)
        return g_modload(mod.name, mod.file, p);
    return TAVO::instance()->modload(mod.name, mod.file, p);
}

int TAVOConfParser::monitor_auth_parse(TAVOParser& p)
{
    char user[256];
    char pass[256];
    if (scan_quoted(p.next_word(), SET_USERNAME, user, sizeof user) < 0)
        return -1;
    if (scan_quoted(p.next_word(), SET_PASSWORD, pass, sizeof pass) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: monitor_auth <%s><%s>\n", user, pass);
    TAVOLockGuard guard;
    tavo_wmon_config_t& cfg = TAVO::instance()->wmon_config();
    std::memcpy(cfg.username, user, sizeof cfg.username);
    std::memcpy(cfg.password, pass, sizeof cfg.password);
    return 0;
}

int TAVOConfParser::monitor_port_parse(TAVOParser& p)
{
    long port;
    if (scan_int(p.next_word(), 0, 65535, port) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: monitor_port <%d>\n", static_cast<int>(port));
    TAVOLockGuard guard;
    TAVO::instance()->wmon_config().port = static_cast<unsigned short>(port);
    return 0;
}

int TAVOConfParser::monitor_iface_parse(TAVOParser& p)
{
    const char* w = p.next_word();
    unsigned int addr;
    if (scan_iface(w, addr) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: monitor_iface <%s>\n", w);
    TAVOLockGuard guard;
    TAVO::instance()->wmon_config().iface = addr;
    return 0;
}

// User and group changes do not apply on this platform: the word is read so
// that shared configurations still parse.
int TAVOConfParser::effective_uname_parse(TAVOParser& p)
{
    return p.next_word() ? 0 : -1;
}

int TAVOConfParser::effective_gname_parse(TAVOParser& p)
{
    return p.next_word() ? 0 : -1;
}

void TAVOConfParser::module_loader(tavo_modload_fn fn)
{
    g_modload = fn;
}

int TAVOConfParser::module_count()
{
    return static_cast<int>(module_list().size());
}

const tavo_conf_module_t* TAVOConfParser::module_at(int i)
{
    if (i < 0 || i >= module_count())
        return nullptr;
    return &module_list()[static_cast<size_t>(i)];
}

void TAVOConfParser::clear_modules()
{
    module_list().clear();
}

long TAVOConfParser::pending_logrotate()
{
    return g_pending_logrotate;
}

// ------------------------------------------------------- TAVO::read_conffile

int TAVO::read_conffile(const char* filename)
{
    const char* name = (filename && *filename) ? filename : "pgm.conf";
    TAVO_TRACE(0x4, "conf: conffile <%s>\n", name);
    TAVOParser p;
    if (p.open(name) < 0) {
        std::string why = errmsg();
        errmsgf(ECONF, "error opening config file %s [%s]", name, why.c_str());
        return -1;
    }
    if (TAVOConfParser::parse(p) < 0)
        return -1;
    TAVO_TRACE(0x4, "conffile parsed successfully\n");
    return 0;
}
