// TAVOCfgHTTPStrm: a configuration fetched with HTTP/1.0 GET, following redirects.
#ifndef CFGHTTP_H
#define CFGHTTP_H

#include "cfgstrm.h"
#include "tavosock.h"

// Fields of the last response head. Texts are cut at 80 characters, except
// the Location, which holds a whole URL.
struct tavo_cfg_http_response_info_t {
    char http_ver[81];
    int code;
    char phrase[81];
    char content_type[81];
    int content_length;  // -1 when the head has none
    char content_encoding[81];
    char date[81];
    char expires[81];
    char last_modified[81];
    char location[257];
    char server[81];
};

// Synchronous: open() connects, sends the request and reads the head (each
// wait bounded); strm_gets reads the body until the server closes. A body
// shorter than its Content-Length, a lost connection or a time-out is a read
// failure, never an end of input.
class TAVOCfgHTTPStrm : public TAVOCfgChunkStrm {
public:
    enum { MAX_REDIRECTS = 10 };

    explicit TAVOCfgHTTPStrm(const char* url);
    ~TAVOCfgHTTPStrm() override;

    int open() override;

    const tavo_cfg_http_response_info_t& info() const { return m_info; }

    // Resolves a Location value against base (an "http://" URL) into out.
    // 0, or -1 when the target is not a usable http URL or does not fit.
    static int resolve_location(const char* base, const char* location, char* out, size_t outsz);

private:
    int send_request();
    int read_head();
    void parse_head_line(char* line);
    // m_eof: the server closed after a complete body.
    int refill_buffer() override;

    TAVOConnectorSock m_sock;
    char m_buff[1500];
    tavo_cfg_http_response_info_t m_info;
    long m_body_len;  // body bytes received so far
};

#endif
