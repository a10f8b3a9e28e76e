// pmfpz: the sample message plug-in (deflate compression with a CRC32C of the original); its eight entry points.
#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

#include "pmfpdefs.h"
#include "pmfpzcodec.h"
#include "pmfpzconf.h"

#define PMFPZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One session's contexts. A process that both sends and receives one
// session opens it twice under the same TSI: a sending and a receiving side,
// each counted, so pmfp_destroy (which names only the TSI) closes one open.
struct Session {
    int opens = 0;
    pmfpz_conf_t conf;
    std::unique_ptr<PMFPZCodec> enc;
    std::unique_ptr<PMFPZCodec> dec;
    bool advertised = false;
};

typedef std::tuple<uint16_t, uint16_t, uint64_t> Key;

// Every call takes the lock: senders call on application threads, receivers
// on the engine's loop thread.
std::mutex g_lock;
std::map<Key, Session> g_sessions;

const char AD_TAG[4] = {'P', 'Z', 'A', 'D'};

Key key_of(const pmfp_tsi_t* tsi) {
    uint64_t gsi = 0;
    for (int i = 0; i < 6; ++i)
        gsi = (gsi << 8) | tsi->gsi[i];
    return Key(tsi->sport, tsi->dport, gsi);
}

int fail(pmfp_buffer_t* err, const char* text) {
    if (err != nullptr && err->data != nullptr && err->len > 0)
        snprintf(err->data, err->len, "pmfpz: %s", text);
    return -1;
}

Session* find(const pmfp_tsi_t* tsi) {
    auto it = g_sessions.find(key_of(tsi));
    return it != g_sessions.end() ? &it->second : nullptr;
}

// Opens the side `type` of s; -1 with why filled. Receivers of one session
// (two listeners on a group) share its decoder; a sending open takes the
// newest settings.
int open_side(Session& s, int type, const pmfpz_conf_t& conf, char* why, size_t why_len) {
    if (type == 1 && s.dec)
        return 0;
    std::unique_ptr<PMFPZCodec> fresh(new PMFPZCodec());
    int r = type == 0 ? fresh->open_encoder(conf.level, conf.min_len, why, why_len) : fresh->open_decoder(why, why_len);
    if (r < 0)
        return -1;
    if (type == 0) {
        s.enc = std::move(fresh);
        s.conf = conf;
    } else {
        s.dec = std::move(fresh);
    }
    return 0;
}

// Sending: outputs fit the session's limit, inputs leave room for the header.
int set_limits(int type, pmfp_params_t* params, char* why, size_t why_len) {
    if (type == 0) {
        if (params->max_out_len <= PMFPZ_HDR_LEN)
            return snprintf(why, why_len, "max_out_len %u leaves no room for a message", params->max_out_len), -1;
        unsigned int room = params->max_out_len - PMFPZ_HDR_LEN;
        if (room > PMFPZ_MAX_ORIG)
            room = PMFPZ_MAX_ORIG;
        if (params->max_msg_len > room)
            params->max_msg_len = room;
    } else if (params->max_out_len > PMFPZ_MAX_ORIG) {
        params->max_out_len = PMFPZ_MAX_ORIG;
    }
    params->use_plugin = 1;
    return 0;
}

int xform(bool sending, const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (tsi == nullptr || in == nullptr || out == nullptr || (in->len > 0 && in->data == nullptr) ||
        out->data == nullptr)
        return fail(err, "missing argument");
    std::lock_guard<std::mutex> guard(g_lock);
    Session* s = find(tsi);
    PMFPZCodec* codec = s == nullptr ? nullptr : sending ? s->enc.get() : s->dec.get();
    if (codec == nullptr)
        return fail(err, sending ? "no sending context for this session" : "no receiving context for this session");
    char why[200];
    const unsigned char* src = reinterpret_cast<const unsigned char*>(in->data);
    unsigned char* dst = reinterpret_cast<unsigned char*>(out->data);
    unsigned int n = 0;
    int r = sending ? codec->encode(src, in->len, dst, out->len, &n, why, sizeof(why))
                    : codec->decode(src, in->len, dst, out->len, &n, why, sizeof(why));
    if (r < 0)
        return fail(err, why);
    out->len = n;
    return 0;
}

// Writes len bytes of tag then body into out; -1 when they do not fit.
int put(pmfp_buffer_t* out, const char* tag, unsigned int tag_len, const char* body, unsigned int body_len,
        pmfp_buffer_t* err) {
    if (out == nullptr || out->data == nullptr || out->len < tag_len + body_len)
        return fail(err, "advertisement buffer too small");
    memcpy(out->data, tag, tag_len);
    if (body_len > 0)
        memcpy(out->data + tag_len, body, body_len);
    out->len = tag_len + body_len;
    return 0;
}

} // namespace

