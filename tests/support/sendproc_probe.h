// PGMSendProcProbe: white-box test access to a send processor's private fields, under their own names.
#ifndef CORVANE_TEST_SENDPROC_PROBE_H
#define CORVANE_TEST_SENDPROC_PROBE_H

#include "pfsproc.h"

// probe(p).m_pgmcc is p's m_pgmcc: every field, by reference.
struct PGMSendProcProbe {
    explicit PGMSendProcProbe(PGMFECSendProc& p)
        : m_aq(p.m_aq), m_store(p.m_store), m_conn(p.m_conn), m_tsi(p.m_tsi), m_admit_id(p.m_admit_id),
          m_spm_id(p.m_spm_id), m_adv_id(p.m_adv_id), m_ihb_id(p.m_ihb_id), m_spm_rpt_id(p.m_spm_rpt_id),
          m_lru_adv_id(p.m_lru_adv_id), m_txw_lead(p.m_txw_lead), m_txw_trail(p.m_txw_trail),
          m_txw_inc(p.m_txw_inc), m_spm_sqn(p.m_spm_sqn), m_next_sqn(p.m_next_sqn), m_aq_bucket(p.m_aq_bucket),
          m_admit_tmo(p.m_admit_tmo), m_lead_tsp(p.m_lead_tsp), m_trail_tsp(p.m_trail_tsp),
          m_next_trail_tsp(p.m_next_trail_tsp), m_params(p.m_params), m_ihb_ivl(p.m_ihb_ivl),
          m_conn_susp(p.m_conn_susp), m_sent_data(p.m_sent_data), m_adv_data_stop(p.m_adv_data_stop),
          m_stats(p.m_stats), m_curr_blk(p.m_curr_blk), m_tunl(p.m_tunl), m_pgmcc(p.m_pgmcc),
          m_pparity(p.m_pparity), m_registered(p.m_registered), m_announced(p.m_announced), m_fin(p.m_fin), m_guard(p.m_guard),
          m_reserved_mem(p.m_reserved_mem), m_ctx(p.m_ctx)
    {
    }

    PGMFECAQ& m_aq;
    PGMFECStore& m_store;
    PGMSender*& m_conn;
    PGMTSI*& m_tsi;
    int& m_admit_id;
    int& m_spm_id;
    int& m_adv_id;
    int& m_ihb_id;
    int& m_spm_rpt_id;
    int& m_lru_adv_id;
    unsigned int& m_txw_lead;
    unsigned int& m_txw_trail;
    unsigned int& m_txw_inc;
    unsigned int& m_spm_sqn;
    unsigned int& m_next_sqn;
    TokenBucket& m_aq_bucket;
    unsigned int& m_admit_tmo;
    unsigned int& m_lead_tsp;
    unsigned int& m_trail_tsp;
    unsigned int& m_next_trail_tsp;
    pgm_sparams_t& m_params;
    unsigned int& m_ihb_ivl;
    std::atomic<int>& m_conn_susp;
    int& m_sent_data;
    int& m_adv_data_stop;
    pgm_sstats_t& m_stats;
    PGMFECBlock*& m_curr_blk;
    PGMTunneller*& m_tunl;
    pgmcc_send_state_t& m_pgmcc;
    pgm_pparity_state_t& m_pparity;
    int& m_registered;
    int& m_announced;
    int& m_fin;
    pgm_ncf_guard_t& m_guard;
    uint64_t& m_reserved_mem;
    PGMContextRef& m_ctx;
};

inline PGMSendProcProbe probe(PGMFECSendProc& p)
{
    return PGMSendProcProbe(p);
}

#endif
