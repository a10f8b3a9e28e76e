// TAVOCfgStrm: the line source a configuration is read from, and the local file source.
#ifndef CFGSTRM_H
#define CFGSTRM_H

#include <cstdio>

// Base of the configuration sources. A source is opened once, then read
// line by line with strm_gets. A null from strm_gets means end of input when
// read_failed() is 0; when it is 1 the input broke off (time-out, transfer
// error, connection lost) and the calling thread's framework error names the
// cause. A source that failed stays failed: later reads return null.
class TAVOCfgStrm {
public:
    explicit TAVOCfgStrm(const char* url);
    virtual ~TAVOCfgStrm();

    virtual int open();
    virtual char* strm_gets(char* str, int size);
    virtual int strm_read(void* buf, unsigned int nbytes);

    const char* url() const { return m_url; }
    int read_failed() const { return m_read_failed; }

    // Longest wait of one network read in milliseconds (10000 by default).
    // Tests shorten it so that a silent server is detected quickly.
    static unsigned int read_wait_ms() { return s_read_wait_ms; }
    static void read_wait_ms(unsigned int msec) { s_read_wait_ms = msec; }

protected:
    // Records ECONF with the formatted text and marks the input as broken.
    void read_failure(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char m_url[256];
    int m_read_failed;

private:
    static unsigned int s_read_wait_ms;
};

// A network source that receives its input in chunks (a TCP segment, a TFTP
// block) and hands it out line by line. refill_buffer() points m_fp at the
// next chunk and sets m_buff_len to its length; it returns -1 on a failure
// (with read_failure), and sets m_eof when no input follows.
class TAVOCfgChunkStrm : public TAVOCfgStrm {
public:
    explicit TAVOCfgChunkStrm(const char* url) : TAVOCfgStrm(url), m_buff_len(0), m_fp(nullptr), m_eof(0) {}

    // The next line with its '\n' (cut at size - 1 bytes); null at the end of
    // input and after a failure. A line a failure broke off is never handed
    // out: it may be cut.
    char* strm_gets(char* str, int size) override;

protected:
    virtual int refill_buffer() = 0;

    int m_buff_len;  // bytes left at m_fp
    char* m_fp;
    int m_eof;       // the last chunk has arrived
};

// A local file, named plainly or with the prefix "file://".
class TAVOCfgFileStrm : public TAVOCfgStrm {
public:
    explicit TAVOCfgFileStrm(const char* url);
    ~TAVOCfgFileStrm() override;

    int open() override;
    char* strm_gets(char* str, int size) override;
    int strm_read(void* buf, unsigned int nbytes) override;

private:
    FILE* m_fptr;
};

// The parts of a network URL "SCHEME://HOST[:PORT]/PATH".
struct tavo_cfg_url_t {
    char host[256];       // HOST as written (for the HTTP Host header)
    unsigned int addr;    // HOST resolved, host byte order
    unsigned short port;  // PORT, or the scheme's default
    char path[257];       // PATH with its leading "/"
};

// Splits and resolves a URL that starts with `prefix` ("http://", "tftp://").
// 0, or -1 with ECONF "malformed URL" / "could not resolve %s".
int tavo_cfg_parse_url(const char* url, const char* prefix, unsigned short default_port,
                       tavo_cfg_url_t& out);

#endif
