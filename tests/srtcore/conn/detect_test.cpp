// Link detection against our own listener answering every reply a probe
// asks for, as a server does, with shortened periods: an old peer gives UDP
// at once, a link whose losses only the erasure code repairs in time gives
// UDP and one switch call (to the newest session still registered), random
// loss that retransmission repairs first gives TCP, and so does a clean link
// after its bursts; the verdict lands in the state file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "api.h"
#include "api_guard.h"
#include "channel.h"
#include "loopback.h"

using namespace srttest;

namespace {

constexpr const char* kFec = "fec,cols:90,rows:45,arq:always,layout:staircase";

class SrtDetect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(srt_startup(), 0);
        srt_start_testfecv2();
        char tmpl[] = "/tmp/srt-detect-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        srt_set_state_dir(dir.c_str());
        CUDTUnited::DetectTiming t;
        t.connectRetry = srt::sync::fromMilliseconds(500);
        t.connectPause = srt::sync::fromMilliseconds(50);
        t.firstPeriod = srt::sync::fromMilliseconds(150);
        t.laterPeriod = srt::sync::fromMilliseconds(150);
        t.epollWaitMs = 200;
        CUDTUnited::instance().setDetectTimingForTests(t);
        CUDT::setLinkProbeReplyLimitForTests(1024);
    }
    void TearDown() override
    {
        srt_detect_cleanup();
        CChannelLossHook::disable();
        for (SRTSOCKET s : {accepted.load(), listener})
            if (s > 0)
                srt_close(s);
        if (acceptor.joinable())
            acceptor.join();
        CUDTUnited::instance().setDetectTimingForTests(CUDTUnited::DetectTiming{});
        CUDT::setLinkProbeReplyLimitForTests(CUDT::LINK_PROBE_MAX_REPLIES);
        srt_detect_release(&switches);
        srt_detect_release(&otherSwitches);
        srt_register_detect("", 0, nullptr, nullptr);
        srt_set_state_dir("/nonexistent-dir");
        std::remove((dir + "/connectstate.ini").c_str());
        rmdir(dir.c_str());
        srt_cleanup();
    }

    void listen(int ownVersion)
    {
        listener = srt_create_socket();
        setInt(listener, SRTO_TRANSMISSIONTYPE, SRTT_FILE);
        ASSERT_EQ(srt_setsockflag(listener, SRTO_PACKETFILTER, kFec, int(strlen(kFec))), 0);
        setInt(listener, SRTO_FECv2, 1);
        if (ownVersion)
            setInt(listener, SRTO_OWNVERSION, ownVersion);
        sockaddr_in sa = loopback(0);
        ASSERT_EQ(srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(srt_listen(listener, 2), 0);
        port = localPort(listener);
        acceptor = std::thread([this] {
            int s = srt_accept(listener, nullptr, nullptr);
            if (s > 0)
                accepted = s;
        });
    }

    std::string stored()
    {
        std::ifstream in(dir + "/connectstate.ini");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // True once the file holds the line exactly; false when it did not
    // within the failure bound of ms.
    bool waitStored(const std::string& line, int ms)
    {
        return eventually([&] { return ("\n" + stored() + "\n").find("\n" + line + "\n") != std::string::npos; },
                          ms);
    }

    static void onSwitch(void* user) { static_cast<std::atomic<int>*>(user)->fetch_add(1); }

    std::string dir;
    SRTSOCKET listener = SRT_INVALID_SOCK;
    std::atomic<SRTSOCKET> accepted{SRT_INVALID_SOCK};
    std::thread acceptor;
    int port = 0;
    std::atomic<int> switches{0};
    std::atomic<int> otherSwitches{0};
};

TEST_F(SrtDetect, PeerAtOurOwnVersionGivesUdpAtOnceWithoutSwitching)
{
    listen(0);
    srt_register_detect("127.0.0.1", port, &switches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 0);
    const std::string key = "127.0.0.1:" + std::to_string(port) + " = 1";
    EXPECT_TRUE(waitStored(key, 5000)) << stored();
    EXPECT_NE(stored().find("mtu_127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_EQ(switches.load(), 0);
}

TEST_F(SrtDetect, LossyLinkGivesUdpAndSwitchesOnce)
{
    listen(0x010500);
    // Losses that only the erasure code repairs in time, so that every
    // burst counts a repair however fast the machine is.
    CChannelLossHook::configureSequenceLoss(20, srt::sync::fromMilliseconds(2000));
    // A first session registers and starts detection, a second one joins,
    // then the first one goes: the verdict reaches the second one only.
    srt_register_detect("127.0.0.1", port, &otherSwitches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 0);
    srt_register_detect("127.0.0.1", port, &switches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 1);
    srt_detect_release(&otherSwitches);
    srt_detect_cleanup();
    EXPECT_TRUE(waitStored("127.0.0.1:" + std::to_string(port) + " = 1", 30000)) << stored();
    eventually([&] { return switches.load() != 0; }, 2000);
    EXPECT_EQ(switches.load(), 1);
    // The thread ended after switching: stopping it now is immediate.
    srt_detect_cleanup();
    EXPECT_EQ(switches.load(), 1);
    EXPECT_EQ(otherSwitches.load(), 0);
}

TEST_F(SrtDetect, RandomLossRepairedByRetransmissionIsJudgedByRepairs)
{
    // Every datagram, first sending or retransmission alike, is lost with
    // 5 % probability, as on a real lossy link. A burst counts towards UDP
    // only when the erasure code rebuilt a packet in it. On a link with a
    // round trip far below a group's length the loss report mostly brings
    // the retransmission before the group's parity, and the link is judged
    // TCP, lossy as it is; on a loaded machine the retransmission can come
    // late, the parity repairs, and two such bursts make it UDP. Either
    // way the verdict is stored once and the switch follows it.
    listen(0x010500);
    CChannelLossHook::configure(5, 20261219u);
    srt_register_detect("127.0.0.1", port, &switches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 0);
    const std::string key = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(eventually([&] { return ("\n" + stored()).find("\n" + key + " = ") != std::string::npos; }, 30000))
        << stored();
    const bool udp = ("\n" + stored()).find("\n" + key + " = 1") != std::string::npos;
    EXPECT_TRUE(udp || ("\n" + stored()).find("\n" + key + " = 0") != std::string::npos) << stored();
    if (udp)
        eventually([&] { return switches.load() != 0; }, 2000);
    EXPECT_EQ(switches.load(), udp ? 1 : 0) << stored();
    EXPECT_GT(CChannelLossHook::dropped(), 0u);
}

TEST_F(SrtDetect, ARunThatThrowsClosesItsSocketAndTheNextStartRunsAgain)
{
    // The first probe turn throws: the run ends through its error exit
    // (the probe socket closed, which the peer learns), and the next
    // session's start runs detection again, to its verdict.
    struct Disarm {
        ~Disarm() { srt::StepFaultHook::disarm(); }
    } disarm;
    listen(0x010500);
    srt::StepFaultHook::arm(srt::StepSite::Detect, 0, 1);
    srt_register_detect("127.0.0.1", port, &switches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 0);
    ASSERT_TRUE(eventually([] { return srt::StepFaultHook::thrown(srt::StepSite::Detect) == 1; }, 5000));
    EXPECT_TRUE(eventually([&] { return accepted > 0 && srt_getsockstate(accepted) != SRTS_CONNECTED; }, 5000))
        << "the probe socket of the failed run is still open";
    EXPECT_EQ(srt_detectinit(), 0) << "detection did not start again";
    EXPECT_TRUE(waitStored("127.0.0.1:" + std::to_string(port) + " = 0", 30000)) << stored();
    srt_detect_cleanup(); // the second start's count; TearDown ends the first
}

TEST_F(SrtDetect, ACleanupEndsAProbeWaitAtOnce)
{
    // The peer holds every reply back, as one that stopped answering: the
    // run waits for the probe's replies (here ten times the clean-up's
    // bound), and the clean-up ends that wait instead of letting it run
    // out.
    const auto bound = tavro::test::failure_bound(std::chrono::milliseconds(1000));
    CUDTUnited::DetectTiming t;
    t.connectRetry = srt::sync::fromMilliseconds(500);
    t.connectPause = srt::sync::fromMilliseconds(50);
    t.epollWaitMs = int(10 * bound.count());
    CUDTUnited::instance().setDetectTimingForTests(t);
    CUDT::setLinkProbeReplyLimitForTests(0);
    listen(0x010500);
    srt_register_detect("127.0.0.1", port, &switches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 0);
    // The learnt MSS is stored once connected, just before the probes.
    ASSERT_TRUE(waitStored("mtu_127.0.0.1:" + std::to_string(port) + " = 1420", 5000)) << stored();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    srt_detect_cleanup();
    const auto took = std::chrono::steady_clock::now() - start;
    printf("detection clean-up during a probe wait took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, bound);
}

TEST_F(SrtDetect, CleanLinkGivesTcpAfterItsBursts)
{
    listen(0x010500);
    srt_register_detect("127.0.0.1", port, &switches, onSwitch);
    ASSERT_EQ(srt_detectinit(), 0);
    EXPECT_TRUE(waitStored("127.0.0.1:" + std::to_string(port) + " = 0", 30000)) << stored();
    EXPECT_EQ(switches.load(), 0);
}

} // namespace
