// HSILUDPNet: the UDP socket one interface sends its IGMPv3 reports on.
#ifndef HSILUDP_H
#define HSILUDP_H

#include <cstdint>

#include "hsilrept.h"
#include "tavohand.h"
#include "tavosock.h"

class HSILInterface;

// Sends report datagrams to the configured group and port from one
// interface. The socket is bound to the destination port (address reuse
// on, so every interface's transport and other processes can share it).
class HSILUDPNet : public TAVOHandler, public HSILReportSink {
public:
    explicit HSILUDPNet(HSILInterface* iface);
    virtual ~HSILUDPNet();
    HSILUDPNet(const HSILUDPNet&) = delete;
    HSILUDPNet& operator=(const HSILUDPNet&) = delete;

    // iface: the sending interface's address. 0 or -1 with the framework
    // error set; a port that cannot be bound says why and what to configure.
    int open(uint32_t iface, uint32_t dst, uint16_t dport, uint8_t ttl);
    // One datagram to m_dst:m_dport; the socket's result.
    int send(const void* data, unsigned int len) override;

private:
    int bind_failed(int err);

    HSILInterface* m_iface;
    TAVOUSrcSock m_send;
    uint32_t m_dst;
    uint16_t m_dport;
    uint8_t m_ttl;
};

#endif
