/* Cloud printing input from outside.
 *
 * Input: byte 0 picks the kind, the rest is the input, in a block of its
 * own so that reads past it are caught.
 *   0: one message of a local program on the library's pipe, given to the
 *      dispatcher with a context that is no longer listed (so nothing is
 *      relayed or redirected: only the reading is exercised);
 *   1: a "printer" section of the device strategy (JSON text) as "run"
 *      parses it, then the strategy upload built from it;
 *   2: an IEEE 1284 device id from a printer;
 *   3: a printer status value. */
#include <glib.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tavro-cloud-printer.h"
#include "tavro-context.h"
#include "tavro-cp-search.h"
#include "tavro-cp-strategy.h"
#include "tavro-usb-manager.h"
#include "tavro-local-pipes.h"

namespace {

TavroContext *unlisted;

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    unlisted = (tavro_new)();
    g_object_ref(unlisted);
    tavro_context_registry_remove(unlisted);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> block(data + 1, data + size);
    switch (data[0] & 3) {
    case 0:
        cp_pipe_dispatch(block.data(), block.size(), unlisted);
        break;
    case 1: {
        /* Parsed where "run" parses the policy, then read by printing. */
        std::string text = R"({"printer":)" + std::string(block.begin(), block.end()) + "}";
        auto *strategy = new TavroDeviceStrategy;
        tavro_usb_strategy_parse(strategy, text.c_str(), nullptr);
        delete static_cast<TavroDeviceStrategy *>(g_atomic_pointer_exchange(&unlisted->device_strategy, strategy));
        for (const std::string &m : tavro_cloud_printer_strategy_messages(unlisted))
            if (m.empty())
                abort(); /* every message is a JSON object */
        break;
    }
    case 2: {
        std::string model = cp_search_parse_device_id(std::string(block.begin(), block.end()));
        if (!model.empty() && model.find('|') == std::string::npos)
            abort(); /* a model text joins maker and model */
        break;
    }
    default:
        if (cp_search_status_text(block.data(), block.size()).size() != (block.size() == 2 ? 16u : 0u))
            abort();
        break;
    }
    return 0;
}
