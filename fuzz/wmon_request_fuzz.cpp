// Fuzz target: HTTP requests through the web monitor's request parser, end-of-request check and HTML escaping.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavowmon.h"

// The parser is compiled into the target so that its coverage guides the search.
#include "tavowmrq.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 9000)
        return 0;
    // Exactly `size` bytes, no terminator: the parser must not read past them.
    std::string req(reinterpret_cast<const char*>(data), size);
    char* copy = static_cast<char*>(malloc(size ? size : 1));
    memcpy(copy, data, size);
    http_request_info_t info;
    char uri[TAVOWebHandler::URI_MAX];
    TAVOWebHandler::request_complete(copy, static_cast<int>(size));
    if (TAVOWebHandler::parse_request(copy, static_cast<int>(size), uri, sizeof uri, info) == 0) {
        if (strlen(uri) >= sizeof uri || strlen(info.http_ver) >= sizeof info.http_ver ||
            strlen(info.auth) >= sizeof info.auth || strlen(info.agent) >= sizeof info.agent)
            abort();
        const char* esc = TAVOWebHandler::html_escape(uri);
        if (strchr(esc, '<') != nullptr || strchr(esc, '"') != nullptr)
            abort();
    }
    req.push_back('\0');
    const char* esc = TAVOWebHandler::html_escape(req.c_str());
    if (strchr(esc, '<') != nullptr || strchr(esc, '>') != nullptr)
        abort();
    free(copy);
    return 0;
}
