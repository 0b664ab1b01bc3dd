/* The test host's video streams: the display channel's stream messages, a
 * moving test picture whose frame number is written into it, and a real
 * encoder (GStreamer's x264enc for H.264, jpegenc for MJPEG) that turns the
 * pictures into the access units a host sends.
 *
 * Threads: StreamEncoder is used by one thread at a time. VideoScript's
 * calls are thread-safe (its own lock). */
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-test-host-desktop.h"
#include "tavro-test-host.h"

namespace tavro::testhost {

constexpr uint16_t kMsgStreamCreate = 122;
constexpr uint16_t kMsgStreamData = 123;
constexpr uint16_t kMsgStreamClip = 124;
constexpr uint16_t kMsgStreamDestroy = 125;
constexpr uint16_t kMsgStreamDestroyAll = 126;
constexpr uint16_t kMsgStreamDataSized = 316;
constexpr uint16_t kMsgcStreamReport = 102;
constexpr uint16_t kMsgcStreamFps = 106;
constexpr uint8_t kCodecMjpeg = 1;
constexpr uint8_t kCodecH264 = 3;
constexpr uint32_t kDisplayCapStreamReport = 4;
constexpr uint32_t kDisplayCapStreamFps = 15;

Bytes stream_create_body(uint32_t id, uint8_t codec, uint32_t width, uint32_t height, uint8_t flags = 0,
                         uint32_t surface_id = 0);
Bytes stream_data_body(uint32_t id, uint32_t mm_time, const Bytes &unit);
Bytes stream_data_sized_body(uint32_t id, uint32_t mm_time, uint32_t width, uint32_t height, const Bytes &unit);
/* A clip of one rectangle (the whole stream) or none when box is null. */
Bytes stream_clip_body(uint32_t id, const Box *box);
Bytes stream_destroy_body(uint32_t id);

/* Frame n of the moving test picture as I420 (width and height even, 2 to
 * 8192; empty otherwise):
 * smooth gradients that shift with n, a square that moves with n, and the
 * frame number in 16 blocks of 16 x 16 luma pixels along the top-left edge
 * (bit i, lowest first, dark 16 or bright 235). */
Bytes test_picture_i420(uint32_t width, uint32_t height, uint32_t n);
/* Reads the frame number back from the luma plane of a picture. */
uint32_t test_picture_number(const uint8_t *luma, uint32_t stride);

/* One encoder pipeline: appsrc ! encoder ! appsink, fed one I420 picture
 * at a time; each picture gives one access unit (no B-frames, no look-ahead;
 * H.264 in Annex B with parameter sets before every key frame). */
class StreamEncoder {
public:
    StreamEncoder(uint8_t codec, uint32_t width, uint32_t height, int key_interval = 30);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder &) = delete;
    StreamEncoder &operator=(const StreamEncoder &) = delete;

    bool valid() const { return pipeline_ != nullptr; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    /* The access unit of one picture (empty on failure). */
    Bytes encode(const Bytes &i420);

private:
    void *pipeline_ = nullptr; /* GstElement */
    void *source_ = nullptr;
    void *sink_ = nullptr;
    uint32_t width_, height_;
    uint64_t count_ = 0;
};

/* The host program's stream mode: the display channel links with the
 * stream-report and stream-rate capabilities and gets a primary surface of
 * the given size; then commands drive streams on it:
 *   stream-create ID CODEC [W H [FLAGS]]  stream ID of codec type CODEC
 *                                         (1 MJPEG, 3 H.264; others are sent
 *                                         as they are, with no encoder)
 *   stream-play ID N MS [FIRST [sized]]   frames FIRST.. (default 1) encoded
 *                                         now, one every MS ms
 *   stream-bad ID KIND                    one bad access unit: "garbage",
 *                                         "truncated" or "empty"
 *   stream-clip ID                        a clip of the whole stream
 *   stream-destroy ID | stream-destroy-all
 *   stream-source N W H FILE              writes frame N's I420 picture to
 *                                         FILE, prints "source N" */
class VideoScript {
public:
    VideoScript(uint32_t width, uint32_t height, bool create_surface, std::vector<uint32_t> extra_caps = {})
        : width_(width), height_(height), create_surface_(create_surface), extra_caps_(std::move(extra_caps)) {}
    void adjust_reply(const LinkRequest &req, LinkReply *reply) const;
    void on_linked(Channel &channel);
    /* True when the command was one of the stream mode's. */
    bool command(Host &host, const std::string &name, std::istream &args);

private:
    struct Stream {
        uint8_t codec;
        uint32_t width, height;
        std::unique_ptr<StreamEncoder> encoder;
    };

    std::mutex mu_;
    uint32_t width_, height_;
    bool create_surface_;
    std::vector<uint32_t> extra_caps_;
    uint32_t mm_time_ = 1000;
    std::map<uint32_t, Stream> streams_;
};

} // namespace tavro::testhost
