// PGM: the protocol registry (network layer, local sources, listeners, GSI, defaults, packet dispatch).
#ifndef PGM_H
#define PGM_H

#include <stdint.h>

#include "pgmbuff.h"
#include "pgmctx.h"
#include "pgmnet.h"
#include "pgmparam.h"
#include "pgmtsi.h"
#include "tavodefer.h"

class PGMListener;
class PGMFECSendProc;
class PGMBWMgr;
struct pgm_t;

// Engine-wide parameters (defaults set by the registry's constructor).
struct pgm_global_params_t {
    uint16_t accept_port;
    uint32_t accept_iface;
    uint16_t udp_ucast_port;
    uint16_t udp_mcast_port;
    uint32_t accept_sndbuf;
    uint32_t accept_rcvbuf;
    uint32_t max_reserved_rate;
    uint32_t max_reserved_mem;
    uint16_t snmp_flag;
    uint16_t snmp_port;
    uint32_t igmp_udp_grp;
    uint16_t igmp_udp_port;
    uint32_t igmp_periodic_ivl;
    uint32_t igmp_unsol_report_ivl;
    uint32_t igmp_robustness_var;
    uint32_t bwmgr_allocation_strategy;
};

// Engine-wide statistics (zero at construction).
struct pgm_global_stats_t {
    uint32_t total_pckts;       // packets given to process
    uint32_t pckts_no_tsi;      // NAK/NNAK/ACK without a local source
    uint32_t alloc_buffs;       // refreshed from PGMBuffer by stats()
    uint32_t alloc_buff_bytes;
    uint32_t total_listeners;
    uint32_t active_listeners;
    uint32_t total_senders;
    uint32_t active_senders;
    uint32_t total_receivers;
    uint32_t active_receivers;
    uint32_t total_msgs_sent;
    uint32_t total_bytes_sent;
    uint32_t total_msgs_rcved;
    uint32_t total_bytes_rcved;
    uint32_t total_cksum_errs;
    uint32_t total_spm_errs;
    uint32_t total_data_errs;
    uint32_t total_nak_errs;
    uint32_t total_ack_errs;
    uint32_t total_ncf_errs;
    uint32_t total_nnak_errs;
    uint32_t total_discards;
    uint32_t total_reserved_rate;
    uint32_t total_min_reserved_rate;
    uint32_t total_reserved_mem;
    uint32_t dispatch_errs;     // packets a listener or source failed on (dropped, dispatch went on)
    uint32_t sessions_refused;  // SPM or ODATA of a new session beyond a listener's caps
    uint32_t pending_sessions;  // sessions waiting for their first usable SPM
    uint32_t pending_expired;   // pending sessions dropped at their time-out
    uint32_t sessions_expired;  // open sessions closed after their source fell silent
};

// One registered listener. Deregistered while a dispatch is offering it a
// packet, the node stays linked (emptied) until that dispatch has moved on:
// the walk never follows a freed node, and every linked node's m_next is
// kept right by the unlinking below.
struct PGMListenerNode {
    PGMListenerNode(PGMListener* l, PGMListenerNode** head) : m_listener(l), m_next(*head), m_head(head) {}
    ~PGMListenerNode();         // unlinks it
    PGMListener* m_listener;    // null once deregistered during a dispatch
    PGMListenerNode* m_next;
    PGMListenerNode** m_head;   // the list it is linked in
    TAVODefer m_defer;          // dispatches offering it a packet
};

struct PGMSPortNode {
    uint16_t m_sport;
    PGMSPortNode* m_next;
};

struct PGMAccessNode {
    uint32_t m_addr;
    uint32_t m_mask;
    PGMAccessNode* m_next;
};

// How the registry reaches listeners and send processors. Their classes live
// in their own files; PGMEngine::init installs these (the pgm_install_*
// functions below),
// and the registry holds only the pointers the design gives it.
typedef int (*pgm_listener_pckt_fn)(PGMListener* listener, PGMBuffer* buff, unsigned int src,
                                    unsigned int dst);
typedef int (*pgm_sproc_pckt_fn)(PGMFECSendProc* proc, pgm_t* hdr, unsigned int rlen, unsigned int src);
typedef void (*pgm_sproc_delete_fn)(PGMFECSendProc* proc);

// The process-wide registry. Used only on the loop thread or under the
// framework lock.
//
// Lifetime: each registry has an epoch, a number no other registry of the
// process had. Senders and listeners remember the epoch they registered in
// and call check_epoch before touching anything the registry owns (their
// processors, the network layer): after PGMEngine::close destroyed the
// registry, or after a new one replaced it, the check fails with ESTATE and
// nothing freed is touched. Code that must not create a registry (destructors)
// uses current() instead of instance().
class PGM : public PGMNetSink, public PGMSourceRegistry {
public:
    static PGM* instance();
    static PGM* current() { return this_instance; }
    static void cleanup();
    // 0 when the registry of `epoch` is still the open one, else -1 with ESTATE "Engine closed".
    static int check_epoch(unsigned int epoch);
    unsigned int epoch() const { return m_epoch; }

