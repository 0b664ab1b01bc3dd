/* The test host's display side: the display channel's link capabilities,
 * the surface and draw-copy messages, and a desktop that plays block-coded
 * pictures from the test encoder (a head picture, then updates). */
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "follow-encoder.h"
#include "picture-encoder.h"
#include "tavro-test-host.h"

namespace tavro::testhost {

constexpr uint16_t kMsgSurfaceCreate = 314;
constexpr uint16_t kMsgSurfaceDestroy = 315;
constexpr uint16_t kMsgDrawCopy = 304;
constexpr uint16_t kMsgcDisplayInit = 101;
constexpr uint16_t kMsgcPreferredImageFps = 107;
constexpr uint16_t kMsgcBbencParams = 113;
constexpr uint8_t kImageTypeBbenc = 112;
constexpr uint32_t kDisplayCapBbenc = 27;
constexpr uint32_t kDisplayCapPauseResume = 23;

/* left, top, right, bottom; right and bottom exclusive */
struct Box {
    int32_t left, top, right, bottom;
};

/* Link reply of a display channel: channel capability bit 27 (block codec)
 * plus the extra bits given. */
LinkReply display_link_reply(const std::vector<uint32_t> &extra_bits = {});

Bytes surface_create_body(uint32_t surface_id, uint32_t width, uint32_t height, uint32_t flags = 1,
                          uint32_t format = 32);
/* A draw copy to surface_id whose source image has the given type, size
 * and data. */
Bytes draw_copy_body(uint32_t surface_id, Box box, uint8_t image_type, uint32_t width, uint32_t height,
                     const Bytes &data, uint64_t image_id = 1);

/* A desktop of one size: frame n is a fixed background with a square that
 * moves with n. By default it encodes the version-1 stream a host without
 * version negotiation uses (encoder version 1036000, 4 bytes a pixel); with
 * a version-2 encoder version (above 2001000, what a current host that
 * negotiates versions sends) frames after the head picture can go as
 * follow pictures, zstd-coded. */
class Desktop {
public:
    /* cache_len: the decoder's block cache length (version 2) */
    Desktop(uint32_t width, uint32_t height, uint32_t enc_version = 1036000, uint32_t cache_len = 32768);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    const testenc::Surface &frame(uint32_t n);
    /* The encoded picture of frame n (the whole surface). */
    Bytes encode(uint32_t n);

    /* Sends the primary surface. */
    bool create_surface(Channel &channel, uint32_t surface_id = 0);
    /* Sends frame n as a head picture with the given draw box (the whole
     * surface when box is null); returns the pixels sent. */
    bool send_frame(Channel &channel, uint32_t n, const Box *box = nullptr, uint32_t surface_id = 0);
    /* Where frame n's moving square lies. */
    Box square(uint32_t n) const;
    /* CRC-32 of frame n's box as packed rows. */
    uint32_t crc(uint32_t n, Box box);

    bool version2() const { return stream_ != nullptr; }
    /* Version 2: frame n as a follow picture of the last picture sent; the
     * blocks the square leaves or enters carry frame n's pixels, every
     * other one JPEG-coded (QOI else), the rest stay. False before a head
     * picture or for a version-1 desktop. */
    bool send_follow(Channel &channel, uint32_t n, uint32_t surface_id = 0);
    /* Version 2: CRC-32 of what the decoder shows now (JPEG blocks as the
     * decoder decodes them), as packed rows. */
    uint32_t shown_crc(Box box) const;

private:
    uint32_t width_, height_;
    testenc::PictureEncoder encoder_;
    std::unique_ptr<testenc::StreamEncoder> stream_; /* version 2 only */
    uint32_t shown_ = 0;                              /* frame the decoder shows */
    bool head_sent_ = false;
    testenc::Surface background_;
    testenc::Surface current_;
};

/* The desktop as the host program plays it: the display channel links with
 * the block-codec capability, gets the primary surface and frame 0, and
 * commands send more:
 *   frame N              frame N as a head picture (whole surface)
 *   rect L T R B         a draw copy of that box without a new picture
 *   play N MS [F]        N frames from frame F (default 1), one every MS ms
 *   crc N L T R B        prints "crc <value>": CRC-32 of frame N's box as
 *                        packed rows of 4-byte pixels
 * and, for a version-2 desktop:
 *   follow N             frame N as a follow picture (see send_follow)
 *   crc-shown L T R B    prints "crc <value>" of what the decoder shows */
class DesktopScript {
public:
    DesktopScript(uint32_t width, uint32_t height, uint32_t enc_version = 1036000)
        : desktop_(width, height, enc_version)
    {
    }
    void adjust_reply(const LinkRequest &req, LinkReply *reply) const;
    void on_linked(Channel &channel);
    /* True when the command was one of the desktop's. */
    bool command(Host &host, const std::string &name, std::istream &args);

private:
    std::shared_ptr<Channel> display(Host &host) const;

    std::mutex mu_;
    Desktop desktop_;
};

} // namespace tavro::testhost
