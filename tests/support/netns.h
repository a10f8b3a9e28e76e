// Private network namespaces for tests that put real traffic on the wire.
#ifndef CORVANE_TEST_NETNS_H
#define CORVANE_TEST_NETNS_H

#include <string>

namespace corvane_test {

// Moves the calling thread (and every thread and child it creates later) into
// a new network namespace with `lo` up and one veth pair v0/v1, 10.200.0.1/24
// on v0 and the multicast route 224.0.0.0/4 on v0. So the engine sees exactly
// one non-loopback multicast interface and nothing leaves the machine.
// Call it from the main thread before starting other threads. Idempotent.
// Returns false with `why` set when it is not possible (not root, no veth).
bool enter_private_netns(std::string* why);

// Runs a shell command; returns its exit status (or -1).
int run(const std::string& cmd);

// Runs a shell command and returns its standard output.
std::string capture(const std::string& cmd);

// True when `prog` is on the PATH.
bool have_program(const std::string& prog);

} // namespace corvane_test

// Skips the current test unless a private namespace could be entered.
#define CORVANE_REQUIRE_NETNS()                                          \
    do {                                                                 \
        std::string why_;                                                \
        if (!corvane_test::enter_private_netns(&why_))                   \
            GTEST_SKIP() << "no private network namespace: " << why_;    \
    } while (0)

#endif
