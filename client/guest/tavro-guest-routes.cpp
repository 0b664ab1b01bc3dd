/* The per-context route tables of the guest router. */
#include <map>
#include <mutex>

#include "tavro-context.h"
#include "tavro-guest-priv.h"

namespace {

// Two maps, since the two kinds of message number their types separately and with different key
// types. Rows are copied in, so the arrays passed by a feature need not outlive the call.
struct RouteTables {
    std::map<guint32, TavroDataRoute> data;
    std::map<int, TavroAgentRoute> agent;
};

constexpr const char *kRoutesKey = "tavro-guest-routes";

/* Made on the first add, while the context is being made; read-only after. */
RouteTables *tables_of(TavroContext *context, bool create)
{
    static std::mutex create_lock;
    std::lock_guard<std::mutex> lock(create_lock);
    auto *tables = static_cast<RouteTables *>(g_object_get_data(G_OBJECT(context), kRoutesKey));
    // With create false, a context that has no tables yet gives NULL and stays unchanged.
    if (!tables && create) {
        tables = new RouteTables;
        // The context owns the tables and deletes them when it is finalized.
        g_object_set_data_full(G_OBJECT(context), kRoutesKey, tables,
                               [](gpointer p) { delete static_cast<RouteTables *>(p); });
    }
    return tables;
}

template <typename Key, typename Row>
void add_rows(std::map<Key, Row> &table, const Row *rows, size_t count, const char *what)
{
    for (size_t i = 0; i < count; i++) {
        // emplace does not overwrite: the first row of a type wins, a duplicate is only logged,
        // and the remaining rows are still added.
        if (!table.emplace(rows[i].type, rows[i]).second)
            g_warning("[tavro] %s type %lld has a route already, second one refused", what,
                      static_cast<long long>(rows[i].type));
    }
}

template <typename Key, typename Row>
const Row *find_row(const std::map<Key, Row> &table, Key type)
{
    auto it = table.find(type);
    // The pointer leads into the map itself; std::map does not move its nodes, so it lasts as long
    // as the tables.
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

bool tavro_data_message_fits(const TavroDataMessage &message, guint64 need)
{
    // An exact fit passes: with a need of 12, a size of 12 is accepted and 8 is dropped. The
    // 64-bit need lets a caller pass a computed size beyond 32 bits without it wrapping.
    if (message.size >= need)
        return true;
    g_warning("data type %u of %u bytes is shorter than its %llu-byte fixed part, dropped", message.type,
              message.size, static_cast<unsigned long long>(need));
    return false;
}

void tavro_guest_add_data_routes(TavroContext *context, const TavroDataRoute *routes, size_t count)
{
    g_return_if_fail(context != NULL);
    add_rows(tables_of(context, true)->data, routes, count, "data message");
}

void tavro_guest_add_agent_routes(TavroContext *context, const TavroAgentRoute *routes, size_t count)
{
    g_return_if_fail(context != NULL);
    add_rows(tables_of(context, true)->agent, routes, count, "agent message");
}

const TavroDataRoute *tavro_guest_data_route(TavroContext *context, guint32 type)
{
    // A lookup never creates tables, so a context without routes answers nullptr, just as for an
    // unknown type.
    RouteTables *tables = tables_of(context, false);
    return tables ? find_row(tables->data, type) : nullptr;
}

const TavroAgentRoute *tavro_guest_agent_route(TavroContext *context, int type)
{
    RouteTables *tables = tables_of(context, false);
    return tables ? find_row(tables->agent, type) : nullptr;
}
