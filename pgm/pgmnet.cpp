// PGMNet: sockets, option cache, memberships and receive framing of the network layer.
#include "pgmnet.h"

#include "hsiligs.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// Mask passed to the application's socket open/close callbacks.
const int IOCB_MASK = TAVOHandler::read;

} // namespace

PGMNet::PGMNet()
    : m_hsiligs(nullptr), m_mcast_head(nullptr), m_join_socks(nullptr), m_mcast_num_groups(0), m_udp_ucast_port(0),
      m_udp_ucast_src_port(0), m_udp_mcast_port(0), m_udp_grps(nullptr), m_udp_num_groups(0),
      m_rcvbufsz(65536), m_last_ttl(0), m_last_iface(0), m_ra(0), m_last_tos(0),
      m_sink(nullptr), m_own_counters{0, 0, 0, 0}, m_msgs_sent(&m_own_counters[0]),
      m_bytes_sent(&m_own_counters[1]), m_msgs_rcved(&m_own_counters[2]),
      m_bytes_rcved(&m_own_counters[3]), m_opt_calls(0), m_hold(0)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PGMNet", static_cast<void*>(this));
}

PGMNet::~PGMNet()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PGMNet", static_cast<void*>(this));
    cancel();
    flush_sends();
    while (m_udp_grps) {
        PGMNetUDPMcastNode* n = m_udp_grps;
        m_udp_grps = n->m_next;
        TAVO::instance()->call_close_cb(n->m_sock->handle(), IOCB_MASK);
        n->m_sock->drop_group(n->m_addr, n->m_iface);
        n->m_sock->close();
        delete n->m_sock;
        delete n;
    }
    while (m_mcast_head) {
        PGMNetMcastNode* n = m_mcast_head;
        m_mcast_head = n->m_next;
        (n->m_join ? n->m_join->m_sock : m_recv).drop_group(n->m_addr, n->m_iface, n->m_src);
        delete n;
    }
    while (m_join_socks) {
        PGMNetJoinSock* j = m_join_socks;
        m_join_socks = j->m_next;
        forget(j->m_sock);
        delete j;
    }
    forget(m_urecv);
    forget(m_recv);
    m_usend.close();
    m_send.close();
    delete m_hsiligs;
}

void PGMNet::bind_counters(uint32_t* msgs_sent, uint32_t* bytes_sent, uint32_t* msgs_rcved,
                           uint32_t* bytes_rcved)
{
    m_msgs_sent = msgs_sent ? msgs_sent : &m_own_counters[0];
    m_bytes_sent = bytes_sent ? bytes_sent : &m_own_counters[1];
    m_msgs_rcved = msgs_rcved ? msgs_rcved : &m_own_counters[2];
    m_bytes_rcved = bytes_rcved ? bytes_rcved : &m_own_counters[3];
}

// Registers a receiving socket with the loop and announces it to the
// application's open callback.
int PGMNet::listen_on(TAVOSock& s)
{
    if (register_read(s.handle()) < 0)
        return -1;
    if (TAVO::instance()->call_open_cb(s.handle(), IOCB_MASK) < 0) {
        cancel(s.handle(), TAVOHandler::read);
        TAVO::instance()->errmsg(TAVO::EOP, "PGMNet: socket refused by the open callback");
        return -1;
    }
    return 0;
}

// Undoes listen_on and closes the socket (nothing for a closed socket).
void PGMNet::forget(TAVOSock& s)
{
    if (s.handle() == TAVOSock::NO_HANDLE)
        return;
    cancel(s.handle(), TAVOHandler::read);
    TAVO::instance()->call_close_cb(s.handle(), IOCB_MASK);
    s.close();
}

int PGMNet::open(int sndbuf, int rcvbuf, unsigned short udp_ucast_port,
                 unsigned short udp_mcast_port)
{
    if (udp_mcast_port)
        return open_udp(sndbuf, rcvbuf, udp_ucast_port, udp_mcast_port);
    if (m_send.open(sndbuf) < 0 || m_send.iface(0) < 0 || m_send.ttl(1) < 0)
        return -1;
    m_last_iface = 0;
    m_last_ttl = 1;
    m_ra = 0;
    m_last_tos = 0;
    m_rcvbufsz = rcvbuf;  // for the membership sockets opened later
    if (m_recv.open(rcvbuf) < 0 || listen_on(m_recv) < 0)
        return -1;
    TAVO::instance()->log("PGMNet::open IP\n");
    return 0;
}

int PGMNet::open_udp(int sndbuf, int rcvbuf, unsigned short udp_ucast_port,
                     unsigned short udp_mcast_port)
{
    m_udp_ucast_port = udp_ucast_port;
    m_udp_mcast_port = udp_mcast_port;
    m_rcvbufsz = rcvbuf;
    unsigned int addr;
    if (m_usend.open(0, sndbuf < 0 ? 0u : static_cast<unsigned int>(sndbuf)) < 0 ||
        m_usend.sockname(addr, m_udp_ucast_src_port) < 0)
        return -1;
    if (m_usend.ttl(1) < 0 || m_usend.iface(0) < 0)
        return -1;
    m_last_ttl = 1;
    m_last_iface = 0;
    m_txb.offload(true);
    if (m_urecv.open(udp_ucast_port, rcvbuf < 0 ? 0u : static_cast<unsigned int>(rcvbuf)) < 0 ||
        listen_on(m_urecv) < 0)
        return -1;
    TAVO::instance()->logf("PGMNet::open UDP ucast(%d), mcast(%d)\n", udp_ucast_port,
                           udp_mcast_port);
    return 0;
}

int PGMNet::network_overhead(int ra_opt) const
{
    return static_cast<int>(pgm_network_overhead(udp_mode(), ra_opt));
}

int PGMNet::sndbuf()
{
    return udp_mode() ? m_usend.sndbuf() : m_send.sndbuf();
}

int PGMNet::rcvbuf()
{
    return udp_mode() ? m_rcvbufsz : m_recv.rcvbuf();
}
