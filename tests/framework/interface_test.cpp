// Tests of TAVO's interface table and the choice of the default interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <sstream>
#include <string>

#include "netns.h"
#include "tavo.h"

namespace {

tavo_if_info_t entry(const char* addr, unsigned int flags)
{
    tavo_if_info_t e{};
    in_addr a;
    inet_pton(AF_INET, addr, &a);
    e.ipaddr = ntohl(a.s_addr);
    snprintf(e.name, sizeof e.name, "%s", addr);
    e.flags = flags;
    return e;
}

unsigned int host_order(const char* addr)
{
    in_addr a;
    inet_pton(AF_INET, addr, &a);
    return ntohl(a.s_addr);
}

// Interface name -> address, from `ip -4 -o addr`.
std::map<std::string, std::string> ip_addr_table()
{
    std::map<std::string, std::string> out;
    std::istringstream in(corvane_test::capture("ip -4 -o addr"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string idx, dev, fam, cidr;
        ls >> idx >> dev >> fam >> cidr;
        if (fam == "inet")
            out[cidr.substr(0, cidr.find('/'))] = dev;
    }
    return out;
}

} // namespace

TEST(Interfaces, LoopbackIsDecidedByFlagOrBlock)
{
    TAVO* t = TAVO::instance();
    const unsigned int UMB = TAVO::IF_UP | TAVO::IF_MULTICAST | TAVO::IF_BROADCAST;
    // 127.0.1.1 (a host name's Debian address) carries no loopback flag here
    // yet is never chosen nor accepted for multicast.
    tavo_if_info_t* table = new tavo_if_info_t[4];
    table[0] = entry("127.0.0.1", TAVO::IF_UP | TAVO::IF_LOOPBACK | TAVO::IF_MULTICAST);
    table[1] = entry("127.0.1.1", UMB);
    table[2] = entry("192.0.2.7", TAVO::IF_UP | TAVO::IF_BROADCAST); // no multicast
    table[3] = entry("10.9.8.7", UMB);
    t->set_interfaces(table, 4);
    EXPECT_EQ(t->default_ipaddr(), host_order("10.9.8.7"));
    EXPECT_EQ(t->valid_mcast_iface(host_order("10.9.8.7")), 1);
    EXPECT_EQ(t->valid_mcast_iface(host_order("127.0.1.1")), 0);
    EXPECT_EQ(t->valid_mcast_iface(host_order("127.0.0.1")), 0);
    EXPECT_EQ(t->valid_mcast_iface(host_order("192.0.2.7")), 0);
    EXPECT_EQ(t->valid_mcast_iface(host_order("10.9.8.6")), 0);
    EXPECT_EQ(t->valid_mcast_iface(0), 0);
    ASSERT_NE(t->iface(host_order("192.0.2.7")), nullptr);
    EXPECT_STREQ(t->iface(host_order("192.0.2.7"))->name, "192.0.2.7");
    EXPECT_EQ(t->iface(host_order("192.0.2.8")), nullptr);
    EXPECT_EQ(t->num_ifaces(), 4u);

    // Nothing usable: 0 with the error set.
    tavo_if_info_t* only_lo = new tavo_if_info_t[2];
    only_lo[0] = entry("127.0.0.1", TAVO::IF_UP | TAVO::IF_LOOPBACK | TAVO::IF_MULTICAST);
    only_lo[1] = entry("127.0.1.1", UMB);
    t->set_interfaces(only_lo, 2);
    EXPECT_EQ(t->default_ipaddr(), 0u);
    EXPECT_EQ(t->error(), TAVO::EOP);
    EXPECT_STREQ(t->errmsg(), "not able to find a non-loopback, multicast capable interface");

    t->set_interfaces(nullptr, 0);
    EXPECT_EQ(t->iface(host_order("127.0.0.1")), nullptr);
    EXPECT_EQ(t->num_ifaces(), 0u);
}

TEST(Interfaces, TableAgreesWithTheSystemInAPrivateNamespace)
{
    CORVANE_REQUIRE_NETNS();
    TAVO* t = TAVO::instance();
    t->set_interfaces(nullptr, 0); // build afresh inside the namespace
    EXPECT_EQ(t->default_ipaddr(), host_order("10.200.0.1"));

    std::map<std::string, std::string> sys = ip_addr_table();
    ASSERT_EQ(sys.size(), 2u);
    ASSERT_EQ(t->num_ifaces(), sys.size());
    for (unsigned int i = 0; i < t->num_ifaces(); ++i) {
        const tavo_if_info_t& e = t->ifaces()[i];
        ASSERT_EQ(sys.count(e.name), 1u) << e.name;
        EXPECT_EQ(e.ipaddr, host_order(e.name));
        EXPECT_TRUE(e.flags & TAVO::IF_UP);
        if (sys[e.name] == "lo") {
            EXPECT_TRUE(e.flags & TAVO::IF_LOOPBACK);
        } else {
            EXPECT_EQ(sys[e.name], "v0");
            EXPECT_FALSE(e.flags & TAVO::IF_LOOPBACK);
            EXPECT_TRUE(e.flags & TAVO::IF_MULTICAST);
            EXPECT_TRUE(e.flags & TAVO::IF_BROADCAST);
        }
    }
    EXPECT_EQ(t->valid_mcast_iface(host_order("10.200.0.1")), 1);
    EXPECT_EQ(t->valid_mcast_iface(host_order("127.0.0.1")), 0);
    // The table is kept: a second call answers from it.
    const tavo_if_info_t* first = t->ifaces();
    EXPECT_EQ(t->default_ipaddr(), host_order("10.200.0.1"));
    EXPECT_EQ(t->ifaces(), first);
}
