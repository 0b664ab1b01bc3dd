/* Custom messages between the client and the guest agent: the received
 * type table, the role filter of every custom message to the agent, the
 * client's own messages (mouse mode, network delay, key states, log
 * levels, diagnosis) and the popups for the front end. */
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-input-glue.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-cloud-printer.h"
#include "tavro-camera-glue.h"
#include "tavro-samba.h"
#include "tavro-vprinter.h"
#include "tavro-usb-manager.h"
#include "tavro-platform-linux.h"
#include "tavro-session.h"

namespace {

/* Per-context guest state; fields behind mu unless atomic. */
struct GuestState {
    std::mutex mu;
    std::string mouse_cfg; /* mu */
    bool has_mouse_cfg = false; /* mu */
    std::atomic<int> mouse_mode{0};
    std::atomic<int> agent_version{0};
    std::atomic<int> appmode_vprinter{0};
    std::atomic<double> display_scale{1.0};
};

constexpr const char *kStateKey = "tavro-guest-state";

GuestState *state_of(TavroContext *context)
{
    static std::mutex create_lock;
    std::lock_guard<std::mutex> lock(create_lock);
    auto *state = static_cast<GuestState *>(g_object_get_data(G_OBJECT(context), kStateKey));
    if (!state) {
        state = new GuestState;
        g_object_set_data_full(G_OBJECT(context), kStateKey, state,
                               [](gpointer p) { delete static_cast<GuestState *>(p); });
    }
    return state;
}

TavroChannel *main_of(TavroContext *context)
{
    return TAVRO_CHANNEL(g_atomic_pointer_get(&context->main_channel));
}

/* The session's screen-sharing role, or -1 without a session. */
int role_of(TavroContext *context)
{
    TavroSession *session = tavro_context_ref_session(context);
    if (!session)
        return -1;
    int role = tavro_session_get_screen_sharing_role(session);
    g_object_unref(session);
    return role;
}

int json_int(const cJSON *object, const char *key, int fallback)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valueint : fallback;
}

