// TAVOCfgTFTPStrm: a configuration fetched with a TFTP read request in octet mode.
#ifndef CFGTFTP_H
#define CFGTFTP_H

#include "cfgstrm.h"
#include "tavosock.h"

// Lock-step TFTP client (RFC 1350): open() sends the read request (11 tries,
// one per second) and takes block 1; strm_gets acknowledges and takes the
// following blocks. The transfer ends with a block shorter than 512 bytes.
// A time-out, an ERROR packet, an unexpected opcode or block number, or a
// file beyond 65535 blocks is a read failure. Datagrams from another address
// or port are answered with "Unknown transfer ID" and otherwise ignored.
class TAVOCfgTFTPStrm : public TAVOCfgChunkStrm {
public:
    enum { BLOCK_SIZE = 512, MAX_BLOCK = 65535, OPEN_TRIES = 11, OPEN_WAIT_MS = 1000 };

    explicit TAVOCfgTFTPStrm(const char* url);
    ~TAVOCfgTFTPStrm() override;

    int open() override;

private:
    int send_rrq(const char* file, const char* mode);
    int send_ack(int blk);
    void send_error(unsigned int addr, unsigned short port, int code, const char* text);
    // Waits at most msec for a datagram: its length, -2 on time-out, -1 on failure.
    int wait_datagram(char* dgram, int size, unsigned int& addr, unsigned short& port,
                      unsigned int msec);
    // Acknowledges a DATA block and stores it when it is the next one (1),
    // else 0 (a repeat of the last block).
    int accept_block(int blk, const char* data, int len);
    int refill_buffer() override;

    TAVOUSrcSock m_sock;
    char m_buff[520];
    unsigned int m_addr;
    unsigned short m_port;
    int m_next_blk;
    int m_last_blk;
};

#endif
