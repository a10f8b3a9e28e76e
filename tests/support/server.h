// Helper server processes for tests (HTTP, TFTP, scripted servers) on 127.0.0.1.
#ifndef CORVANE_TEST_SERVER_H
#define CORVANE_TEST_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvane_test {

// A server process started by a test and stopped (TERM, then KILL) by its
// destructor, so a failing assertion still ends it. Its standard error goes
// to /dev/null; its standard output is read for the port it announces.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts argv; with port != nullptr waits (at most 5 s) for the first
    // line of its output and takes it as the port it listens on.
    bool start(const std::vector<std::string>& argv, int* port = nullptr);
    void stop();

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// A port of 127.0.0.1 that is free now (SOCK_STREAM or SOCK_DGRAM).
int free_loopback_port(int type);

// True once something listens (TCP) or is bound (UDP) on 127.0.0.1:port,
// waiting at most 5 s.
bool wait_bound(int type, int port);

} // namespace corvane_test

#endif
