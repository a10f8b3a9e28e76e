// TAVO's table of local IPv4 interfaces and the choice of the default one.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "tavo.h"
#include "tavodbug.h"

namespace {

// Loopback by the interface flag or by the address block 127/8: a host name
// may resolve to 127.0.1.1, which is loopback without being 127.0.0.1.
bool is_loopback(unsigned int flags, unsigned int ipaddr)
{
    return (flags & TAVO::IF_LOOPBACK) != 0 || (ipaddr >> 24) == 127;
}

// The flag words of one interface for the trace ("UP BCAST MCAST LOOP" and
// its terminator fill the 20 bytes exactly).
const char* flag_text(unsigned int flags)
{
    thread_local char text[20];
    text[0] = '\0';
    if (flags & TAVO::IF_UP)
        strcat(text, "UP");
    if (flags & TAVO::IF_BROADCAST)
        strcat(text, " BCAST");
    if (flags & TAVO::IF_MULTICAST)
        strcat(text, " MCAST");
    if (flags & TAVO::IF_LOOPBACK)
        strcat(text, " LOOP");
    return text;
}

// The host-order IPv4 address the host's own name resolves to, 0 if none.
unsigned int hostname_address()
{
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return 0;
    name[sizeof name - 1] = '\0';
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return 0;
    unsigned int addr = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            addr = ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    freeaddrinfo(res);
    return addr;
}

} // namespace

tavo_if_info_t* TAVO::get_interfaces(unsigned int& count)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        errmsgf(ESOCK, "%s: %d", "getifaddrs - TAVO::get_interfaces", errno);
        return nullptr;
    }
    unsigned int total = 0;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
        ++total;
    if (total == 0) {
        freeifaddrs(list);
        errmsg(EOP, "no up IP interfaces found");
        return nullptr;
    }
    tavo_if_info_t* table = new (std::nothrow) tavo_if_info_t[total + 1];
    if (table == nullptr) {
        freeifaddrs(list);
        errmsg(EMEM, "TAVO::get_interfaces tavo_if_info_t");
        return nullptr;
    }
    unsigned int n = 0;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(ifa->ifa_flags & IFF_UP))
            continue;
        unsigned int addr =
            ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        if (addr == 0)
            continue;
        tavo_if_info_t& e = table[n++];
        e.ipaddr = addr;
        ::snprintf(e.name, sizeof e.name, "%s", TAVO::inet_ntoa(addr));
        e.flags = IF_UP;
        if (ifa->ifa_flags & IFF_BROADCAST)
            e.flags |= IF_BROADCAST;
        if (ifa->ifa_flags & IFF_MULTICAST)
            e.flags |= IF_MULTICAST;
        if ((ifa->ifa_flags & IFF_LOOPBACK) || (addr >> 24) == 127)
            e.flags |= IF_LOOPBACK;
        TAVO_TRACE(0x10, "interface: \"%s\", %s, <%s>\n", ifa->ifa_name, e.name,
                   flag_text(e.flags));
    }
    freeifaddrs(list);
    if (n == 0) {
        delete[] table;
        errmsg(EOP, "no up IP interfaces found");
        return nullptr;
    }
    count = n;
    return table;
}

unsigned int TAVO::default_ipaddr()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    unsigned int host = hostname_address();
    if (host == 0)
        log("hostname lookup gave INADDR_ANY\n");
    else if ((host >> 24) == 127)
        log("hostname lookup gave INADDR_LOOPBACK\n");
    if (m_ifs == nullptr) {
        unsigned int count = 0;
        tavo_if_info_t* table = get_interfaces(count);
        if (table == nullptr)
            return 0;
        m_ifs = table;
        m_ifs_count = count;
    }
    if (host != 0 && (host >> 24) != 127 && iface(host) == nullptr)
        logf("hostname lookup %s is not in interface list\n", TAVO::inet_ntoa(host));
    for (unsigned int i = 0; i < m_ifs_count; ++i) {
        const tavo_if_info_t& e = m_ifs[i];
        if (!is_loopback(e.flags, e.ipaddr) && (e.flags & IF_MULTICAST))
            return e.ipaddr;
    }
    errmsg(EOP, "not able to find a non-loopback, multicast capable interface");
    return 0;
}

const tavo_if_info_t* TAVO::iface(unsigned int ipaddr) const
{
    if (m_ifs == nullptr)
        return nullptr;
    for (unsigned int i = 0; i < m_ifs_count; ++i) {
        if (m_ifs[i].ipaddr == ipaddr)
            return &m_ifs[i];
    }
    return nullptr;
}

int TAVO::valid_mcast_iface(unsigned int ipaddr) const
{
    if (ipaddr == 0)
        return 0;
    const tavo_if_info_t* e = iface(ipaddr);
    if (e == nullptr || is_loopback(e->flags, e->ipaddr))
        return 0;
    return (e->flags & IF_MULTICAST) ? 1 : 0;
}

void TAVO::set_interfaces(tavo_if_info_t* table, unsigned int count)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    delete[] m_ifs;
    m_ifs = table;
    m_ifs_count = table != nullptr ? count : 0;
}
