// HSILSrc and HSILGrp: sources of a group with reference counts, and their group records.
#include "hsilgrp.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>

#include "tavo.h"

HSILGrp::~HSILGrp()
{
    while (HSILSrc* s = static_cast<HSILSrc*>(m_srcs.undefine_any_one()))
        delete s;
}

int HSILGrp::define(uint32_t src)
{
    HSILSrc* s = static_cast<HSILSrc*>(m_srcs.defined(src));
    if (!s) {
        s = new (std::nothrow) HSILSrc(src);
        if (!s) {
            TAVO::instance()->errmsg(TAVO::EMEM, "HSILSrc");
            return -1;
        }
        if (m_srcs.define(src, s) < 0) {
            delete s;
            return -1;
        }
    }
    return ++s->m_refcnt;
}

int HSILGrp::undefine(uint32_t src)
{
    HSILSrc* s = static_cast<HSILSrc*>(m_srcs.defined(src));
    if (!s)
        return 0;
    if (--s->m_refcnt > 0)
        return s->m_refcnt;
    delete static_cast<HSILSrc*>(m_srcs.undefine(src));
    return 0;
}

unsigned int HSILGrp::fill_rec(uint8_t* dst, uint8_t type, HSILAddrMapIter& walk,
                               unsigned int max_srcs) const
{
    unsigned int n = 0;
    uint8_t* p = dst + 8;
    for (; n < max_srcs && !walk.done(); walk.next(), ++n, p += 4) {
        uint32_t a = htonl(walk.current_key());
        memcpy(p, &a, 4);
    }
    dst[0] = type;
    dst[1] = 0;  // no auxiliary data
    uint16_t ns = htons(static_cast<uint16_t>(n));
    memcpy(dst + 2, &ns, 2);
    uint32_t g = htonl(m_addr);
    memcpy(dst + 4, &g, 4);
    return 8 + 4 * n;
}

void hsil_delete_groups(HSILAddrMap& grps)
{
    while (HSILGrp* g = static_cast<HSILGrp*>(grps.undefine_any_one()))
        delete g;
}
