/* Devices on their way to the guest with the controller of a real session:
 * the controller's state after each event against where the device really
 * is, virtual cameras announced to the agent once every usbredir channel
 * has run its on-connect check and withdrawn at unplug with their rule's
 * capture settings reaching the camera encoder, USB headsets announced
 * and withdrawn (waiting while the agent is away), and the expected
 * devices the administrator listed. The loopback host plays the server
 * and the guest agent; devices are scripted. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cjson/cJSON.h>

#include "fake-camera-device.h"
#include "tavro-device-rule-db.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-platform.h"
#include "tavro-port-channel.h"
#include "tavro-session-camera.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-startup.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-usb-sysfs.h"
#include "tavro-video-encoder.h"
#include "tavro-wire.h"
#include "test-time.h"
#include "usb-controller-fixture.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kRoadBound = 5000ms;
constexpr int kCamVid = 0x1234, kCamPid = 0x5678;

/* A session whose host plays the server and the guest agent: a main
 * channel with the agent there (or not), a "usb.video" camera port and
 * usbredir channels. */
class UsbAgentRoadTest : public UsbControllerTest {
protected:
    void TearDown() override
    {
        UsbControllerTest::TearDown();
        tavro_usb_sysfs_set_root("/");
        if (!sysfs_.empty()) {
            g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", sysfs_.c_str());
            EXPECT_EQ(system(cmd), 0);
        }
    }

    void host_session(bool agent, const std::vector<uint8_t> &usbredir_ids)
    {
        testhost::MainStartup options;
        options.agent_connected = agent ? 1 : 0;
        options.agent_tokens = agent ? 1000 : 0;
        options.channels = {{testhost::kChannelPort, 0}};
        for (uint8_t id : usbredir_ids) {
            options.channels.emplace_back(TAVRO_CHANNEL_TYPE_USBREDIR, id);
        }
        script_ = std::make_shared<testhost::MainStartupScript>(options);
        auto script = script_;
        host_.set_reply([script](const testhost::LinkRequest &req) {
            testhost::LinkReply reply;
            script->adjust_reply(req, &reply);
            return reply;
        });
        host_.on_linked([script](testhost::Channel &ch) {
            script->on_linked(ch);
            if (ch.type() == testhost::kChannelPort) {
                ch.send(testhost::kMsgPortInit, testhost::port_init_body("usb.video.0", true));
            }
        });
        host_.on_message([script](testhost::Channel &ch, const testhost::Message &m) { script->on_message(ch, m); });
    }

    /* Connects and waits until the controller lists n usbredir channels. */
    bool connect_and_list(size_t n)
    {
        main_hc_ = connect_main();
        return main_hc_ && wait_until(
                               [&] {
                                   GPtrArray *channels = tavro_usb_device_controller_get_channels(controller());
                                   const size_t listed = channels->len;
                                   g_ptr_array_unref(channels);
                                   return listed == n;
                               },
                               failure_bound(kRoadBound));
    }

    /* Agent messages the guest received so far: (type, payload). */
    std::vector<std::pair<uint32_t, std::string>> agent_msgs()
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        testhost::FrameReader reader(20, 4, 16);
        for (const auto &m : main_hc_->received()) {
            if (m.type == testhost::kMsgcMainAgentData) {
                reader.feed(m.body, [&](uint32_t type, const testhost::Bytes &p) {
                    out.emplace_back(type, std::string(p.begin(), p.end()));
                });
            }
        }
        return out;
    }
    std::vector<std::string> agent_texts(uint32_t type)
    {
        std::vector<std::string> out;
        for (auto &m : agent_msgs()) {
            if (m.first == type) {
                out.push_back(m.second);
            }
        }
        return out;
    }
    bool wait_agent(uint32_t type, size_t n)
    {
        return wait_until([&] { return agent_texts(type).size() >= n; }, failure_bound(kRoadBound));
    }
    /* Custom JSON messages (agent type 28) whose "type" is custom_type. */
    std::vector<std::string> custom(int custom_type)
    {
        std::vector<std::string> out;
        for (const std::string &text : agent_texts(28)) {
            std::string body = text.substr(0, text.find('\0'));
            cJSON *json = cJSON_Parse(body.c_str());
            const cJSON *type = cJSON_GetObjectItemCaseSensitive(json, "type");
            if (cJSON_IsNumber(type) && type->valueint == custom_type) {
                out.push_back(body);
            }
            cJSON_Delete(json);
        }
        return out;
    }

    /* A sysfs root naming the scripted device at bus 1, address. */
    void sysfs_names(int address, const char *manufacturer, const char *product)
    {
        if (sysfs_.empty()) {
            char tmpl[] = "/tmp/tavro-usb-sysfs-XXXXXX";
            sysfs_ = g_mkdtemp(tmpl);
            tavro_usb_sysfs_set_root(sysfs_.c_str());
        }
        g_autofree char *node = g_strdup_printf("%s/dev/bus/usb/001/%03d", sysfs_.c_str(), address);
        g_autofree char *dir = g_path_get_dirname(node);
        g_mkdir_with_parents(dir, 0755);
        ASSERT_EQ(mknod(node, S_IFCHR | 0600, makedev(189, address)), 0);
        g_autofree char *attrs = g_strdup_printf("%s/sys/dev/char/189:%d", sysfs_.c_str(), address);
        g_mkdir_with_parents(attrs, 0755);
        g_autofree char *m = g_build_filename(attrs, "manufacturer", nullptr);
        g_autofree char *p = g_build_filename(attrs, "product", nullptr);
        ASSERT_TRUE(g_file_set_contents(m, manufacturer, -1, nullptr));
        ASSERT_TRUE(g_file_set_contents(p, product, -1, nullptr));
    }

    std::shared_ptr<testhost::MainStartupScript> script_;
    std::shared_ptr<testhost::Channel> main_hc_;
    std::string sysfs_;
};

