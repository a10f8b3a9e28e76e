/* The message plug-in interface: records and entry points a plug-in library exports (C). */
#ifndef PMFPDEFS_H
#define PMFPDEFS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of every error buffer handed to a plug-in; on failure it writes a
 * NUL-terminated message into it. */
#define PMFP_ERR_LEN 256
/* The largest message a receiving plug-in may produce: what one IPv4
 * datagram can carry. */
#define PMFP_MAX_RECV_LEN 65535u

/* Context types of pmfp_new. */
#define PMFP_TYPE_SENDER 0
#define PMFP_TYPE_RECEIVER 1

/* The session a context belongs to: source port, destination port and GSI
 * (host order ports, GSI bytes as on the wire). */
typedef struct pmfp_tsi_t {
    uint16_t sport;
    uint16_t dport;
    unsigned char gsi[6];
} pmfp_tsi_t;

/* Per-context settings; pmfp_new may rewrite all three. */
typedef struct pmfp_params_t {
    int use_plugin;           /* non-zero: messages of this session go through the plug-in */
    unsigned int max_out_len; /* largest output for one message */
    unsigned int max_msg_len; /* largest input message */
} pmfp_params_t;

/* Input: len valid bytes at data. Output: len is the capacity on entry, and
 * the plug-in stores the number of bytes it produced (never more). */
typedef struct pmfp_buffer_t {
    char* data;
    unsigned int len;
} pmfp_buffer_t;

/* The entry points a plug-in exports (extern "C"), looked up by name:
 *   "pmfp_new" (pmfp_new_fn), "pmfp_send" and "pmfp_recv" (pmfp_xform_fn),
 *   "pmfp_destroy" (pmfp_destroy_fn), and the optional advertisement calls
 *   "pmfp_addto_advertisement", "pmfp_remfrom_advertisement" (pmfp_tsi_ad_fn),
 *   "pmfp_send_advertisement", "pmfp_recv_advertisement" (pmfp_ad_fn).
 * Each returns -1 on failure with a message in err, anything else on
 * success. */
typedef int (*pmfp_new_fn)(const pmfp_tsi_t* tsi, int type, const char* confstr, pmfp_params_t* params,
                           pmfp_buffer_t* err);
typedef int (*pmfp_xform_fn)(const pmfp_tsi_t* tsi, const pmfp_buffer_t* in, pmfp_buffer_t* out,
                             pmfp_buffer_t* err);
typedef int (*pmfp_destroy_fn)(const pmfp_tsi_t* tsi, pmfp_buffer_t* err);
typedef int (*pmfp_tsi_ad_fn)(const pmfp_tsi_t* tsi, pmfp_buffer_t* out, pmfp_buffer_t* err);
typedef int (*pmfp_ad_fn)(const pmfp_buffer_t* in, pmfp_buffer_t* out, pmfp_buffer_t* err);

#ifdef __cplusplus
}
#endif

#endif
