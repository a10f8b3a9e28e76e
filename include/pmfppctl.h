// PMFPPluginCtl: loads the process's one message plug-in library and forwards calls to its entry points.
#ifndef PMFPPCTL_H
#define PMFPPCTL_H

#include "pmfpdefs.h"

class PGMTSI;

// The process has at most one plug-in. Load it before creating PMFPSenders or
// PMFPReceivers; unload it only after they are gone (their plug-in contexts
// live inside the library).
//
// Threads: the forwarding calls only read the entry pointers; init, load and
// unload must not run while other threads use the plug-in.
//
// A bare file name (no '/') is searched as the dynamic linker does
// (LD_LIBRARY_PATH, run paths, the linker cache, the system folders), then in
// the folder libcorvane itself was loaded from, where the sample plug-in
// is installed.
class PMFPPluginCtl {
public:
    static PMFPPluginCtl* instance();
    virtual ~PMFPPluginCtl();

    // Keeps up to 256 characters of the library's file name; 0.
    int init(const char* filename);
    // Loads the library and looks up its entry points. 0, or -1 with the
    // error set (ESTATE without a file name or when already loaded, EDL when
    // the library or a required entry point is missing).
    int load();
    // Releases the library; 0, or -1 with EDL when the system refuses.
    int unload();
    int loaded() const { return m_loaded; }
    const char* filename() const { return m_filename; }

    // The entry points. Each returns the plug-in's result, or -1 with "PMFP
    // function [NAME] not loaded" in err when the entry is missing. After the
    // call err's text is always terminated, and an output longer than the
    // capacity handed in turns the call into a failure (err says so).
    int pmfp_new(const pmfp_tsi_t* tsi, int type, const char* confstr, pmfp_params_t* params, pmfp_buffer_t* err);
    int pmfp_send(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err);
    int pmfp_recv(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err);
    int pmfp_destroy(const pmfp_tsi_t* tsi, pmfp_buffer_t* err);
    int pmfp_addto_advertisement(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err);
    int pmfp_remfrom_advertisement(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err);
    int pmfp_send_advertisement(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err);
    int pmfp_recv_advertisement(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err);

    // The plug-in's view of a session.
    static pmfp_tsi_t tsi_of(const PGMTSI& tsi);

    int error();
    const char* errmsg();

private:
    PMFPPluginCtl();
    PMFPPluginCtl(const PMFPPluginCtl&) = delete;
    PMFPPluginCtl& operator=(const PMFPPluginCtl&) = delete;

    // Looks one entry up; null (with EDL set) when missing.
    void* lookup(const char* name);
    void clear();

    void* m_handle;
    char m_filename[257];
    int m_loaded;
    pmfp_new_fn m_pmfp_new;
    pmfp_xform_fn m_pmfp_send;
    pmfp_xform_fn m_pmfp_recv;
    pmfp_destroy_fn m_pmfp_destroy;
    pmfp_tsi_ad_fn m_pmfp_addto_ad;
    pmfp_tsi_ad_fn m_pmfp_remfrom_ad;
    pmfp_ad_fn m_pmfp_send_ad;
    pmfp_ad_fn m_pmfp_recv_ad;
};

#endif
