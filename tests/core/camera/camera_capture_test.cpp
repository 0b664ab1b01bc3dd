/* Virtual-camera capture against the loopback host playing the guest agent:
 * the camera is announced (agent type 33) on the offered "usb.video" port,
 * the agent starts capture (type 35) and the host receives the encoded
 * frames as port message 103; stop (type 36), the start gate of a port
 * whose previous pipeline is still stopping, and the virtual-camera pipe.
 * The camera source is videotestsrc; everything after it is real. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <jpeglib.h>

#include <memory>
#include <string>
#include <vector>

#include "fake-camera-device.h"
#include "session-fixture.h"
#include "tavro-channel-types.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-port-channel.h"
#include "tavro-session-camera.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-startup.h"
#include "tavro-video-encoder.h"
#include "test-time.h"

using namespace std::chrono_literals;
using namespace tavro::testhost;
using tavro::test::failure_bound;

namespace tavro::test {
namespace {

// 0x1234 is 4660 and 0x5678 is 22136: the agent's texts carry the ids in decimal, while the camera
// list and the pipe name write them in hexadecimal.
constexpr int kVid = 0x1234, kPid = 0x5678;
constexpr uint16_t kMsgcPortVideo = 103;

struct Frame {
    int codec;
    Bytes data;
};

/* Width and height of a JPEG as the stock decoder reads it; 0x0 when it
 * refuses the data. */
std::pair<int, int> jpeg_size(const Bytes &data)
{
    struct jpeg_decompress_struct info;
    struct Err {
        jpeg_error_mgr mgr;
        bool failed = false;
    } err;
    info.err = jpeg_std_error(&err.mgr);
    // The stock error_exit ends the process. This one must not return to libjpeg either, so it
    // throws to the catch below, where size is still 0x0.
    err.mgr.error_exit = [](j_common_ptr cinfo) {
        reinterpret_cast<Err *>(cinfo->err)->failed = true;
        (*cinfo->err->output_message)(cinfo);
        throw 1;
    };
    jpeg_create_decompress(&info);
    std::pair<int, int> size{0, 0};
    try {
        jpeg_mem_src(&info, data.data(), data.size());
        jpeg_read_header(&info, TRUE);
        jpeg_start_decompress(&info);
        std::vector<uint8_t> row(info.output_width * info.output_components);
        // jpeg_finish_decompress raises an error while scanlines are unread, so all rows are
        // decoded, each into the same buffer. A size other than 0x0 therefore means that decoding
        // ran to the end, not just through the header.
        while (info.output_scanline < info.output_height) {
            JSAMPROW r = row.data();
            jpeg_read_scanlines(&info, &r, 1);
        }
        jpeg_finish_decompress(&info);
        size = {(int)info.output_width, (int)info.output_height};
    } catch (int) {
    }
    jpeg_destroy_decompress(&info);
    return size;
}

