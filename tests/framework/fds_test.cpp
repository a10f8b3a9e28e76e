// Tests of TAVOFDCtl: registration, fd_set and poll dispatch rules, descriptor limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sockpair.h"
#include "tavo.h"
#include "tavofds.h"

namespace {

using corvane_test::Pair;

// Counts its callbacks and runs an optional action inside them.
class Probe : public TAVOHandler {
public:
    int reads = 0, writes = 0, excepts = 0;
    std::function<int(unsigned int)> on_read;
    bool fail_read = false;
    int handle_read(unsigned int h) override
    {
        ++reads;
        if (fail_read)
            return -1;
        return on_read ? on_read(h) : 0;
    }
    int handle_write(unsigned int) override
    {
        ++writes;
        return 0;
    }
    int handle_except(unsigned int) override
    {
        ++excepts;
        return 0;
    }
};

// A handler that overrides nothing: every callback fails.
class Bare : public TAVOHandler {
};

enum class Mode { Select, Poll };

// One wait-and-dispatch pass over the registry, through either interface.
int one_pass(TAVOFDCtl& reg, Mode mode)
{
    if (mode == Mode::Select) {
        fd_set r, w, e;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_ZERO(&e);
        int maxfd = reg.set_fds(&r, &w, &e);
        if (maxfd < 0)
            return -2;
        timeval tv{0, 0};
        if (select(maxfd + 1, &r, &w, &e, &tv) < 0)
            return -2;
        return reg.handle_fds(&r, &w, &e);
    }
    std::vector<pollfd> fds;
    reg.set_pollfds(fds);
    if (poll(fds.data(), fds.size(), 0) < 0)
        return -2;
    return reg.handle_pollfds(fds);
}

class Dispatch : public ::testing::TestWithParam<Mode> {
};

TEST_P(Dispatch, CallbackCancelsTheNextNode)
{
    TAVOFDCtl reg;
    Pair p1, p2, p3;
    Probe a, b, c;
    // List order is newest first: a, b, c.
    reg.register_read(&c, p3.a);
    reg.register_read(&b, p2.a);
    reg.register_read(&a, p1.a);
    p1.poke();
    p2.poke();
    p3.poke();
    a.on_read = [&](unsigned int) { return reg.cancel(&b, p2.a, TAVOHandler::read); };
    EXPECT_EQ(one_pass(reg, GetParam()), 2);
    EXPECT_EQ(a.reads, 1);
    EXPECT_EQ(b.reads, 0);
    EXPECT_EQ(c.reads, 1);
    // b is gone for good.
    EXPECT_EQ(reg.cancel(&b, p2.a, TAVOHandler::read), -1);
}

TEST_P(Dispatch, CallbackCancelsAllOfAnotherHandlerAndItself)
{
    TAVOFDCtl reg;
    Pair p1, p2, p3, p4;
    Probe a, b, c;
    reg.register_read(&c, p4.a);
    reg.register_read(&b, p3.a);
    reg.register_read(&b, p2.a);
    reg.register_read(&a, p1.a);
    for (Pair* p : {&p1, &p2, &p3, &p4})
        p->poke();
    a.on_read = [&](unsigned int h) {
        reg.cancel(&b);
        return reg.cancel(&a, h, TAVOHandler::read);
    };
    EXPECT_EQ(one_pass(reg, GetParam()), 2);
    EXPECT_EQ(a.reads, 1);
    EXPECT_EQ(b.reads, 0);
    EXPECT_EQ(c.reads, 1);
    EXPECT_EQ(one_pass(reg, GetParam()), 1); // only c is left
}

TEST_P(Dispatch, NewestRegistrationWinsPerSocketAndDirection)
{
    TAVOFDCtl reg;
    Pair p;
    Probe older, newer;
    reg.register_read(&older, p.a);
    reg.register_read(&newer, p.a);
    p.poke();
    EXPECT_EQ(one_pass(reg, GetParam()), 1);
    EXPECT_EQ(newer.reads, 1);
    EXPECT_EQ(older.reads, 0);
}

TEST_P(Dispatch, ReadableSocketServesOnlyItsReadRegistration)
{
    // A newer write registration and an older read registration on a socket
    // that is readable and writable: the read set decides, so only the
    // reader runs in this pass.
    TAVOFDCtl reg;
    Pair p;
    Probe reader, writer;
    reg.register_read(&reader, p.a);
    reg.register_write(&writer, p.a);
    p.poke();
    EXPECT_EQ(one_pass(reg, GetParam()), 1);
    EXPECT_EQ(reader.reads, 1);
    EXPECT_EQ(writer.writes, 0);
    // Once drained, the socket is only writable and the writer runs.
    char buf[4];
    ASSERT_EQ(recv(p.a, buf, sizeof buf, 0), 1);
    EXPECT_EQ(one_pass(reg, GetParam()), 1);
    EXPECT_EQ(writer.writes, 1);
}

TEST_P(Dispatch, FailingCallbackEndsThePassAndKeepsRegistrations)
{
    TAVOFDCtl reg;
    Pair p1, p2;
    Probe later;
    Bare bare;
    reg.register_read(&later, p2.a);
    reg.register_read(&bare, p1.a); // newest: visited first, fails
    p1.poke();
    p2.poke();
    EXPECT_EQ(one_pass(reg, GetParam()), -1);
    EXPECT_EQ(later.reads, 0);
    EXPECT_EQ(reg.cancel(&bare, p1.a, TAVOHandler::read), 0);
    EXPECT_EQ(one_pass(reg, GetParam()), 1);
    EXPECT_EQ(later.reads, 1);
}

TEST_P(Dispatch, RegistrationsDuringDispatchWaitForTheNextPass)
{
    TAVOFDCtl reg;
    Pair p1, p2;
    Probe a, late;
    reg.register_read(&a, p1.a);
    p1.poke();
    p2.poke();
    a.on_read = [&](unsigned int) { return reg.register_read(&late, p2.a); };
    EXPECT_EQ(one_pass(reg, GetParam()), 1);
    EXPECT_EQ(late.reads, 0);
    a.on_read = nullptr;
    EXPECT_EQ(one_pass(reg, GetParam()), 2);
    EXPECT_EQ(late.reads, 1);
}

TEST_P(Dispatch, NoCapOnTheNumberOfSockets)
{
    TAVOFDCtl reg;
    std::vector<Pair> pairs(100);
    Probe h;
    for (auto& p : pairs) {
        ASSERT_GE(p.a, 0);
        reg.register_read(&h, p.a);
        p.poke();
    }
    EXPECT_EQ(one_pass(reg, GetParam()), 100);
    EXPECT_EQ(h.reads, 100);
}

INSTANTIATE_TEST_SUITE_P(FdSetAndPoll, Dispatch, ::testing::Values(Mode::Select, Mode::Poll),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                             return std::string(i.param == Mode::Select ? "FdSet" : "Poll");
                         });

