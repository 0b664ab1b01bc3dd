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

/* Applies the "run" object and starts connecting; returns at once. */
void tavro_connect(TavroContext *context, cJSON *run);
/* "stop". */
void tavro_disconnect(TavroContext *context);

void internal_fire_connect_state(TavroContext *context, int state);
void internal_notify_connect_done(TavroChannel *channel, gpointer context);

/* End paths (tavro-teardown.cpp). Each may run on any thread, at the same
 * time as the others; the shutdown steps run once. */
void internal_disconnect_proc(TavroContext *context);
void internal_connect_failed_proc(TavroContext *context);
void internal_connect_error_proc(TavroContext *context);

/* Connects the session's signals to the context (tavro-channel-glue.cpp). */
void tavro_connect_signals(TavroContext *context);

G_END_DECLS
