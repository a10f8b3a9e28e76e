// Shared pieces of the PGM MIB handlers: row lookup in index order, reading objects and the set phases.
#include "snmpmisc.h"

#include <arpa/inet.h>
#include <string.h>

#include <map>
#include <vector>

#include "tavo.h"

namespace {

// Returned values live here until the agent has copied them (it does so
// before the next call of any handler; all handlers run on the loop thread).
long long_ret;
u_long ulong_ret;
in_addr_t addr_ret;

// Values replaced in the ACTION phase, by the object identifier written, so
// that UNDO can put them back; emptied by COMMIT, FREE and UNDO.
std::map<std::vector<oid>, unsigned int> undo_values;

std::vector<oid> key_of(const oid* name, size_t length) { return std::vector<oid>(name, name + length); }

u_char* ret_long(long v, size_t* var_len) {
    long_ret = v;
    *var_len = sizeof(long_ret);
    return reinterpret_cast<u_char*>(&long_ret);
}

// Gauge32, Counter32 and TimeTicks: the low 32 bits, unsigned.
u_char* ret_ulong(unsigned long v, size_t* var_len) {
    ulong_ret = static_cast<u_long>(v & 0xffffffffUL);
    *var_len = sizeof(ulong_ret);
    return reinterpret_cast<u_char*>(&ulong_ret);
}

u_char* ret_addr(unsigned int host_order, size_t* var_len) {
    addr_ret = htonl(host_order);
    *var_len = sizeof(addr_ret);
    return reinterpret_cast<u_char*>(&addr_ret);
}

long hundredths_since(const timeval& t) {
    timeval now;
    gettimeofday(&now, nullptr);
    long long d = (long long)(now.tv_sec - t.tv_sec) * 100 + (now.tv_usec - t.tv_usec) / 10000;
    return d < 0 ? 0 : (long)d;
}

int get_param(const elements* row, const char* name, unsigned int& v) {
    int r = row != nullptr ? snmp_get_object_param(row, name, v) : snmp_get_default_param(name, v);
    if (r != 0)
        TAVO::instance()->errmsgf(TAVO::ESNMPGEN, "SNMP: Unable to get %s", name);
    return r == 0 ? 0 : -1;
}

int set_param(const elements* row, const char* name, unsigned int v) {
    int r = row != nullptr ? snmp_set_object_param(row, name, v) : snmp_set_default_iparam(name, v);
    return r == 0 ? 0 : -1;
}

// The session addressed by the index after the column OID, or null.
elements* row_of(const oid* name, size_t length, size_t prefix, int type) {
    if (length != prefix + SNMP_INDEX_LEN)
        return nullptr;
    unsigned char nibbles[12];
    for (size_t i = 0; i < 12; ++i) {
        if (name[prefix + i] > 15)
            return nullptr;
        nibbles[i] = static_cast<unsigned char>(name[prefix + i]);
    }
    if (name[prefix + 12] > 0xffff)
        return nullptr;
    return snmp_find_element(type, nibbles, static_cast<uint16_t>(name[prefix + 12]));
}

void fill_index(oid* out, const elements* e) {
    for (size_t i = 0; i < 12; ++i)
        out[i] = e->snmp_gsi[i];
    out[12] = e->sport;
}

u_char expected_type(snmp_kind_t k) {
    switch (k) {
    case SK_GAUGE:
    case SK_TTL: return ASN_GAUGE;
    case SK_ADDR: return ASN_IPADDRESS;
    default: return ASN_INTEGER;
    }
}

// The engine's value for an SNMP value of a writable object.
unsigned int stored_value(snmp_kind_t k, const u_char* var_val) {
    if (k == SK_ADDR) {
        in_addr_t a;
        memcpy(&a, var_val, sizeof(a));
        return ntohl(a);
    }
    long v;
    memcpy(&v, var_val, sizeof(v));
    switch (k) {
    case SK_FLAG:
    case SK_ADV: return v == 1 ? 1 : 0;
    case SK_ORDER: return v == 1 ? 0 : 1;
    default: return static_cast<unsigned int>(static_cast<u_long>(v));
    }
}

bool in_range(snmp_kind_t k, const u_char* var_val) {
    if (k == SK_ADDR)
        return true;
    long v;
    memcpy(&v, var_val, sizeof(v));
    switch (k) {
    case SK_TTL: return v >= 1 && v <= 255;
    case SK_FLAG:
    case SK_ADV:
    case SK_ORDER: return v == 1 || v == 2;
    case SK_SAVE: return v == 2;
    default: return static_cast<u_long>(v) <= 0xffffffffUL;
    }
}

// The ACTION phase: keep the current value, store the new one.
int write_action(const u_char* var_val, const oid* name, size_t length, const snmp_object_t& obj,
                 snmp_group_state_t& g, size_t row_prefix) {
    if (obj.kind == SK_SAVE) {
        // Nothing is kept on storage: the request is answered as failed (5).
        undo_values[key_of(name, length)] = static_cast<unsigned int>(g.save_defaults_state);
        g.save_defaults_state = 5;
        return SNMP_ERR_NOERROR;
    }
    const elements* row = nullptr;
    if (row_prefix != 0 && (row = row_of(name, length, row_prefix, g.type)) == nullptr)
        return SNMP_ERR_GENERR;
    unsigned int old = 0;
    if (get_param(row, obj.name, old) == -1 || set_param(row, obj.name, stored_value(obj.kind, var_val)) == -1)
        return SNMP_ERR_GENERR;
    undo_values[key_of(name, length)] = old;
    return SNMP_ERR_NOERROR;
}

int write_undo(const oid* name, size_t length, const snmp_object_t& obj, snmp_group_state_t& g,
               size_t row_prefix) {
    auto it = undo_values.find(key_of(name, length));
    if (it == undo_values.end())
        return SNMP_ERR_NOERROR; // ACTION never changed anything
    unsigned int old = it->second;
    undo_values.erase(it);
    if (obj.kind == SK_SAVE) {
        g.save_defaults_state = old;
        return SNMP_ERR_NOERROR;
    }
    const elements* row = nullptr;
    if (row_prefix != 0 && (row = row_of(name, length, row_prefix, g.type)) == nullptr)
        return SNMP_ERR_GENERR;
    return set_param(row, obj.name, old) == 0 ? SNMP_ERR_NOERROR : SNMP_ERR_GENERR;
}

} // namespace

