// PGMTunneller: framing PGM packets as IPv4 (or IPv4 + UDP) datagrams and writing them to the stream.
#include "pgmtunl.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "pfsproc.h"
#include "pgm.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

const unsigned int IP_HDR = 20;
const unsigned int RA_OPT = 4;
const unsigned int UDP_HDR = 8;
const unsigned char PROTO_PGM = 113;
const unsigned char PROTO_UDP = 17;

void put16(unsigned char* p, unsigned int v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, unsigned int v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xffffu);
}

// A checksum computed over memory goes back into memory as it is.
void put_cksum(unsigned char* p, unsigned short c)
{
    std::memcpy(p, &c, 2);
}

// UDP checksum over the pseudo-header, the UDP header (checksum zero) and
// the payload. 0 means "no checksum" in UDP, so a computed 0 is sent as
// all ones.
unsigned short udp_cksum(const unsigned char* ip, const unsigned char* udp, const void* payload, unsigned int len)
{
    unsigned char pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);  // source and destination
    pseudo[8] = 0;
    pseudo[9] = PROTO_UDP;
    put16(pseudo + 10, len + UDP_HDR);
    int sum = 0;
    TAVO::inet_cksum_incr(pseudo, sizeof pseudo, sum, 0);
    TAVO::inet_cksum_incr(udp, UDP_HDR, sum, 0);
    unsigned short c = TAVO::inet_cksum_incr(payload, len, sum, 1);
    return c == 0 ? 0xffff : c;
}

} // namespace

unsigned int PGMTunneller::frame(unsigned char* hdr, unsigned int src, unsigned int dst, unsigned char ttl,
                                 const void* buf, unsigned int len, int ra_opt)
{
    const bool udp = m_params.udp_mcast_port != 0;
    const bool ra = ra_opt && !udp;
    const unsigned int ihl = IP_HDR + (ra ? RA_OPT : 0);
    const unsigned int hlen = ihl + (udp ? UDP_HDR : 0);
    if (src == 0) {
        src = m_proc->context().ip0;
        TAVO_TRACE(0x10, " PGM tunnel set src to %x\n", src);
    }
    std::memset(hdr, 0, hlen);
    hdr[0] = static_cast<unsigned char>(0x40 | (ihl / 4));
    put16(hdr + 2, len + hlen);
    put16(hdr + 4, m_id_cnt++);
    put16(hdr + 6, 0x4000);  // don't fragment
    hdr[8] = ttl;
    hdr[9] = udp ? PROTO_UDP : PROTO_PGM;
    put32(hdr + 12, src);
    put32(hdr + 16, dst);
    if (ra) {
        hdr[20] = 0x94;
        hdr[21] = 0x04;
    }
    put_cksum(hdr + 10, TAVO::inet_cksum(hdr, ihl));
    if (udp) {
        unsigned char* u = hdr + ihl;
        const PGMContext& ctx = m_proc->context();
        put16(u, ctx.open() ? ctx.net->udp_ucast_src_port() : 0);
        put16(u + 2, m_params.udp_mcast_port);
        put16(u + 4, len + UDP_HDR);
        put_cksum(u + 6, udp_cksum(hdr, u, buf, len));
    }
    return hlen;
}

int PGMTunneller::send(unsigned int src, unsigned int dst, unsigned char ttl, const void* buf, unsigned int len,
                       int ra_opt, int regwrite)
{
    (void)regwrite;
    TAVO_ASSERT(m_state == SENDING);
    TAVO_ASSERT(!blocked());
    unsigned char hdr[IP_HDR + RA_OPT + UDP_HDR];
    if (len > MAX_DATAGRAM - sizeof hdr) {
        TAVO::instance()->errmsgf(TAVO::ENOTVAL, "PGM tunnel packet of %u bytes too long", len);
        return -1;
    }
    const unsigned int hlen = frame(hdr, src, dst, ttl, buf, len, ra_opt);
    const unsigned int total = hlen + len;
    iovec iov[2] = {{hdr, hlen}, {const_cast<void*>(buf), len}};
    int n = m_conn->send_some(iov, 2);
    if (n < 0) {
        int err = errno;
        abort(err, "tunnel write failed");
        TAVO::instance()->errmsg(TAVO::ESOCK, TAVOSock::errmsg("tunnel send", err));
        return -1;
    }
    TAVO_TRACE(0x10, " PGM tunnel sent %d, len to send %d\n", n, (int)total);
    if (static_cast<unsigned int>(n) == total)
        return 0;
    // The rest waits for the stream; nothing else may be written meanwhile,
    // or the datagrams would interleave.
    TAVO_ASSERT(total <= sizeof m_msg);
    std::memcpy(m_msg, hdr, hlen);
    std::memcpy(m_msg + hlen, buf, len);
    m_msg_offset = static_cast<uint32_t>(n);
    m_msg_len = total;
    return watch_writes();
}

int PGMTunneller::handle_write(unsigned int)
{
    // Anything the processor does below may delete it, and with it this
    // tunneller: a frame on it defers that until this handler has returned.
    TAVODefer::Frame in_proc(m_proc->defer());
    return handle_write_now();
}

int PGMTunneller::write_pending()
{
    TAVO_ASSERT(m_msg_len != 0);
    iovec iov{m_msg + m_msg_offset, m_msg_len - m_msg_offset};
    int n = m_conn->send_some(&iov, 1);
    if (n < 0)
        return -1;
    TAVO_TRACE(0x10, "PGMTunneller: %p handle_write %d < %d\n", static_cast<void*>(this), (int)(m_msg_offset + n),
               (int)m_msg_len);
    m_msg_offset += static_cast<uint32_t>(n);
    return 0;
}

int PGMTunneller::handle_write_now()
{
    if (m_state != SENDING || m_conn == nullptr)
        return 0;
    if (m_msg_len == 0) {
        unwatch_writes();
        return 0;
    }
    if (write_pending() < 0) {
        // A broken stream is never fatal to the session: start over.
        int err = errno;
        return abort(err, "tunnel write failed");
    }
    if (m_msg_offset < m_msg_len)
        return 0;
    m_msg_len = m_msg_offset = 0;
    if (m_proc->flush_aq_to_tunnel() < 0)
        return m_state == SENDING ? -1 : 0;  // not SENDING: the stream failed and was aborted
    if (m_state != SENDING || m_msg_len != 0)
        return 0;
    unwatch_writes();
    return m_proc->flushed_tunnel_hook();
}
