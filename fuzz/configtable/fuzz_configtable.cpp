/* The custom configuration table of a connection, built from the "run"
 * arguments' "clientStrategy"/"customSettings" (a JSON text inside JSON,
 * with per-device filters) and from the local settings file.
 *
 * Input: the JSON text of the "run" arguments, then optionally a NUL byte
 * and the text of the settings file. Every value the table then holds must
 * be a valid NUL-terminated text found under a key of the defaults. */
#include <glib.h>
#include <glib/gstdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <cjson/cJSON.h>

#include "tavro-config-table.h"

namespace {

char *g_dir;
char *g_ini_path;

void remove_dir()
{
    g_unlink(g_ini_path);
    g_rmdir(g_dir);
}

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    /* Nothing of the fuzzer reaches the user's own settings. */
    g_dir = g_dir_make_tmp("tavro-fuzz-config-XXXXXX", NULL);
    if (!g_dir)
        abort();
    g_setenv("XDG_CONFIG_HOME", g_dir, TRUE);
    g_ini_path = g_build_filename(g_dir, "config.ini", NULL);
    atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(memchr(text, 0, size));
    const std::string json(text, nul ? static_cast<size_t>(nul - text) : size);
    g_unlink(g_ini_path);
    if (nul && !g_file_set_contents(g_ini_path, nul + 1, static_cast<gssize>(text + size - nul - 1), NULL))
        abort();

    cJSON *run = cJSON_Parse(json.c_str());
    GHashTable *table = NULL;
    tavro_config_table_load_layers(&table, run, g_ini_path);
    if (table) {
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, table);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            if (tavro_config_table_lookup(table, static_cast<const char *>(key)) != value)
                abort();
            (void)strlen(static_cast<const char *>(value));
        }
        g_hash_table_destroy(table);
    }
    cJSON_Delete(run);
    return 0;
}
