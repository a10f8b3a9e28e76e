// PMFPPluginCtl: dynamic loading of the message plug-in and the checked forwarding of its entry points.
#include "pmfppctl.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include "pgmtsi.h"
#include "tavo.h"
#include "tavodbug.h"

namespace {

const char* const NEW_NAME = "pmfp_new";
const char* const SEND_NAME = "pmfp_send";
const char* const RECV_NAME = "pmfp_recv";
const char* const DESTROY_NAME = "pmfp_destroy";
const char* const ADDTO_AD_NAME = "pmfp_addto_advertisement";
const char* const REMFROM_AD_NAME = "pmfp_remfrom_advertisement";
const char* const SEND_AD_NAME = "pmfp_send_advertisement";
const char* const RECV_AD_NAME = "pmfp_recv_advertisement";

bool writable(const pmfp_buffer_t* err) { return err != nullptr && err->data != nullptr && err->len > 0; }

int not_loaded(const char* name, pmfp_buffer_t* err) {
    if (writable(err))
        TAVO::snprintf(err->data, err->len, "PMFP function [%s] not loaded\n", name);
    return -1;
}

// What a plug-in call may not change: the capacities handed in. The plug-in
// writes into caller's memory, so its error text is terminated within the
// error buffer and an output longer than the output buffer is a failure (the
// bytes beyond it are not the caller's to read).
class CallCheck {
public:
    CallCheck(const pmfp_buffer_t* out, const pmfp_buffer_t* err)
        : m_out_cap(out != nullptr ? out->len : 0), m_err_cap(writable(err) ? err->len : 0) {
        if (m_err_cap > 0)
            err->data[0] = 0; // a failure without a message reads as ""
    }
    int finish(const char* name, int result, pmfp_buffer_t* out, pmfp_buffer_t* err) const {
        if (m_err_cap > 0) {
            err->len = m_err_cap;
            err->data[m_err_cap - 1] = 0;
        }
        if (result != -1 && out != nullptr && out->len > m_out_cap) {
            if (m_err_cap > 0)
                TAVO::snprintf(err->data, m_err_cap, "PMFP function [%s] returned %u bytes for a buffer of %u", name,
                               out->len, m_out_cap);
            out->len = 0;
            return -1;
        }
        return result;
    }

private:
    unsigned int m_out_cap;
    unsigned int m_err_cap;
};

// Any function of this library: dladdr tells the file it was loaded from.
void anchor() {}

// Opens `name` as the dynamic linker finds it; a bare name it does not find
// is also looked for in the folder this library was loaded from (where the
// sample plug-in is installed). Null with *why set from the first failure.
void* open_library(const char* name, int* no, char* why, size_t why_len) {
    void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h != nullptr)
        return h;
    *no = errno;
    const char* text = dlerror();
    TAVO::snprintf(why, why_len, "%s", text != nullptr ? text : name);
    Dl_info info;
    if (strchr(name, '/') != nullptr || dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 ||
        info.dli_fname == nullptr || strrchr(info.dli_fname, '/') == nullptr)
        return nullptr;
    char path[4096];
    int dir_len = static_cast<int>(strrchr(info.dli_fname, '/') - info.dli_fname);
    if (TAVO::snprintf(path, sizeof(path), "%.*s/%s", dir_len, info.dli_fname, name) < 0)
        return nullptr; // cut: not the file asked for
    h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    dlerror();
    return h;
}

template <class Fn>
Fn entry(void* sym) {
    return reinterpret_cast<Fn>(sym);
}

} // namespace

PMFPPluginCtl* PMFPPluginCtl::instance() {
    // Destroyed at exit, which releases the library.
    static PMFPPluginCtl ctl;
    return &ctl;
}

PMFPPluginCtl::PMFPPluginCtl() : m_handle(nullptr), m_loaded(0) {
    m_filename[0] = 0;
    clear();
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "PMFPPluginCtl", static_cast<void*>(this));
}

PMFPPluginCtl::~PMFPPluginCtl() {
    if (m_loaded)
        unload();
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "PMFPPluginCtl", static_cast<void*>(this));
}

void PMFPPluginCtl::clear() {
    m_handle = nullptr;
    m_loaded = 0;
    m_pmfp_new = nullptr;
    m_pmfp_send = nullptr;
    m_pmfp_recv = nullptr;
    m_pmfp_destroy = nullptr;
    m_pmfp_addto_ad = nullptr;
    m_pmfp_remfrom_ad = nullptr;
    m_pmfp_send_ad = nullptr;
    m_pmfp_recv_ad = nullptr;
}

int PMFPPluginCtl::init(const char* filename) {
    TAVO::snprintf(m_filename, sizeof(m_filename), "%s", filename != nullptr ? filename : "");
    return 0;
}

void* PMFPPluginCtl::lookup(const char* name) {
    TAVO_TRACE(0x08, "loading function <%s>\n", name);
    dlerror();
    void* sym = dlsym(m_handle, name);
    if (sym == nullptr) {
        int no = errno;
        const char* why = dlerror();
        TAVO::instance()->errmsgf(TAVO::EDL, "DLL GetProcAddress:errno(%d): %s", no, why != nullptr ? why : name);
    }
    return sym;
}

