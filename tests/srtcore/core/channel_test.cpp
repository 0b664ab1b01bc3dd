#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "socketconfig.h"
#include "../loopback_addr.h"
#include "test-time.h"

namespace {

using Bytes = std::vector<unsigned char>;

SocketAddress anyLoopbackPort()
{
    const sockaddr_in sa = srttest::loopback(0);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

struct UdpSocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    SocketAddress addr;
    UdpSocket()
    {
        sockaddr_in sa = srttest::loopback(0);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        addr = SocketAddress(reinterpret_cast<sockaddr*>(&sa), len);
    }
    ~UdpSocket() { ::close(fd); }
    // The next datagram, empty when none came within the bound.
    Bytes next()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(tavro::test::failure_bound(std::chrono::milliseconds(5000)).count())) <= 0)
            return {};
        Bytes b(2048);
        const ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
    bool idle()
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
};

// What the wire must carry for a packet: the header words (and a control
// packet's payload words) in network order, the data payload as it stands.
Bytes wireForm(const CSrtPacket& p)
{
    Bytes b(CSrtPacket::HDR_SIZE + p.dataLength());
    for (int i = 0; i < 4; ++i) {
        const uint32_t w = htonl(p.m_nHeader[i]);
        memcpy(b.data() + 4 * i, &w, 4);
    }
    memcpy(b.data() + CSrtPacket::HDR_SIZE, p.payload(), p.dataLength());
    if (p.isControl())
        for (size_t i = 0; i + 4 <= p.dataLength(); i += 4) {
            uint32_t w;
            memcpy(&w, p.payload() + i, 4);
            w = htonl(w);
            memcpy(b.data() + CSrtPacket::HDR_SIZE + i, &w, 4);
        }
    return b;
}

// A batch mixing runs of equal datagrams, shorter and longer ones, empty
// payloads, a control packet and two destinations arrives datagram for
// datagram as single sends would have put it on the wire, with and without
// kernel segmentation and with the loss hook dropping some.
TEST(SrtChannel, SendBatchKeepsEveryDatagram)
{
    struct Item {
        int dest;
        size_t size;
        bool control;
    };
    std::vector<Item> items;
    auto run = [&](int dest, size_t size, int n) {
        for (int i = 0; i < n; ++i)
            items.push_back({dest, size, false});
    };
    run(0, 1316, 5);
    run(0, 200, 1); // ends a run
    run(0, 1316, 3);
    run(0, 1400, 1); // longer than the run before
    run(1, 1316, 2); // other destination
    run(0, 1316, 2);
    items.push_back({0, 8, true});
    run(1, 0, 2);
    run(0, 1456, 15);
    ASSERT_EQ(items.size(), size_t(CSendBatch::MAX_PACKETS));

    for (const auto& [offload, lossPercent] : {std::pair{true, 0}, std::pair{false, 0}, std::pair{true, 30}}) {
        SCOPED_TRACE(std::string(offload ? "segmented" : "one by one") + ", loss " + std::to_string(lossPercent));
        CChannel ch;
        ch.open(anyLoopbackPort());
        if (offload && !ch.segmentOffload())
            GTEST_SKIP() << "no UDP segmentation offload in this kernel";
        if (!offload)
            ch.disableSegmentOffload();
        UdpSocket dest[2];
        CSendBatch batch;
        std::vector<Bytes> expected[2];
        std::vector<char> payload(1500);
        for (size_t i = 0; i < items.size(); ++i) {
            CSrtPacket p;
            for (size_t j = 0; j < payload.size(); ++j)
                payload[j] = char(i * 7 + j);
            p.setPayload(payload.data(), items[i].size);
            p.m_nHeader[0] = items[i].control ? 0x80020000u : uint32_t(1000 + i);
            p.m_nHeader[1] = 0xC0000000u | uint32_t(i);
            p.m_nHeader[2] = uint32_t(i * 1000);
            p.m_nHeader[3] = 77;
            ASSERT_TRUE(batch.fits(p));
            batch.add(dest[items[i].dest].addr, p);
            expected[items[i].dest].push_back(wireForm(p));
            p.setPayload(nullptr, 0);
        }
        CChannelLossHook::configure(lossPercent, 99);
        const int sent = ch.sendBatch(batch);
        const int dropped = int(CChannelLossHook::dropped());
        CChannelLossHook::disable();
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(sent, int(items.size()) - dropped);
        if (lossPercent > 0) {
            EXPECT_GT(dropped, 0);
        }
        // What arrives is, per destination, the sent datagrams in order
        // with the dropped ones left out.
        int arrived = 0;
        for (int d = 0; d < 2; ++d) {
            size_t at = 0;
            while (arrived < sent && !dest[d].idle()) {
                const Bytes got = dest[d].next();
                while (at < expected[d].size() && expected[d][at] != got)
                    ++at;
                ASSERT_LT(at, expected[d].size()) << "destination " << d << ": a datagram that was not sent, "
                                                  << got.size() << " bytes";
                ++at;
                ++arrived;
            }
        }
        // The loopback delivers during the send call: all are queued by now.
        EXPECT_EQ(arrived, sent);
        if (lossPercent == 0) {
            for (int d = 0; d < 2; ++d)
                EXPECT_TRUE(dest[d].idle());
        }
        ch.closeSocket();
    }
}

