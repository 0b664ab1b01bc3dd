/*
 * Drives the live and file congestion controllers through a fake host and checks the sending
 * period, the window and the internal factors after each step. A controller built on the host
 * hooks itself into the host's event slots, so a test changes the host's fields, fires an event
 * into the slots and reads the result from the controller. The holder class is tested for
 * selecting a controller by name and for feeding it bandwidth settings. Tests that depend on
 * elapsed time create a fake clock before the controller and move it by hand, since rate control
 * acts on ACKs at least 10000 us apart.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "buffer_snd.h"
#include "congctl.h"
#include "fake_clock.h"
#include "socketconfig.h"
#include "udt_error.h"

using namespace srt;

namespace {

// Stands in for the connection. The getters read the fields at call time, so a value changed after
// a controller was built counts from the next event on. Declare it before the controller, which
// keeps using it and so must be destroyed first.
struct FakeHost : CongCtlHost {
    int32_t flowWindow = 25600;
    uint64_t cap = 1316;
    int maxPayload = 1376;
    int segment = 1420;
    int rtt = 10000;
    int rate = 0;
    int capacity = 20000;
    int32_t lastSent = 1000;
    int lossLength = 0;
    int params[16] = {5, 20, 16, 100, 128, 20, 2, 2, 15, 16, 150000, 5, 10, 2, 10, 50};
    // Shared with the controller, which counts and clears it through the reference from
    // congStepCount(); tests also set it to start from a given count.
    std::atomic<int32_t> steps{0};
    CCEventSlots slots;

    int32_t peerFlowWindow() const override { return flowWindow; }
    uint64_t payloadCap() const override { return cap; }
    int maxPayloadSize() const override { return maxPayload; }
    int segmentSize() const override { return segment; }
    int smoothedRtt() const override { return rtt; }
    int rcvPktRate() const override { return rate; }
    int linkCapacity() const override { return capacity; }
    int32_t sndLastSentSeq() const override { return lastSent; }
    int sndLossLength() const override { return lossLength; }
    // The index is not checked: it must stay within 0 to 15.
    int congParam(int i) const override { return params[i]; }
    std::atomic<int32_t>& congStepCount() override { return steps; }
    CCEventSlots& eventSlots() override { return slots; }
};

TEST(SrtCongCtl, HolderAndSlots)
{
    FakeHost host;
    CongCtl cc;
    EXPECT_FALSE(cc.configure(host)); // no type selected
    try {
        cc.requireController();
        FAIL();
    } catch (const CUDTException& e) {
        EXPECT_EQ(e.errorCode(), 2002);
    }
    EXPECT_EQ(CongCtl::find("live"), 0);
    EXPECT_EQ(CongCtl::find("file"), 1);
    EXPECT_EQ(CongCtl::find("vod"), CongCtl::NONE);
    cc.select(CongCtl::find("live"));
    ASSERT_TRUE(cc.configure(host));
    EXPECT_EQ(host.slots.count(TEV_SEND), 1u);
    EXPECT_EQ(host.slots.count(TEV_CHECKTIMER), 1u);
    EXPECT_EQ(host.slots.count(TEV_ACK), 1u);
    EXPECT_EQ(host.slots.count(TEV_LOSSREPORT), 0u);

    // The slot pointer is passed by reference, so its state after the call tells who owns the
    // slot: a null pointer means that the host's slots took it over.
    struct Dummy : EventSlotBase {
        void fire(ETransmissionEvent, TransmissionEventArg) override {}
    };
    std::unique_ptr<EventSlotBase> slot(new Dummy);
    host.slots.connectEventSlot(8, slot);
    EXPECT_NE(slot, nullptr); // refused: stays with the caller
    host.slots.connectEventSlot(TEV_CUSTOM, slot);
    EXPECT_EQ(slot, nullptr);
    cc.dispose();
    EXPECT_FALSE(cc.ready());
}

TEST(SrtLiveCC, PeriodAndBandwidth)
{
    FakeHost host;
    LiveCC live(host);
    // 1316 payload bytes plus 44 header bytes at 125000000 bytes per second: 1360 / 125 = 10.88 us
    // per packet.
    EXPECT_NEAR(live.sendPeriodUs(), 10.88, 1e-9);
    EXPECT_EQ(live.windowSize(), 1000.0);

    // At 1000000 bytes per second a full packet of 1360 bytes takes 1360 us. The update also
    // replaces the initial window of 1000 with the peer's flow window.
    live.updateBandwidth(0, 1000000);
    EXPECT_NEAR(live.sendPeriodUs(), 1360.0, 1e-9);
    EXPECT_EQ(live.windowSize(), 25600.0);
    CSrtPacket p;
    char data[188];
    p.setPayload(data, sizeof data);
    host.slots.fire(TEV_SEND, TransmissionEventArg::ofPacket(p));
    // A moving average in which the new packet weighs 1/128: (188 + 127 * 1316) >> 7 = 167320 >> 7
    // = 1307. The send event changes this average; the period follows at timer stage 1, not at
    // stage 0.
    EXPECT_EQ(live.avgPayloadSize(), (188u + 127u * 1316u) >> 7);
    EXPECT_NEAR(live.sendPeriodUs(), 1360.0, 1e-9); // not recomputed on send
    host.slots.fire(TEV_CHECKTIMER, TransmissionEventArg::ofStage(0));
    EXPECT_NEAR(live.sendPeriodUs(), 1360.0, 1e-9);
    host.slots.fire(TEV_CHECKTIMER, TransmissionEventArg::ofStage(1));
    EXPECT_NEAR(live.sendPeriodUs(), (1307.0 + 44.0) / 1000000.0 * 1000000.0, 1e-9);
    live.updateBandwidth(-1, 0);
    EXPECT_EQ(live.statsBandwidth(), 125000000);

    // The limits point in opposite directions: a message to send may have at most 1316 bytes,
    // while a receive buffer must have room for at least 1316.
    EXPECT_FALSE(live.checkTransArgs(TRANSAPI_BUFFER, TRANSDIR_SEND, nullptr, 10, -1, false));
    EXPECT_TRUE(live.checkTransArgs(TRANSAPI_MESSAGE, TRANSDIR_SEND, nullptr, 1316, -1, false));
    EXPECT_FALSE(live.checkTransArgs(TRANSAPI_MESSAGE, TRANSDIR_SEND, nullptr, 1317, -1, false));
    EXPECT_TRUE(live.checkTransArgs(TRANSAPI_MESSAGE, TRANSDIR_RECV, nullptr, 1316, -1, false));
    EXPECT_FALSE(live.checkTransArgs(TRANSAPI_MESSAGE, TRANSDIR_RECV, nullptr, 1315, -1, false));
    EXPECT_EQ(live.adjustNakPeriod(100001, 0, 0), 50000);
    EXPECT_EQ(live.minNakPeriodUs(), 20000);
    EXPECT_EQ(live.retransmitMode(), 1);
}

TEST(SrtLiveCC, UpdateCCBandwidthFeed)
{
    FakeHost host;
    CSocketConfig cfg;
    // With both settings at zero the bandwidth comes from the rate measured in the send buffer.
    cfg.llMaxBW = 0;
    cfg.llInputRate = 0;
    CSndBuffer sndbuf(32, 1316);
    CongCtl cc;
    cc.select(0);
    ASSERT_TRUE(cc.configure(host));
    int64_t period = 0;
    double window = 0;
    EXPECT_FALSE(cc.updateCC(host, cfg, nullptr, TEV_INIT, TransmissionEventArg::ofInit(0)));
    ASSERT_TRUE(cc.updateCC(host, cfg, &sndbuf, TEV_INIT, TransmissionEventArg::ofInit(0), &period, &window));
    EXPECT_EQ(cc->statsBandwidth(), 125000000);
    EXPECT_EQ(window, 1000.0);
    // The period is handed out as an integer, so 10.88 us becomes 10.
    EXPECT_EQ(period, 10);

    // A measured input rate drives the bandwidth on the next ACK.
    const int64_t t0 = 9000000000LL;
    // The last message is stamped 1000000 us after the first, just past this sample period, so the
    // measurement is complete when the loop ends. One packet per millisecond makes 1000 * (1316 +
    // 44) = 1360000 bytes per second.
    sndbuf.setRateSamplePeriod(999999);
    const std::string pkt(1316, 'x');
    for (int i = 0; i <= 1000; ++i) {
        SRT_MSGCTRL m;
        m.srctime = t0 + i * 1000;
        sndbuf.addBuffer(pkt.data(), 1316, m);
    }
    ASSERT_EQ(sndbuf.getInputRate(), 1360000);
    ASSERT_TRUE(cc.updateCC(host, cfg, &sndbuf, TEV_ACK, TransmissionEventArg::ofAck(5), &period, &window));
    // The measured rate gets 25 % on top: 1700000 bytes per second.
    EXPECT_EQ(cc->statsBandwidth(), 1360000LL * 125 / 100);
    EXPECT_EQ(window, 25600.0);

    // A configured maximum bandwidth wins, and stage 1 leaves it alone.
    cfg.llMaxBW = 2000000;
    cc.updateCC(host, cfg, &sndbuf, TEV_INIT, TransmissionEventArg::ofInit(0));
    EXPECT_EQ(cc->statsBandwidth(), 2000000);
    cfg.llMaxBW = 3000000;
    cc.updateCC(host, cfg, &sndbuf, TEV_INIT, TransmissionEventArg::ofInit(1));
    EXPECT_EQ(cc->statsBandwidth(), 2000000);
}

TEST(SrtFileCC, BaseNakPeriod)
{
    FakeHost host;
    FileCC f(host);
    EXPECT_EQ(f.adjustNakPeriod(100000, 0, 1), 50000);
    EXPECT_EQ(f.adjustNakPeriod(100000, 0, 10000), 50000);
    // The divisor is 2 up to a third argument of 10000 and 3 from 10001 on; integer division gives
    // 33333.
    EXPECT_EQ(f.adjustNakPeriod(100000, 0, 10001), 33333);
    EXPECT_EQ(f.adjustNakPeriod(100000, 0, 0), 50000);
    EXPECT_EQ(f.retransmitMode(), 0);
    CSrtPacket p;
    char d[10];
    p.setPayload(d, 10);
    EXPECT_TRUE(f.wantsImmediateAck(p));
    f.updateBandwidth(0, 5000000);
    EXPECT_EQ(f.rateLimit(), 0);
}

TEST(SrtFileCC, SlowStartAndRateControlInterval)
{
    // The clock is not passed to the controller, so it has to exist before the controller is built
    // for the start time to be a faked one.
    FakeClock clock;
    FakeHost host;
    host.rate = 20000;
    FileCC f(host);
    EXPECT_EQ(f.windowSize(), 16.0);
    int32_t acked = host.lastSent;
    double expected = 16.0;
    while (f.inSlowStart()) {
        clock.advanceUs(10000);
        acked += 100;
        host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(acked));
        // The acknowledged number moves by 100 but the window grows by 101, as both ends of the
        // range count. The window goes 16, 117, 218 and so on, and passes 25600 at the 254th ACK
        // with 25670.
        expected += 101;
        // The ACK that ends slow start also runs further rate control, so the plain sum is
        // compared only while slow start lasts.
        if (f.inSlowStart()) {
            ASSERT_EQ(f.windowSize(), expected);
        }
    }
    EXPECT_GT(f.windowSize(), 25600.0);
    EXPECT_EQ(f.sendPeriodUs(), 100.0); // 50 us, then the increase, then the floor

    // 9999 us later nothing changes, not even the floor.
    f.setStateForTests(50.0, 250.0, false);
    clock.advanceUs(9999);
    host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(acked));
    EXPECT_EQ(f.sendPeriodUs(), 50.0);
}

TEST(SrtFileCC, SpeedModeWindows)
{
    // The first row uses a factor that falls with the round trip: 1.9 - 0.2963 times 300, plus
    // 100. It reaches zero at exactly 64125 us, where the window becomes rate times (rtt + 10000
    // us) plus 16, here 386.625. At 70000 us that is 0.005 * 80000 + 16 = 416. The last row would
    // give 126 this way, but the window is 256.
    struct Case {
        int rtt, rate;
        double window;
    } cases[] = {
        {10000, 5000, (1.9 - 10000 * 0.02962962962962963 / 1000.0) * 300.0 + 20000 * 0.005},
        {70000, 5000, 416.0},
        {64125, 5000, 0.005 * 74125 + 16},
        {100000, 1000, 256.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtt);
        FakeClock clock;
        FakeHost host;
        host.rtt = c.rtt;
        host.rate = c.rate;
        FileCC f(host);
        f.setStateForTests(200.0, 250.0, false);
        clock.advanceUs(10000);
        host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(host.lastSent));
        EXPECT_NEAR(f.windowSize(), c.window, 1e-9);
    }
    EXPECT_NEAR((1.9 - 0.2962962962962963) * 300.0 + 100.0, 581.111, 1e-3);
}

TEST(SrtFileCC, RateIncreaseCapsAndLimit)
{
    FakeClock clock;
    FakeHost host;
    host.capacity = 20000;
    FileCC f(host);
    f.setStateForTests(200.0, 250.0, false);
    clock.advanceUs(10000);
    host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(host.lastSent));
    // About 0.1056 packets more per 10000 us interval: 200 * 10000 / (21.13 + 10000) = 199.578 us.
    const double inc = std::pow(10.0, 8.0) * 1.5e-6 / 1420;
    EXPECT_NEAR(f.sendPeriodUs(), 200.0 * 10000 / (200.0 * inc + 10000), 1e-9);
    EXPECT_NEAR(f.sendPeriodUs(), 199.578, 1e-3);

    // Period above the last decrease period: B is limited to cap / 9 = 888.
    FileCC g(host);
    g.setStateForTests(300.0, 250.0, false);
    clock.advanceUs(10000);
    host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(host.lastSent));
    // 888 * 1420 * 8 = 10087680 is just above 10^7, so the exponent rounds up to 8 and the
    // increase equals the one above. At 880 it would be ten times smaller.
    const double inc888 = std::max(1.0 / 1420, std::pow(10.0, std::ceil(std::log10(888.0 * 1420 * 8))) * 1.5e-6 / 1420);
    EXPECT_NEAR(g.sendPeriodUs(), 300.0 * 10000 / (300.0 * inc888 + 10000), 1e-9);

    // A configured rate limit holds the period at 113.6 us at least.
    FileCC h(host);
    h.updateBandwidth(12500000, 0);
    h.setStateForTests(100.0, 250.0, false);
    clock.advanceUs(10000);
    host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(host.lastSent));
    EXPECT_NEAR(h.sendPeriodUs(), 1000000.0 / (12500000.0 / 1420), 1e-9);
}

TEST(SrtFileCC, LossReports)
{
    FakeHost host;
    host.rtt = 10000;
    FileCC f(host);
    host.slots.fire(TEV_LOSSREPORT, TransmissionEventArg::ofArray(nullptr, 0)); // logged, ignored
    EXPECT_TRUE(f.inSlowStart());

    // A round trip of 10000 us at 100 us per packet puts 100 packets in flight, so the loss length
    // reads directly as a percentage.
    f.setStateForTests(100.0, 1.0, false);
    const int32_t words[1] = {host.lastSent + 5};
    host.lossLength = 1; // 1.0% of 100 in flight: light loss
    host.slots.fire(TEV_LOSSREPORT, TransmissionEventArg::ofArray(words, 1));
    EXPECT_EQ(f.lastDecPeriod(), 100.0);
    EXPECT_EQ(f.sendPeriodUs(), 100.0);

    host.lossLength = 3; // heavy: a new congestion period
    host.lastSent += 100;
    host.slots.fire(TEV_LOSSREPORT, TransmissionEventArg::ofArray(words, 1));
    EXPECT_NEAR(f.sendPeriodUs(), 100.1, 1e-9);
    EXPECT_EQ(f.avgLossReports(), 0);
    EXPECT_EQ(f.decDivisor(), 1);
    EXPECT_EQ(f.cwFactor(), 16); // shrunk, not below its floor

    // The same period: four reports slow it, the fifth is a STILL report.
    const double expectSteps[] = {102, 104, 106, 108, 108};
    for (double e : expectSteps) {
        host.slots.fire(TEV_LOSSREPORT, TransmissionEventArg::ofArray(words, 1));
        EXPECT_EQ(f.sendPeriodUs(), e);
    }

    // A heavy report that leaves the period above 600 caps it.
    FileCC g(host);
    g.setStateForTests(700.0, 1.0, false);
    // 700000 us at 700 us per packet is 1000 in flight, so a loss length of 100 makes 10 %, which
    // is heavy.
    host.rtt = 700000;
    const int32_t later[1] = {host.lastSent + 50};
    host.lossLength = 100;
    host.slots.fire(TEV_LOSSREPORT, TransmissionEventArg::ofArray(later, 1));
    EXPECT_EQ(g.sendPeriodUs(), 600.0);
}

TEST(SrtFileCC, NewPeriodAverages)
{
    FakeHost host;
    host.rtt = 10000;
    host.lossLength = 50;
    FileCC f(host);
    f.setStateForTests(100.0, 1.0, false, 1.5e-6, 3, 7);
    const int32_t words[1] = {host.lastSent + 5};
    host.slots.fire(TEV_LOSSREPORT, TransmissionEventArg::ofArray(words, 1));
    EXPECT_EQ(f.avgLossReports(), 4);
    // Only the bounds are checked: the divisor lies between 1 and the new average of 4.
    EXPECT_GE(f.decDivisor(), 1);
    EXPECT_LE(f.decDivisor(), 4);
}

TEST(SrtFileCC, RetransmissionTimeout)
{
    FakeHost host;
    host.rate = 10000;
    FileCC f(host);
    host.slots.fire(TEV_CHECKTIMER, TransmissionEventArg::ofStage(0));
    EXPECT_TRUE(f.inSlowStart());
    // Stage 2 ends slow start, and the period then follows from the receive rate: 1000000 / 10000
    // = 100 us.
    host.slots.fire(TEV_CHECKTIMER, TransmissionEventArg::ofStage(2));
    EXPECT_FALSE(f.inSlowStart());
    EXPECT_EQ(f.sendPeriodUs(), 100.0);
    // Outside slow start a timeout leaves the period alone, lowers the increase factor by 2e-7 to
    // 4.8e-6 and clears the step count.
    f.setStateForTests(300.0, 1.0, false, 5e-6);
    host.steps = 3;
    host.slots.fire(TEV_CHECKTIMER, TransmissionEventArg::ofStage(1));
    EXPECT_EQ(f.sendPeriodUs(), 300.0);
    EXPECT_NEAR(f.incFactor(), 5e-6 - 2e-7, 1e-15);
    EXPECT_EQ(host.steps.load(), 0);
}

TEST(SrtFileCC, FactorGrowth)
{
    FakeClock clock;
    FakeHost host;
    FileCC f(host);
    f.setStateForTests(200.0, 250.0, false);
    // Each ACK comes a full interval after the previous one, so each counts as a step. Growth
    // takes the window factor from 16 to 32 and restarts the count, which then stands at 1, not 0.
    for (int i = 0; i < 6; ++i) {
        clock.advanceUs(10000);
        host.slots.fire(TEV_ACK, TransmissionEventArg::ofAck(host.lastSent));
    }
    // The sixth step after a clear grows the factors.
    EXPECT_EQ(f.cwFactor(), 32);
    EXPECT_NEAR(f.incFactor(), 1.5e-6 + 2e-6, 1e-15);
    EXPECT_EQ(host.steps.load(), 1);
}

} // namespace
