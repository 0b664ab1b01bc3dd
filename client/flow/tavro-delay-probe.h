/* The network delay probe: once every two seconds, on its own thread
 * "tcping_thread", a UDP round trip to the server (host and TLS port; the
 * server echoes), running averages of the channels' heartbeat delays, the
 * "udp-delay" and "net-delay" events and the statistics text.
 *
 * Threads: new, start_thread, start and stop belong to the client
 * context's owner (the JS thread); the runs execute on "tcping_thread",
 * which stop joins. The process-wide figures (last delay, echo flag,
 * heartbeat averages, statistics text) are guarded by one lock and may be
 * read from any thread; tavro_heartbeat_delay_add may be called from any
 * thread. */
#pragma once

#include <glib.h>
#include <stdint.h>

#include "tavro-feature-data.h"
#include "tavro-stat.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroDelayProbe TavroDelayProbe;
typedef void (*TavroDelayProbeFunc)(TavroDelayProbe *probe, int delay);

/* The delay a lost or late echo counts as, in milliseconds. */
#define TAVRO_DELAY_PROBE_TIMEOUT_MS 460

TavroDelayProbe *tavro_delay_probe_new(gpointer callback, TavroStat *stat, gpointer fps_data, gpointer net_data,
                                       gpointer delay_data);
void tavro_delay_probe_start_thread(TavroDelayProbe *probe);
/* Aims the probe at host:port, once, before tavro_delay_probe_start_thread:
 * the first run is due as soon as the thread runs. */
void tavro_delay_probe_start(TavroContext *context, TavroDelayProbe *probe, const char *host, int port);
void tavro_delay_probe_stop(TavroDelayProbe *probe);

const char *tavro_delay_probe_get_stats_text(void);
int tavro_delay_probe_get_last_delay(void);
int tavro_delay_probe_udp_echo_seen(void);
double tavro_delay_probe_get_packet_loss(void);

void tavro_heartbeat_delay_add(int channel_type, int delay_ms);
void tavro_heartbeat_delay_average(void);
void tavro_heartbeat_delay_update_max(TavroDelayFeatureData *data);

#ifdef __cplusplus
}
#endif
