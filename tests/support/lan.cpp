// A private LAN of network namespaces joined by a bridge, and child processes that run inside them.
#include "lan.h"

#include "netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace corvane_test {

namespace {

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

} // namespace

Lan::Lan(int hosts) : m_ok(false)
{
    std::string tag = std::to_string(getpid());
    m_switch = "corvane-sw-" + tag;
    for (int i = 0; i < hosts; ++i)
        m_hosts.push_back("corvane-h" + std::to_string(i) + "-" + tag);
    remove();
    if (geteuid() != 0) {
        m_why = "needs root";
        return;
    }
    std::string cmd = "ip netns add " + m_switch + " && ip -n " + m_switch +
                      " link add br0 type bridge mcast_snooping 0 && ip -n " + m_switch +
                      " link set br0 up";
    for (int i = 0; i < hosts; ++i) {
        const std::string& h = m_hosts[i];
        std::string port = "p" + std::to_string(i);
        cmd += " && ip netns add " + h + " && ip -n " + m_switch + " link add " + port +
               " type veth peer name v0 netns " + h + " && ip -n " + m_switch + " link set " +
               port + " master br0 && ip -n " + m_switch + " link set " + port + " up" +
               " && ip -n " + h + " link set lo up && ip -n " + h + " link set v0 up" +
               // A host segments what it sends here, as in front of an Ethernet
               // wire: captures and ingress loss see single packets, never a
               // segmentation-offload burst passed whole through the veth pair.
               " && ip -n " + h + " link set v0 gso_max_segs 1" +
               " && ip -n " + h + " addr add " + addr(i) + "/24 dev v0" + " && ip -n " + h +
               " route add 224.0.0.0/4 dev v0";
    }
    m_ok = run(cmd + " >/dev/null 2>&1") == 0;
    if (!m_ok)
        m_why = "could not build the bridged namespaces";
}

Lan::~Lan() { remove(); }

std::string Lan::addr(int host) { return "10.200.2." + std::to_string(host + 1); }

void Lan::remove()
{
    std::string cmd = "ip netns del " + m_switch + " 2>/dev/null";
    for (const std::string& h : m_hosts)
        cmd += "; ip netns del " + h + " 2>/dev/null";
    run(cmd);
}

bool Lan::set_ingress_loss(int host, int percent)
{
    if (percent <= 0)
        return set_ingress_drop(host, "");
    return set_ingress_drop(host, "numgen random mod 100 < " + std::to_string(percent));
}

bool Lan::set_ingress_drop(int host, const std::string& expr)
{
    std::string pre = "ip netns exec " + m_hosts[host] + " nft ";
    run(pre + "delete table netdev lossy 2>/dev/null");
    if (expr.empty())
        return true;
    return run(pre + "add table netdev lossy && " + pre +
               "\"add chain netdev lossy in { type filter hook ingress device v0 priority 0; }\" && " +
               pre + "\"add rule netdev lossy in " + expr + " counter drop\"") == 0;
}

int Lan::exec(int host, const std::string& cmd)
{
    return run("ip netns exec " + m_hosts[host] + " " + cmd);
}

void report(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

Child::Child(const std::string& ns, const std::function<int(int)>& fn) : m_pid(-1), m_fd(-1)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0) {
        ::close(p[0]);
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(120);
        ::close(fd);
        int rc = fn(p[1]);
        ::close(p[1]);
        _exit(rc);
    }
    ::close(p[1]);
    if (m_pid < 0)
        ::close(p[0]);
    else
        m_fd = p[0];
}

Child::~Child()
{
    if (m_pid > 0) {
        kill();
        waitpid(m_pid, nullptr, 0);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

void Child::kill()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

void Child::signal(int sig)
{
    if (m_pid > 0)
        ::kill(m_pid, sig);
}

void Child::drain(int timeout_ms)
{
    if (m_fd < 0)
        return;
    pollfd pfd = {m_fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    ssize_t n = ::read(m_fd, buf, sizeof buf);
    if (n > 0) {
        m_report.append(buf, (size_t)n);
    } else {
        ::close(m_fd);
        m_fd = -1;
    }
}

int Child::wait(int timeout_ms)
{
    if (m_pid <= 0)
        return -1;
    long end = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            break;
        long left = end - now_ms();
        if (left <= 0) {
            kill();
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        if (m_fd >= 0)
            drain(left < 50 ? (int)left : 50);
        else
            usleep(10000);
    }
    m_pid = -1;
    for (int i = 0; i < 20 && m_fd >= 0; ++i)
        drain(100);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace corvane_test
