/* UVC camera filter on synthetic isochronous packets, and its transcoding
 * encoder with the real openh264enc. The collect and emit tests give the
 * filter an encoder that is made but not started, so that no thread takes
 * frames from the save queue while the test looks at it. */
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tavro-uvc-encoder.h"
#include "tavro-uvc-filter.h"
#include "tavro-wire.h"
#include "test-time.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using tavro::test::failure_bound;

constexpr int kH = 12;

/* A filter in the host role whose queues exist and whose encoder does not
 * run. */
struct Collecting {
    uvc_filter *f;
    explicit Collecting(int flags = uvc_filter_fl_encode)
    {
        f = uvc_filter_create(flags);
        f->queues = std::make_unique<uvc_queues>();
        f->current = uvc_frame::make();
        // The encoder gets a plain pointer to the queues that f owns, so the queues have to exist
        // before this call.
        f->encoder = uvc_encoder_create(320, 240, 30, UVC_ENCODE_YUV_TO_H264, kUvcFrameSize, f->queues.get());
        buf.resize(kH + kUvcMaxChunk);
        // The call takes no filter, so the count is not tied to this fixture; without the reset,
        // idle packets of an earlier test could shift the send pattern that a later one expects.
        uvc_filter_reset_idle_counter();
    }
    ~Collecting() { uvc_filter_destroy(f); }

    /* One camera packet: header with frame id, error bit and time stamp,
     * then n bytes of fill. Returns emit's answer; out gets the packet to
     * send (empty when withheld). */
    int packet(int fid, bool err, uint32_t pts, size_t n, uint8_t fill, Bytes *out = nullptr)
    {
        std::fill(buf.begin(), buf.begin() + kH + (long)n, fill);
        buf[0] = kH;
        // The end-of-frame bit 0x02 is left clear, so in these tests a camera frame ends only when
        // a packet with the other frame id arrives.
        buf[1] = (uint8_t)((fid ? 0x01 : 0) | (err ? 0x40 : 0) | 0x80);
        tavro_wire_put_le(buf.data() + 2, pts, 4);
        int len = kH + (int)n, withhold = 0;
        // buf and len go both ways: they bring the camera packet in and hold the packet to send
        // afterwards. That is why out is copied from buf up to the new len.
        int r = uvc_filter_process_iso_packet(f, buf.data(), &len, &withhold);
        if (out)
            *out = withhold ? Bytes() : Bytes(buf.begin(), buf.begin() + len);
        return r;
    }

    std::vector<std::string> saved()
    {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> g(f->queues->save_mutex);
        for (auto &fr : f->queues->save)
            out.emplace_back((const char *)fr->buf.get(), fr->len);
        return out;
    }

    // Stands in for the encoder's output side: puts a finished frame of 0xab bytes on the send
    // queue, where the next packet() call can pick it up.
    void queue_converted(uint32_t size)
    {
        auto fr = std::make_unique<uvc_frame>();
        fr->buf.reset(new uint8_t[size]);
        memset(fr->buf.get(), 0xab, size);
        fr->len = size;
        std::lock_guard<std::mutex> g(f->queues->send_mutex);
        f->queues->send.push_back(std::move(fr));
    }

    Bytes buf;
};

