// Tests of the session parameter records: name lookup, setter kinds, conversions and rejections.
#include <gtest/gtest.h>

#include <string>

#include "pgm.h"
#include "pgmengin.h"
#include "pgmparm.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

std::string last_error() { return TAVO::instance()->errmsg(); }

// Expects a rejection with ENOTVAL and the given text.
#define EXPECT_REJECTED(expr, text)                           \
    do {                                                      \
        EXPECT_EQ(-1, (expr));                                \
        EXPECT_EQ(PGM_ENOTVAL, TAVO::instance()->error());    \
        EXPECT_EQ(std::string(text), last_error());           \
    } while (0)

unsigned int sget(const pgm_sparams_t& p, const char* name) {
    unsigned int v = 0xDEADBEEF;
    EXPECT_EQ(0, PGMEngine::get_param(p, name, v)) << name;
    return v;
}

unsigned int rget(const pgm_rparams_t& p, const char* name) {
    unsigned int v = 0xDEADBEEF;
    EXPECT_EQ(0, PGMEngine::get_param(p, name, v)) << name;
    return v;
}

TEST(ParamRecords, DefaultsAreReadableByShortAndLongNameInAnyCase) {
    pgm_sparams_t s;
    EXPECT_EQ(0xE1000000u, sget(s, "src_grp_address"));
    EXPECT_EQ(1420u, sget(s, "SRC_MTU"));
    EXPECT_EQ(1420u, sget(s, "Source_MTU_Size"));
    EXPECT_EQ(1024000u, sget(s, "source_max_trans_rate"));
    EXPECT_EQ(56000u, sget(s, "src_txw_min_rte"));
    EXPECT_EQ(75u, sget(s, "src_pgmcc_acker_select_const"));
    EXPECT_EQ(1u, sget(s, "IP_Router_Alert"));
    pgm_rparams_t r;
    EXPECT_EQ(64u, rget(r, "rcv_nak_ttl"));
    EXPECT_EQ(60000u, rget(r, "Receive_PGMCC_Loss_Constant"));
    EXPECT_EQ(0xE1000000u, rget(r, "rcv_grp_address"));
    EXPECT_EQ(3u, rget(r, "RCV_NAK_RB_EXP_n"));
}

TEST(ParamRecords, UnknownNamesReturnMinusTwo) {
    pgm_sparams_t s;
    pgm_rparams_t r;
    unsigned int v = 0;
    EXPECT_EQ(-2, PGMEngine::set_param(s, "rcv_nak_ttl", 5u));
    EXPECT_EQ("Unknown parameter", last_error());
    EXPECT_EQ(-2, PGMEngine::set_param(r, "src_mtu", "100"));
    EXPECT_EQ(-2, PGMEngine::get_param(s, "no_such_name", v));
    EXPECT_EQ(-2, PGMEngine::get_param(r, nullptr, v));
    // The group address of a source is read only; a receiver's is settable as an integer only.
    EXPECT_EQ(-2, PGMEngine::set_param(s, "src_grp_address", 0xE0000001u));
    EXPECT_EQ(-2, PGMEngine::set_param(r, "rcv_grp_address", "224.0.0.1"));
    EXPECT_EQ(0, PGMEngine::set_param(r, "Receive_Default_Group_Address", 0xE0000001u));
    EXPECT_EQ(0xE0000001u, r.grp);
}

TEST(ParamRecords, ObsoleteNameFailsBothWays) {
    pgm_rparams_t r;
    unsigned int v = 0;
    EXPECT_EQ(-2, PGMEngine::set_param(r, "rcv_nak_rpt_rte_ivl", 10u));
    EXPECT_EQ("parameter rcv_nak_rpt_rte_ivl obseleted", last_error());
    EXPECT_EQ(-2, PGMEngine::set_param(r, "receive_nak_repeat_rate_interval", "10"));
    EXPECT_EQ(-2, PGMEngine::get_param(r, "RCV_NAK_RPT_RTE_IVL", v));
    EXPECT_EQ(500u, r.nak_rpt_ivl);
}

