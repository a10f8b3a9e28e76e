// HSILInterface: joins and leaves of one interface, periodic and state-change reports.
#include "hsilif.h"

#include <new>

#include "hsilgrp.h"
#include "hsilrept.h"
#include "hsiludp.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

enum { PERIODIC_TIMER = 0, STATE_CHANGE_TIMER = 1 };

// Finds the group in the map or enters a new, empty one; null with EMEM.
HSILGrp* find_or_add(HSILAddrMap& grps, uint32_t grp)
{
    if (HSILGrp* g = static_cast<HSILGrp*>(grps.defined(grp)))
        return g;
    HSILGrp* g = new (std::nothrow) HSILGrp(grp);
    if (!g) {
        TAVO::instance()->errmsg(TAVO::EMEM, "HSILGrp");
        return nullptr;
    }
    if (grps.define(grp, g) < 0) {
        delete g;
        return nullptr;
    }
    return g;
}

// Drops one reference of src in grp, and the group once it has no source.
void drop_src(HSILAddrMap& grps, uint32_t src, uint32_t grp)
{
    HSILGrp* g = static_cast<HSILGrp*>(grps.defined(grp));
    if (!g)
        return;
    g->undefine(src);
    if (g->num_srcs() == 0)
        delete static_cast<HSILGrp*>(grps.undefine(grp));
}

} // namespace

HSILInterface::HSILInterface(uint32_t addr, const hsil_params_t& params)
    : m_addr(addr), m_net(nullptr), m_periodic_ivl(params.periodic_ivl), m_periodic_id(-1),
      m_state_change_id(-1), m_state_change_rx(0), m_unsol_report_ivl(params.unsol_report_ivl),
      m_robust_var(static_cast<int>(params.robustness_var)), m_params(params)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "HSILInterface", static_cast<void*>(this));
}

HSILInterface::~HSILInterface()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "HSILInterface", static_cast<void*>(this));
    cancel();
    hsil_delete_groups(m_grps);
    hsil_delete_groups(m_state_change_grps);
    delete m_net;
}

int HSILInterface::init()
{
    m_net = new (std::nothrow) HSILUDPNet(this);
    if (!m_net) {
        TAVO::instance()->errmsg(TAVO::EMEM, "HSILUDPNet");
        return -1;
    }
    if (m_net->open(m_addr, m_params.udp_grp, m_params.udp_port, 1) < 0)
        return -1;
    m_periodic_id = schedule(PERIODIC_TIMER, nullptr, m_periodic_ivl);
    return m_periodic_id < 0 ? -1 : 0;
}

int HSILInterface::define(uint32_t src, uint32_t grp)
{
    HSILGrp* g = find_or_add(m_grps, grp);
    if (!g)
        return -1;
    int r = g->define(src);
    if (r != 1) {
        // A failed first define must not leave an empty group behind.
        if (g->num_srcs() == 0)
            delete static_cast<HSILGrp*>(m_grps.undefine(grp));
        return r;
    }
    if (new_src_defined(src, grp) < 0) {
        drop_src(m_grps, src, grp);
        return -1;
    }
    return 1;
}

int HSILInterface::undefine(uint32_t src, uint32_t grp)
{
    HSILGrp* g = static_cast<HSILGrp*>(m_grps.defined(grp));
    if (!g || !g->holds(src))
        return 0;
    // Only the last reference takes the source out of a running burst.
    if (g->undefine(src) > 0)
        return 0;
    if (g->num_srcs() == 0)
        delete static_cast<HSILGrp*>(m_grps.undefine(grp));
    src_removed(src, grp);
    return 0;
}

// Starts (or restarts, with a full count) the burst of ALLOW_NEW_SOURCES
// reports; sources of an unfinished burst are announced again with it.
int HSILInterface::new_src_defined(uint32_t src, uint32_t grp)
{
    HSILGrp* g = find_or_add(m_state_change_grps, grp);
    if (!g)
        return -1;
    if (!g->holds(src) && g->define(src) < 0) {
        if (g->num_srcs() == 0)
            delete static_cast<HSILGrp*>(m_state_change_grps.undefine(grp));
        return -1;
    }
    if (m_state_change_id != -1) {
        cancel(m_state_change_id, nullptr);
        m_state_change_id = -1;
    }
    send_report(m_state_change_grps, HSIL_ALLOW_NEW_SOURCES, "state-change");
    m_state_change_rx = m_robust_var - 1;
    if (m_state_change_rx > 0)
        schedule_state_change();
    else
        hsil_delete_groups(m_state_change_grps);
    return 0;
}

// Burst entries hold one reference each, whatever the joins' count.
void HSILInterface::src_removed(uint32_t src, uint32_t grp)
{
    drop_src(m_state_change_grps, src, grp);
}

void HSILInterface::schedule_state_change()
{
    unsigned int ivl = m_unsol_report_ivl ? m_unsol_report_ivl : 1;
    unsigned int delay = static_cast<unsigned int>(TAVO::random()) % ivl + 1;
    m_state_change_id = schedule(STATE_CHANGE_TIMER, nullptr, delay);
}

int HSILInterface::handle_timeout(int type, const void* arg)
{
    (void)arg;
    if (type == PERIODIC_TIMER)
        return periodic_report();
    if (type == STATE_CHANGE_TIMER)
        return state_change_report();
    return 0;
}

// A failed send is logged and the timer keeps running: the next report may
// get through, and one lost report must not end the announcements.
int HSILInterface::periodic_report()
{
    send_report(m_grps, HSIL_MODE_IS_INCLUDE, "periodic");
    m_periodic_id = schedule(PERIODIC_TIMER, nullptr, m_periodic_ivl);
    return 0;
}

int HSILInterface::state_change_report()
{
    m_state_change_id = -1;
    send_report(m_state_change_grps, HSIL_ALLOW_NEW_SOURCES, "state-change");
    int r = m_state_change_rx--;
    if (r <= 1)
        hsil_delete_groups(m_state_change_grps);
    else
        schedule_state_change();
    return 0;
}

int HSILInterface::send_report(const HSILAddrMap& grps, uint8_t type, const char* what)
{
    int r = hsil_send_report(grps, type, *m_net);
    if (r < 0)
        TAVO::instance()->logf("HSIL: %s report on %s not sent: %s\n", what,
                               TAVO::inet_ntoa(m_addr), TAVO::instance()->errmsg());
    return r;
}