TEST(UvcFilter, FormatsAndInterfaces)
{
    uvc_filter *f = uvc_filter_create(uvc_filter_fl_encode);
    uvc_filter_add_format(f, UVC_FORMAT_MJPEG, 2, 1, 640, 480);
    uvc_filter_add_format(f, UVC_FORMAT_MJPEG, 2, 5, 640, 480); /* same type and size: first stays */
    uvc_filter_add_format(f, UVC_FORMAT_UNCOMPRESSED, 1, 1, 640, 480);
    ASSERT_EQ(f->formats.size(), 2u);
    // The entry with frame index 5 was not added, so selecting it fails and leaves no format
    // selected.
    EXPECT_FALSE(uvc_filter_select_camera_format(f, 2, 5));
    EXPECT_EQ(uvc_filter_get_selected_format(f), nullptr);
    ASSERT_TRUE(uvc_filter_select_camera_format(f, 2, 1));
    EXPECT_EQ(uvc_filter_get_selected_format(f)->format, UVC_FORMAT_MJPEG);
    EXPECT_EQ(uvc_filter_add_vs_interface(f, 1, 1, 1024), 0);
    // Adding the same interface and setting again answers 1 instead of 0, and the later size,
    // 3072, is the one reported once that setting is in use.
    EXPECT_EQ(uvc_filter_add_vs_interface(f, 1, 1, 3072), 1);
    EXPECT_EQ(uvc_filter_use_vs_interface(f, 1, 2), 0);
    EXPECT_EQ(uvc_filter_use_vs_interface(f, 1, 1), 1);
    EXPECT_EQ(uvc_filter_get_package_size(f), 3072u);
    EXPECT_EQ(uvc_filter_stop(f), -1); /* no encoder */
    uvc_filter_destroy(f);
    EXPECT_EQ(uvc_filter_get_package_size(nullptr), 0u);
    EXPECT_EQ(uvc_filter_start(nullptr), -1);
}

TEST(UvcFilter, CollectsFramesAcrossErrorPackets)
{
    Collecting c;
    c.packet(0, false, 1, 3, 'a');
    c.packet(0, false, 1, 3, 'b');
    c.packet(0, true, 1, 3, 'x'); /* empties the frame */
    c.packet(0, false, 1, 2, 'c'); /* still appended */
    c.packet(1, false, 2, 2, 'd'); /* new frame: "cc" is queued */
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"cc"}));
    c.packet(1, true, 2, 2, 'x'); /* the frame's last packet is an error */
    c.packet(0, false, 3, 2, 'e'); /* queues nothing, starts "ee" */
    c.packet(0, false, 3, 1, 'f');
    c.packet(1, false, 4, 1, 'g');
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"cc", "eef"}));
    /* Time stamps wait in arrival order for the converted frames. */
    EXPECT_EQ(c.f->pts_queue, (std::deque<uint32_t>{1, 2, 3, 4}));
}

TEST(UvcFilter, FullQueueDropsOneFrameAndKeepsTheNext)
{
    Collecting c;
    int fid = 0;
    for (char name = 'A'; name <= 'E'; name++) { /* five frames queued */
        c.packet(fid, false, 0, 2, (uint8_t)name);
        c.packet(fid, false, 0, 2, (uint8_t)name);
        fid ^= 1;
    }
    // The loop only started E; a frame is queued by the first packet of the next one. Until this
    // packet the queue holds A to D.
    c.packet(fid, false, 0, 2, 'F'); /* queues E, F starts */
    fid ^= 1;
    EXPECT_EQ(c.saved().size(), 5u);
    c.packet(fid, false, 0, 2, 'G'); /* F would be the sixth: dropped */
    c.packet(fid, false, 0, 2, 'G');
    {
        std::lock_guard<std::mutex> g(c.f->queues->save_mutex);
        // Room is checked when a frame ends, not when it starts. G began while five frames were
        // waiting, yet it is kept because this pop leaves four before H ends it. The queue is then
        // B, C, D, E, G, so index 3 is E.
        c.f->queues->save.pop_front(); /* the encoder takes one */
    }
    fid ^= 1;
    c.packet(fid, false, 0, 2, 'H'); /* G went in whole */
    auto saved = c.saved();
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved.back(), "GGGG");
    EXPECT_EQ(saved[3], "EEEE");
}

TEST(UvcFilter, OversizedCameraFrameIsDropped)
{
    Collecting c;
    const size_t piece = kUvcMaxChunk;
    // The loop runs while sent is still within kUvcFrameSize, so its last piece takes the total
    // past the limit.
    for (size_t sent = 0; sent <= kUvcFrameSize; sent += piece)
        c.packet(0, false, 0, piece, 'z');
    // If the overflow merely emptied the buffer, this byte would start a new frame and "z" would
    // be queued ahead of "n".
    c.packet(0, false, 0, 1, 'z'); /* the rest of the frame is dropped too */
    c.packet(1, false, 0, 1, 'n');
    c.packet(0, false, 0, 1, 'm');
    EXPECT_EQ(c.saved(), (std::vector<std::string>{"n"}));
}

