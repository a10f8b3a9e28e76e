// Parity of OPT_FRAGMENT: its values are Reed-Solomon coded across a group like the payloads.
#ifndef FECFRAG_H
#define FECFRAG_H

#include <stdint.h>

class PGMBuffer;

// The 12 value bytes of OPT_FRAGMENT (first sequence number, offset, total).
const unsigned int FEC_FRAG_SZ = 12;

// A parity packet of a group that holds pieces of larger messages carries an
// OPT_FRAGMENT whose values are codeword row `row` of the k data packets'
// OPT_FRAGMENT values (zeros for a packet without one), so a rebuilt piece
// gets its values back. 1 with out filled when some data packet is a piece,
// 0 when none is, -1 when the code failed (error set).
int fec_frag_encode(PGMBuffer* const* datas, unsigned int k, unsigned int n, unsigned int row,
                    uint8_t* out);

// After the payloads of a group were rebuilt: `slot[i]` is the buffer at data
// index i, `row[i]` its codeword row (i for received data, k or more for a
// parity packet whose payload was rebuilt in place). Writes the rebuilt
// OPT_FRAGMENT values into the OPT_FRAGMENT of each rebuilt packet. 0, or -1
// when pieces are involved and a parity packet has no OPT_FRAGMENT or the code
// failed: the rebuilt packets could not be told apart from whole messages.
int fec_frag_decode(PGMBuffer* const* slot, const unsigned int* row, unsigned int k, unsigned int n);

#endif