const char *json_text(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

void agent_setup_info(TavroContext *context, const cJSON *data)
{
    GuestState *st = state_of(context);
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(data, "version");
    if (cJSON_IsNumber(version)) {
        int v = version->valueint;
        st->agent_version = v;
        g_info("agent version %d", v);
        if (tavro_file_redirect_enabled(context)) {
            if (v < 101200000) {
                g_info("agent not supported");
                return;
            }
            if (v < 101240001)
                tavro_file_redirect_open(context);
        }
        if ((v >= 102000001 && v <= 102009999) || cJSON_GetObjectItemCaseSensitive(data, "enableUSBBind")) {
            g_info("[USB] agent support USB device bind");
            if (TavroChannel *main = main_of(context))
                tavro_main_request_device_bind(main);
        } else {
            g_info("[USB] agent disable USB device bind");
            tavro_usb_controller_set_use_usb_port_lock(context, 0);
        }
        if (role_of(context) != 2) {
            const cJSON *adjust = cJSON_GetObjectItemCaseSensitive(data, "cameraAdjust");
            char *item = adjust ? cJSON_PrintUnformatted(adjust) : NULL;
            tavro_camera_send_info_to_agent(context, item);
            cJSON_free(item);
        }
    }
    if (cJSON_GetObjectItemCaseSensitive(data, "readBufferSize")) {
        g_info("samba support larger read buffer");
        tavro_samba_set_large_read_buffer(1);
    }
    st->appmode_vprinter = 0;
    if (json_int(data, "enableAppmodeVprinter", 0) == 1 && tavro_platform_vprinter_supported(context)) {
        const char *text = context->vapp_mode
                               ? "{\"type\":50,\"data\":{\"on\":1,\"compress\":0,\"set_default\":1,\"appMode\":1}}"
                               : "{\"type\":50,\"data\":{\"on\":1,\"compress\":0,\"set_default\":1}}";
        tavro_send_agent_msg_filter(context, text);
        st->appmode_vprinter = 1;
        g_info("agent appmode vprinter supported");
    } else {
        g_info("agent appmode vprinter unsupported");
    }
    if (TavroChannel *main = main_of(context))
        tavro_main_send_display_setting_to_agent(main, static_cast<guint32>(st->agent_version.load()));
    if (context->device_strategy)
        tavro_send_mouse_redir_config_to_agent(context);
}

void key_states(TavroContext *context, cJSON *json)
{
    const cJSON *states = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "data"), "keyStates");
    const cJSON *entry = NULL;
    cJSON_ArrayForEach(entry, states)
    {
        const cJSON *scan = cJSON_GetObjectItemCaseSensitive(entry, "scanCode");
        const cJSON *state = cJSON_GetObjectItemCaseSensitive(entry, "state");
        if (!cJSON_IsNumber(scan) || !state)
            continue;
        g_info("[tavro] tavro_agent_key_state scanCode = %d, state = %d", scan->valueint, json_int(entry, "state", 0));
        int local = tavro_platform_get_lock_key_state(scan->valueint);
        g_info("[tavro] tavro_client_key_state scanCode = %d, state = %d", scan->valueint, local);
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

void camera_control(TavroContext *context, const cJSON *json)
{
    const char *account = json_text(json, "user_account");
    if (!account) {
        g_info("[tavro] msg from old no share screen func agent, do cmd");
    } else {
        TavroSession *session = tavro_context_ref_session(context);
        gboolean mine = session && tavro_session_user_account_match(session, account);
        if (session)
            g_object_unref(session);
        if (!mine)
            return;
    }
    const char *keys[] = {"vid", "pid", "value_type", "devicename", "value"};
    for (const char *k : keys)
        if (!cJSON_GetObjectItemCaseSensitive(json, k))
            return;
    video_device_set_camera_control(context, json_int(json, "vid", 0), json_int(json, "pid", 0),
                                    json_int(json, "value_type", 0), json_int(json, "value", 0));
}

void camera_info_request(TavroContext *context, const cJSON *json)
{
    g_info("cameraAdjust = %d", 1);
    const char *account = json_text(cJSON_GetObjectItemCaseSensitive(json, "data"), "user_account");
    if (!account)
        return;
    g_info("agent ask for caminfo, user_account: %s", account);
    TavroSession *session = tavro_context_ref_session(context);
    gboolean mine = session && tavro_session_user_account_match(session, account);
    if (session)
        g_object_unref(session);
    if (role_of(context) == 2 && mine)
        tavro_camera_send_info_to_agent(context, "1");
}

void device_diagnosis(TavroContext *context, cJSON *json)
{
    g_info("[tavro] client get msg Info_A2C_Device_Dignosis_Req from agent");
    g_autofree char *report = tavro_usb_device_controller_get_diagnosis(context);
    if (!report)
        return;
    cJSON_ReplaceItemInObjectCaseSensitive(json, "type", cJSON_CreateNumber(133));
    cJSON_AddNumberToObject(json, "detectType", 1);
    cJSON *parsed = cJSON_Parse(report);
    if (cJSON_GetObjectItemCaseSensitive(json, "data"))
        cJSON_ReplaceItemInObjectCaseSensitive(json, "data", parsed ? parsed : cJSON_CreateNull());
    else
        cJSON_AddItemToObject(json, "data", parsed ? parsed : cJSON_CreateNull());
    tavro_send_agent_json(context, cJSON_Duplicate(json, TRUE), NULL);
    g_info("[tavro] client has send msg Info_C2A_Device_Dignosis_Res to agent");
}

/* The guest's diagnosis of one device (type 151): its details record
 * waits for the next usage report. */
void device_details(TavroContext *context, cJSON *json)
{
    g_info("[tavro] client get all device diagnosis result");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
    const cJSON *res = cJSON_GetObjectItemCaseSensitive(data, "diagnosisRes");
    if (!cJSON_IsObject(data)) {
        g_info("data not found in jsonRoot");
    } else if (!cJSON_IsObject(res)) {
        g_info("diagnosisRes not found in data");
    }
    static const char *const keys[] = {"devName", "devStatus", "devDetails", "devMethod"};
    const char *texts[4] = {};
    bool complete = cJSON_IsObject(res);
    for (int i = 0; complete && i < 4; i++) {
        texts[i] = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(res, keys[i]));
        if (texts[i] == nullptr) {
            g_info("%s not found or is not a string", keys[i]);
            complete = false;
        }
    }
    if (!complete) {
        g_info("Failed to extract device diagnosis information from JSON");
        return;
    }
    tavro_usbredir_add_device_details(context, texts[0], texts[1], texts[2], texts[3]);
}

void cloud_printer_info(TavroContext *context)
{
    if (!context->net_printer_list) {
        g_info("[tavro drelvin capability] receive Info_CloudPrinter from agent. send tavro capability to cloud "
               "printer client");
        tavro_cloud_printer_agent_info(context);
        return;
    }
    tavro_cloud_printer_agent_info(context); /* the status 10 notice to the client program */
}

/* Inserts a front-end text as a JSON value: only when it is JSON. */
cJSON *parse_value(const char *text, const char *what)
{
    cJSON *value = text ? cJSON_Parse(text) : NULL;
    if (!value)
        g_warning("[send2agent] %s is not JSON, not sent", what);
    return value;
}

} // namespace