TEST(ParamRecords, EveryKindRejectsWithItsMessage) {
    pgm_sparams_t s;
    pgm_rparams_t r;
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_tunnel_endpt_port", 65536u), "Invalid port");
    EXPECT_REJECTED(PGMEngine::set_param(s, "Source_Tunnel_Endpoint_Port", "70000"), "Invalid port");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_spm_ivl", 0u), "Invalid parameter setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "SOURCE_SPM_INTERVAL", "0"), "Invalid parameter setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_pgmcc", 2u), "Invalid flag setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_grp_interface", 0xFFFFFFFFu), "Invalid address");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_grp_interface", "255.255.255.255"), "Invalid address");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_grp_interface", "not.an.address"), "Invalid address");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_grp_ttl", 256u), "Invalid TTL");
    EXPECT_REJECTED(PGMEngine::set_param(r, "receive_nak_ttl", "300"), "Invalid TTL");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_mtu", 0u), "Invalid MTU");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_fec_tgsz", 256u), "Invalid TGSZ parameter setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_fec_tgsz", "12"), "Invalid TGSZ parameter setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "fec_n", 257u), "Invalid FEC N");
    EXPECT_REJECTED(PGMEngine::set_param(r, "FEC_NUMBER", "0"), "Invalid FEC N");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_admit_cps", 1001u), "Invalid Admit cps");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_admit_cps", "0"), "Invalid Admit cps");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_ip_tos", "0x100"), "Invalid IP TOS");
    EXPECT_REJECTED(PGMEngine::set_param(r, "rcv_ip_tos", 256u), "Invalid IP TOS");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_bwmgr_priority", 6u), "Invalid priority");
    EXPECT_REJECTED(PGMEngine::set_param(s, "Source_Bandwidth_Manager_Priority", "-6"), "Invalid priority");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_pgmcc_acker_select_const", 101u),
                    "Value must be between 0 and 100");
    EXPECT_REJECTED(PGMEngine::set_param(r, "rcv_pgmcc_loss_constant", "0"),
                    "Value must be between 1 and 65536");
    EXPECT_REJECTED(PGMEngine::set_param(r, "rcv_nak_rb_method", 3u), "Value must be between 0 and 2");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_txw_max_rte", "0"), "Invalid parameter setting");
    // Rejections leave the records untouched.
    pgm_sparams_t fresh_s;
    pgm_rparams_t fresh_r;
    EXPECT_EQ(fresh_s.mtu, s.mtu);
    EXPECT_EQ(fresh_s.txw_max_rte, s.txw_max_rte);
    EXPECT_EQ(fresh_s.bwmgr_pri, s.bwmgr_pri);
    EXPECT_EQ(fresh_r.pgmcc_c_p, r.pgmcc_c_p);
    EXPECT_EQ(fresh_r.nak_ttl, r.nak_ttl);
}

TEST(ParamRecords, BoundaryValuesAreAccepted) {
    pgm_sparams_t s;
    pgm_rparams_t r;
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_mtu", "1421"), "Invalid MTU");
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_mtu", "1420"));
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_mtu", 1u));
    EXPECT_EQ(1u, s.mtu);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_tunnel_endpt_port", 65535u));
    EXPECT_EQ(65535u, s.endpt_port);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_grp_ttl", 255u));
    EXPECT_EQ(255u, s.grp_ttl);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_bwmgr_priority", "-5"));
    EXPECT_EQ(-5, s.bwmgr_pri);
    EXPECT_EQ(static_cast<unsigned int>(-5), sget(s, "src_bwmgr_priority"));
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_bwmgr_priority", static_cast<unsigned int>(-5)));
    EXPECT_EQ(0, PGMEngine::set_param(r, "rcv_pgmcc_loss_constant", 65536u));
    EXPECT_EQ(65536u, r.pgmcc_c_p);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_fec_tgsz", 128u));
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_admit_cps", "1000"));
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_pgmcc_acker_select_const", 0u));
    EXPECT_EQ(0u, s.pgmcc_acker_c);
}

