// TAVOModule and the framework's module list: loading, listing, page dispatch.
#include "tavomod.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "tavo.h"
#include "tavodbug.h"
#include "tavopars.h"
#include "tavosock.h"

TAVOModule::TAVOModule(const char* name, const char* filename)
    : m_handle(nullptr), m_open_func(nullptr), m_close_func(nullptr), m_vers_info_func(nullptr),
      m_wmon_func(nullptr)
{
    std::snprintf(m_name, sizeof m_name, "%s", name ? name : "");
    std::snprintf(m_filename, sizeof m_filename, "%s", filename ? filename : "");
}

TAVOModule::~TAVOModule() {}

void* TAVOModule::load_func(const char* func)
{
    char sym[sizeof m_name + 32];
    std::snprintf(sym, sizeof sym, "%s_%s", m_name, func);
    TAVO_TRACE(0x8, "loading function <%s>\n", sym);
    return dlsym(m_handle, sym);
}

int TAVOModule::open(void* parser)
{
    TAVO* t = TAVO::instance();
    m_handle = dlopen(m_filename, RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* why = dlerror();
        t->errmsgf(TAVO::EDL, "DLL LoadLibrary: %s", why ? why : "unknown error");
        return -2;
    }
    // All four are looked up before any is kept: a module missing one gets
    // none, so no entry point of a half-found module is ever called.
    static const char* const names[] = {"open", "close", "vers_info", "wmon_response"};
    void* found[4];
    for (int i = 0; i < 4; ++i) {
        dlerror();
        found[i] = load_func(names[i]);
        if (found[i] == nullptr) {
            const char* why = dlerror();
            t->errmsgf(TAVO::EDL, "DLL GetProcAddress: %s_%s: %s", m_name, names[i],
                       why ? why : "null entry point");
            return -2;
        }
    }
    m_open_func = reinterpret_cast<tavo_mod_open_fn>(found[0]);
    m_close_func = reinterpret_cast<tavo_mod_close_fn>(found[1]);
    m_vers_info_func = reinterpret_cast<tavo_mod_vers_fn>(found[2]);
    m_wmon_func = reinterpret_cast<tavo_mod_wmon_fn>(found[3]);
    return m_open_func(static_cast<TAVOParser*>(parser));
}

int TAVOModule::close()
{
    TAVO* t = TAVO::instance();
    if (m_close_func != nullptr && m_close_func() == -1) {
        t->errmsg(TAVO::EDL, "module close error");
        return -1;
    }
    m_open_func = nullptr;
    m_close_func = nullptr;
    m_vers_info_func = nullptr;
    m_wmon_func = nullptr;
    if (m_handle != nullptr && dlclose(m_handle) != 0) {
        const char* why = dlerror();
        t->errmsgf(TAVO::EDL, "DLL FreeLibrary: %s", why ? why : "unknown error");
        m_handle = nullptr;
        return -1;
    }
    m_handle = nullptr;
    return 0;
}

const char* TAVOModule::version_info()
{
    const char* v = m_vers_info_func != nullptr ? m_vers_info_func() : nullptr;
    return v != nullptr ? v : "not loaded";
}

int TAVOModule::wmon_response(void* sock, const char* uri)
{
    return m_wmon_func != nullptr ? m_wmon_func(sock, uri) : -2;
}

// ---------------------------------------------------------------------------
// The framework's list.

int TAVO::modload(const char* name, const char* file, TAVOParser& p)
{
    TAVO_TRACE(0x8, "modload - <%s><%s>\n", name, file);
    logf("loading module: <%s> from <%s>\n", name, file);
    TAVOModule* mod = new (std::nothrow) TAVOModule(name, file);
    TAVOModNode* node = mod ? new (std::nothrow) TAVOModNode : nullptr;
    if (node == nullptr) {
        delete mod;
        errmsg(EMEM, "out of memory");
        return -1;
    }
    node->m_mod = mod;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        node->m_next = m_head;
        m_head = node;
    }
    int rc = mod->open(&p);
    if (rc == -1 || rc == -2)
        logf("module not loaded <%s><%s> %d\n", name, file, rc);
    else
        logf("module loaded <%s><%s>(%s)\n", name, file, mod->version_info());
    return rc;
}

int TAVO::module_names(char** strs, int maxnum, int maxlen)
{
    return module_texts(strs, maxnum, maxlen, false);
}

int TAVO::module_vers(char** strs, int maxnum, int maxlen)
{
    return module_texts(strs, maxnum, maxlen, true);
}

// The names or versions of the first maxnum modules, each cut to maxlen - 1
// characters and terminated. Returns how many were listed.
int TAVO::module_texts(char** strs, int maxnum, int maxlen, bool versions)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int i = 0;
    for (TAVOModNode* n = m_head; n != nullptr && i < maxnum; n = n->m_next, ++i) {
        if (strs == nullptr || strs[i] == nullptr || maxlen <= 0)
            continue;
        const char* text = versions ? n->m_mod->version_info() : n->m_mod->name();
        std::snprintf(strs[i], static_cast<size_t>(maxlen), "%s", text);
    }
    return i;
}

int TAVO::generate_wmon_modules_response(TAVOConnSock& sock, const char* uri, http_request_info_t&)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (TAVOModNode* n = m_head; n != nullptr; n = n->m_next) {
        TAVOModule* m = n->m_mod;
        size_t len = std::strlen(m->name());
        // The name must be a whole path segment: "stat" does not take "stats/x".
        if (!m->loaded() || std::strncmp(uri, m->name(), len) != 0 || (uri[len] != '/' && uri[len] != '\0'))
            continue;
        return m->wmon_response(&sock, uri[len] == '/' ? uri + len + 1 : uri + len);
    }
    return -2;
}

void TAVO::free_modules()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    while (m_head != nullptr) {
        TAVOModNode* n = m_head;
        m_head = n->m_next;
        delete n->m_mod;
        delete n;
    }
}
