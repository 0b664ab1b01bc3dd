/* Connect flow, connection states and the end of a connection: what "run"
 * and "stop" do to a client context, and the handlers of the session's
 * signals. */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>

#include "tavro-types.h"

G_BEGIN_DECLS

typedef enum {
    TAVRO_STATE_INITED = 0,
    TAVRO_STATE_CONNECTING = 1,
    TAVRO_STATE_CONNECTED = 2,
    TAVRO_STATE_FIRST_IMAGE = 3,
    TAVRO_STATE_DISCONNECTED = 4,
    TAVRO_STATE_CONNECT_FAILED = 5,
} TavroConnectState;

/* Applies the "run" object and starts connecting; returns at once. The
 * connection may have failed and ended by then. */
void tavro_connect(TavroContext *context, cJSON *run);
#if TAVRO_TEST_HOOKS
/* Test seam: hook runs on the caller's thread right after the connect job
 * is posted, so a test can let the connection end before tavro_connect
 * returns. NULL removes it. */
void tavro_connect_set_posted_hook_for_testing(void (*hook)(TavroContext *context));
#endif
/* The network-printer keys of "run" ("CP-netprinter-list", "cpTavroTimeout")
 * and the custom key "special-oids-discovery", once the custom table is
 * loaded; part of tavro_connect. */
void tavro_apply_net_printer_keys(TavroContext *context, const cJSON *run);
/* "stop". */
void tavro_disconnect(TavroContext *context);

/* Reports a connection state; any thread (the front end's for 1, the main
 * channel's worker for 2, the display glue's thread for 3, the end paths
 * for 4 and 5). Each state's time field is written only here, once. */
void internal_fire_connect_state(TavroContext *context, int state);
void internal_notify_connect_done(TavroChannel *channel, gpointer context);

/* End paths (tavro-teardown.cpp). Each may run on any thread but a channel
 * worker, at the same time as the others; the shutdown steps run once.
 * The session signal handlers run them on the session's loop thread. */
void internal_disconnect_proc(TavroContext *context);
void internal_connect_failed_proc(TavroContext *context);
void internal_connect_error_proc(TavroContext *context);

/* Connects the session's signals to the context (tavro-channel-glue.cpp). */
void tavro_connect_signals(TavroContext *context);

G_END_DECLS
