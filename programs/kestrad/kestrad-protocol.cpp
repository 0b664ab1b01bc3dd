/*
 * Turns a client's JSON text into calls on the watch table, choosing the handler by the numeric
 * type. A register must carry the right magic and is never answered; a heartbeat is answered only
 * if the table accepts its pid. Ignored input gives the same empty text as a register that worked.
 * The parsed tree is owned by one smart pointer for the whole call, and the handlers only borrow
 * from it.
 */
#include "kestrad-protocol.h"

#include <cjson/cJSON.h>
#include <libwebsockets.h>

#include <cstring>
#include <memory>

namespace {

struct JsonDeleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

std::string json_text(const cJSON *json)
{
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text ? text : "";
    cJSON_free(text);
    return out;
}

// Gives NULL for a missing field; cJSON's type tests take NULL as false, so callers may test the
// result directly.
const cJSON *field(const cJSON *root, const char *name)
{
    return cJSON_GetObjectItemCaseSensitive(root, name);
}

void handle_register(WatchTable &table, const cJSON *root, const char *magic)
{
    const cJSON *m = field(root, "magic");
    const cJSON *pid = field(root, "pid");
    const cJSON *timeout = field(root, "timeout");
    if (!m || !pid || !timeout)
        return;
    // The type test comes first because valuestring is set only for strings.
    if (!cJSON_IsString(m) || strcmp(m->valuestring, magic) != 0) {
        std::string shown = cJSON_IsString(m) ? m->valuestring : json_text(m);
        lwsl_warn("kestrad magic error when init: %s\n", shown.c_str());
        return;
    }
    if (!cJSON_IsNumber(pid) || !cJSON_IsNumber(timeout))
        return;
    // valueint is cut to the int range: 2.9 becomes 2 and 1e12 becomes INT_MAX.
    table.insert(pid->valueint, timeout->valueint);
}

std::string handle_heartbeat(WatchTable &table, const cJSON *root)
{
    const cJSON *pid = field(root, "pid");
    if (!cJSON_IsNumber(pid) || !table.heartbeat(pid->valueint))
        return {};
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddNumberToObject(reply.get(), "type", KESTRAD_MSG_HEARTBEAT_REPLY);
    // Relies on a successful heartbeat() meaning that the pid is in the table, so lookup() is not
    // tested for NULL.
    cJSON_AddNumberToObject(reply.get(), "pid", table.lookup(pid->valueint)->pid);
    return json_text(reply.get());
}

} // namespace

std::string kestrad_handle_message(WatchTable &table, const char *text, const char *magic)
{
    JsonPtr root(cJSON_Parse(text));
    if (!root || !cJSON_IsObject(root.get()))
        return {};
    const cJSON *type = field(root.get(), "type");
    if (!cJSON_IsNumber(type))
        return {};
    switch (type->valueint) {
    case KESTRAD_MSG_REGISTER:
        handle_register(table, root.get(), magic);
        return {};
    case KESTRAD_MSG_HEARTBEAT:
        return handle_heartbeat(table, root.get());
    default:
        return {};
    }
}
