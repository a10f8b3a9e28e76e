// A misbehaving message plug-in for the tests, built by them with g++ -shared; the configuration string picks the fault.
//
// Messages pass unchanged (in the receiving direction the first four bytes
// are the stream's message index, network order). Faults, by word in the
// configuration string of pmfp_new:
//   fail_every=N   pmfp_recv fails every message whose index % N == N - 1
//   oversize       pmfp_send claims one byte more than the capacity
//   unterminated   pmfp_send fails with an error buffer full of 'x', no NUL
//   big_msg        pmfp_new asks for max_msg_len 100000
// Built with -DNO_SEND it lacks the required entry point pmfp_send. It never
// has the four advertisement entry points.
#include <stdlib.h>
#include <string.h>

#include "pmfpdefs.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

static unsigned int g_fail_every;
static int g_oversize, g_unterminated;
static int g_open;

// Open contexts, for the tests that check nothing stays open.
EXPORT int faulty_open_contexts() { return g_open; }

EXPORT int pmfp_new(const pmfp_tsi_t*, int, const char* conf, pmfp_params_t* params, pmfp_buffer_t*)
{
    const char* f = strstr(conf, "fail_every=");
    g_fail_every = f != nullptr ? (unsigned int)atoi(f + 11) : 0;
    g_oversize = strstr(conf, "oversize") != nullptr;
    g_unterminated = strstr(conf, "unterminated") != nullptr;
    if (strstr(conf, "big_msg") != nullptr)
        params->max_msg_len = 100000;
    params->use_plugin = 1;
    ++g_open;
    return 0;
}

static int copy(const pmfp_buffer_t* in, pmfp_buffer_t* out)
{
    if (in->len > out->len)
        return -1;
    memcpy(out->data, in->data, in->len);
    out->len = in->len;
    return 0;
}

#ifndef NO_SEND
EXPORT int pmfp_send(const pmfp_tsi_t*, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err)
{
    if (g_unterminated) {
        memset(err->data, 'x', err->len);
        return -1;
    }
    unsigned int cap = out->len;
    if (copy(in, out) < 0)
        return -1;
    if (g_oversize)
        out->len = cap + 1;
    return 0;
}
#endif

EXPORT int pmfp_recv(const pmfp_tsi_t*, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err)
{
    if (g_fail_every > 0 && in->len >= 4) {
        const unsigned char* p = (const unsigned char*)in->data;
        unsigned int i = ((unsigned int)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        if (i % g_fail_every == g_fail_every - 1) {
            strcpy(err->data, "refused on purpose");
            return -1;
        }
    }
    return copy(in, out);
}

EXPORT int pmfp_destroy(const pmfp_tsi_t*, pmfp_buffer_t*)
{
    --g_open;
    return 0;
}
