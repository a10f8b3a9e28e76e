// HandleTable: native objects that Java objects name by a 64-bit handle, kept alive while a call uses them.
#ifndef CORVANE_JNIHANDLE_H
#define CORVANE_JNIHANDLE_H

#include <jni.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace corvane_jni {

// Java objects hold a handle (never reused) instead of an address, so a stale
// or forged value names nothing instead of freed memory. A call takes a use
// of the object; remove() takes it out of the table and waits until the last
// use has ended, so the caller may then delete it.
template <class T>
class HandleTable {
public:
    jlong add(T* obj) {
        std::lock_guard<std::mutex> g(m_mutex);
        jlong h = ++m_last;
        m_objs[h] = Entry{obj, 0};
        return h;
    }

    // The object of h with one more use, or null.
    T* acquire(jlong h) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_objs.find(h);
        if (it == m_objs.end())
            return nullptr;
        ++it->second.uses;
        return it->second.obj;
    }

    void release(jlong h) {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_objs.find(h);
        if (it != m_objs.end()) {
            --it->second.uses;
        } else {
            --m_removed_uses[h];
            if (m_removed_uses[h] == 0)
                m_removed_uses.erase(h);
        }
        m_released.notify_all();
    }

    // Takes h out of the table; `before_wait` runs on the object (under the
    // table's lock) to make its current users return, then this waits for
    // them. The object, or null when h named nothing.
    template <class F>
    T* remove(jlong h, F before_wait) {
        std::unique_lock<std::mutex> g(m_mutex);
        auto it = m_objs.find(h);
        if (it == m_objs.end())
            return nullptr;
        Entry e = it->second;
        m_objs.erase(it);
        if (e.uses != 0)
            m_removed_uses[h] = e.uses;
        before_wait(e.obj);
        m_released.wait(g, [&] { return m_removed_uses.count(h) == 0; });
        return e.obj;
    }

    // Runs f on every object in the table (under its lock).
    template <class F>
    void for_each(F f) {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& kv : m_objs)
            f(kv.second.obj);
    }

private:
    struct Entry {
        T* obj;
        int uses;
    };
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::unordered_map<jlong, Entry> m_objs;
    std::unordered_map<jlong, int> m_removed_uses;  // removed objects still in use
    jlong m_last = 0;
};

// One use of the object named by a Java object's long field, for one call.
template <class T>
class Use {
public:
    Use(HandleTable<T>& table, JNIEnv* env, jobject self, jfieldID field)
        : m_table(table), m_handle(env->GetLongField(self, field)), m_obj(m_table.acquire(m_handle)) {}
    ~Use() {
        if (m_obj != nullptr)
            m_table.release(m_handle);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    T* operator->() const { return m_obj; }
    T* get() const { return m_obj; }

private:
    HandleTable<T>& m_table;
    jlong m_handle;
    T* m_obj;
};

} // namespace corvane_jni

#endif
