// Tests of TAVODefer: deletion inside nested frames waits for the outermost one.
#include <gtest/gtest.h>

#include "tavodefer.h"

namespace {

struct Tracked {
    explicit Tracked(int* deleted) : m_deleted(deleted) {}
    ~Tracked() { ++*m_deleted; }
    int* m_deleted;
    TAVODefer m_defer;
};

} // namespace

TEST(DeferTest, DeletionWaitsForTheOutermostFrameAndFramesSeeTheObjectGo) {
    int deleted = 0;
    Tracked* t = new Tracked(&deleted);
    {
        TAVODefer::Frame outer(t->m_defer);
        {
            TAVODefer::Frame inner(t->m_defer);
            t->m_defer.destroy(t);
            t->m_defer.destroy(t);  // a second request changes nothing
            EXPECT_FALSE(inner.alive());
        }
        EXPECT_EQ(0, deleted);  // the outer frame still runs inside it
        EXPECT_FALSE(outer.alive());
        EXPECT_TRUE(t->m_defer.busy());
    }
    EXPECT_EQ(1, deleted);

    // Outside any frame: at once. Deleted directly inside frames: they are told.
    Tracked* u = new Tracked(&deleted);
    u->m_defer.destroy(u);
    EXPECT_EQ(2, deleted);
    Tracked* v = new Tracked(&deleted);
    TAVODefer::Frame outer(v->m_defer);
    {
        TAVODefer::Frame inner(v->m_defer);
        EXPECT_TRUE(inner.alive());
        delete v;
        EXPECT_FALSE(inner.alive());
    }
    EXPECT_FALSE(outer.alive());
    EXPECT_EQ(3, deleted);
}
