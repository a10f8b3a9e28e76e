// PMFPSender: a PGM source session whose messages pass through the message plug-in before they are sent.
#ifndef PMFPSNDR_H
#define PMFPSNDR_H

#include <sys/uio.h>

#include <vector>

#include "pgmsendr.h"
#include "pmfpdefs.h"

// Each message handed to pmfp_send or pmfp_sendv goes through the plug-in's
// pmfp_send, and what comes out is sent as one PGM message. The plug-in
// decides in pmfp_new (called by init) whether it transforms this session at
// all (use_plugin) and how long inputs and outputs may be; both limits must
// fit the session's src_mtu, or init refuses the session.
//
// The plug-in (PMFPPluginCtl) must be loaded before init. The plug-in context
// opened by init is closed by the destructor, before the session lingers out.
//
// Threads: pmfp_send and pmfp_sendv take the framework lock, so the staging
// buffers are used by one caller at a time; the plug-in runs on the calling
// thread.
class PMFPSender : public PGMSender {
public:
    // pmfpstr: the plug-in's configuration string (up to 256 characters).
    explicit PMFPSender(const char* pmfpstr);
    ~PMFPSender() override;

    // Starts the session and opens its plug-in context. -1 with the error
    // set, and then neither a session nor a context stays open.
    int init(unsigned short sport, unsigned short dport, unsigned int grp, unsigned int iface = 0,
             unsigned int endpt_addr = 0, unsigned short endpt_port = 0, unsigned int endpt_sndbuf = 0) override;
    void wakeup() override;

    // One application message; 0 sent, -1 with the error set (PGM_EBLOCK
    // "Send queue full": retry after wakeup; ENOTVAL "Send length too big"
    // above max_msg_len; EDL "PMFP send error: ..." when the plug-in failed).
    int pmfp_send(const char* data, unsigned int len);
    int pmfp_sendv(const struct iovec* iov, unsigned int iovcnt);

    int use_plugin() const { return m_pmfp_params.use_plugin; }
    void use_plugin(int v) { m_pmfp_params.use_plugin = v; }
    unsigned int max_msg_len() const { return m_pmfp_params.max_msg_len; }

protected:
    pmfp_params_t m_pmfp_params;
    pmfp_tsi_t m_pmfp_tsi;
    char m_pmfpstr[257];

private:
    // pmfp_new for the session about to start, then the limits check.
    int open_context(unsigned int mtu);
    void close_context();

    int m_context;             // 1 while a plug-in context is open
    std::vector<char> m_in;    // staging: the gathered message (max_msg_len)
    std::vector<char> m_out;   // staging: the plug-in's output (max_out_len)
};

#endif