/* ---- the controller's state follows the device --------------------------- */

TEST_F(UsbAgentRoadTest, StateFollowsWhereTheDeviceReallyIs)
{
    ASSERT_TRUE(offer({0})) << LogCapture::dump();
    TavroUsbDeviceController *c = controller();
    g_object_set(c, "auto-connect", TRUE, NULL);
    backend_.plug(5, vendor(0x1234, 0x5678));
    auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 0, kRoadBound);
    ASSERT_TRUE(hc) << LogCapture::dump();
    Guest guest(hc);
    /* Asked on the session's loop, where the channels come and go. */
    auto on_guest = [&] {
        bool on = false;
        on_loop([&] {
            TavroUsbDevice *d = device_at(5);
            on = d != nullptr && tavro_usb_device_controller_is_device_connected(c, d);
            if (d != nullptr) {
                tavro_usb_device_unref(d);
            }
        });
        return on;
    };
    struct Row {
        const char *event;
        std::function<void()> act;
        unsigned state; /* what the controller says afterwards */
        bool on_channel; /* where the device really is */
    };
    const Row rows[] = {
        {"connect",
         [&] {
             ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; }));
             ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, kRoadBound));
         },
         TAVRO_USB_STATE_REDIRECTED, true},
        {"refused second connect",
         [&] {
             TavroUsbDevice *d = device_at(5);
             tavro_usb_device_controller_connect_device_async(c, d);
             tavro_usb_device_unref(d);
             ASSERT_TRUE(LogCapture::contains("Cannot connect an already connected usb device"));
         },
         TAVRO_USB_STATE_REDIRECTED, true},
        {"manual disconnect while connecting",
         [&] {
             ASSERT_TRUE(tavro_usb_device_controller_disconnet_dev(c, 0x1234, 0x5678, 1, 5));
             ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_disconnect) == 1; }));
             /* Connecting: a disconnect is refused and the connect goes on. */
             ASSERT_TRUE(tavro_usb_device_controller_connect_dev(c, 0x1234, 0x5678, 1, 5));
             EXPECT_FALSE(tavro_usb_device_controller_disconnet_dev(c, 0x1234, 0x5678, 1, 5));
             ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 2; }));
             ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, kRoadBound));
         },
         TAVRO_USB_STATE_REDIRECTED, true},
        {"channel reset",
         [&] {
             hc->close();
             ASSERT_TRUE(wait_until([&] { return !on_guest(); }, kRoadBound));
             ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_IDLE; }, kRoadBound));
         },
         TAVRO_USB_STATE_IDLE, false},
        {"unplug",
         [&] {
             backend_.unplug(5);
             ASSERT_EQ(device_at(5), nullptr);
         },
         99, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.event);
        row.act();
        ASSERT_FALSE(HasFatalFailure()) << LogCapture::dump();
        EXPECT_EQ(state_at(5), row.state);
        EXPECT_EQ(on_guest(), row.on_channel);
    }
}

/* ---- expected devices ------------------------------------------------------- */

