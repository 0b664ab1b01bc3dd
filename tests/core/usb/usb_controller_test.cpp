/* The USB device controller and the usbredir channel: a session linked to
 * the loopback host, scripted devices plugged through a fake backend, and a
 * guest-role usbredir parser reading what the host side of each usbredir
 * channel received. */
#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-startup.h"
#include "tavro-usbredir-send-queue.h"
#include "tavro-uvc-filter.h"
#include "throttle-relay.h"
#include "usb-controller-fixture.h"
#include "uvc-guest.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

TEST_F(UsbControllerTest, PluggedDeviceReachesTheGuestAndFollowsManualConnects)
{
    ASSERT_TRUE(offer({0})) << LogCapture::dump();
    TavroUsbDeviceController *c = controller();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(free_channels(), 1);
    g_object_set(c, "auto-connect", TRUE, NULL);
    backend_.plug(5, vendor(0x1234, 0x5678));

    auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 0, 5000ms);
    ASSERT_TRUE(hc) << LogCapture::dump();
    Guest guest(hc);
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; })) << LogCapture::dump();
    EXPECT_EQ(guest.count(usb_redir_hello), 1);
    EXPECT_EQ(guest.count(usb_redir_interface_info), 1);
    EXPECT_EQ(guest.count(usb_redir_ep_info), 1);
    ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, 5000ms));
    EXPECT_EQ(free_channels(), 0);
    EXPECT_EQ(rec_.count("device-added"), 1);

    /* Manual disconnect and connect follow the states 2 -> 0 -> 3 -> 2. */
    EXPECT_FALSE(tavro_usb_device_controller_connect_dev(c, 0x1234, 0x5678, 1, 9)); /* no such device */
    ASSERT_TRUE(tavro_usb_device_controller_disconnet_dev(c, 0x1234, 0x5678, 1, 5));
    EXPECT_EQ(state_at(5), TAVRO_USB_STATE_IDLE);
    EXPECT_FALSE(tavro_usb_device_controller_disconnet_dev(c, 0x1234, 0x5678, 1, 5));
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_disconnect) == 1; }));
    EXPECT_EQ(free_channels(), 1);
    ASSERT_TRUE(tavro_usb_device_controller_connect_dev(c, 0x1234, 0x5678, 1, 5));
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 2; }));
    ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, 5000ms));
    EXPECT_TRUE(tavro_usb_device_controller_connect_dev(c, 0x1234, 0x5678, 1, 5)); /* already connected */

    /* With the only channel taken, a second device gets no channel; asked
     * to connect anyway it reports the error of its kind. */
    backend_.plug(6, vendor(0x1234, 0x9999));
    EXPECT_EQ(state_at(6), TAVRO_USB_STATE_IDLE);
    TavroUsbDevice *second = device_at(6);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->connection_status, 3u);
    tavro_usb_device_controller_connect_device_async(c, second);
    tavro_usb_device_unref(second);
    {
        std::lock_guard<std::mutex> hold(rec_.lock);
        ASSERT_EQ(rec_.errors.size(), 1u);
        EXPECT_EQ(rec_.errors[0].first, 0x43004u);
        EXPECT_EQ(rec_.errors[0].second, "未找到空闲的USB通道，请先移除不用的USB设备");
    }
    EXPECT_TRUE(LogCapture::contains("[usb-redir][ERROR] Error No free USB channel"));

    /* Unplugging detaches the device from the guest and the list. */
    backend_.unplug(5);
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_disconnect) == 2; }));
    EXPECT_EQ(rec_.count("device-removed"), 1);
    EXPECT_EQ(device_at(5), nullptr);
    EXPECT_EQ(backend_.opens(), 2);
}

/* A session that closes while an auto-connected usbredir channel is still
 * linking: the channel's connection owns its creating reference, so the
 * channel lives until its worker has stopped. The host holds the usbredir
 * link reply back until the session has ended. */
TEST_F(UsbControllerTest, SessionClosesWhileAUsbredirChannelLinks)
{
    struct Gate {
        std::mutex lock;
        std::condition_variable cond;
        bool asked = false, released = false;
    };
    auto gate = std::make_shared<Gate>();
    host_.set_reply([gate](const testhost::LinkRequest &req) {
        if (req.channel_type == TAVRO_CHANNEL_TYPE_USBREDIR) {
            std::unique_lock<std::mutex> hold(gate->lock);
            gate->asked = true;
            gate->cond.notify_all();
            gate->cond.wait_for(hold, 10s, [&] { return gate->released; });
        }
        return testhost::LinkReply{};
    });
    ASSERT_TRUE(offer({0})) << LogCapture::dump();
    g_object_set(controller(), "auto-connect", TRUE, NULL);
    backend_.plug(5, vendor(0x1234, 0x5678));
    {
        std::unique_lock<std::mutex> hold(gate->lock);
        ASSERT_TRUE(gate->cond.wait_for(hold, 5s, [&] { return gate->asked; }));
    }
    EXPECT_TRUE(close_and_wait());
    std::lock_guard<std::mutex> hold(gate->lock);
    gate->released = true;
    gate->cond.notify_all();
}

/* A scripted UVC camera of kCamW x kCamH, plugged and redirected with
 * camera encoding on through usbredir channel 0, whose guest end is
 * guest_. */
class UsbCameraTest : public UsbControllerTest {
protected:
    static constexpr int kCamW = 160, kCamH = 120;

