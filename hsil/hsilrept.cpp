// IGMPv3 Membership Reports: packing group records into datagrams, and reading them back.
#include "hsilrept.h"

#include <arpa/inet.h>
#include <cstring>

#include "hsilgrp.h"
#include "tavo.h"

namespace {

const unsigned int HDR = sizeof(igmpv3_report_t);
const unsigned int REC = sizeof(igmpv3_grprec_t);

// One datagram being filled.
class ReportBuf {
public:
    explicit ReportBuf(HSILReportSink& sink)
        : m_sink(sink), m_len(HDR), m_recs(0), m_sent(0), m_failed(false)
    {
    }

    // Sources that still fit in a new record of this datagram.
    unsigned int room() const
    {
        return m_len + REC > HSIL_REPORT_MAX ? 0 : (HSIL_REPORT_MAX - m_len - REC) / 4;
    }
    uint8_t* tail() { return m_buf + m_len; }
    void added(unsigned int bytes)
    {
        m_len += bytes;
        ++m_recs;
    }
    void flush()
    {
        if (m_recs == 0)
            return;
        igmpv3_report_t h{HSIL_REPORT_TYPE, 0, 0, 0, htons(static_cast<uint16_t>(m_recs))};
        memcpy(m_buf, &h, HDR);
        uint16_t sum = TAVO::inet_cksum(m_buf, m_len);
        memcpy(m_buf + 2, &sum, 2);
        if (m_sink.send(m_buf, m_len) < 0)
            m_failed = true;
        ++m_sent;
        m_len = HDR;
        m_recs = 0;
    }
    int result() const { return m_failed ? -1 : m_sent; }

private:
    HSILReportSink& m_sink;
    uint8_t m_buf[HSIL_REPORT_MAX];
    unsigned int m_len;
    unsigned int m_recs;
    int m_sent;
    bool m_failed;
};

// Appends the records of one group, starting new datagrams as they fill.
void add_group(ReportBuf& rb, const HSILGrp& g, uint8_t type)
{
    HSILAddrMapIter walk(g.srcs());
    walk.first();
    do {
        // A record needs room for its header and at least one source; a
        // full datagram goes out and the group goes on in the next.
        if (rb.room() == 0)
            rb.flush();
        unsigned int bytes = g.fill_rec(rb.tail(), type, walk, rb.room());
        rb.added(bytes);
    } while (!walk.done());
}

uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

uint16_t get16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return ntohs(v);
}

} // namespace

int hsil_send_report(const HSILAddrMap& grps, uint8_t rec_type, HSILReportSink& sink)
{
    ReportBuf rb(sink);
    HSILAddrMapIter it(grps);
    for (int ok = it.first(); ok; ok = it.next())
        add_group(rb, *static_cast<const HSILGrp*>(it.current_value()), rec_type);
    rb.flush();
    return rb.result();
}

int hsil_parse_report(const uint8_t* data, unsigned int len, std::vector<hsil_record_t>& recs,
                      const char** why)
{
    const char* unused;
    const char*& w = why ? *why : unused;
    recs.clear();
    if (len < HDR)
        return w = "short report", -1;
    if (data[0] != HSIL_REPORT_TYPE)
        return w = "not a membership report", -1;
    if (TAVO::inet_cksum(data, len) != 0)
        return w = "bad checksum", -1;
    unsigned int numrecs = get16(data + 6);
    unsigned int off = HDR;
    for (unsigned int i = 0; i < numrecs; ++i) {
        if (len - off < REC)
            return w = "record past the end", -1;
        const uint8_t* r = data + off;
        unsigned int nsrcs = get16(r + 2);
        // auxdatalen counts 32-bit words of auxiliary data after the sources.
        unsigned int body = 4 * nsrcs + 4 * r[1];
        off += REC;
        if (len - off < body)
            return w = "sources past the end", -1;
        hsil_record_t rec{r[0], get32(r + 4), {}};
        rec.srcs.reserve(nsrcs);
        for (unsigned int k = 0; k < nsrcs; ++k)
            rec.srcs.push_back(get32(data + off + 4 * k));
        recs.push_back(std::move(rec));
        off += body;
    }
    if (off != len)
        return w = "bytes after the records", -1;
    return 0;
}