// Several datagrams per call; an empty, a short and a truncated one are
// refused on their own, the rest arrive whole and in host order; with and
// without the kernel coalescing datagrams.
TEST(SrtChannel, RecvBatchTakesEachDatagramOnItsOwn)
{
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "coalescing" : "single datagrams");
        CChannel ch;
        ch.open(anyLoopbackPort());
        if (!offload)
            ch.disableReceiveOffload();
        EXPECT_FALSE(!offload && ch.receiveOffload());
        SocketAddress local;
        ch.getSockAddr(local);
        UdpSocket peer;
        const size_t room = 100;
        const struct {
            size_t bytes;
            ChannelRecvStatus status;
        } cases[] = {
            {16 + 40, RECV_OK}, {16, RECV_OK},
            {10, RECV_AGAIN},   {0, RECV_AGAIN},
            {16 + room + 1, RECV_AGAIN}, {16 + room, RECV_OK},
        };
        for (size_t i = 0; i < std::size(cases); ++i) {
            Bytes d(cases[i].bytes);
            for (size_t j = 0; j < d.size(); ++j)
                d[j] = (unsigned char)(i + j);
            if (d.size() >= 4) {
                const uint32_t seq = htonl(uint32_t(500 + i));
                memcpy(d.data(), &seq, 4);
            }
            ASSERT_EQ(sendto(peer.fd, d.data(), d.size(), 0, &local.sa, local.size()), ssize_t(d.size()));
        }
        std::vector<char> store(8 * room);
        CSrtPacket packets[8];
        CSrtPacket* ptrs[8];
        SocketAddress addrs[8];
        ChannelRecvStatus status[8];
        for (int i = 0; i < 8; ++i) {
            packets[i].setPayload(store.data() + size_t(i) * room, room);
            ptrs[i] = &packets[i];
            addrs[i].sa.sa_family = AF_INET;
        }
        const int got = ch.recvBatch(addrs, ptrs, status, 8);
        ASSERT_EQ(got, int(std::size(cases)));
        for (int i = 0; i < got; ++i) {
            SCOPED_TRACE("datagram " + std::to_string(i));
            ASSERT_EQ(status[i], cases[i].status);
            if (status[i] != RECV_OK)
                continue;
            EXPECT_EQ(packets[i].m_iSeqNo, 500 + i);
            ASSERT_EQ(packets[i].dataLength(), cases[i].bytes - 16);
            for (size_t j = 0; j < packets[i].dataLength(); ++j)
                ASSERT_EQ((unsigned char)packets[i].payload()[j], (unsigned char)(i + 16 + j));
            EXPECT_TRUE(sameAddress(addrs[i], peer.addr));
        }
        // Nothing more: the wait runs out (the socket's receive time-out).
        for (int i = 0; i < 8; ++i)
            packets[i].setDataLength(room);
        EXPECT_EQ(ch.recvBatch(addrs, ptrs, status, 8), 0);
        EXPECT_EQ(ch.recvfrom(addrs[0], packets[0]), RECV_AGAIN);
        for (auto& p : packets)
            p.setPayload(nullptr, 0);
        ch.closeSocket();
    }
}

