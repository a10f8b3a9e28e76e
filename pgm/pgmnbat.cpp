// PGMRxBatch and PGMTxBatch: recvmmsg and sendmmsg (with UDP segmentation offload) for PGMNet.
#include "pgmnbat.h"

#include <cerrno>
#include <cstring>
#include <netinet/udp.h>

#include "pgmbuff.h"
#include "tavo.h"
#include "tavodbug.h"
#include "tavosock.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// The kernel's limit on segments in one offloaded message, and on the bytes
// of one UDP datagram behind its IPv4 and UDP headers.
const unsigned int MAX_SEGMENTS = 64;
const uint32_t MAX_SEGMENTED_BYTES = 65535 - 20 - 8;

// Errors with which a kernel or a route refuses segmentation offload.
bool refuses_offload(int err)
{
    return err == EINVAL || err == EIO || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

} // namespace

// ---------------------------------------------------------------- receive

PGMRxBatch::PGMRxBatch() : m_size(0), m_buf{}, m_msg{}, m_iov{}, m_from{} {}

PGMRxBatch::~PGMRxBatch()
{
    for (PGMBuffer*& b : m_buf)
        if (b) {
            PGMBuffer::dealloc(b);
            b = nullptr;
        }
}

int PGMRxBatch::read(int fd, uint32_t size, int max)
{
    if (size != m_size) {
        for (PGMBuffer*& b : m_buf)
            if (b) {
                PGMBuffer::dealloc(b);
                b = nullptr;
            }
        m_size = size;
    }
    if (max > SLOTS)
        max = SLOTS;
    int n = 0;
    for (; n < max; ++n) {
        if (!m_buf[n] && !(m_buf[n] = PGMBuffer::alloc(size)))
            break;
        m_iov[n].iov_base = m_buf[n]->store();
        m_iov[n].iov_len = size;
        msghdr& h = m_msg[n].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_name = &m_from[n];
        h.msg_namelen = sizeof m_from[n];
        h.msg_iov = &m_iov[n];
        h.msg_iovlen = 1;
        m_msg[n].msg_len = 0;
    }
    if (n == 0) {
        errno = ENOMEM;
        return -1;
    }
    int r;
    do
        r = ::recvmmsg(fd, m_msg, static_cast<unsigned int>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return r;
}

PGMBufRef PGMRxBatch::take(int i)
{
    PGMBufRef b(m_buf[i]);
    m_buf[i] = nullptr;
    return b;
}

// ---------------------------------------------------------------- send

PGMTxBatch::PGMTxBatch() : m_ent{}, m_n(0), m_gso(false), m_messages(0), m_offloaded(0), m_calls(0), m_msg{}, m_iov{}, m_ctl{}
{
}

PGMTxBatch::~PGMTxBatch() = default;

bool PGMTxBatch::add(unsigned int dst, unsigned short port, const void* buf, unsigned int len)
{
    if (len > SLOT_SIZE || m_n == SLOTS)
        return false;
    if (!m_data) {
        m_data.reset(new (std::nothrow) unsigned char[SLOTS * SLOT_SIZE]);
        if (!m_data)
            return false;
    }
    Entry& e = m_ent[m_n];
    std::memset(&e.to, 0, sizeof e.to);
    e.to.sin_family = AF_INET;
    e.to.sin_addr.s_addr = htonl(dst);
    e.to.sin_port = htons(port);
    e.len = len;
    std::memcpy(&m_data[static_cast<size_t>(m_n) * SLOT_SIZE], buf, len);
    ++m_n;
    return true;
}

// Whether packet b may follow packets a..b-1 (count of them, `bytes` long)
// as one more segment: same destination, no longer than the first (only the
// last segment may be shorter), and within the kernel's limits.
bool PGMTxBatch::same_run(unsigned int a, unsigned int b, unsigned int count, uint32_t bytes) const
{
    const Entry& x = m_ent[a];
    const Entry& y = m_ent[b];
    return y.to.sin_addr.s_addr == x.to.sin_addr.s_addr && y.to.sin_port == x.to.sin_port &&
           m_ent[b - 1].len == x.len && y.len <= x.len && count < MAX_SEGMENTS &&
           bytes + y.len <= MAX_SEGMENTED_BYTES;
}

unsigned int PGMTxBatch::build(unsigned int first, unsigned int* firsts)
{
    unsigned int m = 0;
    for (unsigned int p = first; p < m_n; ++m) {
        unsigned int q = p + 1;
        uint32_t bytes = m_ent[p].len;
        while (m_gso && q < m_n && same_run(p, q, q - p, bytes))
            bytes += m_ent[q++].len;
        for (unsigned int k = p; k < q; ++k) {
            m_iov[k].iov_base = &m_data[static_cast<size_t>(k) * SLOT_SIZE];
            m_iov[k].iov_len = m_ent[k].len;
        }
        msghdr& h = m_msg[m].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_name = &m_ent[p].to;
        h.msg_namelen = sizeof m_ent[p].to;
        h.msg_iov = &m_iov[p];
        h.msg_iovlen = q - p;
        if (q - p > 1) {
            h.msg_control = m_ctl[m].space;
            h.msg_controllen = sizeof m_ctl[m].space;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t seg = static_cast<uint16_t>(m_ent[p].len);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        firsts[m] = p;
        p = q;
    }
    return m;
}

unsigned int PGMTxBatch::flush(int fd)
{
    unsigned int refused = 0;
    unsigned int firsts[SLOTS];
    unsigned int i = 0;
    while (i < m_n) {
        unsigned int nmsg = build(i, firsts);
        int sent = ::sendmmsg(fd, m_msg, nmsg, MSG_NOSIGNAL);
        ++m_calls;
        if (sent > 0) {
            for (int k = 0; k < sent; ++k)
                m_offloaded += m_msg[k].msg_hdr.msg_iovlen > 1;
            m_messages += static_cast<unsigned int>(sent);
            i = static_cast<unsigned int>(sent) < nmsg ? firsts[sent] : m_n;
            continue;
        }
        int err = errno;
        if (sent < 0 && err == EINTR)
            continue;
        if (m_msg[0].msg_hdr.msg_iovlen > 1 && refuses_offload(err)) {
            // Sent again one packet per message from here on.
            m_gso = false;
            TAVO::instance()->logf("PGMNet: no UDP segmentation offload (%s), sending packets one by one\n",
                                   strerror(err));
            continue;
        }
        unsigned int next = nmsg > 1 ? firsts[1] : m_n;
        refused += next - i;
        TAVO::instance()->errmsg(TAVO::ESOCK, TAVOSock::errmsg("sendmmsg", err));
        TAVO_TRACE(0x10, "PGMNet: %u packets refused: %d\n", next - i, err);
        i = next;
    }
    m_n = 0;
    return refused;
}
