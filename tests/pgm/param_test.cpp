// Tests of the session parameter records: name lookup, setter kinds, conversions and rejections.
#include <gtest/gtest.h>

#include <string>

#include "pgmengin.h"
#include "pgmparm.h"
#include "tavo.h"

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
    ASSERT_EQ(36u, n);
    EXPECT_STREQ("ipra_opt", s[0].short_name);
    unsigned int rn = 0;
    const pgm_param_info_t* r = pgm_rparam_names(rn);
    ASSERT_EQ(26u, rn);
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

} // namespace
