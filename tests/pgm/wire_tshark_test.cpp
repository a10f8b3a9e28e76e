// Every built packet type checked by an independent dissector (tshark) in a pcap of UDP datagrams.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmwire.h"
#include "wire_test_util.h"

using namespace wiretest;

namespace {

// What one packet should dissect as.
struct Expect {
    std::string name;
    int type;                 // pgm.hdr.type
    uint32_t sqn;             // body sequence number (SPM, NAK, NCF, ODATA, RDATA) or ACK max
    std::string opt_types;    // types (low 7 bits) of the options after OPT_LENGTH, "" for none
    std::string opt_ends;     // their end bits
    size_t list_len;          // number of OPT_NAK_LIST entries, 0 for none
};

// A pcap (version 2.4, Ethernet) of UDP datagrams to port 3055, written by hand.
class PcapWriter {
public:
    explicit PcapWriter(const std::string& path) : m_f(fopen(path.c_str(), "wb"))
    {
        if (m_f == nullptr)
            return;
        Bytes h;
        le32(h, 0xa1b2c3d4);
        le16(h, 2);
        le16(h, 4);
        le32(h, 0);      // thiszone
        le32(h, 0);      // sigfigs
        le32(h, 65535);  // snaplen
        le32(h, 1);      // LINKTYPE_ETHERNET
        fwrite(h.data(), 1, h.size(), m_f);
    }
    ~PcapWriter() { if (m_f) fclose(m_f); }
    bool ok() const { return m_f != nullptr; }

    void add(const uint8_t* pgm, size_t len)
    {
        Bytes frame = hex("01 00 5e 01 01 01  02 00 00 00 00 01  08 00");
        Bytes ip = hex("45 00");
        be16(ip, uint16_t(20 + 8 + len));
        append(ip, hex("00 01 00 00 01 11 00 00  0a c8 00 01  ef 01 01 01"));
        uint16_t c = ref_cksum_be(ip.data(), ip.size());
        ip[10] = uint8_t(c >> 8);
        ip[11] = uint8_t(c);
        append(frame, ip);
        Bytes udp = hex("0b f0 0b ef"); // 3056 -> 3055
        be16(udp, uint16_t(8 + len));
        append(udp, hex("00 00"));      // no UDP checksum
        append(frame, udp);
        frame.insert(frame.end(), pgm, pgm + len);
        Bytes rec;
        le32(rec, 1700000000 + m_n);
        le32(rec, 0);
        le32(rec, uint32_t(frame.size()));
        le32(rec, uint32_t(frame.size()));
        fwrite(rec.data(), 1, rec.size(), m_f);
        fwrite(frame.data(), 1, frame.size(), m_f);
        m_n++;
    }

private:
    static void le16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
    static void le32(Bytes& b, uint32_t v) { le16(b, uint16_t(v)); le16(b, uint16_t(v >> 16)); }
    static void be16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }

    FILE* m_f;
    uint32_t m_n = 0;
};

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        out.push_back(cur);
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

const uint32_t kSrc = 0x0ac80001;
const uint32_t kGrp = 0xef010101;

} // namespace