TEST(UvcFilter, ConvertedFrameGoesOutInChunks)
{
    Collecting c;
    c.queue_converted(3000000);
    Bytes out;
    struct {
        int answer;
        size_t payload;
        bool eof;
    } rows[] = {{1, 1048575, false}, {1, 1048575, false}, {2, 902850, true}};
    // 0xff means no chunk seen yet; real values are 0 or 1. All chunks of one frame must share the
    // same id.
    uint8_t fid = 0xff;
    for (auto &r : rows) {
        EXPECT_EQ(c.packet(0, false, 77, 0, 0, &out), r.answer);
        ASSERT_EQ(out.size(), kH + r.payload);
        EXPECT_EQ((out[1] & 0x02) != 0, r.eof);
        EXPECT_EQ(out[1] & 0x40, 0);
        EXPECT_EQ(tavro_wire_get_le(out.data() + 2, 4), 77u);
        if (fid != 0xff) {
            EXPECT_EQ(out[1] & 1, fid);
        }
        fid = out[1] & 1;
        EXPECT_EQ(out[kH], 0xab);
    }
    c.queue_converted(10);
    // The camera's own frame id is still 0 here, so the toggle checked below comes from the
    // converted frames and not from the camera packets.
    EXPECT_EQ(c.packet(0, false, 78, 0, 0, &out), 2);
    EXPECT_EQ(out[1] & 1, fid ^ 1); /* the frame id toggles per frame */
    EXPECT_EQ(tavro_wire_get_le(out.data() + 2, 4), 78u);
}

TEST(UvcFilter, TimeStampsAndIdlePackets)
{
    {
        Collecting c;
        c.queue_converted(10);
        Bytes out;
        // A stamp of 0 counts as none: the converted frame stays queued and the packet is withheld
        // until stamp 5 arrives.
        EXPECT_EQ(c.packet(0, false, 0, 0, 0, &out), 0); /* no camera time stamp yet */
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(c.packet(0, false, 5, 0, 0, &out), 2);
        EXPECT_EQ(tavro_wire_get_le(out.data() + 2, 4), 5u);
    }
    {
        // With this flag a converted frame does not wait for a stamp and goes out with 0.
        Collecting c(uvc_filter_fl_encode | uvc_filter_fl_iso_compress_ignore_pts);
        c.queue_converted(10);
        Bytes out;
        EXPECT_EQ(c.packet(0, false, 0, 0, 0, &out), 2);
        EXPECT_EQ(tavro_wire_get_le(out.data() + 2, 4), 0u);
    }
    {
        Collecting c;
        // With nothing converted, three packets are withheld and the fourth goes out as a bare
        // header; after that every third one does. The pattern relies on the idle count having
        // been reset in the constructor.
        c.f->merge_size = 3;
        std::string pattern;
        for (int i = 0; i < 10; i++) {
            Bytes out;
            c.packet(0, false, 0, 4, 0, &out);
            pattern += out.empty() ? 'w' : 's';
            if (!out.empty()) {
                EXPECT_EQ(out.size(), (size_t)kH); /* header only */
            }
        }
        EXPECT_EQ(pattern, "wwwswwswws");
    }
}

/* What a camera can make the filter hold: time stamps (one per packet for a
 * camera whose headers carry none) and the work buffer its frame
 * descriptor sizes. */
