// Raw HTTP exchanges and a background event loop, for the web monitor tests.
#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane_test {

std::string http_exchange(const std::string& addr, int port, const std::vector<std::string>& parts, int wait_s)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0)
                usleep(100000);
            if (send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) < 0)
                break;
        }
        char buf[4096];
        ssize_t n;
        while (wait_s > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

LoopThread::LoopThread(std::function<void()> pass)
    : m_stop(false), m_thread([this, pass] {
          while (!m_stop.load())
              pass();
      })
{
}

LoopThread::~LoopThread()
{
    stop();
}

void LoopThread::stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace corvane_test
