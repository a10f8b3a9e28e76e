// SNMP agent with live senders and receivers on a private LAN, through the net-snmp clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../e2e/e2e_support.h"
#include "snmp_support.h"
#include "snmppgm.h"

using namespace corvane_e2e;
using corvane_snmp::oids_of;

namespace {

const unsigned PORT = 16161;
const std::string SRC = ".1.3.6.1.3.112.1.2";
const std::string RCV = ".1.3.6.1.3.112.1.3";

// The agent's engine: three senders of its own, and receivers for the three
// sessions of the remote host. Commands arrive as lines on cmd_fd; answers
// go to the report.
class AgentHost {
public:
    AgentHost(int cmd_fd, int report_fd) : m_cmd(cmd_fd), m_report(report_fd) {
        m_remote.dport = 7500;
        m_local.grp = 0xEF010204;
        m_local.dport = 7600;
    }

    int run() {
        if (start() != 0)
            return 10;
        bool ready = false;
        std::string pending;
        for (;;) {
            pass(20);
            if (!ready && m_listener->m_receivers.size() >= 3) {
                corvane_test::report(m_report, "ready\n");
                ready = true;
            }
            char buf[256];
            ssize_t n = read(m_cmd, buf, sizeof buf);
            if (n == 0)
                return stop();
            if (n > 0)
                pending.append(buf, n);
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string cmd = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (cmd == "quit")
                    return stop();
                command(cmd);
            }
        }
    }

private:
    // Sessions first, then the engine with what still lingers.
    int stop() {
        m_senders.clear();
        m_listener.reset();
        PGMEngine::instance()->close();
        return 0;
    }

    int start() {
        PGMEngine* e = PGMEngine::instance();
        if (e->set_param_default("snmp_port", PORT) < 0 || e->set_param_default("access", "127.0.0.0/8") < 0 ||
            e->init(nullptr) < 0 || !snmp_agent_running())
            return -1;
        for (int i = 0; i < 3; ++i) {
            m_senders.emplace_back(new Sender());
            if (!open_sender(*m_senders.back(), m_local, m_report))
                return -1;
            unsigned char msg[64];
            fill_msg(0, msg, sizeof msg);
            m_senders.back()->send(reinterpret_cast<const char*>(msg), sizeof msg);
        }
        m_listener.reset(new Listener(m_remote));
        return open_listener(*m_listener, m_remote, m_remote.grp, m_report) ? 0 : -1;
    }

    void command(const std::string& cmd) {
        if (cmd == "drop") {
            m_senders.erase(m_senders.begin());
            corvane_test::report(m_report, "dropped\n");
        } else if (cmd == "stats") {
            unsigned long delivered = 0;
            for (Receiver* r : m_listener->m_receivers)
                delivered += r->m_delivered;
            corvane_test::report(m_report, "stats refused " + std::to_string(snmp_refused_requests()) +
                                               " delivered " + std::to_string(delivered) + "\n");
        } else if (cmd == "garbage") {
            corvane_test::report(m_report, "garbage " + std::to_string(send_garbage()) + "\n");
        } else if (cmd == "reinit") {
            stop();
            corvane_test::report(m_report, "reinit " + std::to_string(start()) + "\n");
        }
    }

    // Malformed and truncated SNMP messages to the agent's port.
    int send_garbage() {
        static const unsigned char get[] = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',
                                            'i',  'c',  0xa0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02,
                                            0x01, 0x00, 0x30, 0x0e, 0x30, 0x0c, 0x06, 0x08, 0x2b, 0x06, 0x01,
                                            0x03, 0x70, 0x01, 0x02, 0x03, 0x05, 0x00};
        const std::vector<std::vector<unsigned char>> bad = {
            {},
            {0x30},
            {0x30, 0x84, 0xff, 0xff, 0xff, 0xff},
            {0x30, 0x03, 0x02, 0x01},
            std::vector<unsigned char>(get, get + sizeof get - 9),           // truncated GET
            {0x30, 0x10, 0x02, 0x01, 0x01, 0x04, 0x7f, 'p', 'u', 'b'},        // community longer than the packet
            std::vector<unsigned char>(2000, 0xa5),
        };
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int sent = 0;
        for (const auto& b : bad)
            if (sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0)
                ++sent;
        close(s);
        return sent;
    }

    Stream m_remote;
    Stream m_local;
    int m_cmd;
    int m_report;
    std::vector<std::unique_ptr<Sender>> m_senders;
    std::unique_ptr<Listener> m_listener;
};

