/* Transport settings that belong to the installation rather than to one
 * session (the UDP payload key, the route probe addresses).
 *
 * Each setting is looked up in an environment variable first, then under a
 * key of the group "transport" in the settings file config.ini of the setup
 * directory. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define TAVRO_NET_SETTINGS_GROUP "transport"

/* A new copy of the setting's value (free with g_free), or NULL when neither
 * the environment nor the settings file gives one. Values are never logged. */
char *tavro_net_setting_get(const char *env_name, const char *key);

G_END_DECLS