TEST(ParamRecords, TextConversionsFollowTheirKind) {
    pgm_sparams_t s;
    // Rates use powers of 1000 and may carry a fraction; buffers powers of 1024.
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_txw_max_rte", "1.5M"));
    EXPECT_EQ(1500000u, s.txw_max_rte);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_txw_min_rte", "64k"));
    EXPECT_EQ(64000u, s.txw_min_rte);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "64K"));
    EXPECT_EQ(65536u, s.endpt_sndbuf);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "1.5m"));
    EXPECT_EQ(1572864u, s.endpt_sndbuf);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "0.1k"));
    EXPECT_EQ(102u, s.endpt_sndbuf); // truncated product
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_txw_max_rte", "2G"));
    EXPECT_EQ(2000000000u, s.txw_max_rte);
    // The TOS takes C notation, the TTL plain decimal that stops at the letter.
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_ip_tos", "0x10"));
    EXPECT_EQ(16u, s.tos);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_ip_tos", "020"));
    EXPECT_EQ(16u, s.tos);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_grp_ttl", "0x10"));
    EXPECT_EQ(0u, s.grp_ttl);
    // Addresses are dotted quads, stored in host order.
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_spm_path_addr", "10.1.2.3"));
    EXPECT_EQ(0x0A010203u, s.spm_path_addr);
}

TEST(ParamRecords, FlagsAcceptOnlyFourTexts) {
    pgm_sparams_t s;
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_late_join", "TRUE"));
    EXPECT_EQ(1, s.late_join);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_late_join", "False"));
    EXPECT_EQ(0, s.late_join);
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_late_join", "1"));
    EXPECT_EQ(1, s.late_join);
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_late_join", "yes"), "Invalid flag setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_late_join", "2"), "Invalid flag setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_late_join", ""), "Invalid flag setting");
    EXPECT_EQ(1, s.late_join);
}

TEST(ParamRecords, RetriesTakeZeroAsIntegerButNotAsText) {
    pgm_rparams_t r;
    EXPECT_EQ(0, PGMEngine::set_param(r, "rcv_nak_ncf_retries", 0u));
    EXPECT_EQ(0u, r.nak_ncf_retries);
    EXPECT_REJECTED(PGMEngine::set_param(r, "Receive_NAK_NCF_Retries", "0"), "Invalid parameter setting");
    EXPECT_EQ(0, PGMEngine::set_param(r, "rcv_nak_data_retries", 0u));
    EXPECT_REJECTED(PGMEngine::set_param(r, "rcv_nak_data_retries", "0"), "Invalid parameter setting");
    EXPECT_EQ(0, PGMEngine::set_param(r, "rcv_nak_data_retries", "7"));
    EXPECT_EQ(7u, r.nak_data_retries);
}

TEST(ParamRecords, AdvanceIntervalKeepsMillisecondsInStep) {
    pgm_sparams_t s;
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_txw_adv_secs", 7u));
    EXPECT_EQ(7u, s.txw_adv_secs);
    EXPECT_EQ(7000u, s.adv_ivl);
    EXPECT_EQ(0, PGMEngine::set_param(s, "source_transmit_advance_interval", "9"));
    EXPECT_EQ(9000u, s.adv_ivl);
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_txw_adv_secs", 0u), "Invalid parameter setting");
    // Seconds whose milliseconds would wrap are refused, and nothing changes.
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_txw_adv_secs", 4294968u), "Value out of range");
    EXPECT_EQ(9u, s.txw_adv_secs);
    EXPECT_EQ(9000u, s.adv_ivl);
}

TEST(ParamRecords, RejectedRateKeepsThePreviousValue) {
    pgm_sparams_t s;
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_txw_max_rte", "3M"));
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_txw_max_rte", 0u), "Invalid parameter setting");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_txw_max_rte", "0.0001"), "Invalid parameter setting");
    EXPECT_EQ(3000000u, s.txw_max_rte);
}

TEST(ParamRecords, ValuesBeyondThirtyTwoBitsAreRefusedNotWrapped) {
    pgm_sparams_t s;
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "5G"), "Value out of range");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "4194304K"), "Value out of range");
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "4194303K"));
    EXPECT_EQ(4294966272u, s.endpt_sndbuf);
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_txw_max_rte", "4.3G"), "Value out of range");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_tunnel_endpt_sndbuf", "-1"), "Value out of range");
    EXPECT_REJECTED(PGMEngine::set_param(s, "src_rdb", "99999999999"), "Value out of range");
    EXPECT_EQ(0, PGMEngine::set_param(s, "src_rdb", "4294967295"));
    EXPECT_EQ(4294967295u, s.rdb);
    EXPECT_EQ(4294966272u, s.endpt_sndbuf);
}

