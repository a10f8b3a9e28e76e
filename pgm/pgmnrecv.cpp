// PGMNet receiving: reads datagrams, checks their framing and hands them on.
#include <sys/socket.h>

#include "pgmbuff.h"
#include "pgmnet.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

// Largest datagram read: an Ethernet MTU plus two bytes of slack. A longer
// one is reported by MSG_TRUNC and dropped, never passed on cut.
const uint32_t RECV_SIZE = 1502;
// Datagrams read per readiness notice, so timers and other sockets are
// served in between.
const int READS_PER_NOTICE = 10;

} // namespace

int PGMNet::handle_read(unsigned int h)
{
    if (udp_mode())
        return handle_read_udp(h);
    return handle_read_raw(h);
}

bool PGMNet::lost_in_simulation(int len, const char* what)
{
    TAVOLogCtl* lc = TAVOLogCtl::instance();
    if (lc->loss_rate() <= 0 || !lc->lost())
        return false;
    TAVO_TRACE(0xfff, "%s: len=%d\n", what, len);
    lc->mark_loss(1);
    return true;
}

int PGMNet::deliver(PGMBuffer* b, unsigned int src, unsigned int dst)
{
    *m_msgs_rcved += 1;
    *m_bytes_rcved += b->iplen();
    int r = m_sink ? m_sink->process(b, src, dst) : 0;
    PGMBuffer::dealloc(b);  // a holder that keeps the packet took its own reference
    return r;
}

// Reads up to READS_PER_NOTICE datagrams from one raw socket. A datagram
// that is lost in simulation or malformed ends the pass with 0; the rest
// waits for the next notice. The socket is looked up for every datagram:
// the sink may leave the last group of a membership socket and so close it.
int PGMNet::handle_read_raw(unsigned int h)
{
    int result = 0;
    for (int i = 0; i < READS_PER_NOTICE; ++i) {
        PGMRecvSock* sock = raw_sock(h);
        if (!sock) {
            TAVO_TRACE(0x10, "PGMNet: read on unknown raw socket %u\n", h);
            return result;
        }
        PGMBuffer* b = PGMBuffer::alloc(RECV_SIZE);
        if (!b) {
            TAVO::instance()->errmsg(TAVO::EMEM, "handle_read");
            return -1;
        }
        unsigned char* store = b->store();
        int n = sock->recv(store, RECV_SIZE, MSG_TRUNC);
        if (n < 0) {
            PGMBuffer::dealloc(b);
            return n == -2 ? 0 : -1;
        }
        if (lost_in_simulation(n, "msg dropped")) {
            PGMBuffer::dealloc(b);
            return 0;
        }
        pgm_wire_err_t err;
        pgm_ip_frame_t f;
        if (static_cast<uint32_t>(n) > RECV_SIZE) {
            TAVO::instance()->logf("IP: truncated %d > %d\n", n, static_cast<int>(RECV_SIZE));
            PGMBuffer::dealloc(b);
            return 0;
        }
        if (pgm_frame_raw(store, static_cast<uint32_t>(n), f, &err) < 0) {
            TAVO::instance()->log(err.text);
            PGMBuffer::dealloc(b);
            return 0;
        }
        b->iplen(static_cast<uint32_t>(n));
        b->pgmptr(store + f.hlen);
        b->rptr(store + f.hlen);
        b->pgmlen(f.pgmlen);
        b->rlen(f.pgmlen);
        result = deliver(b, f.src, f.dst);
        if (result == -1)
            return -1;
    }
    return result;
}

// The UDP socket behind handle h, with the destination its packets carry:
// 0 for the unicast socket, the group for a group socket. Null when h is no
// longer one of ours (a group left while the loop held its readiness).
TAVOURcvSock* PGMNet::udp_sock(unsigned int h, unsigned int& dst)
{
    if (h == m_urecv.handle()) {
        dst = 0;
        return &m_urecv;
    }
    for (PGMNetUDPMcastNode* n = m_udp_grps; n; n = n->m_next)
        if (n->m_sock->handle() == h) {
            dst = n->m_addr;
            return n->m_sock;
        }
    return nullptr;
}

// Reads up to READS_PER_NOTICE datagrams from one UDP socket. The socket is
// looked up again for every datagram: the sink may leave the group and so
// delete it.
int PGMNet::handle_read_udp(unsigned int h)
{
    int result = 0;
    for (int i = 0; i < READS_PER_NOTICE; ++i) {
        unsigned int dst = 0;
        TAVOURcvSock* sock = udp_sock(h, dst);
        if (!sock) {
            TAVO_TRACE(0x10, "PGMNet: read on unknown UDP socket %u\n", h);
            return result;
        }
        PGMBuffer* b = PGMBuffer::alloc(RECV_SIZE);
        if (!b) {
            TAVO::instance()->errmsg(TAVO::EMEM, "handle_read_udp");
            return -1;
        }
        unsigned char* store = b->store();
        unsigned int src;
        unsigned short sport;
        int n = sock->recvfrom(src, sport, store, RECV_SIZE, MSG_TRUNC);
        if (n < 0) {
            int err = TAVOSock::sock_errno();
            PGMBuffer::dealloc(b);
            return (err == EAGAIN || err == EWOULDBLOCK) ? 0 : -1;
        }
        if (lost_in_simulation(n, "UDP msg dropped")) {
            PGMBuffer::dealloc(b);
            return 0;
        }
        pgm_wire_err_t err;
        if (static_cast<uint32_t>(n) > RECV_SIZE) {
            TAVO::instance()->logf("UDP: truncated %d > %d\n", n, static_cast<int>(RECV_SIZE));
            PGMBuffer::dealloc(b);
            return 0;
        }
        if (pgm_frame_udp(static_cast<uint32_t>(n), &err) < 0) {
            TAVO::instance()->log(err.text);
            PGMBuffer::dealloc(b);
            return 0;
        }
        b->iplen(static_cast<uint32_t>(n) + PGM_UDP_OVERHEAD);
        b->pgmptr(store);
        b->rptr(store);
        b->pgmlen(static_cast<uint32_t>(n));
        b->rlen(static_cast<uint32_t>(n));
        result = deliver(b, src, dst);
        if (result == -1)
            return -1;
    }
    return result;
}