    /* port: where the session connects ("" for the host itself). */
    void redirect_camera(const std::string &port = "")
    {
        g_object_set(session_, "usb-iso-compress", 1, NULL); /* read when a channel makes its host */
        if (!port.empty()) {
            g_object_set(session_, "port", port.c_str(), NULL);
        }
        ASSERT_TRUE(offer({0})) << LogCapture::dump();
        TavroUsbDeviceController *c = controller();
        const TavroUsbStrategyTypes types{2, 2, 2, TAVRO_USB_REDIR_BUS};
        tavro_usb_device_controller_set_strategy_types(c, &types);
        g_object_set(c, "auto-connect", TRUE, NULL);
        auto opened = std::make_shared<std::atomic<FakeUvcCamera *>>(nullptr);
        backend_.plug(5, [opened](FakeUsbContext *ctx) {
            auto cam = std::make_unique<FakeUvcCamera>(ctx, 0x1234, 0x5678, UVC_FORMAT_UNCOMPRESSED, kCamW, kCamH);
            opened->store(cam.get());
            return cam;
        });
        hc_ = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 0, 5000ms);
        ASSERT_TRUE(hc_) << LogCapture::dump();
        guest_ = std::make_unique<Guest>(hc_);
        ASSERT_TRUE(guest_->until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; }))
            << LogCapture::dump();
        cam_ = opened->load();
        ASSERT_NE(cam_, nullptr);
    }

    std::shared_ptr<testhost::Channel> hc_;
    std::unique_ptr<Guest> guest_;
    FakeUvcCamera *cam_ = nullptr;
};

/* A redirected UVC camera with camera encoding on: the guest streams it,
 * the client's UVC filter re-encodes the scripted camera's YUY2 frames to
 * H.264, and what reaches the guest-role peer, put back together by the
 * payload headers, decodes to pictures of the camera's size and content. */
TEST_F(UsbCameraTest, ScriptedCameraFramesReachTheGuestThroughTheUvcFilter)
{
    redirect_camera();
    ASSERT_FALSE(HasFatalFailure());
    Guest &guest = *guest_;
    FakeUvcCamera *cam = cam_;
    constexpr int kW = kCamW, kH = kCamH;

    uvc_guest_start_stream(guest.peer().parser());
    const RecordedMsg *started = nullptr;
    ASSERT_TRUE(guest.until([&](const UsbredirPeer &p) {
        for (const RecordedMsg &m : p.msgs) {
            if (m.type == usb_redir_iso_stream_status && m.id == 902) {
                started = &m;
            }
        }
        return started != nullptr;
    })) << LogCapture::dump();
    EXPECT_EQ(started->as<usb_redir_iso_stream_status_header>().status, usb_redir_success);
    /* The stream status told the guest what it gets (camera extension). */
    const uvc_filter *told = usbredirparser_get_camera_filter(guest.peer().parser());
    ASSERT_NE(told, nullptr);
    EXPECT_TRUE(told->running);
    EXPECT_EQ(told->selected.format, UVC_FORMAT_UNCOMPRESSED);
    EXPECT_EQ(told->selected.width, static_cast<uint32_t>(kW));
    EXPECT_EQ(told->package_size, 1024u);

    /* The camera films like a real one: it completes a transfer every
     * 4 ms whether or not a frame waits (idle packets in between), while
     * four transfers are in flight, at about 30 frames a second. Its
     * pictures are striped (luma by column) and each of the twelve in turn
     * is 12 levels brighter than the one before, so the guest can tell
     * their order. A thirteenth, brighter still, is filmed until the
     * encoder's pipeline has started. */
    constexpr int kPictures = 12;
    std::vector<std::string> pictures_sent;
    std::vector<double> luma_sent;
    for (int k = 0; k <= kPictures; k++) {
        std::string yuyv(kW * kH * 2, '\0');
        double mean = 0;
        for (int y = 0; y < kH; y++) {
            for (int x = 0; x < kW; x++) {
                const int luma = 24 + 12 * k + (x % 16);
                mean += luma;
                yuyv[(y * kW + x) * 2] = static_cast<char>(luma);
                yuyv[(y * kW + x) * 2 + 1] = static_cast<char>(128);
            }
        }
        pictures_sent.push_back(std::move(yuyv));
        luma_sent.push_back(mean / (kW * kH));
    }
    cam->run_on_schedule(4ms);
    UvcReassembler frames;
    std::vector<uint64_t> ids;
    int header_only = 0;
    size_t read = 0;
    auto take = [&](const UsbredirPeer &p) {
        for (; read < p.msgs.size(); read++) {
            const RecordedMsg &m = p.msgs[read];
            if (m.type == usb_redir_iso_packet) {
                ids.push_back(m.id);
                header_only += m.data.size() == 12;
                frames.add(m.data);
            }
        }
    };
    auto next_frame = std::chrono::steady_clock::now();
    ASSERT_TRUE(guest.until([&](const UsbredirPeer &p) {
        take(p);
        if (std::chrono::steady_clock::now() >= next_frame) {
            cam->send_frame(pictures_sent[kPictures]);
            next_frame += 33ms;
        }
        return !frames.frames.empty();
    })) << LogCapture::dump();
    pictures_sent.pop_back();
    cam->film(pictures_sent, 33ms);
    const size_t warm_up = frames.frames.size();
    ASSERT_TRUE(guest.until([&](const UsbredirPeer &p) {
        take(p);
        return frames.frames.size() >= warm_up + 12;
    })) << LogCapture::dump();
    EXPECT_EQ(frames.bad_packets, 0);
    const int idle = cam->idle_packets_sent();
    const int sent = cam->packets_sent();
    EXPECT_TRUE(close_and_wait()); /* the session's threads end before decoding */

    for (size_t i = 1; i < ids.size(); i++) {
        ASSERT_EQ(ids[i], ids[i - 1] + 1) << "packet " << i;
    }
    /* Idle packets ran through the filter: a few header-only ones reach the
     * guest, most are withheld (one of 30 goes). While the encoder has
     * nothing to send, every camera packet counts as idle there, so on a
     * slow machine the share is of all the packets the camera sent. */
    EXPECT_GT(idle, 100);
    EXPECT_GT(header_only, 0);
    EXPECT_LT(header_only, sent / 10) << idle << " idle, " << sent << " sent";

    /* Every frame the guest holds decodes, in the order filmed. Camera
     * frames that come while five wait for the encoder are dropped, as
     * they may be while its pipeline starts; none comes twice or out of
     * order. */
    const std::vector<UvcPicture> pictures = uvc_decode_h264(frames.frames);
    ASSERT_EQ(pictures.size(), frames.frames.size());
    int previous = -1, skipped = 0;
    for (size_t i = 0; i < pictures.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].width, kW);
        EXPECT_EQ(pictures[i].height, kH);
        int k = 0;
        for (int j = 1; j <= kPictures; j++) {
            if (std::abs(pictures[i].mean_luma - luma_sent[j]) < std::abs(pictures[i].mean_luma - luma_sent[k])) {
                k = j;
            }
        }
        EXPECT_NEAR(pictures[i].mean_luma, luma_sent[k], 5.0);
        if (k == kPictures) {
            EXPECT_EQ(previous, -1) << "the warm-up picture after the film began";
            continue;
        }
        if (previous >= 0) {
            EXPECT_NE(k, previous) << "a picture twice";
            skipped += (k - previous + kPictures) % kPictures - 1;
        }
        previous = k;
    }
    EXPECT_EQ(skipped, 0) << "camera frames lost after the encoder started";
    printf("%zu frames decoded in order\n", pictures.size());
}

