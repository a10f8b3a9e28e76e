// PGMBWMgr: budget checks, greedy and weighted share-outs, pushing rates into the senders.
#include "pgmbwmgr.h"

#include <inttypes.h>
#include <new>
#include <stdint.h>

#include "pgm.h"
#include "pfsproc.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Room a sender has left below its maximum (0 when the maximum is below what
// it already has, which a later change of txw_max_rte can cause).
uint64_t headroom(const pgm_bwmgr_src_info_t& s) { return s.max > s.new_curr ? s.max - s.new_curr : 0; }

uint64_t min3(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t m = a < b ? a : b;
    return m < c ? m : c;
}

} // namespace

PGMBWMgr::PGMBWMgr(PGMTSIMap* senders, const pgm_global_params_t* params, pgm_global_stats_t* stats)
    : m_senders(senders), m_params(params), m_stats(stats) {
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMBWMgr", static_cast<void*>(this));
}

uint64_t PGMBWMgr::budget() const { return m_params != nullptr ? m_params->max_reserved_rate : 0; }

PGMBWMgr::~PGMBWMgr() {
    release_srcs();
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMBWMgr", static_cast<void*>(this));
}

void PGMBWMgr::release_srcs() {
    delete[] m_srcs;
    m_srcs = nullptr;
    m_num_srcs = 0;
}

int PGMBWMgr::populate_srcs() {
    unsigned int n = m_senders != nullptr ? m_senders->size() : 0;
    if (n == 0) {
        release_srcs();
        return 0;
    }
    if (n != m_num_srcs) {
        release_srcs();
        m_srcs = new (std::nothrow) pgm_bwmgr_src_info_t[n];
        if (m_srcs == nullptr) {
            TAVO::instance()->errmsg(TAVO::EMEM, "pgm_bwmgr_src_info_t");
            return -1;
        }
        m_num_srcs = n;
    }
    // The map may hold fewer entries than its count claims only through an
    // internal fault; the count is taken from what the walk finds.
    unsigned int idx = 0;
    PGMTSIMapIter it(*m_senders);
    for (it.first(); !it.done() && idx < n; it.next()) {
        PGMFECSendProc* proc = static_cast<PGMFECSendProc*>(const_cast<void*>(it.current_value()));
        if (proc == nullptr)
            continue;
        const pgm_sparams_t& p = proc->params();
        pgm_bwmgr_src_info_t& s = m_srcs[idx++];
        s.min = p.txw_min_rte;
        s.curr = proc->get_current_rate();
        s.new_curr = p.txw_min_rte;
        s.max = p.txw_max_rte;
        s.pri = p.bwmgr_pri;
        s.proc = proc;
    }
    m_num_srcs = idx;
    return 0;
}

uint64_t PGMBWMgr::sum_min(const pgm_bwmgr_src_info_t* srcs, unsigned int n) {
    uint64_t total = 0;
    for (unsigned int i = 0; i < n; ++i)
        total += srcs[i].min;
    return total;
}

uint64_t PGMBWMgr::sum_new_curr(const pgm_bwmgr_src_info_t* srcs, unsigned int n) {
    uint64_t total = 0;
    for (unsigned int i = 0; i < n; ++i)
        total += srcs[i].new_curr;
    return total;
}

int PGMBWMgr::recalc_test(unsigned int min, unsigned int max) {
    (void)max;
    if (populate_srcs() == -1)
        return -1;
    const uint64_t budget = this->budget();
    uint64_t others = sum_min(m_srcs, m_num_srcs);
    uint64_t total = others + min;
    TAVO_TRACE(0x840, "bwmgr: recalc_test total_min %" PRIu64 ", max %" PRIu64 ", srcs %u\n", total, budget,
               m_num_srcs);
    if (budget == 0 || budget >= total)
        return 0;
    TAVO::instance()->errmsgf(TAVO::ENOTVAL, "max_reserved_rate would be exceeded %" PRIu64 " + %u > %" PRIu64,
                              others, min, budget);
    return -1;
}

int PGMBWMgr::recalc() {
    if (m_params != nullptr && m_params->bwmgr_allocation_strategy == STRATEGY_GREEDY)
        return recalc_greedy();
    return recalc_default();
}

int PGMBWMgr::prepare(const char* name, uint64_t& available) {
    const uint64_t budget = this->budget();
    if (populate_srcs() == -1)
        return -1;
    uint64_t total_min = sum_min(m_srcs, m_num_srcs);
    TAVO_TRACE(0x840, "bwmgr: %s total_min %" PRIu64 ", max %" PRIu64 ", srcs %u\n", name, total_min, budget,
               m_num_srcs);
    if (budget == 0)
        return 0; // manager off: every sender keeps the rate of its own parameters
    if (m_num_srcs == 0) {
        if (m_stats != nullptr) {
            m_stats->total_reserved_rate = 0;
            m_stats->total_min_reserved_rate = 0;
        }
        return 0;
    }
    if (budget < total_min)
        return -2;
    available = budget - total_min;
    for (unsigned int i = 0; i < m_num_srcs; ++i)
        m_srcs[i].new_curr = m_srcs[i].min;
    return 1;
}

