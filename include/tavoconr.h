// TAVOConnector and TAVOSvc: an outgoing TCP connection made without blocking the loop, and the service that takes it over.
#ifndef TAVOCONR_H
#define TAVOCONR_H

#include "tavohand.h"
#include "tavosock.h"

// One end point, host byte order.
struct tavo_endpt_t {
    unsigned int addr;
    unsigned short port;
};

struct tavo_connector_params_t {
    int flags;               // bit 0: readability also completes an attempt (on Linux the socket error decides either way)
    unsigned int conn_tmo;   // milliseconds allowed for one attempt
    unsigned int recon_tmo;  // milliseconds before the next attempt; 0 = at once
};

class TAVOConnector;

// What a connector hands a connected socket to. The service uses the handle;
// the socket object stays with the connector, which closes it. A service
// that loses its connection calls the connector's handle_close(1).
class TAVOSvc : public TAVOHandler {
public:
    // Called once per connection made; its result is the connector's. The
    // service may delete the connector (and itself) inside it.
    virtual int open(TAVOConnector* connector, unsigned int handle);

protected:
    TAVOSvc() = default;
    ~TAVOSvc() = default;
};

// Tries its end points in turn, one attempt at a time, each bounded by
// conn_tmo, pausing recon_tmo between attempts, until one succeeds; then
// calls the service's open. Connection failures are logged and retried
// without limit; only internal failures (allocation, timers, registrations)
// and calls in the wrong state return -1.
//
// Invariant: m_tmo_id is a pending timer only in CONNECTING and m_recon_id
// only in IDLE; both are -1 otherwise, so a cancel never reaches a timer id
// the framework has handed to someone else.
class TAVOConnector : public TAVOHandler {
public:
    enum { IDLE = 1, CONNECTING = 2, CONNECTED = 3 };
    enum { TMR_CONNECT = 1, TMR_RECONNECT = 2 };
    enum { FLAG_READ_COMPLETES = 1 };

    TAVOConnector();
    virtual ~TAVOConnector();
    TAVOConnector(const TAVOConnector&) = delete;
    TAVOConnector& operator=(const TAVOConnector&) = delete;

    // Copies the end points and starts the first attempt. Only when IDLE.
    int open(TAVOSvc* svc, const tavo_endpt_t* addrs, unsigned int naddrs, const tavo_connector_params_t& params);
    // Starts an attempt on the current end point (cancels a pending reconnect).
    int connect();
    // Abandons the current attempt or connection; with reconnect, moves to the
    // next end point and tries it after recon_tmo. Without, nothing further
    // happens until open or connect.
    int handle_close(int reconnect);
    // Marks the connection made and calls the service's open.
    int connected(unsigned int handle);

    int handle_timeout(int type, const void* arg) override;
    int handle_read(unsigned int handle) override;
    int handle_write(unsigned int handle) override;

    int state() const { return m_state; }
    unsigned int cursor() const { return m_cursor; }

private:
    // A finished attempt on the connecting socket: 0 when the connect
    // succeeded, else the socket error.
    int connect_error();
    int finish_attempt(unsigned int handle);
    int attempt_failed(int err);
    void stop_watching();
    void cancel_timer(int& id);
    void drop_socket();
    const char* endpt_text() const;

    TAVOSvc* m_svc;                 // not owned
    TAVOConnectorSock* m_conn;      // the current attempt's socket, owned
    tavo_endpt_t* m_addrs;          // owned copy
    unsigned int m_naddrs;
    unsigned int m_cursor;
    int m_state;
    int m_tmo_id;
    int m_recon_id;
    tavo_connector_params_t m_params;
};

#endif
