// Fuzz target: one receiver session driven by arbitrary sequences of SPM, data, parity, NCF, NAK and raw packets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pfblock.h"
#include "pfrproc.h"
#include "pgmbuff.h"
#include "pgmbuild.h"
#include "pgmrecvr.h"
#include "pgmtsi.h"
#include "pgmwire.h"

// The processor lives in the library (its classes cannot be compiled in here
// a second time). For coverage of the library to guide the search, configure
// the fuzz build with -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link.

namespace {

const unsigned char kGsi[6] = {10, 0, 0, 1, 0, 0};
const uint32_t kSrc = 0x0A000001;

void require(bool ok)
{
    if (!ok)
        abort();
}

bool sqn_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Reads the input front to back; past its end every read gives 0 and done() is true.
class Input {
public:
    Input(const uint8_t* d, size_t n) : m_d(d), m_n(n), m_i(0) {}
    bool done() const { return m_i >= m_n; }
    uint8_t u8() { return m_i < m_n ? m_d[m_i++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }
    const uint8_t* take(size_t& n)
    {
        if (n > m_n - m_i)
            n = m_n - m_i;
        const uint8_t* p = m_d + m_i;
        m_i += n;
        return p;
    }

private:
    const uint8_t* m_d;
    size_t m_n;
    size_t m_i;
};

std::string payload(uint32_t sqn)
{
    std::string s = "m" + std::to_string(sqn);
    s.append(sqn % 23, char('a' + sqn % 26));
    return s;
}

// Checks what the application sees: in ordered mode every callback has a
// higher sequence number than the one before, and delivered bytes are the
// ones sent under that number, except in groups that were sent forged parity:
// parity carries no integrity check of its own, so what it rebuilds is
// whatever the forger chose (as with forged data).
class FuzzReceiver : public PGMReceiver {
public:
    explicit FuzzReceiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
    int data_received(unsigned int sqn, PGMBuffer* buff) override
    {
        check(sqn);
        std::string want = payload(sqn);
        if (!forged_groups.count(sqn / tgsz) && compare_bytes && !piece_firsts.count(sqn))
            require(buff->rlen() == want.size() && memcmp(buff->rptr(), want.data(), want.size()) == 0);
        PGMBuffer::dealloc(buff);
        return pause_next ? -2 : 0;
    }
    int notify_nak_failure(unsigned int sqn) override
    {
        check(sqn);
        return 0;
    }
    void check(uint32_t sqn)
    {
        if (ordered && seen)
            require(sqn_after(sqn, last));
        seen = true;
        last = sqn;
    }
    bool ordered = true, seen = false, pause_next = false;
    uint32_t last = 0;
    uint32_t tgsz = 8;                 // the sender's group size
    // False once the session took groups of one from an SPM without
    // OPT_PARITY_PRM: the sender's parity then rebuilds other bytes.
    bool compare_bytes = true;
    std::set<uint32_t> forged_groups;  // groups sent forged parity
    std::set<uint32_t> piece_firsts;   // first numbers pieces named: joined bytes are theirs
};

struct Fuzzer {
    Fuzzer(const PGMTSI& t, const pgm_rparams_t& params) : tsi(t), rx(t), proc(new PGMFECRecvProc)
    {
        pgm_rparams_t p = params;
        rx.ordered = p.ord_delivery != 0;
        require(proc->open(&rx, new PGMTSI(tsi), p) == 0);
    }
    ~Fuzzer() { delete proc; }

    void feed(PGMBuffer* b)
    {
        if (!b)
            return;
        b->iplen(b->pgmlen() + 20);
        proc->process_pckt(b, kSrc);
        PGMBuffer::dealloc(b);
        if (proc->tgsz() != 0 && proc->tgsz() != rx.tgsz)
            rx.compare_bytes = false;
        check();
    }

    // A piece of a larger message (OPT_FRAGMENT), consistent or not: any
    // first number, offset, total and length.
    void piece(Input& in)
    {
        uint8_t f = in.u8();
        uint32_t sqn = near(in);
        uint32_t first = (f & 1) ? near(in) : sqn - in.u8() % 8;
        uint32_t off = (f & 8) ? in.u32() : (sqn - first) * 64;
        uint32_t total = (f & 2) ? in.u32() : 64 * (1 + in.u8() % 16);
        uint32_t len = (f & 16) ? 1 + in.u8() : 64;
        std::string body(len, char('p' + sqn % 7));
        rx.piece_firsts.insert(first);
        const pgm_frag_info_t frag{first, off, total};
        PGMBuffer* b = pgm_build_odata(tsi, sqn, proc->rxw_trail() + in.u8() % 16, body.data(), len, nullptr, &frag);
        if (b && (f & 4)) {
            pgm_make_rdata(b->pgmptr(), b->pgmlen(), tsi);
            pgm_cksum_fill(b->pgmptr(), b->pgmlen());
        }
        feed(b);
    }

    // Numbers near the window (most of the time) or anywhere.
    uint32_t near(Input& in)
    {
        uint8_t how = in.u8();
        if (how & 0x80)
            return in.u32();
        return proc->rxw_lead() + static_cast<int16_t>(in.u16() % 4096 - 2048);
    }

