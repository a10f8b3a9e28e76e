// pmfpz_parse_conf: reads the sample plug-in's configuration words.
#include "pmfpzconf.h"

#include <stdio.h>
#include <string.h>

namespace {

// A decimal number in [lo, hi] spelled by exactly the len bytes at p.
bool number(const char* p, size_t len, unsigned long lo, unsigned long hi, unsigned long* v) {
    if (len == 0 || len > 9)
        return false;
    unsigned long n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(p[i] - '0');
    }
    *v = n;
    return n >= lo && n <= hi;
}

int word(const char* w, size_t len, pmfpz_conf_t* conf, char* why, size_t why_len) {
    const char* eq = static_cast<const char*>(memchr(w, '=', len));
    size_t name_len = eq != nullptr ? static_cast<size_t>(eq - w) : len;
    const char* val = eq != nullptr ? eq + 1 : w + len;
    size_t val_len = len - name_len - (eq != nullptr ? 1 : 0);
    unsigned long v = 0;
    if (name_len == 5 && strncmp(w, "level", 5) == 0) {
        if (number(val, val_len, 0, 9, &v)) {
            conf->level = static_cast<int>(v);
            return 0;
        }
    } else if (name_len == 3 && strncmp(w, "min", 3) == 0) {
        if (number(val, val_len, 0, 65535, &v)) {
            conf->min_len = static_cast<unsigned int>(v);
            return 0;
        }
    } else {
        snprintf(why, why_len, "unknown option [%.*s] (known: level=0..9, min=0..65535)",
                 static_cast<int>(len > 64 ? 64 : len), w);
        return -1;
    }
    snprintf(why, why_len, "bad value in [%.*s]", static_cast<int>(len > 64 ? 64 : len), w);
    return -1;
}

} // namespace

int pmfpz_parse_conf(const char* text, pmfpz_conf_t* conf, char* why, size_t why_len) {
    *conf = pmfpz_conf_t();
    if (text == nullptr)
        return 0;
    const char* seps = " \t,";
    for (const char* p = text; *p != 0;) {
        p += strspn(p, seps);
        size_t len = strcspn(p, seps);
        if (len > 0 && word(p, len, conf, why, why_len) < 0)
            return -1;
        p += len;
    }
    return 0;
}