TEST_F(UsbAgentRoadTest, MissingExpectedDevicesAreReportedOnce)
{
    ASSERT_TRUE(offer({0}));
    TavroUsbDeviceController *c = controller();
    backend_.plug(5, vendor(0x1234, 0x5678));
    tavro_usb_device_controller_set_custom_devices(c, 0x1234, 0x5678, "Scanner");
    tavro_usb_device_controller_set_custom_devices(c, 0x0bda, 0x0129, "Card reader");
    EXPECT_FALSE(tavro_usb_controller_usb_statues_is_checked(c));
    tavro_usb_device_controller_check_custom_devices(c);
    tavro_usb_device_controller_check_custom_devices(c);
    EXPECT_TRUE(tavro_usb_controller_usb_statues_is_checked(c));
    std::lock_guard<std::mutex> hold(rec_.lock);
    ASSERT_EQ(rec_.errors.size(), 1u);
    EXPECT_EQ(rec_.errors[0].first, 0x43006u + 1);
    EXPECT_EQ(rec_.errors[0].second, "系统检测到您未连接Card reader设备(0bda-0129)，请重新检查此设备连接情况。");
}

/* ---- USB audio ------------------------------------------------------------------ */

TEST_F(UsbAgentRoadTest, HeadsetWaitsForTheAgentAndIsWithdrawnAtUnplug)
{
    host_session(false, {1});
    ASSERT_NE(controller(), nullptr);
    sysfs_names(7, "Acme", "Headset H1");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(connect_and_list(1)) << LogCapture::dump();
    /* The channel's on-connect check has run (it would classify the
     * headset once more). */
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("send camera info wait for agent version message"); },
                           failure_bound(kRoadBound)));
    auto headset = [](FakeUsbContext *ctx) {
        return std::make_unique<FakeUsbDevice>(
            ctx, 0x0d8c, 0x0014, std::vector<FakeConfig>{fake_config_with_interfaces(2, LIBUSB_CLASS_AUDIO)});
    };
    backend_.plug(7, headset);
    /* Kept local, and told to nobody while the agent is away. */
    TavroUsbDevice *d = device_at(7);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tavro_usb_device_get_redir_type(d), 2u);
    tavro_usb_device_unref(d);
    EXPECT_TRUE(LogCapture::contains("[usb-redir]Agent is not connected"));

    /* The agent comes: the waiting announcement goes out. */
    testhost::BodyWriter tokens;
    tokens.u32(1000);
    ASSERT_TRUE(main_hc_->send(testhost::kMsgMainAgentConnectedTokens, tokens.take()));
    ASSERT_TRUE(wait_until([&] { return custom(123).size() == 1; }, failure_bound(kRoadBound))) << LogCapture::dump();
    EXPECT_EQ(custom(123)[0],
              R"({"type":123,"data":{"vid":3468,"pid":20,"manufacturer":"Acme","name":"Headset H1","type":1}})");
    EXPECT_TRUE(agent_texts(TAVRO_AGENT_USB_AUDIO_DEVICE).empty());

    /* Unplugged with the agent there: type 73 {vid, pid, 2, no name}, then
     * the custom message with empty names. */
    auto word = [](const std::string &m, int i) {
        return tavro_wire_get_le(reinterpret_cast<const uint8_t *>(m.data()) + 4 * i, 4);
    };
    backend_.unplug(7);
    ASSERT_TRUE(wait_agent(TAVRO_AGENT_USB_AUDIO_DEVICE, 1));
    const std::string gone = agent_texts(TAVRO_AGENT_USB_AUDIO_DEVICE)[0];
    ASSERT_EQ(gone.size(), 16u);
    EXPECT_EQ(word(gone, 0), 0x0d8cu);
    EXPECT_EQ(word(gone, 1), 0x0014u);
    EXPECT_EQ(word(gone, 2), 2u);
    EXPECT_EQ(word(gone, 3), 0u);
    ASSERT_TRUE(wait_until([&] { return custom(123).size() == 2; }, failure_bound(kRoadBound)));
    EXPECT_EQ(custom(123)[1], R"({"type":123,"data":{"vid":3468,"pid":20,"manufacturer":"","name":"","type":2}})");

    /* Plugged with the agent there: announced at once, both forms. */
    sysfs_names(8, "Acme", "Headset H1");
    backend_.plug(8, headset);
    ASSERT_TRUE(wait_agent(TAVRO_AGENT_USB_AUDIO_DEVICE, 2));
    const std::string came = agent_texts(TAVRO_AGENT_USB_AUDIO_DEVICE)[1];
    ASSERT_EQ(came.size(), 16u + 10u);
    EXPECT_EQ(word(came, 2), 1u);
    EXPECT_EQ(word(came, 3), 10u);
    EXPECT_EQ(came.substr(16), "Headset H1");
    ASSERT_TRUE(wait_until([&] { return custom(123).size() == 3; }, failure_bound(kRoadBound)));
}

