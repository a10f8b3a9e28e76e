// PGM registry: dispatch of received packets to local sources and listeners.
#include <string.h>

#include "pgm.h"
#include "pgmwire.h"
#include "tavo.h"
#include "tavodbug.h"

int PGM::process(PGMBuffer* buff, unsigned int src, unsigned int dst) {
    if (buff == nullptr)
        return 0;
    ++m_stats.total_pckts;
    // The network layer drops datagrams shorter than a header; anything that
    // slips through is counted, never read past its end.
    if (buff->pgmlen() < PGM_HDR_LEN) {
        ++m_stats.total_discards;
        return 0;
    }
    pgm_t* hdr = reinterpret_cast<pgm_t*>(buff->pgmptr());
    const uint8_t type = hdr->type;
    if (type == PGM_NAK || type == PGM_NNAK || type == PGM_ACK || type == PGM_SPMR) {
        // Receiver-originated: with the ports swapped the TSI names the local
        // source's session.
        PGMTSI tsi;
        tsi.fill_with_port_swap(hdr);
        PGMFECSendProc* proc =
            static_cast<PGMFECSendProc*>(const_cast<void*>(m_src_map.defined(tsi)));
        if (proc == nullptr) {
            ++m_stats.pckts_no_tsi;
        } else if (s_sproc_pckt != nullptr && s_sproc_pckt(proc, hdr, buff->rlen(), src) < 0) {
            // One bad packet must not stop the loop: count it and go on.
            ++m_stats.dispatch_errs;
            TAVO_TRACE(0x20, "PGM: source dropped pckt type %d: %s\n", type, TAVO::instance()->errmsg());
        }
        // Receivers also see other receivers' NAKs (suppression).
    }
    if (this_instance != this)
        return 0;  // a source's callback closed the engine
    const bool parity = (type == PGM_ODATA || type == PGM_RDATA) && (hdr->opts & PGM_OPT_PARITY) != 0;
    offer_listeners(buff, src, dst, parity && m_listeners > 1);
    return 0;
}

// Offers the packet to every listener, newest first. A listener may
// deregister itself or others during its call: the node being offered stays
// linked until its frame closes, and others are unlinked at once, so the
// walk never follows a freed node. Listeners registered during the walk are
// ahead of it and see the next packet.
int PGM::offer_listeners(PGMBuffer* buff, unsigned int src, unsigned int dst, bool copy_parity) {
    if (s_listener_pckt == nullptr)
        return 0;
    // A listener's callback may close the engine: the walk ends there.
    for (PGMListenerNode* n = m_listener_head; n != nullptr && this_instance == this;) {
        TAVODefer::Frame frame(n->m_defer);
        if (n->m_listener != nullptr)
            offer_one(n->m_listener, buff, src, dst, copy_parity);
        n = n->m_next;
    }
    return 0;
}

void PGM::offer_one(PGMListener* listener, PGMBuffer* buff, unsigned int src, unsigned int dst, bool copy_parity) {
    // A receiver decodes parity in place in the buffer it keeps, so each
    // listener needs its own copy; data packets are shared by reference.
    PGMBufRef copy = copy_parity ? copy_packet(buff) : PGMBufRef();
    PGMBuffer* b = copy_parity ? copy.get() : buff;
    if (b == nullptr) {
        ++m_stats.dispatch_errs;
        return;
    }
    if (s_listener_pckt(listener, b, src, dst) < 0) {
        ++m_stats.dispatch_errs;
        TAVO_TRACE(0x20, "PGM: listener dropped pckt: %s\n", TAVO::instance()->errmsg());
    }
}

// A private copy of a received packet. The storage holds the IP header (raw
// mode) and the PGM packet, or the PGM packet alone (UDP encapsulation, where
// iplen counts 28 bytes that were never stored): copy exactly what is held.
PGMBufRef PGM::copy_packet(PGMBuffer* buff) {
    const uint32_t pgm_off = static_cast<uint32_t>(buff->pgmptr() - buff->store());
    const uint32_t r_off = static_cast<uint32_t>(buff->rptr() - buff->store());
    const uint32_t held = pgm_off + buff->pgmlen();
    if (held > buff->capacity())
        return PGMBufRef();
    const uint32_t size = buff->iplen() > held ? buff->iplen() : held;
    PGMBufRef copy(PGMBuffer::alloc(size));
    if (!copy)
        return copy;
    memcpy(copy->store(), buff->store(), held);
    copy->iplen(buff->iplen());
    copy->pgmlen(buff->pgmlen());
    copy->rlen(buff->rlen());
    copy->pgmptr(copy->store() + pgm_off);
    copy->rptr(copy->store() + r_off);
    return copy;
}