TEST(Registry, CancelNeedsTheExactMaskAndRefusesNoSocket)
{
    TAVOFDCtl reg;
    Probe h;
    EXPECT_TRUE(reg.empty());
    EXPECT_EQ(reg.register_read(&h, 5), 0);
    EXPECT_EQ(reg.cancel(&h, 5, TAVOHandler::write), -1);
    EXPECT_EQ(reg.cancel(&h, 6, TAVOHandler::read), -1);
    EXPECT_FALSE(reg.empty());
    EXPECT_EQ(reg.cancel(&h, 5, TAVOHandler::read), 0);
    EXPECT_TRUE(reg.empty());

    EXPECT_EQ(reg.register_read(&h, ~0u), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ENOTVAL);
    EXPECT_TRUE(reg.empty());

    // Duplicates are allowed and are removed one at a time.
    reg.register_write(&h, 7);
    reg.register_write(&h, 7);
    EXPECT_EQ(reg.cancel(&h, 7, TAVOHandler::write), 0);
    EXPECT_FALSE(reg.empty());
    EXPECT_EQ(reg.cancel(&h), 0);
    EXPECT_TRUE(reg.empty());
}

TEST(Registry, SetFdsKeepsCallerSocketsAndReturnsLargest)
{
    TAVOFDCtl reg;
    Probe h;
    reg.register_read(&h, 3);
    reg.register_write(&h, 9);
    reg.register_except(&h, 4);
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(11, &r);
    EXPECT_EQ(reg.set_fds(&r, &w, &e), 9);
    EXPECT_TRUE(FD_ISSET(11, &r));
    EXPECT_TRUE(FD_ISSET(3, &r));
    EXPECT_TRUE(FD_ISSET(9, &w));
    EXPECT_TRUE(FD_ISSET(4, &e));
    EXPECT_FALSE(FD_ISSET(9, &r));
    reg.cancel(&h);
    FD_ZERO(&r);
    EXPECT_EQ(reg.set_fds(&r, &w, &e), 0);
}

