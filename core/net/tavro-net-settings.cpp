#include "tavro-net-settings.h"

#include "tavro-platform.h"

char *tavro_net_setting_get(const char *env_name, const char *key)
{
    const char *env = env_name ? g_getenv(env_name) : NULL;
    if (env && *env)
        return g_strdup(env);
    if (!key)
        return NULL;
    g_autofree char *path = g_build_filename(tavro_platform_get_user_config_dir(),
                                             tavro_platform_product_name(NULL), tavro_setup_dir_name(),
                                             "config.ini", NULL);
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, NULL))
        return NULL;
    char *value = g_key_file_get_string(file, TAVRO_NET_SETTINGS_GROUP, key, NULL);
    if (value && !*value)
        g_clear_pointer(&value, g_free);
    return value;
}
