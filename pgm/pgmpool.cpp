// PGMBufferPool: size classes, chunks and their free blocks.
#include "pgmpool.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstddef>
#include <mutex>

// Under AddressSanitizer every block is an allocation of its own, so that
// an access beyond a packet's block or after its release is caught.
#if defined(__SANITIZE_ADDRESS__)
#define PGMPOOL_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PGMPOOL_SLABS 0
#endif
#endif
#ifndef PGMPOOL_SLABS
#define PGMPOOL_SLABS 1
#endif

namespace {

struct Step {
    uint32_t upto, step;
};
const Step kSteps[] = {{512, 8}, {1024, 64}, {2048, 128}, {9216, 1024}};
const uint32_t kMinClass = 24;
const uint32_t kMaxClasses = 96;
const uintptr_t kChunkBytes = 256u << 10; // mapped at this alignment: a block finds its chunk by masking
const uint32_t kChunkHead = 64;           // the chunk's record, ahead of its first block
const uint32_t kSpareChunks = 2;          // empty chunks a class keeps for the next rise

struct FreeBlock {
    FreeBlock* next;
};

// The record at the start of every chunk.
struct Chunk {
    Chunk* prev;      // links in the class's list of chunks with a block to give
    Chunk* next;
    FreeBlock* free;  // blocks given back
    uint32_t live;    // blocks handed out
    uint32_t carved;  // blocks cut so far; the rest of the chunk is untouched
    bool listed;
};
static_assert(sizeof(Chunk) <= kChunkHead, "chunk record outgrew its room");

struct ClassList {
    std::mutex lock;
    Chunk* room = nullptr; // chunks with a free or uncut block
    uint32_t empty = 0;    // chunks without a live block
    uint64_t cached = 0;   // bytes of blocks not handed out, in mapped chunks
    uint64_t mapped = 0;   // bytes of chunks mapped
};

// Class sizes in ascending order, built once.
struct Classes {
    uint32_t size[kMaxClasses];
    uint32_t n = 0;
    Classes()
    {
        uint32_t s = kMinClass;
        for (const Step& st : kSteps)
            for (; s <= st.upto && n < kMaxClasses; s += st.step)
                size[n++] = s;
    }
};

const Classes& classes()
{
    static const Classes c;
    return c;
}

ClassList* lists()
{
    static ClassList l[kMaxClasses];
    return l;
}

uint32_t blocks_per_chunk(uint32_t sz) { return static_cast<uint32_t>((kChunkBytes - kChunkHead) / sz); }

// A chunk-aligned chunk: twice its size mapped, the unaligned ends unmapped.
Chunk* map_chunk()
{
    void* m = mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(m);
    uintptr_t aligned = (start + kChunkBytes - 1) & ~(kChunkBytes - 1);
    if (aligned > start)
        munmap(m, aligned - start);
    if (start + 2 * kChunkBytes > aligned + kChunkBytes)
        munmap(reinterpret_cast<void*>(aligned + kChunkBytes), start + 2 * kChunkBytes - aligned - kChunkBytes);
    Chunk* c = reinterpret_cast<Chunk*>(aligned);
    *c = Chunk{nullptr, nullptr, nullptr, 0, 0, false};
    return c;
}

void link(ClassList& l, Chunk* c)
{
    c->prev = nullptr;
    c->next = l.room;
    if (l.room != nullptr)
        l.room->prev = c;
    l.room = c;
    c->listed = true;
}

void unlink(ClassList& l, Chunk* c)
{
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        l.room = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    c->listed = false;
}

// A per-class count added up over the classes.
uint64_t sum(uint64_t ClassList::*field)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < classes().n; i++) {
        ClassList& l = lists()[i];
        std::lock_guard<std::mutex> g(l.lock);
        total += l.*field;
    }
    return total;
}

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
    if (!PGMPOOL_SLABS)
        return malloc(class_size(cls));
    const uint32_t sz = class_size(cls), per = blocks_per_chunk(sz);
    ClassList& l = lists()[cls];
    std::lock_guard<std::mutex> g(l.lock);
    Chunk* c = l.room;
    if (c == nullptr) {
        if ((c = map_chunk()) == nullptr)
            return nullptr;
        link(l, c);
        l.empty++;
        l.mapped += kChunkBytes;
        l.cached += uint64_t(per) * sz;
    }
    void* b;
    if (c->free != nullptr) {
        b = c->free;
        c->free = c->free->next;
    } else {
        b = reinterpret_cast<unsigned char*>(c) + kChunkHead + size_t(c->carved++) * sz;
    }
    if (c->live++ == 0)
        l.empty--;
    if (c->free == nullptr && c->carved == per)
        unlink(l, c);
    l.cached -= sz;
    return b;
}

void PGMBufferPool::put(void* p, uint8_t cls)
{
    if (p == nullptr)
        return;
    if (cls == NO_CLASS || !PGMPOOL_SLABS) {
        free(p);
        return;
    }
    const uint32_t sz = class_size(cls);
    Chunk* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkBytes - 1));
    ClassList& l = lists()[cls];
    std::lock_guard<std::mutex> g(l.lock);
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = c->free;
    c->free = b;
    if (!c->listed)
        link(l, c);
    l.cached += sz;
    if (--c->live > 0)
        return;
    if (l.empty < kSpareChunks) {
        l.empty++;
        return;
    }
    unlink(l, c);
    l.cached -= uint64_t(blocks_per_chunk(sz)) * sz;
    l.mapped -= kChunkBytes;
    munmap(c, kChunkBytes);
}

uint64_t PGMBufferPool::cached_bytes()
{
    return sum(&ClassList::cached);
}

bool PGMBufferPool::slabs()
{
    return PGMPOOL_SLABS;
}

uint64_t PGMBufferPool::mapped_bytes()
{
    return sum(&ClassList::mapped);
}
