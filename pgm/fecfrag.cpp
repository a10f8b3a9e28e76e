// Parity of OPT_FRAGMENT: coding the option values of a group's packets and rebuilding them.
#include "fecfrag.h"

#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "fec.h"
#include "pgmbuff.h"
#include "pgmopts.h"
#include "tavo.h"

namespace {

// The option values of a packet, 0 when it has no OPT_FRAGMENT.
uint8_t* values_of(PGMBuffer* b)
{
    uint8_t* opt = pgm_find_option(b->pgmptr(), b->pgmlen(), PGM_OPT_FRAGMENT);
    return opt != nullptr ? opt + 4 : nullptr;
}

struct Code {
    fec_parms* p;
    Code(unsigned int k, unsigned int n) : p(fec_new(static_cast<int>(k), static_cast<int>(n))) {}
    ~Code() { if (p != nullptr) fec_free(p); }
};

} // namespace

int fec_frag_encode(PGMBuffer* const* datas, unsigned int k, unsigned int n, unsigned int row,
                    uint8_t* out)
{
    std::vector<uint8_t> vals(size_t(k) * FEC_FRAG_SZ, 0);
    std::vector<const gf*> src(k);
    bool any = false;
    for (unsigned int i = 0; i < k; i++) {
        if (const uint8_t* v = values_of(datas[i])) {
            memcpy(&vals[size_t(i) * FEC_FRAG_SZ], v, FEC_FRAG_SZ);
            any = true;
        }
        src[i] = &vals[size_t(i) * FEC_FRAG_SZ];
    }
    if (!any)
        return 0;
    Code code(k, n);
    if (code.p == nullptr ||
        fec_encode(code.p, src.data(), out, static_cast<int>(row), static_cast<int>(FEC_FRAG_SZ)) != 0)
        return -1;
    return 1;
}

int fec_frag_decode(PGMBuffer* const* slot, const unsigned int* row, unsigned int k, unsigned int n)
{
    std::vector<uint8_t> vals(size_t(k) * FEC_FRAG_SZ, 0);
    std::vector<gf*> pkt(k);
    std::vector<int> index(k);
    bool any = false, rebuilt_without = false;
    for (unsigned int i = 0; i < k; i++) {
        gf* v = &vals[size_t(i) * FEC_FRAG_SZ];
        if (const uint8_t* have = values_of(slot[i])) {
            memcpy(v, have, FEC_FRAG_SZ);
            any = true;
        } else if (row[i] >= k) {
            rebuilt_without = true;
        }
        pkt[i] = v;
        index[i] = static_cast<int>(row[i]);
    }
    if (!any)
        return 0;
    if (rebuilt_without) {
        TAVO::instance()->errmsg(PGM_EOP, "parity without OPT_FRAGMENT in a group of pieces");
        return -1;
    }
    Code code(k, n);
    if (code.p == nullptr || fec_decode(code.p, pkt.data(), index.data(), static_cast<int>(FEC_FRAG_SZ)) != 0)
        return -1;
    // Position i now holds data packet i's values, in the memory of whichever
    // entry carried them; copy each rebuilt packet's into its own option.
    for (unsigned int i = 0; i < k; i++)
        if (row[i] >= k)
            memcpy(values_of(slot[i]), pkt[i], FEC_FRAG_SZ);
    return 0;
}