TEST(ParamRecords, NameTablesListEveryName) {
    unsigned int n = 0;
    const pgm_param_info_t* s = pgm_sparam_names(n);
    ASSERT_EQ(39u, n);
    EXPECT_STREQ("src_txw_max_bytes", s[38].short_name);
    EXPECT_STREQ("ipra_opt", s[0].short_name);
    EXPECT_STREQ("src_ond_parity", s[36].short_name);
    unsigned int rn = 0;
    const pgm_param_info_t* r = pgm_rparam_names(rn);
    ASSERT_EQ(33u, rn);
    for (unsigned int i = 0; i < rn; ++i) {
        if (std::string(r[i].short_name) == "rcv_grp_address") {
            EXPECT_EQ(PGM_PARAM_SET_INT | PGM_PARAM_GET, r[i].access);
        }
        if (std::string(r[i].short_name) == "rcv_nak_rpt_rte_ivl") {
            EXPECT_EQ(0u, r[i].access);
        }
    }
    for (unsigned int i = 0; i < n; ++i) {
        if (std::string(s[i].short_name) == "src_grp_address") {
            EXPECT_EQ(PGM_PARAM_GET, s[i].access);
        }
    }
}

// Engine defaults by name. The engine is one per process: every test puts
// back what it changed.

PGMEngine* engine() { return PGMEngine::instance(); }

unsigned int dget(const char* name) {
    unsigned int v = 0xDEADBEEF;
    EXPECT_EQ(0, engine()->get_param_default(name, v)) << name << ": " << last_error();
    return v;
}

TEST(ParamDefaults, SessionNamesReachTheDefaultRecords) {
    EXPECT_EQ(0, engine()->set_param_default("Source_MTU_Size", "1400"));
    EXPECT_EQ(1400u, dget("SRC_MTU"));
    EXPECT_EQ(1400u, dget("source_mtu_size"));
    EXPECT_REJECTED(engine()->set_param_default("src_mtu", "1421"), "Invalid MTU");
    EXPECT_EQ(0, engine()->set_param_default("src_mtu", 1420u));
    EXPECT_EQ(1420u, dget("src_mtu"));
    // Receiver names by both prefixes, the long ones included.
    EXPECT_EQ(0, engine()->set_param_default("RCV_NAK_TTL", 32u));
    EXPECT_EQ(32u, dget("Receive_NAK_TTL"));
    EXPECT_EQ(0, engine()->set_param_default("receive_nak_ttl", "64"));
    EXPECT_EQ(64u, dget("rcv_nak_ttl"));
    EXPECT_EQ(0, engine()->set_param_default("src_tunnel_endpt_sndbuf", "64K"));
    EXPECT_EQ(65536u, dget("source_tunnel_endpoint_send_buffer"));
    EXPECT_EQ(0, engine()->set_param_default("src_tunnel_endpt_sndbuf", 0u));
}

TEST(ParamDefaults, NamesBothRecordsKnowSetBoth) {
    EXPECT_EQ(0, engine()->set_param_default("fec_n", 16u));
    EXPECT_EQ(16u, engine()->sparams().fec_n);
    EXPECT_EQ(16u, engine()->rparams().fec_n);
    EXPECT_EQ(0, engine()->set_param_default("FEC_Number", "256"));
    EXPECT_EQ(256u, engine()->sparams().fec_n);
    EXPECT_EQ(256u, engine()->rparams().fec_n);
    EXPECT_REJECTED(engine()->set_param_default("fec_n", 0u), "Invalid FEC N");
    EXPECT_EQ(0, engine()->set_param_default("IP_ROUTER_ALERT", "false"));
    EXPECT_EQ(0, engine()->sparams().ipra_opt);
    EXPECT_EQ(0, engine()->rparams().ipra_opt);
    EXPECT_EQ(0u, dget("ipra_opt"));
    EXPECT_EQ(0, engine()->set_param_default("ipra_opt", 1u));
    EXPECT_EQ(1u, dget("ip_router_alert"));
    // fec_n is not readable as a default (only through a session).
    unsigned int v = 0;
    EXPECT_EQ(-2, engine()->get_param_default("fec_n", v));
}