    void spm(Input& in)
    {
        uint8_t f = in.u8();
        pgm_spm_info_t info{};
        info.sqn = (f & 1) ? in.u32() : ++spm_sqn;
        info.lead = near(in);
        info.trail = (f & 2) ? in.u32() : info.lead - in.u16() % 512;
        info.path = (f & 4) ? 0 : kSrc;
        info.tgsz = tgsz_sent;
        info.late_join = (f >> 6) & 1;
        // Sources without on-demand parity: no OPT_PARITY_PRM at all, or
        // one with only the proactive bit; and closing sources (OPT_FIN).
        info.no_ond_parity = (f >> 3) & 1;
        info.fin = (f >> 4) & 1;
        info.pro_parity = (f >> 5) & 1;
        info.join_min = (f & 0x80) ? in.u32() : info.lead - in.u16() % 512;
        PGMBuffer* b = pgm_build_spm(tsi, info);
        if (b && (in.u8() & 1)) { // break the checksum now and then
            pgm_hdr(b->pgmptr())->cksum.set(pgm_hdr(b->pgmptr())->cksum.get() ^ 1);
        }
        feed(b);
    }

    void data(Input& in, bool rdata)
    {
        uint8_t f = in.u8();
        uint32_t sqn = near(in);
        uint32_t trail = (f & 1) ? in.u32() : proc->rxw_trail() + in.u8() % 16;
        std::string s = payload(sqn);
        pgm_cc_data_info_t cc{in.u32(), (f & 4) ? kSrc : 0};
        PGMBuffer* b = pgm_build_odata(tsi, sqn, trail, s.data(), uint32_t(s.size()), (f & 2) ? &cc : nullptr);
        if (b && rdata) {
            pgm_make_rdata(b->pgmptr(), b->pgmlen(), tsi);
            pgm_cksum_fill(b->pgmptr(), b->pgmlen());
        }
        if (b && (f & 8)) { // a header that lies about the payload length
            pgm_hdr(b->pgmptr())->tsdulen.set(in.u16());
            pgm_cksum_fill(b->pgmptr(), b->pgmlen());
        }
        feed(b);
    }

    // Parity computed from the group's true payloads, or a forged one.
    void parity(Input& in)
    {
        uint8_t f = in.u8();
        uint32_t tgsz = tgsz_sent;
        uint32_t g = near(in) / tgsz;
        uint32_t want = in.u8() % 4;
        if (f & 1) {
            rx.forged_groups.insert(g);
            uint32_t grp = (f & 2) ? in.u32() : in.u8() % 4;
            uint32_t len = in.u8();
            PGMBuffer* b = PGMBuffer::alloc(PGM_DATA_HDR_LEN + 12 + len);
            if (!b)
                return;
            size_t n = len;
            const uint8_t* src = in.take(n);
            memset(b->store(), 0, PGM_DATA_HDR_LEN + 12 + len);
            memcpy(b->store() + PGM_DATA_HDR_LEN + pgm_parity_opt_room(grp), src, n);
            uint32_t pl = pgm_write_parity(b->store(), tsi, g * tgsz + want % tgsz, proc->rxw_trail(), grp, len,
                                           (f >> 2) & 1);
            b->pgmlen(pl);
            feed(b);
            return;
        }
        PGMFECBlock* blk = PGMFECBlock::alloc(tgsz, g);
        if (!blk)
            return;
        for (uint32_t i = 0; i < tgsz; i++) {
            std::string s = payload(g * tgsz + i);
            PGMBufRef d(pgm_build_odata(tsi, g * tgsz + i, 0, s.data(), uint32_t(s.size()), nullptr));
            if (d)
                blk->data(std::move(d), g * tgsz + i);
        }
        for (uint32_t i = 0; i <= want; i++) {
            uint32_t grp = 0, sqn = 0, len = 0;
            blk->parity_info(grp, sqn);
            uint32_t room = pgm_parity_opt_room(grp);
            PGMBuffer* b = PGMBuffer::alloc(PGM_DATA_HDR_LEN + room + 512);
            if (!b || blk->generate_parity(b->store() + PGM_DATA_HDR_LEN + room, grp, sqn, len, 256) < 0) {
                if (b)
                    PGMBuffer::dealloc(b);
                break;
            }
            b->pgmlen(pgm_write_parity(b->store(), tsi, sqn, proc->rxw_trail(), grp, len, blk->varlen()));
            if (i == want)
                feed(b);
            else
                PGMBuffer::dealloc(b);
        }
        PGMFECBlock::dealloc(blk);
    }

