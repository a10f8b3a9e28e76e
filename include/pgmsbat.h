// PGMSendBatch: lets an application send a burst of messages with few system calls.
#ifndef PGMSBAT_H
#define PGMSBAT_H

class PGMNetBatch;

// While one exists, the packets the engine sends (the application's messages
// and whatever the engine sends meanwhile) are gathered and leave the host
// together, up to 64 per system call (in UDP encapsulation, runs of
// equal-size packets as one segmented datagram), in their order. They leave
// when it goes, when 64 are gathered, or when the engine's loop runs a timer
// or reads a socket meanwhile (so waiting in the loop never holds them).
// Hold one around a loop of PGMSender::send calls; a message sent without
// one leaves at once. Without an open engine it does nothing. Any thread.
class PGMSendBatch {
public:
    PGMSendBatch();
    ~PGMSendBatch();
    PGMSendBatch(const PGMSendBatch&) = delete;
    PGMSendBatch& operator=(const PGMSendBatch&) = delete;

private:
    PGMNetBatch* m_batch;  // owned; null without an engine
};

#endif
