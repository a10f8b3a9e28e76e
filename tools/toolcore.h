// Shared pieces of the command-line tools: argument checks, engine start-up, message pattern, clocks.
#ifndef CORVANE_TOOLCORE_H
#define CORVANE_TOOLCORE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane_tools {

// Exit statuses shared by the tools.
enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// Prints "PROG: TEXT" and a pointer to --help on standard error and exits
// with status 2.
[[noreturn]] void usage_error(const char* prog, const std::string& text);

// Argument checks. Each returns false with `why` set; the tools turn that
// into a usage error.
bool parse_group(const char* text, uint32_t& grp, std::string& why);   // multicast IPv4, host order
bool parse_iface(const char* text, uint32_t& addr, std::string& why);  // dotted IPv4, host order
bool parse_port(const char* text, bool allow_zero, uint16_t& port, std::string& why);
bool parse_count(const char* text, uint64_t lo, uint64_t hi, uint64_t& value, std::string& why);
// "name=value" of -P.
bool parse_assignment(const char* text, std::pair<std::string, std::string>& kv, std::string& why);

// How the tools configure and start the engine.
struct EngineSetup {
    std::string conffile;                                     // -c
    std::vector<std::pair<std::string, std::string>> params;  // -P, in order
    bool udp = false;                                         // UDP encapsulation
    uint16_t ucast_port = 0, mcast_port = 0;                  // 0: the engine's defaults
    bool verbose = false;                                     // operational log to standard error
};

// The addressing and engine options pgmsend and pgmrecv share.
struct CommonOptions {
    uint32_t grp = 0xEFC00001;  // 239.192.0.1
    uint16_t dport = 7500, sport = 0;
    uint32_t iface = 0;
    EngineSetup setup;
};

// getopt_long codes of the shared long options without a short form; a
// tool's own such codes start at OPT_TOOL_FIRST.
enum { OPT_UCAST_PORT = 256, OPT_MCAST_PORT, OPT_TOOL_FIRST };

// Handles getopt_long's result c when the tool did not: the shared options
// -g -p -s -i -u -P -c -v and --ucast-port/--mcast-port (which imply UDP).
// False with `why` set for a bad value; a missing value or an unknown option
// is a usage error of prog.
bool common_option(const char* prog, int c, char** argv, CommonOptions& o, std::string& why);

// Reads the configuration file, applies -P and the UDP settings as engine
// defaults and starts the engine. 0, or -1 with `why` set.
int start_engine(const EngineSetup& setup, std::string& why);
// One pass of the engine loop waiting at most `ms` milliseconds.
void pass(int ms);

// SIGINT and SIGTERM ask the tool to finish: they set the flag that
// stop_requested() reads.
void catch_stop_signals();
bool stop_requested();

// The generated message pattern: message i starts with i (4 bytes, network
// order), every other byte depends on i and its position, so a misplaced,
// truncated or corrupted message is recognised.
void fill_msg(uint32_t i, unsigned char* p, size_t len);
// 0 and the index, or -1 when the bytes are not a generated message of `len`.
int check_msg(const unsigned char* p, size_t len, size_t want_len, uint32_t& index);

uint64_t now_us();
double cpu_seconds();  // user + system time of this process
long sleeps();         // times this process slept waiting (voluntary context switches)

// A progress line rewritten in place on a terminal; silent otherwise.
class Progress {
public:
    explicit Progress(bool enabled);
    // Redraws at most every 250 ms (or always with force).
    void update(const char* what, uint64_t msgs, uint64_t bytes, bool force = false);
    void finish();

private:
    bool m_enabled;
    uint64_t m_start, m_last;
    bool m_drawn;
};

// Moves this process into a new network namespace holding `lo` and a veth
// pair (10.200.0.1/24 on v0 with the multicast route), so nothing sent
// leaves the machine. 0, or -1 with `why` set (needs root).
int enter_private_netns(std::string& why);

} // namespace corvane_tools

#endif
