// The engine's embedded SNMP agent: a net-snmp master agent with a private configuration, on the engine loop.
#include "snmppgm.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/library/large_fd_set.h>

#include "pgm.h"
#include "tavo.h"
#include "tavodbug.h"

// Parts of the agent library's access control that its headers do not declare.
extern "C" {
void init_vacm_config_tokens(void);
}

namespace {

const char* const APP_NAME = "snmpd";

bool running = false;
unsigned long refused = 0;
std::string persistent_dir;
netsnmp_log_handler* log_handler = nullptr;

// The agent's sockets in the engine loop: added to every wait, served after
// the framework's own sockets, with the library's time-outs and alarms.
class SnmpLoopSource : public TAVOLoopSource {
public:
    void add_pollfds(std::vector<pollfd>& fds, timeval& tmo) override {
        netsnmp_large_fd_set set;
        netsnmp_large_fd_set_init(&set, FD_SETSIZE);
        int numfds = 0;
        int block = 0;
        timeval t = tmo;
        snmp_select_info2(&numfds, &set, &t, &block);
        for (int fd = 0; fd < numfds; ++fd)
            if (NETSNMP_LARGE_FD_ISSET(fd, &set))
                fds.push_back(pollfd{fd, POLLIN, 0});
        netsnmp_large_fd_set_cleanup(&set);
        if (!block && (t.tv_sec < tmo.tv_sec || (t.tv_sec == tmo.tv_sec && t.tv_usec < tmo.tv_usec)))
            tmo = t;
    }

    void serve(const std::vector<pollfd>& fds, size_t first) override {
        netsnmp_large_fd_set ready;
        netsnmp_large_fd_set_init(&ready, FD_SETSIZE);
        bool any = false;
        for (size_t i = first; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                NETSNMP_LARGE_FD_SET(fds[i].fd, &ready);
                any = true;
            }
        }
        if (any)
            snmp_read2(&ready);
        netsnmp_large_fd_set_cleanup(&ready);
        snmp_timeout();
        run_alarms();
    }
};

SnmpLoopSource loop_source;

// The source address of a request, host order; false when it is not IPv4.
bool source_of(const netsnmp_pdu* pdu, unsigned int& addr) {
    if (pdu == nullptr || pdu->transport_data == nullptr ||
        pdu->transport_data_length < (int)sizeof(netsnmp_indexed_addr_pair))
        return false;
    const netsnmp_indexed_addr_pair* pair = static_cast<const netsnmp_indexed_addr_pair*>(pdu->transport_data);
    if (pair->remote_addr.sa.sa_family != AF_INET)
        return false;
    addr = ntohl(pair->remote_addr.sin.sin_addr.s_addr);
    return true;
}

// Access check of every request before any variable is looked at: a source
// the engine's access list does not admit is refused, and the agent then
// drops a v1/v2c request without an answer.
int access_list_check(int, int, void* serverarg, void*) {
    view_parameters* view = static_cast<view_parameters*>(serverarg);
    PGM* pgm = PGM::current();
    if (view == nullptr || pgm == nullptr)
        return 0;
    unsigned int addr = 0;
    bool known = source_of(view->pdu, addr);
    if (known ? pgm->check_access(addr) : pgm->check_access(0xffffffff))
        return 0;
    view->errorcode = VACM_NOACCESS;
    if (refused++ == 0)
        TAVO::instance()->logf("SNMP: request from %s refused by the access list\n",
                               known ? TAVO::inet_ntoa(addr) : "an unknown address");
    TAVO_TRACE(0x4, "SNMP: request refused by the access list (%lu so far)\n", refused);
    return 0;
}

// The library's own messages: warnings and errors to the operational log,
// the rest to the debug trace.
int library_log(int, int, void* serverarg, void*) {
    const snmp_log_message* m = static_cast<const snmp_log_message*>(serverarg);
    if (m == nullptr || m->msg == nullptr)
        return 0;
    if (m->priority <= LOG_WARNING)
        TAVO::instance()->logf("SNMP: %s", m->msg);
    else
        TAVO_TRACE(0x4, "SNMP: %s", m->msg);
    return 0;
}

void remove_persistent_dir() {
    if (persistent_dir.empty())
        return;
    if (DIR* d = opendir(persistent_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((persistent_dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(persistent_dir.c_str());
    persistent_dir.clear();
}

// Library settings of a private, embedded master agent: no configuration or
// state files of the host, no AgentX, no SIGALRM, our port.
void private_settings(unsigned short port) {
    char tmpl[] = "/tmp/corvane-snmp-XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
        persistent_dir = tmpl;
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
    if (!persistent_dir.empty())
        netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, persistent_dir.c_str());
    char ports[32];
    snprintf(ports, sizeof(ports), "udp:%u", (unsigned int)port);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, ports);
    // No SMUX peer port (199) beside ours.
    static bool smux_off = false;
    if (!smux_off) {
        char no_smux[] = "-smux";
        add_to_init_list(no_smux);
        smux_off = true;
    }
}

int register_groups(TAVO* tavo, int type) {
    if (type != 1) {
        tavo->logf("SNMP: None of the PGM MIBs loaded\n");
        return 0;
    }
    if (init_pgmReceiver() == -1)
        return -1;
    tavo->logf("SNMP: PGM Receiver MIB loaded\n");
    if (init_pgmSource() == -1)
        return -1;
    tavo->logf("SNMP: PGM Source MIB loaded\n");
    return 0;
}

// Configuration lines of the private configuration, handed to the library
// before it starts in place of configuration files: no MIB files to parse
// (the agent needs none), a read-only and a read-write community.
void private_config() {
    static const char* const lines[] = {"mibs :", "rocommunity public", "rwcommunity private"};
    for (const char* l : lines) {
        char line[64];
        snprintf(line, sizeof(line), "%s", l);
        netsnmp_config_remember(line);
    }
}

// Undoes what a start did, whether or not it got as far as the socket.
void shutdown_library() {
    snmp_shutdown(APP_NAME);
    shutdown_master_agent();
    shutdown_agent();
    // The library's shut-down has freed the log handler.
    log_handler = nullptr;
    remove_persistent_dir();
}

} // namespace

int snmp_initialize_pgm_agent(unsigned short port, int type) {
    TAVO* tavo = TAVO::instance();
    std::lock_guard<TAVO> guard(*tavo);
    if (running)
        snmp_close_agent();
    tavo->logf("UCD-SNMP Version: %s\n", "4.2");
    private_settings(port);
    snmp_disable_log();
    log_handler = netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, library_log, nullptr);
    init_agent(APP_NAME);
    init_vacm_config_tokens();
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_ACM_CHECK_INITIAL, access_list_check, nullptr);
    int r = register_groups(tavo, type);
    if (r == 0) {
        private_config();
        init_snmp(APP_NAME);
        r = init_master_agent();
    }
    if (r != 0) {
        shutdown_library();
        tavo->logf("WARNING: SNMP Agent initialization FAILED on Port %d (Hint: Try a different port)\n", (int)port);
        return -1;
    }
    refused = 0;
    running = true;
    tavo->snmp_source(&loop_source);
    tavo->logf("SNMP Agent Initialized, SNMP Port %d\n", (int)port);
    return 0;
}

int snmp_close_agent() {
    TAVO* tavo = TAVO::instance();
    std::lock_guard<TAVO> guard(*tavo);
    if (!running)
        return 0;
    tavo->snmp_source(nullptr);
    running = false;
    shutdown_library();
    return 0;
}

bool snmp_agent_running() { return running; }

unsigned long snmp_refused_requests() { return refused; }
