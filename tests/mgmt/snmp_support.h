// SNMP agent tests: the engine loop on a thread of its own and the net-snmp command-line clients.
#ifndef CORVANE_TEST_SNMP_SUPPORT_H
#define CORVANE_TEST_SNMP_SUPPORT_H

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "netns.h"

namespace corvane_snmp {

// Runs PGMEngine::process on a thread until stopped (or destroyed).
class LoopThread {
public:
    LoopThread() : m_stop(false), m_thread([this] {
        while (!m_stop.load()) {
            timeval tv = {0, 20000};
            PGMEngine::instance()->process(&tv);
        }
    }) {}
    ~LoopThread() { stop(); }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop;
    std::thread m_thread;
};

// One net-snmp client command (snmpget, snmpwalk, snmpset...) with its
// arguments; standard output and error together. No MIB files are read.
inline std::string snmp(const std::string& cmd) {
    return corvane_test::capture("MIBS= " + cmd + " 2>&1");
}

// The numeric OIDs of "-On" output lines ("OID = TYPE: value") that carry a
// value, in order (a walk's end-of-view line repeats the last OID).
inline std::vector<std::string> oids_of(const std::string& out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '.' && line.find("No more variables") == std::string::npos)
            v.push_back(line.substr(0, line.find(' ')));
    return v;
}

} // namespace corvane_snmp

#endif
