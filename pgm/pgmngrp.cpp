// PGMNet memberships: reference-counted group joins in raw and UDP mode.
#include <new>

#include "pgmnet.h"
#include "tavo.h"
#include "tavodbug.h"

// The IGMPv3 host-side layer would be asked to join (request 1) or leave
// (request 2) here when src is non-zero and the layer is active. It does not
// exist yet (activate_hsil fails, m_hsiligs stays null), so memberships are
// announced by the kernel's own IGMP, as with an IGMPv3 report group of 0.

int PGMNet::add_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    (void)src;  // for the IGMPv3 layer
    if (udp_mode())
        return add_group_udp(addr, iface, src);
    for (PGMNetMcastNode* n = m_mcast_head; n; n = n->m_next)
        if (n->m_addr == addr && n->m_iface == iface) {
            ++n->m_refcnt;
            return 0;
        }
    // Join first and count after: a failed join leaves no node behind, so
    // the next caller tries again instead of being told it is a member.
    if (m_recv.add_group(addr, iface) < 0)
        return -1;
    PGMNetMcastNode* n = new (std::nothrow) PGMNetMcastNode{1, addr, iface, m_mcast_head};
    if (!n) {
        m_recv.drop_group(addr, iface);
        TAVO::instance()->errmsg(TAVO::EMEM, "add_group");
        return -1;
    }
    m_mcast_head = n;
    ++m_mcast_num_groups;
    return 0;
}

int PGMNet::drop_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    (void)src;  // for the IGMPv3 layer
    if (udp_mode())
        return drop_group_udp(addr, iface, src);
    for (PGMNetMcastNode** pp = &m_mcast_head; *pp; pp = &(*pp)->m_next) {
        PGMNetMcastNode* n = *pp;
        if (n->m_addr != addr || n->m_iface != iface)
            continue;
        if (--n->m_refcnt > 0)
            return 0;
        *pp = n->m_next;
        delete n;
        --m_mcast_num_groups;
        return m_recv.drop_group(addr, iface);
    }
    return 0;
}

int PGMNet::add_group_udp(unsigned int addr, unsigned int iface, unsigned int src)
{
    (void)src;
    for (PGMNetUDPMcastNode* n = m_udp_grps; n; n = n->m_next)
        if (n->m_addr == addr && n->m_iface == iface) {
            ++n->m_refcnt;
            return 0;
        }
    PGMNetUDPMcastNode* n = new (std::nothrow) PGMNetUDPMcastNode{1, addr, iface, nullptr, nullptr};
    TAVOURcvSock* s = n ? new (std::nothrow) TAVOURcvSock : nullptr;
    if (!s) {
        delete n;
        TAVO::instance()->errmsg(TAVO::EMEM, "add_group");
        return -1;
    }
    n->m_sock = s;
    unsigned int rcvbuf = m_rcvbufsz < 0 ? 0u : static_cast<unsigned int>(m_rcvbufsz);
    if (s->open(m_udp_mcast_port, rcvbuf) < 0 || s->add_group(addr, iface) < 0 ||
        listen_on(*s) < 0) {
        s->close();
        delete s;
        delete n;
        return -1;
    }
    n->m_next = m_udp_grps;
    m_udp_grps = n;
    ++m_udp_num_groups;
    return 0;
}

int PGMNet::drop_group_udp(unsigned int addr, unsigned int iface, unsigned int src)
{
    (void)src;
    for (PGMNetUDPMcastNode** pp = &m_udp_grps; *pp; pp = &(*pp)->m_next) {
        PGMNetUDPMcastNode* n = *pp;
        if (n->m_addr != addr || n->m_iface != iface)
            continue;
        if (--n->m_refcnt > 0)
            return 0;
        *pp = n->m_next;
        --m_udp_num_groups;
        int r = n->m_sock->drop_group(addr, iface);
        forget(*n->m_sock);
        delete n->m_sock;
        delete n;
        return r;
    }
    return 0;
}

template <class Node>
static int copy_groups(const Node* head, unsigned int* addr, unsigned int* iface, int max)
{
    int i = 0;
    for (const Node* n = head; n; n = n->m_next, ++i) {
        if (i >= max) {
            TAVO::instance()->errmsgf(TAVO::EOP, "PGMNet::groups not large enough %d/%d\n", i, max);
            return -1;
        }
        addr[i] = n->m_addr;
        iface[i] = n->m_iface;
    }
    return i;
}

int PGMNet::groups(unsigned int* addr, unsigned int* iface, int max)
{
    return copy_groups(m_mcast_head, addr, iface, max);
}

int PGMNet::groups_udp(unsigned int* addr, unsigned int* iface, int max)
{
    return copy_groups(m_udp_grps, addr, iface, max);
}

unsigned int PGMNet::num_groups() const
{
    return udp_mode() ? m_udp_num_groups : m_mcast_num_groups;
}
