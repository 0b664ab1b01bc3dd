/* The custom configuration table of a client context. */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds or refreshes the context's table from the defaults, the "run"
 * arguments' "customSettings" and the local settings file. */
void tavro_config_table_load(TavroContext *context, const cJSON *run_args);
/* The value of key, or NULL; the text belongs to the table. */
const char *tavro_config_table_get(TavroContext *context, const char *key);

#ifdef __cplusplus
}
#endif
