// The pgmReceiver group of the PGM MIB (1.3.6.1.3.112.1.3): receiver defaults and the receiver session tables.
#include "snmpmisc.h"
#include "snmppgm.h"

namespace {

const oid pgmReceiver_oid[] = {1, 3, 6, 1, 3, 112, 1, 3};
const size_t BASE_LEN = sizeof(pgmReceiver_oid) / sizeof(oid);


const char* const INVALID_SEND_NAKS = "SNMP: Invalid rcv_send_naks.";
const char* const INVALID_LATE_JOIN = "SNMP: Invalid rcv_late_join.";

const snmp_object_t rcv_objects[] = {
    /*  0 .1  */ {SK_SAVE, nullptr, nullptr},
    /*  1 .2  */ {SK_TICKS, nullptr, nullptr},
    /*  2 .3  */ {SK_GAUGE, "rcv_nak_rb_ivl", nullptr},
    /*  3 .4  */ {SK_GAUGE, "rcv_nak_rpt_ivl", nullptr},
    /*  4 .5  */ {SK_GAUGE, "rcv_nak_ncf_retries", nullptr},
    /*  5 .6  */ {SK_GAUGE, "rcv_nak_rdata_ivl", nullptr},
    /*  6 .7  */ {SK_GAUGE, "rcv_nak_data_retries", nullptr},
    /*  7 .8  */ {SK_FLAG, "rcv_send_naks", INVALID_SEND_NAKS},
    /*  8 .9  */ {SK_FLAG, "rcv_late_join", INVALID_LATE_JOIN},
    /*  9 .10 */ {SK_TTL, "rcv_nak_ttl", nullptr},
    /* 10 .11 */ {SK_ORDER, "rcv_delivery_order", nullptr},
    /* 11 .12 */ {SK_ADDR, "rcv_pgmne_addr", nullptr},
    /* 12 .13 */ {SK_ADDR, "rcv_grp_address", nullptr},
    /* 13 .14 */ {SK_UPDATED, nullptr, nullptr},
    /* 14 .100.1 */ {SK_COUNT, nullptr, nullptr},
    // pgmReceiverTable
    /* 15 */ {SK_ADDR, "rcv_grp_address", nullptr},
    /* 16 */ {SK_DPORT, nullptr, nullptr},
    /* 17 */ {SK_SRCADDR, nullptr, nullptr},
    /* 18 */ {SK_STATADDR, "rcv_spm_path_addr", nullptr},
    // pgmReceiverConfigTable
    /* 19 */ {SK_GAUGE, "rcv_nak_rb_ivl", nullptr},
    /* 20 */ {SK_GAUGE, "rcv_nak_rpt_ivl", nullptr},
    /* 21 */ {SK_GAUGE, "rcv_nak_ncf_retries", nullptr},
    /* 22 */ {SK_GAUGE, "rcv_nak_rdata_ivl", nullptr},
    /* 23 */ {SK_GAUGE, "rcv_nak_data_retries", nullptr},
    /* 24 */ {SK_FLAG, "rcv_send_naks", INVALID_SEND_NAKS},
    /* 25 */ {SK_FLAG, "rcv_late_join", INVALID_LATE_JOIN},
    /* 26 */ {SK_TTL, "rcv_nak_ttl", nullptr},
    /* 27 */ {SK_ORDER, "rcv_delivery_order", nullptr},
    // pgmReceiverPerformanceTable
    /* 28 */ {SK_STAT, "rcv_bytes_rcved", nullptr},
    /* 29 */ {SK_STAT, "rcv_msgs_rcved", nullptr},
    /* 30 */ {SK_STAT, "rcv_naks_sent", nullptr},
    /* 31 */ {SK_STAT, "rcv_naks_retransmitted", nullptr},
    /* 32 */ {SK_STAT, "rcv_nak_failures", nullptr},
    /* 33 */ {SK_STAT, "rcv_gross_bytes_rcved", nullptr},
    /* 34 */ {SK_STAT, "rcv_naks_suppressed", nullptr},
    /* 35 */ {SK_STAT, "rcv_cksum_errors", nullptr},
    /* 36 */ {SK_STAT, "rcv_spm_errors", nullptr},
    // The receiver keeps one counter for malformed ODATA and RDATA alike:
    // both columns show it.
    /* 37 */ {SK_STAT, "rcv_data_errors", nullptr},
    /* 38 */ {SK_STAT, "rcv_data_errors", nullptr},
    /* 39 */ {SK_STAT, "rcv_ncf_errors", nullptr},
    /* 40 */ {SK_STAT, "rcv_discards", nullptr},
    /* 41 */ {SK_STAT, "rcv_losses", nullptr},
    /* 42 */ {SK_STAT, "rcv_bytes_delivered", nullptr},
    /* 43 */ {SK_STAT, "rcv_msgs_delivered", nullptr},
    /* 44 */ {SK_STAT, "rcv_duplicate_spms", nullptr},
    /* 45 */ {SK_STAT, "rcv_duplicate_datas", nullptr},
    /* 46 */ {SK_STAT, "rcv_duplicate_parities", nullptr},
};

extern WriteMethod* const receiver_group_writers[];
// The group; its writers follow the functions they name.
snmp_group_t receiver_group = {rcv_objects, receiver_group_writers, 15, BASE_LEN + 4, {}};

#define RECEIVER_WRITER(fn, magic)                                                                       \
    int fn(int action, u_char* var_val, u_char type, size_t len, u_char*, oid* name, size_t length) {    \
        return snmp_write_group(receiver_group, action, var_val, type, len, name, length, magic); \
    }

RECEIVER_WRITER(write_pgmReceiverSaveDefaults, 0)
RECEIVER_WRITER(write_pgmReceiverDefaultNakBackoffIvl, 2)
RECEIVER_WRITER(write_pgmReceiverDefaultNakRepeatIvl, 3)
RECEIVER_WRITER(write_pgmReceiverDefaultNakNcfRetries, 4)
RECEIVER_WRITER(write_pgmReceiverDefaultNakRdataIvl, 5)
RECEIVER_WRITER(write_pgmReceiverDefaultNakDataRetries, 6)
RECEIVER_WRITER(write_pgmReceiverDefaultSendNaks, 7)
RECEIVER_WRITER(write_pgmReceiverDefaultNakTtl, 9)
RECEIVER_WRITER(write_pgmReceiverDefaultDeliveryOrder, 10)
RECEIVER_WRITER(write_pgmReceiverDefaultNextPgmHop, 11)
RECEIVER_WRITER(write_pgmReceiverDefaultGroupAddress, 12)
RECEIVER_WRITER(write_pgmReceiverNakBackoffIvl, 19)
RECEIVER_WRITER(write_pgmReceiverNakRepeatIvl, 20)
RECEIVER_WRITER(write_pgmReceiverNakNcfRetries, 21)
RECEIVER_WRITER(write_pgmReceiverNakRdataIvl, 22)
RECEIVER_WRITER(write_pgmReceiverNakDataRetries, 23)
RECEIVER_WRITER(write_pgmReceiverSendNaks, 24)
RECEIVER_WRITER(write_pgmReceiverNakTtl, 26)
RECEIVER_WRITER(write_pgmReceiverDeliveryOrder, 27)

// Writers by magic (null: read-only); the comment gives each line's first magic.
WriteMethod* const receiver_group_writers[] = {
    /*  0 */ write_pgmReceiverSaveDefaults, nullptr, write_pgmReceiverDefaultNakBackoffIvl,
    /*  3 */ write_pgmReceiverDefaultNakRepeatIvl, write_pgmReceiverDefaultNakNcfRetries,
    /*  5 */ write_pgmReceiverDefaultNakRdataIvl, write_pgmReceiverDefaultNakDataRetries,
    /*  7 */ write_pgmReceiverDefaultSendNaks, nullptr, write_pgmReceiverDefaultNakTtl,
    /* 10 */ write_pgmReceiverDefaultDeliveryOrder, write_pgmReceiverDefaultNextPgmHop,
    /* 12 */ write_pgmReceiverDefaultGroupAddress, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 19 */ write_pgmReceiverNakBackoffIvl, write_pgmReceiverNakRepeatIvl, write_pgmReceiverNakNcfRetries,
    /* 22 */ write_pgmReceiverNakRdataIvl, write_pgmReceiverNakDataRetries, write_pgmReceiverSendNaks, nullptr,
    /* 26 */ write_pgmReceiverNakTtl, write_pgmReceiverDeliveryOrder, nullptr, nullptr, nullptr, nullptr,
    /* 32 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    /* 43 */ nullptr, nullptr, nullptr, nullptr,
};

u_char* var_pgmReceiver(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                        WriteMethod** write_method) {
    return snmp_var_group(receiver_group, vp, name, length, exact, var_len, write_method);
}

#define RO NETSNMP_OLDAPI_RONLY
#define RW NETSNMP_OLDAPI_RWRITE
#define SCALAR(m, type, acl, sub) {m, type, acl, var_pgmReceiver, 1, {sub}}
#define COLUMN(m, type, acl, table, col) {m, type, acl, var_pgmReceiver, 4, {100, table, 1, col}}

struct variable4 pgmReceiver_variables[] = {
    SCALAR(0, ASN_INTEGER, RW, 1),
    SCALAR(1, ASN_TIMETICKS, RO, 2),
    SCALAR(2, ASN_GAUGE, RW, 3),
    SCALAR(3, ASN_GAUGE, RW, 4),
    SCALAR(4, ASN_GAUGE, RW, 5),
    SCALAR(5, ASN_GAUGE, RW, 6),
    SCALAR(6, ASN_GAUGE, RW, 7),
    SCALAR(7, ASN_INTEGER, RW, 8),
    SCALAR(8, ASN_INTEGER, RO, 9),
    SCALAR(9, ASN_GAUGE, RW, 10),
    SCALAR(10, ASN_INTEGER, RW, 11),
    SCALAR(11, ASN_IPADDRESS, RW, 12),
    SCALAR(12, ASN_IPADDRESS, RW, 13),
    SCALAR(13, ASN_INTEGER, RO, 14),
    {14, ASN_GAUGE, RO, var_pgmReceiver, 2, {100, 1}},
    COLUMN(15, ASN_IPADDRESS, RO, 2, 3),
    COLUMN(16, ASN_GAUGE, RO, 2, 4),
    COLUMN(17, ASN_IPADDRESS, RO, 2, 5),
    COLUMN(18, ASN_IPADDRESS, RO, 2, 6),
    COLUMN(19, ASN_GAUGE, RW, 3, 3),
    COLUMN(20, ASN_GAUGE, RW, 3, 4),
    COLUMN(21, ASN_GAUGE, RW, 3, 5),
    COLUMN(22, ASN_GAUGE, RW, 3, 6),
    COLUMN(23, ASN_GAUGE, RW, 3, 7),
    COLUMN(24, ASN_INTEGER, RW, 3, 8),
    COLUMN(25, ASN_INTEGER, RO, 3, 9),
    COLUMN(26, ASN_GAUGE, RW, 3, 10),
    COLUMN(27, ASN_INTEGER, RW, 3, 11),
    COLUMN(28, ASN_COUNTER, RO, 4, 3),
    COLUMN(29, ASN_COUNTER, RO, 4, 4),
    COLUMN(30, ASN_COUNTER, RO, 4, 5),
    COLUMN(31, ASN_COUNTER, RO, 4, 6),
    COLUMN(32, ASN_COUNTER, RO, 4, 7),
    COLUMN(33, ASN_COUNTER, RO, 4, 8),
    COLUMN(34, ASN_COUNTER, RO, 4, 9),
    COLUMN(35, ASN_COUNTER, RO, 4, 10),
    COLUMN(36, ASN_COUNTER, RO, 4, 11),
    COLUMN(37, ASN_COUNTER, RO, 4, 12),
    COLUMN(38, ASN_COUNTER, RO, 4, 13),
    COLUMN(39, ASN_COUNTER, RO, 4, 14),
    COLUMN(40, ASN_COUNTER, RO, 4, 15),
    COLUMN(41, ASN_COUNTER, RO, 4, 16),
    COLUMN(42, ASN_COUNTER, RO, 4, 17),
    COLUMN(43, ASN_COUNTER, RO, 4, 18),
    COLUMN(44, ASN_COUNTER, RO, 4, 19),
    COLUMN(45, ASN_COUNTER, RO, 4, 20),
    COLUMN(46, ASN_COUNTER, RO, 4, 21),
};

static_assert(snmp_count(pgmReceiver_variables) == snmp_count(rcv_objects), "one variable per object");
static_assert(snmp_count(receiver_group_writers) == snmp_count(rcv_objects), "one writer slot per object");

} // namespace

int init_pgmReceiver() {
    return snmp_register_group(receiver_group, "pgmReceiver", pgmReceiver_variables, snmp_count(pgmReceiver_variables), pgmReceiver_oid,
                               BASE_LEN, SNMP_ELEM_RECEIVER);
}