/* A slow link under a redirected camera: the transport backs up, the
 * channel's bitrate strategy steps the transcoder down at once, and once
 * the link is fast again it climbs back; the host drops nothing, so the
 * guest decodes every frame. */
TEST_F(UsbCameraTest, ThrottledLinkStepsTheCameraBitrateDownWithoutLosingFrames)
{
    ThrottleRelay relay(host_.port());
    ASSERT_NE(relay.port(), 0);
    redirect_camera(std::to_string(relay.port()));
    ASSERT_FALSE(HasFatalFailure());
    Guest &guest = *guest_;
    FakeUvcCamera *cam = cam_;
    constexpr int kW = kCamW, kH = kCamH;
    g_autoptr(GPtrArray) channels = tavro_usb_device_controller_get_channels(controller());
    ASSERT_EQ(channels->len, 1u);
    TavroUsbredirChannel *channel = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, 0));

    /* Noise pictures: the encoder spends its whole bitrate on them. */
    std::vector<std::string> noise;
    uint32_t seed = 1;
    for (int k = 0; k < 4; k++) {
        std::string yuyv(kW * kH * 2, static_cast<char>(128));
        for (int i = 0; i < kW * kH; i++) {
            seed = seed * 1103515245u + 12345u;
            yuyv[i * 2] = static_cast<char>(16 + (seed >> 16) % 220);
        }
        noise.push_back(std::move(yuyv));
    }
    cam->run_on_schedule(4ms);
    cam->film(noise, 33ms);
    UvcReassembler frames;
    std::vector<uint64_t> ids; /* a packet the host dropped leaves a gap */
    size_t read = 0;
    auto take = [&](const UsbredirPeer &p) {
        for (; read < p.msgs.size(); read++) {
            if (p.msgs[read].type == usb_redir_iso_packet) {
                ids.push_back(p.msgs[read].id);
                frames.add(p.msgs[read].data);
            }
        }
    };
    /* The link is slow before the transcoder's first frame: the strategy
     * steps only after a frame went out, so the target is still at the cap
     * and its first step is the slow link's. (Once the stream runs, a
     * loaded machine makes backlogs of its own: a frame still waits for
     * its write when the step after it samples, and the target stays
     * near the floor.) 1 kB a second: the link all but stops. */
    relay.throttle(1000);
    ASSERT_EQ(tavro_usbredir_channel_get_camera_target_bitrate(channel), 4000000);
    uvc_guest_start_stream(guest.peer().parser());
    std::vector<int> targets{4000000};
    auto track = [&] {
        const int t = tavro_usbredir_channel_get_camera_target_bitrate(channel);
        if (t != targets.back()) {
            targets.push_back(t);
        }
    };
    /* Moves the guest's messages until done holds; the bound leaves room
     * for the transcoder's pipeline to start on a loaded machine (the step
     * down comes with its first frame). */
    auto follow_until = [&](const std::function<bool()> &done) {
        return wait_until(
            [&] {
                guest.until([&](const UsbredirPeer &p) {
                    take(p);
                    track();
                    return true;
                });
                return done();
            },
            15000ms);
    };
    ASSERT_TRUE(follow_until([&] { return targets.back() == 3000000; })) << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("set_target_bitrate[3000000]")) << LogCapture::dump();

    /* Fast again, and the camera films a flat picture: the backlog drains,
     * the frames reach the guest and the target climbs back (a step a
     * second once a sample finds no backlog; the whole climb is the
     * strategy test's). The flat picture's frames are far below what
     * counts as a backlog, so even a frame that still waits for its write
     * on a loaded machine does not hold the target down. */
    relay.throttle(0);
    cam->film_next({std::string(kW * kH * 2, static_cast<char>(128))});
    ASSERT_TRUE(follow_until([&] { return targets.back() > 3000000 && frames.frames.size() >= 2; }))
        << frames.frames.size() << " frames\n" << LogCapture::dump();
    g_clear_pointer(&channels, g_ptr_array_unref); /* its reference would keep the session */
    EXPECT_TRUE(close_and_wait());
    EXPECT_EQ(frames.bad_packets, 0);
    for (size_t i = 1; i < ids.size(); i++) {
        ASSERT_EQ(ids[i], ids[i - 1] + 1) << "packet " << i;
    }
    std::string steps;
    for (int t : targets) {
        steps += std::to_string(t) + " ";
    }
    printf("camera target bitrate on the throttled link: %s\n", steps.c_str());

    const std::vector<UvcPicture> pictures = uvc_decode_h264(frames.frames);
    EXPECT_EQ(pictures.size(), frames.frames.size());
    for (const UvcPicture &pic : pictures) {
        EXPECT_EQ(pic.width, kW);
        EXPECT_EQ(pic.height, kH);
    }
}