TEST(UvcFilter, TimeStampsAndWorkBufferAreBounded)
{
    {
        Collecting c;
        // Every packet brings a new stamp and no converted frame uses one up, so the queue would
        // reach 1000 entries without a limit.
        for (uint32_t i = 1; i <= 1000; i++) {
            c.packet(0, false, i, 4, 0);
            ASSERT_LE(c.f->pts_queue.size(), kUvcMaxPtsQueue);
        }
        c.queue_converted(10);
        Bytes out;
        EXPECT_EQ(c.packet(0, false, 1000, 0, 0, &out), 2);
        // Full queues lose their oldest stamps. With a limit of 10, stamps 991 to 1000 would
        // remain and 991 would go out. The repeated 1000 sent just above must not push out
        // another.
        EXPECT_EQ(tavro_wire_get_le(out.data() + 2, 4), 1000u - kUvcMaxPtsQueue + 1); /* the oldest kept */
    }
    struct Size {
        uint32_t width, height;
    };
    // At two bytes per pixel the first size exceeds 32 bits. The second needs only 18882560 bytes,
    // so refusing it takes a real size limit and not just an overflow check.
    for (Size s : {Size{65535, 65535}, Size{4096, 2305}}) {
        SCOPED_TRACE(s.width);
        uvc_filter *f = uvc_filter_create(uvc_filter_fl_encode);
        uvc_filter_add_format(f, UVC_FORMAT_UNCOMPRESSED, 1, 1, s.width, s.height);
        ASSERT_TRUE(uvc_filter_select_camera_format(f, 1, 1));
        EXPECT_EQ(uvc_filter_start(f), -9);
        EXPECT_EQ(uvc_filter_get_work_buffer(f), nullptr);
        EXPECT_FALSE(f->running);
        EXPECT_FALSE(f->stopped); /* the camera's own packets go on to the guest */
        uvc_filter_destroy(f);
    }
}

/* ---- transcoder ------------------------------------------------------- */

Bytes make_jpeg(int width, int height)
{
    g_autofree char *desc = g_strdup_printf(
        "videotestsrc num-buffers=1 ! video/x-raw,width=%d,height=%d ! jpegenc ! appsink name=s", width, height);
    GstElement *p = gst_parse_launch(desc, NULL);
    GstElement *s = gst_bin_get_by_name(GST_BIN(p), "s");
    gst_element_set_state(p, GST_STATE_PLAYING);
    // Blocks until the single picture is encoded; null at end of stream leaves out empty, which
    // the caller checks.
    GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(s));
    Bytes out;
    if (sample) {
        GstMapInfo map;
        gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ);
        out.assign(map.data, map.data + map.size);
        gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        gst_sample_unref(sample);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(s);
    gst_object_unref(p);
    return out;
}

