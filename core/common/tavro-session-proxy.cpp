/* The session's data-proxy table and its connection ids. */
#include "tavro-data-proxy.h"
#include "tavro-session-priv.h"
#include "tavro-session.h"

#define GET_PRIV(s) tavro_session_get_priv(s)

// The table owns its keys and records: removing an entry frees both through the two destroy
// functions given here.
void tavro_session_proxy_init(TavroSessionPrivate *priv)
{
    g_mutex_init(&priv->proxy_lock);
    priv->proxy_table =
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(tavro_data_proxy_conn_free));
    priv->proxy_id = 1;
}

// The mutex goes last and must not be held by then, since clearing a locked GMutex is undefined.
void tavro_session_proxy_free(TavroSessionPrivate *priv)
{
    tavro_data_proxy_table_free(priv->proxy_table);
    priv->proxy_table = NULL;
    g_mutex_clear(&priv->proxy_lock);
}

// The table is borrowed, and NULL once tavro_session_proxy_free has run.
GHashTable *tavro_session_get_proxy_table(TavroSession *session)
{
    if (!session)
        return NULL;
    return GET_PRIV(session)->proxy_table;
}

void tavro_session_proxy_lock(TavroSession *session)
{
    g_mutex_lock(&GET_PRIV(session)->proxy_lock);
}

void tavro_session_proxy_unlock(TavroSession *session)
{
    g_mutex_unlock(&GET_PRIV(session)->proxy_lock);
}

// Makes sure one more record fits, dropping at most one finished record. It takes no lock itself,
// so the caller must hold proxy_lock.
gboolean tavro_session_proxy_make_room(TavroSession *session, guint32 connection_id)
{
    TavroSessionPrivate *priv = session ? GET_PRIV(session) : NULL;
    if (!priv || !priv->proxy_table)
        return FALSE;
    const guint size = g_hash_table_size(priv->proxy_table);
    if (size < TAVRO_PROXY_MAX_RECORDS) {
        // Re-arms the refusal warning only below three quarters of the cap, so a count hovering at
        // the cap does not log each time.
        if (size < TAVRO_PROXY_MAX_RECORDS / 4 * 3)
            priv->proxy_full_logged = FALSE;
        return TRUE;
    }
    GHashTableIter it;
    gpointer key = NULL, value = NULL, oldest = NULL;
    gint64 oldest_time = G_MAXINT64;
    g_hash_table_iter_init(&it, priv->proxy_table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto *conn = static_cast<TavroDataProxyConn *>(value);
        const gboolean over =
            conn->state == TAVRO_PROXY_STATE_CLOSED || conn->state == TAVRO_PROXY_STATE_CONNECT_FAILED;
        // Only a finished record that nobody is using may go, and the one that stopped earliest is
        // chosen.
        if (over && conn->busy == 0 && conn->stop_time_ms < oldest_time) {
            oldest = key;
            oldest_time = conn->stop_time_ms;
        }
    }
    if (oldest) {
        // Removal waits until the scan is over, because changing the table invalidates its
        // iterator.
        g_hash_table_remove(priv->proxy_table, oldest);
        return TRUE;
    }
    if (!priv->proxy_full_logged)
        g_warning("[data-proxy] %u connections in use, the most a session may hold: connection_id %u refused", size,
                  connection_id);
    priv->proxy_full_logged = TRUE;
    return FALSE;
}

int tavro_session_new_proxy_id(TavroSession *session)
{
    if (!session) {
        g_warning("session is NULL");
        return -1;
    }
    TavroSessionPrivate *priv = GET_PRIV(session);
    int old = g_atomic_int_get(&priv->proxy_id);
    int next;
    do {
        // Steps to the next odd number: from the initial 1 come 3, 5, 7, returned as 80003, 80005,
        // 80007. A failed exchange reloads old, so concurrent callers get different ids.
        next = old + ((old & 1) ? 2 : 3);
    } while (!g_atomic_int_compare_and_exchange_full(&priv->proxy_id, old, next, &old));
    return next + 80000;
}

// The record still belongs to the table; hold proxy_lock while using it, or an eviction may free
// it.
gpointer tavro_session_proxy_table_lookup(TavroSession *session, const char *key)
{
    GHashTable *table = tavro_session_get_proxy_table(session);
    if (!table || !key)
        return NULL;
    return g_hash_table_lookup(table, key);
}

gpointer tavro_session_proxy_table_find(TavroSession *session, guint32 connection_id, guint32 source_port,
                                        guint32 address, guint32 port, guint32 protocol)
{
    // A temporary key is enough, as the table compares key text and not pointers.
    g_autofree char *key = tavro_data_proxy_make_key(connection_id, source_port, address, port, protocol);
    return tavro_session_proxy_table_lookup(session, key);
}
