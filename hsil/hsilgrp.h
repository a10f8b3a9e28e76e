// HSILSrc and HSILGrp: the reference-counted sources of one multicast group.
#ifndef HSILGRP_H
#define HSILGRP_H

#include <cstdint>

#include "hsilmap.h"

// One source of one group: how many joins still name it.
class HSILSrc {
public:
    explicit HSILSrc(uint32_t addr) : m_addr(addr), m_refcnt(0) {}
    virtual ~HSILSrc() = default;

    uint32_t m_addr;
    int m_refcnt;
};

// One group on one interface with its sources (owned; deleted with the group).
class HSILGrp {
public:
    explicit HSILGrp(uint32_t addr) : m_addr(addr) {}
    virtual ~HSILGrp();
    HSILGrp(const HSILGrp&) = delete;
    HSILGrp& operator=(const HSILGrp&) = delete;

    // The source's new reference count, or -1 with EMEM "HSILSrc".
    int define(uint32_t src);
    // Drops one reference; the source goes with its last one. The references
    // left (0 when the source is gone or was unknown).
    int undefine(uint32_t src);
    int holds(uint32_t src) const { return m_srcs.defined(src) != nullptr; }
    unsigned int num_srcs() const { return m_srcs.size(); }
    uint32_t addr() const { return m_addr; }
    const HSILAddrMap& srcs() const { return m_srcs; }

    // Writes one IGMPv3 group record of `type` at dst: the header, then at
    // most max_srcs sources taken from `walk` (a walk of srcs(), positioned
    // on the first source still to write; it is advanced past those
    // written). Returns the bytes written, 8 + 4 per source.
    unsigned int fill_rec(uint8_t* dst, uint8_t type, HSILAddrMapIter& walk,
                          unsigned int max_srcs) const;

private:
    uint32_t m_addr;
    HSILAddrMap m_srcs;
};

// Deletes every group of a map of HSILGrp (and their sources), leaving it empty.
void hsil_delete_groups(HSILAddrMap& grps);

#endif
