// PGMNet sending: the cached socket options and the traffic counters.
#include "pgmnet.h"

#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

bool is_multicast(unsigned int addr)
{
    return (addr & 0xf0000000u) == 0xe0000000u;
}

} // namespace

// Every holder that ends flushes, not only the last: a timer or read pass
// inside an application's batch (the application runs the loop while it
// waits) sends what it made at once, as it would without the batch.
void PGMNet::release_sends()
{
    if (m_hold > 0)
        --m_hold;
    flush_sends();
}

void PGMNet::flush_sends()
{
    if (m_txb.size() == 0)
        return;
    m_txb.flush(udp_mode() ? m_usend.fd() : m_send.fd());
}

bool PGMNet::queue(unsigned int dst, unsigned short port, const void* buf, unsigned int len)
{
    if (m_hold == 0)
        return false;
    if (m_txb.full())
        flush_sends();
    if (m_txb.add(dst, port, buf, len))
        return true;
    flush_sends();  // sent directly, after what is queued
    return false;
}

void PGMNet::count_sent(unsigned int len, int ra_opt)
{
    *m_msgs_sent += 1;
    *m_bytes_sent += len + static_cast<uint32_t>(network_overhead(ra_opt));
}

// Sets the multicast interface and TTL on the sending socket when they differ
// from the values it already has.
int PGMNet::set_mcast_opts(TAVOSock& s, bool udp, unsigned int iface, unsigned char ttl)
{
    if (iface != m_last_iface) {
        flush_sends();
        ++m_opt_calls;
        int r = udp ? m_usend.iface(iface) : m_send.iface(iface);
        if (r < 0)
            return -1;
        m_last_iface = iface;
        TAVO_TRACE(0x10, "PGMNet %d: multicast interface %x\n", s.fd(), iface);
    }
    if (ttl != m_last_ttl) {
        flush_sends();
        ++m_opt_calls;
        int r = udp ? m_usend.ttl(ttl) : m_send.ttl(ttl);
        if (r < 0)
            return -1;
        m_last_ttl = ttl;
    }
    return 0;
}

int PGMNet::send(unsigned int src, unsigned int dst, unsigned char ttl, const void* buf,
                 unsigned int len, unsigned char tos, int ra_opt)
{
    if (udp_mode())
        return send_udp(src, dst, ttl, buf, len);
    if (tos != m_last_tos) {
        flush_sends();
        ++m_opt_calls;
        if ((tos ? m_send.set_tos(tos) : m_send.unset_tos()) < 0)
            return -1;
        m_last_tos = tos;
    }
    if (is_multicast(dst) && set_mcast_opts(m_send, false, src, ttl) < 0)
        return -1;
    if (ra_opt && !m_ra) {
        flush_sends();
        ++m_opt_calls;
        if (m_send.set_ra() < 0)
            return -1;
        m_ra = 1;
    } else if (!ra_opt && m_ra) {
        flush_sends();
        ++m_opt_calls;
        if (m_send.unset_ra() < 0)
            return -1;
        m_ra = 0;
    }
    count_sent(len, ra_opt);
    if (queue(dst, 0, buf, len))
        return static_cast<int>(len);
    return m_send.send(dst, buf, static_cast<int>(len), 0);
}

int PGMNet::send_udp(unsigned int src, unsigned int dst, unsigned char ttl, const void* buf,
                     unsigned int len)
{
    unsigned int port = m_udp_ucast_port;
    if (is_multicast(dst)) {
        if (set_mcast_opts(m_usend, true, src, ttl) < 0)
            return -1;
        port = m_udp_mcast_port;
    }
    count_sent(len, 0);
    if (queue(dst, static_cast<unsigned short>(port), buf, len))
        return static_cast<int>(len);
    return m_usend.sendto(dst, port, buf, static_cast<int>(len), 0);
}