struct Transcoding {
    uvc_filter *f;
    // Does not create the queues itself. save, converted and first use them, so a test calls
    // uvc_filter_start before any of these.
    Transcoding(uint8_t format, int w, int h)
    {
        gst_init(NULL, NULL);
        f = uvc_filter_create(uvc_filter_fl_encode);
        uvc_filter_add_format(f, format, 1, 1, w, h);
        uvc_filter_select_camera_format(f, 1, 1);
    }
    ~Transcoding() { uvc_filter_destroy(f); }
    void save(const Bytes &frame)
    {
        auto fr = uvc_frame::make();
        // The copy has no bounds check, so a test frame must fit in the buffer that
        // uvc_frame::make allocates.
        memcpy(fr->buf.get(), frame.data(), frame.size());
        fr->len = (uint32_t)frame.size();
        std::lock_guard<std::mutex> g(f->queues->save_mutex);
        f->queues->save.push_back(std::move(fr));
        f->queues->save_cond.notify_one();
    }
    size_t converted()
    {
        std::lock_guard<std::mutex> g(f->queues->send_mutex);
        return f->queues->send.size();
    }
    // Copies the oldest converted frame and leaves it queued. The queue must not be empty, so wait
    // for converted() to reach 1 first.
    Bytes first()
    {
        std::lock_guard<std::mutex> g(f->queues->send_mutex);
        auto &fr = f->queues->send.front();
        return Bytes(fr->buf.get(), fr->buf.get() + fr->len);
    }
    // Polls every 5 ms and holds no lock, so the predicate may lock a queue itself, as converted
    // does. It is tried before the deadline is looked at, so a condition that already holds
    // succeeds at once.
    bool wait(const std::function<bool()> &pred)
    {
        auto end = std::chrono::steady_clock::now() + failure_bound(5000ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST(UvcEncoder, YuyvFramesBecomeH264)
{
    Transcoding t(UVC_FORMAT_UNCOMPRESSED, 320, 240);
    ASSERT_EQ(uvc_filter_start(t.f), 0);
    EXPECT_EQ(uvc_filter_start(t.f), -2); /* already running */
    ASSERT_TRUE(t.wait([&] { return uvc_encoder_threads_running(t.f->encoder); }));
    EXPECT_EQ(uvc_filter_get_encoder_bitrate(t.f), 4000000);
    uvc_filter_set_encoder_bitrate(t.f, 2000000);
    EXPECT_EQ(uvc_filter_get_encoder_bitrate(t.f), 2000000);
    // YUYV takes two bytes per pixel, 153600 for this size; 0x80 throughout is a plain mid-grey
    // picture.
    Bytes yuyv(320 * 240 * 2, 0x80);
    for (int i = 0; i < 3; i++)
        t.save(yuyv);
    // One converted frame out of three is enough, so the test does not depend on the encoder
    // giving one output per input.
    ASSERT_TRUE(t.wait([&] { return t.converted() >= 1; }));
    Bytes h264 = t.first();
    ASSERT_GE(h264.size(), 5u);
    // An H.264 byte stream opens with this start code; the size check above ensures at least one
    // byte follows it.
    EXPECT_EQ(Bytes(h264.begin(), h264.begin() + 4), (Bytes{0, 0, 0, 1}));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(uvc_filter_stop(t.f), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, failure_bound(5000ms));
    EXPECT_EQ(uvc_filter_is_running(t.f), 0);
    // After the stop the getter answers 0, not the 2000000 set earlier.
    EXPECT_EQ(uvc_filter_get_encoder_bitrate(t.f), 0);
}

TEST(UvcEncoder, BadJpegKeepsTheEncoderRunning)
{
    Transcoding t(UVC_FORMAT_MJPEG, 320, 240);
    ASSERT_EQ(uvc_filter_start(t.f), 0);
    ASSERT_TRUE(t.wait([&] { return uvc_encoder_threads_running(t.f->encoder); }));
    // Queued ahead of the real pictures, so a converted frame can appear only if the encoder got
    // past this one.
    t.save(Bytes(1000, 0x42)); /* not a JPEG */
    Bytes jpeg = make_jpeg(320, 240);
    ASSERT_FALSE(jpeg.empty());
    for (int i = 0; i < 3; i++)
        t.save(jpeg);
    ASSERT_TRUE(t.wait([&] { return t.converted() >= 1; }));
    EXPECT_TRUE(uvc_encoder_threads_running(t.f->encoder));
}

TEST(UvcEncoder, DestroyRightAfterStartEndsBothThreads)
{
    for (int i = 0; i < 3; i++) {
        Transcoding t(UVC_FORMAT_UNCOMPRESSED, 640, 480);
        ASSERT_EQ(uvc_filter_start(t.f), 0);
        auto begin = std::chrono::steady_clock::now();
        // There is deliberately no wait for the threads here, unlike in the other encoder tests:
        // stop has to end them within the bound however far their startup has got.
        EXPECT_EQ(uvc_filter_stop(t.f), 0); /* before the pipeline plays or the loop exists */
        EXPECT_LT(std::chrono::steady_clock::now() - begin, failure_bound(5000ms));
    }
    uvc_filter *guest = uvc_filter_create(0); /* the guest role never encodes */
    uvc_filter_add_format(guest, UVC_FORMAT_UNCOMPRESSED, 1, 1, 640, 480);
    uvc_filter_select_camera_format(guest, 1, 1);
    // Without uvc_filter_fl_encode, start still succeeds and marks the filter as running, but
    // creates no encoder.
    EXPECT_EQ(uvc_filter_start(guest), 0);
    EXPECT_TRUE(guest->running);
    EXPECT_EQ(guest->encoder, nullptr);
    uvc_filter_destroy(guest);
}

} // namespace
