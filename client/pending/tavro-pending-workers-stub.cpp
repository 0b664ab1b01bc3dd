/* Stand-in: the delay probe starts and stops its thread; the probe itself
 * lands with its own code. */
#include "tavro-pending-workers.h"

struct TavroDelayProbe {
    TavroContextWorker *worker;
};

TavroDelayProbe *tavro_delay_probe_new(gpointer, TavroStat *, gpointer, gpointer, gpointer)
{
    TavroDelayProbe *probe = g_new0(TavroDelayProbe, 1);
    probe->worker = tavro_context_worker_new();
    return probe;
}

void tavro_delay_probe_start_thread(TavroDelayProbe *probe)
{
    tavro_context_worker_start(probe->worker, "tcping_thread");
}

void tavro_delay_probe_start(TavroContext *, TavroDelayProbe *, const char *, int)
{
}

void tavro_delay_probe_stop(TavroDelayProbe *probe)
{
    if (!probe)
        return;
    tavro_context_worker_stop(probe->worker);
    g_free(probe);
}
