/* The event sink: where every reply and event text for the front end goes,
 * and the "tavro_main" thread that runs the default GLib main context. */
#pragma once

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives a printed JSON text on the builder's thread; the caller keeps
 * and frees its text. */
typedef int (*TavroEventCallback)(TavroContext *context, const char *text);

/* Starts tavro_main (once) and stores the sink. */
void tavro_set_event_callback(TavroEventCallback sink);
/* Hands a text to the sink; without a sink the text is dropped. */
void tavro_event_sink_emit(TavroContext *context, const char *text);

void tavro_glib_thread_start(void);

#ifdef __cplusplus
}
#endif