uint64_t PGMBWMgr::share_greedy(pgm_bwmgr_src_info_t* srcs, unsigned int n, uint64_t available) {
    for (int p = PRI_FIRST; p <= PRI_LAST && available > 0; ++p) {
        for (unsigned int i = 0; i < n && available > 0; ++i) {
            if (srcs[i].pri != p)
                continue;
            uint64_t give = headroom(srcs[i]);
            if (give > available)
                give = available;
            srcs[i].new_curr += static_cast<uint32_t>(give);
            available -= give;
        }
    }
    return available;
}

uint64_t PGMBWMgr::share_default(pgm_bwmgr_src_info_t* srcs, unsigned int n, uint64_t available) {
    if (n == 0)
        return available;
    // Step per pass: a priority -5 sender gains up to 1.5 steps, 0 one step,
    // 5 half a step.
    const int64_t e = static_cast<int64_t>((available / n) / DEFAULT_STEP_DIV);
    if (e == 0)
        return available;
    for (int pass = 0; pass < DEFAULT_PASSES && available > 0; ++pass) {
        uint64_t given_in_pass = 0;
        for (int p = PRI_FIRST; p <= PRI_LAST && available > 0; ++p) {
            const uint64_t share = static_cast<uint64_t>(e - (p * e) / 10);
            for (unsigned int i = 0; i < n && available > 0; ++i) {
                if (srcs[i].pri != p)
                    continue;
                uint64_t give = min3(share, headroom(srcs[i]), available);
                srcs[i].new_curr += static_cast<uint32_t>(give);
                available -= give;
                given_in_pass += give;
            }
        }
        if (given_in_pass == 0)
            break; // every sender is at its maximum: later passes change nothing
    }
    return available;
}

int PGMBWMgr::recalc_greedy() { return recalc_with("recalc_greedy", share_greedy); }

int PGMBWMgr::recalc_default() { return recalc_with("recalc", share_default); }

int PGMBWMgr::recalc_with(const char* name, ShareFn share) {
    uint64_t available = 0;
    int rc = prepare(name, available);
    if (rc != 1)
        return rc;
    uint64_t left = share(m_srcs, m_num_srcs, available);
    TAVO_TRACE(0x840, "bwmgr: used %" PRIu64 ", available %" PRIu64 ", total_min %" PRIu64 "\n", available - left,
               left, sum_min(m_srcs, m_num_srcs));
    return set_rates();
}

int PGMBWMgr::set_rates() {
    for (unsigned int idx = 0; idx < m_num_srcs; ++idx) {
        TAVO_ASSERT(m_srcs[idx].proc != 0);
        pgm_bwmgr_src_info_t& s = m_srcs[idx];
        if (TAVOLogCtl::instance()->check_mask(0x840)) {
            char tsi[64] = "";
            if (s.proc->tsi() != nullptr)
                s.proc->tsi()->str(tsi, sizeof(tsi));
            TAVOLogCtl::trace("bwmgr: %p %s new rate %u (%u,%u)\n", static_cast<void*>(this), tsi, s.new_curr, s.min,
                              s.max);
        }
        s.proc->set_current_rate(s.new_curr);
        s.curr = s.new_curr;
    }
    if (m_stats != nullptr) {
        m_stats->total_reserved_rate = saturate32(sum_new_curr(m_srcs, m_num_srcs));
        m_stats->total_min_reserved_rate = saturate32(sum_min(m_srcs, m_num_srcs));
    }
    return 0;
}

uint64_t PGMBWMgr::window_mem(uint32_t txw_secs, uint32_t txw_max_rte) {
    return static_cast<uint64_t>(txw_secs) * txw_max_rte / 8;
}

void PGMBWMgr::reserve_mem(uint64_t bytes) {
    m_reserved_mem += bytes;
    if (m_stats != nullptr)
        m_stats->total_reserved_mem = saturate32(m_reserved_mem);
}

void PGMBWMgr::release_mem(uint64_t bytes) {
    // Never below zero: a release without its reservation is a caller fault
    // that must not wrap the total.
    m_reserved_mem -= bytes < m_reserved_mem ? bytes : m_reserved_mem;
    if (m_stats != nullptr)
        m_stats->total_reserved_mem = saturate32(m_reserved_mem);
}