int tavro_guest_get_agent_version(TavroContext *context)
{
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

char *tavro_guest_dup_mouse_mode_cfg(TavroContext *context)
{
    if (!context)
        return NULL;
    GuestState *st = state_of(context);
    std::lock_guard<std::mutex> lock(st->mu);
    return st->has_mouse_cfg ? g_strdup(st->mouse_cfg.c_str()) : NULL;
}

bool tavro_send_agent_msg_filter(TavroContext *context, const char *text)
{
    if (!context || !text)
        return false;
    TavroChannel *main = main_of(context);
    if (!main)
        return false;
    int role = role_of(context);
    if (role < 0 || role == 2) {
        cJSON *json = cJSON_Parse(text);
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(json, "type");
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
    switch (type->valueint) {
    case 11:
        agent_setup_info(context, data);
        break;
    case 20:
        sync_keyboard_lock_modifiers(context);
        break;
    case 22:
        (void)json_int(data, "onOff", 0);
        break;
    case 23:
        if (const cJSON *dpi = cJSON_GetObjectItemCaseSensitive(data, "dpi_current"); cJSON_IsNumber(dpi)) {
            state_of(context)->display_scale = dpi->valuedouble / 100.0;
            g_info("vm dpi_current change to %f", dpi->valuedouble / 100.0);
        }
        break;
    case 29:
        if (const cJSON *enable = cJSON_GetObjectItemCaseSensitive(data, "enable"); cJSON_IsNumber(enable)) {
            tavro_context_set_raw_input(context, enable->valueint != 0);
            g_info("[linuxmouse] g_b_send_rawinput  = %d", enable->valueint);
        }
        break;
    case 46:
        if (tavro_file_redirect_enabled(context)) {
            g_info("fileRedirect open");
            tavro_file_redirect_open(context);
        }
        break;
    case 53:
        g_info("[printer redir] receive printer list request from agent");
        tavro_vprinter_send_local_list(context);
        break;
    case 79:
        cloud_printer_info(context);
        break;
    case 110:
        camera_control(context, json);
        break;
    case 113:
        key_states(context, json);
        break;
    case 126:
        camera_info_request(context, json);
        break;
    case 132:
        device_diagnosis(context, json);
        break;
    case 138:
    case 139:
        g_info(type->valueint == 138 ? "[tavro] client get msg Info_A2C_Redir_Mouse from agent"
                                     : "[tavro] client get msg Info_A2C_Cancel_Redir_Mouse from agent");
        change_mouse_redir_type_for_usb_display(context, type->valueint == 138);
        break;
    case 151:
        device_details(context, json);
        break;
    default:
        break;
    }
    cJSON_Delete(json);
}

bool tavro_send_agent_json(TavroContext *context, cJSON *json, const char *log_prefix)
{
    char *text = json ? cJSON_PrintUnformatted(json) : NULL;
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
    cJSON *value = parse_value(text, "fpg_cfg");
    if (!value)
        return;
    GuestState *st = state_of(context);
    {
        std::lock_guard<std::mutex> lock(st->mu);
        st->mouse_cfg = text;
        st->has_mouse_cfg = true;
    }
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 27);
    cJSON_AddItemToObject(cJSON_AddObjectToObject(json, "data"), "fpg_cfg", value);
    tavro_send_agent_json(context, json, "[send2agent] ");
}

void tavro_set_fpg_game_mode(TavroContext *context, int on)
{
    g_info("[tavro] %s: %d", "tavro_set_fpg_game_mode", on);
    tavro_usb_mouse_grab_lock(context, on);
}

void tavro_set_mouse_mode(TavroContext *context, int mode)
{
    g_info("%s: %d", "tavro_set_mouse_mode", mode);
    if (!context)
        return;
    if (mode > 2 || mode < 0) {
        g_info("%s: mode[%d] invalid", "tavro_set_mouse_mode", mode);
        return;
    }
    GuestState *st = state_of(context);
    int old = st->mouse_mode.load();
    if (old == mode)
        return;
    if (old == 2)
        tavro_set_fpg_game_mode(context, 0);
    else if (mode == 2)
        tavro_set_fpg_game_mode(context, 1);
    st->mouse_mode = mode;
}

int tavro_get_mouse_mode(TavroContext *context)
{
    return context ? state_of(context)->mouse_mode.load() : 0;
}

void tavro_change_server_agent_log_level(TavroContext *context, int level)
{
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
    cJSON_AddNumberToObject(data, "type", 0);
    cJSON_AddNumberToObject(data, "id", id);
    cJSON_AddNumberToObject(data, "show", show);
    cJSON_AddNumberToObject(data, "showclose", 1);
    cJSON_AddStringToObject(data, "title", title ? title : "");
    cJSON_AddStringToObject(data, "msg", message ? message : "");
    if (duration > 0)
        cJSON_AddNumberToObject(data, "duration", duration);
    char *text = cJSON_Print(json);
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
    if (button)
        cJSON_AddStringToObject(data, "button", button);
    char *text = cJSON_Print(json);
    tavro_notify_vdagent_data(context, text);
    cJSON_free(text);
    cJSON_Delete(json);
}