/* ---- virtual cameras ------------------------------------------------------------ */

class UsbCameraRoadTest : public UsbAgentRoadTest {
protected:
    void SetUp() override
    {
        UsbAgentRoadTest::SetUp();
        cams_.add("Test Cam", "1234", "5678", "/dev/video0",
                  "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1");
        FakeCameras::install(&cams_);
        tavro_video_encoder_set_source_factory("videotestsrc");
    }
    void TearDown() override
    {
        UsbAgentRoadTest::TearDown();
        FakeCameras::uninstall();
        tavro_video_encoder_set_source_factory(NULL);
    }

    /* A "camera" device rule for the camera in the controller's database. */
    void camera_rule(const char *config)
    {
        g_autofree char *dir = g_build_filename(dir_, tavro_data_dir_name(), nullptr);
        g_mkdir_with_parents(dir, 0755);
        g_autofree char *path = tavro_device_rule_db_path_in(dir, 0);
        sqlite3 *db = tavro_device_rule_db_open_path(path);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(tavro_device_rule_db_create_tables(db), TAVRO_RULE_DB_OK);
        ASSERT_EQ(tavro_device_rule_db_set_rule(db, "0x1234_0x5678", "camera", "cam", config, 2, nullptr, nullptr),
                  TAVRO_RULE_DB_OK);
        tavro_device_rule_db_close(db);
    }

    std::vector<testhost::Bytes> frames(const std::shared_ptr<testhost::Channel> &port)
    {
        std::vector<testhost::Bytes> out;
        for (const auto &m : port->received()) {
            if (m.type == 103 && m.body.size() > 5) {
                out.emplace_back(m.body.begin() + 5, m.body.end());
            }
        }
        return out;
    }

    FakeCameras cams_;
};

TEST_F(UsbCameraRoadTest, AnnouncedAfterTheOnConnectChecksWithdrawnAtUnplugAndCapturedAsItsRuleSays)
{
    host_session(true, {1, 2});
    TavroUsbDeviceController *c = controller();
    ASSERT_NE(c, nullptr);
    camera_rule(R"({"redir_type":"virtual_camera","usb_camera_encode":"mjpeg","usb_camera_framerate":"20",)"
                R"("usb_camera_max_width":"640x480"})");
    ASSERT_FALSE(HasFatalFailure());
    /* Plugged before the session: its rule makes it a virtual camera with
     * its capture settings; nobody to tell yet. */
    backend_.plug(5, [](FakeUsbContext *ctx) { return fake_camera(ctx, kCamVid, kCamPid); });
    EXPECT_EQ(tavro_usb_device_controller_get_capture_type(c, kCamVid, kCamPid), 3);
    EXPECT_EQ(tavro_usb_device_controller_get_camera_max_fps(c, kCamVid, kCamPid), 20);
    EXPECT_EQ(tavro_usb_device_controller_get_camera_max_width(c, kCamVid, kCamPid), 640);
    TavroUsbDevice *cam = device_at(5);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(tavro_usb_device_get_redir_type(cam), 4u);
    tavro_usb_device_unref(cam);

    ASSERT_TRUE(connect_and_list(2)) << LogCapture::dump();
    auto port_hc = host_.wait_linked(testhost::kChannelPort, 0, kRoadBound);
    ASSERT_TRUE(port_hc);
    ASSERT_TRUE(wait_until([&] { return tavro_session_get_usbvideo_channel(session_, 0, 0) != nullptr; }, kRoadBound));
    /* The agent's version message: the channels' checks have not run. */
    tavro_usb_controller_send_all_camera_info(c);
    EXPECT_TRUE(LogCapture::contains("[camera] send camera info wait for on connect end"));
    EXPECT_TRUE(agent_texts(TAVRO_AGENT_CAMERA_INFO).empty());
    /* Both channels' checks (3 s after they came) end it. */
    ASSERT_TRUE(wait_agent(TAVRO_AGENT_CAMERA_INFO, 1)) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("[camera] send camera info when on connect end"));
    EXPECT_EQ(agent_texts(TAVRO_AGENT_CAMERA_INFO)[0].rfind("usb.video.0#Test Cam#4660#22136#", 0), 0u);
    EXPECT_EQ(state_at(5), TAVRO_USB_STATE_REDIRECTED);

    /* The agent starts capture: MJPEG as the rule says, at the rule's rate
     * scaled to the capture width (20 x 640² / 320², capped at 15). */
    const std::string start = "4660 22136 320 240 0";
    ASSERT_TRUE(main_hc_->send(testhost::kMsgMainAgentData,
                               testhost::agent_message(TAVRO_AGENT_CAMERA_START,
                                                       testhost::Bytes(start.begin(), start.end()))));
    ASSERT_TRUE(wait_until([&] { return frames(port_hc).size() >= 2; }, failure_bound(10000ms))) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("[camera]get max fps from config. 1234:5678 max fps = 15"));
    EXPECT_TRUE(LogCapture::contains("[camera] capture video use raw to mjpeg 1234:5678"));
    const testhost::Bytes first = frames(port_hc)[0];
    EXPECT_TRUE(first.size() > 2 && first[0] == 0xff && first[1] == 0xd8); /* a JPEG */

    /* Unplugged: withdrawn from the agent (type 34 "vid pid"). */
    backend_.unplug(5);
    ASSERT_TRUE(wait_agent(TAVRO_AGENT_CAMERA_REMOVED, 1));
    EXPECT_EQ(agent_texts(TAVRO_AGENT_CAMERA_REMOVED)[0], "4660 22136");
    EXPECT_FALSE(tavro_main_usb_device_list_contains(tavro_session_get_main_channel(session_), kCamVid, kCamPid));
}

