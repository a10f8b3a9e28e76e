// PGMEngine::read_conffile: the engine's configuration keyword loop and its keyword handlers.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "pgmengin.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavopars.h"

namespace {

// Handler results: 0 success, -1 syntax error (the loop reports the line),
// -2 failure with the error already set.
typedef int (*keyword_fn)(PGMEngine& eng, TAVOParser& p);

// The next word; a null from a source that broke off is a failure already
// reported by the parser (-2), a null at end of input a missing value (-1).
int next_value(TAVOParser& p, const char*& w) {
    w = p.next_word();
    if (w != nullptr)
        return 0;
    return p.failed() ? -2 : -1;
}

// The engine keeps its own log, opened by init: the file name is only checked.
int logfile_parse(PGMEngine&, TAVOParser& p) {
    const char* w;
    int rc = next_value(p, w);
    if (rc < 0)
        return rc;
    TAVO_TRACE(0x4, "PGM logfile token <%s>\n", w);
    char name[256];
    if (TAVOConfParser::scan_quoted(w, TAVOConfParser::SET_FILENAME, name, sizeof(name)) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: logfile <%s>\n", name);
    return 0;
}

int logrotate_parse(PGMEngine&, TAVOParser& p) {
    const char* w;
    int rc = next_value(p, w);
    if (rc < 0)
        return rc;
    long n;
    if (TAVOConfParser::scan_int(w, 0, UINT_MAX, n) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: logrotate <%ld>\n", n);
    return 0;
}

// Applies one NAME VALUE pair of a parameter block as an engine default.
int apply_pair(PGMEngine& eng, const char* name, const char* value, int line) {
    int rc;
    {
        TAVOLockGuard guard;
        rc = eng.set_param_default(name, value);
    }
    if (rc < 0) {
        TAVO_TRACE(0x4, "PGM: set_param_default (%s, %s) unsuccessful\n", name, value);
        TAVO::instance()->errmsgf(TAVO::ECONF, "configuration variable '%s', line %d, could not be set to %s",
                                  name, line, value);
        return -2;
    }
    TAVO::instance()->logf("PGM: set_param_default(%s, %s) successful\n", name, value);
    return 0;
}

// The pairs of a `module` block, after its "{" up to the matching "}". A
// block that the input ends inside, or a name without a value, is a syntax
// error: a cut-off configuration must not pass for a complete one.
int pgm_params_parse(PGMEngine& eng, TAVOParser& p) {
    bool port_given = false;
    bool iface_given = false;
    for (;;) {
        const char* w;
        int rc = next_value(p, w);
        if (rc < 0)
            return rc;
        if (strcmp(w, "}") == 0)
            break;
        // The word buffer is reused by the next call: keep the name.
        char name[256];
        if (strlen(w) >= sizeof(name))
            return -1;
        strcpy(name, w);
        const char* value;
        rc = next_value(p, value);
        if (rc < 0)
            return rc;
        int line = p.lineno();
        TAVO_TRACE(0x4, "PGM token lineno <%d>. token <%s>, cval <%s>\n", line, name, value);
        if (strcasecmp(name, "pgm") == 0)
            continue;
        if (strcasecmp(name, "accept_port") == 0) {
            int port = atoi(value);
            if (port == 0) {
                TAVO::instance()->logf("pgm_open: bad port: cval %s port %d\n", value, port);
                TAVO::instance()->errmsgf(TAVO::ECONF,
                                          "configuration variable '%s',line %d, could not be set to %s",
                                          name, line, value);
                return -2;
            }
            port_given = true;
        } else if (strcasecmp(name, "accept_interface") == 0) {
            unsigned int addr;
            if (TAVOConfParser::scan_iface(value, addr) < 0) {
                TAVO::instance()->logf("pgm_open: bad iface: cval %s\n", value);
                TAVO::instance()->errmsgf(TAVO::ECONF,
                                          "configuration variable '%s', line %d, could not be set to %s",
                                          name, line, value);
                return -2;
            }
            iface_given = true;
        }
        rc = apply_pair(eng, name, value, line);
        if (rc < 0)
            return rc;
    }
    // Without their own pair the accept port and interface return to their
    // defaults; a failure there is only traced.
    TAVOLockGuard guard;
    if (!port_given && eng.set_param_default("accept_port", 3056u) < 0)
        TAVO_TRACE(0x8, "pgm_open: set_param_default(accept_port, %d) failed\n", 3056);
    if (!iface_given && eng.set_param_default("accept_interface", 0u) < 0)
        TAVO_TRACE(0x8, "pgm_open: set_param_default(accept_interface, %d) failed\n", 0);
    return 0;
}

int module_parse(PGMEngine& eng, TAVOParser& p) {
    const char* w;
    int rc = next_value(p, w);
    if (rc < 0)
        return rc;
    char name[256];
    char file[256];
    if (TAVOConfParser::scan_module_name(w, name, sizeof(name)) < 0)
        return -1;
    if ((rc = next_value(p, w)) < 0)
        return rc;
    if (TAVOConfParser::scan_quoted(w, TAVOConfParser::SET_FILENAME, file, sizeof(file)) < 0)
        return -1;
    if ((rc = next_value(p, w)) < 0)
        return rc;
    if (strcmp(w, "{") != 0)
        return -1;
    TAVO_TRACE(0x4, "conf: module <%s><%s>\n", name, file);
    return pgm_params_parse(eng, p);
}

int monitor_auth_parse(PGMEngine& eng, TAVOParser& p) {
    char user[256];
    char pass[256];
    const char* w;
    int rc = next_value(p, w);
    if (rc < 0)
        return rc;
    if (TAVOConfParser::scan_quoted(w, TAVOConfParser::SET_USERNAME, user, sizeof(user)) < 0)
        return -1;
    if ((rc = next_value(p, w)) < 0)
        return rc;
    if (TAVOConfParser::scan_quoted(w, TAVOConfParser::SET_PASSWORD, pass, sizeof(pass)) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: monitor_auth <%s><%s>\n", user, pass);
    TAVOLockGuard guard;
    tavo_wmon_config_t& cfg = eng.wmon_config();
    memcpy(cfg.username, user, sizeof(cfg.username));
    memcpy(cfg.password, pass, sizeof(cfg.password));
    return 0;
}

// A port outside 0..65535 is refused rather than cut to its low 16 bits,
// which would open the monitor on an unrelated port.
int monitor_port_parse(PGMEngine& eng, TAVOParser& p) {
    const char* w;
    int rc = next_value(p, w);
    if (rc < 0)
        return rc;
    long port;
    if (TAVOConfParser::scan_int(w, 0, 65535, port) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: monitor_port <%d>\n", static_cast<int>(port));
    TAVOLockGuard guard;
    eng.wmon_config().port = static_cast<unsigned short>(port);
    return 0;
}

int monitor_iface_parse(PGMEngine& eng, TAVOParser& p) {
    const char* w;
    int rc = next_value(p, w);
    if (rc < 0)
        return rc;
    unsigned int addr;
    if (TAVOConfParser::scan_iface(w, addr) < 0)
        return -1;
    TAVO_TRACE(0x4, "conf: monitor_iface <%s>\n", w);
    TAVOLockGuard guard;
    eng.wmon_config().iface = addr;
    return 0;
}

// The framework's keyword loop with the engine's own keywords: the engine
// keeps its own log, takes its parameters from `module` blocks and has its
// own web monitor; the rest (effective_username, effective_groupname) are
// the framework's. 0 at the end of input, -1 on the first error (reported once).
int parse(PGMEngine& eng, TAVOParser& p) {
    static const struct {
        const char* name;
        keyword_fn handler;
    } engine_keywords[] = {
        {"logfile", logfile_parse},
        {"logrotate", logrotate_parse},
        {"module", module_parse},
        {"monitor_auth", monitor_auth_parse},
        {"monitor_port", monitor_port_parse},
        {"monitor_iface", monitor_iface_parse},
    };
    tavo_conf_keyword_t own[sizeof engine_keywords / sizeof engine_keywords[0]];
    for (size_t i = 0; i < sizeof own / sizeof own[0]; ++i) {
        keyword_fn fn = engine_keywords[i].handler;
        own[i].name = engine_keywords[i].name;
        own[i].handler = [&eng, fn](TAVOParser& q) { return fn(eng, q); };
    }
    return TAVOConfParser::parse(p, own, sizeof own / sizeof own[0]);
}

} // namespace

int PGMEngine::read_conffile(const char* path) {
    const char* name = (path != nullptr && *path != '\0') ? path : "pgm.conf";
    TAVO_TRACE(0x4, "PGM conf: conffile <%s>\n", name);
    TAVOParser p;
    if (p.open(name) < 0) {
        std::string why = TAVO::instance()->errmsg();
        TAVO::instance()->errmsgf(TAVO::ECONF, "error opening config file %s [%s]", name, why.c_str());
        return -1;
    }
    if (parse(*this, p) < 0)
        return -1;
    TAVO_TRACE(0x4, "PGM conffile <%s> parsed successfully\n", name);
    return 0;
}
