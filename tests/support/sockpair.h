// A connected pair of datagram sockets for loop and dispatch tests.
#ifndef CORVANE_TEST_SOCKPAIR_H
#define CORVANE_TEST_SOCKPAIR_H

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace corvane_test {

// Closed on destruction; poke() makes `a` readable.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    void poke() const { ASSERT_EQ(send(b, "x", 1, 0), 1); }
};

} // namespace corvane_test

#endif
