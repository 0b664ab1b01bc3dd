/* The keyboard's rows of the guest router: the agent asks for the lock
 * keys to be synchronised, or for the local state of its lock keys. */
#include <cjson/cJSON.h>

#include "tavro-guest-routes.h"
#include "tavro-guest.h"
#include "tavro-input-glue.h"
#include "tavro-platform-linux.h"

namespace {

void sync_lock_keys(const TavroAgentMessage &message)
{
    sync_keyboard_lock_modifiers(message.context);
}

// Answers in place: each entry's state is overwritten with the local one, the type becomes 114,
// and the same tree is printed and sent back. The router still owns and deletes the tree.
void key_states(TavroContext *context, cJSON *json)
{
    // A missing "data" or "keyStates" gives NULL, over which the loop makes no pass; the message
    // is still sent back.
    const cJSON *states = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "data"), "keyStates");
    const cJSON *entry = NULL;
    cJSON_ArrayForEach(entry, states)
    {
        const cJSON *scan = cJSON_GetObjectItemCaseSensitive(entry, "scanCode");
        const cJSON *state = cJSON_GetObjectItemCaseSensitive(entry, "state");
        // An entry without "state" is skipped because the replacement below needs an existing
        // item.
        if (!cJSON_IsNumber(scan) || !state)
            continue;
        g_info("[tavro] tavro_agent_key_state scanCode = %d, state = %d", scan->valueint, tavro_agent_json_int(entry, "state", 0));
        int local = tavro_platform_get_lock_key_state(scan->valueint);
        g_info("[tavro] tavro_client_key_state scanCode = %d, state = %d", scan->valueint, local);
        // Replaces a child of the entry, not the entry itself, so the walk over the array stays
        // valid.
        cJSON_ReplaceItemInObjectCaseSensitive(const_cast<cJSON *>(entry), "state", cJSON_CreateNumber(local));
    }
    if (cJSON_GetObjectItemCaseSensitive(json, "type"))
        cJSON_ReplaceItemInObjectCaseSensitive(json, "type", cJSON_CreateNumber(114));
    char *text = cJSON_PrintUnformatted(json);
    g_info("[tavro] tavro_platform_sync_key_state, ret = %s", text ? text : "");
    if (text)
        tavro_send_agent_msg_filter(context, text);
    cJSON_free(text);
}

void key_states_route(const TavroAgentMessage &message)
{
    key_states(message.context, message.json);
}

// Type 20 gets no reply from its handler, while 113 is answered with a message of type 114.
constexpr TavroAgentRoute kAgentRoutes[] = {
    {20, sync_lock_keys, TavroRouteThread::InPlace},
    {113, key_states_route, TavroRouteThread::InPlace},
};

} // namespace

void tavro_input_routes_register(TavroContext *context)
{
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}