PMFPZ_EXPORT int pmfp_new(const pmfp_tsi_t* tsi, int type, const char* confstr, pmfp_params_t* params,
                          pmfp_buffer_t* err) {
    if (tsi == nullptr || params == nullptr || (type != 0 && type != 1))
        return fail(err, "missing argument or unknown context type");
    char why[200];
    pmfpz_conf_t conf;
    if (pmfpz_parse_conf(confstr, &conf, why, sizeof(why)) < 0 || set_limits(type, params, why, sizeof(why)) < 0)
        return fail(err, why);
    std::lock_guard<std::mutex> guard(g_lock);
    Session& s = g_sessions[key_of(tsi)];
    if (open_side(s, type, conf, why, sizeof(why)) < 0) {
        if (s.opens == 0)
            g_sessions.erase(key_of(tsi));
        return fail(err, why);
    }
    ++s.opens;
    return 0;
}

PMFPZ_EXPORT int pmfp_send(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    return xform(true, tsi, in, out, err);
}

PMFPZ_EXPORT int pmfp_recv(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    return xform(false, tsi, in, out, err);
}

// Closes one open of the session. The TSI alone does not say which side
// closes, so both stay usable until the last open is closed.
PMFPZ_EXPORT int pmfp_destroy(const pmfp_tsi_t* tsi, pmfp_buffer_t* err) {
    if (tsi == nullptr)
        return fail(err, "missing argument");
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_sessions.find(key_of(tsi));
    if (it == g_sessions.end())
        return fail(err, "no context for this session");
    if (--it->second.opens == 0)
        g_sessions.erase(it);
    return 0;
}

// The session's settings as text ("pmfpz level=6 min=32"), for an
// application that announces them to its receivers.
PMFPZ_EXPORT int pmfp_addto_advertisement(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (tsi == nullptr)
        return fail(err, "missing argument");
    std::lock_guard<std::mutex> guard(g_lock);
    Session* s = find(tsi);
    if (s == nullptr)
        return fail(err, "no context for this session");
    char text[64];
    int n = snprintf(text, sizeof(text), "pmfpz level=%d min=%u", s->conf.level, s->conf.min_len);
    if (put(out, "", 0, text, static_cast<unsigned int>(n), err) < 0)
        return -1;
    s->advertised = true;
    return 0;
}

PMFPZ_EXPORT int pmfp_remfrom_advertisement(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (tsi == nullptr)
        return fail(err, "missing argument");
    std::lock_guard<std::mutex> guard(g_lock);
    Session* s = find(tsi);
    if (s == nullptr || !s->advertised)
        return fail(err, "session not in the advertisement");
    s->advertised = false;
    if (out != nullptr)
        out->len = 0;
    return 0;
}

// An advertisement travels tagged "PZAD"; receiving strips and checks the tag.
PMFPZ_EXPORT int pmfp_send_advertisement(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (in == nullptr || (in->len > 0 && in->data == nullptr))
        return fail(err, "missing argument");
    return put(out, AD_TAG, sizeof(AD_TAG), in->data, in->len, err);
}

PMFPZ_EXPORT int pmfp_recv_advertisement(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err) {
    if (in == nullptr || (in->len > 0 && in->data == nullptr))
        return fail(err, "missing argument");
    if (in->len < sizeof(AD_TAG) || memcmp(in->data, AD_TAG, sizeof(AD_TAG)) != 0)
        return fail(err, "not a pmfpz advertisement");
    return put(out, "", 0, in->data + sizeof(AD_TAG), in->len - static_cast<unsigned int>(sizeof(AD_TAG)), err);
}

// The entry points have exactly the types the engine calls them through.
static_assert(std::is_same<decltype(&pmfp_new), pmfp_new_fn>::value, "pmfp_new");
static_assert(std::is_same<decltype(&pmfp_send), pmfp_xform_fn>::value, "pmfp_send");
static_assert(std::is_same<decltype(&pmfp_recv), pmfp_xform_fn>::value, "pmfp_recv");
static_assert(std::is_same<decltype(&pmfp_destroy), pmfp_destroy_fn>::value, "pmfp_destroy");
static_assert(std::is_same<decltype(&pmfp_addto_advertisement), pmfp_tsi_ad_fn>::value, "addto");
static_assert(std::is_same<decltype(&pmfp_remfrom_advertisement), pmfp_tsi_ad_fn>::value, "remfrom");
static_assert(std::is_same<decltype(&pmfp_send_advertisement), pmfp_ad_fn>::value, "send_ad");
static_assert(std::is_same<decltype(&pmfp_recv_advertisement), pmfp_ad_fn>::value, "recv_ad");
