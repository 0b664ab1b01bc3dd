// A peer that dies without a word (killed, no SHUTDOWN) is declared dead on
// the idle schedule: after more than 16 expiry checks and the peer idle
// time-out (45 s) of silence, not before. The library's clock runs ten
// times faster than real time once the peer is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child.h"
#include "loopback.h"
#include "sync.h"
#include "../scaled_clock.h"

using namespace srttest;
using namespace srt::sync;

namespace {

TEST(SrtExpiry, KilledPeerExpiresOnTheIdleSchedule)
{
    ASSERT_GE(srt_startup(), 0);
    Child peer({beside_test_program(TAVRO_SRT_XFER), "listen", "0", "--mode", "file", "--bytes", "4000000000"});
    const auto first = fields(peer.line(10000));
    ASSERT_EQ(first.count("port"), 1u) << "the peer did not start";

    const SRTSOCKET s = connectCaller("file", std::stoi(first.at("port")));
    ASSERT_NE(s, SRT_INVALID_SOCK);

    // Data flows up to the kill, so the peer's last word is the kill time.
    std::atomic<long long> received{0};
    std::thread reader([&] {
        char buf[65536];
        for (int r; (r = srt_recv(s, buf, sizeof buf)) > 0;)
            received += r;
    });
    for (int i = 0; i < 500 && received < (1 << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(received.load(), 1 << 20) << "no data from the peer";

    peer.killNow();
    const TimePoint killed = SteadyClock::now();
    TimePoint broken;
    ScaledClock fast(10); // to the end: the library's time never steps back
    for (int i = 0; i < 2000 && broken.isZero(); ++i) {
        if (srt_getsockstate(s) != SRTS_CONNECTED)
            broken = SteadyClock::now();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    ASSERT_FALSE(broken.isZero()) << "the connection outlived a dead peer";
    const double secs = double(countMicroseconds(broken - killed)) / 1e6;
    // The peer's last packet left a moment before the kill.
    EXPECT_GE(secs, 44.5) << "declared dead before the idle time-out";
    EXPECT_LT(secs, 50.0) << "declared dead long after the idle time-out";
    EXPECT_NE(srt_getsockstate(s), SRTS_CONNECTED);
    srt_close(s);
    srt_cleanup();
}

} // namespace