/* The guest stops and restarts the camera's iso stream again and again
 * while converted frames go out: each stop deletes the transcoder on the
 * channel's worker while the bitrate steps of the frames it sent wait on
 * the session loop; every restart streams again. TAVRO_TEST_CAMERA_ROUNDS
 * gives a longer run by hand. */
TEST_F(UsbCameraTest, GuestStopsAndRestartsTheStreamWhileFramesGoOut)
{
    redirect_camera();
    ASSERT_FALSE(HasFatalFailure());
    Guest &guest = *guest_;
    const char *env = g_getenv("TAVRO_TEST_CAMERA_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, atoi(env)) : 6;
    cam_->run_on_schedule(4ms);
    cam_->film(std::string(kCamW * kCamH * 2, static_cast<char>(90)), 33ms);
    uvc_guest_start_stream(guest.peer().parser());

    UvcReassembler frames;
    size_t read = 0;
    int statuses = 0;
    auto take = [&](const UsbredirPeer &p) {
        for (; read < p.msgs.size(); read++) {
            const RecordedMsg &m = p.msgs[read];
            if (m.type == usb_redir_iso_packet) {
                frames.add(m.data);
            } else if (m.type == usb_redir_iso_stream_status) {
                statuses++;
                EXPECT_EQ(m.as<usb_redir_iso_stream_status_header>().status, usb_redir_success) << "status " << statuses;
            }
        }
    };
    usb_redir_start_iso_stream_header start{0x81, 8, 4};
    usb_redir_stop_iso_stream_header stop{0x81};
    for (int round = 0; round <= rounds; round++) { /* the last only streams */
        SCOPED_TRACE(round);
        const size_t before = frames.frames.size();
        ASSERT_TRUE(guest.until([&](const UsbredirPeer &p) {
            take(p);
            return frames.frames.size() > before;
        })) << LogCapture::dump();
        if (round == rounds) {
            break;
        }
        const int answered = statuses;
        usbredirparser_send_stop_iso_stream(guest.peer().parser(), 1000 + 2 * round, &stop);
        ASSERT_TRUE(guest.until([&](const UsbredirPeer &p) {
            take(p);
            return statuses > answered;
        })) << LogCapture::dump();
        usbredirparser_send_start_iso_stream(guest.peer().parser(), 1001 + 2 * round, &start);
    }
    EXPECT_TRUE(close_and_wait());
    EXPECT_EQ(frames.bad_packets, 0);
    printf("%d stop/start rounds, %zu converted frames\n", rounds, frames.frames.size());
}

TEST_F(UsbControllerTest, SessionOwnsItsControllerUntilClose)
{
    /* Made with the session, before any channel. */
    auto *made = static_cast<TavroUsbDeviceController *>(tavro_session_get_usb_controller(session_));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(controller(), made);
    ASSERT_TRUE(offer({0, 1}));
    EXPECT_EQ(free_channels(), 2);
    ASSERT_TRUE(close_and_wait());
    /* Let go at close, and not made again afterwards. */
    EXPECT_EQ(tavro_session_get_usb_controller(session_), nullptr);
    EXPECT_EQ(tavro_usb_device_controller_get(session_), nullptr);
    EXPECT_TRUE(LogCapture::contains("[USB] after clear usb device manager"));
}

TEST_F(UsbControllerTest, IntakeDropsHubsAndUnreadableDevicesAndHonoursTheSwitches)
{
    ASSERT_TRUE(offer({0}));
    TavroUsbDeviceController *c = controller();
    backend_.plug(3, [](FakeUsbContext *ctx) {
        auto hub = fake_vendor_device(ctx, 0x1d6b, 0x0002, 0);
        hub->desc.bDeviceClass = LIBUSB_CLASS_HUB;
        return hub;
    });
    EXPECT_EQ(device_at(3), nullptr);
    /* auto-connect off: listed and announced, not redirected. */
    backend_.plug(4, vendor(0x1111, 0x2222));
    EXPECT_EQ(state_at(4), TAVRO_USB_STATE_IDLE);
    EXPECT_EQ(rec_.count("device-added"), 1);
    /* A duplicate bus position is ignored. */
    backend_.plug(4, vendor(0x3333, 0x4444));
    GPtrArray *devices = tavro_usb_device_controller_get_devices(c);
    EXPECT_EQ(devices->len, 1u);
    g_ptr_array_unref(devices);
    /* A failing open leaves the device idle with status 4 and the channel free. */
    g_object_set(c, "auto-connect", TRUE, NULL);
    backend_.open_error = LIBUSB_ERROR_ACCESS;
    backend_.plug(7, vendor(0x5555, 0x6666));
    ASSERT_TRUE(wait_until([&] { return LogCapture::contains("Could not open usb device"); }, 5000ms));
    ASSERT_TRUE(wait_until([&] { return state_at(7) == TAVRO_USB_STATE_IDLE; }, 5000ms));
    ASSERT_TRUE(wait_until([&] { return free_channels() == 1; }, 5000ms));
    GPtrArray *channels = tavro_usb_device_controller_get_channels(c);
    auto *ch = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, 0));
    EXPECT_TRUE(wait_until([&] { return tavro_usbredir_channel_get_vvid(ch) == 0; }, 5000ms));
    g_ptr_array_unref(channels);
}

