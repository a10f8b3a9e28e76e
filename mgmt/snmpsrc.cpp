// The pgmSource group of the PGM MIB (1.3.6.1.3.112.1.2): source defaults and the source session tables.
#include "snmpmisc.h"
#include "snmppgm.h"

namespace {

const oid pgmSource_oid[] = {1, 3, 6, 1, 3, 112, 1, 2};
const size_t BASE_LEN = sizeof(pgmSource_oid) / sizeof(oid);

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

extern WriteMethod* const source_group_writers[];
// The group; its writers follow the functions they name.
snmp_group_t source_group = {src_objects, source_group_writers, 17, BASE_LEN + 4, {}};

#define SOURCE_WRITER(fn, magic)                                                                         \
    int fn(int action, u_char* var_val, u_char type, size_t len, u_char*, oid* name, size_t length) {    \
        return snmp_write_group(source_group, action, var_val, type, len, name, length, magic); \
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

// Writers by magic (null: read-only); the comment gives each line's first magic.
WriteMethod* const source_group_writers[] = {
    /*  0 */ write_pgmSourceSaveDefaults, nullptr, write_pgmSourceDefaultTtl, write_pgmSourceDefaultAdvMode,
    /*  4 */ write_pgmSourceDefaultLateJoin, write_pgmSourceDefaultTxwMaxRte, write_pgmSourceDefaultTxwSecs,
    /*  7 */ write_pgmSourceDefaultTxwAdvSecs, write_pgmSourceDefaultAdvIvl, write_pgmSourceDefaultSpmIvl,
    /* 10 */ write_pgmSourceDefaultSpmHeartBeatIvlMin, write_pgmSourceDefaultSpmHeartBeatIvlMax,
    /* 12 */ write_pgmSourceDefaultRdataBackoffIvl, write_pgmSourceDefaultFECProactiveParitySize, nullptr,
    /* 15 */ nullptr, nullptr, nullptr, nullptr, nullptr, write_pgmSourceTtl, write_pgmSourceAdvMode, nullptr,
    /* 23 */ write_pgmSourceTxwMaxRte, write_pgmSourceTxwSecs, write_pgmSourceTxwAdvSecs, write_pgmSourceAdvIvl,
    /* 27 */ write_pgmSourceSpmIvl, write_pgmSourceSpmHeartBeatIvlMin, write_pgmSourceSpmHeartBeatIvlMax,
    /* 30 */ write_pgmSourceRdataBackoffIvl, nullptr, nullptr, write_pgmSourceFECProactiveParitySize, nullptr,
    /* 35 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 46 */ nullptr,
};

u_char* var_pgmSource(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method) {
    return snmp_var_group(source_group, vp, name, length, exact, var_len, write_method);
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

static_assert(snmp_count(pgmSource_variables) == snmp_count(src_objects), "one variable per object");
static_assert(snmp_count(source_group_writers) == snmp_count(src_objects), "one writer slot per object");

} // namespace

int init_pgmSource() {
    return snmp_register_group(source_group, "pgmSource", pgmSource_variables, snmp_count(pgmSource_variables), pgmSource_oid,
                               BASE_LEN, SNMP_ELEM_SOURCE);
}
