// TAVOFDCtl: socket registrations, building the wait sets and dispatching readiness.
#include "tavofds.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "tavo.h"
#include "tavodbug.h"
#include "tavohand.h"
#include "tavosock.h"

namespace {

// Readiness of one descriptor as bits of TAVOHandler::read/write/except.
// Mirrors what select() would report for the directions that were asked for,
// so dispatch from poll() serves exactly what dispatch from fd_sets serves.
int ready_bits(const pollfd& p)
{
    int r = 0;
    if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR)))
        r |= TAVOHandler::read;
    if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR)))
        r |= TAVOHandler::write;
    if ((p.events & POLLPRI) && (p.revents & POLLPRI))
        r |= TAVOHandler::except;
    return r;
}

short poll_events(int mask)
{
    switch (mask) {
    case TAVOHandler::read:
        return POLLIN;
    case TAVOHandler::write:
        return POLLOUT;
    case TAVOHandler::except:
        return POLLPRI;
    default:
        return 0;
    }
}

bool in_set(unsigned int handle, const fd_set* set)
{
    return set != nullptr && handle < FD_SETSIZE && FD_ISSET(static_cast<int>(handle), set);
}

} // namespace

TAVOFDCtl::TAVOFDCtl() : m_head(nullptr), m_handle_next(nullptr)
{
}

TAVOFDCtl::~TAVOFDCtl()
{
    while (m_head != nullptr) {
        TAVOFDNode* n = m_head;
        m_head = n->m_next;
        delete n;
    }
}

int TAVOFDCtl::register_read(TAVOHandler* handler, unsigned int handle)
{
    return register_handler(handler, handle, TAVOHandler::read);
}

int TAVOFDCtl::register_write(TAVOHandler* handler, unsigned int handle)
{
    return register_handler(handler, handle, TAVOHandler::write);
}

int TAVOFDCtl::register_except(TAVOHandler* handler, unsigned int handle)
{
    return register_handler(handler, handle, TAVOHandler::except);
}

int TAVOFDCtl::register_handler(TAVOHandler* handler, unsigned int handle, int mask)
{
    // -1 is "no socket": a closed socket object must not be waited on.
    if (handle == ~0u) {
        TAVO::instance()->errmsg(TAVO::ENOTVAL, "register_handler: invalid handle");
        return -1;
    }
    TAVOFDNode* n = new (std::nothrow) TAVOFDNode;
    if (n == nullptr) {
        TAVO::instance()->errmsg(TAVO::EMEM, "register_handler");
        return -1;
    }
    n->m_handler = handler;
    n->m_handle = handle;
    n->m_mask = mask;
    n->m_next = m_head;
    m_head = n;
    TAVO_TRACE(0x2, "Handler register %p %d %x <%p>\n", (void*)handler, (int)handle, mask,
               (void*)this);
    return 0;
}

int TAVOFDCtl::cancel(TAVOHandler* handler, unsigned int handle, int mask)
{
    TAVO_TRACE(0x2, "Handler cancel %p %d %x\n", (void*)handler, (int)handle, mask);
    TAVOFDNode** link = &m_head;
    while (*link != nullptr) {
        TAVOFDNode* n = *link;
        if (n->m_handler == handler && n->m_handle == handle && n->m_mask == mask) {
            // Keep a running dispatch on a live node.
            if (n == m_handle_next) {
                m_handle_next = n->m_next;
                TAVO_TRACE(0x2, "Handler cancelling next. moving to %p\n", (void*)m_handle_next);
            }
            *link = n->m_next;
            delete n;
            return 0;
        }
        link = &n->m_next;
    }
    return -1;
}

