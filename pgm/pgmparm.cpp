// Setter kinds: text conversion, checks and the record set/get operations driven by the name tables.
#include "pgmparm.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "tavo.h"

namespace {

const char* const OUT_OF_RANGE = "Value out of range";

int reject(const char* msg) {
    TAVO::instance()->errmsg(TAVO::ENOTVAL, msg);
    return -1;
}

int unknown() {
    TAVO::instance()->errmsg(TAVO::ENOTVAL, "Unknown parameter");
    return -2;
}

int obsolete(const char* name) {
    TAVO::instance()->errmsgf(TAVO::ENOTVAL, "parameter %s obseleted", name);
    return -2;
}

// The message of a kind's check, null for kinds that check nothing.
const char* kind_message(int kind) {
    switch (kind) {
    case PGM_PK_PORT: return "Invalid port";
    case PGM_PK_NONZERO: return "Invalid parameter setting";
    case PGM_PK_RATE: return "Invalid parameter setting";
    case PGM_PK_FLAG: return "Invalid flag setting";
    case PGM_PK_ADDRESS: return "Invalid address";
    case PGM_PK_TTL: return "Invalid TTL";
    case PGM_PK_MTU: return "Invalid MTU";
    case PGM_PK_TGSZ: return "Invalid TGSZ parameter setting";
    case PGM_PK_FECN: return "Invalid FEC N";
    case PGM_PK_ADMIT_CPS: return "Invalid Admit cps";
    case PGM_PK_TOS: return "Invalid IP TOS";
    case PGM_PK_PRIORITY: return "Invalid priority";
    case PGM_PK_LOSS_RATE: return "Invalid loss rate";
    default: return nullptr;
    }
}

void* field_at(void* record, uint16_t offset) {
    return static_cast<char*>(record) + offset;
}

// Stores `value` in a field of `width` bytes; -1 when it does not fit.
int store(void* field, uint8_t width, uint8_t is_signed, uint32_t value) {
    switch (width) {
    case 1:
        if (value > 0xFF)
            return -1;
        *static_cast<uint8_t*>(field) = static_cast<uint8_t>(value);
        return 0;
    case 2:
        if (value > 0xFFFF)
            return -1;
        *static_cast<uint16_t*>(field) = static_cast<uint16_t>(value);
        return 0;
    default:
        if (is_signed)
            *static_cast<int32_t*>(field) = static_cast<int32_t>(value);
        else
            *static_cast<uint32_t*>(field) = value;
        return 0;
    }
}

uint32_t load(const void* field, uint8_t width, uint8_t is_signed) {
    switch (width) {
    case 1: return *static_cast<const uint8_t*>(field);
    case 2: return *static_cast<const uint16_t*>(field);
    default:
        if (is_signed)
            return static_cast<uint32_t>(*static_cast<const int32_t*>(field));
        return *static_cast<const uint32_t*>(field);
    }
}

// Checks a value of a row and stores it, with the row's mirror field.
int apply(const pgm_param_row_t& row, int kind, void* record, const char* name, uint32_t value) {
    if (kind == PGM_PK_NONE)
        return unknown();
    if (kind == PGM_PK_OBSOLETE)
        return obsolete(name);
    if (pgm_param_check(kind, value, row.lo, row.hi) < 0)
        return -1;
    // Nothing is stored unless every field takes its value.
    if (row.mirror != PGM_PARAM_NO_MIRROR && value > 0xFFFFFFFFu / 1000)
        return reject(OUT_OF_RANGE);
    if (store(field_at(record, row.offset), row.width, row.is_signed, value) < 0)
        return reject(OUT_OF_RANGE);
    if (row.mirror != PGM_PARAM_NO_MIRROR)
        store(field_at(record, row.mirror), 4, 0, value * 1000);
    return 0;
}

} // namespace

