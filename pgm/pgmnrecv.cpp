// PGMNet receiving: reads datagrams, checks their framing and hands them on.
#include <cerrno>
#include <optional>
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
// served in between, and per recvmmsg call.
const int READ_BUDGET = 256;
const int BATCH = PGMRxBatch::SLOTS;

// Holds the network layer's sends for one read pass.
class PGMNetHold {
public:
    explicit PGMNetHold(PGMNet& n) : m_net(n) { m_net.hold_sends(); }
    ~PGMNetHold() { m_net.release_sends(); }

private:
    PGMNet& m_net;
};

} // namespace

int PGMNet::handle_read(unsigned int h)
{
    return drain(h);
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

int PGMNet::deliver(PGMBufRef b, unsigned int src, unsigned int dst)
{
    *m_msgs_rcved += 1;
    *m_bytes_rcved += b->iplen();
    // The sink borrows the packet; a holder that keeps it takes its own
    // reference, and b drops the read's reference on return.
    return m_sink ? m_sink->process(b.get(), src, dst) : 0;
}

int PGMNet::read_failed(const char* what)
{
    int err = errno;
    if (err == ENOMEM)
        TAVO::instance()->errmsg(TAVO::EMEM, what);
    else
        TAVO::instance()->errmsg(TAVO::ESOCK, TAVOSock::errmsg(what, err));
    return -1;
}

// Checks the framing of datagram i of the receive batch and delivers it. A
// datagram lost in simulation, cut or malformed is dropped (and logged).
int PGMNet::frame_raw(int i)
{
    uint32_t n = m_rxb.len(i);
    if (lost_in_simulation(static_cast<int>(n), "msg dropped"))
        return 0;
    if (n > RECV_SIZE) {
        TAVO::instance()->logf("IP: truncated %u > %d\n", n, static_cast<int>(RECV_SIZE));
        return 0;
    }
    PGMBufRef b = m_rxb.take(i);
    unsigned char* store = b->store();
    pgm_wire_err_t err;
    pgm_ip_frame_t f;
    if (pgm_frame_raw(store, n, f, &err) < 0) {
        TAVO::instance()->log(err.text);
        return 0;
    }
    b->iplen(n);
    b->pgmptr(store + f.hlen);
    b->rptr(store + f.hlen);
    b->pgmlen(f.pgmlen);
    b->rlen(f.pgmlen);
    return deliver(std::move(b), f.src, f.dst);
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

int PGMNet::frame_udp(int i, unsigned int dst)
{
    uint32_t n = m_rxb.len(i);
    if (lost_in_simulation(static_cast<int>(n), "UDP msg dropped"))
        return 0;
    pgm_wire_err_t err;
    if (n > RECV_SIZE) {
        TAVO::instance()->logf("UDP: truncated %u > %d\n", n, static_cast<int>(RECV_SIZE));
        return 0;
    }
    if (pgm_frame_udp(n, &err) < 0) {
        TAVO::instance()->log(err.text);
        return 0;
    }
    PGMBufRef b = m_rxb.take(i);
    unsigned char* store = b->store();
    b->iplen(n + PGM_UDP_OVERHEAD);
    b->pgmptr(store);
    b->rptr(store);
    b->pgmlen(n);
    b->rlen(n);
    return deliver(std::move(b), m_rxb.src(i), dst);
}

// Drains one socket, up to READ_BUDGET datagrams, BATCH at a time with
// recvmmsg; a short batch means the socket is empty. What the sink sends
// meanwhile (NAKs, NCFs, replies) leaves in one batch at the end. The socket
// is looked up for every batch: the sink may leave the last group of a
// socket and so close it (what was read is still delivered).
int PGMNet::drain(unsigned int h)
{
    // Declared before the hold: a sink closed inside goes after the held
    // sends have left, as the last step of this call.
    std::optional<TAVODefer::Frame> sink_life;
    if (TAVODefer* d = m_sink ? m_sink->lifetime() : nullptr)
        sink_life.emplace(*d);
    PGMNetHold hold(*this);
    const bool udp = udp_mode();
    int result = 0;
    for (int budget = READ_BUDGET; budget > 0;) {
        unsigned int dst = 0;
        int fd = -1;
        if (udp) {
            TAVOURcvSock* sock = udp_sock(h, dst);
            fd = sock ? sock->fd() : -1;
        } else {
            PGMRecvSock* sock = raw_sock(h);
            fd = sock ? sock->fd() : -1;
        }
        if (fd < 0) {
            TAVO_TRACE(0x10, "PGMNet: read on unknown socket %u\n", h);
            break;
        }
        const int want = budget < BATCH ? budget : BATCH;
        int n = m_rxb.read(fd, RECV_SIZE, want);
        if (n < 0)
            return read_failed(udp ? "recvfrom" : "recv");
        for (int i = 0; i < n; ++i) {
            if ((udp ? frame_udp(i, dst) : frame_raw(i)) == -1)
                result = -1;
            if (sink_life && !sink_life->alive())
                return 0;
        }
        if (result == -1 || n < want)
            break;
        budget -= n;
    }
    return result;
}
