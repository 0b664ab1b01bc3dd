/* Session services without a host: the network-speed arithmetic, the
 * bandwidth limits of "run", the hourly usage report and the self-test
 * driver on their own threads with a shortened clock. */

#include <algorithm>
#include <string>

#include "capture_sink.h"
#include "test-threads.h"
#include "tavro-connect.h"
#include "tavro-display.h"
#include "tavro-feature-reporter.h"
#include "tavro-self-test.h"
#include "tavro-session.h"
#include "tavro-tuning.h"

namespace {

// Checks session services on a context that no host stands behind, judging them by return values,
// captured event texts and captured log lines. ServicesTest makes a new context for each test;
// tests that need limits or audio parameters call attach_session before the service. The report
// and self-test cases start real threads, so they shorten the time scale before starting one and
// poll with wait_until instead of trusting a fixed delay. They also take thread_count beforehand,
// to see at the end that the threads are gone.
int count_sent(CaptureSinkTest *, const std::vector<std::string> &texts, const std::string &fragment)
{
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string &t) {
        return t.find(fragment) != std::string::npos;
    }));
}

using tavro::test::thread_count;

} // namespace

TEST(NetworkSpeed, StepsAsTheCommandCountsThem)
{
    // Expected speeds are bits per second, with up taken from write and down from read. The rows
    // depend on their order, because each one is measured against the sample the row before it
    // left behind.
    struct Case {
        const char *what;
        guint64 read, write;
        gint64 now;
        guint64 up, down;
    };
    /* One sample after the other, on one stored sample. */
    const Case steps[] = {
        {"first call: nothing to compare with", 1000, 500, 100, 0, 0},
        {"1,000,000 bytes in 4 s is 2,000,000 bit/s", 1001000, 40500, 104, 80000, 2000000},
        {"a counter that went back starts afresh", 10, 40600, 106, 0, 0},
        {"whole bytes a second, then bits", 13, 40603, 108, 8, 8},
    };
    // Zeroed, so the first row finds no earlier time to measure from and yields 0 both ways.
    // Second row: read grows by 1,000,000 in 4 s, 250,000 bytes a second, times 8 is 2,000,000;
    // write grows by 40,000, so 10,000 times 8 is 80,000. Last row: 3 bytes in 2 s divide to 1
    // whole byte, hence 8 and not 12.
    TavroSpeedSample sample = {};
    for (const Case &c : steps) {
        // Starts at 7, a value no row expects, so a step that leaves the pair unwritten fails the
        // rows that want 0.
        guint64 pair[2] = {7, 7};
        tavro_network_speed_step(&sample, c.read, c.write, c.now, pair);
        EXPECT_EQ(pair[0], c.up) << c.what;
        EXPECT_EQ(pair[1], c.down) << c.what;
    }
    // The stored time is already 108, so the elapsed time is 0 and there is nothing to divide by.
    // The stored read count must stay at 13 and not become 5000, or the bytes of this call would
    // be lost to the next measurement.
    guint64 pair[2] = {0, 0};
    tavro_network_speed_step(&sample, 5000, 50000, 108, pair);
    EXPECT_EQ(pair[1], 0u) << "the same second changes nothing";
    EXPECT_EQ(sample.read, 13u);
}

class ServicesTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        context = tavro_new();
    }
    void TearDown() override
    {
        // The scale is set without naming a session, so it outlives the test that changed it.
        // Putting it back here also covers a test that an ASSERT ended early.
        tavro_session_set_time_scale_for_testing(1.0);
        tavro_context_registry_remove(context);
        CaptureSinkTest::TearDown();
    }
    /* A session and display glue as the connect step gives them. */
    TavroSession *attach_session()
    {
        TavroSession *session = tavro_session_new();
        context->session = session;
        // The display is stored with an atomic write after it has been built, so a thread that
        // reads the pointer atomically sees either none or a finished object.
        g_atomic_pointer_set(&context->display, tavro_display_new(session));
        return session;
    }
    TavroContext *context = nullptr;
};

