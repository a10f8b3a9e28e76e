// Fuzz target: the query parsers of the engine monitor's forms and session paths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pgmwmon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    // The first byte picks the parser; the rest is the text.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* t = text.c_str();
    switch (data[0] % 3) {
    case 0: {
        char var[64], val[64];
        if (PGMWebPages::parse_var_val(t, var, val) == 0 && (strlen(var) >= 64 || strlen(val) >= 64))
            abort();
        break;
    }
    case 1: {
        char name[64];
        int value = 0;
        if (PGMWebPages::parse_piece(t, name, value) == 0 && strlen(name) >= 64)
            abort();
        break;
    }
    default: {
        char tsi[32];
        if (PGMWebPages::parse_client_tsi(t, tsi, sizeof tsi) == 0 && (strlen(tsi) >= 32 || strchr(tsi, '/')))
            abort();
        break;
    }
    }
    return 0;
}
