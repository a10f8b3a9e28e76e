// PGMNet memberships: reference-counted group joins in raw and UDP mode.
#include <cerrno>
#include <new>
#include <string>

#include "hsiligs.h"
#include "pgmnet.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// Keeps the calling thread's framework error across cleanup calls that
// might overwrite it.
class KeepError {
public:
    KeepError() : m_no(TAVO::instance()->error()), m_msg(TAVO::instance()->errmsg()) {}
    ~KeepError() { TAVO::instance()->errmsg(m_no, m_msg.c_str()); }

private:
    int m_no;
    std::string m_msg;
};

// Join errors that mean "not on this socket, try another": the socket's
// membership or source limit is reached (ENOBUFS), or it holds the group in
// the other filter mode (an any-source join where a source-specific one
// exists gives EADDRINUSE, the reverse EINVAL).
bool full_here(int err)
{
    return err == ENOBUFS || err == EADDRINUSE || err == EINVAL;
}

} // namespace

// A source-specific join is announced by the host-side layer first; a join
// the socket layer then refuses is taken back there too.
int PGMNet::add_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    bool hsil = src != 0 && m_hsiligs != nullptr;
    if (hsil && m_hsiligs->client_request(HSILIGSCtl::DEFINE, iface, src, addr) < 0)
        return -1;
    int r = udp_mode() ? add_group_udp(addr, iface, src) : add_group_raw(addr, iface, src);
    if (r < 0 && hsil) {
        KeepError keep;
        m_hsiligs->client_request(HSILIGSCtl::UNDEFINE, iface, src, addr);
    }
    return r;
}

int PGMNet::drop_group(unsigned int addr, unsigned int iface, unsigned int src)
{
    if (src != 0 && m_hsiligs)
        m_hsiligs->client_request(HSILIGSCtl::UNDEFINE, iface, src, addr);
    return udp_mode() ? drop_group_udp(addr, iface, src) : drop_group_raw(addr, iface, src);
}

int PGMNet::add_group_raw(unsigned int addr, unsigned int iface, unsigned int src)
{
    for (PGMNetMcastNode* n = m_mcast_head; n; n = n->m_next)
        if (n->m_addr == addr && n->m_iface == iface && n->m_src == src) {
            ++n->m_refcnt;
            return 0;
        }
    // Join first and count after: a failed join leaves no node behind, so
    // the next caller tries again instead of being told it is a member.
    PGMNetJoinSock* where = nullptr;
    if (join_raw(addr, iface, src, where) < 0)
        return -1;
    PGMNetMcastNode* n =
        new (std::nothrow) PGMNetMcastNode{1, addr, iface, src, where, m_mcast_head};
    if (!n) {
        (where ? where->m_sock : m_recv).drop_group(addr, iface, src);
        release_join_sock(where);
        TAVO::instance()->errmsg(TAVO::EMEM, "add_group");
        return -1;
    }
    m_mcast_head = n;
    ++m_mcast_num_groups;
    return 0;
}

// Linux allows a socket igmp_max_memberships groups (20 by default) and
// igmp_max_msf sources per group (10), and no mix of any-source and
// source-specific joins of one group. A membership goes on the first socket
// that takes it; when none does, on a new one. `where` is null for m_recv.
int PGMNet::join_raw(unsigned int addr, unsigned int iface, unsigned int src,
                     PGMNetJoinSock*& where)
{
    where = nullptr;
    if (m_recv.add_group(addr, iface, src) == 0)
        return 0;
    if (!full_here(errno))
        return -1;
    for (PGMNetJoinSock* j = m_join_socks; j; j = j->m_next) {
        if (j->m_sock.add_group(addr, iface, src) == 0) {
            ++j->m_members;
            where = j;
            return 0;
        }
        if (!full_here(errno))
            return -1;
    }
    PGMNetJoinSock* j = open_join_sock();
    if (!j)
        return -1;
    if (j->m_sock.add_group(addr, iface, src) < 0) {
        KeepError keep;
        release_join_sock(j);
        return -1;
    }
    ++j->m_members;
    where = j;
    return 0;
}

int PGMNet::drop_group_raw(unsigned int addr, unsigned int iface, unsigned int src)
{
    for (PGMNetMcastNode** pp = &m_mcast_head; *pp; pp = &(*pp)->m_next) {
        PGMNetMcastNode* n = *pp;
        if (n->m_addr != addr || n->m_iface != iface || n->m_src != src)
            continue;
        if (--n->m_refcnt > 0)
            return 0;
        *pp = n->m_next;
        PGMNetJoinSock* j = n->m_join;
        delete n;
        --m_mcast_num_groups;
        int r = (j ? j->m_sock : m_recv).drop_group(addr, iface, src);
        if (j) {
            --j->m_members;
            release_join_sock(j);
        }
        return r;
    }
    return 0;
}

int PGMNet::add_group_udp(unsigned int addr, unsigned int iface, unsigned int src)
{
    for (PGMNetUDPMcastNode* n = m_udp_grps; n; n = n->m_next)
        if (n->m_addr == addr && n->m_iface == iface && n->m_src == src) {
            ++n->m_refcnt;
            return 0;
        }
    PGMNetUDPMcastNode* n =
        new (std::nothrow) PGMNetUDPMcastNode{1, addr, iface, src, nullptr, nullptr};
    TAVOURcvSock* s = n ? new (std::nothrow) TAVOURcvSock : nullptr;
    if (!s) {
        delete n;
        TAVO::instance()->errmsg(TAVO::EMEM, "add_group");
        return -1;
    }
    n->m_sock = s;
    unsigned int rcvbuf = m_rcvbufsz < 0 ? 0u : static_cast<unsigned int>(m_rcvbufsz);
    if (s->open(m_udp_mcast_port, rcvbuf) < 0 || s->add_group(addr, iface, src) < 0 ||
        listen_on(*s) < 0) {
        KeepError keep;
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
    for (PGMNetUDPMcastNode** pp = &m_udp_grps; *pp; pp = &(*pp)->m_next) {
        PGMNetUDPMcastNode* n = *pp;
        if (n->m_addr != addr || n->m_iface != iface || n->m_src != src)
            continue;
        if (--n->m_refcnt > 0)
            return 0;
        *pp = n->m_next;
        --m_udp_num_groups;
        int r = n->m_sock->drop_group(addr, iface, src);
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
