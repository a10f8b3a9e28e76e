// The SNMP agent's session registry: one list per type, duplicates refused and never counted.
#include <gtest/gtest.h>

#include <string.h>

#include "snmplib.h"

namespace {

const unsigned char GSI[6] = {0x0a, 0xc8, 0x00, 0x01, 0x00, 0x00};

TEST(SnmpRegistry, DuplicatesAreRefusedAndNotCounted) {
    int object = 0;
    elements* a = nullptr;
    elements* b = nullptr;
    elements* r = nullptr;
    // Both created before either is added: the second is caught by add.
    ASSERT_EQ(0, snmp_create_element(SNMP_ELEM_SOURCE, &object, GSI, 4000, &a));
    ASSERT_EQ(0, snmp_create_element(SNMP_ELEM_SOURCE, &object, GSI, 4000, &b));
    const unsigned char nibbles[12] = {0, 10, 12, 8, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(nibbles, a->snmp_gsi, sizeof nibbles));
    ASSERT_EQ(0, snmp_add_element(a));
    EXPECT_EQ(-1, snmp_add_element(b));
    EXPECT_EQ(1u, snmp_element_count(SNMP_ELEM_SOURCE));
    elements* c = nullptr;
    EXPECT_EQ(-1, snmp_create_element(SNMP_ELEM_SOURCE, &object, GSI, 4000, &c));
    // The same GSI and port as a receiver is another list's row.
    ASSERT_EQ(0, snmp_create_element(SNMP_ELEM_RECEIVER, &object, GSI, 4000, &r));
    ASSERT_EQ(0, snmp_add_element(r));
    EXPECT_EQ(a, snmp_find_element(SNMP_ELEM_SOURCE, nibbles, 4000));
    EXPECT_EQ(r, snmp_find_element(SNMP_ELEM_RECEIVER, nibbles, 4000));
    EXPECT_EQ(0, snmp_delete_element(a));
    EXPECT_EQ(0u, snmp_element_count(SNMP_ELEM_SOURCE));
    EXPECT_EQ(1u, snmp_element_count(SNMP_ELEM_RECEIVER));
    EXPECT_EQ(0, snmp_delete_element(r));
    delete b;
}

} // namespace
