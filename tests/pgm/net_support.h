// Shared pieces of the network layer tests: a recording sink, packets built
// by the wire code, and a bounded loop pump.
#ifndef CORVANE_TEST_NET_SUPPORT_H
#define CORVANE_TEST_NET_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmnet.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"

namespace corvane_test {

struct Received {
    std::string pgm;  // the PGM packet as framed
    unsigned int src, dst, iplen;
    bool cksum_ok;
    uint8_t type() const { return static_cast<uint8_t>(pgm.size() > 4 ? pgm[4] : 0xff); }
};

// Records every packet PGMNet hands over.
class RecordingSink : public PGMNetSink {
public:
    int process(PGMBuffer* b, unsigned int src, unsigned int dst) override
    {
        std::string pkt(reinterpret_cast<const char*>(b->pgmptr()), b->pgmlen());
        bool ok = pgm_cksum_ok(reinterpret_cast<uint8_t*>(&pkt[0]), b->pgmlen()) == 1;
        got.push_back({pkt, src, dst, b->iplen(), ok});
        return result;
    }
    std::vector<Received> got;
    int result = 0;
};

// Runs the framework loop until cond() holds or ms milliseconds passed.
inline bool pump_until(const std::function<bool()>& cond, int ms = 2000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        timeval tv{0, 20000};
        TAVO::instance()->process(&tv);
    }
    return true;
}

// Runs the loop for ms milliseconds (to see that nothing more arrives).
inline void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

// Packets of one session built by the wire code; each owns its buffer.
class Packets {
public:
    Packets() : m_tsi(kGsi, 4000, 7500) {}
    ~Packets()
    {
        for (PGMBuffer* b : m_bufs)
            PGMBuffer::dealloc(b);
    }
    PGMBuffer* spm(unsigned int path)
    {
        pgm_spm_info_t info{1, 1, 5, path, 8, 0, 0, 0};
        return keep(pgm_build_spm(m_tsi, info));
    }
    PGMBuffer* odata(uint32_t sqn, const std::string& payload)
    {
        return keep(pgm_build_odata(m_tsi, sqn, 1, payload.data(),
                                    static_cast<uint32_t>(payload.size()), nullptr));
    }
    PGMBuffer* nak(uint32_t sqn, unsigned int src, unsigned int grp)
    {
        return keep(pgm_build_nak(m_tsi, &sqn, 1, 0, src, grp, nullptr));
    }
    PGMBuffer* ncf(uint32_t sqn, unsigned int src, unsigned int grp)
    {
        return keep(pgm_build_ncf(m_tsi, &sqn, 1, 0, src, grp));
    }

private:
    PGMBuffer* keep(PGMBuffer* b)
    {
        if (b)
            m_bufs.push_back(b);
        return b;
    }
    static constexpr unsigned char kGsi[6] = {10, 200, 0, 1, 0, 0};
    PGMTSI m_tsi;
    std::vector<PGMBuffer*> m_bufs;
};

// Sends a built packet through the network layer.
inline int send_pkt(PGMNet& net, unsigned int iface, unsigned int dst, PGMBuffer* b, int ra = 0,
                    unsigned char ttl = 1)
{
    return net.send(iface, dst, ttl, b->pgmptr(), b->pgmlen(), 0, ra);
}

} // namespace corvane_test

#endif
