// Shared pieces of the PGM MIB handlers: object kinds, row lookup in index order, value return and the set phases.
#ifndef SNMPMISC_H
#define SNMPMISC_H

#include <sys/time.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "snmplib.h"

// What an object shows and how it is written.
enum snmp_kind_t {
    SK_SAVE,      // save_defaults_state (INTEGER)
    SK_TICKS,     // time since last_update_time (TimeTicks)
    SK_UPDATED,   // updated_since_last_save (INTEGER)
    SK_COUNT,     // number of sessions of the group (Gauge32)
    SK_GAUGE,     // parameter as Gauge32
    SK_TTL,       // parameter as Gauge32, writes 1..255
    SK_FLAG,      // parameter 1 -> 1, 0 -> 2; writes 1 or 2 (anything else fails a read)
    SK_ADV,       // like SK_FLAG, but another stored value reads 4
    SK_ORDER,     // parameter 0 -> 1, non-zero -> 2; writes 1 or 2
    SK_FECVAR,    // parameter 0 -> 2, 1 -> 3, else 1 (read-only)
    SK_ADDR,      // parameter as IpAddress
    SK_SRCADDR,   // the row's source address (IpAddress)
    SK_DPORT,     // the row's destination port (Gauge32)
    SK_STAT,      // statistic as Counter32
    SK_STATADDR   // statistic holding an address (IpAddress)
};

// One object of a group, addressed by its `magic` (its place in the group's
// table of objects).
struct snmp_object_t {
    snmp_kind_t kind;
    const char* name;    // parameter or statistic name, or null
    const char* invalid; // error text when a stored flag is neither 0 nor 1
};

// Per group state.
struct snmp_group_state_t {
    long save_defaults_state;     // 1 at start
    long updated_since_last_save; // 1 at start, 2 once a default was written
    timeval last_update_time;
    int type;                     // element list of the group's tables
};

void snmp_group_reset(snmp_group_state_t& g, int type);

// One MIB group: its objects by magic (scalars first, then table columns
// from first_row_magic on), its state and its writers by magic.
struct snmp_group_t {
    const snmp_object_t* objects;
    WriteMethod* const* writers; // null where the object is read-only
    u_char first_row_magic;
    size_t row_prefix;           // length of a column's OID (the index follows)
    snmp_group_state_t state;
};

// The FindVarMethod work of a group: a scalar's value, or a table row's;
// a walk passes over rows whose value cannot be read.
u_char* snmp_var_group(snmp_group_t& g, struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                       WriteMethod** write_method);
// The WriteMethod work of a group for the object `magic`.
int snmp_write_group(snmp_group_t& g, int action, const u_char* var_val, u_char var_val_type, size_t var_val_len,
                     const oid* name, size_t length, u_char magic);
// Resets the group's state and registers its variables under base.
int snmp_register_group(snmp_group_t& g, const char* descr, struct variable4* vars, size_t count, const oid* base,
                        size_t base_len, int type);

// Number of entries of an array.
template <class T, size_t N>
constexpr size_t snmp_count(const T (&)[N]) {
    return N;
}

// Scalar instance (.0): 0 when name matches (exact) or precedes it (next),
// with name set to the instance; -1 otherwise.
int snmp_scalar_header(struct variable* vp, oid* name, size_t* length, int exact);

// Table row: for exact, the row whose 13 index sub-identifiers follow the
// column; for next, the row with the lexicographically smallest OID after
// name (name is set to it). Null when none.
elements* snmp_table_header(struct variable* vp, oid* name, size_t* length, int exact, int type);

// The value of an object for a row (null for scalars), as the agent wants it,
// or null when it cannot be read (the framework error then says why).
u_char* snmp_read_object(const snmp_object_t& obj, const elements* row, snmp_group_state_t& g, size_t* var_len);

// One set phase for a writable object. row_prefix is the length of the
// column OID in name for a table object (the row index follows), 0 for a
// default. Returns an SNMP error status.
int snmp_write_object(int action, const u_char* var_val, u_char var_val_type, size_t var_val_len, const oid* name,
                      size_t length, const snmp_object_t& obj, snmp_group_state_t& g, size_t row_prefix);

#endif
