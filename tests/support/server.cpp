// Helper server processes for tests (HTTP, TFTP, scripted servers) on 127.0.0.1.
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane_test {

bool ServerProcess::start(const std::vector<std::string>& argv, int* port)
{
    int fds[2];
    if (pipe(fds) < 0)
        return false;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(fds[1], 1);
        int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0)
            dup2(quiet, 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    m_out = fds[0];
    if (m_pid < 0 || port == nullptr)
        return m_pid > 0;
    std::string line;
    for (int waited = 0; waited < 5000 && line.find('\n') == std::string::npos; waited += 50) {
        pollfd pfd = {m_out, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0) {
            char buf[64];
            ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
    }
    *port = std::atoi(line.c_str());
    return *port > 0;
}

void ServerProcess::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status;
        bool gone = false;
        for (int i = 0; i < 40 && !gone; ++i) {
            gone = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!gone)
                usleep(50000);
        }
        if (!gone) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    if (m_out >= 0)
        close(m_out);
    m_out = -1;
}

int free_loopback_port(int type)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool wait_bound(int type, int port)
{
    for (int i = 0; i < 100; ++i) {
        int s = socket(AF_INET, type, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<unsigned short>(port));
        bool up = type == SOCK_STREAM
                      ? connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                      : bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno == EADDRINUSE;
        close(s);
        if (up)
            return true;
        usleep(50000);
    }
    return false;
}

} // namespace corvane_test
