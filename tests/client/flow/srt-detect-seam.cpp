/* Test seam of the module the node tests load (never of the shipped
 * tavro.node): the environment variable TAVRO_TEST_SRT_DETECT_SCALE, a
 * positive factor, shortens link detection's periods and waits (30 s and
 * 120 s between bursts, the 2 s epoll wait, the 120 s connect retry) from
 * the moment the module loads. A scale of its own: the session's time scale
 * would also shorten the heartbeat, which a probe needs to outlast. */
#include <glib.h>

#include "uv-srt.h"

namespace {

const bool installed = [] {
    const char *text = g_getenv("TAVRO_TEST_SRT_DETECT_SCALE");
    const double scale = text != nullptr ? g_ascii_strtod(text, nullptr) : 0;
    if (scale > 0) {
        uv_srt_scale_detect_timing_for_tests(scale);
        return true;
    }
    return false;
}();

} // namespace