TEST(WireTshark, EveryPacketTypeDissectsCleanly)
{
    if (!corvane_test::have_program("tshark"))
        GTEST_SKIP() << "tshark is not installed: the independent wire check cannot run";

    std::string path = std::string(CORVANE_BINARY_DIR) + "/wire_tshark_test.pcap";
    std::vector<Expect> expect;
    std::vector<PGMBuffer*> pkts;
    auto add = [&](PGMBuffer* b, Expect e) {
        ASSERT_NE(b, nullptr) << e.name;
        pkts.push_back(b);
        expect.push_back(e);
    };

    const PGMTSI& tsi = test_tsi();
    pgm_spm_info_t spm{1, 10, 20, kSrc, 16, 0, 0, 0};
    add(pgm_build_spm(tsi, spm), {"SPM", 0x00, 1, "0x08", "1", 0});
    pgm_spm_info_t spmj{2, 10, 20, kSrc, 64, 1, 1, 15};
    add(pgm_build_spm(tsi, spmj), {"SPM late join", 0x00, 2, "0x08,0x03", "0,1", 0});
    add(pgm_build_odata(tsi, 100, 10, "payload", 7, nullptr), {"ODATA", 0x04, 100, "", "", 0});
    pgm_cc_data_info_t cc{0x12345678, 0x0ac80002};
    add(pgm_build_odata(tsi, 101, 10, "payload!", 8, &cc), {"ODATA pgmcc", 0x04, 101, "0x12", "1", 0});
    PGMBuffer* rd = pgm_build_odata(tsi, 102, 10, "again", 5, &cc);
    ASSERT_NE(rd, nullptr);
    pgm_make_rdata(rd->store(), rd->pgmlen(), tsi);
    pgm_stamp_data(rd->store(), rd->pgmlen(), 11, &cc);
    add(rd, {"RDATA", 0x05, 102, "0x12", "1", 0});

    PGMBuffer* par = PGMBuffer::alloc(24 + 12 + 10);
    ASSERT_NE(par, nullptr);
    memset(par->store() + 36, 0x5a, 10);
    uint32_t plen = pgm_write_parity(par->store(), tsi, 0x103, 10, 2, 10, 1);
    par->pgmlen(plen);
    add(par, {"parity grp", 0x05, 0x103, "0x09", "1", 0});
    PGMBuffer* par0 = PGMBuffer::alloc(24 + 10);
    ASSERT_NE(par0, nullptr);
    memset(par0->store() + 24, 0xa5, 10);
    par0->pgmlen(pgm_write_parity(par0->store(), tsi, 0x104, 10, 0, 10, 0));
    add(par0, {"parity", 0x05, 0x104, "", "", 0});

    uint32_t sqns[63];
    for (uint32_t i = 0; i < 63; i++) sqns[i] = 200 + i;
    add(pgm_build_ncf(tsi, sqns, 1, 0, kSrc, kGrp), {"NCF 1", 0x0a, 200, "", "", 0});
    add(pgm_build_ncf(tsi, sqns, 63, 1, kSrc, kGrp), {"NCF 63", 0x0a, 200, "0x02", "1", 62});
    add(pgm_build_nak(tsi, sqns, 1, 0, kSrc, kGrp, nullptr), {"NAK 1", 0x08, 200, "", "", 0});
    add(pgm_build_nak(tsi, sqns, 63, 0, kSrc, kGrp, nullptr), {"NAK 63", 0x08, 200, "0x02", "1", 62});
    pgm_cc_feedback_info_t fb{0x12345678, 500, 0x0ac80003};
    add(pgm_build_nak(tsi, sqns, 1, 0, kSrc, kGrp, &fb), {"NAK fb", 0x08, 200, "0x13", "1", 0});
    add(pgm_build_nak(tsi, sqns, 5, 1, kSrc, kGrp, &fb), {"NAK fb list", 0x08, 200, "0x13,0x02", "0,1", 4});
    add(pgm_build_ack(tsi, 300, 0xffff0000, fb), {"ACK", 0x0d, 300, "0x13", "1", 0});

    // Control: a corrupted copy of the last NCF must be flagged, or the
    // checksum verdicts below would prove nothing.
    Bytes bad(pkts[7]->store(), pkts[7]->store() + pkts[7]->pgmlen());
    bad[20] ^= 0x40;
    {
        PcapWriter w(path);
        ASSERT_TRUE(w.ok()) << path;
        for (PGMBuffer* b : pkts)
            w.add(b->store(), b->pgmlen());
        w.add(bad.data(), bad.size());
    }
    for (PGMBuffer* b : pkts)
        PGMBuffer::dealloc(b);

    std::string cmd = "tshark -r '" + path + "' -d udp.port==3055,pgm -T fields -E separator=/t "
                      "-E occurrence=a -E aggregator=, "
                      "-e frame.number -e pgm.hdr.type -e pgm.hdr.cksum.status -e pgm.spm.sqn "
                      "-e pgm.nak.sqn -e pgm.ack.maxsqn -e pgm.opts.type -e pgm.genopts.type "
                      "-e pgm.genopts.end -e pgm.opts.nak.list -e _ws.expert -e _ws.malformed "
                      "-e pgm.bad_checksum -e pgm.genopts.len 2>/dev/null";
    std::string out = corvane_test::capture(cmd);
    std::vector<std::string> lines = split(out, '\n');
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    ASSERT_EQ(lines.size(), expect.size() + 1) << out;

    for (size_t i = 0; i < expect.size(); i++) {
        const Expect& e = expect[i];
        std::vector<std::string> f = split(lines[i], '\t');
        ASSERT_GE(f.size(), 14u) << e.name << ": " << lines[i];
        SCOPED_TRACE(e.name + ": " + lines[i]);
        EXPECT_EQ(std::stoi(f[1], nullptr, 0), e.type);
        // The verdict is the last status value: 1 good (0 bad, 2 unverified).
        std::vector<std::string> st = split(f[2], ',');
        EXPECT_EQ(st.back(), "1") << "checksum status";
        EXPECT_EQ(f[12], "") << "bad checksum";
        // SPM, ODATA and RDATA share tshark's sequence field.
        const std::string& sqn = e.type == 0x0d ? f[5] : (e.type == 0x08 || e.type == 0x0a ? f[4] : f[3]);
        ASSERT_FALSE(sqn.empty());
        EXPECT_EQ(std::stoul(sqn, nullptr, 0), e.sqn);
        EXPECT_EQ(f[6], e.opt_types.empty() ? "" : "0x00") << "OPT_LENGTH first";
        EXPECT_EQ(f[7], e.opt_types);
        EXPECT_EQ(f[8], e.opt_ends);
        if (e.list_len) {
            // The list option's length gives the count; tshark shows the
            // numbers only as text cut into 32-character pieces, so only the
            // first one is read back.
            std::vector<std::string> lens = split(f[13], ',');
            EXPECT_EQ(lens.back(), std::to_string(4 + 4 * e.list_len));
            std::string text;
            std::string first = split(f[9], ',').front();
            for (size_t k = 0; k + 1 < first.size(); k += 2)
                text += char(std::stoi(first.substr(k, 2), nullptr, 16));
            std::istringstream in(text);
            std::string tok;
            ASSERT_TRUE(bool(in >> tok)) << text;
            EXPECT_EQ(std::stoul(tok, nullptr, 0), e.sqn + 1);
        }
        EXPECT_EQ(f[10], "") << "expert info";
        EXPECT_EQ(f[11], "") << "malformed";
    }
    std::vector<std::string> ctl = split(lines.back(), '\t');
    ASSERT_GE(ctl.size(), 13u) << lines.back();
    EXPECT_EQ(split(ctl[2], ',').back(), "0") << "corrupted control packet: " << lines.back();
    EXPECT_NE(ctl[12], "") << "corrupted control packet: " << lines.back();
}
