// Serial-number order of 32-bit sequence numbers: the one comparison every part of the engine uses.
#ifndef PGMSQN_H
#define PGMSQN_H

#include <stdint.h>

// a precedes b when the signed 32-bit difference a - b is negative; the
// order holds across the wrap from 0xFFFFFFFF to 0 for numbers less than
// 2^31 apart.
inline bool sqn_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool sqn_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

#endif
