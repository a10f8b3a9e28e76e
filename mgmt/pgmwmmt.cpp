// PGMWebPages: /metrics, the engine, sender and receiver statistics in the Prometheus text format.
#include "pgmwmon.h"

#include <cstring>
#include <string>
#include <vector>

#include "pfsproc.h"
#include "pgm.h"
#include "pgmengin.h"
#include "pgmgstat.h"
#include "pgmlistn.h"
#include "pgmrecvr.h"
#include "pgmsendr.h"

namespace {

// The sessions of one kind, by TSI text; families are written one statistic
// at a time with a sample per session, as the format wants them grouped.
struct session_t {
    std::string tsi;
    PGMSender* sender;
    PGMReceiver* receiver;
};

std::vector<session_t> sessions(PGM* pgm)
{
    std::vector<session_t> out;
    PGMTSIMapIter it(pgm->sender_map());
    for (it.first(); !it.done(); it.next()) {
        const PGMFECSendProc* proc = static_cast<const PGMFECSendProc*>(it.current_value());
        if (proc != nullptr && proc->get_conn() != nullptr)
            out.push_back({PGM::tsi_ntoa(*it.current_tsi()), proc->get_conn(), nullptr});
    }
    for (const PGMListenerNode* n = pgm->listener_head(); n != nullptr; n = n->m_next) {
        if (n->m_listener == nullptr)
            continue;
        PGMTSIMapIter rit(n->m_listener->tsi_map());
        for (rit.first(); !rit.done(); rit.next()) {
            PGMReceiver* r = n->m_listener->receiver(*rit.current_tsi());
            if (r != nullptr)
                out.push_back({PGM::tsi_ntoa(*rit.current_tsi()), nullptr, r});
        }
    }
    return out;
}

int family(TAVOConnSock& sock, const char* prefix, const char* stat)
{
    return sock.sendf("# TYPE %s%s gauge\n", prefix, stat) < 0 ? -1 : 0;
}

// One family per sender or receiver statistic; sessions without the value
// are left out of it.
int session_families(TAVOConnSock& sock, const std::vector<session_t>& all, bool senders,
                     const char* const* names, unsigned int count)
{
    const char* prefix = senders ? "corvane_sender_" : "corvane_receiver_";
    for (unsigned int i = 0; i < count; ++i) {
        bool header = false;
        for (const session_t& s : all) {
            if ((s.sender != nullptr) != senders)
                continue;
            unsigned long v = 0;
            int rc = senders ? s.sender->get_stat(names[i], v) : s.receiver->get_stat(names[i], v);
            if (rc < 0)
                continue;
            if (!header && family(sock, prefix, names[i]) < 0)
                return -1;
            header = true;
            if (sock.sendf("%s%s{tsi=\"%s\"} %lu\n", prefix, names[i], s.tsi.c_str(), v) < 0)
                return -1;
        }
    }
    return 0;
}

} // namespace

int PGMWebPages::wmon_metrics(TAVOConnSock& sock)
{
    PGM* pgm = PGM::current();
    if (sock.sendf("HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n\r\n") < 0)
        return -1;
    if (pgm == nullptr || !pgm->is_open())
        return 0;
    PGMEngine* eng = PGMEngine::instance();
    for (const pgm_global_stat_info_t& st : pgm_global_stat_table) {
        unsigned long v = 0;
        if (eng->get_stat(st.name, v) < 0)
            continue;
        if (family(sock, "corvane_", st.name) < 0 || sock.sendf("corvane_%s %lu\n", st.name, v) < 0)
            return -1;
    }
    std::vector<session_t> all = sessions(pgm);
    const unsigned int nsend = sizeof PGMSender::pgmsender_stats / sizeof PGMSender::pgmsender_stats[0];
    if (session_families(sock, all, true, PGMSender::pgmsender_stats, nsend) < 0)
        return -1;
    return session_families(sock, all, false, pgmreceiver_stats, pgmreceiver_num_stats);
}
