// Interoperability with OpenPGM 5.3 as a black-box peer: repairs cross implementations both ways, raw IP and UDP.
#include "e2e_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

using namespace corvane_e2e;
using corvane_test::Child;
using corvane_test::Lan;

namespace {

// Built from tools/interop/openpgm_peer.c against the installed libpgm-dev.
const std::string kPeer = std::string(CORVANE_BINARY_DIR) + "/tools/openpgm_peer";
// OpenPGM listens on one UDP port only: both encapsulation ports are equal.
const char kUdpPort[] = "3065";
const uint32_t kLen = 1000;
// Messages per run; CORVANE_INTEROP_COUNT runs a larger matrix by hand.
const uint32_t kCount = getenv("CORVANE_INTEROP_COUNT") ? (uint32_t)atoi(getenv("CORVANE_INTEROP_COUNT")) : 1500;

Stream stream(bool udp)
{
    Stream s;
    s.count = kCount;
    s.min_len = s.max_len = kLen;
    s.udp = udp;
    if (udp)
        s.engine = {{"udp_encap_ucast_port", kUdpPort}, {"udp_encap_mcast_port", kUdpPort}};
    return s;
}

// The OpenPGM peer in host's namespace, its standard output as the report.
Child* peer(const Lan& lan, int host, std::vector<std::string> args, bool udp)
{
    args.push_back("--iface");
    args.push_back(Lan::addr(host));
    if (udp) {
        args.push_back("--udp");
        args.push_back(kUdpPort);
    }
    return new Child(lan.ns(host), [args](int fd) {
        dup2(fd, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kPeer.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kPeer.c_str(), argv.data());
        return 127;
    });
}

class InteropE2E : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        CORVANE_REQUIRE_NETNS();
        ASSERT_EQ(0, access(kPeer.c_str(), X_OK)) << kPeer << " missing: install libpgm-dev and rebuild";
        lan.reset(new Lan(2));
        // Host 0 sends, host 1 receives and loses a tenth of what arrives.
        ASSERT_TRUE(lan->set_ingress_loss(1, 10));
        bool udp = GetParam();
        std::string bpf = udp ? std::string("udp port ") + kUdpPort : "ip proto 113";
        cap.reset(new Capture(*lan, 0, "interop", udp ? "udp" : "raw", "-B 64 -F pcap -f \"" + bpf + "\""));
    }

    // Every captured packet is well-formed PGM with a good checksum.
    void expect_clean_capture()
    {
        cap->stop();
        std::string decode = std::string(GetParam() ? std::string("-d udp.port==") + kUdpPort + ",pgm" : "") +
                             " -o pgm.check_checksum:TRUE";
        EXPECT_EQ("", cap->fields("pgm.bad_checksum || _ws.malformed", "-e frame.number", decode));
        EXPECT_NE("", cap->fields("pgm.hdr.type == 0x08", "-e frame.number", decode)) << "no NAK on the wire";
    }

    // OpenPGM sends s with extra options; a Corvane receiver asks for what it
    // loses (selectively: the source announces no parity) and delivers every
    // message in order. Late join: the receiver starts at the source's empty
    // window, so even a lost first message is repaired.
    void openpgm_to_corvane(const Stream& s, std::vector<std::string> extra)
    {
        Settings rp = {{"rcv_pgmcc", "0"}, {"rcv_late_join", "1"}};
        Child rx(lan->ns(1), [&](int fd) { return run_receiver(s, {s.grp}, rp, 60000, fd); });
        ASSERT_TRUE(wait_ready(rx, 10000)) << rx.report();
        std::vector<std::string> args = {"send", "--count", std::to_string(s.count), "--len", std::to_string(s.max_len),
                                         "--linger", "60000", "--timeout", "60000"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::unique_ptr<Child> tx(peer(*lan, 0, args, s.udp));
        ASSERT_TRUE(wait_ready(*tx, 10000)) << tx->report();
        EXPECT_EQ(0, rx.wait(70000)) << rx.report() << tx->report();
        tx->kill();
        tx->wait(5000);
        if (getenv("E2E_VERBOSE"))
            std::cerr << "corvane receiver: " << rx.report() << "openpgm sender: " << tx->report();
        auto r = parse_report(rx.report());
        EXPECT_EQ(s.count, r["delivered_0"]) << rx.report() << tx->report();
        EXPECT_EQ(0u, r["lost_0"] + r["corrupt_0"] + r["out_of_order_0"]) << rx.report();
        EXPECT_GT(r["rcv_selective_naks_sent"], 0u) << rx.report();
        EXPECT_EQ(0u, r["rcv_parity_naks_sent"]) << rx.report();
        expect_clean_capture();
    }

    std::unique_ptr<Lan> lan;
    std::unique_ptr<Capture> cap;
};

} // namespace

