// Tests of TAVO's static utilities: codecs, argument splitting, formatting, random.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavo.h"

namespace {

struct CodecVector {
    std::string bytes;
    std::string hex;    // as `xxd -p` printed it
    std::string base64; // as `base64 -w0` printed it
};

std::string from_hex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Vectors captured from the coreutils and xxd tools (tests/data).
std::vector<CodecVector> load_vectors()
{
    std::vector<CodecVector> v;
    std::ifstream in(CORVANE_SOURCE_DIR "/tests/data/codec_vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        CodecVector cv;
        ls >> cv.hex >> cv.base64;
        if (cv.hex == "-")
            cv.hex.clear();
        if (cv.base64 == "-")
            cv.base64.clear();
        cv.bytes = from_hex(cv.hex);
        v.push_back(cv);
    }
    return v;
}

int call_vsnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = TAVO::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

std::vector<std::string> split(const char* text, int* rc = nullptr)
{
    std::vector<char> copy(text, text + strlen(text) + 1);
    int argc = -5;
    char** argv = nullptr;
    int r = TAVO::str2argv(copy.data(), argc, argv);
    if (rc != nullptr)
        *rc = r;
    std::vector<std::string> words;
    if (r == 0) {
        EXPECT_EQ(argv[argc], nullptr);
        for (int i = 0; i < argc; ++i)
            words.emplace_back(argv[i]);
        TAVO::free_argv(argc, argv);
    }
    return words;
}

} // namespace

