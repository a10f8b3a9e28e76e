/* A peer built on OpenPGM's public API for interoperability tests: sends or receives a verifiable stream. */
/*
 * openpgm_peer send|recv [options]
 *   --iface NAME      interface (default v0)
 *   --group ADDR      multicast group (default 239.1.2.3)
 *   --port N          data-destination port (default 7500)
 *   --count N         messages (default 1000)
 *   --len N           bytes per message, 4 to 65536 (default 1000); longer than one
 *                     packet: received in pieces (OPT_FRAGMENT, at most 16 of them);
 *                     the sender refuses 1401 to 1459, the lengths that may or may not
 *                     need pieces, so that it knows how to align its buffer
 *   --udp PORT        UDP encapsulation, unicast and multicast port both PORT
 *   --nak-ivl MS      NAK back-off, repeat and repair-wait base (receiver; default 50)
 *   --rate BYTES      sender's rate limit in bytes per second (default 2000000, 0 none);
 *                     a message in pieces waits until it fits the limiter's budget of
 *                     about a millisecond, so it needs a rate above ~1000 times its length
 *   --linger MS       sender: time to keep answering NAKs after the last message (default 3000)
 *   --timeout MS      receiver: give up after this long (default 60000)
 *   --loop 0|1        loop multicast back to this host (default 0; 1 runs a sender and
 *                     a receiver in one network namespace)
 *   --sockbuf N       SO_SNDBUF and SO_RCVBUF of its sockets (default: the system's)
 *
 * Message i is i in network order followed by bytes (i * 31 + j * 7) & 0xff.
 * Both roles print "ready 1" once connected; the receiver then prints
 * "received N in_order O corrupt C out_of_order D resets R usecs U cpu S" (microseconds
 * from the first message to the last, CPU seconds of the process), the sender
 * "sent N". Exit status 0 when every message went (or arrived in order).
 */
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <pgm/pgm.h>

#define MAX_LEN 65536
/* Bytes of one ODATA packet's payload, less a margin, when a message is not cut up. */
#define ONE_PACKET 1400

struct opts {
    int send;
    const char* iface;
    const char* group;
    unsigned port, count, len, udp, nak_ivl, rate, linger, timeout, loop, sockbuf;
};

static long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static double cpu_seconds(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

static long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static int parse(int argc, char** argv, struct opts* o)
{
    o->iface = "v0";
    o->group = "239.1.2.3";
    o->port = 7500;
    o->count = 1000;
    o->len = 1000;
    o->udp = 0;
    o->nak_ivl = 50;
    o->rate = 2000000;
    o->linger = 3000;
    o->timeout = 60000;
    o->loop = 0;
    o->sockbuf = 0;
    if (argc < 2 || (strcmp(argv[1], "send") != 0 && strcmp(argv[1], "recv") != 0))
        return -1;
    o->send = strcmp(argv[1], "send") == 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const char* k = argv[i];
        const char* v = argv[i + 1];
        unsigned n = (unsigned)strtoul(v, NULL, 10);
        if (!strcmp(k, "--iface")) o->iface = v;
        else if (!strcmp(k, "--group")) o->group = v;
        else if (!strcmp(k, "--port")) o->port = n;
        else if (!strcmp(k, "--count")) o->count = n;
        else if (!strcmp(k, "--len")) o->len = n;
        else if (!strcmp(k, "--udp")) o->udp = n;
        else if (!strcmp(k, "--nak-ivl")) o->nak_ivl = n;
        else if (!strcmp(k, "--rate")) o->rate = n;
        else if (!strcmp(k, "--linger")) o->linger = n;
        else if (!strcmp(k, "--timeout")) o->timeout = n;
        else if (!strcmp(k, "--loop")) o->loop = n;
        else if (!strcmp(k, "--sockbuf")) o->sockbuf = n;
        else return -1;
    }
    if (o->send && o->len > ONE_PACKET && o->len < 1460)
        return -1;
    return o->len >= 4 && o->len <= MAX_LEN && o->port > 0 ? 0 : -1;
}