TEST_F(ServicesTest, BandwidthControlOfRunSetsTheSessionLimits)
{
    TavroSession *session = attach_session();
    struct Case {
        const char *control; /* "bandWidthControl" text, or NULL for none */
        // Limits in bytes a second as the session holds them, by module type: usb 5, samba 1, drag
        // 4, camera 0, printer 2.
        guint32 usb, samba, drag, camera, printer;
    };
    // Values count in units of 1024. Usb has one limit for both directions and ends with the "out"
    // value: 50 * 1024 = 51200, not 102400 from the 100 before it. The rows share one session, so
    // the three without usable values must leave the first row's limits standing. In the last row
    // 0 is a real value and clears samba, while "9" is a string and leaves usb alone.
    const Case cases[] = {
        {R"({"itemValue":{"usbIn":100,"usbOut":50,"fileRedirectIn":8,"camera":3,"printer":2,"fileDragOut":1}})",
         51200, 8192, 1024, 3072, 2048},
        {"not json", 51200, 8192, 1024, 3072, 2048},
        {R"({"other":{"usbIn":1}})", 51200, 8192, 1024, 3072, 2048},
        {nullptr, 51200, 8192, 1024, 3072, 2048},
        {R"({"itemValue":{"fileRedirectOut":0,"usbIn":"9"}})", 51200, 0, 1024, 3072, 2048},
    };
    for (const Case &c : cases) {
        // Frees the arguments of the row before; cJSON_Delete accepts NULL.
        cJSON_Delete(context->run_args);
        context->run_args = cJSON_CreateObject();
        if (c.control) {
            cJSON *strategy = cJSON_AddObjectToObject(context->run_args, "clientStrategy");
            // The control travels as a string that holds JSON, not as a nested object, so it is
            // parsed a second time and can fail there, as "not json" does.
            cJSON_AddStringToObject(strategy, "bandWidthControl", c.control);
        }
        tavro_apply_bandwidth_control(context);
        const char *what = c.control ? c.control : "(none)";
        EXPECT_EQ(tavro_session_get_speed_limit(session, 5), c.usb) << what;
        EXPECT_EQ(tavro_session_get_speed_limit(session, 1), c.samba) << what;
        EXPECT_EQ(tavro_session_get_speed_limit(session, 4), c.drag) << what;
        EXPECT_EQ(tavro_session_get_speed_limit(session, 0), c.camera) << what;
        EXPECT_EQ(tavro_session_get_speed_limit(session, 2), c.printer) << what;
    }
    // The log gives the numbers as they came, before the factor of 1024. Both usb lines must
    // appear, although just the second value remains as the limit.
    EXPECT_TRUE(logged("speed limit usb in speed 100"));
    EXPECT_TRUE(logged("speed limit usb out speed 50"));
    EXPECT_TRUE(logged("speed limit samba in speed 8"));

    // Type 6 has no module. The usb limit is read again to show that the refused 10 was not stored
    // anywhere near it as 10240.
    tavro_set_speed_limit_with_type(context, 6, 10);
    EXPECT_TRUE(logged("module type 6 invalid!"));
    EXPECT_EQ(tavro_session_get_speed_limit(session, 5), 51200u);
}

TEST_F(ServicesTest, SpeedLimitNeedsDisplayGlue)
{
    // No attach_session here, so the context's display is still NULL, which the log prints as
    // "(nil)".
    tavro_set_speed_limit_with_type(context, 5, 10);
    EXPECT_TRUE(logged("tavro_set_speed_limit_with_type failed, global_display = (nil)"));
}

