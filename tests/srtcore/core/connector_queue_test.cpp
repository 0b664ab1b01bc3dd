#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "queue.h"

namespace {

SocketAddress peer(uint16_t port)
{
    SocketAddress a;
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin.sin_addr);
    return a;
}

// The collector deletes a closed socket only once the receive worker has let
// go of it: a connector the worker looked up stays until it is unpinned, and
// once removed it cannot be looked up again.
TEST(SrtConnectorQueue, TheCollectorWaitsForTheWorkerToLetGo)
{
    CConnectorQueue q;
    auto* fake = reinterpret_cast<CUDT*>(uintptr_t(0x1000)); // never dereferenced here
    const auto later = srt::sync::SteadyClock::now() + srt::sync::fromSeconds(60);
    q.insert(7, fake, peer(9000), later, later);
    q.insert(8, fake, peer(9001), later, later);

    SRTSOCKET id = 0;
    ASSERT_EQ(q.retrieve(peer(9000), id), fake);
    EXPECT_EQ(id, 7);
    SRTSOCKET again = 7;
    ASSERT_EQ(q.retrieve(peer(9000), again), fake); // pinned twice

    EXPECT_FALSE(q.removeIfIdle(7));
    EXPECT_TRUE(q.removeIfIdle(8)); // never pinned: gone at once
    q.unpin(7);
    EXPECT_FALSE(q.removeIfIdle(7));
    q.unpin(7);
    EXPECT_TRUE(q.removeIfIdle(7));
    EXPECT_EQ(q.count(), 0u);

    SRTSOCKET none = 0;
    EXPECT_EQ(q.retrieve(peer(9000), none), nullptr);
    q.unpin(7); // unpinning what is not pinned is harmless
    EXPECT_TRUE(q.removeIfIdle(7));
}

} // namespace
