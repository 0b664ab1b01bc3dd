/* The hourly usage report (see tavro-feature-reporter.h). */
#include "tavro-feature-reporter.h"

#include <time.h>

#include <atomic>

#include "tavro-connect.h"
#include "tavro-context-ops.h"
#include "tavro-context.h"
#include "tavro-guest.h"
#include "tavro-usb-manager.h"
#include "tavro-session.h"

struct TavroFeatureReporter {
    TavroContextWorker *worker;
    // One reference, taken over from the caller of new and dropped by stop.
    TavroFeatureData *data;
    TavroContextTimer *timer; /* made by start, freed on the worker by its quit */
    TavroContext *context;    /* borrowed: checked against the live list before use */
};

namespace {

constexpr guint32 kReportPeriodMs = 3600000;

#if TAVRO_TEST_HOOKS
/* 0: the session timers' scale */
std::atomic<double> report_scale{0};
#endif

// Evaluated at each arming, so a changed scale applies from the next one. A scale of 0.001 gives
// 3600 ms; the product has to fit in 32 bits, which limits the scale to about 1193.
guint32 report_period(void)
{
    double scale = tavro_session_time_scale();
#if TAVRO_TEST_HOOKS
    if (const double own = report_scale.load(); own > 0)
        scale = own;
#endif
    return static_cast<guint32>(kReportPeriodMs * scale);
}

void report_hour(gpointer data)
{
    auto *reporter = static_cast<TavroFeatureReporter *>(data);
    // Without decode the deltas are left untaken. The timer must be armed on this path too, or the
    // reports would end here.
    if (g_atomic_pointer_get(&reporter->data->decode) == nullptr) {
        tavro_context_timer_update(reporter->timer, report_period());
        return;
    }
    // Taken before the connection state is checked, so the deltas of a period that ends while not
    // connected are freed unsent.
    TavroFeatureDeltas *deltas = tavro_feature_data_take_deltas(reporter->data);
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    deltas->report_time = static_cast<gint64>(now);
    // The local hour at which the report is made, 0 to 23: a report at 14:05 carries 14.
    deltas->hour = static_cast<guint8>(local.tm_hour);
    deltas->zero = 0;
    // The order of the conditions matters: state may be read only once the context is known to be
    // listed, as the reporter holds no reference.
    TavroContext *context = reporter->context;
    /* The live list keeps the context while it is listed; a context that
     * left it gets nothing. */
    if (context != NULL && tavro_context_valid(context) &&
        g_atomic_int_get(&context->state) == TAVRO_STATE_CONNECTED) {
        tavro_feature_state_report(context, deltas);
        tavro_usbredir_send_device_details(context);
    }
    tavro_context_timer_update(reporter->timer, report_period());
    g_free(deltas);
}

// Runs as the worker's quit hook and copes with a reporter that was never started.
void free_timer(gpointer data)
{
    auto *reporter = static_cast<TavroFeatureReporter *>(data);
    g_clear_pointer(&reporter->timer, tavro_context_timer_free);
}

} // namespace

TavroFeatureReporter *tavro_feature_reporter_new(TavroFeatureData *data)
{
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

// A second start is refused while a timer exists. The first report comes one full period after
// this call, not at once.
void tavro_feature_reporter_start(TavroContext *context, TavroFeatureReporter *reporter)
{
    g_return_if_fail(reporter != NULL && reporter->timer == NULL);
    reporter->context = context;
    reporter->timer = tavro_context_timer_new(&reporter->worker->ops, report_hour, reporter);
    tavro_context_timer_update(reporter->timer, report_period());
}

// The worker has to end first, because report_hour uses both the usage block and the reporter
// released after it.
void tavro_feature_reporter_stop(TavroFeatureReporter *reporter)
{
    if (reporter == NULL)
        return;
    tavro_context_worker_stop(reporter->worker);
    tavro_feature_data_unref(reporter->data);
    g_free(reporter);
}

#if TAVRO_TEST_HOOKS
void tavro_feature_reporter_set_time_scale_for_testing(double scale)
{
    report_scale = scale;
}
#endif