const pgm_param_row_t* pgm_param_find(const pgm_param_row_t* rows, unsigned int count, const char* name) {
    if (name == nullptr)
        return nullptr;
    for (unsigned int i = 0; i < count; ++i) {
        if (strcasecmp(name, rows[i].short_name) == 0 || strcasecmp(name, rows[i].long_name) == 0)
            return &rows[i];
    }
    return nullptr;
}

int pgm_param_decimal(const char* text, uint32_t& value) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');
    uint64_t n = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > 0xFFFFFFFFull)
            return -1;
    }
    if (negative) {
        if (n > 0x80000000ull)
            return -1;
        value = static_cast<uint32_t>(-static_cast<int64_t>(n));
    } else {
        value = static_cast<uint32_t>(n);
    }
    return 0;
}

int pgm_param_size(const char* text, uint32_t unit, uint32_t& value) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return -1;
    if (*p == '+')
        ++p;
    // Whole part and fraction are gathered separately so that "1.5M" is exact.
    double whole = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p)
        whole = whole * 10 + (*p - '0');
    double frac = 0, scale = 1;
    if (*p == '.') {
        for (++p; isdigit(static_cast<unsigned char>(*p)); ++p) {
            if (scale < 1e15) {
                frac = frac * 10 + (*p - '0');
                scale *= 10;
            }
        }
    }
    double mult = 1;
    switch (*p) {
    case 'K': case 'k': mult = unit; break;
    case 'M': case 'm': mult = static_cast<double>(unit) * unit; break;
    case 'G': case 'g': mult = static_cast<double>(unit) * unit * unit; break;
    default: break;
    }
    double v = (whole + frac / scale) * mult;
    if (v >= 4294967296.0)
        return -1;
    value = static_cast<uint32_t>(v);
    return 0;
}

int pgm_param_convert(int kind, const char* text, uint32_t& value) {
    if (text == nullptr)
        text = "";
    switch (kind) {
    case PGM_PK_FLAG:
        if (strcasecmp(text, "0") == 0 || strcasecmp(text, "false") == 0) {
            value = 0;
            return 0;
        }
        if (strcasecmp(text, "1") == 0 || strcasecmp(text, "true") == 0) {
            value = 1;
            return 0;
        }
        return reject("Invalid flag setting");
    case PGM_PK_ADDRESS: {
        in_addr_t a = inet_addr(text);
        if (a == INADDR_NONE)
            return reject("Invalid address");
        value = ntohl(a);
        return 0;
    }
    case PGM_PK_TOS: {
        errno = 0;
        char* end = nullptr;
        long v = strtol(text, &end, 0);
        if (errno == ERANGE || v < 0 || v > 0xFFFFFFFFL)
            return reject("Invalid IP TOS");
        value = static_cast<uint32_t>(v);
        return 0;
    }
    case PGM_PK_BUFFER:
        return pgm_param_size(text, 1024, value) < 0 ? reject(OUT_OF_RANGE) : 0;
    case PGM_PK_RATE:
        return pgm_param_size(text, 1000, value) < 0 ? reject(OUT_OF_RANGE) : 0;
    default:
        return pgm_param_decimal(text, value) < 0 ? reject(OUT_OF_RANGE) : 0;
    }
}

int pgm_param_check(int kind, uint32_t value, int32_t lo, int32_t hi) {
    const int32_t sv = static_cast<int32_t>(value);
    bool ok = true;
    switch (kind) {
    case PGM_PK_PORT: ok = value < 65536; break;
    case PGM_PK_NONZERO:
    case PGM_PK_RATE: ok = value != 0; break;
    case PGM_PK_FLAG: ok = value <= 1; break;
    case PGM_PK_ADDRESS: ok = value != 0xFFFFFFFFu; break;
    case PGM_PK_TTL: ok = value < 256; break;
    case PGM_PK_MTU: ok = value >= 1 && value <= 1420; break;
    case PGM_PK_TGSZ: ok = TAVO::valid_tgsz(value, 0) != 0; break;
    case PGM_PK_FECN: ok = value >= 1 && value <= 256; break;
    case PGM_PK_ADMIT_CPS: ok = value >= 1 && value <= 1000; break;
    case PGM_PK_TOS: ok = value < 256; break;
    case PGM_PK_PRIORITY: ok = sv >= -5 && sv <= 5; break;
    case PGM_PK_LOSS_RATE: ok = value <= 100; break;
    case PGM_PK_RANGED:
        if (sv < lo || sv > hi) {
            TAVO::instance()->errmsgf(TAVO::ENOTVAL, "Value must be between %d and %d", lo, hi);
            return -1;
        }
        return 0;
    default: break;
    }
    return ok ? 0 : reject(kind_message(kind));
}

