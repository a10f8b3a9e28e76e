// HSILIGSCtl: routes joins and leaves to the per-interface state of the IGMPv3 host-side layer.
#include "hsiligs.h"

#include <new>

#include "tavo.h"
#include "tavodbug.h"

HSILIGSCtl::HSILIGSCtl(const hsil_params_t& params) : m_params(params)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "HSILIGSCtl", static_cast<void*>(this));
}

HSILIGSCtl::~HSILIGSCtl()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "HSILIGSCtl", static_cast<void*>(this));
    while (HSILInterface* i = static_cast<HSILInterface*>(m_ifs.undefine_any_one()))
        delete i;
}

// A new interface is entered only once its socket and timer are up; one
// that fails to start is deleted again, socket included.
HSILInterface* HSILIGSCtl::open_interface(uint32_t iface)
{
    HSILInterface* i = new (std::nothrow) HSILInterface(iface, m_params);
    if (!i) {
        TAVO::instance()->errmsg(TAVO::EMEM, "HSILInterface");
        return nullptr;
    }
    if (i->init() < 0 || m_ifs.define(iface, i) < 0) {
        delete i;
        return nullptr;
    }
    return i;
}

int HSILIGSCtl::client_request(int opcode, uint32_t iface, uint32_t src, uint32_t grp)
{
    HSILInterface* i = static_cast<HSILInterface*>(m_ifs.defined(iface));
    if (opcode == DEFINE) {
        bool fresh = i == nullptr;
        if (fresh && !(i = open_interface(iface)))
            return -1;
        int r = i->define(src, grp);
        // A first join that failed leaves no idle interface behind.
        if (r < 0 && fresh)
            delete static_cast<HSILInterface*>(m_ifs.undefine(iface));
        return r;
    }
    if (opcode == UNDEFINE && i) {
        i->undefine(src, grp);
        if (i->num_groups() == 0)
            delete static_cast<HSILInterface*>(m_ifs.undefine(iface));
    }
    return 0;
}
