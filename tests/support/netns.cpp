// Private network namespaces for tests that put real traffic on the wire.
#include "netns.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane_test {

int run(const std::string& cmd)
{
    int st = system(cmd.c_str());
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

std::string capture(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool have_program(const std::string& prog)
{
    return run("command -v " + prog + " >/dev/null 2>&1") == 0;
}

bool enter_private_netns(std::string* why)
{
    static int state = 0; // 0 not tried, 1 inside, -1 failed
    static std::string reason;
    if (state == 0) {
        state = -1;
        if (geteuid() != 0) {
            reason = "needs root";
        } else if (unshare(CLONE_NEWNET) != 0) {
            reason = "unshare(CLONE_NEWNET) failed";
        } else if (run("ip link set lo up && "
                       "ip link add v0 type veth peer name v1 && "
                       "ip link set v0 up && ip link set v1 up && "
                       "ip addr add 10.200.0.1/24 dev v0 && "
                       "ip route add 224.0.0.0/4 dev v0") != 0) {
            reason = "could not set up the veth pair";
        } else {
            state = 1;
        }
    }
    if (why != nullptr)
        *why = reason;
    return state == 1;
}

} // namespace corvane_test
