// TAVOFDCtl: the registry of socket registrations and their dispatch.
#ifndef TAVOFDS_H
#define TAVOFDS_H

#include <poll.h>
#include <sys/select.h>

#include <vector>

class TAVOHandler;

// One registration (exactly one of the masks read 1, write 2, except 4).
struct TAVOFDNode {
    TAVOHandler* m_handler; // not owned
    unsigned int m_handle;
    int m_mask;
    TAVOFDNode* m_next;
};

// Singly linked list, newest registration first. Dispatch tolerates callbacks
// that cancel any registration (m_handle_next is kept valid by cancel) or add
// new ones (they sit at the head and are first served in the next pass).
// No lock inside: callers hold the framework lock.
class TAVOFDCtl {
public:
    TAVOFDCtl();
    virtual ~TAVOFDCtl();

    int register_read(TAVOHandler* handler, unsigned int handle);
    int register_write(TAVOHandler* handler, unsigned int handle);
    int register_except(TAVOHandler* handler, unsigned int handle);
    int cancel(TAVOHandler* handler, unsigned int handle, int mask);
    int cancel(TAVOHandler* handler);

    // fd_set interface. Descriptors >= FD_SETSIZE are never written into a set:
    // set_fds then fails with -1 and an ESOCK error naming the descriptor, and
    // handle_fds treats them as not ready.
    int set_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds);
    int handle_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds);

    // poll interface used by the main loop (no descriptor limit): appends one
    // pollfd per distinct descriptor with the union of its wanted events.
    void set_pollfds(std::vector<pollfd>& fds) const;
    // Dispatches with the same rules as handle_fds, from poll results (a ready
    // descriptor counts as in the sets select() would have marked). A
    // registered descriptor that poll reports as not open fails with -1 and
    // ESOCK "select: EBADF", as select() would.
    int handle_pollfds(std::vector<pollfd>& fds);

    int empty() const { return m_head == nullptr; }

protected:
    int register_handler(TAVOHandler* handler, unsigned int handle, int mask);
    // Calls the callback of direction dir (read, write or except).
    static int dispatch(TAVOHandler* h, unsigned int handle, int dir);
    // The node to visit after a callback: next, unless a cancel moved past it.
    TAVOFDNode* advance(TAVOFDNode* next);

    TAVOFDNode* m_head;
    TAVOFDNode* m_handle_next;
};

#endif
