/* The hourly usage report (see tavro-feature-reporter.h). */
#include "tavro-feature-reporter.h"

#include <time.h>

#include "tavro-connect.h"
#include "tavro-context-ops.h"
#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-pending-usb.h"
#include "tavro-session.h"

// One worker thread with one timer on it. Between new and stop, start_thread runs the worker and
// start arms the timer. The reporter takes over the caller's reference to data: stop drops it
// without new having added one.
struct TavroFeatureReporter {
    TavroContextWorker *worker;
    TavroFeatureData *data;
    TavroContextTimer *timer; /* made by start, freed on the worker by its quit */
    TavroContext *context;    /* borrowed: checked against the live list before use */
};

namespace {

constexpr guint32 kReportPeriodMs = 3600000;

guint32 report_period(void)
{
    // The scale is read again at each arming, so a change applies from the next period; a scale of
    // 2 gives 7200000 ms. The cast drops any fraction.
    return static_cast<guint32>(kReportPeriodMs * tavro_session_time_scale());
}

// Runs as the timer's callback and re-arms the timer on both ways out, so an hour with nothing to
// send does not end the reports.
void report_hour(gpointer data)
{
    auto *reporter = static_cast<TavroFeatureReporter *>(data);
    // Without a decode object no deltas are taken for this period; the next attempt comes one full
    // period later.
    if (g_atomic_pointer_get(&reporter->data->decode) == nullptr) {
        tavro_context_timer_update(reporter->timer, report_period());
        return;
    }
    // The block belongs to this function and is freed at the end, whether or not it was sent.
    TavroFeatureDeltas *deltas = tavro_feature_data_take_deltas(reporter->data);
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    deltas->report_time = static_cast<gint64>(now);
    // The hour is local time, 0 to 23, while report_time counts seconds since the epoch: a report
    // made at 14:05 local time carries hour 14.
    deltas->hour = static_cast<guint8>(local.tm_hour);
    deltas->zero = 0;
    TavroContext *context = reporter->context;
    /* The live list keeps the context while it is listed; a context that
     * left it gets nothing. */
    if (context != NULL && tavro_context_valid(context) &&
        g_atomic_int_get(&context->state) == TAVRO_STATE_CONNECTED) {
        tavro_context_feature_state_report(context, deltas);
        tavro_usbredir_send_device_details(context);
    }
    tavro_context_timer_update(reporter->timer, report_period());
    g_free(deltas);
}

void free_timer(gpointer data)
{
    auto *reporter = static_cast<TavroFeatureReporter *>(data);
    // Does nothing when start never made a timer, since the field is then still NULL.
    g_clear_pointer(&reporter->timer, tavro_context_timer_free);
}

} // namespace

TavroFeatureReporter *tavro_feature_reporter_new(TavroFeatureData *data)
{
    // Zeroed memory matters here: start accepts the reporter only while timer is NULL.
    TavroFeatureReporter *reporter = g_new0(TavroFeatureReporter, 1);
    reporter->worker = tavro_context_worker_new();
    reporter->worker->on_quit = free_timer;
    reporter->worker->on_quit_data = reporter;
    reporter->data = data;
    return reporter;
}

void tavro_feature_reporter_start_thread(TavroFeatureReporter *reporter)
{
    g_return_if_fail(reporter != NULL);
    tavro_context_worker_start(reporter->worker, "tavro_feature_thread");
}

void tavro_feature_reporter_start(TavroContext *context, TavroFeatureReporter *reporter)
{
    // A second start is refused, because the timer of the first is still set.
    g_return_if_fail(reporter != NULL && reporter->timer == NULL);
    // Set before the timer is armed, as report_hour reads it when the timer fires.
    reporter->context = context;
    reporter->timer = tavro_context_timer_new(&reporter->worker->ops, report_hour, reporter);
    tavro_context_timer_update(reporter->timer, report_period());
}

void tavro_feature_reporter_stop(TavroFeatureReporter *reporter)
{
    if (reporter == NULL)
        return;
    // The worker stops first because its callbacks use the reporter and its data, both released
    // below.
    tavro_context_worker_stop(reporter->worker);
    tavro_feature_data_unref(reporter->data);
    g_free(reporter);
}

// Sends each value as its own notification, 30 per report; all of them carry the same report_time
// and hour, which tie them together.
void tavro_context_feature_state_report(TavroContext *context, const TavroFeatureDeltas *d)
{
    if (context == NULL) {
        g_warning("tavro feature state report context NULL");
        return;
    }
    g_info("[compression_status] tavro-feature-state report electron");
    // Rows and columns follow d->fps: the second index is 0 for the maximum and 1 for the minimum,
    // so fps[2][1] goes out as dec_render_fps_min. Reordering either side alone would mislabel
    // values.
    static const char *const kFps[6][2] = {
        {"dec_recv_fps_max", "dec_recv_fps_min"},     {"dec_img_fps_max", "dec_img_fps_min"},
        {"dec_render_fps_max", "dec_render_fps_min"}, {"str_recv_fps_max", "str_recv_fps_min"},
        {"str_dec_fps_max", "str_dec_fps_min"},       {"str_render_fps_max", "str_render_fps_min"},
    };
    // Same order as d->delay: delay[3] is sent as con_display_delay.
    static const char *const kDelay[5] = {"con_main_delay", "con_playback_delay", "con_input_delay",
                                          "con_display_delay", "con_data_delay"};
    auto send = [context, d](const char *name, int64_t value) {
        tavro_notify_tavro_feature_state(context, d->report_time, "0", d->hour, name, value);
    };
    send("dec_abnorm_time", static_cast<int64_t>(d->dec_abnorm_time));
    send("dec_pic_time", static_cast<int64_t>(d->dec_pic_time));
    send("dec_total_frame", static_cast<int64_t>(d->dec_total_frame));
    send("dec_total_time", static_cast<int64_t>(d->dec_total_time));
    send("dec_fps_adjust", d->dec_fps_adjust);
    send("dec_stuck_input", d->dec_stuck_input);
    send("rec_abnorm_time", d->rec_abnorm_time);
    send("str_fps_adjust", d->str_fps_adjust);
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 2; j++)
            send(kFps[i][j], d->fps[i][j]);
    for (int i = 0; i < 5; i++)
        send(kDelay[i], static_cast<int64_t>(d->delay[i]));
    send("mode_abnorm_switch_times", d->mode_abnorm_switch_times);
    send("mode_switch_times", d->mode_switch_times);
    send("switch_resolution_times", d->switch_resolution_times);
    send("net_delay_times", static_cast<int64_t>(d->net_delay_times));
    send("net_lossrate_times", static_cast<int64_t>(d->net_lossrate_times));
}