// The remote host: three sessions, one message each every 50 ms.
int remote_senders(int report_fd) {
    signal(SIGUSR1, on_finish);
    Stream s;
    s.dport = 7500;
    PGMEngine::instance()->set_param_default("snmp_flag", 0u);
    if (!start_role_engine(s, report_fd))
        return 10;
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.emplace_back(new Sender());
        if (!open_sender(*senders.back(), s, report_fd))
            return 12;
    }
    corvane_test::report(report_fd, "ready\n");
    for (uint32_t i = 0; !finish_flag(); ++i) {
        unsigned char msg[64];
        fill_msg(i, msg, sizeof msg);
        for (auto& snd : senders)
            snd->send(reinterpret_cast<const char*>(msg), sizeof msg);
        pass(50);
    }
    senders.clear();
    PGMEngine::instance()->close();
    return 0;
}

// Numeric OID text to sub-identifiers.
std::vector<unsigned long> subids(const std::string& oid) {
    std::vector<unsigned long> v;
    size_t p = 0;
    while (p < oid.size()) {
        size_t q = oid.find('.', p + 1);
        v.push_back(std::stoul(oid.substr(p + 1, q - p - 1)));
        p = q == std::string::npos ? oid.size() : q;
    }
    return v;
}

// The row indexes (text after the column OID) of one column in walk output.
std::vector<std::string> rows_of(const std::vector<std::string>& oids, const std::string& column) {
    std::vector<std::string> v;
    for (const std::string& o : oids)
        if (o.compare(0, column.size() + 1, column + ".") == 0)
            v.push_back(o.substr(column.size()));
    return v;
}

class SnmpSessions : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvane_test::have_program("snmpwalk"))
            GTEST_SKIP() << "no snmpwalk (package snmp)";
        m_lan.reset(new corvane_test::Lan(2));
        if (!m_lan->ok())
            GTEST_SKIP() << m_lan->why();
        int p[2];
        ASSERT_EQ(0, pipe(p));
        m_cmd = p[1];
        int rd = p[0];
        fcntl(rd, F_SETFL, O_NONBLOCK);
        m_agent.reset(new corvane_test::Child(m_lan->ns(0), [rd](int fd) { return AgentHost(rd, fd).run(); }));
        close(rd);
        m_remote.reset(new corvane_test::Child(m_lan->ns(1), remote_senders));
        ASSERT_TRUE(m_agent->started() && m_remote->started());
    }
    void TearDown() override {
        if (m_cmd >= 0) {
            command("quit");
            close(m_cmd);
        }
        if (m_agent) {
            EXPECT_EQ(0, m_agent->wait(20000)) << m_agent->report();
        }
        if (m_remote) {
            m_remote->signal(SIGUSR1);
            EXPECT_EQ(0, m_remote->wait(20000)) << m_remote->report();
        }
    }

    void command(const std::string& c) {
        std::string line = c + "\n";
        ASSERT_EQ((ssize_t)line.size(), write(m_cmd, line.data(), line.size()));
    }

    // Waits for the next report line of the agent host that starts with
    // `what`; the line, or "" after the time-out.
    std::string answer(const std::string& what, int timeout_ms = 30000) {
        long deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline) {
            const std::string& r = m_agent->poll_report(100);
            size_t at;
            while ((at = r.find(what, m_seen)) != std::string::npos) {
                size_t end = r.find('\n', at);
                if (end == std::string::npos)
                    break;
                m_seen = end + 1;
                if (at == 0 || r[at - 1] == '\n')
                    return r.substr(at, end - at);
            }
        }
        return "";
    }

    // A net-snmp client (command and options) run on a host of the LAN
    // against the agent at addr, with its arguments after the agent.
    std::string client(const std::string& cmd, const std::string& args, int host = 0,
                       const std::string& addr = "127.0.0.1") {
        return corvane_snmp::snmp("ip netns exec " + m_lan->ns(host) + " env MIBS= " + cmd + " -On -t 2 -r 1 " +
                                  addr + ":" + std::to_string(PORT) + " " + args);
    }
    std::string get(const std::string& oids) { return client("snmpget -v2c -c public", oids); }
    std::string set(const std::string& args, const std::string& version = "2c") {
        return client("snmpset -v" + version + " -c private", args);
    }
    std::vector<std::string> walk(const std::string& root) {
        std::string out = client("snmpwalk -v2c -c public", root);
        EXPECT_EQ(std::string::npos, out.find("OID not increasing")) << out;
        return oids_of(out);
    }

    std::unique_ptr<corvane_test::Lan> m_lan;
    std::unique_ptr<corvane_test::Child> m_agent;
    std::unique_ptr<corvane_test::Child> m_remote;
    int m_cmd = -1;
    size_t m_seen = 0;
};

