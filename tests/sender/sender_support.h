// Shared set-up of the sender tests: a started engine inside a private network namespace.
#ifndef CORVANE_TEST_SENDER_SUPPORT_H
#define CORVANE_TEST_SENDER_SUPPORT_H

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "netns.h"
#include "pgm.h"
#include "pgmengin.h"
#include "pgmsendr.h"
#include "tavo.h"

namespace sender_test {

inline std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}

inline std::vector<std::string>& log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

inline void capture_log(const char* line) {
    std::lock_guard<std::mutex> g(log_mutex());
    log_lines().emplace_back(line);
}

// The first captured log line containing `part`, or "" when none does.
inline std::string logged(const std::string& part) {
    std::lock_guard<std::mutex> g(log_mutex());
    for (const std::string& l : log_lines())
        if (l.find(part) != std::string::npos)
            return l;
    return "";
}

const unsigned int GROUP = 0xEF0A0A0A; // 239.10.10.10, inside the test namespace only

// A started engine in a private namespace; closed again after each test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_REQUIRE_NETNS();
        PGMEngine* e = PGMEngine::instance();
        e->close();
        PGM::cleanup();
        TAVO::instance()->set_interfaces(nullptr, 0);
        ASSERT_EQ(0, e->set_param_default("monitor_port", 0u));
        {
            std::lock_guard<std::mutex> g(log_mutex());
            log_lines().clear();
        }
        ASSERT_EQ(0, e->init(capture_log)) << e->errmsg();
        m_started = true;
    }
    void TearDown() override {
        if (m_started)
            PGMEngine::instance()->close();
    }

    // Runs the loop for about `ms` milliseconds, or until `done` holds.
    template <typename F>
    bool run_until(unsigned int ms, F done) {
        timeval start;
        gettimeofday(&start, nullptr);
        for (;;) {
            if (done())
                return true;
            timeval now;
            gettimeofday(&now, nullptr);
            long el = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
            if (el >= static_cast<long>(ms))
                return done();
            timeval tv{0, 5000};
            PGMEngine::instance()->process(&tv);
        }
    }
    void run_for(unsigned int ms) {
        run_until(ms, [] { return false; });
    }

    // A sender with PGMCC off (the bucket then runs at the configured rate).
    static void plain_params(PGMSender& s) {
        ASSERT_EQ(0, s.set_param("src_pgmcc", 0u)) << s.errmsg();
    }

    bool m_started = false;
};

} // namespace sender_test

#endif
