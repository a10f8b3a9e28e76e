// HSILUDPNet: opening the report socket of one interface and sending reports on it.
#include "hsiludp.h"

#include <cerrno>
#include <cstring>

#include "tavo.h"
#include "tavodbug.h"

namespace {

const unsigned int REPORT_SNDBUF = 32000;

} // namespace

HSILUDPNet::HSILUDPNet(HSILInterface* iface) : m_iface(iface), m_dst(0), m_dport(0), m_ttl(1)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "HSILUDPNet", static_cast<void*>(this));
}

HSILUDPNet::~HSILUDPNet()
{
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "HSILUDPNet", static_cast<void*>(this));
    cancel();
    m_send.close();
}

int HSILUDPNet::open(uint32_t iface, uint32_t dst, uint16_t dport, uint8_t ttl)
{
    m_dst = dst;
    m_dport = dport;
    m_ttl = ttl;
    TAVO* tavo = TAVO::instance();
    // Port 0 would bind an ephemeral port and every send would be refused.
    if (dport == 0) {
        tavo->errmsg(TAVO::ECONF, "HSIL: hsil_igmpv3_udp_port 0 is not a valid report port; "
                                  "set hsil_igmpv3_udp_grp 0 to turn the IGMPv3 reports off");
        return -1;
    }
    if (m_send.open(dport, REPORT_SNDBUF) < 0)
        return bind_failed(errno);
    if (m_send.iface(iface) < 0 || m_send.ttl(ttl) < 0)
        return -1;
    return 0;
}

// The usual cause is a port below 1024 without root (the default 659), or
// a port another program holds without sharing it: the message names the
// settings that avoid it, and goes to the log as well, so a source-specific
// join that fails for this reason explains itself.
int HSILUDPNet::bind_failed(int err)
{
    m_send.close();
    TAVO* tavo = TAVO::instance();
    const bool privileged = err == EACCES && m_dport < 1024;
    tavo->errmsgf(TAVO::ESOCK,
                  "HSIL: cannot bind UDP port %d for IGMPv3 reports: %s%s; set "
                  "hsil_igmpv3_udp_grp 0 to turn the reports off, or hsil_igmpv3_udp_port to %s",
                  static_cast<int>(m_dport), strerror(err),
                  privileged ? " (ports below 1024 need root)" : "",
                  privileged ? "a port above 1023" : "another port");
    tavo->logf("%s\n", tavo->errmsg());
    return -1;
}

int HSILUDPNet::send(const void* data, unsigned int len)
{
    TAVO_TRACE(0x10, "HSIL: %u byte report of interface %p\n", len, static_cast<void*>(m_iface));
    return m_send.sendto(m_dst, m_dport, data, static_cast<int>(len), 0);
}
