/* Custom messages between the client and the guest agent: the router of
 * the received types (tavro-guest-routes.h) with the guest's own rows, the
 * role filter of every custom message to the agent, the
 * client's own messages (mouse mode, network delay, key states, log
 * levels, diagnosis) and the popups for the front end. */
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-guest-priv.h"
#include "tavro-guest.h"
#include "tavro-main-channel.h"
#include "tavro-session.h"

namespace {

/* Per-context guest state; fields behind mu unless atomic. */
struct GuestState {
    std::mutex mu;
    std::string mouse_cfg; /* mu */
    // Separates "nothing stored yet" from a stored text, so that the getter can answer NULL.
    bool has_mouse_cfg = false; /* mu */
    // The atomics are read and written without mu; each stands alone, so no two of them need to
    // change together.
    std::atomic<int> mouse_mode{0};
    std::atomic<int> agent_version{0};
    std::atomic<int> appmode_vprinter{0};
    // 1.0 stands for 100 percent and holds until the guest reports its dpi.
    std::atomic<double> display_scale{1.0};
};

constexpr const char *kStateKey = "tavro-guest-state";

// Returns the state of a context, making it on first use, so the result is never NULL. The context
// must not be NULL. The pointer stays good as long as the context lives, since the state is
// attached to the object.
GuestState *state_of(TavroContext *context)
{
    static std::mutex create_lock;
    // Lookup and creation have to be one step. Otherwise two threads could both find nothing, and
    // the second one's state would replace and delete the one the first is already using.
    std::lock_guard<std::mutex> lock(create_lock);
    auto *state = static_cast<GuestState *>(g_object_get_data(G_OBJECT(context), kStateKey));
    if (!state) {
        state = new GuestState;
        // The destroy function ties the state's life to the context: GObject calls it when the
        // context is finalized, so nobody else may delete the state.
        g_object_set_data_full(G_OBJECT(context), kStateKey, state,
                               [](gpointer p) { delete static_cast<GuestState *>(p); });
    }
    return state;
}

// Reads the pointer atomically and takes no reference, so callers must not unref the result and
// must expect NULL.
TavroChannel *main_of(TavroContext *context)
{
    return TAVRO_CHANNEL(g_atomic_pointer_get(&context->main_channel));
}

} // namespace

int tavro_guest_sharing_role(TavroContext *context)
{
    TavroSession *session = tavro_context_ref_session(context);
    // Without a session the role is -1, which the message filter treats like the restricted role
    // 2.
    if (!session)
        return -1;
    int role = tavro_session_get_screen_sharing_role(session);
    g_object_unref(session);
    return role;
}

int tavro_agent_json_int(const cJSON *object, const char *key, int fallback)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valueint : fallback;
}