static int fail(const char* what, pgm_error_t* err)
{
    printf("error %s: %s\n", what, err && err->message ? err->message : "failed");
    fflush(stdout);
    if (err)
        pgm_error_free(err);
    return 2;
}

static int set_int(pgm_sock_t* sock, int opt, int value)
{
    return pgm_setsockopt(sock, IPPROTO_PGM, opt, &value, sizeof value) ? 0 : -1;
}

/* Socket options of either role, before binding. */
static int configure(pgm_sock_t* sock, const struct opts* o)
{
    /* OpenPGM 5.3 copies each piece of a message with aligned 16-byte stores
     * that follow the source's alignment: pieces whose payload is a multiple
     * of 16 bytes (1408 raw, 1392 in UDP) from a buffer at the right offset from
     * a 16-byte boundary (see run_send) keep the stores aligned; otherwise it crashes. */
    int mtu = o->send && o->len > ONE_PACKET ? (o->udp ? 1480 : 1488) : 1500;
    int ok = set_int(sock, PGM_MTU, mtu) == 0;
    if (o->sockbuf)
        ok = ok && pgm_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &o->sockbuf, sizeof o->sockbuf) &&
             pgm_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &o->sockbuf, sizeof o->sockbuf);
    if (o->udp)
        ok = ok && set_int(sock, PGM_UDP_ENCAP_UCAST_PORT, (int)o->udp) == 0 &&
             set_int(sock, PGM_UDP_ENCAP_MCAST_PORT, (int)o->udp) == 0;
    if (o->send) {
        const int heartbeat[] = {pgm_msecs(100), pgm_msecs(100), pgm_msecs(200), pgm_msecs(400),
                                 pgm_msecs(800), pgm_msecs(1600)};
        ok = ok && set_int(sock, PGM_SEND_ONLY, 1) == 0 && set_int(sock, PGM_TXW_SQNS, 16384) == 0 &&
             (o->rate == 0 || set_int(sock, PGM_TXW_MAX_RTE, (int)o->rate) == 0) &&
             set_int(sock, PGM_AMBIENT_SPM, pgm_msecs(500)) == 0 &&
             pgm_setsockopt(sock, IPPROTO_PGM, PGM_HEARTBEAT_SPM, heartbeat, sizeof heartbeat);
    } else {
        unsigned ivl = o->nak_ivl;
        ok = ok && set_int(sock, PGM_RECV_ONLY, 1) == 0 && set_int(sock, PGM_PASSIVE, 0) == 0 &&
             set_int(sock, PGM_RXW_SQNS, 16384) == 0 && set_int(sock, PGM_PEER_EXPIRY, pgm_secs(300)) == 0 &&
             set_int(sock, PGM_SPMR_EXPIRY, pgm_msecs(250)) == 0 &&
             set_int(sock, PGM_NAK_BO_IVL, pgm_msecs(ivl)) == 0 &&
             set_int(sock, PGM_NAK_RPT_IVL, pgm_msecs(4 * ivl)) == 0 &&
             set_int(sock, PGM_NAK_RDATA_IVL, pgm_msecs(8 * ivl)) == 0 &&
             set_int(sock, PGM_NAK_DATA_RETRIES, 50) == 0 && set_int(sock, PGM_NAK_NCF_RETRIES, 50) == 0;
    }
    return ok ? 0 : -1;
}

