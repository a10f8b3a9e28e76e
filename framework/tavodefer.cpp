// TAVODefer: closing frames and telling them when their object is gone.
#include "tavodefer.h"

// The outermost frame runs a pending deletion; the deleter destroys this
// TAVODefer too, which then has no frame left to tell.
TAVODefer::Frame::~Frame() {
    if (m_defer == nullptr)
        return;
    m_defer->m_top = m_outer;
    if (m_outer == nullptr && m_defer->m_del != nullptr)
        m_defer->m_del(m_defer->m_obj);
}

TAVODefer::~TAVODefer() {
    for (Frame* f = m_top; f != nullptr; f = f->m_outer)
        f->m_defer = nullptr;
}