// The text belongs to the JSON tree and dies with it; copy it if it is needed after cJSON_Delete.
const char *tavro_agent_json_text(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

namespace {

// The message has no effect. Its row still claims type 22, so a later row for the same type is
// refused.
void ignore_on_off(const TavroAgentMessage &message)
{
    (void)tavro_agent_json_int(message.data, "onOff", 0);
}

void display_scale(const TavroAgentMessage &message)
{
    if (const cJSON *dpi = cJSON_GetObjectItemCaseSensitive(message.data, "dpi_current"); cJSON_IsNumber(dpi)) {
        // The guest sends a percentage: 150 becomes a scale of 1.5. A missing or non-numeric value
        // keeps the previous scale.
        state_of(message.context)->display_scale = dpi->valuedouble / 100.0;
        g_info("vm dpi_current change to %f", dpi->valuedouble / 100.0);
    }
}

void raw_input(const TavroAgentMessage &message)
{
    if (const cJSON *enable = cJSON_GetObjectItemCaseSensitive(message.data, "enable"); cJSON_IsNumber(enable)) {
        tavro_context_set_raw_input(message.context, enable->valueint != 0);
        g_info("[linuxmouse] g_b_send_rawinput  = %d", enable->valueint);
    }
}

constexpr TavroAgentRoute kAgentRoutes[] = {
    {22, ignore_on_off, TavroRouteThread::InPlace},
    {23, display_scale, TavroRouteThread::InPlace},
    {29, raw_input, TavroRouteThread::InPlace},
};

/* Inserts a front-end text as a JSON value: only when it is JSON. */
cJSON *parse_value(const char *text, const char *what)
{
    // Parsing before embedding keeps malformed text from breaking the message around it. The
    // caller owns the returned value; NULL text is reported in the same way as bad JSON.
    cJSON *value = text ? cJSON_Parse(text) : NULL;
    if (!value)
        g_warning("[send2agent] %s is not JSON, not sent", what);
    return value;
}

} // namespace

int tavro_guest_get_agent_version(TavroContext *context)
{
    // The getters accept a NULL context and answer with the same default as a fresh state; the
    // setters below need a real context.
    return context ? state_of(context)->agent_version.load() : 0;
}

double tavro_guest_get_display_scale(TavroContext *context)
{
    return context ? state_of(context)->display_scale.load() : 1.0;
}

gboolean tavro_guest_appmode_vprinter(TavroContext *context)
{
    return context && state_of(context)->appmode_vprinter.load();
}

void tavro_guest_set_agent_version(TavroContext *context, int version)
{
    state_of(context)->agent_version = version;
}

void tavro_guest_set_appmode_vprinter(TavroContext *context, gboolean on)
{
    state_of(context)->appmode_vprinter = on ? 1 : 0;
}

void tavro_guest_set_mouse_mode(TavroContext *context, int mode)
{
    state_of(context)->mouse_mode = mode;
}

void tavro_guest_routes_register(TavroContext *context)
{
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}

char *tavro_guest_dup_mouse_mode_cfg(TavroContext *context)
{
    if (!context)
        return NULL;
    GuestState *st = state_of(context);
    std::lock_guard<std::mutex> lock(st->mu);
    // Returns a copy, because the stored string may be replaced as soon as the lock is released.
    // The caller frees it with g_free.
    return st->has_mouse_cfg ? g_strdup(st->mouse_cfg.c_str()) : NULL;
}

bool tavro_send_agent_msg_filter(TavroContext *context, const char *text)
{
    if (!context || !text)
        return false;
    TavroChannel *main = main_of(context);
    if (!main)
        return false;
    int role = tavro_guest_sharing_role(context);
    // Only a negative role or role 2 is restricted, and only then is the text parsed. Other roles
    // pass the text on unread, whether or not it is JSON.
    if (role < 0 || role == 2) {
        cJSON *json = cJSON_Parse(text);
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(json, "type");
        // The number is taken out before the tree is deleted. Text that is not JSON or has no
        // numeric type becomes -1, which is not on the list below and is therefore filtered.
        int t = cJSON_IsNumber(type) ? type->valueint : -1;
        cJSON_Delete(json);
        if (t != 10 && t != 13 && t != 126) {
            g_info("%s: C2A custom msg %d filtered for screenViewer!", "tavro_send_agent_msg_filter", t);
            return false;
        }
    }
    return tavro_main_send_custom_data(main, text);
}

void tavro_vdagent_custom_msg_handle(TavroContext *context, const char *text)
{
    if (!context || !text)
        return;
    cJSON *json = cJSON_Parse(text);
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(json, "type");
    if (!cJSON_IsNumber(type)) {
        cJSON_Delete(json);
        return;
    }
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
    // A type without a route is dropped silently. The handler only borrows json and data, which
    // are deleted right after it returns, and data is NULL when the message has none.
    if (const TavroAgentRoute *route = tavro_guest_agent_route(context, type->valueint))
        route->handler({context, type->valueint, json, data});
    cJSON_Delete(json);
}

// Takes ownership of json and deletes it on every path, so callers must not touch it afterwards.
// The result is false when printing fails, the filter refuses the message or the channel does not
// send it.
bool tavro_send_agent_json(TavroContext *context, cJSON *json, const char *log_prefix)
{
    char *text = json ? cJSON_PrintUnformatted(json) : NULL;
    // Logged ahead of the filter, so this line does not prove that the message went out.
    if (text && log_prefix)
        g_info("%s%s", log_prefix, text);
    bool sent = text && tavro_send_agent_msg_filter(context, text);
    cJSON_free(text);
    cJSON_Delete(json);
    return sent;
}

void tavro_send_agent_text(TavroContext *context, const char *text)
{
    g_return_if_fail(context != NULL && text != NULL);
    if (TavroChannel *main = main_of(context))
        tavro_main_send_agent_text(main, text);
}

void tavro_send_server_custom(TavroContext *context, const char *text)
{
    g_return_if_fail(context != NULL && text != NULL);
    // The length leaves out the terminating zero.
    if (TavroChannel *main = main_of(context))
        tavro_main_channel_send_client2server_custom(main, text, static_cast<guint32>(strlen(text)));
}

void main_send_net_delay_to_agent(TavroChannel *channel, int delay)
{
    if (!TAVRO_IS_MAIN_CHANNEL(channel)) {
        g_info("main_send_net_delay_to_agent: error not main channel");
        return;
    }
    g_autofree char *text = g_strdup_printf("{\"type\":28,\"data\":{\"net_delay\":%d}}", delay);
    tavro_main_send_custom_data(channel, text);
}

void tavro_set_agent_mouse_mode_cfg(TavroContext *context, const char *text)
{
    g_info("%s: %s", "tavro_set_agent_mouse_mode_cfg", text ? text : "");
    if (!context || !text || !*text)
        return;
    // The text is checked before it is stored, so the getter only ever hands out valid JSON.
    cJSON *value = parse_value(text, "fpg_cfg");
    if (!value)
        return;
    GuestState *st = state_of(context);
    {
        // The block ends the lock before the message is sent. The text stays stored even if
        // sending fails.
        std::lock_guard<std::mutex> lock(st->mu);
        st->mouse_cfg = text;
        st->has_mouse_cfg = true;
    }
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 27);
    // The value now belongs to json, which the send call deletes, so it needs no separate cleanup.
    // The message reads {"type":27,"data":{"fpg_cfg":...}}.
    cJSON_AddItemToObject(cJSON_AddObjectToObject(json, "data"), "fpg_cfg", value);
    tavro_send_agent_json(context, json, "[send2agent] ");
}