static int open_socket(const struct opts* o, pgm_sock_t** out)
{
    pgm_error_t* err = NULL;
    char network[256];
    snprintf(network, sizeof network, "%s;%s", o->iface, o->group);
    struct pgm_addrinfo_t* res = NULL;
    if (!pgm_getaddrinfo(network, NULL, &res, &err))
        return fail("getaddrinfo", err);
    pgm_sock_t* sock = NULL;
    if (!pgm_socket(&sock, AF_INET, SOCK_SEQPACKET, o->udp ? IPPROTO_UDP : IPPROTO_PGM, &err))
        return fail("socket", err);
    if (configure(sock, o) < 0)
        return fail("setsockopt", NULL);
    struct pgm_sockaddr_t addr;
    memset(&addr, 0, sizeof addr);
    addr.sa_port = (uint16_t)o->port;
    addr.sa_addr.sport = (uint16_t)(o->send ? o->port + 1 : 0);
    char seed[64];
    snprintf(seed, sizeof seed, "openpgm-peer-%s-%ld", o->send ? "send" : "recv", (long)now_ms());
    if (!pgm_gsi_create_from_data(&addr.sa_addr.gsi, (const uint8_t*)seed, strlen(seed)))
        return fail("gsi", NULL);
    struct pgm_interface_req_t if_req;
    memset(&if_req, 0, sizeof if_req);
    if_req.ir_interface = res->ai_recv_addrs[0].gsr_interface;
    memcpy(&if_req.ir_address, &res->ai_send_addrs[0].gsr_addr, sizeof(struct sockaddr_in));
    if (!pgm_bind3(sock, &addr, sizeof addr, &if_req, sizeof if_req, &if_req, sizeof if_req, &err))
        return fail("bind", err);
    for (unsigned i = 0; i < res->ai_recv_addrs_len; i++)
        if (!pgm_setsockopt(sock, IPPROTO_PGM, PGM_JOIN_GROUP, &res->ai_recv_addrs[i], sizeof(struct group_req)))
            return fail("join", NULL);
    if (!pgm_setsockopt(sock, IPPROTO_PGM, PGM_SEND_GROUP, &res->ai_send_addrs[0], sizeof(struct group_req)))
        return fail("send group", NULL);
    pgm_freeaddrinfo(res);
    if (set_int(sock, PGM_MULTICAST_LOOP, o->loop ? 1 : 0) < 0 || set_int(sock, PGM_MULTICAST_HOPS, 1) < 0 ||
        set_int(sock, PGM_NOBLOCK, 1) < 0)
        return fail("socket options", NULL);
    if (!pgm_connect(sock, &err))
        return fail("connect", err);
    *out = sock;
    return 0;
}

/* Waits for the socket's descriptors or its next timer, at most max_ms. */
static void wait_sock(pgm_sock_t* sock, int status, int max_ms)
{
    int ms = max_ms;
    if (status == PGM_IO_STATUS_TIMER_PENDING || status == PGM_IO_STATUS_RATE_LIMITED) {
        struct timeval tv;
        socklen_t optlen = sizeof tv;
        int opt = status == PGM_IO_STATUS_TIMER_PENDING ? PGM_TIME_REMAIN : PGM_RATE_REMAIN;
        if (pgm_getsockopt(sock, IPPROTO_PGM, opt, &tv, &optlen)) {
            long t = tv.tv_sec * 1000L + (tv.tv_usec + 999) / 1000;
            if (t < ms)
                ms = (int)t;
        }
    }
    struct pollfd fds[8];
    int n = 8;
    memset(fds, 0, sizeof fds);
    if (pgm_poll_info(sock, fds, &n, POLLIN) < 0)
        n = 0;
    poll(fds, (nfds_t)n, ms);
}

/* Lets the socket handle what arrived (NAKs, SPMRs) and its timers. */
static void service(pgm_sock_t* sock, int max_ms)
{
    char buf[1500];
    for (;;) {
        size_t len = 0;
        pgm_error_t* err = NULL;
        int st = pgm_recv(sock, buf, sizeof buf, 0, &len, &err);
        if (err)
            pgm_error_free(err);
        if (st == PGM_IO_STATUS_NORMAL || st == PGM_IO_STATUS_RESET)
            continue;
        wait_sock(sock, st, max_ms);
        return;
    }
}

static void fill(unsigned i, unsigned char* p, unsigned len)
{
    uint32_t n = htonl(i);
    memcpy(p, &n, 4);
    for (unsigned j = 4; j < len; j++)
        p[j] = (unsigned char)(i * 31u + j * 7u);
}