// OpenPGM sends messages of one packet each; a Corvane receiver repairs its losses.
TEST_P(InteropE2E, CorvaneReceiverRepairsLossFromAnOpenPgmSender)
{
    openpgm_to_corvane(stream(GetParam()), {});
}

// Corvane sends without announcing on-demand parity; an OpenPGM receiver's
// NAKs are answered with RDATA and it gets every message in order.
TEST_P(InteropE2E, OpenPgmReceiverGetsEverythingFromACorvaneSender)
{
    const bool udp = GetParam();
    Stream s = stream(udp);
    std::unique_ptr<Child> rx(peer(*lan, 1, {"recv", "--count", std::to_string(kCount), "--len",
                                             std::to_string(kLen), "--nak-ivl", "50", "--timeout", "60000"},
                                   udp));
    ASSERT_TRUE(wait_ready(*rx, 10000)) << rx->report();
    Settings sp = {{"src_ond_parity", "0"}, {"src_pgmcc", "0"}, {"src_txw_max_rte", "16000000"}, {"src_rdb", "20"}};
    Child tx(lan->ns(0), [&](int fd) { return run_sender(s, sp, 60000, fd); });
    EXPECT_EQ(0, rx->wait(70000)) << rx->report() << tx.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(0, tx.wait(10000)) << tx.report();
    EXPECT_NE(std::string::npos, rx->report().find("received " + std::to_string(kCount) + " in_order " +
                                                   std::to_string(kCount) + " corrupt 0 out_of_order 0 resets 0"))
        << rx->report() << tx.report();
    if (getenv("E2E_VERBOSE"))
        std::cerr << "openpgm receiver: " << rx->report() << "corvane sender: " << tx.report();
    auto t = parse_report(tx.report());
    EXPECT_GT(t["src_selective_msgs_retransmitted"], 0u) << tx.report();
    expect_clean_capture();
}

// Messages of 16000 bytes leave a Corvane sender in 12 pieces (OPT_FRAGMENT)
// and reach an OpenPGM receiver whole despite loss. OpenPGM joins at most 16
// pieces (PGM_MAX_FRAGMENTS of its public header).
const uint32_t kBigLen = 16000, kBigCount = 150;

TEST_P(InteropE2E, LargeMessagesInPiecesReachAnOpenPgmReceiverWhole)
{
    const bool udp = GetParam();
    Stream s = stream(udp);
    s.count = kBigCount;
    s.min_len = s.max_len = kBigLen;
    std::unique_ptr<Child> rx(peer(*lan, 1, {"recv", "--count", std::to_string(kBigCount), "--len",
                                             std::to_string(kBigLen), "--nak-ivl", "50", "--timeout", "60000"},
                                   udp));
    ASSERT_TRUE(wait_ready(*rx, 10000)) << rx->report();
    Settings sp = {{"src_ond_parity", "0"}, {"src_pgmcc", "0"}, {"src_txw_max_rte", "16000000"},
                   {"src_rdb", "20"}, {"src_max_apdu", "65536"}, {"src_fec_var_pkt_len", "1"}};
    Child tx(lan->ns(0), [&](int fd) { return run_sender(s, sp, 60000, fd); });
    EXPECT_EQ(0, rx->wait(70000)) << rx->report() << tx.report();
    tx.signal(SIGUSR1);
    EXPECT_EQ(0, tx.wait(10000)) << tx.report();
    const std::string n = std::to_string(kBigCount);
    EXPECT_NE(std::string::npos,
              rx->report().find("received " + n + " in_order " + n + " corrupt 0 out_of_order 0 resets 0"))
        << rx->report() << tx.report();
    auto t = parse_report(tx.report());
    EXPECT_EQ(kBigCount, t["src_msgs_sent"]) << tx.report();
    EXPECT_GT(t["src_selective_msgs_retransmitted"], 0u) << tx.report();
    expect_clean_capture();
}

// The other way round: an OpenPGM sender cuts 16000-byte messages into pieces,
// a Corvane receiver repairs the lost ones and delivers every message whole.
TEST_P(InteropE2E, LargeMessagesFromAnOpenPgmSenderArriveWhole)
{
    Stream s = stream(GetParam());
    s.count = kBigCount;
    s.min_len = s.max_len = kBigLen;
    // OpenPGM holds a message back until it fits about 1 ms of its rate.
    openpgm_to_corvane(s, {"--rate", "32000000"});
}

INSTANTIATE_TEST_SUITE_P(Modes, InteropE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Udp" : "Raw"; });