void snmp_group_reset(snmp_group_state_t& g, int type) {
    g.save_defaults_state = 1;
    g.updated_since_last_save = 1;
    gettimeofday(&g.last_update_time, nullptr);
    g.type = type;
}

int snmp_scalar_header(struct variable* vp, oid* name, size_t* length, int exact) {
    oid want[MAX_OID_LEN];
    memcpy(want, vp->name, vp->namelen * sizeof(oid));
    want[vp->namelen] = 0;
    int r = snmp_oid_compare(name, *length, want, vp->namelen + 1);
    if ((exact && r != 0) || (!exact && r >= 0))
        return -1;
    memcpy(name, want, (vp->namelen + 1) * sizeof(oid));
    *length = vp->namelen + 1;
    return 0;
}

elements* snmp_table_header(struct variable* vp, oid* name, size_t* length, int exact, int type) {
    const size_t base = vp->namelen;
    if (exact) {
        if (*length < base || snmp_oid_compare(name, base, vp->name, base) != 0)
            return nullptr;
        return row_of(name, *length, base, type);
    }
    // Rows are kept in creation order; a walk needs them in index order, so
    // the answer is the smallest row OID above the one asked for.
    oid cand[MAX_OID_LEN];
    oid best[MAX_OID_LEN];
    memcpy(cand, vp->name, base * sizeof(oid));
    const size_t len = base + SNMP_INDEX_LEN;
    elements* found = nullptr;
    for (elements* e = snmp_first_element(type); e != nullptr; e = e->pNext) {
        fill_index(cand + base, e);
        if (snmp_oid_compare(cand, len, name, *length) <= 0)
            continue;
        if (found == nullptr || snmp_oid_compare(cand, len, best, len) < 0) {
            memcpy(best, cand, len * sizeof(oid));
            found = e;
        }
    }
    if (found != nullptr) {
        memcpy(name, best, len * sizeof(oid));
        *length = len;
    }
    return found;
}

