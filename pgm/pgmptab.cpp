// Name tables of the sender and receiver parameter records.
#include <stddef.h>

#include <type_traits>

#include "pgmparm.h"

namespace {

#define PGM_ROW(rec, s, l, field, ik, tk, rd, lo, hi, mirror)                               \
    { s, l, (uint16_t)offsetof(rec, field), (uint8_t)sizeof(rec::field),                    \
      (uint8_t)std::is_signed<decltype(rec::field)>::value, (uint8_t)(ik), (uint8_t)(tk),   \
      (uint8_t)(rd), lo, hi, mirror }

// A name known in both forms with the same kind.
#define S_ROW(s, l, field, kind) \
    PGM_ROW(pgm_sparams_t, s, l, field, kind, kind, 1, 0, 0, PGM_PARAM_NO_MIRROR)
#define S_RANGED(s, l, field, lo, hi) \
    PGM_ROW(pgm_sparams_t, s, l, field, PGM_PK_RANGED, PGM_PK_RANGED, 1, lo, hi, PGM_PARAM_NO_MIRROR)
#define R_ROW(s, l, field, kind) \
    PGM_ROW(pgm_rparams_t, s, l, field, kind, kind, 1, 0, 0, PGM_PARAM_NO_MIRROR)
#define R_RANGED(s, l, field, lo, hi) \
    PGM_ROW(pgm_rparams_t, s, l, field, PGM_PK_RANGED, PGM_PK_RANGED, 1, lo, hi, PGM_PARAM_NO_MIRROR)

const pgm_param_row_t s_rows[] = {
    S_ROW("ipra_opt", "ip_router_alert", ipra_opt, PGM_PK_FLAG),
    S_ROW("src_admit_hwm", "source_admit_high", admit_hwm, PGM_PK_NONZERO),
    S_ROW("src_admit_lwm", "source_admit_low", admit_lwm, PGM_PK_NONZERO),
    S_ROW("src_adv_data", "source_advance_with_data", adv_data, PGM_PK_FLAG),
    S_ROW("src_adv_rpt_ivl", "source_advance_spm_repeat_interval", adv_rpt_ivl, PGM_PK_NONZERO),
    S_ROW("src_grp_ttl", "source_group_ttl", grp_ttl, PGM_PK_TTL),
    S_ROW("src_late_join", "source_late_join", late_join, PGM_PK_FLAG),
    S_ROW("src_mtu", "source_mtu_size", mtu, PGM_PK_MTU),
    S_ROW("src_rdb", "source_rdata_backoff_interval", rdb, PGM_PK_INTEGER),
    S_ROW("src_nak_ignore_ivl", "source_nak_ignore_interval", nak_ignore_ivl, PGM_PK_INTEGER),
    S_ROW("src_spm_ihb_max", "source_spm_max_heartbeat_interval", spm_ihb_max, PGM_PK_NONZERO),
    S_ROW("src_spm_ihb_min", "source_spm_min_heartbeat_interval", spm_ihb_min, PGM_PK_NONZERO),
    S_ROW("src_spm_ivl", "source_spm_interval", spm_ivl, PGM_PK_NONZERO),
    S_ROW("src_spm_rpt_ivl", "source_spm_repeat_interval", spm_rpt_ivl, PGM_PK_NONZERO),
    // adv_ivl follows txw_adv_secs in milliseconds.
    PGM_ROW(pgm_sparams_t, "src_txw_adv_secs", "source_transmit_advance_interval", txw_adv_secs,
            PGM_PK_NONZERO, PGM_PK_NONZERO, 1, 0, 0, (uint16_t)offsetof(pgm_sparams_t, adv_ivl)),
    S_ROW("src_txw_max_rte", "source_max_trans_rate", txw_max_rte, PGM_PK_RATE),
    S_ROW("src_txw_secs", "source_transmit_size_buffer", txw_secs, PGM_PK_NONZERO),
    S_ROW("src_grp_interface", "source_default_group_interface", grp_iface, PGM_PK_ADDRESS),
    // The group is given to PGMSender::init; by name it can only be read.
    PGM_ROW(pgm_sparams_t, "src_grp_address", "source_group_address", grp,
            PGM_PK_NONE, PGM_PK_NONE, 1, 0, 0, PGM_PARAM_NO_MIRROR),
    S_ROW("src_fec_tgsz", "source_fec_transmit_group_size", fec_tgsz, PGM_PK_TGSZ),
    S_ROW("src_fec_var_pkt_len", "source_fec_variable_packet_len", fec_var_pkt_len, PGM_PK_FLAG),
    S_ROW("src_fec_pro_parity", "source_fec_proactive_parity", fec_pro_parity, PGM_PK_INTEGER),
    S_ROW("src_fec_delayed_pro_parity", "source_fec_delayed_proactive_parity",
          fec_delayed_pro_parity, PGM_PK_INTEGER),
    S_ROW("fec_n", "fec_number", fec_n, PGM_PK_FECN),
    S_ROW("src_admit_cps", "source_admit_cps", admit_cps, PGM_PK_ADMIT_CPS),
    S_ROW("src_ip_tos", "source_ip_tos", tos, PGM_PK_TOS),
    S_ROW("src_adv_lru", "source_advance_least_recently_used", adv_lru, PGM_PK_FLAG),
    S_ROW("src_pgmcc", "source_pgmcc", pgmcc, PGM_PK_FLAG),
    S_ROW("src_pgmcc_init_acker", "source_pgmcc_initial_acker", pgmcc_init_acker, PGM_PK_ADDRESS),
    S_RANGED("src_pgmcc_acker_select_const", "source_pgmcc_acker_selection_constant",
             pgmcc_acker_c, 0, 100),
    S_ROW("src_txw_min_rte", "source_min_trans_rate", txw_min_rte, PGM_PK_RATE),
    S_ROW("src_bwmgr_priority", "source_bandwidth_manager_priority", bwmgr_pri, PGM_PK_PRIORITY),
    S_ROW("src_tunnel_endpt_addr", "source_tunnel_endpoint_address", endpt_addr, PGM_PK_ADDRESS),
    S_ROW("src_tunnel_endpt_port", "source_tunnel_endpoint_port", endpt_port, PGM_PK_PORT),
    S_ROW("src_tunnel_endpt_sndbuf", "source_tunnel_endpoint_send_buffer", endpt_sndbuf, PGM_PK_BUFFER),
    S_ROW("src_spm_path_addr", "source_spm_path_address", spm_path_addr, PGM_PK_ADDRESS),
    S_ROW("src_ond_parity", "source_on_demand_parity", ond_parity, PGM_PK_FLAG),
    S_RANGED("src_max_apdu", "source_max_apdu_size", max_apdu, 0, 65536),
    S_RANGED("src_txw_max_bytes", "source_transmit_window_max_bytes", txw_max_bytes, 1048576, 0x7FFFFFFF),
};

const pgm_param_row_t r_rows[] = {
    R_ROW("ipra_opt", "ip_router_alert", ipra_opt, PGM_PK_FLAG),
    R_ROW("rcv_nak_gen_ivl", "receive_nak_generation_interval", nak_gen_ivl, PGM_PK_INTEGER),
    R_ROW("rcv_nak_rb_ivl", "receive_nak_random_backoff_interval", nak_rb_ivl, PGM_PK_NONZERO),
    R_ROW("rcv_nak_rdata_ivl", "receive_nak_rdata_interval", nak_rdata_ivl, PGM_PK_NONZERO),
    R_ROW("rcv_nak_rpt_ivl", "receive_nak_repeat_interval", nak_rpt_ivl, PGM_PK_NONZERO),
    // Kept only so that old configurations get a precise answer.
    PGM_ROW(pgm_rparams_t, "rcv_nak_rpt_rte_ivl", "receive_nak_repeat_rate_interval", nak_rpt_ivl,
            PGM_PK_OBSOLETE, PGM_PK_OBSOLETE, 0, 0, 0, PGM_PARAM_NO_MIRROR),
    R_ROW("rcv_nak_ttl", "receive_nak_ttl", nak_ttl, PGM_PK_TTL),
    R_ROW("rcv_delivery_order", "receive_deliver_in_order", ord_delivery, PGM_PK_FLAG),
    R_ROW("rcv_grp_interface", "receive_default_group_interface", grp_iface, PGM_PK_ADDRESS),
    // Settable as an integer only: the text form does not know the name.
    PGM_ROW(pgm_rparams_t, "rcv_grp_address", "receive_default_group_address", grp,
            PGM_PK_ADDRESS, PGM_PK_NONE, 1, 0, 0, PGM_PARAM_NO_MIRROR),
    R_ROW("rcv_pgmne_addr", "receive_pgmne_address", ne_addr, PGM_PK_ADDRESS),
    R_ROW("rcv_send_naks", "receive_send_naks", send_naks, PGM_PK_FLAG),
    R_ROW("rcv_late_join", "receive_late_join", late_join, PGM_PK_FLAG),
    R_ROW("fec_n", "fec_number", fec_n, PGM_PK_FECN),
    R_ROW("rcv_ip_tos", "receive_ip_tos", tos, PGM_PK_TOS),
    R_ROW("rcv_pgmcc", "receive_pgmcc", pgmcc, PGM_PK_FLAG),
    R_RANGED("rcv_pgmcc_loss_constant", "receive_pgmcc_loss_constant", pgmcc_c_p, 1, 65536),
    R_ROW("rcv_pgmcc_acker_ivl", "receive_pgmcc_acker_interval", pgmcc_acker_ivl, PGM_PK_NONZERO),
    // Retry counts: 0 is allowed as an integer but not as text.
    PGM_ROW(pgm_rparams_t, "rcv_nak_ncf_retries", "receive_nak_ncf_retries", nak_ncf_retries,
            PGM_PK_INTEGER, PGM_PK_NONZERO, 1, 0, 0, PGM_PARAM_NO_MIRROR),
    PGM_ROW(pgm_rparams_t, "rcv_nak_data_retries", "receive_nak_data_retries", nak_data_retries,
            PGM_PK_INTEGER, PGM_PK_NONZERO, 1, 0, 0, PGM_PARAM_NO_MIRROR),
    R_ROW("rcv_mcast_naks", "receive_multicast_naks", mcast_naks, PGM_PK_FLAG),
    R_RANGED("rcv_nak_rb_method", "receive_nak_random_backoff_method", nak_rb_method, 0, 2),
    R_ROW("rcv_nak_rb_exp_rtt", "receive_nak_random_backoff_exponential_rtt", nak_rb_exp_rtt,
          PGM_PK_NONZERO),
    R_ROW("rcv_nak_rb_exp_N", "receive_nak_random_backoff_exponential_N", nak_rb_exp_N, PGM_PK_NONZERO),
    R_ROW("rcv_nak_rb_exp_R", "receive_nak_random_backoff_exponential_R", nak_rb_exp_R, PGM_PK_NONZERO),
    R_RANGED("rcv_max_apdu", "receive_max_apdu_size", max_apdu, 1, 65536),
    R_ROW("rcv_max_partial_bytes", "receive_max_partial_bytes", max_partial_bytes, PGM_PK_BUFFER),
    R_ROW("rcv_disable_naks_on_failure", "receive_disable_naks_on_failure", dis_naks_on_fail,
          PGM_PK_FLAG),
    R_ROW("rcv_max_sessions", "receive_max_sessions", max_sessions, PGM_PK_NONZERO),
    R_ROW("rcv_max_pending_sessions", "receive_max_pending_sessions", max_pending, PGM_PK_NONZERO),
    R_ROW("rcv_pending_timeout", "receive_pending_timeout", pending_timeout, PGM_PK_NONZERO),
    R_ROW("rcv_silence_timeout", "receive_silence_timeout", silence_timeout, PGM_PK_INTEGER),
    R_RANGED("rcv_rxw_max_bytes", "receive_window_max_bytes", rxw_max_bytes, 1048576, 0x7FFFFFFF),
};

const unsigned int s_count = sizeof(s_rows) / sizeof(s_rows[0]);
const unsigned int r_count = sizeof(r_rows) / sizeof(r_rows[0]);

// The public listing, built from the rows once.
struct name_list {
    pgm_param_info_t info[s_count > r_count ? s_count : r_count];
    unsigned int count;

