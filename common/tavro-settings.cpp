#include "tavro-settings.h"

namespace {

GMutex g_lock;
GHashTable *g_table; /* name (interned) -> value (interned); guarded by g_lock */

GHashTable *table_locked()
{
    if (!g_table)
        g_table = g_hash_table_new(g_str_hash, g_str_equal);
    return g_table;
}

} // namespace

void tavro_setting_set(const char *name, const char *value, gboolean overwrite)
{
    g_return_if_fail(name != NULL);
    g_mutex_lock(&g_lock);
    GHashTable *table = table_locked();
    gboolean exists = g_hash_table_contains(table, name) || g_getenv(name) != NULL;
    if (value == NULL)
        g_hash_table_remove(table, name);
    else if (overwrite || !exists)
        /* Interned texts are never freed, so a reader's pointer outlives any
         * later change of the value. */
        g_hash_table_insert(table, const_cast<char *>(g_intern_string(name)),
                            const_cast<char *>(g_intern_string(value)));
    g_mutex_unlock(&g_lock);
}

const char *tavro_setting_get(const char *name)
{
    g_return_val_if_fail(name != NULL, NULL);
    g_mutex_lock(&g_lock);
    gpointer value = NULL;
    gboolean found = g_table && g_hash_table_lookup_extended(g_table, name, NULL, &value);
    g_mutex_unlock(&g_lock);
    return found ? static_cast<const char *>(value) : g_getenv(name);
}
