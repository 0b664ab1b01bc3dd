/* The context's camera glue against the loopback host playing the guest
 * agent: the permission request, the built-in cloud-phone cameras
 * announced once each on free camera ports, front-camera mode, and the
 * format check of "set-camera-info". */
#include <memory>
#include <string>
#include <vector>

#include "capture_sink.h"
#include "tavro-camera-glue.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-mainloop.h"
#include "tavro-session-camera.h"
#include "tavro-session.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-startup.h"

using namespace tavro::testhost;
using namespace std::chrono_literals;

namespace {

// Runs a real session on its own thread against the loopback host. The tests call the glue
// directly, then look at what reached the host's main channel and the event sink.
class CameraGlueTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        // The base comes first because it installs the log and event capture, which the rest of
        // the set-up already feeds.
        CaptureSinkTest::SetUp();
        /* No local camera: the device monitor lists none (without starting
         * GStreamer's provider threads). */
        tavro_device_monitor_set_provider([](gpointer) -> GList * { return NULL; }, NULL);
        // Two port channels give each of the two cameras below a free port of its own.
        MainStartup options;
        options.agent_connected = 1;
        options.agent_tokens = 1000;
        options.channels = {{kChannelPort, 0}, {kChannelPort, 1}};
        // Created before the host's callbacks are set, since they use it as soon as a channel
        // links.
        script_ = std::make_unique<MainStartupScript>(options);
        host_.set_reply([this](const LinkRequest &req) {
            LinkReply reply;
            script_->adjust_reply(req, &reply);
            return reply;
        });
        // Each port has to introduce itself by name. The "usb.video." prefix followed by the
        // channel id is what later opens the announcement of the camera that uses the port.
        host_.on_linked([this](Channel &ch) {
            script_->on_linked(ch);
            if (ch.type() == kChannelPort)
                ch.send(kMsgPortInit, port_init_body("usb.video." + std::to_string(ch.id()), true));
        });
        host_.on_message([this](Channel &ch, const Message &m) { script_->on_message(ch, m); });
        session_ = tavro_session_new();
        g_object_ref(session_); /* the loop thread owns the creating reference */
        std::string port = std::to_string(host_.port());
        g_object_set(session_, "host", "127.0.0.1", "port", port.c_str(), NULL);
        // The handler stores into a member of the fixture, so the fixture has to outlive the
        // connection. TearDown waits for this flag for that reason.
        g_signal_connect(session_, "disconnected",
                         G_CALLBACK(+[](TavroSession *, gpointer d) { static_cast<std::atomic<int> *>(d)->store(1); }),
                         &disconnected_);
        tavro_session_thread_start(session_);
        ASSERT_TRUE(tavro_session_connect(session_));
        main_hc_ = host_.wait_linked(1, 0, 5000ms);
        ASSERT_TRUE(main_hc_);
        ASSERT_TRUE(wait_until([&] {
            TavroChannel *m = tavro_session_get_main_channel(session_);
            return m && tavro_channel_is_ready(m) && tavro_main_agent_connected(m) &&
                   tavro_session_get_usbvideo_channel(session_, 0, 0) != nullptr;
        }));
        // Finding one camera channel is not enough. With only one port ready, the glue could
        // announce just one of the two cameras. Only the queue is freed here, not the channels in
        // it.
        ASSERT_TRUE(wait_until([&] {
            GQueue *ready = tavro_session_get_ready_channels(session_);
            int ports = 0;
            for (GList *l = ready->head; l; l = l->next)
                ports += tavro_channel_get_channel_type(TAVRO_CHANNEL(l->data)) == kChannelPort;
            g_queue_free(ready);
            return ports == 2;
        }));
        // The context gets a session reference of its own. The parentheses call the function
        // itself even where a macro has the same name.
        context_ = (tavro_new)();
        context_->session = TAVRO_SESSION(g_object_ref(session_));
        g_atomic_pointer_set(&context_->main_channel, TAVRO_MAIN_CHANNEL(tavro_session_get_main_channel(session_)));
        // Each camera uses its number as vid, pid and camera id, so the announcement of camera 2
        // must contain "#cam2#2#2#640#480#". The front camera test shows that camera 2 is the
        // front one.
        for (int id : {1, 2}) {
            g_autofree char *json = g_strdup_printf(
                R"({"vid":%d,"pid":%d,"name":"cam%d","camera_id":"%d","format":[{"width":640,"height":480}]})", id,
                id, id, id);
            cJSON *info = cJSON_Parse(json);
            tavro_session_set_camera_info(session_, info);
            cJSON_Delete(info);
        }
    }

    void TearDown() override
    {
        // Tested for null because a failed assertion in SetUp can end it before the context
        // exists. The channel pointer is cleared before the context is removed.
        if (context_) {
            g_atomic_pointer_set(&context_->main_channel, (TavroMainChannel *)NULL);
            tavro_context_registry_remove(context_);
        }
        if (session_) {
            tavro_session_close(session_);
            // Closing finishes on the session's thread. The session is released and the host
            // stopped only after the signal, since the handler still writes to this fixture.
            EXPECT_TRUE(wait_until([&] { return disconnected_.load() != 0; }, 10000ms));
            g_object_unref(session_);
        }
        host_.stop();
        tavro_device_monitor_set_provider(NULL, NULL);
        // Last, so what the shutdown logs is still captured.
        CaptureSinkTest::TearDown();
    }

    /* Texts of the camera information messages (agent type 33) so far. */
    std::vector<std::string> infos()
    {
        std::vector<std::string> out;
        // A new reader for each call, because the loop goes through the received messages from the
        // start again. One kept between calls would be fed the same bytes twice.
        FrameReader reader(20, 4, 16);
        for (const auto &m : main_hc_->received())
            if (m.type == kMsgcMainAgentData)
                reader.feed(m.body, [&](uint32_t type, const Bytes &p) {
                    if (type == TAVRO_AGENT_CAMERA_INFO)
                        out.emplace_back(p.begin(), p.end());
                });
        return out;
    }

    /* Sends a marker text message to the agent and waits for it: the agent
     * stream is ordered, so everything queued before has arrived. */
    void settle()
    {
        TavroChannel *main = tavro_session_get_main_channel(session_);
        // Counted before sending. If it were read afterwards, a marker that had already arrived
        // would be included and the wait would time out.
        size_t before = main_hc_->received_count();
        tavro_main_send_agent_text(main, "marker");
        ASSERT_TRUE(wait_until([&] { return main_hc_->received_count() > before; }));
    }

    // The quotes make the name match as a whole JSON string, not as part of a longer name.
    bool event_sent(const std::string &name) { return was_sent("\"" + name + "\""); }

    Host host_;
    std::unique_ptr<MainStartupScript> script_;
    std::shared_ptr<Channel> main_hc_;
    TavroSession *session_ = nullptr;
    TavroContext *context_ = nullptr;
    // Atomic because the session's thread sets it while the test thread polls it.
    std::atomic<int> disconnected_{0};
};

