/* Calls from the ground of the client (the context) and from the feature
 * folders up into the layers above them. A lower layer never includes an
 * upper one's header (scripts/check-layout); where it must reach up, the
 * upper layer installs a hook here at start-up and the lower one calls it
 * through the wrappers below. tavro-hooks-install.cpp (client/api), built
 * into every program and module that links tavro_client, installs them
 * when it is loaded. A hook not installed does nothing.
 *
 * Threads: installed once before the first context is made; read from any
 * thread after that. */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroUpperHooks {
    /* The features' parts of a new context (input state, broadcast) and
     * their release when it is finalized. */
    void (*context_init)(TavroContext *context);
    void (*context_finalize)(TavroContext *context);
    /* client/flow: a connect state reached (the first image) and a
     * disconnect asked for by a feature. */
    void (*fire_connect_state)(TavroContext *context, int state);
    void (*disconnect)(TavroContext *context);
    /* client/api: a reply to a front-end request and a command run as if
     * the front end had sent it. */
    void (*js_api_reply)(TavroContext *context, const char *id, cJSON *data, gboolean success);
    char *(*js_api_call)(const char *text);
    /* client/display: the context of a display glue object, and its data
     * channel (a reference the caller drops, or NULL). */
    TavroContext *(*display_context)(TavroDisplay *display);
    TavroChannel *(*display_data_channel)(TavroDisplay *display);
    /* client/flow: a data channel made for the context (its channel
     * glue). */
    void (*data_channel_new)(TavroContext *context, TavroChannel *channel);
} TavroUpperHooks;

void tavro_upper_hooks_install(const TavroUpperHooks *hooks);

void tavro_hook_context_init(TavroContext *context);
void tavro_hook_context_finalize(TavroContext *context);
void tavro_hook_fire_connect_state(TavroContext *context, int state);
void tavro_hook_disconnect(TavroContext *context);
void tavro_hook_js_api_reply(TavroContext *context, const char *id, cJSON *data, gboolean success);
/* NULL when no hook is installed. */
char *tavro_hook_js_api_call(const char *text);
/* NULL when no hook is installed. */
TavroContext *tavro_hook_display_context(TavroDisplay *display);
TavroChannel *tavro_hook_display_data_channel(TavroDisplay *display);
void tavro_hook_data_channel_new(TavroContext *context, TavroChannel *channel);

#ifdef __cplusplus
}
#endif
