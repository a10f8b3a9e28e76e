// PGMTSI text and matching, PGMTSIMap and its iterator (shared buckets, removal while walking).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "pgmtsi.h"
#include "pgmwire.h"

namespace {

const unsigned char kGsi[6] = {0x0a, 0x01, 0x02, 0x03, 0x00, 0x00};

// A received header from the source 10.1.2.3, ports as given.
std::vector<uint8_t> header(uint16_t sport, uint16_t dport, const unsigned char* gsi = kGsi)
{
    std::vector<uint8_t> h(16, 0);
    pgm_t* p = pgm_hdr(h.data());
    p->sport.set(sport);
    p->dport.set(dport);
    memcpy(p->gsi, gsi, 6);
    return h;
}

} // namespace

TEST(PGMTSI, TextAndFillFromHeaders)
{
    PGMTSI t(kGsi, 4660, 7500);
    EXPECT_STREQ(t.gsi_str(), "0a0102030000");
    char buf[32];
    EXPECT_STREQ(t.str(buf, sizeof buf), "4660:7500:0a0102030000");
    PGMTSI max(kGsi, 65535, 65535);
    char exact[25]; // the longest text fits the registry's 25 characters
    EXPECT_STREQ(max.str(exact, sizeof exact), "65535:65535:0a0102030000");

    auto h = header(1000, 2000);
    PGMTSI f;
    f.fill(pgm_hdr(h.data()));
    EXPECT_EQ(f.sport(), 1000);
    EXPECT_EQ(f.dport(), 2000);
    EXPECT_EQ(memcmp(f.gsi(), kGsi, 6), 0);
    f.fill_with_port_swap(pgm_hdr(h.data()));
    EXPECT_EQ(f.sport(), 2000);
    EXPECT_EQ(f.dport(), 1000);
    f.swap_ports();
    EXPECT_EQ(f.sport(), 1000);
    PGMTSI copy(f);
    EXPECT_EQ(PGMTSI::compare(copy, f), 0);
}

TEST(PGMTSI, CompareAndWildcards)
{
    PGMTSI a(kGsi, 1, 7500), b(kGsi, 1, 7510), c(kGsi, 2, 7500);
    unsigned char other[6] = {0x0a, 0x01, 0x02, 0x03, 0x00, 0x01};
    PGMTSI d(other, 1, 7500);
    EXPECT_EQ(PGMTSI::compare(a, a), 0);
    EXPECT_EQ(PGMTSI::compare(a, b), 1);
    EXPECT_EQ(PGMTSI::compare(a, c), 1);
    EXPECT_EQ(PGMTSI::compare(a, d), 1);

    auto h = header(1, 7500);
    PGMTSI any;
    EXPECT_EQ(any.wildcard_gsi(), 1);
    EXPECT_EQ(any.wildcard_check(pgm_hdr(h.data())), 1);
    PGMTSI port_only(nullptr, 0, 7500);
    EXPECT_EQ(port_only.wildcard_check(pgm_hdr(h.data())), 1);
    auto h2 = header(9, 7500, other);
    EXPECT_EQ(port_only.wildcard_check(pgm_hdr(h2.data())), 1);
    PGMTSI wrong_port(nullptr, 0, 7501);
    EXPECT_EQ(wrong_port.wildcard_check(pgm_hdr(h.data())), 0);
    PGMTSI wrong_src(nullptr, 2, 7500);
    EXPECT_EQ(wrong_src.wildcard_check(pgm_hdr(h.data())), 0);
    EXPECT_EQ(a.wildcard_check(pgm_hdr(h.data())), 1);
    EXPECT_EQ(a.wildcard_check(pgm_hdr(h2.data())), 0); // sport 9 differs
    EXPECT_EQ(d.wildcard_check(pgm_hdr(h.data())), 0);  // GSI differs
}

TEST(PGMTSIMap, SharedBucketsStayDistinct)
{
    PGMTSIMap m;
    PGMTSI a(kGsi, 1, 7500), b(kGsi, 1, 7510), a2(kGsi, 1, 7500);
    int va = 1, vb = 2, va2 = 3;
    ASSERT_EQ(m.define(a, &va), 0);
    ASSERT_EQ(m.define(b, &vb), 0);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.defined(a), &va);
    EXPECT_EQ(m.defined(PGMTSI(kGsi, 1, 7510)), &vb);
    EXPECT_EQ(m.defined(PGMTSI(kGsi, 1, 7520)), nullptr);
    // A second definition shadows the first until removed.
    ASSERT_EQ(m.define(a2, &va2), 0);
    EXPECT_EQ(m.defined(a), &va2);
    EXPECT_EQ(m.undefine(a), &va2);
    EXPECT_EQ(m.defined(a), &va);
    EXPECT_EQ(m.undefine(PGMTSI(kGsi, 9, 7500)), nullptr);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_NE(m.undefine_any_one(), nullptr);
    EXPECT_NE(m.undefine_any_one(), nullptr);
    EXPECT_EQ(m.undefine_any_one(), nullptr);
    EXPECT_EQ(m.size(), 0u);
}

