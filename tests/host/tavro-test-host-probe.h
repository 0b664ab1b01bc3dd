/* The test host playing a host that tries to make the client hold more
 * than it should: floods that a compromised host could send, as commands
 * of the host program.
 *   list-channels TYPES LAST   one channel list naming the ids 0 to LAST of
 *                              every type in TYPES (comma-separated)
 *   empty-lists N              N empty channel lists in one stream
 *   cache-cursors N SIDE       N shapes of SIDE x SIDE alpha pixels, each
 *                              with an id of its own and marked "cache me",
 *                              on cursor channel 0
 *   ping-flood N               the main channel stops reading what the client
 *                              sends, then N pings go out on it
 *   read-main                  the main channel reads again
 *   last-pong                  prints "probe last-pong ID COUNT": the id of
 *                              the latest pong and how many came
 * A flood runs on a thread of its own and prints "probe NAME sent N" once
 * all of it went out (a ping flood that the client stopped reading only once
 * the main channel reads again).
 *
 * Threads: command runs on the host program's command thread, on_message
 * on the channels' threads; both take the script's lock. stop joins the
 * floods (after the channels were closed). */
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

class ProbeScript {
public:
    ProbeScript() = default;
    ~ProbeScript() { stop(); }
    ProbeScript(const ProbeScript &) = delete;
    ProbeScript &operator=(const ProbeScript &) = delete;

    /* True when the command was one of the probe's. */
    bool command(Host &host, const std::string &name, std::istream &args);
    void on_message(Channel &channel, const Message &message);
    void stop();

private:
    void flood(const std::string &name, std::shared_ptr<Channel> channel, std::function<uint64_t(Channel &)> send);

    std::mutex mu_;
    std::vector<std::thread> floods_;
    std::shared_ptr<Channel> held_; /* the main channel while it does not read */
    uint32_t last_pong_ = 0;
    uint64_t pongs_ = 0;
};

} // namespace tavro::testhost
