// Fuzzes the tunnel end point's stream splitter: any byte stream, read in any pieces, yields sound datagrams or stops.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "tunlstrm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using corvane_tools::TunnelStream;
    if (size == 0)
        return 0;
    // The first byte chooses the read size, so datagrams split across reads.
    size_t step = 1 + data[0] % 97;
    ++data;
    --size;
    TunnelStream s;
    size_t off = 0;
    bool broken = false;
    while (off < size && !broken) {
        size_t n = size - off < step ? size - off : step;
        if (n > s.space())
            __builtin_trap();  // a drained stream always has room
        memcpy(s.tail(), data + off, n);
        s.commit(n);
        off += n;
        const unsigned char* dg = nullptr;
        size_t len = 0;
        for (;;) {
            TunnelStream::Event e = s.next(dg, len);
            if (e == TunnelStream::NEED_MORE)
                break;
            if (e == TunnelStream::BROKEN) {
                broken = true;
                break;
            }
            if (e == TunnelStream::DATAGRAM) {
                // What goes out is a whole IPv4 datagram of its stated length.
                if (len < 20 || (dg[0] >> 4) != 4 || (size_t)(dg[2] << 8 | dg[3]) != len ||
                    (size_t)(dg[0] & 15) * 4 > len)
                    __builtin_trap();
                volatile unsigned char last = dg[len - 1];
                (void)last;
            }
        }
    }
    return 0;
}
