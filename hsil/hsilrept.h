// IGMPv3 Membership Report records: a writer that splits reports at 1400 bytes, and a reader.
#ifndef HSILREPT_H
#define HSILREPT_H

#include <cstdint>
#include <vector>

#include "hsilmap.h"

// Wire records; multi-byte fields in network byte order.
struct igmpv3_report_t {
    uint8_t type;  // 0x22
    uint8_t res1;
    uint16_t cksum;
    uint16_t res2;
    uint16_t numrecs;
};

struct igmpv3_grprec_t {
    uint8_t type;  // HSIL_MODE_IS_INCLUDE or HSIL_ALLOW_NEW_SOURCES
    uint8_t auxdatalen;
    uint16_t numsrcs;
    uint32_t mcastaddr;
    // numsrcs source addresses follow
};

enum : uint8_t {
    HSIL_REPORT_TYPE = 0x22,
    HSIL_MODE_IS_INCLUDE = 1,
    HSIL_ALLOW_NEW_SOURCES = 5,
};

// Largest report datagram, header included.
const unsigned int HSIL_REPORT_MAX = 1400;

// Where finished reports go (the layer's UDP transport; tests record them).
class HSILReportSink {
public:
    // The sink's result: negative for a failed send.
    virtual int send(const void* data, unsigned int len) = 0;

protected:
    ~HSILReportSink() = default;
};

// Builds the reports of one map of groups (address -> HSILGrp). Records are
// packed into datagrams of at most HSIL_REPORT_MAX bytes; a group whose
// sources do not fit in what is left goes on in further records of the same
// type in the next datagrams, so every source is listed exactly once. Each
// datagram carries its own record count and checksum.
// Returns the number of datagrams sent, or -1 when a send failed (the other
// datagrams are still sent). An empty map sends nothing.
int hsil_send_report(const HSILAddrMap& grps, uint8_t rec_type, HSILReportSink& sink);

// One group record as read back from a report.
struct hsil_record_t {
    uint8_t type;
    uint32_t grp;               // host order
    std::vector<uint32_t> srcs; // host order, in report order
};

// Reads one report datagram. 0 with the records filled in, or -1 with
// `why` naming the fault (short datagram, wrong type, bad checksum, a record
// or its sources or auxiliary data running past the end, trailing bytes).
int hsil_parse_report(const uint8_t* data, unsigned int len, std::vector<hsil_record_t>& recs,
                      const char** why);

#endif
