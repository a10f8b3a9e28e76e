// Socket wrappers: thin IPv4 classes over POSIX sockets (TCP listen, connected
// and outgoing sockets, UDP sending and receiving sockets).
#ifndef TAVOSOCK_H
#define TAVOSOCK_H

#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

// Owns one socket handle; (unsigned int)-1 while no socket is open.
// Every failing call records ESOCK with "word: errno" for the calling thread
// and returns -1; errno is left as the failing call set it, so callers may
// still read sock_errno(). Destroying the object does not close the socket:
// its owner calls close() first. Addresses and ports are in host byte order.
class TAVOSock {
public:
    enum : unsigned int { NO_HANDLE = ~0u };

    TAVOSock() : m_handle(NO_HANDLE) {}

    int open(int domain, int type, int protocol);
    // Closes the socket and forgets its handle (Linux reuses numbers at once).
    int close();
    unsigned int handle() const { return m_handle; }
    void handle(unsigned int hndl) { m_handle = hndl; }
    int fd() const { return static_cast<int>(m_handle); }

    int getopt(int level, int optname, void* optval, int* optlen);
    int setopt(int level, int optname, const void* optval, int optlen);
    int sockname(unsigned int& addr, unsigned short& port);
    int peername(unsigned int& addr, unsigned short& port);
    int sndbuf(int sz);
    int rcvbuf(int sz);
    int sndbuf();
    int rcvbuf();
    int non_block();

    // "s: errno" in a buffer of 256 characters private to the calling thread;
    // valid until that thread's next call.
    static const char* errmsg(const char* s);
    static const char* errmsg(const char* s, int err);
    static int sock_errno();

protected:
    // Records ESOCK with "word: errno" (errno read first and restored after),
    // returns -1.
    static int fail(const char* word);
    // Sets a buffer size option, falling back to 65536 and 32768.
    int set_buf_fallback(int optname, int sz);
    // Waits for `events` (poll bits) for at most tv (null: no wait limit):
    // 1 ready, 0 time ran out, -1 with errno set.
    int wait_ready(short events, const timeval* tv);
    // Writes all of iov (modified in place) with MSG_NOSIGNAL. Returns the
    // byte count, or -1: `word` and errno when nothing could be written,
    // EOP "<word> short write" when the stream stopped part way.
    int send_all(struct iovec* iov, int iovcnt, int flags, const char* word);
    // IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP for group addr on iface.
    int membership(int opt, unsigned int addr, unsigned int iface);
    // Joins (add) or leaves group addr on iface: from any source when src is
    // 0, else from src only (IP_ADD_/IP_DROP_SOURCE_MEMBERSHIP).
    int src_membership(bool add, unsigned int addr, unsigned int iface, unsigned int src);
    // recv/recvmsg result mapping: the connection-loss errors become 0.
    int recv_result(ssize_t n, const char* who, const char* word);

    unsigned int m_handle;
};

// A listening TCP socket.
class TAVOAcceptSock : public TAVOSock {
public:
    int open(unsigned short port, unsigned int iface, int backlog);
    // The new connection's handle (non-blocking), or -1 ("accept").
    int accept(unsigned int& addr, unsigned short& port);
};

// A connected TCP socket, usually adopted with handle(h) after accept.
// Sends use MSG_NOSIGNAL: a dead peer yields -1, never SIGPIPE.
class TAVOConnSock : public TAVOSock {
public:
    TAVOConnSock();
    virtual ~TAVOConnSock();

    int send(const void* buf, int len, int flags);
    // The formatted and taped messages and sendv go out whole: a short write
    // is continued until every byte is written or the send fails.
    int sendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int sendt(const char* format, ...);
    int sendv(const struct iovec* iov, int iovcnt);
    // One gathering write of what the socket takes now, never waiting:
    // the bytes written (0 when it would block), or -1 with errno kept.
    int send_some(const struct iovec* iov, int iovcnt);
    // 0 at end of stream and when the connection was lost.
    int recv(void* buf, int len, int flags);
    int recvv(const struct iovec* iov, int iovcnt);
    int tcpnodelay(int on);
};

// An outgoing TCP socket; open() starts a non-blocking connect.
class TAVOConnectorSock : public TAVOSock {
public:
    TAVOConnectorSock();
    virtual ~TAVOConnectorSock();

    int open(unsigned int addr, unsigned short port);
    int send(const void* buf, int len, int flags);
    int recv(void* buf, int len, int flags);
    int sendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // With tv: wait at most tv for the socket to be ready (-2 when the time
    // runs out, no error set); a null tv goes straight to send / recv.
    int blocking_send(const void* buf, int len, const timeval* tv, int flags);
    int blocking_recv(void* buf, int len, const timeval* tv, int flags);
};

// A UDP sending socket with multicast options (stays blocking).
class TAVOUSrcSock : public TAVOSock {
public:
    TAVOUSrcSock();
    virtual ~TAVOUSrcSock();

    int open(unsigned short port, unsigned int sndbufsz);
    int sendto(unsigned int dst, unsigned int dport, const void* buf, int len, int flags);
    int recvfrom(unsigned int& addr, unsigned short& port, void* buf, int len, int flags);
    int blocking_recvfrom(unsigned int& addr, unsigned short& port, void* buf, int len,
                          const timeval* tv, int flags);
    int ttl(unsigned char ttl);
    int iface(unsigned int addr);
};

// A non-blocking UDP receiving socket with group membership. It hears only
// the groups it joined (IP_MULTICAST_ALL off).
class TAVOURcvSock : public TAVOSock {
public:
    TAVOURcvSock();
    virtual ~TAVOURcvSock();

    int open(unsigned short port, unsigned int rcvbufsz);
    int recvfrom(unsigned int& addr, unsigned short& port, void* buf, int len, int flags);
    // src 0 joins the group from any source, else from src only.
    int add_group(unsigned int addr, unsigned int iface, unsigned int src = 0);
    int drop_group(unsigned int addr, unsigned int iface, unsigned int src = 0);
};

#endif