TEST(ParamDefaults, UnknownAndObsoleteNames) {
    unsigned int v = 0;
    EXPECT_EQ(-2, engine()->set_param_default("no_such_parameter", 1u));
    EXPECT_EQ("Unknown parameter", last_error());
    EXPECT_EQ(-2, engine()->set_param_default("no_such_parameter", "1"));
    EXPECT_EQ(-2, engine()->get_param_default("no_such_parameter", v));
    EXPECT_EQ(-2, engine()->get_param_default("src_no_such", v));
    EXPECT_EQ(-2, engine()->get_param_default(nullptr, v));
    EXPECT_EQ(-2, engine()->set_param_default("rcv_nak_rpt_rte_ivl", 5u));
    EXPECT_EQ("parameter rcv_nak_rpt_rte_ivl obseleted", last_error());
    // Set-only engine names are not readable; text-only names refuse integers.
    EXPECT_EQ(-2, engine()->get_param_default("accept_port", v));
    EXPECT_EQ(-2, engine()->get_param_default("accept_interface", v));
    EXPECT_EQ(-2, engine()->get_param_default("access", v));
    EXPECT_EQ(-2, engine()->set_param_default("PGM_DEBUG_FILENAME", 5u));
    EXPECT_EQ(-2, engine()->set_param_default("access", 5u));
    EXPECT_EQ(-2, engine()->set_param_default("monitor_auth", 5u));
}

TEST(ParamDefaults, LogControls) {
    const int old_mask = TAVOLogCtl::instance()->mask();
    EXPECT_REJECTED(engine()->set_param_default("PGM_LOSS_RATE", 101u), "Invalid loss rate");
    EXPECT_EQ(0, engine()->set_param_default("pgm_loss_rate", "25"));
    EXPECT_EQ(25u, dget("PGM_LOSS_RATE"));
    EXPECT_EQ(0, engine()->set_param_default("PGM_LOSS_RATE", 0u));
    EXPECT_EQ(0, engine()->set_param_default("PGM_LOG_MASK", "0x4000"));
    EXPECT_EQ(0x4000u, dget("pgm_log_mask"));
    // 0 leaves the mask as it is.
    EXPECT_EQ(0, engine()->set_param_default("PGM_LOG_MASK", 0u));
    EXPECT_EQ(0x4000u, dget("PGM_LOG_MASK"));
    TAVOLogCtl::instance()->mask(old_mask);
}

TEST(ParamDefaults, EngineSettings) {
    EXPECT_REJECTED(engine()->set_param_default("accept_port", 65536u), "Invalid port");
    EXPECT_EQ(0, engine()->set_param_default("Accept_Port", "4000"));
    EXPECT_EQ(4000u, engine()->accept_port());
    EXPECT_EQ(0, engine()->set_param_default("accept_port", 3056u));
    EXPECT_REJECTED(engine()->set_param_default("accept_interface", "1.2.3.4.5"), "Invalid address");
    EXPECT_EQ(0, engine()->set_param_default("accept_interface", "10.0.0.1"));
    EXPECT_EQ(0x0A000001u, engine()->accept_iface());
    EXPECT_EQ(0, engine()->set_param_default("accept_interface", 0u));

    EXPECT_EQ(0, engine()->set_param_default("RAW_IP_SEND_BUFFER", "128K"));
    EXPECT_EQ(131072u, dget("rawip_sndbuf"));
    EXPECT_EQ(0, engine()->set_param_default("rawip_rcvbuf", 32768u));
    EXPECT_EQ(32768u, dget("raw_ip_receive_buffer"));
    EXPECT_REJECTED(engine()->set_param_default("rawip_rcvbuf", "5G"), "Value out of range");
    EXPECT_EQ(32768u, dget("rawip_rcvbuf"));
    EXPECT_EQ(0, engine()->set_param_default("rawip_sndbuf", 65536u));
    EXPECT_EQ(0, engine()->set_param_default("rawip_rcvbuf", 65536u));

    EXPECT_EQ(0u, dget("udp_encap"));
    EXPECT_EQ(0, engine()->set_param_default("udp_encap", 0u));
    EXPECT_EQ(0u, dget("udp_encap_mcast_port"));
    EXPECT_EQ(0, engine()->set_param_default("UDP_Encapsulation", "true"));
    EXPECT_EQ(3055u, dget("udp_encap_ucast_port"));
    EXPECT_EQ(3056u, dget("udp_encapsulation_mcast_port"));
    EXPECT_EQ(1u, dget("udp_encap"));
    EXPECT_REJECTED(engine()->set_param_default("udp_encap", 2u), "Invalid flag setting");
    EXPECT_REJECTED(engine()->set_param_default("udp_encap_mcast_port", "65536"), "Invalid port");
    EXPECT_EQ(0, engine()->set_param_default("udp_encap_mcast_port", 0u));
    EXPECT_EQ(0, engine()->set_param_default("udp_encap_ucast_port", 0u));
    EXPECT_EQ(0u, dget("udp_encap"));

    EXPECT_EQ(0, engine()->set_param_default("monitor_port", "0"));
    EXPECT_EQ(0u, dget("monitor_port"));
    EXPECT_EQ(0, engine()->set_param_default("monitor_port", 3057u));
    EXPECT_EQ(0, engine()->set_param_default("monitor_iface", "127.0.0.1"));
    EXPECT_EQ(0x7F000001u, dget("monitor_iface"));
    EXPECT_EQ(0, engine()->set_param_default("monitor_iface", 0u));
}

