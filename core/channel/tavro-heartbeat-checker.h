/* Heartbeats and silence detection over a session's ready channels; the
 * session runs tavro_heartbeat_checker every 3 seconds on its loop. */
#pragma once

#include "tavro-session.h"

G_BEGIN_DECLS

#define TAVRO_HEARTBEAT_INTERVAL_MS 3000
#define TAVRO_HEARTBEAT_PORT_IDLE_MS 40000
#define TAVRO_HEARTBEAT_TIMEOUT_MS 120000
#define TAVRO_HEARTBEAT_ALL_SILENT_MS 20000

gboolean tavro_heartbeat_checker(gpointer session);
void tavro_heartbeat_srt_triger(gpointer session);

G_END_DECLS
