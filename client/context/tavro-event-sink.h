/* The event sink: where every reply and event text for the front end goes,
 * and the "tavro_main" thread that runs the default GLib main context.
 *
 * Threads: tavro_event_sink_emit, _hand and _drop may be called from any
 * thread (the front end's command thread, session loops, channel workers,
 * platform threads); the sinks are read and stored atomically and must
 * themselves be safe to call from any thread (the Node-API binding puts
 * the text in its road to the front end, so the text reaches the front end
 * on the front end's own thread, in the order of the emits of each
 * thread). An emit never waits for the front end.
 * tavro_glib_thread_start / _stop may be called from any thread but
 * tavro_main itself; stop quits the loop and joins the thread (module
 * unload), a later start makes a new one. */
#pragma once

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives a printed JSON text on the builder's thread; the caller keeps
 * and frees its text. */
typedef int (*TavroEventCallback)(TavroContext *context, const char *text);

/* Told that an event of the context was refused before it was printed
 * (too large for the front end): the sink counts it as dropped. */
typedef void (*TavroEventDropCallback)(TavroContext *context);

/* Starts tavro_main (once) and stores the sink. */
void tavro_set_event_callback(TavroEventCallback sink);
/* Stores the sink's drop counter (NULL: refusals are only logged). */
void tavro_set_event_drop_callback(TavroEventDropCallback drop);
/* Hands a text to the sink; without a sink the text is dropped. */
void tavro_event_sink_emit(TavroContext *context, const char *text);
/* Counts a refused event of the context with the sink. */
void tavro_event_sink_drop(TavroContext *context);

void tavro_glib_thread_start(void);
void tavro_glib_thread_stop(void);

#ifdef __cplusplus
}

#include <string>

/* Receives a printed text that it keeps (a large one is handed on, not
 * copied); same threads as TavroEventCallback. */
using TavroEventHandCallback = int (*)(TavroContext *context, std::string &&text);
/* Stores the sink that takes texts over (NULL: handed texts go to the
 * TavroEventCallback sink, which copies them). */
void tavro_set_event_hand_callback(TavroEventHandCallback sink);
/* Hands a text over to the sink. */
void tavro_event_sink_hand(TavroContext *context, std::string &&text);
#endif
