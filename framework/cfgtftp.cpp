// TAVOCfgTFTPStrm: read request, DATA/ACK lock-step and error handling of the TFTP configuration source.
#include "cfgtftp.h"

#include <cstring>
#include <ctime>
#include <string>

#include "tavo.h"
#include "tavodbug.h"

namespace {

enum { OP_RRQ = 1, OP_DATA = 3, OP_ACK = 4, OP_ERROR = 5 };
enum { ERR_UNKNOWN_TID = 5 };

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int get16(const char* p)
{
    return (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
}

void put16(char* p, int v)
{
    p[0] = static_cast<char>((v >> 8) & 0xff);
    p[1] = static_cast<char>(v & 0xff);
}

int fail_with_current()
{
    std::string why = TAVO::instance()->errmsg();
    TAVO::instance()->errmsg(TAVO::ECONF, why.c_str());
    return -1;
}

// The text of an ERROR packet, ended at the datagram's end even when the
// server left out the terminating zero.
std::string error_text(const char* dgram, int len)
{
    const char* s = dgram + 4;
    size_t n = 0;
    while (static_cast<int>(n) < len - 4 && s[n])
        ++n;
    return std::string(s, n);
}

} // namespace

TAVOCfgTFTPStrm::TAVOCfgTFTPStrm(const char* url)
    : TAVOCfgChunkStrm(url), m_addr(0), m_port(0), m_next_blk(1), m_last_blk(1)
{
    TAVO_TRACE(0x1, "#a#Cob#con %s %p\n", "TAVOCfgTFTPStrm", static_cast<void*>(this));
}

TAVOCfgTFTPStrm::~TAVOCfgTFTPStrm()
{
    m_sock.close();
    TAVO_TRACE(0x1, "#a#Cob#des %s %p\n", "TAVOCfgTFTPStrm", static_cast<void*>(this));
}

int TAVOCfgTFTPStrm::send_rrq(const char* file, const char* mode)
{
    char pkt[1100];
    size_t flen = std::strlen(file);
    size_t mlen = std::strlen(mode);
    if (flen > 1021 || 2 + flen + 1 + mlen + 1 > sizeof pkt) {
        TAVO::instance()->errmsg(TAVO::ECONF, "TFTP file name too long");
        return -1;
    }
    put16(pkt, OP_RRQ);
    std::memcpy(pkt + 2, file, flen + 1);
    std::memcpy(pkt + 2 + flen + 1, mode, mlen + 1);
    int len = static_cast<int>(2 + flen + 1 + mlen + 1);
    TAVO_TRACE(0x4, " TFTP send RRQ %s.%d %s %s\n", TAVO::inet_ntoa(m_addr),
               static_cast<int>(m_port), file, mode);
    if (m_sock.sendto(m_addr, m_port, pkt, len, 0) < 0)
        return fail_with_current();
    return 0;
}

int TAVOCfgTFTPStrm::send_ack(int blk)
{
    char pkt[4];
    put16(pkt, OP_ACK);
    put16(pkt + 2, blk);
    TAVO_TRACE(0x4, " TFTP send ACK %s.%d %d\n", TAVO::inet_ntoa(m_addr), static_cast<int>(m_port),
               blk);
    return m_sock.sendto(m_addr, m_port, pkt, 4, 0) < 0 ? -1 : 0;
}

void TAVOCfgTFTPStrm::send_error(unsigned int addr, unsigned short port, int code, const char* text)
{
    char pkt[64];
    size_t tlen = std::strlen(text);
    if (tlen > sizeof pkt - 5)
        tlen = sizeof pkt - 5;
    put16(pkt, OP_ERROR);
    put16(pkt + 2, code);
    std::memcpy(pkt + 4, text, tlen);
    pkt[4 + tlen] = '\0';
    m_sock.sendto(addr, port, pkt, static_cast<int>(5 + tlen), 0);
}

int TAVOCfgTFTPStrm::wait_datagram(char* dgram, int size, unsigned int& addr,
                                   unsigned short& port, unsigned int msec)
{
    timeval tv;
    tv.tv_sec = msec / 1000;
    tv.tv_usec = (msec % 1000) * 1000;
    int n = m_sock.blocking_recvfrom(addr, port, dgram, size, &tv, 0);
    if (n >= 4)
        TAVO_TRACE(0x4, " TFTP @c recvfrom %s.%d %d %d %d/%d\n", TAVO::inet_ntoa(addr),
                   static_cast<int>(port), get16(dgram), get16(dgram + 2), n - 4, n);
    return n;
}

int TAVOCfgTFTPStrm::accept_block(int blk, const char* data, int len)
{
    send_ack(blk);
    if (blk != m_next_blk)
        return 0;  // a repeat of the last block: acknowledged again, not delivered twice
    std::memcpy(m_buff, data, static_cast<size_t>(len));
    m_buff_len = len;
    m_fp = m_buff;
    m_last_blk = blk;
    ++m_next_blk;
    if (len < BLOCK_SIZE)
        m_eof = 1;
    return 1;
}

int TAVOCfgTFTPStrm::open()
{
    tavo_cfg_url_t u;
    if (tavo_cfg_parse_url(m_url, "tftp://", 69, u) < 0)
        return -1;
    m_addr = u.addr;
    m_port = u.port;
    const char* file = u.path + 1;
    TAVO_TRACE(0x4, "CfgTFTPStrm: %s %d [%s]\n", u.host, static_cast<int>(u.port), u.path);
    if (m_sock.open(0, 65000) < 0)
        return fail_with_current();

    for (int i = 0;; ++i) {
        if (i >= OPEN_TRIES) {
            TAVO::instance()->errmsg(TAVO::ECONF, "no response from TFTP server");
            return -1;
        }
        if (send_rrq(file, "octet") < 0)
            return -1;
        char dgram[520];
        unsigned int addr = 0;
        unsigned short port = 0;
        int n = wait_datagram(dgram, sizeof dgram, addr, port, OPEN_WAIT_MS);
        if (n == -2)
            continue;
        if (n < 0)
            return fail_with_current();
        if (addr != m_addr) {
            TAVO::instance()->errmsgf(TAVO::ECONF, "response address (%s) does not match %x",
                                      TAVO::inet_ntoa(addr), m_addr);
            return -1;
        }
        if (n < 4)
            continue;  // too short to be any TFTP packet
        m_port = port;
        int op = get16(dgram);
        int blk = get16(dgram + 2);
        if (op == OP_DATA) {
            if (blk < m_last_blk || blk > m_next_blk) {
                TAVO::instance()->errmsgf(TAVO::ECONF, "TFTP server returned bad blknum (%d)", blk);
                return -1;
            }
            if (n - 4 > BLOCK_SIZE) {
                TAVO::instance()->errmsgf(TAVO::ECONF, "TFTP server sent %d bytes in a block", n - 4);
                return -1;
            }
            accept_block(blk, dgram + 4, n - 4);
            return 0;
        }
        if (op == OP_ERROR) {
            TAVO::instance()->errmsgf(TAVO::ECONF, "TFTP server returned error (%d: %s)", blk,
                                      error_text(dgram, n).c_str());
            return -1;
        }
        TAVO::instance()->errmsgf(TAVO::ECONF, "TFTP server returned bad opcode (%d)", op);
        return -1;
    }
}

int TAVOCfgTFTPStrm::refill_buffer()
{
    if (m_next_blk > MAX_BLOCK) {
        // The 16-bit block number would wrap to 0: stop rather than guess.
        read_failure("TFTP file longer than %d blocks", MAX_BLOCK);
        return -1;
    }
    long deadline = now_ms() + static_cast<long>(read_wait_ms());
    for (;;) {
        long left = deadline - now_ms();
        if (left <= 0) {
            read_failure("timed out waiting for TFTP block %d", m_next_blk);
            return -1;
        }
        char dgram[520];
        unsigned int addr = 0;
        unsigned short port = 0;
        int n = wait_datagram(dgram, sizeof dgram, addr, port, static_cast<unsigned int>(left));
        if (n == -2) {
            read_failure("timed out waiting for TFTP block %d", m_next_blk);
            return -1;
        }
        if (n < 0) {
            read_failure("%s", TAVO::instance()->errmsg());
            return -1;
        }
        if (addr != m_addr || port != m_port) {
            // Another transfer's packet: it must not disturb this one.
            send_error(addr, port, ERR_UNKNOWN_TID, "Unknown transfer ID");
            continue;
        }
        if (n < 4)
            continue;
        int op = get16(dgram);
        int blk = get16(dgram + 2);
        if (op == OP_ERROR) {
            read_failure("TFTP server returned error (%d: %s)", blk, error_text(dgram, n).c_str());
            return -1;
        }
        if (op != OP_DATA) {
            read_failure("TFTP server returned bad opcode (%d)", op);
            return -1;
        }
        if (blk < m_last_blk)
            continue;  // an old duplicate, long acknowledged
        if (blk > m_next_blk) {
            read_failure("TFTP server returned bad blknum (%d)", blk);
            return -1;
        }
        if (n - 4 > BLOCK_SIZE) {
            read_failure("TFTP server sent %d bytes in a block", n - 4);
            return -1;
        }
        if (accept_block(blk, dgram + 4, n - 4))
            return 1;
    }
}