    void ncf_or_nak(Input& in, bool nak)
    {
        uint8_t f = in.u8();
        uint32_t sqns[4];
        uint32_t num = 1 + f % 4;
        for (uint32_t i = 0; i < num; i++)
            sqns[i] = near(in);
        PGMBuffer* b = nak ? pgm_build_nak(tsi, sqns, num, (f >> 2) & 1, kSrc, 0xE1000001, nullptr)
                           : pgm_build_ncf(tsi, sqns, num, (f >> 2) & 1, kSrc, 0xE1000001);
        if (b && nak) { // another receiver's NAK carries the ports as it sent them
            pgm_t* h = pgm_hdr(b->pgmptr());
            pgm_u16_t sp = h->sport;
            h->sport = h->dport;
            h->dport = sp;
            pgm_cksum_fill(b->pgmptr(), b->pgmlen());
        }
        feed(b);
    }

    // An SPM request, as another receiver multicasts it (ports exchanged).
    void spmr(Input& in)
    {
        PGMBuffer* b = PGMBuffer::alloc(PGM_HDR_LEN);
        if (!b)
            return;
        b->pgmlen(pgm_write_spmr(b->store(), PGM_HDR_LEN, tsi));
        if (in.u8() & 1)
            b->store()[6] ^= 1; // a broken checksum
        feed(b);
    }

    void raw(Input& in)
    {
        size_t n = in.u8();
        const uint8_t* p = in.take(n);
        if (n < PGM_HDR_LEN)
            return;
        PGMBuffer* b = PGMBuffer::alloc(uint32_t(n));
        if (!b)
            return;
        memcpy(b->store(), p, n);
        b->pgmlen(uint32_t(n));
        if (n >= 8 && (p[0] & 1))
            pgm_cksum_fill(b->store(), uint32_t(n));
        feed(b);
    }

    // The invariants the window keeps whatever the wire says.
    void check()
    {
        uint32_t lead = proc->rxw_lead(), trail = proc->rxw_trail(), bound = proc->rxw_bound();
        if (!proc->first_odata() || !proc->first_spm()) {
            require(!sqn_after(trail, lead + 1));
            require(lead - trail + 1 <= bound + 1);
        }
        require(proc->open_blocks() <= bound / (proc->tgsz() ? proc->tgsz() : 1) + 1);
        require(proc->outstanding_selective_naks() + proc->outstanding_parity_naks() <= bound + 1);
        require(proc->startup_buffers() <= bound + 1);
        // Incomplete messages stay within their memory cap and record bound.
        require(proc->reasm_stats().partial_bytes <= proc->params().max_partial_bytes);
        require(proc->reasm().tracked() <= PGMReassembly::MAX_TRACKED);
    }

    PGMTSI tsi;
    FuzzReceiver rx;
    PGMFECRecvProc* proc;
    uint32_t spm_sqn = 0;
    // The sender's group size, fixed for the session as a real sender's is:
    // parity built for another group size rebuilds other bytes, which no
    // receiver can tell from data (PGM has no integrity check beyond the
    // checksum of each packet).
    uint32_t tgsz_sent = 8;
};

uint32_t g_baseline;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The first session allocates the process-wide loss sentinel.
    PGMTSI tsi(kGsi, 7000, 7001);
    { Fuzzer warm(tsi, pgm_rparams_t()); }
    g_baseline = PGMBuffer::live_buffs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    uint8_t cfg = in.u8();
    pgm_rparams_t params;
    static const uint32_t fec_ns[4] = {256, 16, 12, 9};
    params.late_join = cfg & 1;
    params.ord_delivery = (cfg & 2) ? 0 : 1;
    params.fec_n = fec_ns[(cfg >> 2) & 3];
    params.pgmcc = (cfg >> 4) & 1;
    uint8_t limits = in.u8();
    params.max_apdu = 256u << (limits & 7);
    params.max_partial_bytes = 1024u << ((limits >> 3) & 7);
    static const uint32_t sizes[8] = {2, 4, 8, 16, 32, 64, 128, 8};
    {
        PGMTSI tsi(kGsi, 7000, 7001);
        Fuzzer f(tsi, params);
        f.tgsz_sent = f.rx.tgsz = sizes[(cfg >> 5) & 7];
        static const bool trace = getenv("RECVPROC_FUZZ_TRACE") != nullptr;
        for (int ops = 0; !in.done() && ops < 256; ops++) {
            uint8_t op = in.u8() % 11;
            if (trace)
                fprintf(stderr, "op %d: tgsz %u trail %x lead %x blocks %u naks %u/%u\n", op, f.proc->tgsz(),
                        f.proc->rxw_trail(), f.proc->rxw_lead(), f.proc->open_blocks(),
                        f.proc->outstanding_selective_naks(), f.proc->outstanding_parity_naks());
            switch (op) {
            case 0: f.spm(in); break;
            case 1: f.data(in, false); break;
            case 2: f.data(in, true); break;
            case 3: f.parity(in); break;
            case 4: f.ncf_or_nak(in, false); break;
            case 5: f.ncf_or_nak(in, true); break;
            case 6: f.raw(in); break;
            case 7: f.rx.pause_next = !f.rx.pause_next; break;
            case 9: f.spmr(in); break;
            case 10: f.piece(in); break;
            default:
                if (in.u8() & 1)
                    f.proc->conn_blocked();
                else
                    f.proc->conn_unblocked();
                break;
            }
        }
    }
    require(PGMBuffer::live_buffs() == g_baseline);
    return 0;
}
