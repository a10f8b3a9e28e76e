// A loadable module for the web monitor tests: modules "stats" and "stat" (all four entry points)
// and "nover" (no vers_info). Built by the tests with g++ -shared.
#include <string>

#include "tavopars.h"
#include "tavosock.h"

namespace {

std::string g_block[2];

// Reads the module's block up to its closing "}" into `into`.
int read_block(void* parser, std::string& into)
{
    TAVOParser* p = static_cast<TAVOParser*>(parser);
    const char* w;
    while ((w = p->next_word()) != nullptr) {
        if (std::string(w) == "}")
            return 0;
        into += into.empty() ? "" : " ";
        into += w;
    }
    return -1;
}

int page(void* sock, const char* who, const std::string& block, const char* uri)
{
    TAVOConnSock* s = static_cast<TAVOConnSock*>(sock);
    return s->sendf("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nmodule %s block [%s] path [%s]\n", who,
                    block.c_str(), uri) < 0
               ? -1
               : 0;
}

} // namespace

extern "C" {
int stats_open(TAVOParser* p) { return read_block(p, g_block[0]); }
int stats_close() { return 0; }
const char* stats_vers_info() { return "stats 1.0"; }
int stats_wmon_response(void* sock, const char* uri) { return page(sock, "stats", g_block[0], uri); }

int stat_open(TAVOParser* p) { return read_block(p, g_block[1]); }
int stat_close() { return 0; }
const char* stat_vers_info() { return "stat 2.0"; }
int stat_wmon_response(void* sock, const char* uri) { return page(sock, "stat", g_block[1], uri); }

int nover_open(TAVOParser*) { return 0; }
int nover_close() { return 0; }
int nover_wmon_response(void*, const char*) { return 0; }
}