TEST_F(UsbControllerTest, PortLockKeepsBindingsAndChoosesChannelsInOrder)
{
    ASSERT_TRUE(offer({1, 2, 3}));
    TavroUsbDeviceController *c = controller();
    tavro_usb_controller_set_use_usb_port_lock(c, 1);
    /* The agent's list: the later of two entries of a vid:pid wins. */
    tavro_usb_device_ctrl_on_agent_device_bind(
        c, R"([{"vid":4660,"pid":22136,"ch":2,"time":"100"},{"vid":4660,"pid":22136,"ch":3,"time":"200"},
              {"vid":1,"pid":1,"ch":1,"time":"50"},{"vid":2}])");
    g_autofree char *path = device_bind_config_path(c);
    ASSERT_NE(path, nullptr);
    g_autoptr(GKeyFile) kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, nullptr));
    EXPECT_FALSE(g_key_file_has_group(kf, "ch2"));
    EXPECT_EQ(g_key_file_get_integer(kf, "ch3", "vid", nullptr), 0x1234);

    backend_.plug(5, vendor(0x1234, 0x5678)); /* bound to 3 */
    backend_.plug(6, vendor(0x0001, 0x0001)); /* bound to 1 */
    backend_.plug(7, vendor(0x7777, 0x7777)); /* unbound: the free channel 2 */
    backend_.plug(8, vendor(0x8888, 0x8888)); /* nothing left */
    tavro_usb_device_controller_add_devices_bind_channel(c, 2, 0x9999, 0x9999);
    backend_.plug(9, vendor(0x9999, 0x9999)); /* reserved channel 2 */
    struct Row {
        int address;
        int channel; /* -1: none */
    } rows[] = {{5, 3}, {6, 1}, {9, 2}, {7, -1}, {8, -1}};
    std::vector<TavroUsbredirChannel *> picked;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.address);
        TavroUsbDevice *d = device_at(row.address);
        ASSERT_NE(d, nullptr);
        TavroUsbredirChannel *ch = find_channel_from_config(c, d);
        EXPECT_EQ(ch != nullptr ? tavro_channel_get_channel_id(TAVRO_CHANNEL(ch)) : -1, row.channel);
        if (ch != nullptr) {
            picked.push_back(ch);
        }
        tavro_usb_device_unref(d);
    }
    /* Released channels: an unbound device takes the oldest binding's
     * channel once every channel has a group, never the reserved one. */
    for (TavroUsbredirChannel *ch : picked) {
        controller_clear_reservation(ch);
        g_object_unref(ch);
    }
    TavroUsbDevice *d = device_at(7);
    TavroUsbredirChannel *ch = find_channel_from_config(c, d);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(tavro_channel_get_channel_id(TAVRO_CHANNEL(ch)), 1); /* time 50 */
    controller_clear_reservation(ch);
    g_object_unref(ch);
    tavro_usb_device_unref(d);
}

/* The guest's own filter (usb_redir_filter_filter on the first channel)
 * refuses one device: plugged afterwards it stays local, and the device
 * plugged after it takes the second channel. */
