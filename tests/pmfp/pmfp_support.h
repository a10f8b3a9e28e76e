// Test plug-ins for the message plug-in tests: the sample as built, and the faulty one compiled on demand.
#ifndef CORVANE_TEST_PMFP_SUPPORT_H
#define CORVANE_TEST_PMFP_SUPPORT_H

#include <unistd.h>

#include <map>
#include <string>

#include "corvane.h"
#include "netns.h"

namespace corvane_pmfp {

// The sample plug-in in the build tree, beside libcorvane.
inline std::string sample_plugin() { return std::string(CORVANE_BINARY_DIR) + "/libpmfpz.so"; }

// tests/pmfp/faulty_plugin.cpp built with g++ -shared and extra `flags`
// (once per flag set and process); its path, or "" with the compiler's
// output in *why.
// The libraries built by this process, removed when it exits (forked
// children leave them alone).
struct BuiltPlugins : std::map<std::string, std::string> {
    pid_t owner = getpid();
    ~BuiltPlugins()
    {
        if (getpid() == owner)
            for (auto& kv : *this)
                unlink(kv.second.c_str());
    }
};

inline std::string faulty_plugin(const std::string& flags, std::string* why)
{
    static BuiltPlugins built;
    auto it = built.find(flags);
    if (it != built.end())
        return it->second;
    std::string so = "/tmp/corvane-pmfp-" + std::to_string(getpid()) + "-" + std::to_string(built.size()) + ".so";
    std::string src = std::string(CORVANE_SOURCE_DIR);
    std::string out = corvane_test::capture("g++ -shared -fPIC -O1 " + flags + " -I'" + src + "/include' '" + src +
                                            "/tests/pmfp/faulty_plugin.cpp' -o '" + so + "' 2>&1; echo \"exit $?\"");
    if (out.find("exit 0") == std::string::npos) {
        *why = out;
        return "";
    }
    built[flags] = so;
    return so;
}

// Makes `path` the process's plug-in (any other is unloaded first); false
// with the error text in *why.
inline bool use_plugin(const std::string& path, std::string* why)
{
    PMFPPluginCtl* ctl = PMFPPluginCtl::instance();
    ctl->unload();
    ctl->init(path.c_str());
    if (ctl->load() < 0) {
        *why = ctl->errmsg();
        return false;
    }
    return true;
}

} // namespace corvane_pmfp

#endif