class CameraCapture : public SessionTest {
protected:
    void SetUp() override
    {
        // Has to be set before the base SetUp(): the session is started by connect(), once the
        // camera list, the test source and the pipe directory are in place and a test can pass its
        // properties.
        start_in_setup_ = false;
        SessionTest::SetUp();
        cams_.add("Test Cam", "1234", "5678", "/dev/video0",
                  "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1");
        FakeCameras::install(&cams_);
        tavro_video_encoder_set_source_factory("videotestsrc");
        dir_ = g_dir_make_tmp("tavro-vcam-XXXXXX", NULL);
        tavro_video_encoder_set_pipe_dir(dir_);
    }
    // The session is torn down first, while the camera list, source factory and pipe directory it
    // uses still exist. The overrides are not tied to a session and would otherwise carry over to
    // the next test.
    void TearDown() override
    {
        SessionTest::TearDown();
        FakeCameras::uninstall();
        tavro_video_encoder_set_source_factory(NULL);
        tavro_video_encoder_set_pipe_dir(NULL);
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir_);
        (void)!system(cmd);
        g_free(dir_);
    }

    // Brings up the session with a main channel and one port. The host's callbacks are set before
    // the client connects, as linking may begin at once; prepare is handed to start(), so that
    // properties are set before the connection.
    void connect(const std::function<void(TavroSession *)> &prepare = nullptr)
    {
        MainStartup options;
        options.agent_connected = 1;
        options.agent_tokens = 1000;
        options.channels = {{kChannelPort, 0}};
        script_ = std::make_unique<MainStartupScript>(options);
        host_.set_reply([this](const LinkRequest &req) {
            LinkReply reply;
            script_->adjust_reply(req, &reply);
            return reply;
        });
        host_.on_linked([this](Channel &ch) {
            script_->on_linked(ch);
            if (ch.type() == kChannelPort)
                ch.send(kMsgPortInit, port_init_body("usb.video.0", true));
        });
        host_.on_message([this](Channel &ch, const Message &m) { script_->on_message(ch, m); });
        start(prepare);
        ASSERT_TRUE(tavro_session_connect(session_));
        main_hc_ = host_.wait_linked(1, 0, failure_bound(5000ms));
        ASSERT_TRUE(main_hc_);
        port_hc_ = host_.wait_linked(kChannelPort, 0, failure_bound(5000ms));
        ASSERT_TRUE(port_hc_);
        ASSERT_TRUE(wait_until([&] { return port() != nullptr; }, failure_bound(5000ms)));
    }

    TavroChannel *main() { return tavro_session_get_main_channel(session_); }
    // Ids 0, 0 look up a port no camera has taken; bound() finds the same port by the camera's ids
    // after announce().
    TavroPortChannel *port() { return tavro_session_get_usbvideo_channel(session_, 0, 0); }
    TavroPortChannel *bound() { return tavro_session_get_usbvideo_channel(session_, kVid, kPid); }
    int state() { return video_device_get_camera_state(tavro_session_get_video_device(session_), kVid, kPid); }

    std::vector<std::pair<uint32_t, std::string>> agent_msgs()
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        FrameReader reader(20, 4, 16);
        for (const auto &m : main_hc_->received())
            if (m.type == kMsgcMainAgentData)
                reader.feed(m.body, [&](uint32_t type, const Bytes &p) { out.emplace_back(type, std::string(p.begin(), p.end())); });
        return out;
    }

    // Returns the last message of the type, or an empty string on timeout. A message with an empty
    // text counts as not arrived, so callers only test for emptiness.
    std::string wait_agent(uint32_t type)
    {
        std::string text;
        wait_until(
            [&] {
                for (auto &m : agent_msgs())
                    if (m.first == type)
                        text = m.second;
                return !text.empty();
            },
            failure_bound(5000ms));
        return text;
    }

    void agent(uint32_t type, const std::string &text)
    {
        ASSERT_TRUE(main_hc_->send(kMsgMainAgentData, agent_message(type, Bytes(text.begin(), text.end()))));
    }

    // Collects all frames since the connection. The first five bytes are a head whose first byte
    // is the codec; a shorter message is skipped and one of exactly five bytes gives an empty
    // frame.
    std::vector<Frame> frames()
    {
        std::vector<Frame> out;
        for (const auto &m : port_hc_->received())
            if (m.type == kMsgcPortVideo && m.body.size() >= 5)
                out.push_back({m.body[0], Bytes(m.body.begin() + 5, m.body.end())});
        return out;
    }

    // n counts from the connection, not from the call: to wait for two more, pass the present
    // count plus 2.
    bool wait_frames(size_t n) { return wait_until([&] { return frames().size() >= n; }, failure_bound(10000ms)); }

    void announce()
    {
        tavro_main_update_usb_video_info(main());
        tavro_main_usb_device_list_add(main(), kVid, kPid, 1);
        tavro_main_send_usb_video_device_info(main(), kVid, kPid);
    }

    FakeCameras cams_;
    char *dir_ = nullptr;
    std::unique_ptr<MainStartupScript> script_;
    std::shared_ptr<Channel> main_hc_, port_hc_;
};

TEST_F(CameraCapture, JpegFramesFromAgentStartUntilStop)
{
    connect([](TavroSession *s) {
        g_object_set(s, "usb-video-compression-type", "mjpeg", "usb-video-framerate", 30, "user-account", "alice",
                     NULL);
    });
    TavroPortChannel *free_port = port();
    announce();
    std::string info = wait_agent(TAVRO_AGENT_CAMERA_INFO);
    EXPECT_EQ(info, "usb.video.0#Test Cam#4660#22136#320#240#0#alice-#0");
    EXPECT_EQ(bound(), free_port);
    EXPECT_EQ(state(), TAVRO_CAMERA_STATE_INFO_SENT);

    agent(TAVRO_AGENT_CAMERA_START, "4660 22136 320 240 0 someone-else"); /* names another user: dropped */
    agent(TAVRO_AGENT_CAMERA_START, "4660 22136 320 240 0 alice");
    ASSERT_TRUE(wait_frames(3));
    EXPECT_EQ(state(), TAVRO_CAMERA_STATE_START_OK);
    for (const Frame &f : frames()) {
        EXPECT_EQ(f.codec, TAVRO_PORT_CODEC_MJPEG);
        EXPECT_EQ(jpeg_size(f.data), std::make_pair(320, 240));
    }

    agent(TAVRO_AGENT_CAMERA_STOP, "4660 22136");
    // Receipt of the stop, removal of the encoder and the end of the pipeline are separate
    // moments, so each has its own wait.
    ASSERT_TRUE(wait_until([&] { return state() == TAVRO_CAMERA_STATE_STOP_RECEIVED; }, failure_bound(5000ms)));
    ASSERT_TRUE(wait_until(
        [&] {
            int created = -1;
            on_loop([&] { created = tavro_port_channel_encoder_is_created(bound()); });
            return created == 0;
        },
        failure_bound(5000ms)));
    EXPECT_TRUE(wait_until([&] { return tavro_port_get_pipeline_stopped_val(bound()) == 1; }, failure_bound(5000ms)));
    EXPECT_TRUE(LogCapture::contains("GStreamer pipeline destoryed!"));
}

