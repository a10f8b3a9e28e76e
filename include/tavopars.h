// TAVOParser (words of a configuration source) and TAVOConfParser (the framework's common keywords).
#ifndef TAVOPARS_H
#define TAVOPARS_H

#include <cstddef>
#include <functional>

class TAVOCfgStrm;

// Reads a configuration as a stream of words. A word is a run of characters
// up to a space, tab, carriage return or line feed, or a double-quoted text
// (quotes kept) that may hold spaces and "#"; a "#" where a word starts
// comments out the rest of its line. Lines are at most 1023 characters: a
// longer one stops the reading with EPARSE rather than splitting a word.
// The parser owns its stream and deletes it.
class TAVOParser {
public:
    TAVOParser();
    virtual ~TAVOParser();

    // Opens "http://..." and "tftp://..." URLs or a local file (optionally
    // "file://..."). 0, or -1 with the framework error set.
    int open(const char* file);
    // The next word, valid until the next call; null at end of input and
    // after a failure (see failed()).
    char* next_word();
    int lineno() const { return m_lineno; }
    // 1 when reading stopped because the source broke off (ECONF, naming the
    // source) or a line was too long (EPARSE). The error is already set, so
    // a keyword loop returns -1 without a message of its own.
    int failed() const { return m_failed; }
    // The name or URL the parser was opened on ("" before open).
    const char* source() const;

    // The keyword loop of a configuration: hands each word read where a
    // keyword stands to handle, which returns its handler's result (0, -1
    // for a syntax error or an unknown keyword, -2 with the error already
    // set). 0 at end of input; -1 on the first error, a syntax error being
    // reported with its line (EPARSE).
    int parse_keywords(const std::function<int(const char* word)>& handle);

    // 1 when str has at least two characters, the first and last being '"'.
    static int is_quoted(const char* str);

private:
    TAVOParser(const TAVOParser&) = delete;
    TAVOParser& operator=(const TAVOParser&) = delete;

    // Reads the next line into m_buf: 1, 0 at end of input, -1 on failure.
    int read_line();

    TAVOCfgStrm* m_strm;
    char m_buf[1024];
    char* m_ptr;     // read position in m_buf; null when a new line is needed
    int m_lineno;
    int m_failed;
};

// Loads a module named by the `module` keyword; reads the module's block
// from p up to and including its closing "}". Returns 0, -1 (syntax error)
// or -2 (error already set).
typedef int (*tavo_modload_fn)(const char* name, const char* file, TAVOParser& p);

// One `module` keyword as read from the configuration.
struct tavo_conf_module_t {
    char name[256];
    char file[256];
    int lineno;  // line of the opening "{"
};

// One keyword of a configuration and its handler (called positioned after
// the keyword; results as for TAVOConfParser's handlers).
struct tavo_conf_keyword_t {
    const char* name;
    std::function<int(TAVOParser&)> handler;
};

// The framework's common keywords. Handlers are called positioned after
// their keyword and return 0, -1 (syntax error: the caller reports the line)
// or -2 (failure, error already set).
class TAVOConfParser {
public:
    // Character sets of quoted values.
    enum { SET_FILENAME = 0, SET_USERNAME = 1, SET_PASSWORD = 2 };

    // The keyword loop: 0 at end of input, -1 on the first error.
    static int parse(TAVOParser& p);
    // The same loop with a user's own keywords (n of them), looked up before
    // the common ones: a keyword of both takes the user's handler.
    static int parse(TAVOParser& p, const tavo_conf_keyword_t* own, size_t n);

    static int logfile_parse(TAVOParser& p);
    static int logrotate_parse(TAVOParser& p);
    static int module_parse(TAVOParser& p);
    static int monitor_auth_parse(TAVOParser& p);
    static int monitor_iface_parse(TAVOParser& p);
    static int monitor_port_parse(TAVOParser& p);
    static int effective_uname_parse(TAVOParser& p);
    static int effective_gname_parse(TAVOParser& p);

    // Value scanners shared with other keyword loops; each returns 0 or -1.
    // A quoted word's inner text, scanned up to the first character outside
    // the set; at least one character must match and the match must fit in
    // out (outsz - 1 characters), else -1.
    static int scan_quoted(const char* word, int set, char* out, size_t outsz);
    // A decimal integer (optional sign) filling the whole word, within [lo, hi].
    static int scan_int(const char* word, long lo, long hi, long& value);
    // A dotted IPv4 address other than 255.255.255.255, in host order.
    static int scan_iface(const char* word, unsigned int& addr);
    // A module NAME: letters, digits and underscores only, 1..255 characters.
    static int scan_module_name(const char* word, char* out, size_t outsz);

    // Where `module` keywords go: each module's name and file are recorded
    // (module_count/module_at), then the installed loader, or by default
    // TAVO::modload, loads it and reads its block.
    static void module_loader(tavo_modload_fn fn);
    static int module_count();
    static const tavo_conf_module_t* module_at(int i);
    static void clear_modules();

    // A `logrotate` value read while no log file was open yet; it is applied
    // when `logfile` opens the file. -1 when none is pending.
    static long pending_logrotate();
};

#endif