TEST(PGMTSIMap, IteratorOnEmptyAndFullMaps)
{
    PGMTSIMap empty;
    PGMTSIMapIter it(empty);
    EXPECT_EQ(it.first(), 0);
    EXPECT_TRUE(it.done());
    EXPECT_EQ(it.next(), 0);
    EXPECT_EQ(it.current_value(), nullptr);
    EXPECT_EQ(it.current_tsi(), nullptr);

    // Many entries per bucket: 300 sessions over 10 buckets.
    PGMTSIMap m;
    std::vector<std::unique_ptr<PGMTSI>> keys;
    std::vector<int> vals(300);
    for (int i = 0; i < 300; i++) {
        keys.emplace_back(new PGMTSI(kGsi, uint16_t(i % 7 + 1), uint16_t(7000 + i)));
        vals[i] = i;
        ASSERT_EQ(m.define(*keys.back(), &vals[i]), 0);
    }
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(m.defined(*keys[i]), &vals[i]);
    std::set<const void*> seen;
    PGMTSIMapIter all(m);
    for (int more = all.first(); more; more = all.next())
        seen.insert(all.current_value());
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_TRUE(all.done());
}

TEST(PGMTSIMap, RemovingTheCurrentEntryWhileWalking)
{
    PGMTSIMap m(3);
    std::vector<std::unique_ptr<PGMTSI>> keys;
    std::vector<int> vals(40);
    for (int i = 0; i < 40; i++) {
        keys.emplace_back(new PGMTSI(kGsi, 1, uint16_t(i)));
        ASSERT_EQ(m.define(*keys.back(), &vals[i]), 0);
    }
    // Undefine every other entry as it is visited, then all of the rest.
    int visited = 0;
    PGMTSIMapIter it(m);
    for (int more = it.first(); more; more = it.next()) {
        if (visited++ % 2 == 0) {
            EXPECT_EQ(m.undefine(*it.current_tsi()), it.current_value());
        }
    }
    EXPECT_EQ(visited, 40);
    EXPECT_EQ(m.size(), 20u);
    PGMTSIMapIter it2(m);
    int left = 0;
    for (int more = it2.first(); more; more = it2.next()) {
        m.undefine(*it2.current_tsi());
        left++;
    }
    EXPECT_EQ(left, 20);
    EXPECT_EQ(m.size(), 0u);
}

// The sessions of one listener share the destination port: their hashes must
// still spread, and a map that grows keeps a shadowed key behind its newer
// definition.
TEST(PGMTSIMap, SessionsOfOneListenerSpreadAndGrowthKeepsShadowing)
{
    std::set<unsigned int> buckets;
    for (int i = 0; i < 1000; i++) {
        unsigned char gsi[6] = {10, 0, 0, static_cast<unsigned char>(i % 7), 0, 0};
        buckets.insert(PGMTSI(gsi, uint16_t(40000 + i), 7500).hash() % 97);
    }
    EXPECT_GT(buckets.size(), 90u);

    PGMTSIMap m(2);
    PGMTSI older(kGsi, 1, 7500), newer(kGsi, 1, 7500);
    int a = 1, b = 2;
    ASSERT_EQ(m.define(older, &a), 0);
    ASSERT_EQ(m.define(newer, &b), 0);
    std::vector<std::unique_ptr<PGMTSI>> keys;
    std::vector<int> vals(200);
    for (int i = 0; i < 200; i++) {
        keys.emplace_back(new PGMTSI(kGsi, uint16_t(100 + i), 7500));
        ASSERT_EQ(m.define(*keys.back(), &vals[i]), 0);
    }
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(m.defined(*keys[i]), &vals[i]);
    EXPECT_EQ(m.defined(older), &b);
    EXPECT_EQ(m.undefine(newer), &b);
    EXPECT_EQ(m.defined(older), &a);
    EXPECT_EQ(m.size(), 201u);
}