int TAVOFDCtl::cancel(TAVOHandler* handler)
{
    TAVO_TRACE(0x2, "Handler cancel %p\n", (void*)handler);
    TAVOFDNode** link = &m_head;
    while (*link != nullptr) {
        TAVOFDNode* n = *link;
        if (n->m_handler != handler) {
            link = &n->m_next;
            continue;
        }
        if (n == m_handle_next) {
            m_handle_next = n->m_next;
            TAVO_TRACE(0x2, "Handler cancelling next. moving to %p\n", (void*)m_handle_next);
        }
        *link = n->m_next;
        delete n;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// fd_set interface (for applications that run their own select()).

int TAVOFDCtl::set_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds)
{
    unsigned int maxfd = 0;
    for (TAVOFDNode* n = m_head; n != nullptr; n = n->m_next) {
        fd_set* set = n->m_mask == TAVOHandler::read     ? readfds
                      : n->m_mask == TAVOHandler::write  ? writefds
                      : n->m_mask == TAVOHandler::except ? exceptfds
                                                         : nullptr;
        if (set == nullptr)
            continue;
        // An fd_set is a bitmap of FD_SETSIZE bits; a larger descriptor would
        // be written past its end.
        if (n->m_handle >= FD_SETSIZE) {
            TAVO::instance()->errmsgf(TAVO::ESOCK, "descriptor %u beyond FD_SETSIZE %d",
                                      n->m_handle, (int)FD_SETSIZE);
            return -1;
        }
        FD_SET(static_cast<int>(n->m_handle), set);
        if (n->m_handle > maxfd)
            maxfd = n->m_handle;
    }
    return static_cast<int>(maxfd);
}

int TAVOFDCtl::handle_fds(fd_set* readfds, fd_set* writefds, fd_set* exceptfds)
{
    int count = 0;
    m_handle_next = nullptr;
    TAVOFDNode* node = m_head;
    while (node != nullptr) {
        TAVOFDNode* next = node->m_next;
        m_handle_next = next;
        TAVOHandler* h = node->m_handler;
        unsigned int handle = node->m_handle;
        // The first set holding the socket decides which registration may run.
        fd_set* set = nullptr;
        int dir = 0;
        if (in_set(handle, readfds)) {
            set = readfds;
            dir = TAVOHandler::read;
        } else if (in_set(handle, writefds)) {
            set = writefds;
            dir = TAVOHandler::write;
        } else if (in_set(handle, exceptfds)) {
            set = exceptfds;
            dir = TAVOHandler::except;
        }
        if (dir != 0 && node->m_mask == dir) {
            if (dispatch(h, handle, dir) == -1) {
                m_handle_next = nullptr;
                return -1;
            }
            ++count;
            // Newest registration wins: older ones for this socket and
            // direction wait for a later pass.
            FD_CLR(static_cast<int>(handle), set);
        }
        node = advance(next);
    }
    m_handle_next = nullptr;
    return count;
}

// ---------------------------------------------------------------------------
// poll interface (the main loop; no descriptor limit).

// One entry per registration first, then the entries of a descriptor that
// is there more than once folded into its first: sorting beats a hash map
// built for every pass (allocations for each descriptor).
void TAVOFDCtl::set_pollfds(std::vector<pollfd>& fds) const
{
    const size_t own = fds.size();
    for (const TAVOFDNode* n = m_head; n != nullptr; n = n->m_next) {
        short ev = poll_events(n->m_mask);
        if (ev != 0)
            fds.push_back(pollfd{static_cast<int>(n->m_handle), ev, 0});
    }
    if (fds.size() == own)
        return;
    std::vector<std::pair<int, size_t>> order;
    order.reserve(fds.size());
    for (size_t i = 0; i < fds.size(); ++i)
        order.emplace_back(fds[i].fd, i);
    std::sort(order.begin(), order.end());
    bool folded = false;
    for (size_t i = 1; i < order.size(); ++i) {
        if (order[i].first != order[i - 1].first)
            continue;
        // order[i - 1] is the first entry of this descriptor or was folded
        // into it already, which moved its position along.
        fds[order[i - 1].second].events |= fds[order[i].second].events;
        fds[order[i].second].fd = -1;
        order[i].second = order[i - 1].second;
        folded = true;
    }
    if (folded)
        fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd == -1; }), fds.end());
}

int TAVOFDCtl::handle_pollfds(std::vector<pollfd>& fds)
{
    // Per descriptor: the directions still to serve in this pass, and whether
    // poll found the descriptor closed.
    // (Sorted by descriptor: a pass usually finds one or two ready.)
    struct state {
        int fd;
        int ready;
        bool invalid;
        bool operator<(const state& o) const { return fd < o.fd; }
    };
    std::vector<state> ready;
    for (const pollfd& p : fds) {
        int r = ready_bits(p);
        bool invalid = (p.revents & POLLNVAL) != 0;
        if (r != 0 || invalid)
            ready.push_back(state{p.fd, r, invalid});
    }
    std::sort(ready.begin(), ready.end());
    int count = 0;
    m_handle_next = nullptr;
    TAVOFDNode* node = ready.empty() ? nullptr : m_head;
    while (node != nullptr) {
        TAVOFDNode* next = node->m_next;
        m_handle_next = next;
        auto it = std::lower_bound(ready.begin(), ready.end(), state{static_cast<int>(node->m_handle), 0, false});
        if (it != ready.end() && it->fd == static_cast<int>(node->m_handle)) {
            state& st = *it;
            if (st.invalid) {
                // A registered descriptor that is not open: select() fails
                // with EBADF here, and so does this pass.
                TAVO::instance()->errmsg(TAVO::ESOCK, TAVOSock::errmsg("select", EBADF));
                m_handle_next = nullptr;
                return -1;
            }
            int dir = (st.ready & TAVOHandler::read)    ? TAVOHandler::read
                      : (st.ready & TAVOHandler::write) ? TAVOHandler::write
                      : (st.ready & TAVOHandler::except) ? TAVOHandler::except
                                                         : 0;
            if (dir != 0 && node->m_mask == dir) {
                if (dispatch(node->m_handler, node->m_handle, dir) == -1) {
                    m_handle_next = nullptr;
                    return -1;
                }
                ++count;
                st.ready &= ~dir;
            }
        }
        node = advance(next);
    }
    m_handle_next = nullptr;
    return count;
}

// ---------------------------------------------------------------------------
// Dispatch helpers.

int TAVOFDCtl::dispatch(TAVOHandler* h, unsigned int handle, int dir)
{
    int rc;
    switch (dir) {
    case TAVOHandler::read:
        TAVO_TRACE(0x2, "Handle read %p %d\n", (void*)h, (int)handle);
        rc = h->handle_read(handle);
        TAVO_TRACE(0x2, "Handled read %p %d %d\n", (void*)h, (int)handle, rc);
        break;
    case TAVOHandler::write:
        TAVO_TRACE(0x2, "Handle write %p %d\n", (void*)h, (int)handle);
        rc = h->handle_write(handle);
        TAVO_TRACE(0x2, "Handled write %p %d %d\n", (void*)h, (int)handle, rc);
        break;
    default:
        TAVO_TRACE(0x2, "Handle except %p %d\n", (void*)h, (int)handle);
        rc = h->handle_except(handle);
        TAVO_TRACE(0x2, "Handled except %p %d %d\n", (void*)h, (int)handle, rc);
        break;
    }
    return rc;
}

TAVOFDNode* TAVOFDCtl::advance(TAVOFDNode* next)
{
    // A callback that cancelled `next` moved m_handle_next past it.
    if (m_handle_next != next) {
        TAVO_TRACE(0x2, "Handler moved next, setting to m_handle_next %p\n", (void*)m_handle_next);
        return m_handle_next;
    }
    return next;
}
