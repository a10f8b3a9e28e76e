// PGMNet: the engine's network layer for PGM packets (raw IP or UDP encapsulation).
#ifndef PGMNET_H
#define PGMNET_H

#include <cstdint>

#include "pgmctx.h"
#include "pgmnbat.h"
#include "pgmsock.h"
#include "tavodefer.h"
#include "tavohand.h"
#include "tavosock.h"

class PGMBuffer;
class HSILIGSCtl;
struct hsil_params_t;

// Where PGMNet delivers every received packet: the protocol registry
// implements this. `buff` holds one reference for the duration of the call
// (keep it with bumpref); src and dst are host-order addresses, dst is 0 for
// a packet that came to the UDP unicast port. The result is handle_read's:
// -1 ends the loop pass with a failure.
class PGMNetSink {
public:
    virtual int process(PGMBuffer* buff, unsigned int src, unsigned int dst) = 0;
    // A sink that owns the network layer and may be destroyed inside its
    // own process() (the engine closed from a delivery callback) gives its
    // deferred deletion here: a read holds a frame on it and stops handing
    // over the rest of its batch once the sink is going.
    virtual TAVODefer* lifetime() { return nullptr; }

protected:
    ~PGMNetSink() = default;
};

// One per process, owned by the registry. Raw IPv4 sockets of protocol 113,
// or UDP sockets when a multicast port is given to open(). It sends packets
// with cached interface, TTL, TOS and Router Alert options, keeps counted
// group memberships and frames received datagrams into PGMBuffers for the
// sink. Used only on the loop thread or under the framework lock.
class PGMNet : public TAVOHandler {
public:
    PGMNet();
    virtual ~PGMNet();

    // The receiver of incoming packets (not owned). Without one, received
    // packets are counted and dropped.
    void sink(PGMNetSink* s) { m_sink = s; }
    // Points the four traffic counters at the owner's statistics (the
    // registry's total_msgs_sent, total_bytes_sent, total_msgs_rcved,
    // total_bytes_rcved). Until then PGMNet counts into its own fields.
    void bind_counters(uint32_t* msgs_sent, uint32_t* bytes_sent, uint32_t* msgs_rcved,
                       uint32_t* bytes_rcved);
    uint32_t msgs_sent() const { return *m_msgs_sent; }
    uint32_t bytes_sent() const { return *m_bytes_sent; }
    uint32_t msgs_rcved() const { return *m_msgs_rcved; }
    uint32_t bytes_rcved() const { return *m_bytes_rcved; }

    // Opens raw sockets, or UDP encapsulation when udp_mcast_port != 0.
    int open(int sndbuf, int rcvbuf, unsigned short udp_ucast_port, unsigned short udp_mcast_port);
    int open_udp(int sndbuf, int rcvbuf, unsigned short udp_ucast_port,
                 unsigned short udp_mcast_port);

    int handle_read(unsigned int h) override;

    // Sends one PGM packet to dst; src is the interface to send multicast
    // from. Bytes sent, or -1 (a failed option call sends nothing).
    int send(unsigned int src, unsigned int dst, unsigned char ttl, const void* buf,
             unsigned int len, unsigned char tos, int ra_opt);
    int send_udp(unsigned int src, unsigned int dst, unsigned char ttl, const void* buf,
                 unsigned int len);

    // Counted memberships: one socket membership per (group, interface,
    // source) however many callers joined it; src 0 joins from any source.
    // A source-specific join is first announced by the IGMPv3 host-side
    // layer when it is active. A join that fails leaves nothing counted.
    // Raw mode spreads the memberships over as many receiving sockets as
    // the kernel's per-socket limits need.
    int add_group(unsigned int addr, unsigned int iface, unsigned int src);
    int drop_group(unsigned int addr, unsigned int iface, unsigned int src);
    int add_group_udp(unsigned int addr, unsigned int iface, unsigned int src);
    int drop_group_udp(unsigned int addr, unsigned int iface, unsigned int src);
    // Memberships, most recent first; -1 with EOP when more than max.
    int groups(unsigned int* addr, unsigned int* iface, int max);
    int groups_udp(unsigned int* addr, unsigned int* iface, int max);
    // Memberships of the mode in use.
    unsigned int num_groups() const;

    int network_overhead(int ra_opt) const;
    int sndbuf();
    int rcvbuf();
    unsigned short udp_ucast_port() const { return m_udp_ucast_port; }
    unsigned short udp_ucast_src_port() const { return m_udp_ucast_src_port; }
    unsigned short udp_mcast_port() const { return m_udp_mcast_port; }
    bool udp_mode() const { return m_udp_mcast_port != 0; }

    // Creates the IGMPv3 host-side layer with these settings (0 when it
    // exists already; -1 with EMEM "HSILIGSCtl").
    int activate_hsil(const hsil_params_t& params);
    const HSILIGSCtl* hsil() const { return m_hsiligs; }
    // Raw receiving sockets in use (the main one and those holding the
    // memberships beyond its limit).
    unsigned int num_recv_socks() const;

