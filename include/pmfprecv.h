// PMFPReceiver: a received PGM session whose messages pass through the message plug-in before delivery.
#ifndef PMFPRECV_H
#define PMFPRECV_H

#include "pgmrecvr.h"
#include "pmfpdefs.h"

// Build one from PGMListener::create_receiver (directly or through a derived
// class) after the plug-in (PMFPPluginCtl) is loaded. Each delivered message
// goes through the plug-in's pmfp_recv; the result reaches the application in
// pmfp_data_received. A message the plug-in cannot restore is reported lost
// (notify_nak_failure with its sequence number) and delivery goes on.
//
// When the plug-in refuses the context (pmfp_new fails, or asks for outputs
// longer than PMFP_MAX_RECV_LEN), the receiver works without it: messages
// then arrive as they were sent on the wire.
class PMFPReceiver : public PGMReceiver {
public:
    // pmfpstr: the plug-in's configuration string (up to 256 characters);
    // use_plugin 0: messages are delivered as they arrive.
    PMFPReceiver(const char* pmfpstr, const PGMTSI& tsi, int use_plugin);
    ~PMFPReceiver() override;

    int data_received(unsigned int sqn, PGMBuffer* buff) override;
    // The restored message. Same contract as data_received: the buffer
    // carries one reference for the application. The default releases it
    // and returns 0.
    virtual int pmfp_data_received(unsigned int sqn, PGMBuffer* buff);

    int use_plugin() const { return m_pmfp_params.use_plugin; }
    void use_plugin(int v) { m_pmfp_params.use_plugin = v; }

protected:
    pmfp_params_t m_pmfp_params;
    pmfp_tsi_t m_pmfp_tsi;
    char m_pmfpstr[257];

private:
    void open_context();
    // A message the plug-in could not restore: logged and reported lost.
    int restore_failed(unsigned int sqn, const char* why);

    int m_context; // 1 while a plug-in context is open
};

#endif
