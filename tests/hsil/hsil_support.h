// Helpers of the IGMPv3 host-side layer tests: a report listener and a tshark capture of v0.
#ifndef CORVANE_TEST_HSIL_SUPPORT_H
#define CORVANE_TEST_HSIL_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hsilrept.h"
#include "netns.h"

namespace corvane_test {

// One report datagram as received, decoded.
struct Report {
    size_t len;
    std::vector<hsil_record_t> recs;
    std::vector<uint8_t> bytes;
    uint8_t type() const { return recs.empty() ? 0 : recs[0].type; }
};

// A UDP socket joined to the report group on v0: sees the layer's own
// reports through multicast loopback, so a test can wait for them.
class ReportListener {
public:
    ReportListener(uint32_t grp, uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rcvbuf = 1 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(grp);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
        ip_mreq mr{};
        mr.imr_multiaddr.s_addr = htonl(grp);
        m_ok = m_ok && ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
    }
    ~ReportListener() { ::close(m_fd); }
    bool ok() const { return m_ok; }
    // Reads what arrived; a datagram that does not decode is kept with no
    // records and counted in bad.
    void drain()
    {
        uint8_t buf[2000];
        ssize_t n;
        while ((n = ::recv(m_fd, buf, sizeof buf, 0)) >= 0) {
            Report r{static_cast<size_t>(n), {}, std::vector<uint8_t>(buf, buf + n)};
            if (hsil_parse_report(buf, static_cast<unsigned int>(n), r.recs, nullptr) < 0)
                ++bad;
            got.push_back(r);
        }
    }
    size_t count(uint8_t type)
    {
        drain();
        size_t c = 0;
        for (const Report& r : got)
            c += r.type() == type;
        return c;
    }
    std::vector<Report> got;
    int bad = 0;

private:
    int m_fd;
    bool m_ok;
};

// tshark on v0 of the test's namespace, writing a pcap from construction to
// stop(). Started when tshark says it is capturing.
class V0Capture {
public:
    explicit V0Capture(const std::string& filter)
        : m_file("/tmp/corvane-hsil-" + std::to_string(getpid()) + ".pcap")
    {
        run("rm -f " + m_file + " " + m_file + ".err");
        m_pid = ::fork();
        if (m_pid == 0) {
            std::string err = m_file + ".err";
            if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
                _exit(127);
            execlp("tshark", "tshark", "-i", "v0", "-q", "-f", filter.c_str(), "-w",
                   m_file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && !ready(); ++i)
            usleep(50000);
        sync();
    }
    ~V0Capture()
    {
        stop();
        run("rm -f " + m_file + " " + m_file + ".err");
    }
    bool ready() const
    {
        std::ifstream in(m_file + ".err");
        std::stringstream s;
        s << in.rdbuf();
        return s.str().find("Capturing on") != std::string::npos;
    }
    // Sends probe datagrams (to 224.0.0.2 port 9, out of v0) until the file
    // grows: then the capture runs, and what was sent before is written.
    bool sync() const
    {
        for (int i = 0; i < 100 && ready(); ++i) {
            off_t before = size();
            probe();
            for (int k = 0; k < 10; ++k) {
                if (size() > before)
                    return true;
                usleep(20000);
            }
        }
        return false;
    }
    // Ends the capture and waits for tshark to write its last packets.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGINT);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string fields(const std::string& filter, const std::string& fields) const
    {
        return capture("tshark -r " + m_file + " -Y '" + filter +
                       "' -T fields -E separator=/t -E occurrence=a -E aggregator=, " + fields +
                       " 2>/dev/null");
    }

private:
    off_t size() const
    {
        struct stat st;
        return ::stat(m_file.c_str(), &st) == 0 ? st.st_size : 0;
    }
    // One datagram to 224.0.0.2 port 9 (discard) out of v0.
    static void probe()
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        in_addr v0{htonl(0x0ac80001)};
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &v0, sizeof v0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0xE0000002);
        ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }

    std::string m_file;
    pid_t m_pid;
};

} // namespace corvane_test

#endif