int PMFPPluginCtl::load() {
    TAVO* t = TAVO::instance();
    if (m_filename[0] == 0) {
        t->errmsg(TAVO::ESTATE, "PMFPPluginCtl does not have plugin filename");
        return -1;
    }
    if (m_loaded) {
        // Contexts of the loaded plug-in may still be open: never swap it
        // under them.
        t->errmsg(TAVO::ESTATE, "PMFPPluginCtl already loaded");
        return -1;
    }
    int no = 0;
    char why[512];
    m_handle = open_library(m_filename, &no, why, sizeof(why));
    if (m_handle == nullptr) {
        t->errmsgf(TAVO::EDL, "DLL LoadLibrary: errno(%d): %s", no, why);
        return -1;
    }
    // The required entries, in table order; the first missing one fails the
    // load and the library is released again.
    m_pmfp_new = entry<pmfp_new_fn>(lookup(NEW_NAME));
    m_pmfp_send = m_pmfp_new != nullptr ? entry<pmfp_xform_fn>(lookup(SEND_NAME)) : nullptr;
    m_pmfp_recv = m_pmfp_send != nullptr ? entry<pmfp_xform_fn>(lookup(RECV_NAME)) : nullptr;
    m_pmfp_destroy = m_pmfp_recv != nullptr ? entry<pmfp_destroy_fn>(lookup(DESTROY_NAME)) : nullptr;
    if (m_pmfp_destroy == nullptr) {
        dlclose(m_handle);
        clear();
        return -1;
    }
    void* ads[4];
    const char* const ad_names[4] = {ADDTO_AD_NAME, REMFROM_AD_NAME, SEND_AD_NAME, RECV_AD_NAME};
    for (int i = 0; i < 4; ++i) {
        ads[i] = lookup(ad_names[i]);
        if (ads[i] == nullptr)
            t->logf("PMFP warning: could not load function [%s]\n", ad_names[i]);
    }
    m_pmfp_addto_ad = entry<pmfp_tsi_ad_fn>(ads[0]);
    m_pmfp_remfrom_ad = entry<pmfp_tsi_ad_fn>(ads[1]);
    m_pmfp_send_ad = entry<pmfp_ad_fn>(ads[2]);
    m_pmfp_recv_ad = entry<pmfp_ad_fn>(ads[3]);
    m_loaded = 1;
    return 0;
}

int PMFPPluginCtl::unload() {
    if (m_handle == nullptr) {
        clear();
        return 0;
    }
    int r = dlclose(m_handle);
    int no = errno;
    // The entries are gone whatever dlclose says: never call them again.
    clear();
    if (r != 0) {
        const char* why = dlerror();
        TAVO::instance()->errmsgf(TAVO::EDL, "DLL FreeLibrary:errno(%d): %s", no, why != nullptr ? why : "");
        return -1;
    }
    return 0;
}

int PMFPPluginCtl::pmfp_new(const pmfp_tsi_t* tsi, int type, const char* confstr, pmfp_params_t* params,
                            pmfp_buffer_t* err) {
    if (m_pmfp_new == nullptr)
        return not_loaded(NEW_NAME, err);
    CallCheck check(nullptr, err);
    return check.finish(NEW_NAME, m_pmfp_new(tsi, type, confstr, params, err), nullptr, err);
}

int PMFPPluginCtl::pmfp_send(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out,
                             pmfp_buffer_t* err) {
    if (m_pmfp_send == nullptr)
        return not_loaded(SEND_NAME, err);
    CallCheck check(out, err);
    return check.finish(SEND_NAME, m_pmfp_send(tsi, in, out, err), out, err);
}

int PMFPPluginCtl::pmfp_recv(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out,
                             pmfp_buffer_t* err) {
    if (m_pmfp_recv == nullptr)
        return not_loaded(RECV_NAME, err);
    CallCheck check(out, err);
    return check.finish(RECV_NAME, m_pmfp_recv(tsi, in, out, err), out, err);
}

int PMFPPluginCtl::pmfp_destroy(const pmfp_tsi_t* tsi, pmfp_buffer_t* err) {
    if (m_pmfp_destroy == nullptr)
        return not_loaded(DESTROY_NAME, err);
    CallCheck check(nullptr, err);
    return check.finish(DESTROY_NAME, m_pmfp_destroy(tsi, err), nullptr, err);
}

int PMFPPluginCtl::pmfp_addto_advertisement(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (m_pmfp_addto_ad == nullptr)
        return not_loaded(ADDTO_AD_NAME, err);
    CallCheck check(out, err);
    return check.finish(ADDTO_AD_NAME, m_pmfp_addto_ad(tsi, out, err), out, err);
}

int PMFPPluginCtl::pmfp_remfrom_advertisement(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (m_pmfp_remfrom_ad == nullptr)
        return not_loaded(REMFROM_AD_NAME, err);
    CallCheck check(out, err);
    return check.finish(REMFROM_AD_NAME, m_pmfp_remfrom_ad(tsi, out, err), out, err);
}

int PMFPPluginCtl::pmfp_send_advertisement(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (m_pmfp_send_ad == nullptr)
        return not_loaded(SEND_AD_NAME, err);
    CallCheck check(out, err);
    return check.finish(SEND_AD_NAME, m_pmfp_send_ad(in, out, err), out, err);
}

int PMFPPluginCtl::pmfp_recv_advertisement(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (m_pmfp_recv_ad == nullptr)
        return not_loaded(RECV_AD_NAME, err);
    CallCheck check(out, err);
    return check.finish(RECV_AD_NAME, m_pmfp_recv_ad(in, out, err), out, err);
}

pmfp_tsi_t PMFPPluginCtl::tsi_of(const PGMTSI& tsi) {
    pmfp_tsi_t t;
    t.sport = tsi.sport();
    t.dport = tsi.dport();
    memcpy(t.gsi, tsi.gsi(), sizeof(t.gsi));
    return t;
}

int PMFPPluginCtl::error() { return TAVO::instance()->error(); }

const char* PMFPPluginCtl::errmsg() { return TAVO::instance()->errmsg(); }
