// The engine-wide statistics by name: one table for PGMEngine::get_stat/reset_stat and the monitor pages.
#ifndef PGMGSTAT_H
#define PGMGSTAT_H

#include <stdint.h>

#include "pgm.h"

// One engine-wide statistic. Counters may be reset; gauges (live counts,
// buffers in use, reserved rates and memory) may not.
struct pgm_global_stat_info_t {
    const char* name;
    uint32_t pgm_global_stats_t::*field;
    int resettable;
};

// In display order; PGM_GLOBAL_STAT_COUNT entries.
enum { PGM_GLOBAL_STAT_COUNT = 30 };
extern const pgm_global_stat_info_t pgm_global_stat_table[PGM_GLOBAL_STAT_COUNT];

// The entry named `name` (compared exactly), or null.
const pgm_global_stat_info_t* pgm_global_stat_find(const char* name);

#endif