    virtual ~PGM();

    int open(unsigned short port, unsigned int iface, const pgm_sparams_t& sparams,
             const pgm_rparams_t& rparams, unsigned int sndbuf, unsigned int rcvbuf,
             unsigned short udp_ucast_port, unsigned short udp_mcast_port);
    int is_open() const { return m_open; }

    // Dispatch of one received packet (addresses in host order).
    int process(PGMBuffer* buff, unsigned int src, unsigned int dst) override;
    TAVODefer* lifetime() override { return &m_life; }

    int register_listener(PGMListener* listener);
    int deregister_listener(PGMListener* listener);
    int register_sproc(PGMFECSendProc* proc, PGMTSI* tsi, unsigned short sport) override;
    int deregister_sproc(PGMFECSendProc* proc, PGMTSI* tsi, unsigned short sport) override;
    void deregister_sproc_all();

    int sport_in_use(unsigned short sport) const;
    unsigned short free_sport();
    // Next candidate port (the start is pseudo-random per process, never 0).
    void set_free_sport(unsigned short sport) { m_free_sport = sport; }

    int add_access(unsigned int addr, unsigned int mask);
    int check_access(unsigned int addr) const;

    static const char* tsi_ntoa(const PGMTSI& tsi);

    const unsigned char* gsi() const { return m_gsi; }
    const char* gsi_str() const;
    unsigned int ip0() const { return m_ip_0; }
    // What processors get at open; emptied when the registry goes.
    const PGMContextRef& context() const { return m_ctx; }
    PGMNet& net() { return m_net; }
    pgm_global_stats_t& stats();
    pgm_global_params_t& params() { return m_gparams; }
    PGMTSIMap& sender_map() { return m_src_map; }
    // Null only when its allocation failed at construction.
    PGMBWMgr* bwmgr() { return m_bwmgr; }
    unsigned int listeners() const { return m_listeners; }
    // The listener list, newest first (a node's listener is null while it
    // waits to be freed after a dispatch).
    const PGMListenerNode* listener_head() const { return m_listener_head; }

    void fill(pgm_sparams_t& params) const { params = m_sparams; }
    void fill(pgm_rparams_t& params) const { params = m_rparams; }
    void set(const pgm_sparams_t& params) { m_sparams = params; }
    void set(const pgm_rparams_t& params) { m_rparams = params; }

    // The bandwidth manager's checks; both succeed when it could not be allocated.
    int bwmgr_recalc();
    int bwmgr_recalc_test(unsigned int min, unsigned int max);

    static void set_listener_dispatch(pgm_listener_pckt_fn fn);
    static void set_sproc_dispatch(pgm_sproc_pckt_fn pckt, pgm_sproc_delete_fn del);

private:
    PGM();
    PGM(const PGM&) = delete;
    PGM& operator=(const PGM&) = delete;

    int offer_listeners(PGMBuffer* buff, unsigned int src, unsigned int dst, bool copy_parity);
    void offer_one(PGMListener* listener, PGMBuffer* buff, unsigned int src, unsigned int dst, bool copy_parity);
    PGMBufRef copy_packet(PGMBuffer* buff);

    static PGM* this_instance;
    static pgm_listener_pckt_fn s_listener_pckt;
    static pgm_sproc_pckt_fn s_sproc_pckt;
    static pgm_sproc_delete_fn s_sproc_delete;

    PGMNet m_net;
    PGMListenerNode* m_listener_head;
    uint32_t m_listeners;
    PGMSPortNode* m_sport_head;
    PGMTSIMap m_src_map;
    PGMAccessNode* m_access_head;
    unsigned char m_gsi[6];
    uint32_t m_ip_0;
    uint16_t m_free_sport;
    pgm_sparams_t m_sparams;
    pgm_rparams_t m_rparams;
    pgm_global_stats_t m_stats;
    pgm_global_params_t m_gparams;
    PGMBWMgr* m_bwmgr;          // owned
    PGMContextRef m_ctx;        // shared with the processors
    unsigned int m_epoch;
    int m_open;
    TAVODefer m_life;   // cleanup inside a dispatch waits for the read that runs it
};

// Installs the listener and send processor dispatch (pgmlistn.cpp and
// pfsproc.cpp); PGMEngine::init calls it before it opens the registry.
void pgm_install_listener_dispatch();
void pgm_install_sproc_dispatch();

#endif
