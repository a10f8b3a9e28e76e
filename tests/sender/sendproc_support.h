// Shared pieces of the send processor tests: an engine in a private namespace, a processor opened on it, a wire tap.
#ifndef CORVANE_TEST_SENDPROC_SUPPORT_H
#define CORVANE_TEST_SENDPROC_SUPPORT_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "netns.h"
#include "pfblock.h"
#include "pfsproc.h"
#include "pgm.h"
#include "pgmbuff.h"
#include "pgmengin.h"
#include "pgmsendr.h"
#include "pgmtsi.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavoclck.h"

namespace corvane_test {

const unsigned int kGroup = 0xEF010203;  // 239.1.2.3
const unsigned int kHost = 0x0AC80001;   // 10.200.0.1 (v0 of the private namespace)
const unsigned short kUdpMcastPort = 3056;

// One PGM packet seen on the wire, with the kernel's arrival time.
struct Seen {
    double t;                 // seconds, CLOCK_REALTIME of the kernel stamp
    std::string pgm;          // the PGM packet
    unsigned int iplen;       // IP datagram length
    uint8_t type() const { return static_cast<uint8_t>(pgm[4]); }
    uint8_t opts() const { return static_cast<uint8_t>(pgm[5]); }
    uint32_t word(size_t off) const { return pgm_load32(reinterpret_cast<const uint8_t*>(pgm.data()) + off); }
    uint32_t sqn() const { return word(16); }
    bool parity() const { return (opts() & PGM_OPT_PARITY) != 0; }
    bool cksum_ok() const
    {
        std::string copy = pgm;
        return TAVO::inet_cksum(copy.data(), static_cast<unsigned int>(copy.size())) == 0;
    }
};

// An independent observer of the group: a raw socket for protocol 113 or a
// UDP socket on the encapsulation port, joined on v0, stamping arrivals.
class WireTap {
public:
    explicit WireTap(bool udp) : m_udp(udp)
    {
        m_fd = udp ? socket(AF_INET, SOCK_DGRAM, 0) : socket(AF_INET, SOCK_RAW, 113);
        if (m_fd < 0)
            return;
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        int big = 8 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        if (udp) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kUdpMcastPort);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        ip_mreq m{};
        m.imr_multiaddr.s_addr = htonl(kGroup);
        m.imr_interface.s_addr = htonl(kHost);
        setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~WireTap()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Drains until cond() holds or ms of real time passed, without running
    // the loop (whose clock may stand still): false on time-out.
    bool wait(unsigned short sport, const std::function<bool()>& cond, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            drain(sport);
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            pollfd pfd{m_fd, POLLIN, 0};
            poll(&pfd, 1, 10);
        }
    }

    // Reads everything waiting; keeps the PGM packets of source port sport.
    void drain(unsigned short sport)
    {
        for (;;) {
            char buf[65536];
            char ctl[256];
            iovec iov{buf, sizeof buf};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = ctl;
            mh.msg_controllen = sizeof ctl;
            ssize_t n = recvmsg(m_fd, &mh, 0);
            if (n <= 0)
                return;
            double t = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    t = ts.tv_sec + ts.tv_nsec / 1e9;
                }
            }
            Seen s;
            s.t = t;
            if (m_udp) {
                s.pgm.assign(buf, static_cast<size_t>(n));
                s.iplen = static_cast<unsigned int>(n) + 28;
            } else {
                size_t ihl = (static_cast<uint8_t>(buf[0]) & 0x0f) * 4u;
                if (static_cast<size_t>(n) <= ihl)
                    continue;
                s.pgm.assign(buf + ihl, static_cast<size_t>(n) - ihl);
                s.iplen = static_cast<unsigned int>(n);
            }
            if (s.pgm.size() < 16 || pgm_load16(reinterpret_cast<const uint8_t*>(s.pgm.data())) != sport)
                continue;
            seen.push_back(s);
        }
    }
    std::vector<Seen> of_type(uint8_t type) const
    {
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.type() == type)
                out.push_back(s);
        return out;
    }

    std::vector<Seen> seen;

private:
    bool m_udp;
    int m_fd = -1;
};

// A sender object the processor can block, resume and call back; its wakeup
// runs an optional action (which may delete it).
class TestSender : public PGMSender {
public:
    void wakeup() override
    {
        ++wakes;
        if (on_wakeup)
            on_wakeup(this);
    }
    int wakes = 0;
    std::function<void(TestSender*)> on_wakeup;
};

inline void engine_log(const char*) {}

