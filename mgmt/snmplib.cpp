// Session registry of the SNMP agent: one list of live sessions per type, and the accessors the MIB handlers use.
#include "snmplib.h"

#include <new>
#include <string.h>

#include <mutex>

#include "pgmengin.h"
#include "pgmrecvr.h"
#include "pgmsendr.h"
#include "pgmtsi.h"
#include "tavo.h"

namespace {

// One list per element type, each in creation order with its count. Guarded
// by the framework lock.
struct element_list {
    elements* head;
    unsigned int count;
};
element_list source_list = {nullptr, 0};   // number_of_source_tsi
element_list receiver_list = {nullptr, 0}; // number_of_receiver_tsi
element_list dlr_list = {nullptr, 0};      // number_of_dlr_tsi

element_list* list_of(int type) {
    switch (type) {
    case SNMP_ELEM_SOURCE: return &source_list;
    case SNMP_ELEM_RECEIVER: return &receiver_list;
    case SNMP_ELEM_DLR: return &dlr_list;
    default: return nullptr;
    }
}

elements* find_in(const element_list& l, const unsigned char* snmp_gsi, uint16_t sport) {
    for (elements* e = l.head; e != nullptr; e = e->pNext)
        if (e->sport == sport && memcmp(e->snmp_gsi, snmp_gsi, sizeof(e->snmp_gsi)) == 0)
            return e;
    return nullptr;
}

int snmp_error(const char* text) {
    TAVO::instance()->errmsg(TAVO::ESNMPGEN, text);
    return -1;
}

// The object of a record, checked for its kind.
PGMSender* sender_of(const elements* e) {
    return e != nullptr && e->type == SNMP_ELEM_SOURCE ? static_cast<PGMSender*>(e->pObject) : nullptr;
}
PGMReceiver* receiver_of(const elements* e) {
    return e != nullptr && e->type == SNMP_ELEM_RECEIVER ? static_cast<PGMReceiver*>(e->pObject) : nullptr;
}

// Common check of a record before it is used: a known type and an object.
int check_element(const elements* e) {
    if (e == nullptr || (e->type != SNMP_ELEM_SOURCE && e->type != SNMP_ELEM_RECEIVER))
        return snmp_error("SNMP: Unknown object type...");
    if (e->pObject == nullptr)
        return snmp_error(e->type == SNMP_ELEM_SOURCE ? "SNMP: PGM Source Uninitialized Pointer."
                                                      : "SNMP: PGM Receiver Uninitialized Pointer.");
    return 0;
}

} // namespace

void snmp_gsi_nibbles(const unsigned char* gsi, unsigned char* out) {
    for (int i = 0; i < 6; ++i) {
        out[2 * i] = gsi[i] >> 4;
        out[2 * i + 1] = gsi[i] & 0x0f;
    }
}

int snmp_create_element(int type, void* object, const unsigned char* gsi, uint16_t sport, elements** element) {
    unsigned char nibbles[12];
    snmp_gsi_nibbles(gsi, nibbles);
    TAVO* tavo = TAVO::instance();
    std::lock_guard<TAVO> guard(*tavo);
    element_list* l = list_of(type);
    if (l != nullptr && find_in(*l, nibbles, sport) != nullptr) {
        tavo->logf("SNMP: Element with requested GSI already exists, not created\n");
        return -1;
    }
    elements* e = new (std::nothrow) elements;
    if (e == nullptr)
        return -1;
    e->type = type;
    memcpy(e->pgm_gsi, gsi, sizeof(e->pgm_gsi));
    memcpy(e->snmp_gsi, nibbles, sizeof(e->snmp_gsi));
    e->sport = sport;
    e->pObject = object;
    e->pNext = nullptr;
    *element = e;
    return 0;
}

int snmp_add_element(elements* element) {
    TAVO* tavo = TAVO::instance();
    std::lock_guard<TAVO> guard(*tavo);
    element_list* l = element != nullptr ? list_of(element->type) : nullptr;
    if (l == nullptr)
        return snmp_error("SNMP: Unknown element type...");
    if (find_in(*l, element->snmp_gsi, element->sport) != nullptr) {
        tavo->logf("SNMP-Info: Element with requested GSI already exists...will not be added\n");
        return -1;
    }
    elements** tail = &l->head;
    while (*tail != nullptr)
        tail = &(*tail)->pNext;
    *tail = element;
    element->pNext = nullptr;
    // Counted only once it is in the list, so the count always equals the
    // number of rows a walk shows.
    ++l->count;
    return 0;
}

