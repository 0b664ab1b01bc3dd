/* Custom configuration table layers. */
#include "tavro-config-table.h"

#include <string.h>

#include "tavro-device-info.h"
#include "tavro-platform.h"

namespace {

// Both strings are copied because the table frees its keys and values itself. Replacing also frees
// the old pair, which is how a later layer overrides an earlier one.
void store(GHashTable *table, const char *key, const char *value)
{
    g_hash_table_replace(table, g_strdup(key), g_strdup(value));
}

/* True when an item's "device" filter lets it apply on this device. */
bool device_matches(const cJSON *item, const char *device_type)
{
    const cJSON *device = cJSON_GetObjectItemCaseSensitive(item, "device");
    if (!cJSON_IsString(device) || !device->valuestring)
        return true;
    // The copy is trimmed in place, so the parsed item stays unchanged. A filter of blanks alone
    // counts as no filter.
    g_autofree char *wanted = g_strstrip(g_strdup(device->valuestring));
    if (!device_type || !*wanted)
        return true;
    // This is a case-sensitive substring test, not an equality test: "T100" and "linux-KVT" both
    // match the type "linux-KVT-T100".
    return strstr(device_type, wanted) != NULL;
}

void apply_custom_settings(GHashTable *table, const TavroDefaultSetting *defaults, const cJSON *args)
{
    g_autofree char *device_type = tavro_platform_get_device_type();
    const cJSON *strategy = cJSON_GetObjectItemCaseSensitive(args, "clientStrategy");
    if (!cJSON_IsObject(strategy)) {
        g_info("[tavro][config] cJSON_GetObjectItem clientStrategy == NULL, return");
        return;
    }
    const cJSON *custom = cJSON_GetObjectItemCaseSensitive(strategy, "customSettings");
    if (!cJSON_IsString(custom) || !custom->valuestring) {
        g_info("[tavro][config] cJSON_GetObjectItem customSettings == NULL, return");
        return;
    }
    g_info("[tavro][config] set_config_table_from_json itemsList valuestring %s ", custom->valuestring);
    // customSettings is a string that itself holds JSON text, so it needs a second parse. The
    // resulting tree is separate from args and must be deleted on each way out.
    cJSON *items = cJSON_Parse(custom->valuestring);
    // A failed parse gives NULL, which is not an array either, and cJSON_Delete accepts NULL, so
    // one exit serves both cases.
    if (!cJSON_IsArray(items)) {
        g_info("[tavro][config] set_config_table_from_json itemsList == NULL, return");
        cJSON_Delete(items);
        return;
    }
    if (cJSON_GetArraySize(items) <= 0) {
        g_info("[tavro][config] itemsList count <= 0, return");
        cJSON_Delete(items);
        return;
    }
    // This table has no free functions and only borrows strings from items. Therefore items may be
    // deleted only after store has copied the chosen values.
    g_autoptr(GHashTable) wanted = g_hash_table_new(g_str_hash, g_str_equal);
    const cJSON *item = NULL;
    cJSON_ArrayForEach(item, items) {
        const cJSON *key = cJSON_GetObjectItemCaseSensitive(item, "key");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, "value");
        if (!cJSON_IsString(key) || !cJSON_IsString(value) || !key->valuestring || !value->valuestring)
            continue;
        if (!device_matches(item, device_type))
            continue;
        // When several matching items carry the same key, the last one wins: "video-fps" with 30
        // and then 20 gives 20.
        g_hash_table_replace(wanted, key->valuestring, value->valuestring);
    }
    // Walking the defaults instead of the items drops keys that the defaults list lacks.
    for (const TavroDefaultSetting *d = defaults; d->key; d++) {
        const char *value = static_cast<const char *>(g_hash_table_lookup(wanted, d->key));
        if (value)
            store(table, d->key, value);
    }
    cJSON_Delete(items);
}

void apply_settings_file(GHashTable *table, const TavroDefaultSetting *defaults, const char *path)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!path || !g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, NULL)) {
        g_info("[tavro][config] can not load the local config.ini, skip");
        return;
    }
    for (const TavroDefaultSetting *d = defaults; d->key; d++) {
        // The raw text is taken, without resolving escapes. A key with nothing after its "=" gives
        // an empty string, not NULL, and so still overrides the lower layers.
        g_autofree char *value = g_key_file_get_value(file, "config", d->key, NULL);
        if (value)
            store(table, d->key, value);
    }
}

} // namespace

char *tavro_config_table_settings_path(void)
{
    return g_build_filename(tavro_platform_get_user_config_dir(), tavro_platform_product_name(NULL),
                            tavro_setup_dir_name(), "config.ini", NULL);
}

void tavro_config_table_load_layers(GHashTable **table, const cJSON *run_args, const char *ini_path)
{
    if (!table)
        return;
    const TavroDefaultSetting *defaults = tavro_platform_default_settings();
    if (!defaults)
        return;
    if (!*table)
        *table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    // The order of the layers sets their priority: "usb-video-quality" starts as 80, a
    // customSettings value of 70 replaces it, and 60 in the settings file wins over both. A NULL
    // default stores nothing.
    for (const TavroDefaultSetting *d = defaults; d->key; d++)
        if (d->value)
            store(*table, d->key, d->value);
    if (run_args)
        apply_custom_settings(*table, defaults, run_args);
    // Only a path built here needs freeing, so it gets its own variable, and the caller's ini_path
    // is never freed.
    g_autofree char *default_path = ini_path ? NULL : tavro_config_table_settings_path();
    apply_settings_file(*table, defaults, ini_path ? ini_path : default_path);

    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, *table);
    while (g_hash_table_iter_next(&iter, &key, &value))
        g_info("[tavro][config] custom config table -> key: %s - value: %s", static_cast<const char *>(key),
               static_cast<const char *>(value));
}

// The returned text belongs to the table. It is valid until another load replaces that key or the
// table is destroyed.
const char *tavro_config_table_lookup(GHashTable *table, const char *key)
{
    if (!table || !key || g_hash_table_size(table) == 0)
        return NULL;
    return static_cast<const char *>(g_hash_table_lookup(table, key));
}
