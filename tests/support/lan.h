// A private LAN of network namespaces joined by a bridge, and child processes that run inside them.
#ifndef CORVANE_TEST_LAN_H
#define CORVANE_TEST_LAN_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane_test {

// N hosts, each a named network namespace with lo up and one interface "v0"
// holding 10.200.2.<i+1>/24 and the route 224.0.0.0/4, all plugged into one
// bridge (multicast snooping off) that lives in a namespace of its own. Every
// namespace is created by the constructor and deleted by the destructor, so
// nothing of it touches the machine's own interfaces. Needs root.
class Lan {
public:
    explicit Lan(int hosts);
    ~Lan();
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    bool ok() const { return m_ok; }
    const std::string& why() const { return m_why; }
    int hosts() const { return (int)m_hosts.size(); }
    const std::string& ns(int host) const { return m_hosts[host]; }
    // The host's address, dotted.
    static std::string addr(int host);

    // Drops `percent` of the packets arriving at host's v0, chosen at random
    // by the kernel (nftables on the ingress hook; egress drops would make
    // sendto fail instead of losing the packet). 0 removes the rule.
    bool set_ingress_loss(int host, int percent);
    // Drops the packets arriving at host's v0 that match an nftables
    // expression (for example "numgen inc mod 20 < 2": two of every twenty,
    // deterministic). An empty expression removes the rule.
    bool set_ingress_drop(int host, const std::string& expr);
    // Runs a shell command inside the host's namespace; its exit status.
    int exec(int host, const std::string& cmd);

private:
    void remove();

    std::string m_switch;
    std::vector<std::string> m_hosts;
    bool m_ok;
    std::string m_why;
};

// A forked child process running a function inside one namespace. The
// function gets a descriptor it may write its report to; its return value is
// the exit status. Fork before the parent starts any thread or engine.
class Child {
public:
    Child(const std::string& ns, const std::function<int(int report_fd)>& fn);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Waits at most timeout_ms for the child to end, collecting its report.
    // Returns the exit status, or -1 (the child is then killed) on time-out
    // or abnormal end.
    int wait(int timeout_ms);
    // Sends SIGKILL.
    void kill();
    // Sends any signal (for example SIGUSR1 to ask the child to finish).
    void signal(int sig);
    const std::string& report() const { return m_report; }
    // Collects what the child wrote within at most timeout_ms (the child
    // keeps running); the whole report so far.
    const std::string& poll_report(int timeout_ms)
    {
        drain(timeout_ms);
        return m_report;
    }

private:
    void drain(int timeout_ms);

    pid_t m_pid;
    int m_fd;
    std::string m_report;
};

// Writes a whole text to a report descriptor.
void report(int fd, const std::string& text);

} // namespace corvane_test

#endif