TEST(Registry, FdSetInterfaceRefusesDescriptorsBeyondTheSet)
{
    TAVOFDCtl reg;
    Probe h;
    // Sets sized exactly as the system's: writing past them would be caught
    // by the address sanitizer.
    fd_set* r = new fd_set;
    fd_set* w = new fd_set;
    fd_set* e = new fd_set;
    FD_ZERO(r);
    FD_ZERO(w);
    FD_ZERO(e);
    reg.register_read(&h, FD_SETSIZE + 500);
    EXPECT_EQ(reg.set_fds(r, w, e), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ESOCK);
    EXPECT_NE(std::string(TAVO::instance()->errmsg()).find(std::to_string(FD_SETSIZE + 500)),
              std::string::npos);
    // Dispatch never reads past the sets either: such a node is not ready.
    memset(r, 0xff, sizeof *r);
    EXPECT_EQ(reg.handle_fds(r, w, e), 0);
    EXPECT_EQ(h.reads, 0);
    delete r;
    delete w;
    delete e;
}

TEST(Registry, PollSetMergesDirectionsOfOneDescriptor)
{
    TAVOFDCtl reg;
    Probe h;
    reg.register_read(&h, 5);
    reg.register_write(&h, 5);
    reg.register_read(&h, 5);
    reg.register_except(&h, 8);
    reg.register_write(&h, 40); // folds into the caller's entry
    std::vector<pollfd> fds;
    fds.push_back(pollfd{40, POLLIN, 0}); // an entry of the caller's
    reg.set_pollfds(fds);
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[0].fd, 40);
    EXPECT_EQ(fds[0].events, POLLIN | POLLOUT);
    EXPECT_EQ(fds[1].fd, 8);
    EXPECT_EQ(fds[1].events, POLLPRI);
    EXPECT_EQ(fds[2].fd, 5);
    EXPECT_EQ(fds[2].events, POLLIN | POLLOUT);
    reg.cancel(&h);
}

TEST(Registry, PollDispatchFailsOnARegisteredClosedDescriptor)
{
    TAVOFDCtl reg;
    Probe h;
    int fd = fcntl(0, F_DUPFD_CLOEXEC, 900); // a number surely unused once closed
    ASSERT_GE(fd, 0);
    close(fd);
    reg.register_read(&h, fd);
    std::vector<pollfd> fds;
    reg.set_pollfds(fds);
    ASSERT_EQ(poll(fds.data(), fds.size(), 0), 1);
    EXPECT_EQ(reg.handle_pollfds(fds), -1);
    EXPECT_EQ(TAVO::instance()->error(), TAVO::ESOCK);
    EXPECT_EQ(std::string(TAVO::instance()->errmsg()).rfind("select: ", 0), 0u);
    EXPECT_EQ(h.reads, 0);
    reg.cancel(&h);
}

} // namespace