TEST(ParamDefaults, RegistrySettings) {
    EXPECT_EQ(1u, dget("snmp_flag"));
    EXPECT_EQ(161u, dget("snmp_port"));
    EXPECT_EQ(0xE0000002u, dget("hsil_igmpv3_udp_grp"));
    EXPECT_EQ(0, engine()->set_param_default("snmp_port", "1161"));
    EXPECT_EQ(1161u, dget("snmp_port"));
    EXPECT_EQ(0, engine()->set_param_default("snmp_port", 161u));
    EXPECT_REJECTED(engine()->set_param_default("snmp_flag", 65536u), "Value out of range");
    EXPECT_EQ(1u, dget("snmp_flag"));
    EXPECT_REJECTED(engine()->set_param_default("hsil_igmpv3_periodic_ivl", "0"), "Invalid parameter setting");
    EXPECT_EQ(0, engine()->set_param_default("hsil_igmpv3_robustness_var", 7u));
    EXPECT_EQ(7u, dget("hsil_igmpv3_robustness_var"));
    EXPECT_EQ(0, engine()->set_param_default("hsil_igmpv3_robustness_var", 5u));
    EXPECT_EQ(0, engine()->set_param_default("max_reserved_memory", "2M"));
    EXPECT_EQ(2097152u, dget("max_reserved_memory"));
    EXPECT_EQ(0, engine()->set_param_default("accept_sndbuf", "1k"));
    EXPECT_EQ(1024u, dget("accept_sndbuf"));

    // The rate budget accepts 0 (manager off) and uses decimal suffixes.
    EXPECT_EQ(0, engine()->set_param_default("max_reserved_rate", "10M"));
    EXPECT_EQ(10000000u, dget("max_reserved_rate"));
    EXPECT_EQ(0, engine()->set_param_default("max_reserved_rate", 0u));
    EXPECT_EQ(0u, dget("max_reserved_rate"));

    EXPECT_EQ(0, engine()->set_param_default("bwmgr_allocation_strategy", "GREEDY"));
    EXPECT_EQ(1u, dget("bwmgr_allocation_strategy"));
    EXPECT_EQ(0, engine()->set_param_default("bwmgr_allocation_strategy", "default"));
    EXPECT_EQ(0u, dget("bwmgr_allocation_strategy"));
    EXPECT_REJECTED(engine()->set_param_default("bwmgr_allocation_strategy", "2"),
                    "Value must be 0(defualt) or 1(greedy)");
    EXPECT_REJECTED(engine()->set_param_default("bwmgr_allocation_strategy", 7u),
                    "Value must be 0(defualt) or 1(greedy)");
    EXPECT_EQ(0, engine()->set_param_default("bwmgr_allocation_strategy", "1"));
    EXPECT_EQ(0, engine()->set_param_default("bwmgr_allocation_strategy", 0u));
}

