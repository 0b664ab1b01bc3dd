/*
 * Plays a numbered sequence of pictures on a display channel and computes checksums for the pixels
 * a client should show. Frame n depends on n alone, a fixed background with a small moving square,
 * so its checksum can be worked out at any time, sent or not. Desktop draws and encodes the
 * frames, and for stream versions after the first it also remembers the last one shown, which
 * send_follow needs to find the changed blocks. DesktopScript creates the surface and sends frame
 * 0 when the display links, then runs commands; its lock guards the shared Desktop.
 */
#include "tavro-test-host-desktop.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>

namespace tavro::testhost {

namespace {

// Bytes of draw_copy_body before the image: surface 4, rectangle 16, clip 1, this offset 4, source
// area 16, rop and scale 3, mask 13, together 57. It must change with any field added before the
// image.
constexpr uint32_t kImageOffset = 57;
constexpr int32_t kSquare = 32;

/* CRC-32 of a box of 4-byte pixels as packed rows, the box cut to the surface. */
uint32_t box_crc(const testenc::Surface &s, Box box)
{
    box.left = std::max(box.left, 0);
    box.top = std::max(box.top, 0);
    box.right = std::min(box.right, static_cast<int32_t>(s.width));
    box.bottom = std::min(box.bottom, static_cast<int32_t>(s.height));
    // Zlib's start value, 0, which is also the result for a box wholly off the surface.
    uLong value = crc32(0L, Z_NULL, 0);
    // The left and right test keeps an empty box out of the loop, where a negative width would
    // turn into a huge unsigned length.
    for (int32_t y = box.top; y < box.bottom && box.left < box.right; y++)
        value = crc32(value, s.at(static_cast<uint32_t>(box.left), static_cast<uint32_t>(y)),
                      static_cast<uInt>((box.right - box.left) * 4));
    return static_cast<uint32_t>(value);
}

} // namespace

// The block-coded picture capability is added to whatever the caller asks for.
LinkReply display_link_reply(const std::vector<uint32_t> &extra_bits)
{
    LinkReply reply;
    reply.channel_caps = {0};
    std::vector<uint32_t> bits = extra_bits;
    bits.push_back(kDisplayCapBbenc);
    for (uint32_t bit : bits) {
        // Bit n sits in word n / 32 at place n % 32, and the list grows to reach it: bit 37 needs
        // a second word and is its bit 5.
        if (reply.channel_caps.size() <= bit / 32)
            reply.channel_caps.resize(bit / 32 + 1, 0);
        reply.channel_caps[bit / 32] |= 1u << (bit % 32);
    }
    return reply;
}

// On the wire the format comes before the flags, the reverse of the parameter order.
Bytes surface_create_body(uint32_t surface_id, uint32_t width, uint32_t height, uint32_t flags, uint32_t format)
{
    return BodyWriter().u32(surface_id).u32(width).u32(height).u32(format).u32(flags).take();
}

// The box says where to draw on the surface, while width and height are those of the picture. The
// source area is the whole picture, whatever the box.
Bytes draw_copy_body(uint32_t surface_id, Box box, uint8_t image_type, uint32_t width, uint32_t height,
                     const Bytes &data, uint64_t image_id)
{
    BodyWriter w;
    w.u32(surface_id);
    /* wire order of a rectangle: top, left, bottom, right */
    w.u32(static_cast<uint32_t>(box.top)).u32(static_cast<uint32_t>(box.left));
    w.u32(static_cast<uint32_t>(box.bottom)).u32(static_cast<uint32_t>(box.right));
    w.u8(0);                /* clip type none */
    w.u32(kImageOffset);    /* source image */
    w.u32(0).u32(0).u32(height).u32(width); /* source area */
    w.u16(0).u8(0);         /* rop, scale mode */
    w.u8(0).u32(0).u32(0).u32(0); /* mask: flags, position, no bitmap */
    // The image starts here, at kImageOffset from the start of the body.
    w.u64(image_id).u8(image_type).u8(0).u32(width).u32(height);
    w.u32(static_cast<uint32_t>(data.size())).bytes(data);
    return w.take();
}

Desktop::Desktop(uint32_t width, uint32_t height, uint32_t enc_version, uint32_t cache_len)
    : width_(width), height_(height), encoder_(testenc::StreamParams{enc_version, testenc::RGB32}, width, height),
      background_(testenc::test_pattern(width, height, 4))
{
    const testenc::StreamParams params{enc_version, testenc::RGB32};
    // Left null for version 1, which is how the other methods choose between the two encoders.
    if (!params.is_v1())
        stream_ = std::make_unique<testenc::StreamEncoder>(params, width, height, cache_len);
}

// The square moves 8 pixels right and 4 down per frame and wraps before it would leave the
// surface: at width 640 the span is 608, so x is back at 0 in frame 76. The span is at least 1 to
// keep the remainder defined, and a surface smaller than the square cuts it.
Box Desktop::square(uint32_t n) const
{
    int32_t span_x = std::max<int32_t>(1, static_cast<int32_t>(width_) - kSquare);
    int32_t span_y = std::max<int32_t>(1, static_cast<int32_t>(height_) - kSquare);
    int32_t x = static_cast<int32_t>((n * 8) % static_cast<uint32_t>(span_x));
    int32_t y = static_cast<int32_t>((n * 4) % static_cast<uint32_t>(span_y));
    return Box{x, y, std::min<int32_t>(x + kSquare, static_cast<int32_t>(width_)),
               std::min<int32_t>(y + kSquare, static_cast<int32_t>(height_))};
}

// Returns a reference to current_, which the next call overwrites, so use the pixels before asking
// for another frame.
const testenc::Surface &Desktop::frame(uint32_t n)
{
    current_ = background_;
    Box sq = square(n);
    for (int32_t y = sq.top; y < sq.bottom; y++)
        for (int32_t x = sq.left; x < sq.right; x++) {
            uint8_t *p = current_.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            // Kept to one byte, so frame 20 gives 260 - 256 = 4. The value repeats only after 256
            // frames, which tells apart frames whose squares share a place.
            p[0] = static_cast<uint8_t>(n * 13);
            p[1] = 0x40;
            p[2] = 0xE0;
            p[3] = 0xFF;
        }
    return current_;
}

Bytes Desktop::encode(uint32_t n)
{
    if (!stream_)
        return encoder_.encode_head(frame(n));
    // Records the frame as the one on screen, the starting point for a later send_follow.
    shown_ = n;
    head_sent_ = true;
    testenc::HeadOptions head;
    head.img_id = n;
    return stream_->head(frame(n), head);
}

// Sends only the blocks that differ between the shown frame and frame n. It needs an earlier head
// picture from encode() and returns false without one, or when there is no stream encoder.
bool Desktop::send_follow(Channel &channel, uint32_t n, uint32_t surface_id)
{
    if (!stream_ || !head_sent_)
        return false;
    // Both places matter: blocks under the old square must get the background back and those under
    // the new one must be painted. shown_ must therefore not change before this.
    const Box moved[] = {square(shown_), square(n)};
    testenc::FollowOptions follow;
    follow.img_id = n;
    /* the draw box: the blocks that change, as a host draws them */
    Box changed{static_cast<int32_t>(width_), static_cast<int32_t>(height_), 0, 0};
    for (uint32_t blk = 0; blk < stream_->pictures().block_count(); blk++) {
        uint32_t x = 0, y = 0;
        stream_->block_pos(blk, &x, &y);
        const Box b{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x) + testenc::kBlockSize,
                    static_cast<int32_t>(y) + testenc::kBlockSize};
        bool touched = false;
        // Edges are half open: a square ending at x 32 does not touch a block starting at 32.
        for (const Box &m : moved)
            touched = touched || (b.left < m.right && m.left < b.right && b.top < m.bottom && m.top < b.bottom);
        if (!touched)
            continue;
        // Blocks at the right and bottom may reach past the surface, so the box is cut there.
        changed = Box{std::min(changed.left, b.left), std::min(changed.top, b.top),
                      std::max(changed.right, std::min(b.right, static_cast<int32_t>(width_))),
                      std::max(changed.bottom, std::min(b.bottom, static_cast<int32_t>(height_)))};
        testenc::BlockSpec spec;
        spec.block = blk;
        spec.etype = 12; /* new data, not kept in the cache */
        // The flag alternates over the chosen blocks, starting with true, so one picture holds
        // both kinds.
        spec.jpeg = follow.blocks.size() % 2 == 0;
        follow.blocks.push_back(spec);
    }
    Bytes data = stream_->follow(frame(n), follow);
    shown_ = n;
    return channel.send(kMsgDrawCopy,
                        draw_copy_body(surface_id, changed, kImageTypeBbenc, width_, height_, data, n + 1));
}

