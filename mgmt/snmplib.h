// Session registry of the SNMP agent and the accessors its MIB handlers use.
#ifndef SNMPLIB_H
#define SNMPLIB_H

#include <stddef.h>
#include <stdint.h>

// Element types: one list per type.
const int SNMP_ELEM_SOURCE = 2;   // a PGMSender
const int SNMP_ELEM_RECEIVER = 3; // a PGMReceiver
const int SNMP_ELEM_DLR = 6;      // designated local repairer (no MIB objects)

// Index length of every table row: 12 GSI nibbles and the source port.
const size_t SNMP_INDEX_LEN = 13;

// One live session. Records exist from the session's creation to its
// destruction, whether or not the agent runs; the registry owns them.
struct elements {
    int type;
    unsigned char pgm_gsi[6];
    unsigned char snmp_gsi[12]; // per GSI byte: high nibble, then low nibble
    uint16_t sport;
    void* pObject;              // PGMSender* or PGMReceiver*, not owned
    elements* pNext;
};

// Registry operations. They take the framework lock: sessions are created and
// destroyed on application threads while the agent reads the lists on the
// loop thread.
int snmp_create_element(int type, void* object, const unsigned char* gsi, uint16_t sport, elements** element);
int snmp_add_element(elements* element);
int snmp_delete_element(elements* element);

// Creates and adds the record of a new session (sender or receiver). A
// failure is logged and costs the row only: null is returned.
elements* snmp_enter_session(int type, void* object, const unsigned char* gsi, uint16_t sport);

// First record of a type's list (creation order) and the list's count.
elements* snmp_first_element(int type);
unsigned int snmp_element_count(int type);
// The record of a type with this GSI nibble string and port, or null.
elements* snmp_find_element(int type, const unsigned char* snmp_gsi, uint16_t sport);

// Accessors used by the MIB handlers. 0 or -1 with the framework error set.
int snmp_get_default_param(const char* name, unsigned int& value);
int snmp_set_default_iparam(const char* name, unsigned int value);
int snmp_get_object_param(const elements* e, const char* name, unsigned int& value);
int snmp_set_object_param(const elements* e, const char* name, unsigned int value);
int snmp_get_object_stats(const elements* e, const char* name, unsigned long& value);
int snmp_get_dport(const elements* e, unsigned int& value);
int snmp_get_source_address(const elements* e, unsigned int& value);

// Builds the 12 nibbles of a GSI.
void snmp_gsi_nibbles(const unsigned char* gsi, unsigned char* out);

#endif
