// PGMTunneller: one source session's packets framed as IPv4 datagrams on a TCP stream to a tunnel end point.
#ifndef PGMTUNL_H
#define PGMTUNL_H

#include <stdint.h>

#include "tavoconr.h"
#include "tavosock.h"

class PGMFECSendProc;

struct pgm_tunneller_params_t {
    uint32_t sndbuf;          // stream socket send buffer, 0 = system default
    uint16_t udp_mcast_port;  // UDP encapsulation destination port, 0 = raw PGM (protocol 113)
};

// The stream carries complete IPv4 datagrams back to back, each delimited by
// its own total length: header (20 bytes, 24 with Router Alert, plus 8 of UDP
// under UDP encapsulation) and the PGM packet.
//
// Owned by its send processor, which creates it in open and deletes it in its
// destructor. The connector (a member) connects and, after an abort,
// reconnects every 500 ms. At most one datagram is pending (partly written);
// while one is, or while not connected, the processor queues instead of
// sending (blocked()). Loop thread only.
//
// Calls into the processor (tunnel_connected, flush_aq_to_tunnel,
// flushed_tunnel_hook) may end the session and delete the processor and this
// tunneller: each entry point that makes them holds the processor's entry
// guard, so the deletion happens when that entry point has returned.
class PGMTunneller : public TAVOSvc {
public:
    enum { IDLE = 1, SENDING = 2 };
    enum { MAX_DATAGRAM = 1508, RECON_TMO = 500 };

    PGMTunneller();
    virtual ~PGMTunneller();
    PGMTunneller(const PGMTunneller&) = delete;
    PGMTunneller& operator=(const PGMTunneller&) = delete;

    // Starts connecting to peer_addr:peer_port (host order); tmo bounds one
    // attempt (ms). 0, or -1 with the error set.
    int init(PGMFECSendProc* proc, unsigned int peer_addr, unsigned short peer_port, unsigned int sbuff,
             unsigned int tmo);
    // The connector's hand-over of the connected socket h.
    int open(TAVOConnector* connector, unsigned int h) override;
    // Frames and writes one PGM packet of len bytes (addresses host order,
    // src 0 = the default address). Only when !blocked(). 0 when written or
    // left pending; -1 when the stream failed (the connection is then
    // aborted and re-made) or the datagram is too long for the tunnel.
    // regwrite is kept for callers; write interest is always taken when a
    // datagram is left pending, so a partial write never stalls.
    int send(unsigned int src, unsigned int dst, unsigned char ttl, const void* buf, unsigned int len, int ra_opt,
             int regwrite);

    int handle_timeout(int type, const void* arg) override;
    int handle_read(unsigned int h) override;
    int handle_write(unsigned int h) override;
    // Drops the connection and any pending datagram and lets the connector
    // reconnect. e: an errno value or 0. 0, or -1 if the connector failed.
    int abort(int e, const char* msg);

    int state() const { return m_state; }
    bool connected() const { return m_state == SENDING; }
    // Not connected, or a datagram pending: the processor must queue.
    bool blocked() const { return m_state != SENDING || m_msg_len != 0; }
    bool pending() const { return m_msg_len != 0; }
    const pgm_tunneller_params_t& params() const { return m_params; }
    const TAVOConnector& connector() const { return m_connector; }

private:
    // Writes the IPv4 (and UDP) header of one packet into hdr; its length.
    unsigned int frame(unsigned char* hdr, unsigned int src, unsigned int dst, unsigned char ttl, const void* buf,
                       unsigned int len, int ra_opt);
    int write_pending();
    int watch_writes();
    void unwatch_writes();
    int handle_write_now();

    TAVOConnSock* m_conn;        // owned wrapper of the connector's socket; never closes it
    PGMFECSendProc* m_proc;      // the owner
    int m_state;
    TAVOConnector m_connector;
    pgm_tunneller_params_t m_params;
    unsigned char m_msg[MAX_DATAGRAM];
    uint32_t m_msg_offset;
    uint32_t m_msg_len;
    uint16_t m_id_cnt;
    int m_writing;               // write interest registered
};

#endif
