// PGMContext: the engine's counters as processors update them, and the empty context.
#include "pgmctx.h"

#include "pgm.h"

void PGMContext::count(uint32_t pgm_global_stats_t::*counter) const {
    if (stats != nullptr)
        ++(stats->*counter);
}

void PGMContext::count_drop(uint32_t pgm_global_stats_t::*errs) const {
    if (errs != nullptr)
        count(errs);
    count(&pgm_global_stats_t::total_discards);
}

PGMContextRef pgm_no_context() {
    return std::make_shared<PGMContext>();
}