    name_list(const pgm_param_row_t* rows, unsigned int n) : count(n) {
        for (unsigned int i = 0; i < n; ++i) {
            unsigned int access = 0;
            if (rows[i].int_kind != PGM_PK_NONE && rows[i].int_kind != PGM_PK_OBSOLETE)
                access |= PGM_PARAM_SET_INT;
            if (rows[i].text_kind != PGM_PK_NONE && rows[i].text_kind != PGM_PK_OBSOLETE)
                access |= PGM_PARAM_SET_TEXT;
            if (rows[i].readable)
                access |= PGM_PARAM_GET;
            info[i] = {rows[i].short_name, rows[i].long_name, access};
        }
    }
};

} // namespace

const pgm_param_row_t* pgm_sparam_rows(unsigned int& count) {
    count = s_count;
    return s_rows;
}

const pgm_param_row_t* pgm_rparam_rows(unsigned int& count) {
    count = r_count;
    return r_rows;
}

const pgm_param_info_t* pgm_sparam_names(unsigned int& count) {
    static const name_list names(s_rows, s_count);
    count = names.count;
    return names.info;
}

const pgm_param_info_t* pgm_rparam_names(unsigned int& count) {
    static const name_list names(r_rows, r_count);
    count = names.count;
    return names.info;
}