TEST_F(CameraCapture, H264StreamIsAcceptedByFfprobe)
{
    connect();
    announce();
    ASSERT_FALSE(wait_agent(TAVRO_AGENT_CAMERA_INFO).empty());
    agent(TAVRO_AGENT_CAMERA_START, "4660 22136 320 240 0");
    ASSERT_TRUE(wait_frames(15));
    Bytes stream;
    // The payloads are joined from the very first frame, because a decoder needs the parameter
    // sets at the start, and without separators, because a raw .h264 file has no framing besides
    // the stream's own start codes.
    for (const Frame &f : frames()) {
        EXPECT_EQ(f.codec, TAVRO_PORT_CODEC_H264);
        stream.insert(stream.end(), f.data.begin(), f.data.end());
    }
    std::string path = std::string(dir_) + "/camera.h264";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), (const char *)stream.data(), (gssize)stream.size(), NULL));
    // csv=p=0 drops the section name, so the output is just codec, width and height plus a
    // newline, which g_strstrip removes in place. The program is looked up in PATH and has to be
    // installed.
    const char *argv[] = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", path.c_str(), NULL};
    g_autofree char *out = NULL;
    int status = -1;
    ASSERT_TRUE(g_spawn_sync(NULL, (char **)argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out, NULL, &status, NULL));
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(g_strstrip(out), "h264,320,240");
}

/* A port whose previous pipeline has not stopped yet holds the new one back
 * until it has. */
TEST_F(CameraCapture, NewPipelineWaitsForThePreviousToStop)
{
    connect([](TavroSession *s) { g_object_set(s, "usb-video-compression-type", "mjpeg", NULL); });
    announce();
    ASSERT_FALSE(wait_agent(TAVRO_AGENT_CAMERA_INFO).empty());
    tavro_port_set_pipeline_stopped_val(bound(), 0); /* as while a destroy runs */
    agent(TAVRO_AGENT_CAMERA_START, "4660 22136 320 240 0");
    ASSERT_TRUE(wait_until([&] { return LogCapture::contains("camera not stopped"); }, failure_bound(5000ms)));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(state(), TAVRO_CAMERA_STATE_START_RECEIVED);
    // No second start message is needed: the start already noted goes ahead once the value is 1.
    tavro_port_set_pipeline_stopped_val(bound(), 1);
    ASSERT_TRUE(wait_frames(1));
    EXPECT_EQ(state(), TAVRO_CAMERA_STATE_START_OK);

    /* Destroy and create at once: the second pipeline runs once the first
     * has stopped. */
    agent(TAVRO_AGENT_CAMERA_STOP, "4660 22136");
    agent(TAVRO_AGENT_CAMERA_START, "4660 22136 320 240 0");
    // Frames of the first pipeline stay in the count, so the wait is relative: with 4 there it
    // ends at 6. Two are asked for, so that a single late frame of the first pipeline is not
    // enough.
    size_t before = frames().size();
    ASSERT_TRUE(wait_frames(before + 2));
    EXPECT_EQ(state(), TAVRO_CAMERA_STATE_START_OK);
}

/* With a client on the camera's pipe, the camera's frames stay local and the
 * client's packages go to the guest instead. */
