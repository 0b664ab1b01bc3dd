#include "tavro-settings.h"

namespace {

GMutex g_lock;
GHashTable *g_table; /* name -> value, both from g_texts; guarded by g_lock */
GHashTable *g_texts; /* every text ever stored; never freed; guarded by g_lock */

GHashTable *table_locked()
{
    if (!g_table) {
        g_table = g_hash_table_new(g_str_hash, g_str_equal);
        g_texts = g_hash_table_new(g_str_hash, g_str_equal);
    }
    return g_table;
}

/* A copy of text that lives as long as the process, shared between equal
 * texts, so a reader's pointer outlives any later change of the value. */
char *keep_text_locked(const char *text)
{
    auto *kept = static_cast<char *>(g_hash_table_lookup(g_texts, text));
    if (!kept) {
        kept = g_strdup(text);
        g_hash_table_add(g_texts, kept);
    }
    return kept;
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
        g_hash_table_insert(table, keep_text_locked(name), keep_text_locked(value));
    g_mutex_unlock(&g_lock);
}

namespace {

const char *stored_value(const char *name, gboolean *found)
{
    g_mutex_lock(&g_lock);
    gpointer value = NULL;
    *found = g_table && g_hash_table_lookup_extended(g_table, name, NULL, &value);
    g_mutex_unlock(&g_lock);
    return static_cast<const char *>(value);
}

} // namespace

const char *tavro_setting_get(const char *name)
{
    g_return_val_if_fail(name != NULL, NULL);
    gboolean found = FALSE;
    const char *value = stored_value(name, &found);
    return found ? value : g_getenv(name);
}

const char *tavro_setting_get_stored(const char *name)
{
    g_return_val_if_fail(name != NULL, NULL);
    gboolean found = FALSE;
    return stored_value(name, &found);
}
