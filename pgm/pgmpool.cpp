// PGMBufferPool: size classes and their free lists.
#include "pgmpool.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

namespace {

struct Step {
    uint32_t upto, step;
};
const Step kSteps[] = {{512, 16}, {1024, 64}, {2048, 128}, {9216, 1024}};
const uint32_t kMinClass = 64;
// A class is its step multiple less the allocator's own 8-byte chunk header:
// the block then fills its chunk exactly.
const uint32_t kChunkHead = 8;
const uint64_t kKeepBytes = 1u << 20; // free bytes kept per class

struct FreeBlock {
    FreeBlock* next;
};

struct FreeList {
    std::mutex lock;
    FreeBlock* head = nullptr;
    uint32_t count = 0;
};

// Class sizes in ascending order, built once.
struct Classes {
    uint32_t size[96];
    uint32_t n = 0;
    Classes()
    {
        uint32_t s = kMinClass;
        for (const Step& st : kSteps)
            for (; s <= st.upto; s += st.step)
                size[n++] = s - kChunkHead;
    }
};

const Classes& classes()
{
    static const Classes c;
    return c;
}

FreeList* lists()
{
    static FreeList l[96];
    return l;
}

std::atomic<uint64_t> g_cached{0};

} // namespace

uint8_t PGMBufferPool::class_of(uint32_t n)
{
    const Classes& c = classes();
    uint32_t lo = 0, hi = c.n;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (c.size[mid] < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < c.n ? static_cast<uint8_t>(lo) : static_cast<uint8_t>(NO_CLASS);
}

uint32_t PGMBufferPool::class_size(uint8_t cls)
{
    return cls < classes().n ? classes().size[cls] : 0;
}

void* PGMBufferPool::get(uint32_t n, uint8_t& cls)
{
    cls = class_of(n);
    if (cls == NO_CLASS)
        return malloc(n);
    FreeList& l = lists()[cls];
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (FreeBlock* b = l.head) {
            l.head = b->next;
            l.count--;
            g_cached.fetch_sub(class_size(cls), std::memory_order_relaxed);
            return b;
        }
    }
    return malloc(class_size(cls));
}

void PGMBufferPool::put(void* p, uint8_t cls)
{
    if (p == nullptr)
        return;
    if (cls == NO_CLASS) {
        free(p);
        return;
    }
    uint32_t sz = class_size(cls);
    FreeList& l = lists()[cls];
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (uint64_t(l.count + 1) * sz <= kKeepBytes || l.count < 16) {
            FreeBlock* b = static_cast<FreeBlock*>(p);
            b->next = l.head;
            l.head = b;
            l.count++;
            g_cached.fetch_add(sz, std::memory_order_relaxed);
            return;
        }
    }
    free(p);
}

uint64_t PGMBufferPool::cached_bytes()
{
    return g_cached.load(std::memory_order_relaxed);
}
