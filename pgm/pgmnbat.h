// PGMRxBatch and PGMTxBatch: many datagrams per system call for the network layer.
#ifndef PGMNBAT_H
#define PGMNBAT_H

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

#include "pgmbuff.h"

// Packet buffers and message headers for recvmmsg. Buffers that were not
// filled stay for the next read, so a drained socket costs no allocation.
class PGMRxBatch {
public:
    enum { SLOTS = 32 };

    PGMRxBatch();
    ~PGMRxBatch();
    PGMRxBatch(const PGMRxBatch&) = delete;
    PGMRxBatch& operator=(const PGMRxBatch&) = delete;

    // Reads at most `max` (up to SLOTS) datagrams of up to `size` bytes from
    // fd without waiting. The count read (0 when nothing waits), or -1 with
    // errno set; -1 with errno ENOMEM when no buffer could be had.
    int read(int fd, uint32_t size, int max);
    // The full length of datagram i (more than the size read: truncated).
    uint32_t len(int i) const { return m_msg[i].msg_len; }
    // The sender's address of datagram i (host order).
    unsigned int src(int i) const { return ntohl(m_from[i].sin_addr.s_addr); }
    // Hands datagram i's buffer (its reference) to the caller.
    PGMBufRef take(int i);

private:
    uint32_t m_size;
    PGMBuffer* m_buf[SLOTS];
    mmsghdr m_msg[SLOTS];
    iovec m_iov[SLOTS];
    sockaddr_in m_from[SLOTS];
};

// Packets queued while a send batch is open, copied into slots of one block
// and sent with one sendmmsg when the batch is flushed. In UDP mode a run of
// packets of one size to one destination goes as one message with UDP
// segmentation offload (UDP_SEGMENT) while the kernel accepts it.
class PGMTxBatch {
public:
    enum { SLOTS = 64, SLOT_SIZE = 2048 };

    PGMTxBatch();
    ~PGMTxBatch();
    PGMTxBatch(const PGMTxBatch&) = delete;
    PGMTxBatch& operator=(const PGMTxBatch&) = delete;

    unsigned int size() const { return m_n; }
    bool full() const { return m_n == SLOTS; }
    // Copies a packet for dst (port 0 on a raw socket). False when it is
    // larger than a slot, or no memory: the caller sends it itself.
    bool add(unsigned int dst, unsigned short port, const void* buf, unsigned int len);
    // Sends the queued packets on fd and empties the batch. A packet the
    // kernel refuses is logged and skipped; the count refused is returned.
    unsigned int flush(int fd);
    // Segmentation offload: tried for UDP until the kernel refuses it once.
    void offload(bool on) { m_gso = on; }
    bool offload() const { return m_gso; }
    // Messages handed to the kernel by flush() so far, and how many of them
    // carried several packets as segments.
    uint64_t messages() const { return m_messages; }
    uint64_t offloaded() const { return m_offloaded; }
    // sendmmsg calls made so far.
    uint64_t calls() const { return m_calls; }

private:
    struct Entry {
        sockaddr_in to;
        uint32_t len;
    };
    // Builds the message headers for the packets from `first`: runs merged
    // into segmented messages when offload is on. The number of messages.
    unsigned int build(unsigned int first, unsigned int* firsts);
    bool same_run(unsigned int a, unsigned int b, unsigned int count, uint32_t bytes) const;

    std::unique_ptr<unsigned char[]> m_data;  // SLOTS x SLOT_SIZE, on first use
    Entry m_ent[SLOTS];
    unsigned int m_n;
    bool m_gso;
    uint64_t m_messages;
    uint64_t m_offloaded;
    uint64_t m_calls;
    mmsghdr m_msg[SLOTS];
    iovec m_iov[SLOTS];
    // One UDP_SEGMENT control message per message.
    union Ctl {
        cmsghdr hdr;
        unsigned char space[CMSG_SPACE(sizeof(uint16_t))];
    } m_ctl[SLOTS];
};

#endif
