/* A hostile host: once a channel is up, it sends a seeded stream of
 * malformed messages on it — every known message type of the channel with
 * random or mutated bodies, unknown types, message lists with bad offsets
 * and, at the end, header sizes at the limits — with a well-formed message
 * now and then. The same seed gives the same stream on each channel.
 *
 * Each stream runs on a thread of its own and checks every few messages
 * with a ping that the client still answers. It prints
 *   hostile T:I done SENT          the whole stream went out and was answered
 *   hostile T:I closed SENT        the client closed the channel (a refusal)
 *   hostile T:I stalled SENT       the client stopped answering pings
 * on standard output. */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

struct HostileOptions {
    uint64_t seed = 1;
    uint32_t count = 200; /* messages per channel */
};

/* One message of a hostile stream. size_field, when set, is written into
 * the header in place of the body's size; sub_list is the full header's
 * sub-message list offset. */
struct HostileMessage {
    uint16_t type = 0;
    Bytes body;
    std::optional<uint32_t> size_field;
    uint32_t sub_list = 0;
    bool close_after = false;
};

/* The stream of one channel: count messages, then possibly one at the
 * header-size limits. Deterministic in (seed, channel type, channel id). */
class HostileStream {
public:
    HostileStream(uint64_t seed, uint8_t channel_type, uint8_t channel_id, bool full_header);
    HostileMessage next();
    /* The last message of a stream: a header announcing a size at or over
     * the limit, or nothing. */
    std::optional<HostileMessage> last();

private:
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % (n ? n : 1)); }
    bool chance(uint32_t percent) { return pick(100) < percent; }
    uint16_t known_type();
    uint16_t unknown_type();
    uint32_t interesting(uint32_t size);
    Bytes random_body(size_t size);
    Bytes template_body(uint16_t type, bool *has);
    void mutate(Bytes *body);
    HostileMessage list_message();

    std::mt19937_64 rng_;
    uint8_t channel_type_;
    bool full_header_;
    std::vector<uint16_t> types_;
};

/* Runs a hostile stream on every channel once it is up. */
class HostileScript {
public:
    HostileScript(Host &host, HostileOptions options) : host_(host), options_(options) {}
    ~HostileScript() { stop(); }
    /* Stops and joins the streams; call before Host::stop. */
    void stop();

    /* Call from Host::on_linked after the channel's opening messages went
     * out. The main channel's stream waits until every channel it lists
     * (main_channels) has linked, so that the session is up. */
    void on_linked(Channel &channel, const std::vector<std::pair<uint8_t, uint8_t>> &main_channels);

private:
    void run(std::shared_ptr<Channel> channel, std::vector<std::pair<uint8_t, uint8_t>> wait_for);
    bool answered(Channel &channel);

    Host &host_;
    HostileOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> ping_id_{0x40000000};
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

} // namespace tavro::testhost
