// PGMWebMonitor and PGMWebHandler: the engine's HTTP monitor with the PGM pages; PGMWebPages: the page generators.
#ifndef PGMWMON_H
#define PGMWMON_H

#include "tavowmon.h"

class PGMReceiver;

// The engine's monitor: the framework server with the engine's access list,
// 8192-byte requests and the PGM pages. Owned by PGMEngine from
// open_monitor until close.
class PGMWebMonitor : public TAVOWebMonitor {
public:
    PGMWebMonitor() = default;
    virtual ~PGMWebMonitor() = default;

protected:
    TAVOWebHandler* new_handler() override;
    // The engine's access list (parameter `access`); everyone when empty.
    int admit(unsigned int addr) override;
};

// One connection of the engine's monitor.
class PGMWebHandler : public TAVOWebHandler {
public:
    explicit PGMWebHandler(const tavo_wmon_config_t& config) : TAVOWebHandler(config, 8192) {}
    virtual ~PGMWebHandler() = default;

protected:
    // "/modules/pgm/..." and "/metrics" here; the rest as the framework's.
    int generate_response(const char* uri, http_request_info_t& info) override;
    int send_module_list() override;
};

// The PGM pages, each written whole (status line included) to sock. They run
// on the loop thread; each returns 0, or -1 when a write failed (the page is
// then abandoned).
class PGMWebPages {
public:
    // Routes the rest of a "/modules/pgm/" path. Unknown paths send nothing.
    static int pgm_wmon_response(TAVOConnSock& sock, const char* rest);

    static int wmon_main(TAVOConnSock& sock);
    static int wmon_config_txt(TAVOConnSock& sock);
    static int wmon_config_cgi(TAVOConnSock& sock, const char* rest);
    static int wmon_stats_txt(TAVOConnSock& sock);
    static int wmon_client(TAVOConnSock& sock, const char* rest);
    static int wmon_metrics(TAVOConnSock& sock);
    // "bwmgr/..." pages.
    static int bwmgr_response(TAVOConnSock& sock, const char* rest);

    // "?var=NAME&val=VALUE" (NAME of letters and '_', VALUE of digits, '.',
    // 'x' and hex letters, each 1..63 characters, nothing after): 0, else -1.
    static int parse_var_val(const char* query, char* var, char* val);
    // One "NAME=INTEGER" piece of the bandwidth manager's sender form
    // (NAME 1..63 letters and '_'; the integer fits an int): 0, else -1.
    static int parse_piece(const char* piece, char* name, int& value);
    // The TSI text at the start of the rest of a "client/" path, up to its
    // "/" (1..31 characters, the "/" required); 0, else -1.
    static int parse_client_tsi(const char* rest, char* tsi, size_t tsisz);

    static int send_ok(TAVOConnSock& sock, const char* type);

private:
    // One receiver's plain-text page body.
    static int receiver_page(TAVOConnSock& sock, PGMReceiver& r);
    static int bwmgr_main(TAVOConnSock& sock);
    static int bwmgr_config_cgi(TAVOConnSock& sock, const char* rest);
    static int bwmgr_sender(TAVOConnSock& sock, const char* rest);
};

#endif
