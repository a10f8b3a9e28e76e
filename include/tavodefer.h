// TAVODefer: deletion deferred to the outermost frame still running inside an object.
#ifndef TAVODEFER_H
#define TAVODEFER_H

// An object that may be deleted inside its own callbacks holds a TAVODefer;
// each of its entry points that may call out opens a Frame on it. Frames
// nest, one chain per object, kept on the stack (no allocation).
//
// - destroy(obj) deletes obj at once when no frame is open, otherwise when
//   the outermost frame closes; the frames below go on with a live object.
// - An object deleted directly (its owner's `delete`, inside a callback)
//   tells its open frames in the TAVODefer destructor; they stop touching it.
// - Frame::alive() is false once either has happened.
//
// Not thread-safe: used on the loop thread or under the framework lock,
// like the objects that hold it.
class TAVODefer {
public:
    class Frame {
    public:
        explicit Frame(TAVODefer& d) : m_defer(&d), m_outer(d.m_top) { d.m_top = this; }
        ~Frame();
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;
        // False once the object was deleted or its deletion is pending:
        // a frame that called out asks this before it touches the object.
        bool alive() const { return m_defer != nullptr && m_defer->m_del == nullptr; }

    private:
        friend class TAVODefer;
        TAVODefer* m_defer;  // null once the object is gone
        Frame* m_outer;
    };

    TAVODefer() = default;
    ~TAVODefer();
    TAVODefer(const TAVODefer&) = delete;
    TAVODefer& operator=(const TAVODefer&) = delete;

    // A frame is open on the object.
    bool busy() const { return m_top != nullptr; }
    // Deletes obj (the object holding this) now, or when the outermost open
    // frame closes. A second request before that is ignored. obj must not be
    // used by the caller after the call.
    template <class T>
    void destroy(T* obj) {
        if (m_del != nullptr)
            return;
        if (m_top == nullptr) {
            delete obj;
            return;
        }
        m_obj = obj;
        m_del = [](void* p) { delete static_cast<T*>(p); };
    }

private:
    Frame* m_top = nullptr;          // innermost open frame
    void (*m_del)(void*) = nullptr;  // set while a deletion waits for the frames
    void* m_obj = nullptr;
};

#endif