u_char* snmp_read_object(const snmp_object_t& obj, const elements* row, snmp_group_state_t& g, size_t* var_len) {
    unsigned int v = 0;
    unsigned long s = 0;
    switch (obj.kind) {
    case SK_SAVE: return ret_long(g.save_defaults_state, var_len);
    case SK_TICKS: return ret_ulong(hundredths_since(g.last_update_time), var_len);
    case SK_UPDATED: return ret_long(g.updated_since_last_save, var_len);
    case SK_COUNT: return ret_ulong(snmp_element_count(g.type), var_len);
    case SK_SRCADDR: return snmp_get_source_address(row, v) == 0 ? ret_addr(v, var_len) : nullptr;
    case SK_DPORT: return snmp_get_dport(row, v) == 0 ? ret_ulong(v, var_len) : nullptr;
    case SK_STAT: return snmp_get_object_stats(row, obj.name, s) == 0 ? ret_ulong(s, var_len) : nullptr;
    case SK_STATADDR:
        return snmp_get_object_stats(row, obj.name, s) == 0 ? ret_addr((unsigned int)s, var_len) : nullptr;
    default: break;
    }
    if (get_param(row, obj.name, v) == -1)
        return nullptr;
    switch (obj.kind) {
    case SK_ADDR: return ret_addr(v, var_len);
    case SK_ADV: return ret_long(v == 1 ? 1 : v == 0 ? 2 : 4, var_len);
    case SK_ORDER: return ret_long(v == 0 ? 1 : 2, var_len);
    case SK_FECVAR: return ret_long(v == 0 ? 2 : v == 1 ? 3 : 1, var_len);
    case SK_FLAG:
        if (v > 1) {
            TAVO::instance()->errmsg(TAVO::ESNMPGEN, obj.invalid != nullptr ? obj.invalid : "SNMP: Invalid flag.");
            return nullptr;
        }
        return ret_long(v == 1 ? 1 : 2, var_len);
    default: return ret_ulong(v, var_len);
    }
}

int snmp_write_object(int action, const u_char* var_val, u_char var_val_type, size_t var_val_len, const oid* name,
                      size_t length, const snmp_object_t& obj, snmp_group_state_t& g, size_t row_prefix) {
    switch (action) {
    case RESERVE1:
        if (var_val_type != expected_type(obj.kind))
            return SNMP_ERR_WRONGTYPE;
        // Integers arrive as a native long (8 bytes on LP64), addresses as 4.
        if (var_val_len != (obj.kind == SK_ADDR ? sizeof(in_addr_t) : sizeof(long)))
            return SNMP_ERR_WRONGLENGTH;
        return SNMP_ERR_NOERROR;
    case RESERVE2: return in_range(obj.kind, var_val) ? SNMP_ERR_NOERROR : SNMP_ERR_WRONGVALUE;
    case ACTION: return write_action(var_val, name, length, obj, g, row_prefix);
    case COMMIT:
        undo_values.erase(key_of(name, length));
        if (row_prefix == 0 && obj.kind != SK_SAVE) {
            g.updated_since_last_save = 2;
            gettimeofday(&g.last_update_time, nullptr);
        }
        return SNMP_ERR_NOERROR;
    case FREE: undo_values.erase(key_of(name, length)); return SNMP_ERR_NOERROR;
    case UNDO: return write_undo(name, length, obj, g, row_prefix);
    default: return SNMP_ERR_NOERROR;
    }
}

u_char* snmp_var_group(snmp_group_t& g, struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                       WriteMethod** write_method) {
    *write_method = g.writers[vp->magic];
    const snmp_object_t& obj = g.objects[vp->magic];
    if (vp->magic < g.first_row_magic)
        return snmp_scalar_header(vp, name, length, exact) == 0 ? snmp_read_object(obj, nullptr, g.state, var_len)
                                                                : nullptr;
    // A row whose value cannot be read (a receiver detached from its
    // listener, a sender whose engine was closed) is passed over by a walk.
    for (;;) {
        elements* e = snmp_table_header(vp, name, length, exact, g.state.type);
        if (e == nullptr)
            return nullptr;
        u_char* v = snmp_read_object(obj, e, g.state, var_len);
        if (v != nullptr || exact)
            return v;
    }
}

int snmp_write_group(snmp_group_t& g, int action, const u_char* var_val, u_char var_val_type, size_t var_val_len,
                     const oid* name, size_t length, u_char magic) {
    return snmp_write_object(action, var_val, var_val_type, var_val_len, name, length, g.objects[magic], g.state,
                             magic >= g.first_row_magic ? g.row_prefix : 0);
}

int snmp_register_group(snmp_group_t& g, const char* descr, struct variable4* vars, size_t count, const oid* base,
                        size_t base_len, int type) {
    snmp_group_reset(g.state, type);
    return register_mib(descr, reinterpret_cast<struct variable*>(vars), sizeof(struct variable4), count, base,
                        base_len) == MIB_REGISTERED_OK
               ? 0
               : -1;
}
