/* Stand-in: the workers start and stop their threads; the probe, the report
 * and the injected commands land with their own code. */
#include "tavro-pending-workers.h"

// Runs two services of the same shape, each a heap struct around a context worker. The order is
// new, start_thread, start, then stop, which also frees the struct, so the pointer is dead
// afterwards. Stop accepts null; start_thread does not.
struct TavroFeatureReporter {
    TavroContextWorker *worker;
    TavroFeatureData *data;
};

struct TavroSelfTest {
    TavroContextWorker *worker;
};

TavroFeatureReporter *tavro_feature_reporter_new(TavroFeatureData *data)
{
    TavroFeatureReporter *reporter = g_new0(TavroFeatureReporter, 1);
    reporter->worker = tavro_context_worker_new();
    // No reference is added here: the reporter takes over the caller's, and stop drops it.
    reporter->data = data;
    return reporter;
}

void tavro_feature_reporter_start_thread(TavroFeatureReporter *reporter)
{
    tavro_context_worker_start(reporter->worker, "tavro_feature_thread");
}

void tavro_feature_reporter_start(TavroContext *, TavroFeatureReporter *)
{
}

void tavro_feature_reporter_stop(TavroFeatureReporter *reporter)
{
    if (!reporter)
        return;
    // The worker is stopped before the data and the struct are released, so they outlast the call
    // that ends its thread.
    tavro_context_worker_stop(reporter->worker);
    tavro_feature_data_unref(reporter->data);
    g_free(reporter);
}

TavroSelfTest *tavro_self_test_new(TavroContext *)
{
    TavroSelfTest *injector = g_new0(TavroSelfTest, 1);
    injector->worker = tavro_context_worker_new();
    return injector;
}

void tavro_self_test_start_thread(TavroSelfTest *injector)
{
    tavro_context_worker_start(injector->worker, "test_thread");
}

void tavro_self_test_start(TavroSelfTest *)
{
}

void tavro_self_test_stop(TavroSelfTest *injector)
{
    if (!injector)
        return;
    tavro_context_worker_stop(injector->worker);
    g_free(injector);
}
