/* Test seam of tavro_test.node, the module the node tests load (never of
 * the shipped tavro.node), from the moment the module loads:
 * - TAVRO_TEST_TIME_SCALE, a positive factor, scales the client's own timers
 *   and time-outs (the session's timers, the heartbeat time-out, the
 *   device-rule service's pauses, and the classroom's timers unless they
 *   have a scale of their own);
 * - TAVRO_TEST_CLASSROOM_TIME_SCALE scales only the classroom's timers (the
 *   announcements, the student's heartbeat, the reinstall time-out): a
 *   classroom test shortens those while its sessions keep their real
 *   heartbeat time-out, which a loaded machine may need;
 * - TAVRO_TEST_REPORT_TIME_SCALE scales only the period of the hourly usage
 *   report, so a test sees one while the heartbeats and the delay probe
 *   keep the session's own scale. */
#include <glib.h>

#include "tavro-broadcast.h"
#include "tavro-feature-reporter.h"
#include "tavro-session.h"

namespace {

bool install(const char *variable, void (*set_scale)(double))
{
    const char *text = g_getenv(variable);
    const double scale = text != nullptr ? g_ascii_strtod(text, nullptr) : 0;
    if (scale > 0) {
        set_scale(scale);
        return true;
    }
    return false;
}

const bool installed = install("TAVRO_TEST_TIME_SCALE", tavro_session_set_time_scale_for_testing);
const bool classroom_installed =
    install("TAVRO_TEST_CLASSROOM_TIME_SCALE", tavro_classroom_set_time_scale_for_testing);
const bool report_installed =
    install("TAVRO_TEST_REPORT_TIME_SCALE", tavro_feature_reporter_set_time_scale_for_testing);

} // namespace
