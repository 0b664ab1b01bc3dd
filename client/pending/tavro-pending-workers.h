/* The delay probe, which the connect step creates and teardown frees, whose
 * real work lands later. Its worker already runs its private-context thread
 * so that start and stop behave as they will. */
#pragma once

#include "tavro-context-ops.h"
#include "tavro-stat.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroDelayProbe TavroDelayProbe;

TavroDelayProbe *tavro_delay_probe_new(gpointer callback, TavroStat *stat, gpointer fps_data, gpointer net_data,
                                       gpointer delay_data);
void tavro_delay_probe_start_thread(TavroDelayProbe *probe);
void tavro_delay_probe_start(TavroContext *context, TavroDelayProbe *probe, const char *host, int port);
void tavro_delay_probe_stop(TavroDelayProbe *probe);

#ifdef __cplusplus
}
#endif