    // Send batching: while at least one holder holds the sends, send()
    // copies each packet into a batch (still counting it and returning its
    // length) and the packets leave together, with one sendmmsg, when a
    // holder releases them, the batch is full, or a socket option changes.
    // Packets keep their order. Without a holder send() sends at once, so a
    // lone packet never waits.
    void hold_sends() { ++m_hold; }
    void release_sends();
    // Sends what the batch holds now.
    void flush_sends();
    // The batch behind it (messages sent, segmentation offload in use: on
    // in UDP mode until the kernel refuses it).
    const PGMTxBatch& send_batch() const { return m_txb; }

    // Socket option calls made by send() so far (interface, TTL, TOS, Router
    // Alert): lets tests and benchmarks see the option cache at work.
    unsigned int option_calls() const { return m_opt_calls; }

private:
    // Tests reach the receiving sockets to feed crafted datagrams.
    friend class PGMNetTestPeer;

    // A raw receiving socket beyond m_recv, holding the memberships that
    // did not fit on the others (multicast only; closed with its last one).
    struct PGMNetJoinSock {
        PGMRecvSock m_sock;
        uint32_t m_members;
        PGMNetJoinSock* m_next;
    };
    struct PGMNetMcastNode {
        int32_t m_refcnt;
        unsigned int m_addr;
        unsigned int m_iface;
        unsigned int m_src;
        PGMNetJoinSock* m_join;  // where the membership is; null: m_recv
        PGMNetMcastNode* m_next;
    };
    struct PGMNetUDPMcastNode {
        int32_t m_refcnt;
        unsigned int m_addr;
        unsigned int m_iface;
        unsigned int m_src;
        TAVOURcvSock* m_sock;  // owned
        PGMNetUDPMcastNode* m_next;
    };

    int add_group_raw(unsigned int addr, unsigned int iface, unsigned int src);
    int drop_group_raw(unsigned int addr, unsigned int iface, unsigned int src);
    int join_raw(unsigned int addr, unsigned int iface, unsigned int src, PGMNetJoinSock*& where);
    PGMNetJoinSock* open_join_sock();
    void release_join_sock(PGMNetJoinSock* j);
    PGMRecvSock* raw_sock(unsigned int h);
    int drain(unsigned int h);
    // Frames datagram i of the receive batch and hands it to the sink.
    int frame_raw(int i);
    int frame_udp(int i, unsigned int dst);
    // A failed batch read: the error recorded, -1.
    int read_failed(const char* what);
    // Queues a packet while sends are held; false: send it now.
    bool queue(unsigned int dst, unsigned short port, const void* buf, unsigned int len);
    TAVOURcvSock* udp_sock(unsigned int h, unsigned int& dst);
    // Counts and hands one framed buffer to the sink; releases the caller's
    // reference.
    int deliver(PGMBufRef b, unsigned int src, unsigned int dst);
    bool lost_in_simulation(int len, const char* what);
    int listen_on(TAVOSock& s);
    void forget(TAVOSock& s);
    int set_mcast_opts(TAVOSock& s, bool udp, unsigned int iface, unsigned char ttl);
    void count_sent(unsigned int len, int ra_opt);

    PGMSendSock m_send;
    PGMRecvSock m_recv;
    TAVOUSrcSock m_usend;
    TAVOURcvSock m_urecv;
    HSILIGSCtl* m_hsiligs;  // owned; null until activated
    PGMNetMcastNode* m_mcast_head;
    PGMNetJoinSock* m_join_socks;
    uint32_t m_mcast_num_groups;
    unsigned short m_udp_ucast_port;
    unsigned short m_udp_ucast_src_port;
    unsigned short m_udp_mcast_port;
    PGMNetUDPMcastNode* m_udp_grps;
    uint32_t m_udp_num_groups;
    int32_t m_rcvbufsz;
    unsigned char m_last_ttl;
    unsigned int m_last_iface;
    int32_t m_ra;
    unsigned char m_last_tos;

    PGMNetSink* m_sink;
    uint32_t m_own_counters[4];
    uint32_t* m_msgs_sent;
    uint32_t* m_bytes_sent;
    uint32_t* m_msgs_rcved;
    uint32_t* m_bytes_rcved;
    unsigned int m_opt_calls;
    int m_hold;
    PGMRxBatch m_rxb;
    PGMTxBatch m_txb;
};

// Holds the sends of the engine's network layer for its scope (see
// PGMNet::hold_sends): what a timer or a pass sends leaves in one batch. It
// keeps the context, so a registry that goes meanwhile (an engine closed
// inside a callback) is not touched again.
class PGMNetBatch {
public:
    explicit PGMNetBatch(const PGMContextRef& ctx) : m_ctx(ctx), m_net(ctx->net)
    {
        if (m_net)
            m_net->hold_sends();
    }
    ~PGMNetBatch()
    {
        if (m_net && m_ctx->net == m_net)
            m_net->release_sends();
    }
    PGMNetBatch(const PGMNetBatch&) = delete;
    PGMNetBatch& operator=(const PGMNetBatch&) = delete;

private:
    PGMContextRef m_ctx;
    PGMNet* m_net;
};

#endif
