// TunnelStream: splits a tunnel's TCP byte stream into IPv4 datagrams and checks each before it is re-injected.
#ifndef CORVANE_TUNLSTRM_H
#define CORVANE_TUNLSTRM_H

#include <stddef.h>

#include <string>
#include <vector>

namespace corvane_tools {

// Datagrams follow one another on the stream with no framing of their own:
// each one's IPv4 total length delimits it. A datagram whose length can be
// trusted (version 4, header length at least 5 words, total length not below
// the header) keeps the framing even when its content is refused; one whose
// length cannot be trusted breaks the stream, which must then be closed.
class TunnelStream {
public:
    enum Event { NEED_MORE, DATAGRAM, DROPPED, BROKEN };

    TunnelStream();

    // Reading: up to space() bytes go to tail(), then commit(n).
    unsigned char* tail();
    size_t space();
    void commit(size_t n);

    // The next event from the bytes buffered so far. DATAGRAM: dg and len
    // give a datagram to re-inject (valid until the next call). DROPPED: a
    // datagram was refused and skipped. DROPPED and BROKEN set why().
    Event next(const unsigned char*& dg, size_t& len);
    const std::string& why() const { return m_why; }

private:
    // Refusal reason for a complete datagram, or null when it may go out.
    const char* refuse(const unsigned char* p, size_t len);

    std::vector<unsigned char> m_buf;
    size_t m_start;  // first unconsumed byte
    size_t m_end;    // one past the last buffered byte
    bool m_broken;
    std::string m_why;
};

} // namespace corvane_tools

#endif
