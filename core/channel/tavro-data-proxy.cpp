/* Data-proxy connection records and their keys. */
#include "tavro-data-proxy.h"

// Builds the text keys that find a relayed connection in its session's table, allocates and
// releases the records, and holds one process-wide pointer to the proxy service's operations.
// Nothing here takes a lock, so that stays with the callers.
static const TavroDataProxyOps *proxy_ops; /* set once at start-up */

void tavro_data_proxy_set_ops(const TavroDataProxyOps *ops)
{
    proxy_ops = ops;
}

const TavroDataProxyOps *tavro_data_proxy_get_ops(void)
{
    return proxy_ops;
}

char *tavro_data_proxy_make_key(guint32 connection_id, guint32 source_port, guint32 address, guint32 port,
                                guint32 protocol)
{
    // Ids print as signed numbers, so those from 2147483648 up come out negative but stay
    // distinct. UDP id 7, source port 5000, address 167772161 and port 53 give
    // "7_5000_167772161:53".
    if (protocol == TAVRO_PROXY_PROTOCOL_TCP)
        return g_strdup_printf("%d", static_cast<int>(connection_id));
    if (protocol == TAVRO_PROXY_PROTOCOL_UDP)
        return g_strdup_printf("%d_%d_%d:%d", static_cast<int>(connection_id), static_cast<int>(source_port),
                               static_cast<int>(address), static_cast<int>(port));
    g_warning("[data-proyx] unknow protocol: %d", static_cast<int>(protocol));
    return NULL;
}

TavroDataProxyConn *tavro_data_proxy_conn_new(void)
{
    return g_new0(TavroDataProxyConn, 1);
}

static void drain(TavroDataProxyConn *conn)
{
    if (!conn->send_queue)
        return;
    while (GBytes *item = static_cast<GBytes *>(g_queue_pop_head(conn->send_queue)))
        g_bytes_unref(item);
}

void tavro_data_proxy_conn_free(TavroDataProxyConn *conn)
{
    if (!conn)
        return;
    drain(conn);
    if (conn->send_queue)
        g_queue_free(conn->send_queue);
    // State without a service_free is left alone, as its owner keeps it.
    if (conn->service && conn->service_free)
        conn->service_free(conn->service);
    g_free(conn->key);
    g_free(conn);
}

void tavro_data_proxy_table_free(GHashTable *table)
{
    if (!table)
        return;
    GHashTableIter it;
    gpointer value = NULL;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, NULL, &value)) {
        // Drained here because the table may have no value destructor.
        drain(static_cast<TavroDataProxyConn *>(value));
        g_hash_table_iter_remove(&it);
    }
    g_hash_table_unref(table);
}
