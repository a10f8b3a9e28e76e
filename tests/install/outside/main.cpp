// An application outside the Corvane tree: one process sends five messages, a second receives them.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "corvane.h"

namespace {

const unsigned int kGroup = 0xEFC00007;  // 239.192.0.7
const unsigned short kPort = 7700;
const int kCount = 5;

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void pass(int ms)
{
    timeval tv = {0, ms * 1000};
    PGMEngine::instance()->process(&tv);
}

int g_received = 0;

class Receiver : public PGMReceiver {
public:
    explicit Receiver(const PGMTSI& tsi) : PGMReceiver(tsi) {}
    int data_received(unsigned int, PGMBuffer* buff) override
    {
        char text[32];
        snprintf(text, sizeof text, "message %d", g_received);
        if (buff->rlen() == sizeof text && memcmp(buff->rptr(), text, strlen(text)) == 0)
            ++g_received;
        PGMBuffer::dealloc(buff);
        return 0;
    }
};

class Listener : public PGMListener {
public:
    ~Listener() override { delete m_rcv; }
    PGMReceiver* create_receiver(const PGMTSI& tsi) override
    {
        if (m_rcv != nullptr)
            return nullptr;
        m_rcv = new Receiver(tsi);
        return m_rcv;
    }
    Receiver* m_rcv = nullptr;
};

int receive(int ready_fd)
{
    if (PGMEngine::instance()->init(nullptr) < 0)
        return 3;
    Listener* l = new Listener();
    if (l->init(0, kPort, "000000000000", kGroup, 0) < 0) {
        fprintf(stderr, "listen: %s\n", l->errmsg());
        return 4;
    }
    if (write(ready_fd, "r", 1) != 1)
        return 5;
    long end = now_ms() + 8000;
    while (g_received < kCount && now_ms() < end)
        pass(20);
    delete l;
    PGMEngine::instance()->close();
    printf("received %d\n", g_received);
    fflush(stdout);
    return g_received == kCount ? 0 : 1;
}

} // namespace

int main()
{
    printf("%s\n", PGMEngine::version());
    fflush(stdout);
    int fds[2];
    if (pipe(fds) < 0)
        return 2;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        _exit(receive(fds[1]));
    }
    close(fds[1]);
    char c;
    if (read(fds[0], &c, 1) != 1)
        return 6;
    PGMEngine* e = PGMEngine::instance();
    if (e->init(nullptr) < 0)
        return 7;
    PGMSender* s = new PGMSender();
    if (s->init(0, kPort, kGroup) < 0) {
        fprintf(stderr, "send: %s\n", s->errmsg());
        return 8;
    }
    for (int i = 0; i < kCount; ++i) {
        char text[32] = {0};
        snprintf(text, sizeof text, "message %d", i);
        while (s->send(text, sizeof text) < 0 && s->error() == PGM_EBLOCK)
            pass(5);
        pass(0);
    }
    // Keep answering repair requests until the receiver is done.
    int status = 0;
    bool ended = false;
    long end = now_ms() + 10000;
    while (!(ended = waitpid(child, &status, WNOHANG) == child) && now_ms() < end)
        pass(20);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    delete s;
    e->close();
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : 9;
}