// Uses the picture the stream encoder expects after the heads and follows so far, not the source
// drawing that crc() hashes. Without a stream encoder it returns 0.
uint32_t Desktop::shown_crc(Box box) const
{
    return stream_ ? box_crc(stream_->expected(), box) : 0;
}

// Draws the frame anew, so it overwrites current_ and needs the script's lock even though nothing
// is sent.
uint32_t Desktop::crc(uint32_t n, Box box)
{
    return box_crc(frame(n), box);
}

bool Desktop::create_surface(Channel &channel, uint32_t surface_id)
{
    return channel.send(kMsgSurfaceCreate, surface_create_body(surface_id, width_, height_));
}

// A given box narrows only the area drawn; the whole frame is encoded either way. Null means the
// full surface.
bool Desktop::send_frame(Channel &channel, uint32_t n, const Box *box, uint32_t surface_id)
{
    Box whole{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    Bytes data = encode(n);
    return channel.send(kMsgDrawCopy,
                        draw_copy_body(surface_id, box ? *box : whole, kImageTypeBbenc, width_, height_, data, n + 1));
}

void DesktopScript::adjust_reply(const LinkRequest &req, LinkReply *reply) const
{
    if (req.channel_type == 2)
        reply->channel_caps = display_link_reply({kDisplayCapPauseResume}).channel_caps;
}

void DesktopScript::on_linked(Channel &channel)
{
    if (channel.type() != 2 || channel.id() != 0)
        return;
    // One lock spans both sends, so no frame from a command can come between the surface and its
    // first picture. The surface must come first, because the picture is drawn onto it.
    std::lock_guard<std::mutex> lock(mu_);
    desktop_.create_surface(channel);
    desktop_.send_frame(channel, 0);
}

// Looks once and does not wait, so the result is null until display channel 0 is linked and again
// after it closes.
std::shared_ptr<Channel> DesktopScript::display(Host &host) const
{
    for (auto &ch : host.channels())
        if (ch->type() == 2 && ch->id() == 0 && ch->linked() && !ch->closed())
            return ch;
    return nullptr;
}

// Drawing commands do nothing without a display but still return true. The checksum commands need
// no channel and print an answer either way.
bool DesktopScript::command(Host &host, const std::string &name, std::istream &args)
{
    auto ch = display(host);
    if (name == "frame") {
        uint32_t n = 0;
        args >> n;
        std::lock_guard<std::mutex> lock(mu_);
        if (ch)
            desktop_.send_frame(*ch, n);
    } else if (name == "rect") {
        // Sent without the lock, since it uses nothing of desktop_.
        Box box{0, 0, 0, 0};
        args >> box.left >> box.top >> box.right >> box.bottom;
        if (ch)
            ch->send(kMsgDrawCopy, draw_copy_body(0, box, 105 /* no block-coded picture */, 4, 4, {0, 0, 0, 0}));
    } else if (name == "crc") {
        uint32_t n = 0;
        Box box{0, 0, 0, 0};
        args >> n >> box.left >> box.top >> box.right >> box.bottom;
        uint32_t value;
        {
            std::lock_guard<std::mutex> lock(mu_);
            value = desktop_.crc(n, box);
        }
        std::printf("crc %u\n", value);
        std::fflush(stdout);
    } else if (name == "follow") {
        uint32_t n = 0;
        args >> n;
        std::lock_guard<std::mutex> lock(mu_);
        if (ch && !desktop_.send_follow(*ch, n))
            std::fprintf(stderr, "follow: no version-2 head picture to follow\n");
    } else if (name == "crc-shown") {
        Box box{0, 0, 0, 0};
        args >> box.left >> box.top >> box.right >> box.bottom;
        uint32_t value;
        {
            std::lock_guard<std::mutex> lock(mu_);
            value = desktop_.shown_crc(box);
        }
        std::printf("crc %u\n", value);
        std::fflush(stdout);
    } else if (name == "play") {
        uint32_t frames = 0, ms = 0, from = 1;
        args >> frames >> ms;
        // The third number is optional; without a readable one the run starts at frame 1, so "play
        // 3 40" sends frames 1, 2 and 3.
        if (!(args >> from))
            from = 1;
        for (uint32_t n = from; ch && n < from + frames; n++) {
            {
                // Taken anew for each frame and released during the sleep, so a display that links
                // meanwhile is not held up for the whole run.
                std::lock_guard<std::mutex> lock(mu_);
                desktop_.send_frame(*ch, n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    } else {
        return false;
    }
    return true;
}

} // namespace tavro::testhost
