// TAVOModule: one loadable module library and its four entry points; TAVOModNode: the framework's list.
#ifndef TAVOMOD_H
#define TAVOMOD_H

class TAVOParser;

// Entry points, exported by a module NAME as extern "C" NAME_open,
// NAME_close, NAME_vers_info and NAME_wmon_response.
typedef int (*tavo_mod_open_fn)(TAVOParser* parser);
typedef int (*tavo_mod_close_fn)();
typedef const char* (*tavo_mod_vers_fn)();
typedef int (*tavo_mod_wmon_fn)(void* sock, const char* uri);

// Wraps one module library. open() loads it and calls its open entry point;
// a module whose loading failed keeps null entry points, which are never
// called. The destructor does not unload the library (a module may have
// left callbacks behind); close() does.
class TAVOModule {
public:
    TAVOModule(const char* name, const char* filename);
    virtual ~TAVOModule();

    // The open entry point's result, -2 (EDL set) when the library or an
    // entry point is missing.
    int open(void* parser);
    int close();
    const char* name() const { return m_name; }
    // The module's version text; "not loaded" while it has no entry points.
    const char* version_info();
    // The module's page; -2 while it has no entry points.
    int wmon_response(void* sock, const char* uri);
    int loaded() const { return m_wmon_func != nullptr; }

protected:
    void* load_func(const char* name);

private:
    void* m_handle;
    char m_name[256];
    char m_filename[256];
    tavo_mod_open_fn m_open_func;
    tavo_mod_close_fn m_close_func;
    tavo_mod_vers_fn m_vers_info_func;
    tavo_mod_wmon_fn m_wmon_func;
};

// A node of the framework's module list (newest first); owns its module.
struct TAVOModNode {
    TAVOModule* m_mod;
    TAVOModNode* m_next;
};

#endif