static int run_send(pgm_sock_t* sock, const struct opts* o)
{
    static unsigned char space[MAX_LEN + 16] __attribute__((aligned(16)));
    /* A piece's payload sits 20 bytes (OPT_FRAGMENT) further into its packet than a whole message's. */
    unsigned char* buf = space + (o->len > ONE_PACKET ? 4 : 0);
    unsigned sent = 0;
    long deadline = now_ms() + o->timeout;
    while (sent < o->count && now_ms() < deadline) {
        fill(sent, buf, o->len);
        int st = pgm_send(sock, buf, o->len, NULL);
        if (st == PGM_IO_STATUS_NORMAL)
            sent++;
        else if (st == PGM_IO_STATUS_RATE_LIMITED || st == PGM_IO_STATUS_WOULD_BLOCK ||
                 st == PGM_IO_STATUS_CONGESTION)
            service(sock, 5);
        else
            return fail("send", NULL);
        if ((sent & 15) == 0)
            service(sock, 0);
    }
    long until = now_ms() + o->linger;
    while (now_ms() < until)
        service(sock, 20);
    printf("sent %u\n", sent);
    return sent == o->count ? 0 : 1;
}

static int run_recv(pgm_sock_t* sock, const struct opts* o)
{
    static unsigned char buf[MAX_LEN];
    static unsigned char want[MAX_LEN];
    unsigned received = 0, next = 0, corrupt = 0, disorder = 0, resets = 0;
    long long first = 0, last = 0;
    double cpu0 = cpu_seconds();
    long deadline = now_ms() + o->timeout;
    while (received < o->count && now_ms() < deadline) {
        size_t len = 0;
        struct pgm_sockaddr_t from;
        socklen_t fromlen = sizeof from;
        pgm_error_t* err = NULL;
        int st = pgm_recvfrom(sock, buf, sizeof buf, 0, &len, &from, &fromlen, &err);
        if (err)
            pgm_error_free(err);
        if (st == PGM_IO_STATUS_NORMAL) {
            last = now_us();
            if (first == 0)
                first = last;
            uint32_t n;
            memcpy(&n, buf, 4);
            unsigned i = ntohl(n);
            fill(i, want, o->len);
            if (len != o->len || memcmp(buf, want, o->len) != 0)
                corrupt++;
            else if (i != next)
                disorder++;
            next = i + 1;
            received++;
        } else if (st == PGM_IO_STATUS_RESET) {
            resets++;
        } else if (st == PGM_IO_STATUS_FIN) {
            continue;
        } else if (st == PGM_IO_STATUS_ERROR || st == PGM_IO_STATUS_EOF) {
            return fail("recv", NULL);
        } else {
            wait_sock(sock, st, 100);
        }
    }
    unsigned in_order = received - corrupt - disorder;
    printf("received %u in_order %u corrupt %u out_of_order %u resets %u usecs %lld cpu %.6f\n", received, in_order,
           corrupt, disorder, resets, last - first, cpu_seconds() - cpu0);
    return received == o->count && in_order == o->count && resets == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    struct opts o;
    if (parse(argc, argv, &o) < 0) {
        fprintf(stderr, "usage: openpgm_peer send|recv [--iface NAME] [--group ADDR] [--port N] [--count N]\n"
                        "  [--len N] [--udp PORT] [--nak-ivl MS] [--rate BYTES] [--linger MS] [--timeout MS]\n"
                        "  [--loop 0|1] [--sockbuf N]\n");
        return 64;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    pgm_error_t* err = NULL;
    if (!pgm_init(&err))
        return fail("init", err);
    pgm_sock_t* sock = NULL;
    int rc = open_socket(&o, &sock);
    if (rc != 0)
        return rc;
    printf("ready 1\n");
    rc = o.send ? run_send(sock, &o) : run_recv(sock, &o);
    pgm_close(sock, true);
    pgm_shutdown();
    return rc;
}
