/* The host side of the main channel's start-up exchange for the loopback
 * test host: MAIN_INIT once the main channel is linked, the channel list
 * once the client has asked for it, and helpers that build main-channel
 * and guest-agent messages. */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

/* Server message types of the main channel used by the script. */
enum : uint16_t {
    kMsgMainInit = 103,
    kMsgMainChannelsList = 104,
    kMsgMainAgentConnected = 107,
    kMsgMainAgentDisconnected = 108,
    kMsgMainAgentData = 109,
    kMsgMainAgentToken = 110,
    kMsgMainAgentConnectedTokens = 115,
    kMsgMainVersionNegotiate = 133,
    kMsgMainLoginInfoRes = 136,
    kMsgMainClientDebugOpts = 137,
    kMsgMainChannelRedirInfo = 132,
};

/* Client message types the script reacts to. */
enum : uint16_t {
    kMsgcMainAttachChannels = 104,
    kMsgcMainClientLoginInfo = 112,
    kMsgcMainAttachChannelsDone = 116,
    kMsgcMainVersionNegotiate = 121,
};

struct MainStartup {
    uint32_t main_caps = 0;      /* main-channel capability word of the link reply */
    bool send_init = true;       /* false: a silent host after the link */
    uint32_t session_id = 1;
    uint32_t supported_mouse_modes = 3;
    uint32_t current_mouse_mode = 2;
    uint32_t agent_connected = 0;
    uint32_t agent_tokens = 0;
    /* Channels announced in the list besides the main channel (type, id). */
    std::vector<std::pair<uint8_t, uint8_t>> channels;
};

class MainStartupScript {
public:
    explicit MainStartupScript(MainStartup options) : options_(std::move(options)) {}

    /* Adds the main capability word to the reply of a main-channel link. */
    void adjust_reply(const LinkRequest &request, LinkReply *reply) const;
    /* Call from Host::on_linked and Host::on_message. */
    void on_linked(Channel &channel) const;
    void on_message(Channel &channel, const Message &message) const;

private:
    MainStartup options_;
};

Bytes main_init_body(const MainStartup &options);
Bytes channels_list_body(const std::vector<std::pair<uint8_t, uint8_t>> &channels);
/* One whole agent message: 20-byte header and payload. */
Bytes agent_message(uint32_t type, const Bytes &payload);
/* Sends bytes of the agent stream cut into agent-data messages of at most
 * piece bytes each. */
bool send_agent_stream(Channel &channel, const Bytes &stream, size_t piece);

} // namespace tavro::testhost
