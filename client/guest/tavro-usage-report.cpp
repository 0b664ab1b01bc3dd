/* The hourly usage report for the front end: one "tavro-feature-state"
 * event for each value of the usage record, in the record's order. */
#include "tavro-guest.h"

#include "tavro-events.h"
#include "tavro-feature-data.h"

// Events go out through one local helper, so they share the report time and hour of the record,
// and the order of the calls below is the order of the events. A null context is logged and a null
// record is skipped silently; in both cases nothing is sent.
void tavro_feature_state_report(TavroContext *context, const TavroFeatureDeltas *deltas)
{
    if (context == NULL) {
        g_warning("tavro feature state report context NULL");
        return;
    }
    if (deltas == NULL)
        return;
    g_info("[compression_status] tavro-feature-state report electron");
    // Names are matched to values by position only: entry i here labels row i of deltas->fps, and
    // entry i of kDelay labels deltas->delay[i]. Reordering either side alone would mislabel the
    // values.
    static const char *const kFps[6] = {"dec_recv", "dec_img", "dec_render", "str_recv", "str_dec", "str_render"};
    static const char *const kDelay[5] = {"con_main_delay", "con_playback_delay", "con_input_delay",
                                          "con_display_delay", "con_data_delay"};
    auto report = [&](const char *name, int64_t value) {
        tavro_notify_tavro_feature_state(context, deltas->report_time, "0", deltas->hour, name, value);
    };
    report("dec_abnorm_time", static_cast<int64_t>(deltas->dec_abnorm_time));
    report("dec_pic_time", static_cast<int64_t>(deltas->dec_pic_time));
    report("dec_total_frame", static_cast<int64_t>(deltas->dec_total_frame));
    report("dec_total_time", static_cast<int64_t>(deltas->dec_total_time));
    report("dec_fps_adjust", deltas->dec_fps_adjust);
    report("dec_stuck_input", deltas->dec_stuck_input);
    report("rec_abnorm_time", deltas->rec_abnorm_time);
    report("str_fps_adjust", deltas->str_fps_adjust);
    for (int i = 0; i < 6; i++) {
        // For i = 0 this yields "dec_recv_fps_max" with fps[0][0], then "dec_recv_fps_min" with
        // fps[0][1]. Both names are freed at the end of the pass.
        g_autofree char *max = g_strdup_printf("%s_fps_max", kFps[i]);
        g_autofree char *min = g_strdup_printf("%s_fps_min", kFps[i]);
        report(max, deltas->fps[i][0]);
        report(min, deltas->fps[i][1]);
    }
    for (int i = 0; i < 5; i++)
        report(kDelay[i], static_cast<int64_t>(deltas->delay[i]));
    report("mode_abnorm_switch_times", deltas->mode_abnorm_switch_times);
    report("mode_switch_times", deltas->mode_switch_times);
    report("switch_resolution_times", deltas->switch_resolution_times);
    report("net_delay_times", static_cast<int64_t>(deltas->net_delay_times));
    report("net_lossrate_times", static_cast<int64_t>(deltas->net_lossrate_times));
}
