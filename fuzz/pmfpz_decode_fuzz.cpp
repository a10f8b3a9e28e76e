// Fuzz target: hostile frames through the sample message plug-in's decoder, and its configuration words.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pmfpzcodec.h"
#include "pmfpzconf.h"

namespace {

// Aborts (a finding) when a result breaks what the plug-in promises.
void require(bool ok)
{
    if (!ok)
        abort();
}

uint32_t be(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

PMFPZCodec* open_codec(bool encoder)
{
    PMFPZCodec* c = new PMFPZCodec();
    char why[100];
    require((encoder ? c->open_encoder(6, 0, why, sizeof why) : c->open_decoder(why, sizeof why)) == 0);
    return c;
}

// A decoded message is exactly what its header promised, and encoding it
// again gives a frame that decodes to the same bytes.
void check_decoded(const uint8_t* frame, const unsigned char* msg, unsigned int n, unsigned int cap)
{
    static PMFPZCodec* enc = open_codec(true);
    static PMFPZCodec* dec = open_codec(false);
    require(n <= cap && n == be(frame + 2, 2) && pmfpz_crc32c(msg, n) == be(frame + 4, 4));
    std::unique_ptr<unsigned char[]> again(new unsigned char[n + PMFPZ_HDR_LEN]);
    std::unique_ptr<unsigned char[]> back(new unsigned char[n + 1]);
    unsigned int len = 0, m = 0;
    char why[200];
    require(enc->encode(msg, n, again.get(), n + PMFPZ_HDR_LEN, &len, why, sizeof why) == 0);
    require(dec->decode(again.get(), len, back.get(), n, &m, why, sizeof why) == 0);
    require(m == n && memcmp(back.get(), msg, n) == 0);
}

} // namespace

// Input: one byte choosing the output capacity (in steps of 8, so both
// larger and smaller than the frame's original), then the frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PMFPZCodec* dec = open_codec(false);
    if (size == 0 || size > 70000)
        return 0;
    const unsigned int cap = data[0] * 8u;
    // Exactly cap bytes, so a write beyond them is caught.
    std::unique_ptr<unsigned char[]> out(new unsigned char[cap > 0 ? cap : 1]);
    char why[200] = "";
    unsigned int n = 0;
    int r = dec->decode(data + 1, (unsigned int)(size - 1), out.get(), cap, &n, why, sizeof why);
    if (r == 0)
        check_decoded(data + 1, out.get(), n, cap);
    else
        require(r == -1 && why[0] != 0 && strlen(why) < sizeof why);

    // The same bytes as a configuration string.
    std::string text(reinterpret_cast<const char*>(data), size);
    pmfpz_conf_t conf;
    char cwhy[200] = "";
    if (pmfpz_parse_conf(text.c_str(), &conf, cwhy, sizeof cwhy) == 0)
        require(conf.level >= 0 && conf.level <= 9 && conf.min_len <= 65535);
    else
        require(cwhy[0] != 0);
    return 0;
}
