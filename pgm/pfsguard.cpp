// PGMFECSendProc: SPM requests, and the limits on NCFs and SPMs that receivers can draw from the source.
#include "pfsproc.h"
#include "pgm.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavotmhp.h"

namespace {

uint64_t monotonic_ms()
{
    timeval tv;
    TAVOTimers::monotonic_tv(tv);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

// FNV-1a over the numbers and the kind of a confirmation.
uint32_t list_key(const unsigned int* list, unsigned int num, int parity)
{
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(parity);
    for (unsigned int i = 0; i < num; ++i)
        for (int b = 0; b < 32; b += 8)
            h = (h ^ ((list[i] >> b) & 0xFF)) * 16777619u;
    return h;
}

} // namespace

int PGMFECSendProc::handle_spmr_pckt(pgm_t* pgm, unsigned int len, unsigned int src)
{
    if (!check_cksum(pgm, len)) {
        logf(3, "SPMR bad cksum %x, len %d from %s\n", pgm->cksum.get(), static_cast<int>(len), TAVO::inet_ntoa(src));
        ++m_stats.cksum_errs;
        ++m_stats.discards;
        m_ctx->count_drop(&pgm_global_stats_t::total_cksum_errs);
        return 0;
    }
    ++m_stats.spmrs_rcved;
    uint64_t now = monotonic_ms();
    if (m_guard.last_spmr_spm != 0 && now - m_guard.last_spmr_spm < kSpmrAnswerIvlMs)
        return 0; // the SPM just sent answers this request too
    m_guard.last_spmr_spm = now;
    return send_spm();
}

int PGMFECSendProc::ncf_allowed(const unsigned int* list, unsigned int num, int parity)
{
    uint64_t now = monotonic_ms();
    uint32_t key = list_key(list, num, parity);
    if (m_params.nak_ignore_ivl > 0) {
        for (unsigned int i = 0; i < pgm_ncf_guard_t::RECENT; ++i) {
            if (m_guard.recent_at[i] != 0 && m_guard.recent_key[i] == key &&
                now - m_guard.recent_at[i] < m_params.nak_ignore_ivl) {
                ++m_stats.ncfs_suppressed;
                return 0;
            }
        }
    }
    if (now - m_guard.sec_start >= 1000) {
        m_guard.sec_start = now;
        m_guard.in_sec = 0;
    }
    if (m_guard.in_sec >= kNcfMaxPerSec) {
        ++m_stats.ncfs_suppressed;
        return 0;
    }
    ++m_guard.in_sec;
    m_guard.recent_key[m_guard.next] = key;
    m_guard.recent_at[m_guard.next] = now;
    m_guard.next = (m_guard.next + 1) % pgm_ncf_guard_t::RECENT;
    return 1;
}