TEST(ParamDefaults, AccessEntries) {
    PGM::cleanup(); // a registry with an empty access list
    EXPECT_REJECTED(engine()->set_param_default("access", "net10"), "Invalid access setting");
    EXPECT_REJECTED(engine()->set_param_default("access", ""), "Invalid access setting");
    EXPECT_REJECTED(engine()->set_param_default("access", "300.1.2.3"), "Invalid access address setting");
    EXPECT_REJECTED(engine()->set_param_default("access", "1..2"), "Invalid access address setting");
    EXPECT_REJECTED(engine()->set_param_default("access", "10.0.0.0/33"), "Invalid access mask setting");
    EXPECT_REJECTED(engine()->set_param_default("access", "10.0.0.0/x"), "Invalid access mask setting");
    PGM* pgm = PGM::instance();
    ASSERT_NE(nullptr, pgm);
    EXPECT_EQ(1, pgm->check_access(0x0B000001)); // empty list admits all
    EXPECT_EQ(0, engine()->set_param_default("ACCESS", "10.0.0.0/8"));
    EXPECT_EQ(1, pgm->check_access(0x0A090807));
    EXPECT_EQ(0, pgm->check_access(0x0B000001));
    EXPECT_EQ(0, engine()->set_param_default("access", "11.0.0.1"));
    EXPECT_EQ(1, pgm->check_access(0x0B000001));
    EXPECT_EQ(0, pgm->check_access(0x0B000002));
    // No bits: mask 0 admits every address (never a shift by 32).
    EXPECT_EQ(0, engine()->set_param_default("access", "192.168.0.0/0"));
    EXPECT_EQ(1, pgm->check_access(0xC0A80101));
    EXPECT_EQ(1, pgm->check_access(0x01020304));
    PGM::cleanup();
}

TEST(ParamDefaults, MonitorCredentials) {
    tavo_wmon_config_t& cfg = engine()->wmon_config();
    EXPECT_REJECTED(engine()->set_param_default("monitor_auth", "user password"), "Value must be quoted");
    EXPECT_REJECTED(engine()->set_param_default("monitor_auth", "\"user\" \"password"), "Value must be quoted");
    EXPECT_EQ(0, engine()->set_param_default("Monitor_Auth", "\"admin\" \"s3cret!\""));
    EXPECT_STREQ("admin", cfg.username);
    EXPECT_STREQ("s3cret!", cfg.password);
    // Over-long strings are cut to fit the 256-byte fields with their terminator.
    std::string longname(300, 'u'), longpw(400, 'p');
    std::string text = "\"" + longname + "\" \"" + longpw + "\"";
    EXPECT_EQ(0, engine()->set_param_default("monitor_auth", text.c_str()));
    EXPECT_EQ(std::string(255, 'u'), cfg.username);
    EXPECT_EQ(std::string(255, 'p'), cfg.password);
    EXPECT_EQ(0, engine()->set_param_default("monitor_auth", "\"\" \"\""));
    EXPECT_STREQ("", cfg.username);
}

// Each kind's rejection also comes back through the engine defaults, in
// both forms, and leaves the default unchanged.
TEST(ParamDefaults, EveryKindRejectsThroughTheDefaults) {
    struct Case {
        const char* name;
        const char* text;
        unsigned int value;
        const char* message;
    };
    const Case cases[] = {
        {"Source_Tunnel_Endpoint_Port", "65536", 70000u, "Invalid port"},
        {"SRC_SPM_IVL", "0", 0u, "Invalid parameter setting"},
        {"Receive_Send_NAKs", "maybe", 3u, "Invalid flag setting"},
        {"rcv_PGMNE_addr", "255.255.255.255", 0xFFFFFFFFu, "Invalid address"},
        {"Source_Group_TTL", "256", 256u, "Invalid TTL"},
        {"src_MTU", "1421", 0u, "Invalid MTU"},
        {"Source_FEC_Transmit_Group_Size", "12", 3u, "Invalid TGSZ parameter setting"},
        {"FEC_N", "0", 300u, "Invalid FEC N"},
        {"SRC_ADMIT_CPS", "0", 1001u, "Invalid Admit cps"},
        {"Receive_IP_TOS", "0x1FF", 256u, "Invalid IP TOS"},
        {"src_bwmgr_PRIORITY", "-6", 6u, "Invalid priority"},
        {"Receive_NAK_Random_Backoff_Method", "3", 3u, "Value must be between 0 and 2"},
        {"source_min_trans_rate", "0K", 0u, "Invalid parameter setting"},
        {"pgm_loss_rate", "101", 101u, "Invalid loss rate"},
        {"HSIL_IGMPV3_UDP_PORT", "65536", 65536u, "Invalid port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned int before = 0;
        const bool readable = engine()->get_param_default(c.name, before) == 0;
        EXPECT_REJECTED(engine()->set_param_default(c.name, c.text), c.message);
        EXPECT_REJECTED(engine()->set_param_default(c.name, c.value), c.message);
        unsigned int after = 0;
        if (readable) {
            EXPECT_EQ(0, engine()->get_param_default(c.name, after));
            EXPECT_EQ(before, after);
        }
    }
}

} // namespace
