/* Messages that websocket clients send to kestrad (registrations and
 * heartbeats, JSON texts) through its protocol handler and watch table.
 *
 * Input: messages separated by newlines. A message that starts with "~"
 * and a digit advances the clock by that many seconds and sweeps the table
 * instead. Every reply must be JSON. The guard accepts every process and
 * never signals one, so no real process is touched. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>
#include <libwebsockets.h>

#include "kestrad-protocol.h"
#include "watch-table.h"

namespace {

constexpr const char *kMagic = "kestrad-fuzz-magic";

class InertGuard : public ProcessGuard {
public:
    bool open(gint32, int *handle) override
    {
        *handle = -1;
        return true;
    }
    void kill(const watch_entry &) override {}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    lws_set_log_level(0, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InertGuard guard;
    gint64 now = 1000000;
    WatchTable table(guard, [&now] { return now; });
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string message = input.substr(start, end - start);
        start = end + 1;
        if (message.size() >= 2 && message[0] == '~' && g_ascii_isdigit(message[1])) {
            now += 1000 * (message[1] - '0');
            table.sweep();
            continue;
        }
        const std::string reply = kestrad_handle_message(table, message.c_str(), kMagic);
        if (!reply.empty()) {
            cJSON *parsed = cJSON_Parse(reply.c_str());
            if (!parsed)
                abort(); /* a reply that is not JSON */
            cJSON_Delete(parsed);
        }
    }
    return 0;
}
