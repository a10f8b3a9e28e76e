// PGMContext: what the engine hands a session processor at open (network, statistics, default address, rate budget).
#ifndef PGMCTX_H
#define PGMCTX_H

#include <stdint.h>

#include <memory>

class PGMBWMgr;
class PGMFECSendProc;
class PGMNet;
class PGMTSI;
struct pgm_global_params_t;
struct pgm_global_stats_t;

// Where send processors enter and leave the engine's map of local sources
// (the registry implements it).
class PGMSourceRegistry {
public:
    virtual int register_sproc(PGMFECSendProc* proc, PGMTSI* tsi, unsigned short sport) = 0;
    virtual int deregister_sproc(PGMFECSendProc* proc, PGMTSI* tsi, unsigned short sport) = 0;

protected:
    ~PGMSourceRegistry() = default;
};

// The engine's services a processor may use. The registry owns the context
// and shares it with every processor it opens; when the registry goes
// (PGMEngine::close) it empties the context, so a processor that outlives it
// finds null pointers ("Engine closed") instead of a freed registry, and
// never reaches a registry created later.
struct PGMContext {
    PGMNet* net = nullptr;                      // sends packets
    pgm_global_stats_t* stats = nullptr;        // engine-wide counters
    const pgm_global_params_t* gparams = nullptr;
    PGMBWMgr* bwmgr = nullptr;                  // null when it could not be allocated
    PGMSourceRegistry* sources = nullptr;
    uint32_t ip0 = 0;                           // default interface address, host order

    bool open() const { return net != nullptr; }
    // The interface to send multicast from: the session's own, else ip0.
    uint32_t iface_or_default(uint32_t iface) const { return iface != 0 ? iface : ip0; }
    // Adds one to an engine-wide counter; nothing without an engine.
    void count(uint32_t pgm_global_stats_t::*counter) const;
    // One dropped packet in the engine's totals: its error counter (none
    // when errs is null) and the discards.
    void count_drop(uint32_t pgm_global_stats_t::*errs) const;
};

typedef std::shared_ptr<PGMContext> PGMContextRef;

// An empty context (no engine): what a processor opened without one holds.
PGMContextRef pgm_no_context();

#endif
