// The pgmSource group of the PGM MIB (1.3.6.1.3.112.1.2): source defaults and the source session tables.
#include "snmpmisc.h"
#include "snmppgm.h"

namespace {

const oid pgmSource_oid[] = {1, 3, 6, 1, 3, 112, 1, 2};
const size_t BASE_LEN = sizeof(pgmSource_oid) / sizeof(oid);
const size_t ROW_PREFIX = BASE_LEN + 4; // 100.<table>.1.<column>
const u_char FIRST_ROW_MAGIC = 17;      // objects from here on are table columns

snmp_group_state_t src_state;

const snmp_object_t src_objects[] = {
    /*  0 .1  */ {SK_SAVE, nullptr, nullptr},
    /*  1 .2  */ {SK_TICKS, nullptr, nullptr},
    /*  2 .3  */ {SK_TTL, "src_grp_ttl", nullptr},
    /*  3 .4  */ {SK_ADV, "src_adv_data", nullptr},
    /*  4 .5  */ {SK_FLAG, "src_late_join", "SNMP: Invalid src_late_join."},
    /*  5 .6  */ {SK_GAUGE, "src_txw_max_rte", nullptr},
    /*  6 .7  */ {SK_GAUGE, "src_txw_secs", nullptr},
    /*  7 .8  */ {SK_GAUGE, "src_txw_adv_secs", nullptr},
    /*  8 .9  */ {SK_GAUGE, "src_adv_rpt_ivl", nullptr},
    /*  9 .10 */ {SK_GAUGE, "src_spm_ivl", nullptr},
    /* 10 .11 */ {SK_GAUGE, "src_spm_ihb_min", nullptr},
    /* 11 .12 */ {SK_GAUGE, "src_spm_ihb_max", nullptr},
    /* 12 .13 */ {SK_GAUGE, "src_rdb", nullptr},
    /* 13 .14 */ {SK_GAUGE, "src_fec_pro_parity", nullptr},
    /* 14 .15 */ {SK_ADDR, "src_grp_address", nullptr},
    /* 15 .16 */ {SK_UPDATED, nullptr, nullptr},
    /* 16 .100.1 */ {SK_COUNT, nullptr, nullptr},
    // pgmSourceTable
    /* 17 */ {SK_SRCADDR, nullptr, nullptr},
    /* 18 */ {SK_ADDR, "src_grp_address", nullptr},
    /* 19 */ {SK_DPORT, nullptr, nullptr},
    // pgmSourceConfigTable
    /* 20 */ {SK_TTL, "src_grp_ttl", nullptr},
    /* 21 */ {SK_ADV, "src_adv_data", nullptr},
    /* 22 */ {SK_FLAG, "src_late_join", "SNMP: Invalid src_late_join."},
    /* 23 */ {SK_GAUGE, "src_txw_max_rte", nullptr},
    /* 24 */ {SK_GAUGE, "src_txw_secs", nullptr},
    /* 25 */ {SK_GAUGE, "src_txw_adv_secs", nullptr},
    /* 26 */ {SK_GAUGE, "src_adv_rpt_ivl", nullptr},
    /* 27 */ {SK_GAUGE, "src_spm_ivl", nullptr},
    /* 28 */ {SK_GAUGE, "src_spm_ihb_min", nullptr},
    /* 29 */ {SK_GAUGE, "src_spm_ihb_max", nullptr},
    /* 30 */ {SK_GAUGE, "src_rdb", nullptr},
    /* 31 */ {SK_FECVAR, "src_fec_var_pkt_len", nullptr},
    /* 32 */ {SK_GAUGE, "src_fec_tgsz", nullptr},
    /* 33 */ {SK_GAUGE, "src_fec_pro_parity", nullptr},
    // pgmSourcePerformanceTable
    /* 34 */ {SK_STAT, "src_bytes_sent", nullptr},
    /* 35 */ {SK_STAT, "src_msgs_sent", nullptr},
    /* 36 */ {SK_STAT, "src_bytes_buffered", nullptr},
    /* 37 */ {SK_STAT, "src_msgs_buffered", nullptr},
    /* 38 */ {SK_STAT, "src_bytes_retransmitted", nullptr},
    /* 39 */ {SK_STAT, "src_msgs_retransmitted", nullptr},
    /* 40 */ {SK_STAT, "src_gross_bytes_sent", nullptr},
    /* 41 */ {SK_STAT, "src_naks_received", nullptr},
    /* 42 */ {SK_STAT, "src_naks_ignored", nullptr},
    /* 43 */ {SK_STAT, "src_cksum_errors", nullptr},
    /* 44 */ {SK_STAT, "src_nak_errors", nullptr},
    /* 45 */ {SK_STAT, "src_discards", nullptr},
    /* 46 */ {SK_STAT, "src_nak_pckts_received", nullptr},
};

int write_source(int action, u_char* var_val, u_char type, size_t len, oid* name, size_t length, u_char magic) {
    return snmp_write_object(action, var_val, type, len, name, length, src_objects[magic], src_state,
                             magic >= FIRST_ROW_MAGIC ? ROW_PREFIX : 0);
}

#define SOURCE_WRITER(fn, magic)                                                                         \
    int fn(int action, u_char* var_val, u_char type, size_t len, u_char*, oid* name, size_t length) {    \
        return write_source(action, var_val, type, len, name, length, magic);                            \
    }

SOURCE_WRITER(write_pgmSourceSaveDefaults, 0)
SOURCE_WRITER(write_pgmSourceDefaultTtl, 2)
SOURCE_WRITER(write_pgmSourceDefaultAdvMode, 3)
SOURCE_WRITER(write_pgmSourceDefaultLateJoin, 4)
SOURCE_WRITER(write_pgmSourceDefaultTxwMaxRte, 5)
SOURCE_WRITER(write_pgmSourceDefaultTxwSecs, 6)
SOURCE_WRITER(write_pgmSourceDefaultTxwAdvSecs, 7)
SOURCE_WRITER(write_pgmSourceDefaultAdvIvl, 8)
SOURCE_WRITER(write_pgmSourceDefaultSpmIvl, 9)
SOURCE_WRITER(write_pgmSourceDefaultSpmHeartBeatIvlMin, 10)
SOURCE_WRITER(write_pgmSourceDefaultSpmHeartBeatIvlMax, 11)
SOURCE_WRITER(write_pgmSourceDefaultRdataBackoffIvl, 12)
SOURCE_WRITER(write_pgmSourceDefaultFECProactiveParitySize, 13)
SOURCE_WRITER(write_pgmSourceTtl, 20)
SOURCE_WRITER(write_pgmSourceAdvMode, 21)
SOURCE_WRITER(write_pgmSourceTxwMaxRte, 23)
SOURCE_WRITER(write_pgmSourceTxwSecs, 24)
SOURCE_WRITER(write_pgmSourceTxwAdvSecs, 25)
SOURCE_WRITER(write_pgmSourceAdvIvl, 26)
SOURCE_WRITER(write_pgmSourceSpmIvl, 27)
SOURCE_WRITER(write_pgmSourceSpmHeartBeatIvlMin, 28)
SOURCE_WRITER(write_pgmSourceSpmHeartBeatIvlMax, 29)
SOURCE_WRITER(write_pgmSourceRdataBackoffIvl, 30)
SOURCE_WRITER(write_pgmSourceFECProactiveParitySize, 33)

WriteMethod* writer_of(u_char magic) {
    switch (magic) {
    case 0: return write_pgmSourceSaveDefaults;
    case 2: return write_pgmSourceDefaultTtl;
    case 3: return write_pgmSourceDefaultAdvMode;
    case 4: return write_pgmSourceDefaultLateJoin;
    case 5: return write_pgmSourceDefaultTxwMaxRte;
    case 6: return write_pgmSourceDefaultTxwSecs;
    case 7: return write_pgmSourceDefaultTxwAdvSecs;
    case 8: return write_pgmSourceDefaultAdvIvl;
    case 9: return write_pgmSourceDefaultSpmIvl;
    case 10: return write_pgmSourceDefaultSpmHeartBeatIvlMin;
    case 11: return write_pgmSourceDefaultSpmHeartBeatIvlMax;
    case 12: return write_pgmSourceDefaultRdataBackoffIvl;
    case 13: return write_pgmSourceDefaultFECProactiveParitySize;
    case 20: return write_pgmSourceTtl;
    case 21: return write_pgmSourceAdvMode;
    case 23: return write_pgmSourceTxwMaxRte;
    case 24: return write_pgmSourceTxwSecs;
    case 25: return write_pgmSourceTxwAdvSecs;
    case 26: return write_pgmSourceAdvIvl;
    case 27: return write_pgmSourceSpmIvl;
    case 28: return write_pgmSourceSpmHeartBeatIvlMin;
    case 29: return write_pgmSourceSpmHeartBeatIvlMax;
    case 30: return write_pgmSourceRdataBackoffIvl;
    case 33: return write_pgmSourceFECProactiveParitySize;
    default: return nullptr;
    }
}

u_char* var_pgmSource(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method) {
    *write_method = writer_of(vp->magic);
    const snmp_object_t& obj = src_objects[vp->magic];
    if (vp->magic < FIRST_ROW_MAGIC)
        return snmp_scalar_header(vp, name, length, exact) == 0 ? snmp_read_object(obj, nullptr, src_state, var_len)
                                                                : nullptr;
    // A row whose value cannot be read is passed over by a walk.
    for (;;) {
        elements* e = snmp_table_header(vp, name, length, exact, SNMP_ELEM_SOURCE);
        if (e == nullptr)
            return nullptr;
        u_char* v = snmp_read_object(obj, e, src_state, var_len);
        if (v != nullptr || exact)
            return v;
    }
}

#define RO NETSNMP_OLDAPI_RONLY
#define RW NETSNMP_OLDAPI_RWRITE
#define SCALAR(m, type, acl, sub) {m, type, acl, var_pgmSource, 1, {sub}}
#define COLUMN(m, type, acl, table, col) {m, type, acl, var_pgmSource, 4, {100, table, 1, col}}

struct variable4 pgmSource_variables[] = {
    SCALAR(0, ASN_INTEGER, RW, 1),
    SCALAR(1, ASN_TIMETICKS, RO, 2),
    SCALAR(2, ASN_GAUGE, RW, 3),
    SCALAR(3, ASN_INTEGER, RW, 4),
    SCALAR(4, ASN_INTEGER, RW, 5),
    SCALAR(5, ASN_GAUGE, RW, 6),
    SCALAR(6, ASN_GAUGE, RW, 7),
    SCALAR(7, ASN_GAUGE, RW, 8),
    SCALAR(8, ASN_GAUGE, RW, 9),
    SCALAR(9, ASN_GAUGE, RW, 10),
    SCALAR(10, ASN_GAUGE, RW, 11),
    SCALAR(11, ASN_GAUGE, RW, 12),
    SCALAR(12, ASN_GAUGE, RW, 13),
    SCALAR(13, ASN_GAUGE, RW, 14),
    SCALAR(14, ASN_IPADDRESS, RO, 15),
    SCALAR(15, ASN_INTEGER, RO, 16),
    {16, ASN_GAUGE, RO, var_pgmSource, 2, {100, 1}},
    COLUMN(17, ASN_IPADDRESS, RO, 2, 3),
    COLUMN(18, ASN_IPADDRESS, RO, 2, 4),
    COLUMN(19, ASN_GAUGE, RO, 2, 5),
    COLUMN(20, ASN_GAUGE, RW, 3, 3),
    COLUMN(21, ASN_INTEGER, RW, 3, 4),
    COLUMN(22, ASN_INTEGER, RO, 3, 5),
    COLUMN(23, ASN_GAUGE, RW, 3, 6),
    COLUMN(24, ASN_GAUGE, RW, 3, 7),
    COLUMN(25, ASN_GAUGE, RW, 3, 8),
    COLUMN(26, ASN_GAUGE, RW, 3, 9),
    COLUMN(27, ASN_GAUGE, RW, 3, 10),
    COLUMN(28, ASN_GAUGE, RW, 3, 11),
    COLUMN(29, ASN_GAUGE, RW, 3, 12),
    COLUMN(30, ASN_GAUGE, RW, 3, 13),
    COLUMN(31, ASN_INTEGER, RO, 3, 14),
    COLUMN(32, ASN_GAUGE, RO, 3, 15),
    COLUMN(33, ASN_GAUGE, RW, 3, 16),
    COLUMN(34, ASN_COUNTER, RO, 4, 3),
    COLUMN(35, ASN_COUNTER, RO, 4, 4),
    COLUMN(36, ASN_COUNTER, RO, 4, 5),
    COLUMN(37, ASN_COUNTER, RO, 4, 6),
    COLUMN(38, ASN_COUNTER, RO, 4, 7),
    COLUMN(39, ASN_COUNTER, RO, 4, 8),
    COLUMN(40, ASN_COUNTER, RO, 4, 9),
    COLUMN(41, ASN_COUNTER, RO, 4, 10),
    COLUMN(42, ASN_COUNTER, RO, 4, 11),
    COLUMN(43, ASN_COUNTER, RO, 4, 12),
    COLUMN(44, ASN_COUNTER, RO, 4, 13),
    COLUMN(45, ASN_COUNTER, RO, 4, 14),
    COLUMN(46, ASN_COUNTER, RO, 4, 15),
};

static_assert(sizeof(pgmSource_variables) / sizeof(pgmSource_variables[0]) ==
                  sizeof(src_objects) / sizeof(src_objects[0]),
              "one variable per object");

} // namespace

int init_pgmSource() {
    snmp_group_reset(src_state, SNMP_ELEM_SOURCE);
    return register_mib("pgmSource", reinterpret_cast<struct variable*>(pgmSource_variables),
                        sizeof(struct variable4), sizeof(pgmSource_variables) / sizeof(pgmSource_variables[0]),
                        pgmSource_oid, BASE_LEN) == MIB_REGISTERED_OK
               ? 0
               : -1;
}
