// Link-probe replies: capped count and size, numbered replies as ordinary
// data, and a probe that meets a blocked sender never stalls the receive
// worker of the replying side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api.h"
#include "loopback.h"

using namespace srttest;

namespace {

using SrtLinkProbe = PairFixture<::testing::Test>;

// Goes through the socket's core rather than a public call, and the three words must keep this
// order: first reply number, reply size, reply count. The socket must still be open, as the
// lookup's result is used at once.
void sendProbe(SRTSOCKET from, int32_t first, int32_t size, int32_t count)
{
    int32_t words[3] = {first, size, count};
    CUDTUnited::instance().locateSocket(from)->core().sendCtrl(UMSG_LINKPROBE, nullptr, words, 3);
}

TEST_F(SrtLinkProbe, RepliesAreCappedAndNumbered)
{
    pair.connect("live");
    setInt(pair.caller, SRTO_RECVTIMEOUT, 5000);
    // Asks for more than the loop below expects on both counts: 64 replies of 1000 bytes become 32
    // of 256.
    sendProbe(pair.caller, 1000, 1000, 64);
    char buf[1500];
    for (int i = 0; i < 32; ++i) {
        const int n = srt_recvmsg(pair.caller, buf, sizeof buf);
        ASSERT_EQ(n, 256) << "reply " << i << ": " << srt_getlasterror_str();
        // The number is little-endian: 1000 arrives as E8 03 00 00. Without the step through
        // uint8_t, a signed char holding E8 would spread its sign over the upper bytes.
        const uint32_t seq = uint32_t(uint8_t(buf[0])) | uint32_t(uint8_t(buf[1])) << 8 |
                             uint32_t(uint8_t(buf[2])) << 16 | uint32_t(uint8_t(buf[3])) << 24;
        EXPECT_EQ(seq, 1000u + uint32_t(i));
        EXPECT_EQ(std::string(buf + 4, 251), std::string(251, 'a'));
        EXPECT_EQ(buf[255], 0);
    }
    // From here on silence is the expected result, so the wait is cut from 5 s; the too-short
    // probe below relies on it too.
    setInt(pair.caller, SRTO_RECVTIMEOUT, 300);
    EXPECT_EQ(srt_recvmsg(pair.caller, buf, sizeof buf), -1) << "no 33rd reply";

    // Too short to carry the sequence and its terminator: no reply.
    sendProbe(pair.caller, 1, 4, 3);
    EXPECT_EQ(srt_recvmsg(pair.caller, buf, sizeof buf), -1);
}

TEST_F(SrtLinkProbe, ProbeDuringABlockedSendNeverStallsTheConnection)
{
    // Small buffers, so that the accepted side's sender blocks at once
    // while the caller reads nothing.
    pair.listener = srt_create_socket();
    applyPreset(pair.listener, "file");
    setInt(pair.listener, SRTO_SNDBUF, 64 * 1392);
    setInt(pair.listener, SRTO_RCVBUF, 64 * 1392);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(srt_bind(pair.listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(srt_listen(pair.listener, 1), 0);
    pair.port = localPort(pair.listener);
    pair.caller = srt_create_socket();
    applyPreset(pair.caller, "file");
    setInt(pair.caller, SRTO_RCVBUF, 64 * 1392);
    setInt(pair.caller, SRTO_RECVTIMEOUT, 10000);
    sockaddr_in sa = loopback(pair.port);
    ASSERT_EQ(srt_connect(pair.caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << srt_getlasterror_str();
    pair.accepted = srt_accept(pair.listener, nullptr, nullptr);
    ASSERT_NE(pair.accepted, SRT_INVALID_SOCK);

    // 1048576 bytes against buffers of 64 * 1392 = 89088, so sendAll cannot finish until the
    // caller reads.
    const auto data = pattern(1 << 20, 9);
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = sendAll(pair.accepted, data); });
    size_t blocks = 0;
    for (int i = 0; i < 300 && blocks < 64; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        srt_getsndbuffer(pair.accepted, &blocks, nullptr);
    }
    // Only an EXPECT, because leaving the test here would destroy a thread that is still joinable
    // and end the program.
    EXPECT_GE(blocks, 64u) << "the sender did not fill its buffer";
    sendProbe(pair.caller, 1, 256, 32);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Reading must come before the join, as it is what frees the sender. A reply slipped in among
    // the data would shift the bytes and fail the comparison.
    const auto got = recvAll(pair.caller, data.size());
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the replies that found the sender busy were left out";
}

} // namespace
