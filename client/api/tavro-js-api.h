/* The command entry of the front end: parse, check the context, route,
 * reply.
 *
 * Threads: tavro_js_api_call may be called from any thread (the front
 * end's, and the library's own for self-tests and printing); commands are
 * routed one at a time under a recursive lock, so a handler may issue a
 * command itself. A handler never waits for a session thread except
 * "stop", which waits for the session's loop to close the session; the
 * reply goes to the event sink. */
#pragma once

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses and runs one command text. Returns no text (NULL); the binding
 * answers "undefined". */
char *tavro_js_api_call(const char *text);
/* Runs a parsed command and frees it. */
void internal_tavro_js_api_call(cJSON *command);
/* Sends {"type":201,"id":id,"data":data}; takes ownership of data. "id"
 * and "data" are left out when NULL. */
void tavro_js_api_reply(TavroContext *context, const char *id, cJSON *data, gboolean success);

/* Platform start-up of the first "run" of the process. */
void tavro_js_platform_init_once(const cJSON *arg);

#ifdef __cplusplus
}
#endif