int tavro_get_mouse_mode(TavroContext *context)
{
    return context ? state_of(context)->mouse_mode.load() : 0;
}

void tavro_change_server_agent_log_level(TavroContext *context, int level)
{
    // Translates the caller's level by index: 0 gives 4, 1 gives 2 and 3 gives 0. The range check
    // below must stay ahead of the lookup.
    static const int kLevels[] = {4, 2, 3, 0, 5};
    if (!context || level < 0 || level > 4) {
        g_info("%p tavro_change_server_agent_log_level(0<=level<=4): %d error, return", context, level);
        return;
    }
    int l = kLevels[level];
    g_autofree char *text = g_strdup_printf("{\"type\":6,\"data\":{\"change_log_level\":[{\"module\":\"tavro-server\","
                                            "\"log_level\":%d},{\"module\":\"tavro-agent\",\"log_level\":%d}]}}",
                                            l, l);
    tavro_send_server_custom(context, text);
}

void tavro_send_popup_notice(TavroContext *context, int id, int show, const char *title, const char *message,
                             int duration)
{
    if (!context)
        return;
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 37);
    cJSON *data = cJSON_AddObjectToObject(json, "data");
    // Inside the outer type 37, this inner type tells a notice (0) from a dialog (1).
    cJSON_AddNumberToObject(data, "type", 0);
    cJSON_AddNumberToObject(data, "id", id);
    cJSON_AddNumberToObject(data, "show", show);
    cJSON_AddNumberToObject(data, "showclose", 1);
    // NULL becomes an empty string, so the key is always present; cJSON would add nothing for a
    // NULL string.
    cJSON_AddStringToObject(data, "title", title ? title : "");
    cJSON_AddStringToObject(data, "msg", message ? message : "");
    // Zero or a negative duration leaves the key out altogether.
    if (duration > 0)
        cJSON_AddNumberToObject(data, "duration", duration);
    char *text = cJSON_Print(json);
    // The text is freed right after this call, so a receiver cannot hold on to the pointer.
    tavro_notify_vdagent_data(context, text);
    cJSON_free(text);
    cJSON_Delete(json);
}

void tavro_send_popup_dialog(TavroContext *context, const char *title, const char *message, const char *button)
{
    if (!context)
        return;
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 37);
    cJSON *data = cJSON_AddObjectToObject(json, "data");
    cJSON_AddNumberToObject(data, "type", 1);
    cJSON_AddStringToObject(data, "title", title ? title : "");
    cJSON_AddStringToObject(data, "msg", message ? message : "");
    // Unlike the title and the message, a NULL button leaves its key out.
    if (button)
        cJSON_AddStringToObject(data, "button", button);
    char *text = cJSON_Print(json);
    tavro_notify_vdagent_data(context, text);
    cJSON_free(text);
    cJSON_Delete(json);
}
