// Tests of a break asked for from a callback of the loop's own pass.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>

#include "sockpair.h"
#include "tavo.h"

namespace {

using Clock = std::chrono::steady_clock;

// On a readable socket: asks for a break, then runs the loop again from
// inside the callback with a long slice (as an application waiting for
// something else would), recording what that nested run returned.
class NestedRun : public TAVOHandler {
public:
    int nested_rc = -100;
    double nested_secs = -1;
    ~NestedRun() { cancel(); }
    int handle_read(unsigned int h) override
    {
        char buf[8];
        (void)recv(static_cast<int>(h), buf, sizeof buf, MSG_DONTWAIT);
        TAVO::instance()->break_process_loop(4);
        timeval tv{10, 0};
        auto t0 = Clock::now();
        nested_rc = TAVO::instance()->process(&tv);
        nested_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        return 0;
    }
};

// The callback's break does not write the wake descriptor: the nested run
// must still see it before waiting, or it would sleep its whole slice.
TEST(LoopBreak, BreakFromACallbackEndsANestedRunAtOnce)
{
    corvane_test::Pair p;
    NestedRun h;
    ASSERT_EQ(h.register_read(p.a), 0);
    p.poke();
    timeval tv{0, 200000};
    TAVO::instance()->process(&tv);
    EXPECT_EQ(h.nested_rc, 4);
    EXPECT_GE(h.nested_secs, 0.0);
    EXPECT_LT(h.nested_secs, 5.0);
}

} // namespace
