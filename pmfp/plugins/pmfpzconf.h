// pmfpz_conf_t: the sample plug-in's configuration string ("level=6 min=64").
#ifndef PMFPZCONF_H
#define PMFPZCONF_H

#include <stddef.h>

struct pmfpz_conf_t {
    int level = 6;              // deflate level 1..9; 0 stores every message
    unsigned int min_len = 32;  // shorter messages are stored, not compressed
};

// Words "name=value" separated by blanks or commas; an empty string keeps the
// defaults. 0, or -1 with why filled for an unknown word or a bad value.
int pmfpz_parse_conf(const char* text, pmfpz_conf_t* conf, char* why, size_t why_len);

#endif
