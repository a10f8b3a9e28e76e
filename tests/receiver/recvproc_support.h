// Test harness of the receiver processor tests: a recording receiver, a session and packet makers.
#ifndef RECVPROC_SUPPORT_H
#define RECVPROC_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pfblock.h"
#include "pfrproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmrecvr.h"
#include "pgmtsi.h"
#include "pgmwire.h"

namespace rproctest {

const unsigned char kGsi[6] = {10, 0, 0, 1, 0, 0};
const uint16_t kSport = 7000, kDport = 7001;
const uint32_t kSrc = 0x0A000001, kPath = 0x0A000001;

// The payload sent under a sequence number: its length varies with the
// number so that rebuilt packets must get their own length back.
inline std::string payload(uint32_t sqn)
{
    std::string s = "message " + std::to_string(sqn) + " ";
    s.append(sqn % 37, char('a' + sqn % 26));
    return s;
}

// One application callback as seen by the receiver.
struct Event {
    uint32_t sqn;
    bool data;          // false: a loss notice
    std::string bytes;
};

class RecordingReceiver : public PGMReceiver {
public:
    explicit RecordingReceiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override
    {
        events.push_back({sqn, true, std::string(reinterpret_cast<const char*>(buff->rptr()), buff->rlen())});
        PGMBuffer::dealloc(buff);
        return 0;
    }
    int notify_nak_failure(unsigned int sqn) override
    {
        events.push_back({sqn, false, std::string()});
        return 0;
    }
    void source_finished() override { ++finished; }
    std::vector<Event> events;
    int finished = 0;
};

// A processor opened on a recording receiver, fed with packets built here.
struct Session {
    explicit Session(const pgm_rparams_t& params = pgm_rparams_t())
        : tsi(kGsi, kSport, kDport), rx(tsi), proc(new PGMFECRecvProc)
    {
        pgm_rparams_t p = params;
        open_rc = proc->open(&rx, new PGMTSI(tsi), p);
    }
    ~Session() { delete proc; }

    // Hands the packet to the processor and drops the test's reference.
    int feed(PGMBuffer* b, uint32_t src = kSrc)
    {
        if (!b)
            return -100;
        b->iplen(b->pgmlen() + 20);
        int rc = proc->process_pckt(b, src);
        PGMBuffer::dealloc(b);
        return rc;
    }

    PGMBuffer* spm(uint32_t sqn, uint32_t trail, uint32_t lead, uint32_t tgsz = 8, int join = 0,
                   uint32_t join_min = 0, int ond = 1, int fin = 0)
    {
        pgm_spm_info_t info{};
        info.fin = fin;
        info.sqn = sqn;
        info.trail = trail;
        info.lead = lead;
        info.path = kPath;
        info.tgsz = tgsz;
        info.pro_parity = 0;
        info.late_join = join;
        info.join_min = join_min;
        PGMBuffer* b = pgm_build_spm(tsi, info);
        if (b && !ond) { // clear the on-demand bit of OPT_PARITY_PRM
            uint8_t* p = b->pgmptr();
            for (uint32_t off = PGM_SPM_HDR_LEN + 4; off + 8 <= b->pgmlen(); off += p[off + 1]) {
                if ((p[off] & PGM_OPT_TYPE_MASK) == PGM_OPT_PARITY_PRM)
                    p[off + 3] &= static_cast<uint8_t>(~PGM_PARITY_PRM_OND);
                if (p[off] & PGM_OPT_END || p[off + 1] == 0)
                    break;
            }
            pgm_cksum_fill(p, b->pgmlen());
        }
        return b;
    }

    PGMBuffer* odata(uint32_t sqn, uint32_t trail = 0)
    {
        std::string s = payload(sqn);
        return pgm_build_odata(tsi, sqn, trail, s.data(), static_cast<uint32_t>(s.size()), nullptr);
    }

    PGMBuffer* rdata(uint32_t sqn, uint32_t trail = 0)
    {
        PGMBuffer* b = odata(sqn, trail);
        if (b) {
            pgm_make_rdata(b->pgmptr(), b->pgmlen(), tsi);
            pgm_cksum_fill(b->pgmptr(), b->pgmlen());
        }
        return b;
    }

    // The first `count` parity packets of group g (tgsz packets from
    // g * tgsz), as the source would compute them with a code of n.
    std::vector<PGMBuffer*> parity(uint32_t g, uint32_t tgsz, uint32_t count, uint32_t n = 256,
                                   uint32_t trail = 0)
    {
        std::vector<PGMBuffer*> out;
        PGMFECBlock* blk = PGMFECBlock::alloc(tgsz, g);
        for (uint32_t i = 0; i < tgsz; i++)
            blk->data(PGMBufRef(odata(g * tgsz + i)), g * tgsz + i);
        for (uint32_t i = 0; i < count; i++) {
            uint32_t grp = 0, sqn = 0, len = 0;
            blk->parity_info(grp, sqn);
            const uint32_t room = pgm_parity_opt_room(grp), cap = 2048;
            PGMBuffer* b = PGMBuffer::alloc(PGM_DATA_HDR_LEN + room + cap);
            if (blk->generate_parity(b->store() + PGM_DATA_HDR_LEN + room, grp, sqn, len, n) < 0) {
                PGMBuffer::dealloc(b);
                break;
            }
            uint32_t len_pkt = pgm_write_parity(b->store(), tsi, sqn, trail, grp, len, blk->varlen());
            b->pgmlen(len_pkt);
            b->rlen(len_pkt);
            out.push_back(b);
        }
        PGMFECBlock::dealloc(blk);
        return out;
    }

    // Delivered data in order of delivery, and loss notices.
    std::vector<uint32_t> delivered() const
    {
        std::vector<uint32_t> v;
        for (const Event& e : rx.events)
            if (e.data)
                v.push_back(e.sqn);
        return v;
    }
    std::vector<uint32_t> lost() const
    {
        std::vector<uint32_t> v;
        for (const Event& e : rx.events)
            if (!e.data)
                v.push_back(e.sqn);
        return v;
    }
    // Every delivered message carries the bytes sent under its number.
    bool payloads_intact() const
    {
        for (const Event& e : rx.events)
            if (e.data && e.bytes != payload(e.sqn))
                return false;
        return true;
    }

    PGMTSI tsi;
    RecordingReceiver rx;
    PGMFECRecvProc* proc;
    int open_rc;
};

inline std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> v;
    for (uint32_t s = first; s != last + 1; s++)
        v.push_back(s);
    return v;
}

} // namespace rproctest

#endif
