/* The test host's guest side: the port, data and unreliable channels it
 * offers, data-channel messages in any cutting, and a reader of what the
 * client sends to the guest agent and on the data channel.
 *
 * Threads: the script is called on the channel threads (on_linked,
 * on_message) and on the command thread (command); its readers are guarded
 * by its own lock, and each output line is printed whole. */
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

enum : uint16_t {
    kMsgVmcData = 101,
    kMsgPortInit = 201,
    kMsgPortEvent = 202,
    kMsgcVmcData = 101,
    kMsgcPortEvent = 201,
    kMsgcMainAgentData = 107,
};

constexpr uint8_t kChannelPort = 10;
constexpr uint8_t kChannelData = 12;
constexpr uint8_t kChannelUnreliable = 13;

/* Port init: name (terminated on the wire by the size) and open flag. */
Bytes port_init_body(const std::string &name, bool opened);
/* One data-channel message: the 28-byte header and the payload. */
Bytes data_message(uint32_t type, const Bytes &payload);
/* Sends a byte stream as port data messages of at most piece bytes (0:
 * one message). */
bool send_port_stream(Channel &channel, const Bytes &stream, size_t piece);
/* Bytes from hex digits (an odd last digit is ignored). */
Bytes from_hex_text(const std::string &hex);

/* Cuts a stream of header + payload frames (agent messages: 20-byte
 * header, type at 4, size at 16; data messages: 28, 12, 24). */
class FrameReader {
public:
    using FrameFunc = std::function<void(uint32_t type, const Bytes &payload)>;
    FrameReader(size_t header, size_t type_at, size_t size_at) : header_(header), type_at_(type_at), size_at_(size_at)
    {
    }
    void feed(const Bytes &bytes, const FrameFunc &on_frame);

private:
    size_t header_, type_at_, size_at_;
    Bytes pending_;
};

struct AgentOptions {
    std::string data_port_name = "org.tavro-space.data.0";
    bool offer_port = false;       /* port channel 10:0 named "com.test.port" */
    bool offer_unreliable = false; /* unreliable channel 13:0 */
    /* Takes data-channel messages from the client before they are printed;
     * a message it took (true) is not printed. Called under the script's
     * lock on the channel thread. */
    std::function<bool(uint32_t type, const Bytes &payload)> data_sink;
};

/* The guest agent as the host program plays it. Output lines:
 *   agent-msg TYPE TEXT       an agent message from the client (payload as text)
 *   data-msg TYPE SIZE HEX    a data-channel message from the client (payload
 *                             in hex, "-" when empty)
 * Commands:
 *   data TYPE SPLIT TEXT      one data message of TYPE with TEXT as payload,
 *                             cut in pieces of SPLIT bytes (0: whole)
 *   data-hex TYPE SPLIT HEX   the same with a hex payload
 *   data-batch TYPE N TEXT    N such messages in one port data message
 *   bigdata PIECE TEXT        TEXT as big custom data (type 41) in pieces of
 *                             PIECE bytes
 *   data-repeat N TYPE HEX    N (at most 100,000) copies of one data message
 *                             in one stream, cut in port messages of 64 KiB
 *   port-event EVENT          a port event on the data channel
 *   flood AGENTS GRABS DATAS [NOTICES]
 *                             a guest flooding every kind at once (each count
 *                             at most kFloodMax): AGENTS custom messages
 *                             (27) and GRABS text clipboard grabs (7, without
 *                             the selection word) in one agent stream, and
 *                             DATAS whole big-data messages (41) and NOTICES
 *                             file notice answers "no space" (32, code 1)
 *                             on the data channel
 * The guest's file-transfer messages, built from their fields as given
 * (sizes, counts and indexes need not agree: a test may play a guest that
 * lies, skips or repeats); NAMEHEX is a name in hex, sent with a zero byte
 * added; piece data are the pattern bytes (pattern_byte) of the file from
 * offset INDEX * 1,924:
 *   guest-notice TOTAL COUNT  file notice (31)
 *   guest-answer CODE         notice answer (32)
 *   guest-start SIZE NAMEHEX  file start (33)
 *   guest-piece COUNT INDEX LENGTH MTIME
 *                             file piece (34)
 *   guest-file SIZE SHIFT NAMEHEX
 *                             a whole file in one stream: its start (33)
 *                             and its pieces (34), whose data are the
 *                             pattern bytes from offset SHIFT + INDEX * 1,924
 *   guest-end RESULT          transfer end (36)
 *   guest-prepare TOTAL COUNT drag-out prepare (37)
 *   file-out-request CODE NAMEHEX
 *                             file-out request (7)
 *   file-out-piece SIZE COUNT INDEX LENGTH
 *                             file-out piece (9)
 *   file-out-finish           file-out finish (10) */
class AgentScript {
public:
    explicit AgentScript(AgentOptions options) : options_(std::move(options)) {}
    void add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const;
    void on_linked(Channel &channel);
    void on_message(Channel &channel, const Message &message);
    bool command(Host &host, const std::string &name, std::istream &args);

    static constexpr uint32_t kFloodMax = 1000000;

private:
    void flood(Host &host, const std::shared_ptr<Channel> &data, uint32_t agents, uint32_t grabs, uint32_t datas,
               uint32_t notices);

    AgentOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool data_init_sent_ = false; /* mu_ */
    FrameReader agent_{20, 4, 16};
    FrameReader data_{28, 12, 24};
};

} // namespace tavro::testhost
