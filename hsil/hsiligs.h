// HSILIGSCtl: root of the IGMPv3 host-side layer, one HSILInterface per local interface.
#ifndef HSILIGS_H
#define HSILIGS_H

#include <cstdint>

#include "hsilif.h"
#include "hsilmap.h"

// Owned by the network layer, which hands it every source-specific join
// (request 1) and leave (request 2). Interfaces are created on their first
// join and deleted, with their timers and socket, when their last group goes.
class HSILIGSCtl {
public:
    enum { DEFINE = 1, UNDEFINE = 2 };

    explicit HSILIGSCtl(const hsil_params_t& params);
    virtual ~HSILIGSCtl();
    HSILIGSCtl(const HSILIGSCtl&) = delete;
    HSILIGSCtl& operator=(const HSILIGSCtl&) = delete;

    // DEFINE: the source's new reference count, or -1 with the framework
    // error set (the join must then fail). UNDEFINE and unknown opcodes: 0.
    int client_request(int opcode, uint32_t iface, uint32_t src, uint32_t grp);

    const hsil_params_t& params() const { return m_params; }
    // The interface's state, or null (for tests and the monitor).
    const HSILInterface* interface(uint32_t iface) const
    {
        return static_cast<const HSILInterface*>(m_ifs.defined(iface));
    }
    unsigned int num_interfaces() const { return m_ifs.size(); }

private:
    HSILInterface* open_interface(uint32_t iface);

    HSILAddrMap m_ifs;
    hsil_params_t m_params;
};

#endif