TEST_F(ServicesTest, AudioSettingNeedsBothKeys)
{
    TavroSession *session = attach_session();
    TavroMediaChannelParams *params = tavro_session_get_media_channel_params(session);
    // Applies one setting and reads both properties back, so a refused setting shows as the old
    // pair. The calls build on each other: 500 and 1.5 stand before the first accepted setting,
    // 300 and 1.2 after it.
    auto apply = [&](const char *text) {
        cJSON *arg = cJSON_Parse(text);
        tavro_set_audio_setting(context, arg);
        cJSON_Delete(arg);
        // g_object_get writes through these pointers without knowing their types, so the variables
        // must match the width of the properties.
        guint buffer = 0;
        double speed = 0;
        g_object_get(params, "audio-buffer-time", &buffer, "audio-speed", &speed, NULL);
        return std::make_pair(buffer, speed);
    };
    EXPECT_EQ(apply(R"({"bufferTime":300})"), std::make_pair(500u, 1.5)) << "no audioSpeed: nothing";
    EXPECT_EQ(apply(R"({"audioSpeed":1.2})"), std::make_pair(500u, 1.5)) << "no bufferTime: nothing";
    EXPECT_EQ(apply(R"({"bufferTime":300,"audioSpeed":1.2})"), std::make_pair(300u, 1.2));
    EXPECT_TRUE(logged("[tavro] tavro_set_audio_setting --> buffer time: 300, audio speed: 1.200000"));
    EXPECT_EQ(apply(R"({"bufferTime":-4,"audioSpeed":9})"), std::make_pair(300u, 1.2)) << "out of range: refused";
}

namespace {

// Plain counters that the test can fill in directly, handed out under the opaque TavroDecodeStats
// type.
struct FakeDecodeStats {
    guint64 slow, counted, total_ms;
};

// Create, free and read, in that order. The casts hold because a pointer made by the first hook is
// what the other two get back.
const TavroDecodeStatsHooks kFakeDecodeHooks = {
    [] { return reinterpret_cast<TavroDecodeStats *>(g_new0(FakeDecodeStats, 1)); },
    [](TavroDecodeStats *stats) { g_free(stats); },
    [](const TavroDecodeStats *stats, guint64 *slow, guint64 *counted, guint64 *total_ms) {
        auto *f = reinterpret_cast<const FakeDecodeStats *>(stats);
        *slow = f->slow;
        *counted = f->counted;
        *total_ms = f->total_ms;
    },
};

} // namespace

TEST_F(ServicesTest, HourlyReportWhileConnectedOnlyAndItsThreadEnds)
{
    // Installed before the first run creates its feature data and taken out after the threads have
    // ended, so no reporter thread can call through hooks that are gone.
    tavro_feature_data_set_decode_hooks(&kFakeDecodeHooks);
    /* An hour becomes 0.36 s. */
    tavro_session_set_time_scale_for_testing(0.0001);
    const int threads = thread_count();

    // Runs one reporter from start to stop. A positive wait_ms is for runs that must send nothing,
    // since silence cannot be polled for: 800 ms spans two shortened hours of 360 ms. With 0 it
    // waits for the 30 events of one full report.
    auto run_reporter = [&](int state, bool with_decoder, int wait_ms) {
        g_atomic_int_set(&context->state, state);
        TavroFeatureData *data = tavro_feature_data_new();
        // Asking for the decode stats and filling them is all that sets the two connected runs
        // apart.
        if (with_decoder) {
            auto *stats = reinterpret_cast<FakeDecodeStats *>(tavro_feature_data_get_decode_stats(data));
            stats->counted = 100;
            stats->total_ms = 400;
        }
        TavroFeatureReporter *reporter = tavro_feature_reporter_new(data);
        tavro_feature_reporter_start(context, reporter);
        tavro_feature_reporter_start_thread(reporter);
        if (wait_ms > 0)
            g_usleep(wait_ms * 1000);
        else
            wait_until([&] { return count_sent(this, texts(), "tavro-feature-state") >= 30; });
        tavro_feature_reporter_stop(reporter);
    };

    run_reporter(TAVRO_STATE_CONNECTING, true, 800);
    EXPECT_EQ(count_sent(this, texts(), "tavro-feature-state"), 0) << "not connected: the hour is skipped";
    run_reporter(TAVRO_STATE_CONNECTED, false, 800);
    EXPECT_EQ(count_sent(this, texts(), "tavro-feature-state"), 0) << "no decoder counters: nothing to report";

    run_reporter(TAVRO_STATE_CONNECTED, true, 0);
    std::vector<std::string> sent = texts();
    std::vector<std::string> report;
    for (const std::string &t : sent)
        if (t.find("tavro-feature-state") != std::string::npos)
            report.push_back(t);
    // At least 30 and not exactly 30, because another shortened hour may pass before the stop. The
    // indexes below rely on the fixed order of events within the first report.
    ASSERT_GE(report.size(), 30u);
    EXPECT_NE(report[0].find(R"("subType":"dec_abnorm_time")"), std::string::npos) << report[0];
    // The mean decode time: 400 ms over 100 counted frames is 4.
    EXPECT_NE(report[1].find(R"("subType":"dec_pic_time","mValue":4)"), std::string::npos) << report[1];
    EXPECT_NE(report[2].find(R"("subType":"dec_total_frame","mValue":100)"), std::string::npos) << report[2];
    EXPECT_NE(report[9].find(R"("subType":"dec_recv_fps_min","mValue":32767)"), std::string::npos) << report[9];
    EXPECT_NE(report[29].find(R"("subType":"net_lossrate_times")"), std::string::npos) << report[29];
    EXPECT_NE(report[0].find(R"("eventName":"client_network_exception")"), std::string::npos);
    EXPECT_NE(report[0].find(R"("mType":"0")"), std::string::npos);
    EXPECT_TRUE(logged("[compression_status] tavro-feature-state report electron"));

    // Compared with <= because a thread unrelated to the reporters may have ended since the count
    // was taken.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; })) << "every reporter thread was joined";
    tavro_feature_data_set_decode_hooks(nullptr);
}

