/* Test seam of tavro_test.node, the module the node tests load (never of
 * the shipped tavro.node): the environment variable TAVRO_TEST_TIME_SCALE,
 * a positive factor, scales the client's own timers and time-outs (the
 * session's timers, the heartbeat time-out, the device-rule service's
 * pauses) from the moment the module loads. */
#include <glib.h>

#include "tavro-session.h"

namespace {

const bool installed = [] {
    const char *text = g_getenv("TAVRO_TEST_TIME_SCALE");
    const double scale = text != nullptr ? g_ascii_strtod(text, nullptr) : 0;
    if (scale > 0) {
        tavro_session_set_time_scale_for_testing(scale);
        return true;
    }
    return false;
}();

} // namespace
