// PGMNet: the extra raw receiving sockets that hold memberships beyond one socket's limit.
#include <new>

#include "hsiligs.h"
#include "pgmnet.h"
#include "tavo.h"
#include "tavodbug.h"

// Opened like m_recv and read by the same handler, but deaf to unicast:
// m_recv alone receives the host's unicast PGM packets, so none is seen twice.
PGMNet::PGMNetJoinSock* PGMNet::open_join_sock()
{
    PGMNetJoinSock* j = new (std::nothrow) PGMNetJoinSock{{}, 0, nullptr};
    if (!j) {
        TAVO::instance()->errmsg(TAVO::EMEM, "add_group");
        return nullptr;
    }
    if (j->m_sock.open(m_rcvbufsz) < 0 || j->m_sock.multicast_only() < 0 ||
        listen_on(j->m_sock) < 0) {
        j->m_sock.close();
        delete j;
        return nullptr;
    }
    TAVO_TRACE(0x10, "PGMNet: membership socket %u opened\n", j->m_sock.handle());
    j->m_next = m_join_socks;
    m_join_socks = j;
    return j;
}

// Closes and frees a join socket that holds no membership any more.
void PGMNet::release_join_sock(PGMNetJoinSock* j)
{
    if (!j || j->m_members > 0)
        return;
    for (PGMNetJoinSock** pp = &m_join_socks; *pp; pp = &(*pp)->m_next)
        if (*pp == j) {
            *pp = j->m_next;
            break;
        }
    forget(j->m_sock);
    delete j;
}

PGMRecvSock* PGMNet::raw_sock(unsigned int h)
{
    if (h == m_recv.handle())
        return &m_recv;
    for (PGMNetJoinSock* j = m_join_socks; j; j = j->m_next)
        if (j->m_sock.handle() == h)
            return &j->m_sock;
    return nullptr;
}

unsigned int PGMNet::num_recv_socks() const
{
    unsigned int n = m_recv.handle() == TAVOSock::NO_HANDLE ? 0 : 1;
    for (PGMNetJoinSock* j = m_join_socks; j; j = j->m_next)
        ++n;
    return n;
}

int PGMNet::activate_hsil(const hsil_params_t& params)
{
    if (m_hsiligs)
        return 0;
    TAVO_TRACE(0x10, "HSIL activated\n");
    m_hsiligs = new (std::nothrow) HSILIGSCtl(params);
    if (!m_hsiligs) {
        TAVO::instance()->errmsg(TAVO::EMEM, "HSILIGSCtl");
        return -1;
    }
    return 0;
}