int pgm_param_set(const pgm_param_row_t* rows, unsigned int count, void* record,
                  const char* name, uint32_t value) {
    const pgm_param_row_t* row = pgm_param_find(rows, count, name);
    if (row == nullptr)
        return unknown();
    return apply(*row, row->int_kind, record, name, value);
}

int pgm_param_set(const pgm_param_row_t* rows, unsigned int count, void* record,
                  const char* name, const char* text) {
    const pgm_param_row_t* row = pgm_param_find(rows, count, name);
    if (row == nullptr)
        return unknown();
    const int kind = row->text_kind;
    if (kind == PGM_PK_NONE || kind == PGM_PK_OBSOLETE)
        return apply(*row, kind, record, name, 0);
    uint32_t value = 0;
    if (pgm_param_convert(kind, text, value) < 0)
        return -1;
    return apply(*row, kind, record, name, value);
}

int pgm_param_get(const pgm_param_row_t* rows, unsigned int count, const void* record,
                  const char* name, uint32_t& value) {
    const pgm_param_row_t* row = pgm_param_find(rows, count, name);
    if (row == nullptr)
        return unknown();
    if (row->int_kind == PGM_PK_OBSOLETE)
        return obsolete(name);
    if (!row->readable)
        return unknown();
    value = load(static_cast<const char*>(record) + row->offset, row->width, row->is_signed);
    return 0;
}

// The class operations on session records: one table per record type.

#include "pgmengin.h"

namespace {

template <typename Record> struct param_table;
template <> struct param_table<pgm_sparams_t> {
    static const pgm_param_row_t* rows(unsigned int& n) { return pgm_sparam_rows(n); }
};
template <> struct param_table<pgm_rparams_t> {
    static const pgm_param_row_t* rows(unsigned int& n) { return pgm_rparam_rows(n); }
};

template <typename Record, typename Value>
int set_in(Record& params, const char* name, Value value) {
    unsigned int n = 0;
    const pgm_param_row_t* rows = param_table<Record>::rows(n);
    return pgm_param_set(rows, n, &params, name, value);
}

template <typename Record>
int get_from(const Record& params, const char* name, unsigned int& value) {
    unsigned int n = 0;
    const pgm_param_row_t* rows = param_table<Record>::rows(n);
    uint32_t v = 0;
    int rc = pgm_param_get(rows, n, &params, name, v);
    if (rc == 0)
        value = v;
    return rc;
}

} // namespace

int PGMEngine::set_param(pgm_sparams_t& params, const char* name, unsigned int value) {
    return set_in(params, name, static_cast<uint32_t>(value));
}

int PGMEngine::set_param(pgm_sparams_t& params, const char* name, const char* value) {
    return set_in(params, name, value);
}

int PGMEngine::get_param(const pgm_sparams_t& params, const char* name, unsigned int& value) {
    return get_from(params, name, value);
}

int PGMEngine::set_param(pgm_rparams_t& params, const char* name, unsigned int value) {
    return set_in(params, name, static_cast<uint32_t>(value));
}

int PGMEngine::set_param(pgm_rparams_t& params, const char* name, const char* value) {
    return set_in(params, name, value);
}

int PGMEngine::get_param(const pgm_rparams_t& params, const char* name, unsigned int& value) {
    return get_from(params, name, value);
}