// Starts the engine (raw IP, or UDP encapsulation) inside the private namespace.
class EngineFixture : public ::testing::Test {
protected:
    void start_engine(bool udp)
    {
        PGMEngine* e = PGMEngine::instance();
        e->close();
        ASSERT_EQ(0, e->set_param_default("monitor_port", 0u));
        if (udp) {
            ASSERT_EQ(0, e->set_param_default("udp_encap", 1u));
        } else {
            // "udp_encap" 1 set the two ports; only clearing them ends UDP mode.
            ASSERT_EQ(0, e->set_param_default("udp_encap_ucast_port", 0u));
            ASSERT_EQ(0, e->set_param_default("udp_encap_mcast_port", 0u));
        }
        ASSERT_EQ(0, e->init(engine_log)) << e->errmsg();
    }
    void TearDown() override
    {
        PGMEngine::instance()->close();
        PGMEngine::instance()->set_param_default("udp_encap_ucast_port", 0u);
        PGMEngine::instance()->set_param_default("udp_encap_mcast_port", 0u);
        if (m_manual)
            tavo_set_clock(nullptr);
    }

    // Restarts the engine on a manual clock: its time moves only through
    // advance(), so intervals and rates come out exactly whatever the load.
    void start_engine_on_manual_clock(bool udp)
    {
        tavo_set_clock(&m_clock);
        m_manual = true;
        start_engine(udp);
    }
    // Moves the manual clock ms milliseconds on, one at a time, with one loop
    // pass (no waiting) after each step and then each().
    void advance(unsigned int ms, const std::function<void()>& each = nullptr)
    {
        for (unsigned int i = 0; i < ms; ++i) {
            m_clock.advance_ms(1);
            ++m_now_ms;
            timeval zero{0, 0};
            TAVO::instance()->process(&zero);
            if (each)
                each();
        }
    }
    // Advances the manual clock as advance() does until cond() holds or ms
    // passed; false on time-out.
    bool advance_until(const std::function<bool()>& cond, unsigned int ms)
    {
        for (unsigned int i = 0; i < ms && !cond(); ++i)
            advance(1);
        return cond();
    }
    // Milliseconds the manual clock moved since it was installed.
    unsigned int now_ms() const { return m_now_ms; }

    // Session parameters for tests: no PGMCC, short intervals, the test group.
    static pgm_sparams_t params()
    {
        pgm_sparams_t p;
        p.grp = kGroup;
        p.pgmcc = 0;
        p.mtu = 1400;
        p.txw_max_rte = 8000000;
        p.admit_cps = 50;
        p.fec_tgsz = 4;
        p.fec_n = 8;
        p.adv_lru = 0;
        p.adv_data = 0;
        p.admit_hwm = 10000;
        p.admit_lwm = 5000;
        return p;
    }

    // Opens a processor on a new TSI; null (with a test failure) when open fails.
    PGMFECSendProc* open_proc(PGMSender* conn, const pgm_sparams_t& p, unsigned short sport = 4100)
    {
        PGMTSI* tsi = new PGMTSI(PGM::current()->gsi(), sport, 7500);
        PGMFECSendProc* proc = new PGMFECSendProc;
        if (proc->open(conn, tsi, p, PGM::current()->context()) < 0) {
            ADD_FAILURE() << "open: " << TAVO::instance()->errmsg();
            delete proc;
            delete tsi;
            return nullptr;
        }
        return proc;
    }

    // One ODATA buffer as the sender API prepares it.
    static PGMBufRef odata(const pgm_sparams_t& p, unsigned int len, char fill = 'x')
    {
        unsigned int hdr = p.pgmcc ? 44 : 24;
        unsigned int room = p.fec_var_pkt_len ? p.mtu + 2 : len;
        PGMBuffer* b = PGMBuffer::alloc(hdr + room);
        memset(b->store() + hdr, fill, len);
        b->pgmlen(hdr + len);
        b->iplen(hdr + len + PGM::current()->net().network_overhead(0));
        return PGMBufRef(b);
    }

    static bool in_map(PGMFECSendProc* proc, unsigned short sport)
    {
        PGMTSI tsi(PGM::current()->gsi(), sport, 7500);
        return PGM::current()->sender_map().defined(tsi) == proc;
    }

private:
    TAVOManualClock m_clock;
    bool m_manual = false;
    unsigned int m_now_ms = 0;
};

// Runs the loop until cond() holds or ms passed, draining the tap meanwhile.
inline bool pump(const std::function<bool()>& cond, int ms, WireTap* tap = nullptr, unsigned short sport = 4100)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (tap)
            tap->drain(sport);
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        timeval tv{0, 2000};
        TAVO::instance()->process(&tv);
    }
}

} // namespace corvane_test

#endif