int snmp_delete_element(elements* element) {
    TAVO* tavo = TAVO::instance();
    std::lock_guard<TAVO> guard(*tavo);
    element_list* l = element != nullptr ? list_of(element->type) : nullptr;
    if (l == nullptr)
        return snmp_error("SNMP: Unknown element type...");
    if (l->head == nullptr) {
        tavo->logf("SNMP: snmp_delete_element: list is empty\n");
        return -1;
    }
    for (elements** p = &l->head; *p != nullptr; p = &(*p)->pNext) {
        if (*p == element) {
            *p = element->pNext;
            --l->count;
            delete element;
            return 0;
        }
    }
    tavo->logf("SNMP: snmp_delete_element: element not found in its list\n");
    return -1;
}

elements* snmp_enter_session(int type, void* object, const unsigned char* gsi, uint16_t sport) {
    const bool source = type == SNMP_ELEM_SOURCE;
    elements* e = nullptr;
    if (snmp_create_element(type, object, gsi, sport, &e) == -1) {
        TAVO::instance()->log(source ? "PGM sender: failed to create snmp source element\n"
                                     : "PGM receiver: failed to create snmp receiver element\n");
        return nullptr;
    }
    if (snmp_add_element(e) == -1) {
        delete e;
        TAVO::instance()->log(source ? "PGM sender: failed to add snmp source element\n"
                                     : "PGM receiver: failed to add snmp receiver element\n");
        return nullptr;
    }
    return e;
}

elements* snmp_first_element(int type) {
    element_list* l = list_of(type);
    return l != nullptr ? l->head : nullptr;
}

unsigned int snmp_element_count(int type) {
    element_list* l = list_of(type);
    return l != nullptr ? l->count : 0;
}

elements* snmp_find_element(int type, const unsigned char* snmp_gsi, uint16_t sport) {
    element_list* l = list_of(type);
    return l != nullptr ? find_in(*l, snmp_gsi, sport) : nullptr;
}

int snmp_get_default_param(const char* name, unsigned int& value) {
    return PGMEngine::instance()->get_param_default(name, value);
}

int snmp_set_default_iparam(const char* name, unsigned int value) {
    return PGMEngine::instance()->set_param_default(name, value);
}

int snmp_get_object_param(const elements* e, const char* name, unsigned int& value) {
    if (check_element(e) == -1)
        return -1;
    if (PGMSender* s = sender_of(e))
        return s->get_param(name, value);
    return receiver_of(e)->get_param(name, value);
}

int snmp_set_object_param(const elements* e, const char* name, unsigned int value) {
    if (check_element(e) == -1)
        return -1;
    if (PGMSender* s = sender_of(e))
        return s->set_param(name, value);
    return receiver_of(e)->set_param(name, value);
}

int snmp_get_object_stats(const elements* e, const char* name, unsigned long& value) {
    if (check_element(e) == -1)
        return -1;
    if (PGMSender* s = sender_of(e))
        return s->get_stat(name, value);
    return receiver_of(e)->get_stat(name, value);
}

int snmp_get_dport(const elements* e, unsigned int& value) {
    if (check_element(e) == -1)
        return -1;
    const PGMTSI* tsi = e->type == SNMP_ELEM_SOURCE ? sender_of(e)->get_tsi() : receiver_of(e)->get_tsi();
    if (tsi == nullptr)
        return snmp_error(e->type == SNMP_ELEM_SOURCE ? "SNMP: PGMSource NULL Pointer."
                                                      : "SNMP: PGMReceiver NULL Pointer.");
    value = tsi->dport();
    return 0;
}

int snmp_get_source_address(const elements* e, unsigned int& value) {
    if (check_element(e) == -1)
        return -1;
    if (e->type == SNMP_ELEM_SOURCE) {
        value = TAVO::instance()->default_ipaddr();
        return 0;
    }
    unsigned long v = 0;
    if (receiver_of(e)->get_stat("rcv_data_src_addr", v) == -1)
        return -1;
    value = static_cast<unsigned int>(v);
    return 0;
}