TEST_F(SnmpSessions, LiveSessionsThroughTheClients) {
    ASSERT_EQ("ready", answer("ready")) << m_agent->report();

    // Scalars of both groups.
    std::string out = get(SRC + ".100.1.0 " + RCV + ".100.1.0 " + SRC + ".3.0 " + RCV + ".10.0");
    EXPECT_NE(std::string::npos, out.find(SRC + ".100.1.0 = Gauge32: 3")) << out;
    EXPECT_NE(std::string::npos, out.find(RCV + ".100.1.0 = Gauge32: 3")) << out;
    EXPECT_NE(std::string::npos, out.find(SRC + ".3.0 = Gauge32: 1")) << out;
    EXPECT_NE(std::string::npos, out.find(RCV + ".10.0 = Gauge32: ")) << out;

    // Walks: object identifiers strictly increase and every session appears
    // once in every column.
    std::vector<std::string> src = walk(SRC);
    std::vector<std::string> rcv = walk(RCV);
    for (const std::vector<std::string>* w : {&src, &rcv})
        for (size_t i = 1; i < w->size(); ++i)
            EXPECT_LT(subids((*w)[i - 1]), subids((*w)[i])) << (*w)[i];
    EXPECT_EQ(17u + 3 * 30u, src.size());
    EXPECT_EQ(15u + 3 * 32u, rcv.size());
    std::vector<std::string> srows = rows_of(src, SRC + ".100.2.1.5");
    std::vector<std::string> rrows = rows_of(rcv, RCV + ".100.2.1.4");
    ASSERT_EQ(3u, std::set<std::string>(srows.begin(), srows.end()).size());
    ASSERT_EQ(3u, std::set<std::string>(rrows.begin(), rrows.end()).size());
    // The shipped MIB names every object the agent serves.
    out = corvane_snmp::snmp("ip netns exec " + m_lan->ns(0) + " env MIBS= snmpwalk -v2c -c public -M +" +
                             CORVANE_SOURCE_DIR "/mgmt -m PGM-MIB 127.0.0.1:" + std::to_string(PORT) +
                             " .1.3.6.1.3.112");
    size_t named = 0;
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
        size_t eq = out.find(" = ", at);
        named += out.compare(at, 9, "PGM-MIB::") == 0 && eq != std::string::npos &&
                 out.compare(eq, 20, " = No more variables") != 0;
        if (out.find('\n', at) == std::string::npos)
            break;
    }
    EXPECT_EQ(src.size() + rcv.size(), named) << out.substr(0, 3000);

    // One row of every table, for a live sender and a live receiver.
    const std::string s0 = srows[0], r0 = rrows[0];
    out = get(SRC + ".100.2.1.5" + s0 + " " + SRC + ".100.3.1.6" + s0 + " " + SRC + ".100.4.1.4" + s0);
    EXPECT_NE(std::string::npos, out.find("= Gauge32: 7600")) << out;
    EXPECT_NE(std::string::npos, out.find(SRC + ".100.4.1.4" + s0 + " = Counter32: 1")) << out;
    out = get(RCV + ".100.2.1.4" + r0 + " " + RCV + ".100.2.1.5" + r0 + " " + RCV + ".100.3.1.11" + r0 + " " +
              RCV + ".100.4.1.4" + r0);
    EXPECT_NE(std::string::npos, out.find("= Gauge32: 7500")) << out;
    EXPECT_NE(std::string::npos, out.find("= IpAddress: " + corvane_test::Lan::addr(1))) << out;
    EXPECT_NE(std::string::npos, out.find(RCV + ".100.4.1.4" + r0 + " = Counter32: ")) << out;
    // An index that is not a session's, or of the wrong length, has no value.
    out = get(SRC + ".100.2.1.5" + s0 + ".1 " + SRC + ".100.2.1.5.1.2.3");
    size_t missing = 0;
    for (size_t at = out.find("No Such Instance"); at != std::string::npos; at = out.find("No Such Instance", at + 1))
        ++missing;
    EXPECT_EQ(2u, missing) << out;

    // Writes: an engine default, a session's rate, the receiver's delivery
    // order (2 stores 1).
    out = set(SRC + ".3.0 u 7 " + SRC + ".100.3.1.6" + s0 + " u 2000000 " + RCV + ".100.3.1.11" + r0 + " i 2");
    EXPECT_EQ(std::string::npos, out.find("Error")) << out;
    out = get(SRC + ".3.0 " + SRC + ".16.0 " + SRC + ".100.3.1.6" + s0 + " " + RCV + ".100.3.1.11" + r0);
    EXPECT_NE(std::string::npos, out.find(SRC + ".3.0 = Gauge32: 7")) << out;
    EXPECT_NE(std::string::npos, out.find(SRC + ".16.0 = INTEGER: 2")) << out;
    EXPECT_NE(std::string::npos, out.find("= Gauge32: 2000000")) << out;
    EXPECT_NE(std::string::npos, out.find(RCV + ".100.3.1.11" + r0 + " = INTEGER: 2")) << out;
    // Refusals leave the value as it was.
    EXPECT_NE(std::string::npos, set(SRC + ".3.0 i 9").find("wrongType"));
    EXPECT_NE(std::string::npos, set(SRC + ".3.0 u 0").find("wrongValue"));
    EXPECT_NE(std::string::npos, set(SRC + ".3.0 u 256", "1").find("badValue"));
    EXPECT_NE(std::string::npos, client("snmpset -v2c -c public", SRC + ".3.0 u 9").find("noAccess"));
    EXPECT_NE(std::string::npos, get(SRC + ".3.0").find("Gauge32: 7"));

    // The access list admits 127/8 only: the other host gets no answer.
    out = client("snmpget -v2c -c public", SRC + ".100.1.0", 1, corvane_test::Lan::addr(0));
    EXPECT_NE(std::string::npos, out.find("Timeout")) << out;
    command("stats");
    std::string stats = answer("stats");
    unsigned long refused = 0, delivered = 0;
    ASSERT_EQ(2, sscanf(stats.c_str(), "stats refused %lu delivered %lu", &refused, &delivered)) << stats;
    EXPECT_GE(refused, 1u);

    // Bad and truncated packets: the agent goes on answering and the engine
    // on delivering.
    command("garbage");
    EXPECT_EQ("garbage 7", answer("garbage"));
    EXPECT_NE(std::string::npos, get(SRC + ".100.1.0").find("Gauge32: 3"));
    long deadline = now_ms() + 20000;
    unsigned long later = delivered;
    while (later <= delivered && now_ms() < deadline) {
        command("stats");
        unsigned long r = 0;
        sscanf(answer("stats").c_str(), "stats refused %lu delivered %lu", &r, &later);
    }
    EXPECT_GT(later, delivered);

    // A closed session's rows are gone.
    command("drop");
    ASSERT_EQ("dropped", answer("dropped"));
    src = walk(SRC);
    EXPECT_EQ(2u, rows_of(src, SRC + ".100.2.1.5").size());
    EXPECT_EQ(0u, rows_of(src, SRC + ".100.2.1.5" + s0).size());
    EXPECT_NE(std::string::npos, get(SRC + ".100.1.0").find("Gauge32: 2"));

    // Close and init: the agent answers again.
    command("reinit");
    ASSERT_EQ("reinit 0", answer("reinit"));
    EXPECT_NE(std::string::npos, get(SRC + ".100.1.0").find("Gauge32: 3"));
}

} // namespace
