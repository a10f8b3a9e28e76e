// PGMSendSock and PGMRecvSock: the raw IPv4 sockets of IP protocol 113.
#ifndef PGMSOCK_H
#define PGMSOCK_H

#include "tavosock.h"

// Raw sending socket. The kernel builds the IPv4 header; interface, TTL, type
// of service and the Router Alert option are socket options.
class PGMSendSock : public TAVOSock {
public:
    int open(int sndbufsz);
    int send(unsigned int dst, const void* buf, int len, int flags);
    int iface(unsigned int iface);
    int ttl(unsigned char ttl);
    int set_tos(unsigned char val);
    int unset_tos();
    int set_ra();
    // Removes the IP options again (an empty option list, not zero bytes).
    int unset_ra();
};

// Raw receiving socket (non-blocking). Datagrams arrive with their IPv4
// header; the socket hears only the groups joined on it.
class PGMRecvSock : public TAVOSock {
public:
    int open(int rcvbufsz);
    // Byte count (with MSG_TRUNC in flags: the datagram's full length), -2
    // when nothing is waiting, -1 on failure ("recv").
    int recv(void* buf, int len, int flags);
    // src 0 joins the group from any source, else from src only.
    int add_group(unsigned int addr, unsigned int iface, unsigned int src = 0);
    int drop_group(unsigned int addr, unsigned int iface, unsigned int src = 0);
    // Makes the socket ignore datagrams to unicast addresses: a socket that
    // only holds extra memberships must not see the host's unicast PGM
    // packets a second time.
    int multicast_only();
};

#endif
