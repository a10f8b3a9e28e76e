// Parameter name tables and setter kinds shared by the session records and the engine-wide names.
#ifndef PGMPARM_H
#define PGMPARM_H

#include <stddef.h>
#include <stdint.h>

#include "pgmparam.h"

// How a value is converted from text and checked before it is stored.
enum pgm_param_kind_t {
    PGM_PK_NONE = 0,   // the name is not known in this form
    PGM_PK_PORT,
    PGM_PK_NONZERO,
    PGM_PK_INTEGER,
    PGM_PK_FLAG,
    PGM_PK_ADDRESS,
    PGM_PK_TTL,
    PGM_PK_MTU,
    PGM_PK_TGSZ,
    PGM_PK_FECN,
    PGM_PK_ADMIT_CPS,
    PGM_PK_TOS,
    PGM_PK_PRIORITY,
    PGM_PK_RANGED,     // lo <= value <= hi, compared as signed
    PGM_PK_BUFFER,     // bytes, suffixes K/M/G in powers of 1024
    PGM_PK_RATE,       // bits per second, suffixes K/M/G in powers of 1000, then non-zero
    PGM_PK_LOSS_RATE,
    PGM_PK_OBSOLETE    // known name that no longer does anything: -2
};

// One row of a session record's name table. The field is addressed by
// offset and width so that one table drives set, get and listing.
struct pgm_param_row_t {
    const char* short_name;
    const char* long_name;
    uint16_t offset;        // of the field in the record
    uint8_t width;          // 1, 2 or 4 bytes
    uint8_t is_signed;      // field is a signed integer
    uint8_t int_kind;       // pgm_param_kind_t of the unsigned-integer form
    uint8_t text_kind;      // pgm_param_kind_t of the text form
    uint8_t readable;
    int32_t lo, hi;         // PGM_PK_RANGED bounds
    uint16_t mirror;        // offset of a field kept at value * 1000, or NO_MIRROR
};

const uint16_t PGM_PARAM_NO_MIRROR = 0xFFFF;

// The session tables.
const pgm_param_row_t* pgm_sparam_rows(unsigned int& count);
const pgm_param_row_t* pgm_rparam_rows(unsigned int& count);

// Finds a row by short or long name, compared without regard to case.
const pgm_param_row_t* pgm_param_find(const pgm_param_row_t* rows, unsigned int count, const char* name);

// Text conversion of a kind. 0 with `value` set, or -1 with ENOTVAL and the
// kind's message (or "Value out of range" when the text does not fit 32 bits).
int pgm_param_convert(int kind, const char* text, uint32_t& value);

// The kind's check. 0, or -1 with ENOTVAL and the kind's message.
int pgm_param_check(int kind, uint32_t value, int32_t lo = 0, int32_t hi = 0);

// Conversion helpers, exposed for the engine-wide names.
// Decimal as atoi reads it (sign, digits, stop at the first other character);
// -1 when the number does not fit in 32 bits.
int pgm_param_decimal(const char* text, uint32_t& value);
// Sizes with an optional fraction and suffix; `unit` is 1024 or 1000.
// -1 when negative or above 4294967295.
int pgm_param_size(const char* text, uint32_t unit, uint32_t& value);

// The record operations behind PGMEngine::set_param / get_param.
// 0 stored, -1 rejected (error set), -2 unknown name ("Unknown parameter").
int pgm_param_set(const pgm_param_row_t* rows, unsigned int count, void* record,
                  const char* name, uint32_t value);
int pgm_param_set(const pgm_param_row_t* rows, unsigned int count, void* record,
                  const char* name, const char* text);
int pgm_param_get(const pgm_param_row_t* rows, unsigned int count, const void* record,
                  const char* name, uint32_t& value);

#endif
