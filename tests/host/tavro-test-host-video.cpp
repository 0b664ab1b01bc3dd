/*
 * Generates numbered test pictures, encodes them through GStreamer and sends them as
 * display-channel streams on text commands. VideoScript::command parses a command, finds the open
 * display channel and keeps one StreamEncoder per stream id; playing a stream runs each picture
 * through that encoder and wraps the result in a stream message. The frame number is drawn into
 * the picture as bright and dark blocks, which test_picture_number reads back from decoded luma. A
 * stream has to be created before it is played, or its data messages carry empty units.
 */
#include "tavro-test-host-video.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tavro::testhost {

namespace {

constexpr uint32_t kBarBits = 16;
constexpr uint32_t kBarBlock = 16;
constexpr uint8_t kDark = 16;
constexpr uint8_t kBright = 235;
constexpr uint32_t kFrameMs = 33;
constexpr uint64_t kFrameNs = 33333333;
constexpr uint32_t kSquare = 96;

} // namespace

// Draws picture n as I420 planes: a drifting luma ramp, a moving square, two chroma gradients and
// the number bars. The result depends on the arguments alone, so a test can make the same picture
// again for comparison. Sizes outside 2 to 8192 give an empty result.
Bytes test_picture_i420(uint32_t width, uint32_t height, uint32_t n)
{
    if (width < 2 || height < 2 || width > 8192 || height > 8192)
        return {};
    const uint32_t cw = width / 2, ch = height / 2;
    // At 640x480 this is 307200 luma bytes plus two chroma planes of 76800, 460800 in total.
    Bytes out(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
    uint8_t *y = out.data();
    uint8_t *u = y + static_cast<size_t>(width) * height;
    uint8_t *v = u + static_cast<size_t>(cw) * ch;
    // The spans are at least 1, so the modulo below holds for pictures smaller than the square
    // too.
    const uint32_t span_x = width > kSquare ? width - kSquare : 1;
    const uint32_t span_y = height > kSquare + kBarBlock ? height - kSquare - kBarBlock : 1;
    // Starting kBarBlock rows down keeps the square off the number bars. At 640x480 picture 50 has
    // sq_x = 600 % 544 = 56 and sq_y = 16 + 300 % 368 = 316.
    const uint32_t sq_x = (n * 12) % span_x, sq_y = kBarBlock + (n * 6) % span_y;
    const uint32_t sq_w = std::min(kSquare, width - sq_x);
    /* rows are copied out of one ramp (period 512) shifted by row and frame */
    Bytes ramp(width + 512);
    // Values run from 40 to 199, inside the range between kDark and kBright. The extra 512 entries
    // leave room for the largest shift, 511, plus a full row.
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = static_cast<uint8_t>(40 + (i % 512) * 160 / 512);
    for (uint32_t row = 0; row < height; row++) {
        uint8_t *line = y + static_cast<size_t>(row) * width;
        std::memcpy(line, ramp.data() + (row / 2 + n * 3) % 512, width);
        if (row >= sq_y && row < sq_y + kSquare)
            std::memset(line + sq_x, 200, sq_w);
    }
    Bytes u_line(cw);
    for (uint32_t col = 0; col < cw; col++)
        u_line[col] = static_cast<uint8_t>(64 + (col * 128) / cw);
    for (uint32_t row = 0; row < ch; row++) {
        std::memcpy(u + static_cast<size_t>(row) * cw, u_line.data(), cw);
        std::memset(v + static_cast<size_t>(row) * cw, 64 + ((row + n) % ch) * 128 / ch, cw);
    }
    // Bars are drawn last so that they overwrite the ramp. Bit 0 is leftmost: for n = 5 the first
    // and third blocks are bright. A picture 128 wide has room for just the lowest 8 bits.
    for (uint32_t bit = 0; bit < kBarBits && (bit + 1) * kBarBlock <= width && kBarBlock <= height; bit++) {
        uint8_t value = (n >> bit) & 1 ? kBright : kDark;
        for (uint32_t row = 0; row < kBarBlock; row++)
            std::memset(y + static_cast<size_t>(row) * width + bit * kBarBlock, value, kBarBlock);
        for (uint32_t row = 0; row < kBarBlock / 2; row++) {
            // Chroma 128 is neutral, so the bars are plain grey levels.
            std::memset(u + static_cast<size_t>(row) * cw + bit * kBarBlock / 2, 128, kBarBlock / 2);
            std::memset(v + static_cast<size_t>(row) * cw + bit * kBarBlock / 2, 128, kBarBlock / 2);
        }
    }
    return out;
}

// Needs at least 256 columns and 16 rows of luma. The number comes back modulo 65536, so picture
// 65537 reads as 1.
uint32_t test_picture_number(const uint8_t *luma, uint32_t stride)
{
    uint32_t n = 0;
    for (uint32_t bit = 0; bit < kBarBits; bit++) {
        uint32_t sum = 0;
        // The outer 4 pixels of each block are skipped because lossy coding blurs the edges. The
        // mean of the inner 8x8 samples is compared with (16 + 235) / 2 = 125.
        for (uint32_t row = 4; row < kBarBlock - 4; row++)
            for (uint32_t col = bit * kBarBlock + 4; col < (bit + 1) * kBarBlock - 4; col++)
                sum += luma[static_cast<size_t>(row) * stride + col];
        if (sum / ((kBarBlock - 8) * (kBarBlock - 8)) > (kDark + kBright) / 2)
            n |= 1u << bit;
    }
    return n;
}

// A failure or an unknown codec leaves pipeline_ null rather than throwing; encode then returns
// empty units. key_interval matters for H.264 alone.
StreamEncoder::StreamEncoder(uint8_t codec, uint32_t width, uint32_t height, int key_interval)
    : width_(width), height_(height)
{
    gst_init(nullptr, nullptr);
    const char *encoder = nullptr;
    std::string tail;
    if (codec == kCodecH264) {
        // No B-frames and zero-latency tuning let each picture come out before the next goes in,
        // which encode depends on when it pulls one sample per push.
        encoder = "x264enc name=enc tune=zerolatency speed-preset=ultrafast bframes=0 pass=quant quantizer=20";
        // With alignment=au a sample is one whole access unit, so it can be sent as one stream
        // message.
        tail = " key-int-max=" + std::to_string(key_interval) +
               " ! video/x-h264,stream-format=byte-stream,alignment=au,profile=high";
    } else if (codec == kCodecMjpeg) {
        encoder = "jpegenc name=enc quality=90";
    } else {
        return;
    }
    gchar *description = g_strdup_printf(
        "appsrc name=src format=time caps=video/x-raw,format=I420,width=%u,height=%u,framerate=30/1 ! %s%s ! "
        "appsink name=sink sync=false",
        width, height, encoder, tail.c_str());
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description, &error);
    g_free(description);
    // gst_parse_launch can report an error and still return a partial pipeline, which has to be
    // released.
    if (error != nullptr) {
        std::fprintf(stderr, "stream encoder: %s\n", error->message);
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }
    // Both lookups return references of their own, released in the destructor or on the failure
    // path below.
    source_ = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "stream encoder: the pipeline does not play\n");
        gst_object_unref(static_cast<GstElement *>(source_));
        gst_object_unref(static_cast<GstElement *>(sink_));
        source_ = sink_ = nullptr;
        gst_object_unref(pipeline);
        return;
    }
    // Assigned last, so a non-null pipeline_ means that source_ and sink_ are usable as well.
    pipeline_ = pipeline;
}