TEST_F(ServicesTest, SelfTestSendsLayoutsThenStop)
{
    /* Layouts every 0.2 s, the stop at 0.9 s. */
    tavro_session_set_time_scale_for_testing(0.1);
    const int threads = thread_count();
    TavroSelfTest *injector = tavro_self_test_new(context);
    tavro_self_test_start(injector);
    tavro_self_test_start_thread(injector);
    ASSERT_TRUE(wait_until([&] { return logged("[tavro] tavro_js_api_call call stop"); }));
    /* The layouts go on until the injector is stopped. */
    ASSERT_TRUE(wait_until([&] {
        // No more than four layouts fit before the stop at 0.9 s, so a fifth shows that sending
        // went on after it.
        return count_sent(this, logs(), "[self-test] {\"type\":100,\"name\":\"screen-change\"") >= 5;
    }));
    tavro_self_test_stop(injector);

    std::vector<std::string> lines = logs();
    int layouts_before_stop = 0;
    // The log's order serves as the order in time: layouts count until the stop line has been met.
    bool stopped = false;
    for (const std::string &line : lines) {
        if (line.find("[self-test] ") == std::string::npos)
            continue;
        // The stop carries the same prefix but no size, so it has to be skipped before the size
        // checks.
        if (line.find(R"("name":"stop")") != std::string::npos) {
            stopped = true;
            continue;
        }
        int width = 0, height = 0;
        size_t h = line.find(R"("height":)"), w = line.find(R"("width":)");
        ASSERT_NE(h, std::string::npos) << line;
        ASSERT_NE(w, std::string::npos) << line;
        // 9 and 8 are the lengths of the quoted keys with their colons; std::stoi then reads
        // digits up to the comma or brace.
        height = std::stoi(line.substr(h + 9));
        width = std::stoi(line.substr(w + 8));
        EXPECT_GT(width, height) << line;
        EXPECT_GE(height, 100) << line;
        EXPECT_LE(height, 1439) << line;
        EXPECT_LE(width, 2559) << line;
        EXPECT_NE(line.find(R"("id":"1","context":")" + context_text(context) + "\""), std::string::npos) << line;
        if (!stopped)
            layouts_before_stop++;
    }
    /* Four fall before the stop on time; on a loaded machine a late tick can
     * come due together with the stop and follow it. */
    EXPECT_GE(layouts_before_stop, 2);
    // At 0.2 s apart, 0.2, 0.4, 0.6 and 0.8 come before 0.9, so more than four would mean a period
    // that is too short.
    EXPECT_LE(layouts_before_stop, 4);
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; })) << "test_thread was joined";
}
