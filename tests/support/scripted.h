// Scripted TCP peers and a capture of the framework's operational log, for tests of connections the engine makes.
#ifndef CORVANE_TEST_SCRIPTED_H
#define CORVANE_TEST_SCRIPTED_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavo.h"

namespace corvane_test {

// A non-blocking TCP socket bound to addr (host order) on a free port; it
// listens unless told not to (a bound socket that does not listen keeps
// the port refused until listen() is called on fd). The test accepts,
// reads and writes by hand.
struct ScriptedServer {
    int fd = -1, conn = -1;
    unsigned short port = 0;
    ScriptedServer(unsigned int addr, bool listening, int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (listening)
            listen(fd, 8);
    }
    ~ScriptedServer()
    {
        if (conn >= 0)
            close(conn);
        close(fd);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    // The next waiting connection (non-blocking), or -1.
    int accept_one() { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
    // Accepts into conn once; true while a connection is held.
    bool accepted()
    {
        if (conn < 0)
            conn = accept_one();
        return conn >= 0;
    }
    // Appends whatever conn has to `into`, without waiting.
    void read_avail(std::string& into)
    {
        char buf[65536];
        ssize_t n;
        while (conn >= 0 && (n = recv(conn, buf, sizeof buf, 0)) > 0)
            into.append(buf, (size_t)n);
    }
};

// Routes the framework's operational log into memory from construction on.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        TAVO::instance()->open_logfile(&LogCapture::add);
    }
    // Lines holding `what`.
    int count(const std::string& what) const
    {
        int n = 0;
        for (const std::string& l : lines())
            n += l.find(what) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void add(const char* msg) { lines().push_back(msg); }
};

} // namespace corvane_test

#endif
