// Raw HTTP exchanges and a background event loop, for the web monitor tests.
#ifndef CORVANE_TEST_HTTP_H
#define CORVANE_TEST_HTTP_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane_test {

// Connects to addr:port (dotted), writes each part as its own segment
// (a short pause between parts), then reads until the server closes or
// `wait_s` seconds pass (0: closes without reading). Returns what was read ("" when the connect failed).
std::string http_exchange(const std::string& addr, int port, const std::vector<std::string>& parts,
                          int wait_s = 10);

// Runs `pass` over and over on a thread of its own until stopped.
class LoopThread {
public:
    explicit LoopThread(std::function<void()> pass);
    ~LoopThread();
    void stop();

private:
    std::atomic<bool> m_stop;
    std::thread m_thread;
};

} // namespace corvane_test

#endif