TEST_F(UsbControllerTest, GuestFilterRefusesADeviceTheDecisionHonours)
{
    ASSERT_TRUE(offer({0, 1}));
    TavroUsbDeviceController *c = controller();
    g_object_set(c, "auto-connect", TRUE, NULL);
    backend_.plug(5, vendor(0x1234, 0x0001));
    auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 0, 5000ms);
    ASSERT_TRUE(hc) << LogCapture::dump();
    Guest guest(hc);
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; }))
        << LogCapture::dump();
    const usbredirfilter_rule rules[] = {{-1, 0x1234, 0x0003, -1, 0}, {-1, -1, -1, -1, 1}};
    usbredirparser_send_filter_filter(guest.peer().parser(), rules, 2);
    g_autoptr(GPtrArray) channels = tavro_usb_device_controller_get_channels(c);
    auto *first = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, 0));
    ASSERT_EQ(tavro_channel_get_channel_id(TAVRO_CHANNEL(first)), 0);
    ASSERT_TRUE(guest.until([&](const UsbredirPeer &) {
        const usbredirfilter_rule *held = nullptr;
        int count = 0;
        tavro_usbredir_channel_get_guest_filter(first, &held, &count);
        return count == 2;
    })) << LogCapture::dump();

    backend_.plug(6, vendor(0x1234, 0x0003)); /* refused by the guest */
    backend_.plug(7, vendor(0x1234, 0x0002));
    auto second = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 1, 5000ms);
    ASSERT_TRUE(second) << LogCapture::dump();
    Guest other(second);
    ASSERT_TRUE(other.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; }))
        << LogCapture::dump();
    ASSERT_TRUE(wait_until([&] { return state_at(7) == TAVRO_USB_STATE_REDIRECTED; }, 5000ms));
    EXPECT_EQ(state_at(6), TAVRO_USB_STATE_IDLE);
    EXPECT_FALSE(LogCapture::contains("_tavro_usb_device_controller_connect_device_async vid=1234,pid=0003"));
}

/* Connect-by-id for cloud printing takes the device's bound channel even
 * with the port lock off, where a manual connect would take the first
 * free one. */
TEST_F(UsbControllerTest, CloudPrinterConnectKeepsItsBoundChannel)
{
    ASSERT_TRUE(offer({1, 2}));
    TavroUsbDeviceController *c = controller();
    g_autofree char *path = device_bind_config_path(c);
    ASSERT_NE(path, nullptr);
    g_autofree char *dir = g_path_get_dirname(path);
    ASSERT_EQ(g_mkdir_with_parents(dir, 0700), 0);
    ASSERT_TRUE(g_file_set_contents(path, "[ch2]\nvid=4660\npid=22136\ntime=100\n", -1, nullptr));
    backend_.plug(5, vendor(0x1234, 0x5678));
    ASSERT_EQ(state_at(5), TAVRO_USB_STATE_IDLE);

    EXPECT_EQ(tavro_usb_device_controller_cp_connect_dev(c, 0x1234, 0x9999), 2); /* no such device */
    EXPECT_EQ(tavro_usb_device_controller_cp_connect_dev(c, 0x1234, 0x5678), 1);
    auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 2, 5000ms);
    ASSERT_TRUE(hc) << LogCapture::dump();
    Guest guest(hc);
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; }))
        << LogCapture::dump();
    ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, 5000ms));
    EXPECT_EQ(tavro_usb_device_controller_cp_connect_dev(c, 0x1234, 0x5678), 0); /* already connected */
    for (const auto &ch : host_.channels()) {
        EXPECT_FALSE(ch->linked() && ch->type() == TAVRO_CHANNEL_TYPE_USBREDIR && ch->id() == 1);
    }
    EXPECT_EQ(tavro_usb_device_controller_cp_connect_dev(nullptr, 1, 1), -1);
}

/* The agent's request for the device bindings: nothing while the port lock
 * is off, and a binding made while the agent was away once it is back. */
TEST_F(UsbControllerTest, DeviceBindRequestHandsTheAgentWhatIsPending)
{
    testhost::MainStartup options;
    options.channels = {{TAVRO_CHANNEL_TYPE_USBREDIR, 1}};
    auto script = std::make_shared<testhost::MainStartupScript>(options);
    host_.set_reply([script](const testhost::LinkRequest &req) {
        testhost::LinkReply reply;
        script->adjust_reply(req, &reply);
        return reply;
    });
    host_.on_linked([script](testhost::Channel &ch) { script->on_linked(ch); });
    host_.on_message([script](testhost::Channel &ch, const testhost::Message &m) { script->on_message(ch, m); });
    TavroUsbDeviceController *c = controller();
    ASSERT_NE(c, nullptr);
    auto main_hc = connect_main();
    ASSERT_TRUE(main_hc) << LogCapture::dump();
    TavroChannel *main = tavro_session_get_main_channel(session_);
    auto binds = [&] {
        std::vector<std::string> out;
        testhost::FrameReader reader(20, 4, 16);
        for (const auto &m : main_hc->received()) {
            if (m.type == testhost::kMsgcMainAgentData) {
                reader.feed(m.body, [&](uint32_t type, const testhost::Bytes &b) {
                    if (type == TAVRO_AGENT_USB_DEVICE_BIND) {
                        out.emplace_back(b.begin(), b.end());
                    }
                });
            }
        }
        return out;
    };

    ASSERT_TRUE(wait_until([&] { return free_channels() == 1; }, 5000ms)) << LogCapture::dump();

    /* The agent is away: a redirected device's binding waits. */
    tavro_usb_controller_set_use_usb_port_lock(c, 1);
    g_object_set(c, "auto-connect", TRUE, NULL);
    backend_.plug(5, vendor(0x1234, 0x5678));
    auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_USBREDIR, 1, 5000ms);
    ASSERT_TRUE(hc) << LogCapture::dump();
    Guest guest(hc);
    ASSERT_TRUE(guest.until([](const UsbredirPeer &p) { return p.count(usb_redir_device_connect) == 1; })) << LogCapture::dump();
    ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, 5000ms)) << LogCapture::dump();
    ASSERT_TRUE(wait_until([&] { return LogCapture::contains("to pending list"); }, 5000ms)) << LogCapture::dump();

    /* Back with tokens: lock off asks nothing, lock on hands over the binding. */
    testhost::Bytes tokens(4, 0);
    tokens[0] = 0xe8;
    tokens[1] = 0x03;
    ASSERT_TRUE(main_hc->send(testhost::kMsgMainAgentConnectedTokens, tokens));
    ASSERT_TRUE(wait_until([&] { return tavro_main_agent_connected(main); }, 5000ms));
    tavro_usb_controller_set_use_usb_port_lock(c, 0);
    tavro_main_request_device_bind(main);
    EXPECT_FALSE(LogCapture::contains("request device bind in vm"));
    tavro_usb_controller_set_use_usb_port_lock(c, 1);
    tavro_main_request_device_bind(main);
    ASSERT_TRUE(wait_until([&] { return binds().size() == 1; }, 5000ms)) << LogCapture::dump();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> owned(cJSON_Parse(binds()[0].c_str()), cJSON_Delete);
    const cJSON *list = owned.get();
    ASSERT_TRUE(cJSON_IsArray(list)) << binds()[0];
    ASSERT_EQ(cJSON_GetArraySize(list), 1);
    const cJSON *entry = cJSON_GetArrayItem(list, 0);
    EXPECT_EQ(cJSON_GetObjectItem(entry, "vid")->valueint, 0x1234);
    EXPECT_EQ(cJSON_GetObjectItem(entry, "pid")->valueint, 0x5678);
    EXPECT_EQ(cJSON_GetObjectItem(entry, "ch")->valueint, 1);
    EXPECT_TRUE(LogCapture::contains("[USB] request device bind in vm pending [{"));
}

