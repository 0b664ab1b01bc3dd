/*
 * Builds the bodies of the cursor messages a test sends, and turns the input messages a client
 * sent into fields a test can compare. The builders only return bytes; sending them is the
 * caller's step. The reading side keeps no decoded state: each call goes through the channel's
 * received list anew, and both waits poll that list every 2 ms until it holds what they want or
 * the deadline passes.
 */
#include "tavro-test-host-input.h"

#include <atomic>

#include "test-time.h"

namespace tavro::testhost {

Bytes cursor_shape_bytes(const CursorShape &s)
{
    BodyWriter w;
    w.u16(s.flags);
    // With kCursorNone the flags are followed directly by the data, so no_cursor() gives 2 bytes;
    // otherwise 19 bytes precede the data.
    if (!(s.flags & kCursorNone))
        w.u64(s.unique).u8(s.type).u16(s.width).u16(s.height).u16(s.hot_x).u16(s.hot_y);
    w.bytes(s.data);
    return w.take();
}

Bytes cursor_init_body(const CursorShape &shape, int16_t x, int16_t y)
{
    BodyWriter w;
    // The casts keep the sign bits: x = -1 goes out as 65535.
    w.u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).u16(0).u16(0).u8(1);
    w.bytes(cursor_shape_bytes(shape));
    return w.take();
}

Bytes cursor_set_body(const CursorShape &shape, int16_t x, int16_t y)
{
    BodyWriter w;
    w.u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).u8(1);
    w.bytes(cursor_shape_bytes(shape));
    return w.take();
}

Bytes cursor_move_body(int16_t x, int16_t y)
{
    return BodyWriter().u16(static_cast<uint16_t>(x)).u16(static_cast<uint16_t>(y)).take();
}

static InputMessage decode(const Message &m)
{
    InputMessage in;
    in.type = m.type;
    in.body = m.body;
    const Bytes &b = m.body;
    // A body too short for its type leaves the fields at zero; type and raw body are kept either
    // way.
    auto has = [&](size_t n) { return b.size() >= n; };
    switch (m.type) {
    case kMsgcKeyDown:
    case kMsgcKeyUp:
        if (has(4))
            in.code = get_u32(b, 0);
        break;
    case kMsgcKeyModifiers:
        if (has(2))
            in.modifiers = get_u16(b, 0);
        break;
    case kMsgcMouseMotion:
        if (has(10)) {
            in.dx = static_cast<int32_t>(get_u32(b, 0));
            in.dy = static_cast<int32_t>(get_u32(b, 4));
            in.buttons_state = get_u16(b, 8);
        }
        break;
    case kMsgcMousePosition:
        if (has(11)) {
            in.x = get_u32(b, 0);
            in.y = get_u32(b, 4);
            in.buttons_state = get_u16(b, 8);
            in.display_id = b[10];
        }
        break;
    case kMsgcMousePress:
    case kMsgcMouseRelease:
        if (has(3)) {
            in.button = b[0];
            in.buttons_state = get_u16(b, 1);
        }
        break;
    default:
        break;
    }
    return in;
}

std::vector<InputMessage> input_messages(const Channel &channel)
{
    std::vector<InputMessage> out;
    // Types below 101, such as the pong (3), are not input.
    for (const Message &m : channel.received())
        if (m.type >= 101)
            out.push_back(decode(m));
    return out;
}

bool wait_input_messages(const Channel &channel, size_t count, Millis timeout)
{
    auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(timeout);
    // The count covers the whole received list, not just messages since this call, and more than
    // count also succeeds.
    while (input_messages(channel).size() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(Millis(2));
    }
    return true;
}

bool round_trip(Channel &channel, Millis timeout)
{
    // Shared by all calls, so an earlier ping's pong still in the list cannot match.
    static std::atomic<uint32_t> next_id{1000};
    uint32_t id = next_id++;
    if (!channel.send(kMsgPing, BodyWriter().u32(id).u64(0).take()))
        return false;
    auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(timeout);
    constexpr uint16_t kMsgcPong = 3;
    for (;;) {
        for (const Message &m : channel.received())
            if (m.type == kMsgcPong && m.body.size() >= 4 && get_u32(m.body, 0) == id)
                return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(Millis(2));
    }
}

} // namespace tavro::testhost
