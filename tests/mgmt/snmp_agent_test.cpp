// SNMP agent in one engine: start and shut-down with the engine, a busy port, and a walk of 1000 source sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pgm.h"
#include "snmp_support.h"
#include "snmppgm.h"

using corvane_snmp::LoopThread;
using corvane_snmp::oids_of;
using corvane_snmp::snmp;

namespace {

PGMEngine* engine() { return PGMEngine::instance(); }

// The engine's operational log, all lines.
std::string g_log;
void capture_log(const char* line) { g_log += line; }
bool logged(const std::string& part) { return g_log.find(part) != std::string::npos; }

const char* const SOURCE_COUNT = ".1.3.6.1.3.112.1.2.100.1.0";
const char* const RECEIVER_COUNT = ".1.3.6.1.3.112.1.3.100.1.0";

std::string get(unsigned port, const std::string& oids) {
    return snmp("snmpget -v2c -c public -On -t 2 -r 1 127.0.0.1:" + std::to_string(port) + " " + oids);
}

// A UDP socket bound to port on every address, or -1.
int bind_udp(unsigned port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

TEST(PgmMib, SnmptranslateAcceptsTheShippedMib) {
    if (!corvane_test::have_program("snmptranslate"))
        GTEST_SKIP() << "no snmptranslate (package snmp)";
    std::string out = snmp("snmptranslate -Pw -M " CORVANE_SOURCE_DIR "/mgmt -m PGM-MIB -On "
                           "PGM-MIB::pgmSourceTxwMaxRte PGM-MIB::pgmReceiverDupParities");
    EXPECT_EQ(".1.3.6.1.3.112.1.2.100.3.1.6\n\n.1.3.6.1.3.112.1.3.100.4.1.21\n", out);
}

class Probe : public PGMReceiver {
public:
    explicit Probe(const PGMTSI& tsi) : PGMReceiver(tsi) {}
};

class SnmpAgent : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_NETNS();
        if (!corvane_test::have_program("snmpget"))
            GTEST_SKIP() << "no snmpget (package snmp)";
        g_log.clear();
    }
    void TearDown() override {
        engine()->close();
        engine()->set_param_default("snmp_flag", 1u);
        engine()->set_param_default("snmp_port", 161u);
    }
};

TEST_F(SnmpAgent, StartsWithTheEngineAndAgainAfterClose) {
    const unsigned port = 17161;
    ASSERT_EQ(0, engine()->set_param_default("snmp_port", port));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_TRUE(logged("SNMP: PGM Receiver MIB loaded"));
    EXPECT_TRUE(logged("SNMP Agent Initialized, SNMP Port 17161"));

    // A sender and a receiver with the same GSI and source port are rows of
    // different tables.
    auto snd = std::make_unique<PGMSender>();
    ASSERT_EQ(0, snd->init(0, 7000, 0xEF090909)) << snd->errmsg();
    auto rcv = std::make_unique<Probe>(*snd->get_tsi());
    {
        LoopThread loop;
        std::string out = get(port, std::string(SOURCE_COUNT) + " " + RECEIVER_COUNT);
        EXPECT_NE(std::string::npos, out.find(std::string(SOURCE_COUNT) + " = Gauge32: 1")) << out;
        EXPECT_NE(std::string::npos, out.find(std::string(RECEIVER_COUNT) + " = Gauge32: 1")) << out;
    }
    rcv.reset();
    snd.reset();
    ASSERT_EQ(0, engine()->close());
    EXPECT_FALSE(snmp_agent_running());

    // The port is free again; held by someone else, the engine starts
    // without its agent.
    int busy = bind_udp(port);
    ASSERT_GE(busy, 0) << "the agent's port stayed bound after close";
    g_log.clear();
    ASSERT_EQ(0, engine()->set_param_default("snmp_port", port));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    EXPECT_TRUE(logged("WARNING: SNMP Agent initialization FAILED on Port 17161 (Hint: Try a different port)"));
    EXPECT_EQ(0u, PGM::current()->params().snmp_flag);
    EXPECT_FALSE(snmp_agent_running());
    close(busy);
    ASSERT_EQ(0, engine()->close());

    // Close followed by init registers the groups again.
    ASSERT_EQ(0, engine()->set_param_default("snmp_port", port));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    LoopThread loop;
    std::string out = get(port, SOURCE_COUNT);
    EXPECT_NE(std::string::npos, out.find("Gauge32: 0")) << out;
}

TEST_F(SnmpAgent, WalkOfAThousandSourceSessions) {
    const unsigned port = 17162;
    const unsigned n = 1000;
    ASSERT_EQ(0, engine()->set_param_default("snmp_port", port));
    ASSERT_EQ(0, engine()->set_param_default("src_txw_max_rte", 100000u));
    ASSERT_EQ(0, engine()->set_param_default("src_txw_min_rte", 8000u));
    ASSERT_EQ(0, engine()->init(capture_log)) << engine()->errmsg();
    std::vector<std::unique_ptr<PGMSender>> senders;
    for (unsigned i = 0; i < n; ++i) {
        senders.emplace_back(new PGMSender());
        ASSERT_EQ(0, senders.back()->init(0, 7000 + i % 7, 0xEF090909)) << i << ": " << senders.back()->errmsg();
    }
    LoopThread loop;
    auto t0 = std::chrono::steady_clock::now();
    std::string out =
        snmp("snmpwalk -v2c -c public -On -t 5 -r 1 127.0.0.1:" + std::to_string(port) + " .1.3.6.1.3.112.1.2");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<std::string> oids = oids_of(out);
    // 16 scalars, the count, and 3 + 14 + 13 columns per session.
    EXPECT_EQ(17u + n * 30u, oids.size()) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(std::string::npos, out.find("OID not increasing"));
    std::cout << "[ MEASURE  ] snmpwalk of pgmSource with " << n << " sessions: " << oids.size() << " objects in "
              << secs << " s\n";
    RecordProperty("walk_seconds", std::to_string(secs));
    loop.stop();
    senders.clear();
}

} // namespace
