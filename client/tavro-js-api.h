/* The command entry of the front end: parse, check the context, route,
 * reply. */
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
