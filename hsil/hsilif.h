// HSILInterface: the (source, group) state of one local interface and its report timers.
#ifndef HSILIF_H
#define HSILIF_H

#include <cstdint>

#include "hsilmap.h"
#include "tavohand.h"

class HSILUDPNet;

// The layer's settings, taken from the engine's global parameters when the
// network layer activates it.
struct hsil_params_t {
    uint32_t udp_grp;           // report group (host order); 0: layer off
    uint16_t udp_port;          // report port
    uint32_t periodic_ivl;      // ms between full MODE_IS_INCLUDE reports
    uint32_t unsol_report_ivl;  // ms, upper bound of the state-change delays
    uint32_t robustness_var;    // ALLOW_NEW_SOURCES reports per new source
};

// Keeps the groups and reference-counted sources joined on one interface
// and announces them: a MODE_IS_INCLUDE report of everything every
// m_periodic_ivl ms, and for each new source a burst of m_robust_var
// ALLOW_NEW_SOURCES reports (one at once, the others at random delays below
// m_unsol_report_ivl). Leaving sends nothing; the next periodic report just
// no longer lists the source. Timer 0 is the periodic report, timer 1 the
// next report of the burst.
class HSILInterface : public TAVOHandler {
public:
    HSILInterface(uint32_t addr, const hsil_params_t& params);
    virtual ~HSILInterface();
    HSILInterface(const HSILInterface&) = delete;
    HSILInterface& operator=(const HSILInterface&) = delete;

    // Opens the report socket and starts the periodic timer; 0 or -1.
    int init();
    // The source's new reference count (1: it is new and was announced), or -1.
    int define(uint32_t src, uint32_t grp);
    // Drops one reference; the source is forgotten with its last one.
    int undefine(uint32_t src, uint32_t grp);
    int handle_timeout(int type, const void* arg) override;

    uint32_t addr() const { return m_addr; }
    unsigned int num_groups() const { return m_grps.size(); }

private:
    int new_src_defined(uint32_t src, uint32_t grp);
    void src_removed(uint32_t src, uint32_t grp);
    int periodic_report();
    int state_change_report();
    void schedule_state_change();
    int send_report(const HSILAddrMap& grps, uint8_t type, const char* what);

    uint32_t m_addr;
    HSILUDPNet* m_net;
    HSILAddrMap m_grps;
    unsigned int m_periodic_ivl;
    int m_periodic_id;
    int m_state_change_id;
    int m_state_change_rx;
    unsigned int m_unsol_report_ivl;
    int m_robust_var;
    HSILAddrMap m_state_change_grps;
    hsil_params_t m_params;
};

#endif