/* True when no thread holds the channel and no device is on it. */
static bool channel_is_free(TavroUsbredirChannel *ch)
{
    if (!tavro_usbredir_channel_trylock(ch)) {
        return false;
    }
    tavro_usbredir_channel_unlock(ch);
    return !tavro_usbredir_channel_has_device(ch);
}

TEST_F(UsbControllerTest, RedirectDecisionTable)
{
    ASSERT_TRUE(offer({0}));
    TavroUsbDeviceController *c = controller();
    backend_.plug(5, vendor(0x1234, 0x5678));
    backend_.plug(6, [](FakeUsbContext *ctx) {
        return std::make_unique<FakeUsbDevice>(ctx, 0x4321, 0x1, std::vector<FakeConfig>{fake_config_with_interfaces(1, LIBUSB_CLASS_HID)});
    });
    struct Row {
        const char *name;
        int address;
        gboolean usbredir, auto_connect;
        const char *type_key;
        int not_allowed;
        unsigned state, status; /* after the decision */
    } rows[] = {
        {"redirect", 5, TRUE, TRUE, nullptr, 0, TAVRO_USB_STATE_CONNECTING, 0},
        {"usbredir off", 5, FALSE, TRUE, nullptr, 0, TAVRO_USB_STATE_IDLE, 2},
        {"auto-connect off", 5, TRUE, FALSE, nullptr, 0, TAVRO_USB_STATE_IDLE, 0},
        {"not allowed", 5, TRUE, TRUE, nullptr, 1, TAVRO_USB_STATE_IDLE, 0},
        {"HID denied by filter", 6, TRUE, TRUE, nullptr, 0, TAVRO_USB_STATE_IDLE, 0},
        {"HID with a rule", 6, TRUE, TRUE, "ukey", 0, TAVRO_USB_STATE_CONNECTING, 0},
        {"HID without rule", 6, TRUE, TRUE, "notFound", 0, TAVRO_USB_STATE_IDLE, 0},
    };
    g_autoptr(GPtrArray) channels = tavro_usb_device_controller_get_channels(c);
    auto *ch = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, 0));
    /* A linked channel: a "yes" connects at once and is undone per row. */
    run_on_loop(session_, [&] { tavro_channel_connect(TAVRO_CHANNEL(ch)); });
    ASSERT_TRUE(wait_until([&] { return tavro_channel_is_ready(TAVRO_CHANNEL(ch)); }, 5000ms));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_object_set(session_, "enable-usbredir", row.usbredir, NULL);
        g_object_set(c, "auto-connect", row.auto_connect, NULL);
        TavroUsbDevice *d = device_at(row.address);
        ASSERT_NE(d, nullptr);
        controller_set_state(c, d, TAVRO_USB_STATE_IDLE);
        tavro_usb_device_set_connection_status(d, 0, nullptr);
        d->not_allowed = static_cast<unsigned>(row.not_allowed);
        controller_set_type_key(c, d, row.type_key, 2);
        /* The decision only takes a channel nobody holds: let the last
         * row's disconnect finish with it first. */
        ASSERT_TRUE(wait_until([&] { return channel_is_free(ch); }, 5000ms));
        tavro_usb_device_controller_can_redirect_device(c, d, FALSE);
        EXPECT_EQ(controller_get_state(c, d), row.state);
        if (row.state == TAVRO_USB_STATE_IDLE) {
            /* (A connecting device's status belongs to its open worker.) */
            EXPECT_EQ(d->connection_status, row.status);
        }
        EXPECT_TRUE(wait_until([&] { return controller_get_state(c, d) != TAVRO_USB_STATE_CONNECTING; }, 5000ms));
        tavro_usb_device_controller_disconnect_device(c, d);
        EXPECT_EQ(tavro_usbredir_channel_get_vvid(ch), 0);
        d->not_allowed = 0;
        tavro_usb_device_unref(d);
    }
}

