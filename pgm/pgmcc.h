// pgmcc_send_state_t and pgmcc_recv_state_t: the PGMCC congestion-control state of a sender and a receiver session.
#ifndef PGMCC_H
#define PGMCC_H

#include <stdint.h>

// Sender side (the send processor's m_pgmcc; all zero at construction).
struct pgmcc_send_state_t {
    double T_acker;             // throughput estimate of the current acker (larger is faster)
    uint32_t acker_addr;        // current acker, IPv4 host order; 0 = none
    uint32_t acker_rtt_avg;     // smoothed acker round trip, NTP-32 units (1/65536 s)
    uint32_t min_token_incr;    // floor of the token increment, bytes per admission tick
    uint32_t max_token_incr;    // ceiling of the token increment, bytes per admission tick
    uint32_t last_rx_max;       // highest rx_max_sqn taken from an ACK
    int send_id;                // ACK watchdog timer id, -1 when not running
    uint32_t send_sqn;          // an ACK from this sequence number on restarts the watchdog
    uint32_t adjust_sqn;        // ACKs up to this sequence number leave the rate alone
};

// Receiver side (the receive processor's m_pgmcc; zero, acker_id -1).
struct pgmcc_recv_state_t {
    int seen;                   // 1 once data with OPT_PGMCC_DATA arrived while feedback is on
    uint32_t loss_rate;         // smoothed loss rate, 65536 = every packet lost
    uint32_t rx_max;            // highest sequence number counted in the bitmap
    uint32_t bitmap;            // bit i set when rx_max - i was received
    uint32_t last_tsp;          // time stamp of the last OPT_PGMCC_DATA
    uint32_t last_tsp_time;     // local NTP-32 time when it arrived
    int acker_id;               // pending volunteer ACK timer, -1 when none
};

#endif