TEST_F(CameraCapture, VirtualCameraPipeFeedsTheGuest)
{
    connect([](TavroSession *s) {
        g_object_set(s, "usb-video-compression-type", "mjpeg", "usb-video-transfer", 1, NULL);
    });
    announce();
    ASSERT_FALSE(wait_agent(TAVRO_AGENT_CAMERA_INFO).empty());
    agent(TAVRO_AGENT_CAMERA_START, "4660 22136 320 240 0");
    // Without a client on the pipe the camera's own frames reach the guest, which shows that the
    // pipeline runs before a client connects.
    ASSERT_TRUE(wait_frames(1));
    g_autofree char *path = tavro_video_encoder_pipe_name(kVid, kPid, TAVRO_PORT_CODEC_MJPEG);
    EXPECT_TRUE(g_str_has_suffix(path, "/tavroCameraPipe&5678&1234&3"));
    struct stat st;
    ASSERT_TRUE(wait_until([&] { return stat(path, &st) == 0; }, failure_bound(5000ms)));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    g_strlcpy(addr.sun_path, path, sizeof addr.sun_path);
    // The leading :: picks the socket call; the fixture's own connect() hides it.
    ASSERT_EQ(::connect(fd, (sockaddr *)&addr, sizeof addr), 0);
    const std::string payload = "frame from the pipe";
    // A package is a 32-bit length followed by that many bytes: 4 + 19 = 23 bytes here. The text
    // is no JPEG, so finding it on the host shows that it passed unencoded.
    Bytes package = BodyWriter().u32((uint32_t)payload.size()).bytes(payload.data(), payload.size()).take();
    ASSERT_EQ(write(fd, package.data(), package.size()), (ssize_t)package.size());
    ASSERT_TRUE(wait_until(
        [&] {
            for (const Frame &f : frames())
                if (std::string(f.data.begin(), f.data.end()) == payload)
                    return true;
            return false;
        },
        failure_bound(5000ms)));
    /* Camera frames stay local while the client is there: a second of
     * pulled samples (the frame-rate log) adds at most the one in flight. */
    auto camera_frames = [&] {
        size_t n = 0;
        for (const Frame &f : frames())
            n += std::string(f.data.begin(), f.data.end()) != payload;
        return n;
    };
    size_t before = camera_frames();
    // Cleared so that the wait below sees a rate line written from now on, not one from before the
    // client connected.
    LogCapture::clear();
    ASSERT_TRUE(wait_until([&] { return LogCapture::contains("usb video send fps"); }, failure_bound(5000ms)));
    EXPECT_LE(camera_frames(), before + 1);
    close(fd);
}

/* The camera path and the capture caps come from outside (the registry,
 * the agent): the path is only ever the source's "device" property, and
 * caps that are not one raw or JPEG structure are refused. */
class CameraPipelineText : public SessionTest {
};

TEST_F(CameraPipelineText, DeviceAndCapsNeverBecomeElements)
{
    // This fixture keeps the default source, so the pipeline is built with the real v4l2src; the
    // channel is created on the loop and the test never connects it.
    TavroChannel *port = nullptr;
    on_loop([&] { port = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_PORT, 0); });
    ASSERT_NE(port, nullptr);
    struct Seen {
        std::vector<std::string> names;
        std::string device;
    } seen;
    tavro_video_encoder_set_pipeline_hook(
        [](void *pipeline, void *data) {
            auto *s = static_cast<Seen *>(data);
            // The walk goes into nested bins, so an added element would be found at any depth. The
            // GValue holds a reference to each element and has to be unset before the next turn.
            GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
            GValue v = G_VALUE_INIT;
            while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
                GstElement *e = GST_ELEMENT(g_value_get_object(&v));
                s->names.push_back(GST_OBJECT_NAME(e));
                if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "device")) {
                    g_autofree char *d = NULL;
                    g_object_get(e, "device", &d, NULL);
                    s->device = d ? d : "";
                }
                g_value_unset(&v);
            }
            gst_iterator_free(it);
        },
        &seen);
    // Read as a launch description, this would set the device to /dev/video0 and link a fakesink
    // named injected. Kept as data, the whole string is the device name and no such element
    // exists.
    const char *hostile = "/dev/video0 ! fakesink name=injected";
    g_autofree char *device = g_strdup_printf("device=%s", hostile);
    TavroVideoEncoder *e = tavro_create_video_encoder(TAVRO_PORT_CHANNEL(port), TAVRO_PORT_CODEC_MJPEG, device,
                                                      "video/x-raw, width=640, height=480", 1, 2);
    tavro_video_encoder_set_pipeline_hook(NULL, NULL);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(seen.device, hostile);
    for (const std::string &n : seen.names)
        EXPECT_EQ(n.find("injected"), std::string::npos) << n;
    g_autofree char *text = tavro_video_encoder_get_pipeline_text(e);
    EXPECT_TRUE(g_str_has_prefix(text, "v4l2src name=source device=/dev/video0")) << text; /* logged as it was */
    tavro_destroy_video_encoder(e);

    // In order: pipeline syntax behind valid caps, two structures in one string, a media type that
    // is neither raw nor JPEG, and an empty string.
    const char *bad_caps[] = {"video/x-raw ! filesink location=/tmp/x", "video/x-raw; image/jpeg",
                              "application/x-rtp", ""};
    for (const char *caps : bad_caps)
        EXPECT_EQ(tavro_create_video_encoder(TAVRO_PORT_CHANNEL(port), 3, "device=/dev/video0", caps, 1, 2), nullptr)
            << caps;
    // Released on the loop that created it, after the encoder built on it has been destroyed.
    on_loop([&] { g_object_unref(port); });
}

} // namespace
} // namespace tavro::test