/* A usbredir channel that the server closes before its on-connect check
 * has run must not hold back the camera announcement: the other channel's
 * check ends the on-connect phase. The checks' 3 s run at half speed. */
TEST_F(UsbCameraRoadTest, ChannelClosedBeforeItsCheckStillLetsTheCameraBeAnnounced)
{
    tavro_session_set_time_scale_for_testing(0.5);
    struct ScaleBack {
        ~ScaleBack() { tavro_session_set_time_scale_for_testing(1.0); }
    } scale_back;
    host_session(true, {1, 2});
    TavroUsbDeviceController *c = controller();
    ASSERT_NE(c, nullptr);
    camera_rule(R"({"redir_type":"virtual_camera"})");
    ASSERT_FALSE(HasFatalFailure());
    backend_.plug(5, [](FakeUsbContext *ctx) { return fake_camera(ctx, kCamVid, kCamPid); });
    g_object_set(c, "auto-connect", TRUE, NULL);
    ASSERT_TRUE(connect_and_list(2)) << LogCapture::dump();
    ASSERT_TRUE(wait_until([&] { return tavro_session_get_usbvideo_channel(session_, 0, 0) != nullptr; }, kRoadBound));
    tavro_usb_controller_send_all_camera_info(c); /* the agent's version message */

    /* A device plugged now takes one of the channels, which the server
     * closes 1 s (scaled) after it came, well before its check. */
    backend_.plug(6, vendor(0x0abc, 0x0def));
    std::shared_ptr<testhost::Channel> taken;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &ch : host_.channels()) {
                if (ch->linked() && ch->type() == TAVRO_CHANNEL_TYPE_USBREDIR) { /* link fields settle once linked */
                    taken = ch;
                }
            }
            return taken != nullptr;
        },
        failure_bound(kRoadBound)))
        << LogCapture::dump();
    std::this_thread::sleep_for(500ms);
    taken->close();
    ASSERT_TRUE(wait_until(
        [&] {
            GPtrArray *channels = tavro_usb_device_controller_get_channels(c);
            const guint n = channels->len;
            g_ptr_array_unref(channels);
            return n == 1;
        },
        failure_bound(kRoadBound)))
        << LogCapture::dump();

    ASSERT_TRUE(wait_agent(TAVRO_AGENT_CAMERA_INFO, 1)) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("[usb-redir] a usbredir channel went before its on-connect check"));
    EXPECT_EQ(agent_texts(TAVRO_AGENT_CAMERA_INFO)[0].rfind("usb.video.0#Test Cam#4660#22136#", 0), 0u);
}

TEST(UsbCameraRule, SettingsOfTheRuleText)
{
    struct Case {
        const char *config;
        int capture, fps, width;
    } cases[] = {
        {R"({"usb_camera_encode":"h264","usb_camera_framerate":"10","usb_camera_max_width":"1280x720"})", 2, 10, 1280},
        {R"({"usb_camera_encode":"mjpeg","usb_camera_max_width":"1280x720"})", 3, 3, 1280},
        {R"({"usb_camera_encode":"vp8"})", -1, 3, 4096},
        {"not json", -1, 3, 4096},
        {nullptr, -1, 3, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config ? c.config : "(null)");
        CameraRule r = camera_rule(c.config);
        EXPECT_EQ(r.capture, c.capture);
        EXPECT_EQ(r.fps, c.fps);
        EXPECT_EQ(r.width, c.width);
    }
}

} // namespace
} // namespace tavro::test
