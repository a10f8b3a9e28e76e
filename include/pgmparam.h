// Session parameter records (sender and receiver) with their defaults, and the name table view.
#ifndef PGMPARAM_H
#define PGMPARAM_H

#include <stdint.h>

// Sender parameters. Intervals in milliseconds, rates in bits per second,
// buffers in bytes, addresses IPv4 in host order, flags 0 or 1.
// A default-constructed record holds the engine's built-in defaults.
struct pgm_sparams_t {
    uint32_t grp_iface = 0;               // 0: system default interface
    uint32_t grp = 0xE1000000;            // 225.0.0.0
    uint8_t grp_ttl = 1;
    uint16_t mtu = 1420;                  // largest PGM packet
    int32_t adv_data = 1;
    int32_t late_join = 0;
    uint32_t txw_max_rte = 1024000;
    uint32_t txw_secs = 35;
    uint32_t txw_adv_secs = 5;
    uint32_t adv_ivl = 5000;              // always txw_adv_secs * 1000
    uint32_t adv_rpt_ivl = 3000;
    uint32_t spm_ivl = 1000;
    uint32_t spm_rpt_ivl = 500;
    uint32_t spm_ihb_min = 1000;
    uint32_t spm_ihb_max = 64000;
    uint32_t rdb = 200;
    uint32_t nak_ignore_ivl = 0;
    uint32_t admit_hwm = 10;
    uint32_t admit_lwm = 5;
    uint32_t fec_tgsz = 8;
    int32_t fec_var_pkt_len = 1;
    uint32_t fec_pro_parity = 0;
    uint32_t fec_delayed_pro_parity = 0;
    uint32_t fec_n = 256;
    int32_t ipra_opt = 1;
    uint32_t endpt_addr = 0;              // tunnel end point
    uint16_t endpt_port = 0;
    uint32_t endpt_sndbuf = 0;
    uint32_t admit_cps = 5;
    uint8_t tos = 0;
    int32_t adv_lru = 1;
    int32_t pgmcc = 1;
    uint32_t pgmcc_init_acker = 0;
    uint32_t pgmcc_acker_c = 75;
    uint32_t txw_min_rte = 56000;
    int32_t bwmgr_pri = 0;
    uint32_t spm_path_addr = 0;           // 0: group interface or host address
    // 0: SPMs announce no on-demand parity (no OPT_PARITY_PRM without
    // proactive parity); receivers then repair selectively.
    int32_t ond_parity = 1;
    // Largest message send and sendv take, in bytes (at most 65536); a
    // message longer than mtu leaves as pieces carrying OPT_FRAGMENT.
    // 0: mtu (no message is split).
    uint32_t max_apdu = 0;
    // Memory the transmit window may hold, in bytes (1 MiB and up): beyond
    // it the oldest sent groups are released, as when they age out.
    uint32_t txw_max_bytes = 64u << 20;
};

// Receiver parameters.
struct pgm_rparams_t {
    uint32_t nak_iface = 0;
    uint8_t nak_ttl = 64;
    uint32_t grp = 0xE1000000;
    uint32_t grp_iface = 0;
    uint32_t grp_src = 0;                 // source-specific join; not settable by name
    uint8_t grp_ttl = 0;                  // kept; not settable by name
    uint32_t nak_rb_ivl = 500;
    uint32_t nak_rpt_ivl = 500;
    uint32_t nak_rdata_ivl = 2000;
    uint32_t nak_gen_ivl = 0;
    uint32_t nak_ncf_retries = 10;
    uint32_t nak_data_retries = 10;
    uint32_t ne_addr = 0;                 // PGM network element; NAKs go there when set
    int32_t ord_delivery = 1;
    int32_t ipra_opt = 1;
    int32_t send_naks = 1;
    int32_t late_join = 0;
    uint32_t fec_n = 256;
    uint8_t tos = 0;
    int32_t pgmcc = 1;
    uint32_t pgmcc_c_p = 60000;
    uint32_t pgmcc_acker_ivl = 500;
    int32_t mcast_naks = 0;
    uint32_t nak_rb_method = 0;
    uint32_t nak_rb_exp_rtt = 100;
    uint32_t nak_rb_exp_N = 3;
    uint32_t nak_rb_exp_R = 500;
    int32_t dis_naks_on_fail = 0;
    // Bounds on what unknown sources can make a listener hold: at most
    // max_sessions open sessions and max_pending sessions still waiting for
    // their first usable SPM; a pending session lasts pending_timeout
    // seconds, an open one whose source sends nothing silence_timeout
    // seconds (0: never closed for silence).
    uint32_t max_sessions = 1024;
    uint32_t max_pending = 256;
    uint32_t pending_timeout = 10;
    uint32_t silence_timeout = 300;
    // Largest message reassembled from pieces (OPT_FRAGMENT), in bytes, and
    // the bytes all incomplete messages of the session may hold together.
    uint32_t max_apdu = 65536;
    uint32_t max_partial_bytes = 4194304;
    uint32_t rxw_max_bytes = 64u << 20;   // memory the receive window may hold
};

// One settable or readable session parameter, as listed by the name table.
struct pgm_param_info_t {
    const char* short_name;
    const char* long_name;
    unsigned int access;                  // PGM_PARAM_* bits
};

const unsigned int PGM_PARAM_SET_INT = 1;   // settable with an unsigned integer
const unsigned int PGM_PARAM_SET_TEXT = 2;  // settable with text
const unsigned int PGM_PARAM_GET = 4;       // readable

// The name tables, in table order (for monitor and management pages).
// `count` receives the number of rows.
const pgm_param_info_t* pgm_sparam_names(unsigned int& count);
const pgm_param_info_t* pgm_rparam_names(unsigned int& count);

#endif