TEST_F(CameraGlueTest, PermissionGatesTheBuiltInCamerasAnnouncedOnce)
{
    // No permission has been given yet, so this call asks the front end for it and must send
    // nothing to the agent.
    tavro_camera_request_or_send_info(context_);
    EXPECT_TRUE(wait_until([&] { return event_sent("request-cam-permission"); }));
    // An empty list proves nothing while a message may still be on its way, so the agent stream is
    // flushed first.
    settle();
    EXPECT_TRUE(infos().empty());

    tavro_camera_set_permission(context_, 1);
    // Giving the permission is enough to announce the cameras, without a second request. Camera 2
    // comes before camera 1.
    ASSERT_TRUE(wait_until([&] { return infos().size() == 2; }));
    auto sent = infos();
    EXPECT_EQ(sent[0].rfind("usb.video.", 0), 0u) << sent[0];
    EXPECT_NE(sent[0].find("#cam2#2#2#640#480#0#"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find("#cam1#1#1#640#480#0#"), std::string::npos) << sent[1];

    tavro_camera_request_or_send_info(context_); /* listed already */
    settle();
    EXPECT_EQ(infos().size(), 2u);
}

TEST_F(CameraGlueTest, FrontCameraModeAnnouncesOnlyTheFrontCamera)
{
    // Set before the permission, because giving the permission sends the announcements at once.
    g_atomic_int_set(&context_->front_camera_only, 1);
    tavro_camera_set_permission(context_, 1);
    ASSERT_TRUE(wait_until([&] { return infos().size() == 1; }));
    // The wait above ends with the first announcement. This gives a second, unwanted one time to
    // show before the count is checked again.
    settle();
    ASSERT_EQ(infos().size(), 1u);
    EXPECT_NE(infos()[0].find("#cam2#2#2#"), std::string::npos);
    EXPECT_TRUE(logged("[camera] front camera mode = 1, not send back camera"));
}

TEST_F(CameraGlueTest, SetCameraInfoNeedsVidPidAndOnConnect)
{
    // The vid and pid are there but nothing about connecting, so the whole message must be
    // refused. The last check makes sure that device 3:3 was not listed in spite of the logged
    // error.
    cJSON *arg = cJSON_Parse(R"({"vid":3,"pid":3,"name":"x","camera_id":"3","format":[]})");
    tavro_camera_set_info(context_, arg);
    cJSON_Delete(arg);
    EXPECT_TRUE(logged("[camera] error format of set camera info"));
    EXPECT_FALSE(video_device_find_in_device_list(tavro_session_get_video_device(session_), 3, 3));
}

} // namespace
