// PGMFECRecvProc: the checks that let a listener hold unknown sessions cheaply, and the end of a silent source's session.
#include "pfrproc.h"
#include "pgmopts.h"
#include "pgmwire.h"

namespace {

const uint32_t kInaddrLoopback = 0x7F000001;

} // namespace

int PGMFECRecvProc::usable_first_spm(uint8_t* pkt, unsigned int len, unsigned int fec_n)
{
    if (len < PGM_SPM_HDR_LEN)
        return 0;
    const pgm_t* pgm = pgm_hdr(pkt);
    const pgm_spm_t* spm = pgm_at<pgm_spm_t>(pkt, PGM_HDR_LEN);
    if (pgm->type != PGM_SPM || spm->path_afi.get() != PGM_AFI_IPV4 || !pgm_cksum_ok(pkt, len))
        return 0;
    const uint32_t path = spm->path.get();
    if (path == 0 || path == kInaddrLoopback || after(spm->trail.get(), spm->lead.get() + 1))
        return 0;
    pgm_opts_t opts = pgm_opts_t();
    pgm_wire_err_t err;
    if ((pgm->opts & PGM_OPT) && pgm_parse_spm_opts(pkt, len, opts, fec_n, &err) < 0)
        return 0;
    if (!(opts.opts & PGM_OPT_PARITY_PRM_ACTIVE))
        return 1;
    return opts.opt_parity_tgsz >= 1 && opts.opt_parity_tgsz <= 256;
}

int PGMFECRecvProc::plausible_odata(uint8_t* pkt, unsigned int len)
{
    if (len < PGM_DATA_HDR_LEN || pgm_hdr(pkt)->type != PGM_ODATA)
        return 0;
    return pgm_cksum_ok(pkt, len) ? 1 : -1;
}

int PGMFECRecvProc::expire()
{
    TAVODefer::Frame frame(m_defer);
    int rc = 0;
    if (!m_first_spm && !m_finished && m_conn != nullptr)
        rc = advance_trail(m_rxw_lead + 1);
    cancel_spmr();
    drop_records();
    return rc;
}