StreamEncoder::~StreamEncoder()
{
    if (pipeline_ == nullptr)
        return;
    // An element must be in the NULL state before its last reference goes.
    gst_element_set_state(static_cast<GstElement *>(pipeline_), GST_STATE_NULL);
    gst_object_unref(static_cast<GstElement *>(source_));
    gst_object_unref(static_cast<GstElement *>(sink_));
    gst_object_unref(static_cast<GstElement *>(pipeline_));
}

Bytes StreamEncoder::encode(const Bytes &i420)
{
    if (pipeline_ == nullptr)
        return {};
    GstBuffer *buffer = gst_buffer_new_memdup(i420.data(), i420.size());
    GST_BUFFER_PTS(buffer) = count_ * kFrameNs;
    GST_BUFFER_DURATION(buffer) = kFrameNs;
    count_++;
    // The push takes over the buffer, whatever it returns, so there is no unref here.
    if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) != GST_FLOW_OK)
        return {};
    // Waits up to ten seconds; a pipeline that yields nothing by then gives an empty unit instead
    // of a hang.
    GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND);
    if (sample == nullptr)
        return {};
    Bytes unit;
    GstMapInfo map;
    // This buffer belongs to the sample, so its bytes are copied before the sample is released.
    GstBuffer *out = gst_sample_get_buffer(sample);
    if (out && gst_buffer_map(out, &map, GST_MAP_READ)) {
        unit.assign(map.data, map.data + map.size);
        gst_buffer_unmap(out, &map);
    }
    gst_sample_unref(sample);
    return unit;
}

void VideoScript::adjust_reply(const LinkRequest &req, LinkReply *reply) const
{
    if (req.channel_type != 2)
        return;
    std::vector<uint32_t> bits = {kDisplayCapStreamReport, kDisplayCapStreamFps};
    bits.insert(bits.end(), extra_caps_.begin(), extra_caps_.end());
    reply->channel_caps = display_link_reply(bits).channel_caps;
}

void VideoScript::on_linked(Channel &channel)
{
    if (!create_surface_ || channel.type() != 2 || channel.id() != 0)
        return;
    channel.send(kMsgSurfaceCreate, surface_create_body(0, width_, height_));
}

