/*
 * Plays the input and cursor side of the test host: it offers both channels, prints the input
 * messages a client sends and turns text commands into cursor messages or a motion
 * acknowledgement. The methods keep no state between calls; command() looks its channel up afresh
 * each time.
 */
#include "tavro-test-host-input-script.h"

#include <cstdio>

#include "tavro-test-host-input.h"

namespace tavro::testhost {

namespace {
constexpr uint8_t kInputs = 3, kCursor = 4;
constexpr Millis kWait{5000};
} // namespace

// Both channels get id 0, which command() relies on when it waits for them.
void InputScript::add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const
{
    channels->emplace_back(kInputs, 0);
    channels->emplace_back(kCursor, 0);
}

void InputScript::adjust_reply(const LinkRequest &request, LinkReply *reply) const
{
    if (request.channel_type == kInputs)
        reply->channel_caps = {inputs_caps_};
}

void InputScript::on_linked(Channel &channel) const
{
    if (channel.type() == kCursor)
        channel.send(kMsgCursorInit, cursor_init_body(no_cursor()));
}

void InputScript::on_message(const Channel &channel, const Message &m) const
{
    // Messages numbered below kMsgcKeyDown are not printed, so the output holds input events only.
    if (channel.type() != kInputs || m.type < kMsgcKeyDown)
        return;
    std::string hex;
    char buf[4];
    for (uint8_t b : m.body) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    // An empty body prints as "-" so that the line keeps three fields; bytes 01 ff print as 01ff.
    std::printf("input %u %s\n", m.type, hex.empty() ? "-" : hex.c_str());
    std::fflush(stdout);
}

bool InputScript::command(Host &host, const std::string &name, std::istream &args) const
{
    const bool cursor = name.rfind("cursor-", 0) == 0;
    if (name != "motion-ack" && !cursor)
        return false;
    // Blocks for up to five seconds, so a command may come before the client has linked.
    auto channel = host.wait_linked(cursor ? kCursor : kInputs, 0, kWait);
    if (!channel) {
        std::fprintf(stderr, "%s: channel not linked\n", name.c_str());
        // True even on failure: the name was one of this script's, so the caller needn't offer it
        // elsewhere.
        return true;
    }
    if (name == "motion-ack") {
        channel->send(kMsgInputsMotionAck, {});
    } else if (name == "cursor-set") {
        unsigned w = 0, h = 0;
        if (!(args >> w >> h) || w == 0 || h == 0 || w > 256 || h > 256) {
            std::fprintf(stderr, "cursor-set: bad size\n");
            return true;
        }
        CursorShape shape;
        shape.unique = 9;
        shape.width = static_cast<uint16_t>(w);
        shape.height = static_cast<uint16_t>(h);
        // Four bytes a pixel, at most 256 * 256 * 4 = 262144 under the limits above.
        for (unsigned i = 0; i < w * h; i++)
            shape.data.insert(shape.data.end(), {0x33, 0x22, 0x11, 0x80});
        channel->send(kMsgCursorSet, cursor_set_body(shape));
    } else if (name == "cursor-move") {
        int x = 0, y = 0;
        // A missing coordinate goes out as 0.
        args >> x >> y;
        channel->send(kMsgCursorMove, cursor_move_body(static_cast<int16_t>(x), static_cast<int16_t>(y)));
    } else if (name == "cursor-hide") {
        channel->send(kMsgCursorHide, {});
    } else if (name == "cursor-reset") {
        channel->send(kMsgCursorReset, {});
    } else {
        std::fprintf(stderr, "unknown command: %s\n", name.c_str());
    }
    return true;
}

} // namespace tavro::testhost
