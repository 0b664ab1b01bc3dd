/* Process-wide settings that the connect step hands to later code under
 * environment-variable names ("vapp-mode", "device-model", ...).
 *
 * They are kept in a locked table instead of the process environment, so no
 * thread ever calls setenv while another reads the environment. A name that
 * was never set here falls back to the environment the process started
 * with (which nobody writes any more). */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Stores value under name; with overwrite FALSE an existing value (in the
 * table or the start-up environment) is kept. value NULL removes the name
 * from the table. */
void tavro_setting_set(const char *name, const char *value, gboolean overwrite);
/* The value, or NULL. The text stays valid for the life of the process. */
const char *tavro_setting_get(const char *name);
/* The value stored with tavro_setting_set, or NULL: never the start-up
 * environment. For settings that only the front end or the connect step
 * may give (a path the process connects to, say). */
const char *tavro_setting_get_stored(const char *name);

G_END_DECLS
