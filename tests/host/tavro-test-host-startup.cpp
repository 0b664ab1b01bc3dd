/*
 * Builds main-channel and guest-agent message bodies and plays the host's part of the start-up
 * exchange on channels of type 1. The capability word that adjust_reply puts into the link reply
 * is read again by on_message, so the host answers according to what it announced. With send_init
 * false the link reply still carries that word, but the script sends nothing afterwards.
 */
#include "tavro-test-host-startup.h"

#include <algorithm>

namespace tavro::testhost {

Bytes main_init_body(const MainStartup &o)
{
    BodyWriter w;
    w.u32(o.session_id).u32(1).u32(o.supported_mouse_modes).u32(o.current_mouse_mode);
    w.u32(o.agent_connected).u32(o.agent_tokens).u32(0).u32(0);
    return w.take();
}

Bytes channels_list_body(const std::vector<std::pair<uint8_t, uint8_t>> &channels)
{
    BodyWriter w;
    w.u32(static_cast<uint32_t>(channels.size()));
    for (const auto &[type, id] : channels)
        w.u8(type).u8(id);
    return w.take();
}

Bytes agent_message(uint32_t type, const Bytes &payload)
{
    BodyWriter w;
    // The header fields take 4 + 4 + 8 + 4 = 20 bytes, and the last one counts the payload alone.
    w.u32(1).u32(type).u64(0).u32(static_cast<uint32_t>(payload.size())).bytes(payload);
    return w.take();
}

bool send_agent_stream(Channel &channel, const Bytes &stream, size_t piece)
{
    // piece must be above zero because the offset advances by it. A 5000-byte stream with piece
    // 2048 goes out as 2048, 2048 and 904 bytes; an empty stream sends nothing and counts as
    // success.
    for (size_t off = 0; off < stream.size(); off += piece) {
        size_t n = std::min(piece, stream.size() - off);
        if (!channel.send(kMsgMainAgentData, Bytes(stream.begin() + off, stream.begin() + off + n)))
            return false;
    }
    return true;
}

void MainStartupScript::adjust_reply(const LinkRequest &request, LinkReply *reply) const
{
    if (request.channel_type == 1)
        reply->channel_caps = {options_.main_caps};
}

void MainStartupScript::on_linked(Channel &channel) const
{
    if (channel.type() == 1 && options_.send_init)
        channel.send(kMsgMainInit, main_init_body(options_));
}

void MainStartupScript::on_message(Channel &channel, const Message &message) const
{
    if (channel.type() != 1 || !options_.send_init)
        return;
    // A main_caps of 0x900 sets both bits; with 0x100 a login message gets no answer.
    const bool negotiate = (options_.main_caps >> 8) & 1;
    const bool login_early = (options_.main_caps >> 11) & 1;
    if (message.type == kMsgcMainClientLoginInfo && login_early) {
        channel.send(kMsgMainLoginInfoRes, BodyWriter().u32(0).take());
    } else if (message.type == kMsgcMainAttachChannelsDone) {
        if (negotiate)
            channel.send(kMsgMainVersionNegotiate, BodyWriter().u32(1).u32(40).u32(0).u32(0).u32(2005000).take());
        channel.send(kMsgMainChannelsList, channels_list_body(options_.channels));
    }
}

} // namespace tavro::testhost
