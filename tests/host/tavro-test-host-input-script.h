/* The test host program's input side (--input): lists inputs channel 0 and
 * cursor channel 0, prints each input message of the client with its body
 * in hex, and runs the commands
 *   motion-ack            one motion acknowledgement on the inputs channel
 *   cursor-set W H        an alpha cursor of W x H pixels (0x80112233 each)
 *   cursor-move X Y       cursor-hide       cursor-reset
 * The inputs channel's link reply announces the capability word given to
 * the constructor (--inputs-caps N). */
#pragma once

#include <istream>
#include <string>

#include "tavro-test-host.h"

namespace tavro::testhost {

class InputScript {
public:
    explicit InputScript(uint32_t inputs_caps = 0) : inputs_caps_(inputs_caps) {}
    /* Adds the two channels to the host's channel list. */
    void add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const;
    void adjust_reply(const LinkRequest &request, LinkReply *reply) const;
    void on_linked(Channel &channel) const;
    /* Prints "input TYPE HEX" for a message of the inputs channel. */
    void on_message(const Channel &channel, const Message &message) const;
    /* True when the command was one of the above. */
    bool command(Host &host, const std::string &name, std::istream &args) const;

private:
    uint32_t inputs_caps_;
};

} // namespace tavro::testhost