TEST_F(UsbControllerTest, BadFilterKeepsTheOldOneAndDefaultsHold)
{
    TavroUsbDeviceController *c = controller();
    ASSERT_NE(c, nullptr);
    g_autofree char *initial = nullptr;
    g_object_get(c, "auto-connect-filter", &initial, NULL);
    EXPECT_STREQ(initial, "0x03,-1,-1,-1,0|-1,-1,-1,-1,1");
    g_object_set(c, "auto-connect-filter", "0x08,-1,-1,-1,1", NULL);
    g_object_set(c, "auto-connect-filter", "garbage,,|", NULL);
    g_autofree char *kept = nullptr;
    g_object_get(c, "auto-connect-filter", &kept, NULL);
    EXPECT_STREQ(kept, "0x08,-1,-1,-1,1");
    EXPECT_TRUE(LogCapture::contains("Error parsing auto-connect-filter string, keeping old filter"));
    EXPECT_EQ(free_channels(), 0);
    EXPECT_EQ(manager_get_redirType_usbCustomConfig(c, 1, 2), -1);
    manager_set_usbCustomConfig(c, "0x0001_0x0002_redirtype", "3");
    EXPECT_EQ(manager_get_redirType_usbCustomConfig(c, 1, 2), 3);
    /* Stopping the event listening more often than starting it is refused. */
    tavro_usb_device_controller_stop_event_listening(c);
    tavro_usb_device_controller_stop_event_listening(c);
    EXPECT_TRUE(LogCapture::contains("assertion 'priv->event_listeners > 0' failed"));
}

TEST(UsbPolicy, FilterVerdicts)
{
    struct Row {
        const char *filter;
        int vid, pid, verdict;
    } rows[] = {
        {"-1,-1,-1,-1,1", 1, 2, 0},                         /* no "|" */
        {"-1,0x1234,0x5678,-1,1|", 0x1234, 0x5678, 1},
        {"-1,0x1234,-1,-1,0|-1,0x1234,0x5678,-1,1", 0x1234, 0x5678, -1}, /* first match decides */
        {"-1,4660,22136,-1,1|", 0x1234, 0x5678, 1},         /* decimal */
        {"-1,0x1234,0x5678,-1,7|-1,0x1234,-1,-1,1", 0x1234, 0x5678, 1}, /* allow out of range: skipped */
        {"x,0x1234,0x5678,-1,1|", 0x1234, 0x5678, 0},
        {"-1,0x1234,0x5678,-1|", 0x1234, 0x5678, -1},       /* allow absent: 0 */
        {"nothing|here", 1, 1, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(usb_filter_rule_verdict(r.filter, r.vid, r.pid), r.verdict) << r.filter;
    }
}

TEST(UsbSendQueue, LimitHoldsAndQueueDrainsInOrder)
{
    std::vector<int> sent;
    UsbredirSendQueue<int> q([&](int m) { sent.push_back(m); });
    q.set_limit(100000);
    for (int i = 0; i < 30; i++) {
        q.push(i, 5000);
    }
    /* Sent while the count is not above the limit: 21 messages, 105000 bytes. */
    EXPECT_EQ(sent.size(), 21u);
    EXPECT_EQ(q.write_count(), 105000);
    q.tick(); /* -5000: 100000, one more goes */
    EXPECT_EQ(sent.size(), 22u);
    q.add_read(200000); /* received data alone stops sending */
    for (int i = 0; i < 10; i++) {
        q.tick();
    }
    EXPECT_EQ(sent.size(), 22u);
    for (int i = 0; i < 40; i++) {
        q.tick();
    }
    EXPECT_EQ(sent.size(), 30u);
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i], static_cast<int>(i));
    }
    q.set_limit(0);
    q.push(99, 1 << 30);
    q.push(100, 1);
    EXPECT_EQ(sent.back(), 100);
}

TEST(UsbControllerLibusb, InitialisesWithTheRealLibusb)
{
    /* No session: hot-plug registration and the event thread only. */
    GError *error = nullptr;
    auto *c = static_cast<TavroUsbDeviceController *>(
        g_initable_new(TAVRO_TYPE_USB_DEVICE_CONTROLLER, nullptr, &error, NULL));
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        ASSERT_NE(c, nullptr) << (error != nullptr ? error->message : "");
    }
    if (c == nullptr) {
        /* libusb without hot-plug support (no netlink/udev in a sandbox)
         * is reported as an initialisation error, never a crash. */
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(g_str_has_prefix(error->message, "Error initializing USB")) << error->message;
        g_error_free(error);
        return;
    }
    GPtrArray *devices = tavro_usb_device_controller_get_devices(c);
    g_ptr_array_unref(devices);
    int free_count = -1;
    g_object_get(c, "free-channels", &free_count, NULL);
    EXPECT_EQ(free_count, 0);
    g_object_unref(c);
}

} // namespace
} // namespace tavro::test