bool VideoScript::command(Host &host, const std::string &name, std::istream &args)
{
    // rfind from position 0 is a prefix test. False tells the caller that the command is not one
    // of these.
    if (name.rfind("stream-", 0) != 0)
        return false;
    std::shared_ptr<Channel> ch;
    // The last match wins, and ch stays null without one. Encoders are still created and dropped
    // then, but no message is sent.
    for (auto &c : host.channels())
        if (c->type() == 2 && c->id() == 0 && c->linked() && !c->closed())
            ch = c;
    // Held to the end of the command, sleeps included, so a long stream-play keeps other commands
    // waiting.
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t id = 0;
    if (name == "stream-create") {
        unsigned codec = 0, flags = 0;
        uint32_t w = width_, h = height_;
        args >> id >> codec;
        // With nothing after the codec, w and h keep the script's own size and flags stays 0.
        if (args >> w >> h)
            args >> flags;
        // Creating an id again reuses its entry and replaces its encoder, so the new stream starts
        // with fresh coding state.
        Stream &s = streams_[id];
        s.codec = static_cast<uint8_t>(codec);
        s.width = w;
        s.height = h;
        s.encoder = std::make_unique<StreamEncoder>(s.codec, w, h);
        if (ch)
            ch->send(kMsgStreamCreate, stream_create_body(id, s.codec, w, h, static_cast<uint8_t>(flags)));
    } else if (name == "stream-play") {
        uint32_t frames = 0, ms = 0, from = 1;
        std::string sized;
        args >> id >> frames >> ms;
        if (args >> from)
            args >> sized;
        auto it = streams_.find(id);
        // frames = 3 with from = 5 plays pictures 5, 6 and 7; without from, counting starts at 1.
        for (uint32_t n = from; ch && n < from + frames; n++) {
            Bytes unit;
            uint32_t w = width_, h = height_;
            if (it != streams_.end() && it->second.encoder) {
                w = it->second.width;
                h = it->second.height;
                unit = it->second.encoder->encode(test_picture_i420(w, h, n));
            }
            // The clock is shared by the streams and moves 33 per unit, whatever the real pause ms
            // is.
            mm_time_ += kFrameMs;
            ch->send(sized == "sized" ? kMsgStreamDataSized : kMsgStreamData,
                     sized == "sized" ? stream_data_sized_body(id, mm_time_, w, h, unit)
                                      : stream_data_body(id, mm_time_, unit));
            if (ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    } else if (name == "stream-bad") {
        std::string kind;
        args >> id >> kind;
        Bytes unit;
        if (kind == "garbage") {
            // The fixed seed makes the same 4096 bytes on each run.
            uint32_t seed = 0x2545F491u;
            unit.resize(4096);
            for (auto &b : unit) {
                seed = seed * 1664525u + 1013904223u;
                b = static_cast<uint8_t>(seed >> 24);
            }
        } else if (kind == "truncated") {
            auto it = streams_.find(id);
            if (it != streams_.end() && it->second.encoder) {
                unit = it->second.encoder->encode(test_picture_i420(it->second.width, it->second.height, 0));
                // The encoder has coded the whole picture, so later units may build on data the
                // client got just half of.
                unit.resize(unit.size() / 2);
            }
        }
        mm_time_ += kFrameMs;
        if (ch)
            ch->send(kMsgStreamData, stream_data_body(id, mm_time_, unit));
    } else if (name == "stream-clip") {
        args >> id;
        auto it = streams_.find(id);
        Box box{0, 0, static_cast<int32_t>(it != streams_.end() ? it->second.width : width_),
                static_cast<int32_t>(it != streams_.end() ? it->second.height : height_)};
        if (ch)
            ch->send(kMsgStreamClip, stream_clip_body(id, &box));
    } else if (name == "stream-destroy") {
        args >> id;
        // Erasing frees the encoder; the destroy message goes out even for an id that was not
        // created, which lets a test send a stray one.
        streams_.erase(id);
        if (ch)
            ch->send(kMsgStreamDestroy, stream_destroy_body(id));
    } else if (name == "stream-destroy-all") {
        streams_.clear();
        if (ch)
            ch->send(kMsgStreamDestroyAll, {});
    } else if (name == "stream-source") {
        uint32_t n = 0, w = 0, h = 0;
        std::string path;
        args >> n >> w >> h >> path;
        Bytes picture = test_picture_i420(w, h, n);
        // The temporary stream closes at the end of this statement, so the file is written before
        // the line below announces it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(picture.data()),
                                                    static_cast<std::streamsize>(picture.size()));
        std::printf("source %u\n", n);
        std::fflush(stdout);
    } else {
        return false;
    }
    return true;
}

} // namespace tavro::testhost
