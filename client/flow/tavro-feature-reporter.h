/* The hourly usage report of a connection: a background worker with its
 * own thread "tavro_feature_thread" that, once an hour, takes the usage
 * figures of the past hour from the connection's usage block and reports
 * them to the front end while the connection is up.
 *
 * Threads: new, start_thread, start and stop belong to the connection's
 * owner (start on the front end's command thread in the connect step, stop
 * on the session loop in the teardown); the report runs on the worker.
 * stop waits for the worker to end. */
#pragma once

#include "tavro-feature-data.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroFeatureReporter TavroFeatureReporter;

/* The reporter takes over the caller's reference of the usage block. */
TavroFeatureReporter *tavro_feature_reporter_new(TavroFeatureData *data);
void tavro_feature_reporter_start_thread(TavroFeatureReporter *reporter);
/* Arms the hourly report for context. */
void tavro_feature_reporter_start(TavroContext *context, TavroFeatureReporter *reporter);
/* Stops and joins the worker, then drops the usage block. NULL is ignored. */
void tavro_feature_reporter_stop(TavroFeatureReporter *reporter);
#if TAVRO_TEST_HOOKS
/* Tests: the report period's own scale (0: the session timers' scale),
 * set before the connection starts. */
void tavro_feature_reporter_set_time_scale_for_testing(double scale);
#endif

#ifdef __cplusplus
}
#endif
