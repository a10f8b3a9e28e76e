// Tests of the engine facade: state errors, version, GSI, lifecycle and the sockets it opens.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "pgm.h"
#include "pgmengin.h"
#include "tavo.h"

namespace {

PGMEngine* engine() { return PGMEngine::instance(); }

std::vector<std::string> g_log;
void capture_log(const char* line) { g_log.emplace_back(line); }

bool logged(const std::string& part) {
    for (const std::string& l : g_log)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// True when a UDP socket of this namespace is bound to `port` (any address).
bool udp_port_bound(unsigned int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char want[16];
    snprintf(want, sizeof(want), ":%04X ", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        if ((local + " ").find(want) != std::string::npos)
            return true;
    }
    return false;
}

TEST(EngineState, LoopAndStatisticsNeedInit) {
    ASSERT_EQ(0, engine()->inited());
    EXPECT_EQ(-1, engine()->process());
    EXPECT_EQ(PGM_ESTATE, engine()->error());
    EXPECT_STREQ("Not initialized", engine()->errmsg());
    timeval tv{0, 1000};
    EXPECT_EQ(-1, engine()->process(&tv));
    EXPECT_EQ(-1, engine()->service_timers());
    EXPECT_EQ(-1, engine()->service_fds(nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, engine()->process_select(0, nullptr, nullptr, nullptr, &tv));
    EXPECT_EQ(-1, engine()->break_process_loop(1));
    EXPECT_STREQ("Not initialized", engine()->errmsg());
    unsigned long v = 0;
    EXPECT_EQ(-1, engine()->get_stat("total_packets_received", v));
    EXPECT_EQ(PGM_ESTATE, engine()->error());
    EXPECT_STREQ("Engine not initialized", engine()->errmsg());
    EXPECT_EQ(-1, engine()->reset_stat("total_packets_received"));
    EXPECT_STREQ("Not initialized", engine()->errmsg());
    // The timer heap answers whatever the state.
    EXPECT_NE(nullptr, engine()->calc_timeout(&tv));
    // Closing an engine that never started is harmless.
    EXPECT_EQ(0, engine()->close());
}

TEST(EngineState, VersionText) {
    std::regex form(R"(PGM v3\.1\.0 \[GF\(2\^8\)\],build: [A-Z][a-z]{2} [ 0-9]\d \d{4},\d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(PGMEngine::version(), form)) << PGMEngine::version();
}

TEST(EngineState, GsiComesFromTheDefaultAddress) {
    PGM::cleanup();
    tavo_if_info_t* t = new tavo_if_info_t[2];
    memset(t, 0, sizeof(tavo_if_info_t) * 2);
    snprintf(t[0].name, sizeof(t[0].name), "127.0.0.1");
    t[0].flags = TAVO::IF_UP | TAVO::IF_LOOPBACK;
    t[0].ipaddr = 0x7F000001;
    snprintf(t[1].name, sizeof(t[1].name), "10.1.2.3");
    t[1].flags = TAVO::IF_UP | TAVO::IF_MULTICAST;
    t[1].ipaddr = 0x0A010203;
    TAVO::instance()->set_interfaces(t, 2);
    EXPECT_STREQ("0a0102030000", engine()->gsi_str());
    const unsigned char want[6] = {0x0a, 0x01, 0x02, 0x03, 0, 0};
    EXPECT_EQ(0, memcmp(want, engine()->gsi(), 6));
    PGM::cleanup();
    TAVO::instance()->set_interfaces(nullptr, 0);
}

// Lifecycle over real sockets, inside a private network namespace.
class EngineLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_NETNS();
        engine()->close();
        PGM::cleanup();
        TAVO::instance()->set_interfaces(nullptr, 0);
        ASSERT_EQ(0, engine()->set_param_default("monitor_port", 0u));
        g_log.clear();
    }
    void TearDown() override {
        engine()->close();
        engine()->set_param_default("udp_encap_ucast_port", 0u);
        engine()->set_param_default("udp_encap_mcast_port", 0u);
    }
};

TEST_F(EngineLifecycle, InitTwiceFailsAndCloseAllowsAnotherStart) {
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_EQ(1, engine()->inited());
    EXPECT_TRUE(logged(PGMEngine::version()));
    EXPECT_TRUE(logged("System: "));
    EXPECT_TRUE(logged("PGM: GSI 0ac800010000"));
    PGM* first = PGM::current();
    const unsigned int epoch = first->epoch();
    EXPECT_EQ(-1, engine()->init(capture_log));
    EXPECT_EQ(PGM_ESTATE, engine()->error());
    EXPECT_STREQ("Already initialized", engine()->errmsg());
    EXPECT_EQ(first, PGM::current());
    EXPECT_EQ(1, engine()->inited());

    timeval tv{0, 10000};
    EXPECT_EQ(0, engine()->process(&tv));
    EXPECT_EQ(0, engine()->close());
    EXPECT_EQ(0, engine()->inited());
    EXPECT_EQ(nullptr, PGM::current());
    EXPECT_EQ(-1, PGM::check_epoch(epoch));
    EXPECT_EQ(-1, engine()->process(&tv));

    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_EQ(1, engine()->inited());
    EXPECT_NE(epoch, PGM::current()->epoch());
    EXPECT_EQ(0, engine()->process(&tv));
}

TEST_F(EngineLifecycle, DefaultsAreCopiedAtInit) {
    ASSERT_EQ(0, engine()->set_param_default("src_mtu", 1300u));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    pgm_sparams_t s;
    PGM::current()->fill(s);
    EXPECT_EQ(1300u, s.mtu);
    // Later defaults change the engine's record, not the running registry's copy.
    ASSERT_EQ(0, engine()->set_param_default("src_mtu", 1420u));
    unsigned int v = 0;
    EXPECT_EQ(0, engine()->get_param_default("src_mtu", v));
    EXPECT_EQ(1420u, v);
    PGM::current()->fill(s);
    EXPECT_EQ(1300u, s.mtu);
}

TEST_F(EngineLifecycle, UdpEncapsulationOpensItsPorts) {
    ASSERT_EQ(0, engine()->set_param_default("udp_encap", 1u));
    EXPECT_FALSE(udp_port_bound(3055));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_TRUE(logged("UDP encapsulation in effect. Unicast port 3055, Multicast port 3056"));
    EXPECT_TRUE(udp_port_bound(3055));
    PGMNet& net = PGM::current()->net();
    EXPECT_EQ(3056u, net.udp_mcast_port());
    // Joining a group opens that group's socket on the multicast port.
    ASSERT_EQ(0, net.add_group(0xE0010203, 0, 0)) << engine()->errmsg();
    EXPECT_TRUE(udp_port_bound(3056));
    unsigned int v = 0;
    EXPECT_EQ(0, engine()->get_param_default("udp_encap", v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(0, engine()->close());
    EXPECT_FALSE(udp_port_bound(3055));
    EXPECT_FALSE(udp_port_bound(3056));
}

TEST_F(EngineLifecycle, RawSocketBuffersAreReadFromTheSockets) {
    ASSERT_EQ(0, engine()->set_param_default("rawip_rcvbuf", "128K"));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_TRUE(logged("Raw IP sndbuf("));
    unsigned int v = 0;
    EXPECT_EQ(0, engine()->get_param_default("rawip_rcvbuf", v));
    EXPECT_GE(v, 131072u); // the kernel doubles what it is given
    engine()->close();
    EXPECT_EQ(0, engine()->get_param_default("rawip_rcvbuf", v));
    EXPECT_EQ(131072u, v);
    engine()->set_param_default("rawip_rcvbuf", 65536u);
}

TEST_F(EngineLifecycle, StatisticsByName) {
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    unsigned long v = 7;
    EXPECT_EQ(0, engine()->get_stat("total_packets_received", v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(0, engine()->get_stat("total_reserved_rate", v));
    EXPECT_EQ(0, engine()->get_stat("total_min_reserved_rate", v));
    EXPECT_EQ(-1, engine()->get_stat("Total_Packets_Received", v));
    EXPECT_EQ(PGM_ENOTVAL, engine()->error());
    EXPECT_STREQ("Statistic not available", engine()->errmsg());
    EXPECT_EQ(-1, engine()->reset_stat("total_reserved_rate"));
    EXPECT_STREQ("Statistic not available", engine()->errmsg());
    EXPECT_EQ(0, engine()->reset_stat("total_packets_received"));
}

TEST_F(EngineLifecycle, FailedStartKeepsEngineWideSettings) {
    // A group interface that is not on this host makes the registry refuse to open.
    ASSERT_EQ(0, engine()->set_param_default("snmp_port", 1161u));
    ASSERT_EQ(0, engine()->set_param_default("src_grp_interface", "10.99.0.1"));
    EXPECT_EQ(-1, engine()->init(capture_log));
    EXPECT_EQ(PGM_ECONF, engine()->error());
    EXPECT_STREQ("invalid src_grp_interface 10.99.0.1", engine()->errmsg());
    EXPECT_EQ(0, engine()->inited());
    unsigned int v = 0;
    EXPECT_EQ(0, engine()->get_param_default("snmp_port", v));
    EXPECT_EQ(1161u, v);
    ASSERT_EQ(0, engine()->set_param_default("src_grp_interface", 0u));
    EXPECT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_EQ(1161u, PGM::current()->params().snmp_port);
    engine()->close();
    engine()->set_param_default("snmp_port", 161u);
}

} // namespace
