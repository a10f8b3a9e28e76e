// The table of engine-wide statistic names and fields.
#include "pgmgstat.h"

#include <string.h>

const pgm_global_stat_info_t pgm_global_stat_table[PGM_GLOBAL_STAT_COUNT] = {
    {"total_packets_received", &pgm_global_stats_t::total_pckts, 1},
    {"total_packets_no_tsi", &pgm_global_stats_t::pckts_no_tsi, 1},
    {"allocated_buffers", &pgm_global_stats_t::alloc_buffs, 0},
    {"allocated_buffer_bytes", &pgm_global_stats_t::alloc_buff_bytes, 0},
    {"total_senders", &pgm_global_stats_t::total_senders, 1},
    {"active_senders", &pgm_global_stats_t::active_senders, 0},
    {"total_listeners", &pgm_global_stats_t::total_listeners, 1},
    {"active_listeners", &pgm_global_stats_t::active_listeners, 0},
    {"total_receivers", &pgm_global_stats_t::total_receivers, 1},
    {"active_receivers", &pgm_global_stats_t::active_receivers, 0},
    {"total_msgs_sent", &pgm_global_stats_t::total_msgs_sent, 1},
    {"total_bytes_sent", &pgm_global_stats_t::total_bytes_sent, 1},
    {"total_msgs_received", &pgm_global_stats_t::total_msgs_rcved, 1},
    {"total_bytes_received", &pgm_global_stats_t::total_bytes_rcved, 1},
    {"total_cksum_errs", &pgm_global_stats_t::total_cksum_errs, 1},
    {"total_spm_errs", &pgm_global_stats_t::total_spm_errs, 1},
    {"total_data_errs", &pgm_global_stats_t::total_data_errs, 1},
    {"total_nak_errs", &pgm_global_stats_t::total_nak_errs, 1},
    {"total_ack_errs", &pgm_global_stats_t::total_ack_errs, 1},
    {"total_ncf_errs", &pgm_global_stats_t::total_ncf_errs, 1},
    {"total_nnak_errs", &pgm_global_stats_t::total_nnak_errs, 1},
    {"total_discards", &pgm_global_stats_t::total_discards, 1},
    {"total_reserved_rate", &pgm_global_stats_t::total_reserved_rate, 0},
    {"total_reserved_memory", &pgm_global_stats_t::total_reserved_mem, 0},
    {"total_min_reserved_rate", &pgm_global_stats_t::total_min_reserved_rate, 0},
    {"total_dispatch_errors", &pgm_global_stats_t::dispatch_errs, 1},
    {"total_sessions_refused", &pgm_global_stats_t::sessions_refused, 1},
    {"pending_sessions", &pgm_global_stats_t::pending_sessions, 0},
    {"total_pending_expired", &pgm_global_stats_t::pending_expired, 1},
    {"total_sessions_expired", &pgm_global_stats_t::sessions_expired, 1},
};

const pgm_global_stat_info_t* pgm_global_stat_find(const char* name) {
    if (name == nullptr)
        return nullptr;
    for (const pgm_global_stat_info_t& s : pgm_global_stat_table)
        if (strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}