// A segmented batch from one channel reaches another that lets the kernel
// coalesce it: every datagram comes out on its own and in order, also when
// a call takes fewer than a run holds, and one too long for its packet is
// refused alone.
TEST(SrtChannel, RecvBatchSplitsCoalescedRuns)
{
    CChannel tx, rx;
    tx.open(anyLoopbackPort());
    rx.open(anyLoopbackPort());
    if (!tx.segmentOffload() || !rx.receiveOffload())
        GTEST_SKIP() << "no UDP segmentation or receive offload in this kernel";
    SocketAddress to, from;
    rx.getSockAddr(to);
    tx.getSockAddr(from);
    const size_t room = 1316;
    const size_t sizes[] = {room, room, room, room, room, room, 300,  // a run and its shorter end
                            room + 1, room + 1, room + 1,             // a run too long for the receiver
                            room, 0, room, room};
    CSendBatch batch;
    std::vector<char> payload(1500);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        CSrtPacket p;
        for (size_t j = 0; j < payload.size(); ++j)
            payload[j] = char(i * 13 + j);
        p.setPayload(payload.data(), sizes[i]);
        p.m_nHeader[0] = uint32_t(2000 + i);
        p.m_nHeader[1] = 0xC0000000u;
        p.m_nHeader[2] = uint32_t(i);
        p.m_nHeader[3] = 5;
        batch.add(to, p);
        p.setPayload(nullptr, 0);
    }
    ASSERT_EQ(tx.sendBatch(batch), int(std::size(sizes)));

    constexpr int kCall = 4; // fewer than the first run
    std::vector<char> store(kCall * room);
    CSrtPacket packets[kCall];
    CSrtPacket* ptrs[kCall];
    SocketAddress addrs[kCall];
    ChannelRecvStatus status[kCall];
    size_t next = 0;
    while (next < std::size(sizes)) {
        for (int i = 0; i < kCall; ++i) {
            packets[i].setPayload(store.data() + size_t(i) * room, room);
            ptrs[i] = &packets[i];
            addrs[i].sa.sa_family = AF_INET;
        }
        const int got = rx.recvBatch(addrs, ptrs, status, kCall);
        ASSERT_GT(got, 0) << "datagram " << next << " did not come";
        for (int i = 0; i < got; ++i, ++next) {
            SCOPED_TRACE("datagram " + std::to_string(next));
            ASSERT_LT(next, std::size(sizes));
            if (sizes[next] > room) {
                EXPECT_EQ(status[i], RECV_AGAIN);
                continue;
            }
            ASSERT_EQ(status[i], RECV_OK);
            EXPECT_EQ(packets[i].m_iSeqNo, int32_t(2000 + next));
            EXPECT_EQ(packets[i].m_iTimeStamp, int32_t(next));
            ASSERT_EQ(packets[i].dataLength(), sizes[next]);
            for (size_t j = 0; j < sizes[next]; ++j)
                ASSERT_EQ(packets[i].payload()[j], char(next * 13 + j));
            EXPECT_TRUE(sameAddress(addrs[i], from));
        }
    }
    EXPECT_EQ(rx.recvBatch(addrs, ptrs, status, kCall), 0);
    for (auto& p : packets)
        p.setPayload(nullptr, 0);
    tx.closeSocket();
    rx.closeSocket();
}

// A receive buffer asked for beyond the system's cap for unprivileged
// sockets: a privileged process gets it all, so that a live stream rides
// out the receive worker's pauses without losing datagrams.
TEST(SrtChannel, ReceiveBufferPastTheSystemCapWhenPrivileged)
{
    long cap = 0;
    if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(f, "%ld", &cap) != 1)
            cap = 0;
        fclose(f);
    }
    if (cap <= 0 || cap > (256L << 20))
        GTEST_SKIP() << "no usable net.core.rmem_max";
    {
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 4096;
        const bool privileged = setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &one, sizeof one) == 0;
        ::close(probe);
        if (!privileged)
            GTEST_SKIP() << "not privileged to pass the receive buffer cap";
    }
    CSocketConfig cfg;
    cfg.iSockRcvBytes = int(cap) + (4 << 20);
    CChannel ch;
    ch.setConfig(cfg);
    ch.open(anyLoopbackPort());
    EXPECT_GE(ch.querySockopt(SOL_SOCKET, SO_RCVBUF) / 2, cfg.iSockRcvBytes);
    ch.closeSocket();
}

} // namespace
