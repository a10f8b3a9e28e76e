// PGMBWMgr: shares the process-wide rate budget among the open senders.
#ifndef PGMBWMGR_H
#define PGMBWMGR_H

#include <stdint.h>

class PGMFECSendProc;
class PGMTSIMap;
struct pgm_global_params_t;
struct pgm_global_stats_t;

// One open sender as the manager sees it. Rates in bits per second.
struct pgm_bwmgr_src_info_t {
    uint32_t min;       // the sender's txw_min_rte
    uint32_t curr;      // its current admission rate (for display)
    uint32_t new_curr;  // the rate being computed; starts at min
    uint32_t max;       // its txw_max_rte
    int32_t pri;        // bwmgr_pri, -5 (most urgent) .. 5
    PGMFECSendProc* proc; // not owned
};

// Exactly one instance lives in the registry (PGM::bwmgr()), which hands it
// its map of open senders, its parameters (budget and strategy) and its
// statistics; one built without them manages no senders and has no budget.
// Runs on the loop thread or under the framework lock, like all sender code.
//
// Budget and sums are kept in 64 bits: each rate fits 32 bits, but the sum of
// several senders' rates does not (a budget of 4 Gbit/s is legal). The
// registry's 32-bit totals receive the sums saturated at 2^32 - 1.
class PGMBWMgr {
public:
    enum { STRATEGY_GREEDY = 1 };
    enum { PRI_FIRST = -5, PRI_LAST = 5 };
    enum { DEFAULT_PASSES = 80, DEFAULT_STEP_DIV = 20 };

    PGMBWMgr() = default;
    // None owned; they must outlive the manager.
    PGMBWMgr(PGMTSIMap* senders, const pgm_global_params_t* params, pgm_global_stats_t* stats);
    PGMBWMgr(const PGMBWMgr&) = delete;
    PGMBWMgr& operator=(const PGMBWMgr&) = delete;
    virtual ~PGMBWMgr();

    // Rebuilds the sender array from the map of open senders.
    // 0, or -1 with EMEM "pgm_bwmgr_src_info_t".
    int populate_srcs();
    // May a sender with minimum `min` be added (or a minimum be raised by
    // `min`)? 0, or -1 with ENOTVAL "max_reserved_rate would be exceeded ...".
    // `max` is not used.
    int recalc_test(unsigned int min, unsigned int max);
    // Recomputes every sender's rate with the configured strategy and pushes
    // it into the senders. 0, -1 on failure, -2 when the minimums exceed the
    // budget (nothing changed).
    int recalc();
    int recalc_greedy();
    int recalc_default();
    // Pushes new_curr into every sender and stores the registry totals.
    int set_rates();

    unsigned int num_srcs() const { return m_num_srcs; }
    const pgm_bwmgr_src_info_t* srcs() const { return m_srcs; }

    // The share-outs themselves, on any array (new_curr must start at min and
    // `available` is the budget less the sum of minimums). They return the
    // amount left unassigned.
    static uint64_t share_greedy(pgm_bwmgr_src_info_t* srcs, unsigned int n, uint64_t available);
    static uint64_t share_default(pgm_bwmgr_src_info_t* srcs, unsigned int n, uint64_t available);
    static uint64_t sum_min(const pgm_bwmgr_src_info_t* srcs, unsigned int n);
    static uint64_t sum_new_curr(const pgm_bwmgr_src_info_t* srcs, unsigned int n);

    // Memory reserved for transmit windows (txw_secs x txw_max_rte / 8 per
    // sender), kept in 64 bits. A sender adds what window_mem gives at open,
    // remembers it, and releases exactly that amount when it goes, so later
    // rate changes cannot make the total drift. The registry's
    // total_reserved_mem statistic gets the total saturated to 32 bits.
    static uint64_t window_mem(uint32_t txw_secs, uint32_t txw_max_rte);
    void reserve_mem(uint64_t bytes);
    void release_mem(uint64_t bytes);
    uint64_t reserved_mem() const { return m_reserved_mem; }

private:
    // Common start of both strategies: -2/0 for "stop, result given", 1 to go
    // on with `available` set.
    int prepare(const char* name, uint64_t& available);
    // One strategy's computation: prepare, share out, push the rates.
    using ShareFn = uint64_t (*)(pgm_bwmgr_src_info_t*, unsigned int, uint64_t);
    int recalc_with(const char* name, ShareFn share);
    void release_srcs();
    // The configured budget, 0 (manager off) without parameters.
    uint64_t budget() const;

    PGMTSIMap* m_senders = nullptr;                 // the open senders
    const pgm_global_params_t* m_params = nullptr;  // budget and strategy
    pgm_global_stats_t* m_stats = nullptr;          // totals published
    pgm_bwmgr_src_info_t* m_srcs = nullptr;         // owned, rebuilt on every computation
    unsigned int m_num_srcs = 0;
    uint64_t m_reserved_mem = 0;
};

#endif
