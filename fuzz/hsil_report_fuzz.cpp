// Fuzz target: IGMPv3 report reading, and report writing with splitting checked by reading back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "hsilgrp.h"
#include "hsilmap.h"
#include "hsilrept.h"

// The reader and writer are compiled into the target so that their
// coverage guides the search (the group and map classes come from the
// library: their virtual tables may exist only once).
#include "hsilrept.cpp"

namespace {

void require(bool ok)
{
    if (!ok)
        abort();
}

// Reads every datagram back and collects the (group, source) pairs it lists.
class CheckingSink : public HSILReportSink {
public:
    int send(const void* data, unsigned int len) override
    {
        require(len <= HSIL_REPORT_MAX);
        std::vector<hsil_record_t> recs;
        require(hsil_parse_report(static_cast<const uint8_t*>(data), len, recs, nullptr) == 0);
        for (const hsil_record_t& r : recs) {
            require(r.type == HSIL_MODE_IS_INCLUDE);
            for (uint32_t s : r.srcs)
                listed[r.grp].push_back(s);
            if (r.srcs.empty())
                listed[r.grp];
        }
        return 0;
    }
    std::map<uint32_t, std::vector<uint32_t>> listed;
};

void read_any(const uint8_t* data, size_t size)
{
    std::vector<hsil_record_t> recs;
    const char* why = nullptr;
    if (hsil_parse_report(data, static_cast<unsigned int>(size), recs, &why) < 0) {
        require(why != nullptr);
        return;
    }
    size_t body = 0;
    for (const hsil_record_t& r : recs)
        body += 8 + 4 * r.srcs.size();
    require(8 + body <= size);
}

// Bytes as (group byte, source count, sources...): a state of up to a few
// hundred sources that must come out of the reports exactly once each.
void write_state(const uint8_t* data, size_t size)
{
    HSILAddrMap grps;
    std::map<uint32_t, std::set<uint32_t>> want;
    size_t i = 0;
    while (i + 2 <= size) {
        uint32_t g = 0xe0000000u | data[i];
        unsigned int n = data[i + 1] + 1u;
        i += 2;
        HSILGrp* grp = static_cast<HSILGrp*>(grps.defined(g));
        if (!grp) {
            grp = new HSILGrp(g);
            grps.define(g, grp);
        }
        for (unsigned int k = 0; k < n * 2; ++k) {
            uint32_t s = 0x0a000000u | (k * 7919u + (i < size ? data[i] : 0)) % 100000u;
            grp->define(s);
            want[g].insert(s);
        }
        ++i;
    }
    CheckingSink sink;
    require(hsil_send_report(grps, HSIL_MODE_IS_INCLUDE, sink) >= (want.empty() ? 0 : 1));
    require(sink.listed.size() == want.size());
    for (auto& [g, srcs] : sink.listed) {
        std::set<uint32_t> once(srcs.begin(), srcs.end());
        require(once.size() == srcs.size() && once == want[g]);
    }
    hsil_delete_groups(grps);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    read_any(data, size);
    if (size > 0 && data[0] == 0x22)
        return 0;
    write_state(data, size < 24 ? size : 24);
    return 0;
}
