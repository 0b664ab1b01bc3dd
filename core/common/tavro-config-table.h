/* The custom configuration table of a connection: text keys to text values,
 * built from three layers — the built-in defaults, the front end's
 * per-device "customSettings" of the "run" arguments, and group "config" of
 * the local settings file. Only keys of the defaults list enter it. */
#pragma once

#include <glib.h>
#include <cjson/cJSON.h>

G_BEGIN_DECLS

/* Builds or refreshes *table (created when NULL) from the layers. ini_path
 * is the local settings file ("config.ini" of the setup directory when
 * NULL). */
void tavro_config_table_load_layers(GHashTable **table, const cJSON *run_args, const char *ini_path);
/* The value of key, or NULL when the table is missing, empty or lacks it. */
const char *tavro_config_table_lookup(GHashTable *table, const char *key);
/* Path of the local settings file; free with g_free. */
char *tavro_config_table_settings_path(void);

G_END_DECLS