TEST(Base64, DecodesToolVectors)
{
    std::vector<CodecVector> vectors = load_vectors();
    ASSERT_GE(vectors.size(), 15u);
    for (const CodecVector& cv : vectors) {
        const char* out = TAVO::base64_decode(cv.base64.c_str());
        ASSERT_NE(out, nullptr);
        // Binary vectors may hold zero bytes: compare the whole decoded length.
        EXPECT_EQ(memcmp(out, cv.bytes.data(), cv.bytes.size()), 0) << cv.base64;
        if (cv.bytes.find('\0') == std::string::npos) {
            EXPECT_EQ(std::string(out), cv.bytes) << cv.base64;
        }
    }
    EXPECT_STREQ(TAVO::base64_decode("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
    EXPECT_EQ(TAVO::base64_decode(nullptr), nullptr);
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet)
{
    // Line breaks as `base64` wraps them, and bytes from 128 up.
    std::string wrapped = read_file(CORVANE_SOURCE_DIR "/tests/data/wrapped.b64");
    std::string bin = read_file(CORVANE_SOURCE_DIR "/tests/data/wrapped.bin");
    ASSERT_EQ(bin.size(), 3000u);
    ASSERT_NE(wrapped.find('\n'), std::string::npos);
    const char* out = TAVO::base64_decode(wrapped.c_str());
    EXPECT_EQ(memcmp(out, bin.data(), bin.size()), 0);
    EXPECT_STREQ(TAVO::base64_decode("dX\nNl\xc3\xa9" "cj\r\npw\t dw=="), "user:pw");
    // An incomplete last group is dropped.
    EXPECT_STREQ(TAVO::base64_decode("Zm9vYm"), "foo");
}

TEST(Base64, LongInputStopsInsideTheBuffer)
{
    // 12000 characters would decode to 9000 bytes; output stops after 8190
    // bytes and the terminator still lies inside the 8192-byte result.
    std::string many(12000, 'Q'); // "QQQQ" -> 0x41 0x04 0x10
    const char* out = TAVO::base64_decode(many.c_str());
    EXPECT_EQ(strlen(out), 8190u);
}

TEST(Base64, ResultIsPerThread)
{
    const char* mine = TAVO::base64_decode("Zm9v");
    std::thread t([] { TAVO::base64_decode("YmFy"); });
    t.join();
    EXPECT_STREQ(mine, "foo");
}

TEST(Hex, DumpMatchesXxd)
{
    for (const CodecVector& cv : load_vectors()) {
        EXPECT_EQ(std::string(TAVO::buff(cv.bytes.data(), static_cast<unsigned int>(cv.bytes.size()))),
                  cv.hex);
    }
    std::string big(300, '\x5a');
    EXPECT_EQ(strlen(TAVO::buff(big.data(), 300)), 512u); // at most 256 bytes
}

TEST(Hex, ParseRoundTripsAndRejects)
{
    for (const CodecVector& cv : load_vectors()) {
        std::vector<unsigned char> out(cv.bytes.size() + 1, 0xee);
        ASSERT_EQ(TAVO::buff(cv.hex.c_str(), static_cast<unsigned int>(cv.hex.size()), out.data(),
                             static_cast<unsigned int>(cv.bytes.size())),
                  0);
        EXPECT_EQ(memcmp(out.data(), cv.bytes.data(), cv.bytes.size()), 0);
        EXPECT_EQ(out[cv.bytes.size()], 0xee); // nothing past len/2 bytes
    }
    unsigned char d[4] = {0, 0, 0, 0};
    ASSERT_EQ(TAVO::buff("AbCd", 4, d, sizeof d), 0);
    EXPECT_EQ(d[0], 0xab);
    EXPECT_EQ(d[1], 0xcd);
    EXPECT_EQ(TAVO::buff("12g4", 4, d, sizeof d), -1);
    // An odd count fills a high nibble of one more byte.
    unsigned char odd[2] = {0, 0x77};
    ASSERT_EQ(TAVO::buff("abc", 3, odd, 2), 0);
    EXPECT_EQ(odd[0], 0xab);
    EXPECT_EQ(odd[1], 0xc0);
}

TEST(Hex, ParseRespectsTheDestinationSize)
{
    // Three digits need two bytes: a one-byte destination is refused and
    // left untouched (no write past it).
    unsigned char dst[2] = {0x11, 0x22};
    EXPECT_EQ(TAVO::buff("abc", 3, dst, 1), -1);
    EXPECT_EQ(dst[0], 0x11);
    EXPECT_EQ(dst[1], 0x22);
    EXPECT_EQ(TAVO::buff("abcd", 4, dst, 1), -1);
    EXPECT_EQ(TAVO::buff("", 0, nullptr, 0), 0);
}

TEST(Str2Argv, SplitsWordsAndQuotes)
{
    EXPECT_EQ(split("a 'b c' #d"), (std::vector<std::string>{"a", "b c", "#d"}));
    EXPECT_EQ(split("a 'b c'#d"), (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(split("#comment here"), std::vector<std::string>{});
    EXPECT_EQ(split(" \t\r\n\v\f one\ttwo\n"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(split("x \"it's\" 'say \"hi\"'"),
              (std::vector<std::string>{"x", "it's", "say \"hi\""}));
    EXPECT_EQ(split("a b#c"), (std::vector<std::string>{"a", "b#c"}));
    // An unterminated quote is not a word and ends the scan.
    EXPECT_EQ(split("a 'b c d"), std::vector<std::string>{"a"});
    EXPECT_EQ(split("''"), std::vector<std::string>{""});
    EXPECT_EQ(split(""), std::vector<std::string>{});
}

TEST(Str2Argv, LongWordsAndNull)
{
    std::string longword(5000, 'w');
    std::string line = "k " + longword + " '" + longword + " x'";
    std::vector<std::string> words = split(line.c_str());
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], longword);
    EXPECT_EQ(words[2], longword + " x");
    int argc = 9;
    char** argv = reinterpret_cast<char**>(&argc);
    EXPECT_EQ(TAVO::str2argv(nullptr, argc, argv), -1);
    EXPECT_EQ(argc, 0);
}

TEST(BoundedFormat, CutTextIsAFailure)
{
    char buf[4];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(TAVO::snprintf(buf, sizeof buf, "%s", "0123456789"), -1);
    EXPECT_STREQ(buf, "012");
    // Exactly the buffer size: the last character was cut.
    EXPECT_EQ(TAVO::snprintf(buf, sizeof buf, "%s", "abcd"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(TAVO::snprintf(buf, sizeof buf, "%d", 123), 3);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(call_vsnprintf(buf, sizeof buf, "%c", 'z'), 1);
    EXPECT_EQ(call_vsnprintf(buf, sizeof buf, "", 0), 0);
    EXPECT_STREQ(buf, "");
    // Size 0 writes nothing at all.
    char guard = 'g';
    EXPECT_EQ(TAVO::snprintf(&guard, 0, "%s", ""), -1);
    EXPECT_EQ(guard, 'g');
}

TEST(Misc, ValidTransmissionGroupSizes)
{
    for (unsigned int t = 0; t <= 300; ++t) {
        bool pow2 = t >= 2 && t <= 128 && (t & (t - 1)) == 0;
        EXPECT_EQ(TAVO::valid_tgsz(t, 0), pow2 ? 1 : 0) << t;
    }
    EXPECT_EQ(TAVO::valid_tgsz(16, 17), 1);
    EXPECT_EQ(TAVO::valid_tgsz(16, 16), 0);
    EXPECT_EQ(TAVO::valid_tgsz(16, 3), 0);
}

TEST(Misc, InetNtoaAndUname)
{
    EXPECT_STREQ(TAVO::inet_ntoa(0x0a0b0c0d), "10.11.12.13");
    EXPECT_STREQ(TAVO::inet_ntoa(0xffffffff), "255.255.255.255");
    EXPECT_STREQ(TAVO::inet_ntoa(0), "0.0.0.0");
    struct utsname u;
    ASSERT_EQ(TAVO::uname(&u), 0);
    EXPECT_STREQ(u.sysname, "Linux");
    EXPECT_GT(strlen(u.machine), 0u);
    EXPECT_EQ(TAVO::uname(nullptr), -1);
}

TEST(Random, StaysInRangeAndMoves)
{
    std::set<int> seen;
    int prev = TAVO::random();
    for (int i = 0; i < 100000; ++i) {
        int r = TAVO::random();
        ASSERT_GE(r, 1);
        ASSERT_LE(r, 2147483646);
        ASSERT_NE(r, prev); // a locked generator repeats itself
        prev = r;
        if (i < 1000)
            seen.insert(r);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, FollowsTheMinimalStandardRecurrence)
{
    // Every output is 16807 times the previous one modulo 2^31 - 1.
    for (int i = 0; i < 1000; ++i) {
        long long a = TAVO::random();
        long long b = TAVO::random();
        ASSERT_EQ(b, (a * 16807) % 2147483647LL);
    }
}
