/* The agent set-up sequence: the connection's policies told to the guest
 * agent when it connects, from the "run" arguments and the custom
 * configuration, and the agent's own set-up information (its version and
 * what it supports), which each feature takes its part of. Front-end texts that the messages carry as JSON values
 * are parsed and re-printed, so a text that is not JSON never reaches the
 * agent spliced into a message. */
#include <sys/socket.h>

#include <cjson/cJSON.h>

#include "tavro-agent-setup.h"
#include "tavro-camera-glue.h"
#include "tavro-clipboard.h"
#include "tavro-cloud-printer.h"
#include "tavro-config.h"
#include "tavro-context.h"
#include "tavro-guest-routes.h"
#include "tavro-guest.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-net-address.h"
#include "tavro-platform-linux.h"
#include "tavro-samba.h"
#include "tavro-session.h"
#include "tavro-usb-manager.h"
#include "tavro-vprinter.h"

namespace {

// The result belongs to run_args: callers only read it and never delete it.
const cJSON *run_item(TavroContext *context, const char *key)
{
    return cJSON_GetObjectItemCaseSensitive(context->run_args, key);
}

/* A decimal text or a number of the "run" object; 0 when absent. */
int run_int(TavroContext *context, const char *key)
{
    const cJSON *item = run_item(context, key);
    if (cJSON_IsNumber(item))
        return item->valueint;
    // Parsing stops at the first character that is not a digit, so "3x" gives 3 and "x" gives 0,
    // the same as an absent key.
    if (cJSON_IsString(item) && item->valuestring)
        return static_cast<int>(g_ascii_strtoll(item->valuestring, NULL, 10));
    return 0;
}

void send(TavroContext *context, const char *text)
{
    tavro_send_agent_msg_filter(context, text);
}

/* Sends {"type":type,"data":data} compactly; takes data. */
void send_typed(TavroContext *context, int type, cJSON *data)
{
    // The new object takes over data, and the sender takes over the object, so a caller that still
    // needs data must print or copy it before this call.
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", type);
    cJSON_AddItemToObject(json, "data", data);
    tavro_send_agent_json(context, json, NULL);
}

/* A JSON text of clientStrategy, parsed; NULL when absent or not JSON. */
cJSON *strategy_json(const cJSON *strategy, const char *key)
{
    // The parsed tree is separate from strategy: the caller deletes it or hands it to a message.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(strategy, key);
    return cJSON_IsString(item) && item->valuestring ? cJSON_Parse(item->valuestring) : NULL;
}

// Without a local IPv4 address the message still goes out, carrying only keyboardSync.
void send_local_ip(TavroContext *context)
{
    cJSON *data = cJSON_CreateObject();
    struct sockaddr_storage addr;
    if (tavro_get_local_address(AF_INET, &addr)) {
        // The text is allocated with the g_malloc passed here, which is why g_free releases it.
        char *text = tavro_sockaddr_to_string(reinterpret_cast<struct sockaddr *>(&addr), g_malloc);
        if (text && *text)
            cJSON_AddStringToObject(data, "localIP", text);
        g_free(text);
    }
    cJSON_AddNumberToObject(data, "keyboardSync", 1);
    send_typed(context, 124, data);
}

// Message 125 goes out in every case. A missing strategy, a missing key, a value that is not a
// string and a text that does not parse each log a warning and leave value NULL, which becomes an
// empty array below.
void send_custom_settings(TavroContext *context, const cJSON *strategy)
{
    const cJSON *settings = cJSON_GetObjectItemCaseSensitive(strategy, "customSettings");
    cJSON *value = NULL;
    if (!strategy)
        g_warning("[tavro][config] cJSON_GetObjectItem clientStrategy == NULL");
    else if (!settings)
        g_warning("[tavro][config] cJSON_GetObjectItem customSettings == NULL");
    else if (!cJSON_IsString(settings))
        g_warning("[tavro][config] customSettings is not a string");
    else {
        g_debug("[tavro][config] customSettings: %s", settings->valuestring);
        value = cJSON_Parse(settings->valuestring);
        if (!value)
            g_warning("[tavro][config] customSettings is not JSON");
    }
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 125);
    cJSON_AddItemToObject(cJSON_AddObjectToObject(json, "data"), "customSettings",
                          value ? value : cJSON_CreateArray());
    tavro_send_agent_json(context, json, "send agent customSettings ");
}

void send_status(TavroContext *context, int type, int status)
{
    // Both values are integers, so the formatted text is valid JSON without any escaping.
    g_autofree char *text = g_strdup_printf("{\"type\":%d, \"data\":{\"status\":%d}}", type, status);
    g_info("[send2agent] %s", text);
    send(context, text);
}

// Settles the clipboard policy in two steps: the "run" value is stored first, then the direction
// strategy is asked. If that one applies, the stored value goes back to 0 and the agent is told 1.
// Otherwise the stored value decides.
void send_clipboard(TavroContext *context)
{
    tavro_clipboard_set_old_value(context, 0);
    int value = run_int(context, "clipBoard");
    tavro_clipboard_set_old_value(context, value);
    g_info("tavro strategy = %d", value);
    if (tavro_clipboard_direction_strategy(context)) {
        g_info("use new clipboard stragey!, old open!");
        tavro_clipboard_set_old_value(context, 0);
        send_status(context, 22, 1);
        return;
    }
    // Only 0 and 3 are reported as 1; for example clipBoard "2" sends status 0.
    send_status(context, 22, value == 0 || value == 3 ? 1 : 0);
}

// A list of network printers takes precedence: with one present, the device strategy is not
// consulted here.
void send_cloud_printing(TavroContext *context)
{
    if (context->net_printer_list) {
        g_info("vdagent_connected tavro_cloud_printer_server_enable");
        tavro_cloud_printer_server_enable(context);
        return;
    }
    tavro_cloud_printer_client_follow_strategy(context, "vdagent_connected");
}

void send_disk_allow_list(TavroContext *context, const cJSON *strategy)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(strategy, "diskAllowList");
    if (!cJSON_IsString(item) || !item->valuestring) {
        g_info("[USB] error format of diskAllowList strategy");
        return;
    }
    // The text "0" switches the list off. It has to be caught before parsing, because "0" is also
    // valid JSON and would end in the format warning below.
    if (g_str_equal(item->valuestring, "0")) {
        g_info("[USB][UDISK] disable udisk allow list");
        return;
    }
    cJSON *list = cJSON_Parse(item->valuestring);
    if (!list) {
        g_info("[USB][UDISK] error formating of diskAllowList %s", item->valuestring);
        return;
    }
    const cJSON *devices = cJSON_GetObjectItemCaseSensitive(list, "devices");
    if (!devices) {
        g_warning("[USB][UDISK] error format diskAllowList");
    } else {
        cJSON *data = cJSON_CreateObject();
        // devices still belongs to list, which is deleted below, so the message gets a deep copy.
        // Other keys of list are not forwarded.
        cJSON_AddItemToObject(data, "devices", cJSON_Duplicate(devices, TRUE));
        // Printed before sending, because send_typed takes data and it must not be touched
        // afterwards.
        char *shown = cJSON_PrintUnformatted(data);
        send_typed(context, 94, data);
        g_info("[USB][UDISK] send udisk allow list %s", shown ? shown : "");
        cJSON_free(shown);
    }
    cJSON_Delete(list);
}

// Each policy stands alone: one that is missing or does not parse is skipped and the next is still
// tried. The lossless-codec part must stay last, since it returns early on bad settings.
void send_strategy(TavroContext *context, const cJSON *strategy)
{
    if (cJSON *band = strategy_json(strategy, "bandWidthControl")) {
        // Detaching moves itemValue out of band, so deleting band does not free what the message
        // now owns. Without an itemValue nothing is sent.
        if (cJSON *value = cJSON_DetachItemFromObjectCaseSensitive(band, "itemValue"))
            send_typed(context, 45, value);
        cJSON_Delete(band);
    }
    cJSON *detail = strategy_json(strategy, "desktopDetail");
    cJSON *watermark = strategy_json(strategy, "desktopWatermark");
    // The two go out together or not at all. If just one parsed, it is freed by the deletes below.
    if (detail && watermark) {
        g_info("[watermark] desktopDetail & desktopWatermark");
        cJSON *json = cJSON_CreateObject();
        cJSON_AddNumberToObject(json, "type", 51);
        cJSON_AddItemToObject(json, "desktopDetail", detail);
        cJSON_AddItemToObject(json, "desktopWatermark", watermark);
        // The message owns both trees now; with the pointers cleared, the deletes below do
        // nothing.
        detail = watermark = NULL;
        tavro_send_agent_json(context, json, "[watermark] [send2agent] ");
    }
    cJSON_Delete(detail);
    cJSON_Delete(watermark);
    send_disk_allow_list(context, strategy);
    if (cJSON *agent = strategy_json(strategy, "agentStrategy"))
        send_typed(context, 52, agent);
    tavro_usbredir_force_use_camera(context, tavro_config_table_get(context, "force-use-camera"));
    // These two values come from the configuration table, not from strategy, yet they are only
    // reached when a clientStrategy exists.
    const char *codec = tavro_config_table_get(context, "lossless-codec");
    if (codec) {
        const char *process = tavro_config_table_get(context, "stream-process");
        cJSON *codec_value = cJSON_Parse(codec);
        cJSON *process_value = process && *process ? cJSON_Parse(process) : NULL;
        // An absent or empty stream-process is fine and merely leaves its key out. One that is
        // filled but not JSON cancels the whole message, even when the codec value parsed.
        if (!codec_value || (process && *process && !process_value)) {
            g_warning("[send2agent] lossless-codec settings are not JSON values, not sent");
            cJSON_Delete(codec_value);
            cJSON_Delete(process_value);
            return;
        }
        cJSON *data = cJSON_CreateObject();
        cJSON_AddItemToObject(data, "lossless-codec", codec_value);
        if (process_value)
            cJSON_AddItemToObject(data, "gpu_streammode_process", process_value);
        send_typed(context, 82, data);
    }
}

void send_vcam(TavroContext *context)
{
    // The value sent is -1 unless the configured text reads as zero: "0" gives 0, "1" gives -1,
    // and no text keeps -1.
    int value = -1;
    const char *text = tavro_config_table_get(context, "vcam-default-ret");
    if (text && *text) {
        g_info("[usb][camera] set use vcam default value %d", -1);
        value = g_ascii_strtoll(text, NULL, 10) == 0 ? 0 : -1;
    }
    cJSON *data = cJSON_CreateObject();
    cJSON_AddNumberToObject(data, "vcam-ret", value);
    // This reference is dropped below once the device code is read. Without a session the role is
    // sent as 0 and device-code is left out.
    TavroSession *session = tavro_context_ref_session(context);
    cJSON_AddNumberToObject(data, "role", session ? tavro_session_get_screen_sharing_role(session) : 0);
    g_autofree char *code = NULL;
    if (session) {
        // g_object_get hands back a copy of the string, so code stays valid after the session is
        // unreferenced.
        g_object_get(session, "device-code", &code, NULL);
        g_object_unref(session);
    }
    if (code)
        cJSON_AddStringToObject(data, "device-code", code);
    char *shown = cJSON_PrintUnformatted(data);
    send_typed(context, 93, data);
    g_info("[usb][camera] send custom info vcam-ret %s", shown ? shown : "");
    cJSON_free(shown);
}

// Takes no reference, so callers must not unref the result, and they test it for NULL before use.
TavroChannel *main_of(TavroContext *context)
{
    return TAVRO_CHANNEL(g_atomic_pointer_get(&context->main_channel));
}

// Handles what the agent reports about itself. The version is stored first because the display
// setting step at the end reads it back. File redirection, USB binding and the camera depend on a
// numeric version in the message; the remaining steps run without one.
void agent_setup_info(TavroContext *context, const cJSON *data)
{
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(data, "version");
    if (cJSON_IsNumber(version)) {
        int v = version->valueint;
        tavro_guest_set_agent_version(context, v);
        g_info("agent version %d", v);
        if (tavro_file_redirect_enabled(context)) {
            // With file redirection on, an agent below this version ends the handling here, so
            // none of the later steps run for it.
            if (v < 101200000) {
                g_info("agent not supported");
                return;
            }
            // Redirection is opened here only for versions 101200000 to 101240000; 101230000 opens
            // it, 101240001 does not.
            if (v < 101240001)
                tavro_file_redirect_open(context);
        }
        // Either the version range or the mere presence of enableUSBBind is enough; the key's
        // value is not looked at, so even false counts.
        if ((v >= 102000001 && v <= 102009999) || cJSON_GetObjectItemCaseSensitive(data, "enableUSBBind")) {
            g_info("[USB] agent support USB device bind");
            if (TavroChannel *main = main_of(context))
                tavro_main_request_device_bind(main);
        } else {
            g_info("[USB] agent disable USB device bind");
            tavro_usb_controller_set_use_usb_port_lock(context, 0);
        }
        if (tavro_guest_sharing_role(context) != 2) {
            const cJSON *adjust = cJSON_GetObjectItemCaseSensitive(data, "cameraAdjust");
            // Stays NULL when the agent sent no cameraAdjust; the call is made either way. The
            // printed text is freed right after it.
            char *item = adjust ? cJSON_PrintUnformatted(adjust) : NULL;
            tavro_camera_send_info_to_agent(context, item);
            cJSON_free(item);
        }
    }
    if (cJSON_GetObjectItemCaseSensitive(data, "readBufferSize")) {
        g_info("samba support larger read buffer");
        tavro_samba_set_large_read_buffer(1);
    }
    // Cleared first, so a TRUE left by an earlier message does not survive when this one lacks the
    // feature or the platform does not support it.
    tavro_guest_set_appmode_vprinter(context, FALSE);
    if (tavro_agent_json_int(data, "enableAppmodeVprinter", 0) == 1 && tavro_platform_vprinter_supported(context)) {
        const char *text = context->vapp_mode
                               ? "{\"type\":50,\"data\":{\"on\":1,\"compress\":0,\"set_default\":1,\"appMode\":1}}"
                               : "{\"type\":50,\"data\":{\"on\":1,\"compress\":0,\"set_default\":1}}";
        tavro_send_agent_msg_filter(context, text);
        tavro_guest_set_appmode_vprinter(context, TRUE);
        g_info("agent appmode vprinter supported");
    } else {
        g_info("agent appmode vprinter unsupported");
    }
    // Uses the stored version, so a message without one passes on whatever was stored before.
    if (TavroChannel *main = main_of(context))
        tavro_main_send_display_setting_to_agent(main, static_cast<guint32>(tavro_guest_get_agent_version(context)));
    if (context->device_strategy)
        tavro_send_mouse_redir_config_to_agent(context);
}

void agent_setup_info_route(const TavroAgentMessage &message)
{
    agent_setup_info(message.context, message.data);
}

// Message type 11 is the one type handled here. The table has static storage, so it stays valid
// after registration returns.
constexpr TavroAgentRoute kAgentRoutes[] = {
    {11, agent_setup_info_route, TavroRouteThread::InPlace},
};

} // namespace

void tavro_agent_setup_routes_register(TavroContext *context)
{
    tavro_guest_add_agent_routes(context, TAVRO_ROUTES(kAgentRoutes));
}

// Sends the policies one after another when the agent connects. Absent "run" keys count as 0, so
// their messages still go out with a default. Only the strategy part depends on clientStrategy
// being present.
void tavro_agent_setup(TavroContext *context)
{
    g_return_if_fail(context != NULL);
    const cJSON *strategy = run_item(context, "clientStrategy");
    send_local_ip(context);
    send_custom_settings(context, strategy);
    send_status(context, 3, run_int(context, "usbReadonly") != 0 ? 1 : 0);
    int drag_out = run_int(context, "dragFileOut");
    g_info("dragFileOut = %d", drag_out);
    send_status(context, 21, drag_out != 0 ? 1 : 0);
    int drag_in = run_int(context, "dragFileIn");
    // Unlike dragFileOut, this value is handed to the clipboard code and no status message is sent
    // for it here.
    tavro_clipboard_set_drag_in(context, drag_in);
    g_info("dragFileIn = %d", drag_in);
    send_clipboard(context);
    // cfg is our own copy and is freed below. If it is not JSON, message 27 is left out, though
    // the text is still logged.
    if (char *cfg = tavro_guest_dup_mouse_mode_cfg(context)) {
        if (cJSON *value = cJSON_Parse(cfg)) {
            cJSON *data = cJSON_CreateObject();
            cJSON_AddItemToObject(data, "fpg_cfg", value);
            send_typed(context, 27, data);
        }
        g_info("[send2agent] %s", cfg);
        g_free(cfg);
    }
    send_cloud_printing(context);
    if (strategy)
        send_strategy(context, strategy);
    send_vcam(context);
}

// Only printer strategy 6 enables the client; any other value disables it. Without a device
// strategy the client is left as it is. The when text serves the log lines alone.
void tavro_cloud_printer_client_follow_strategy(TavroContext *context, const char *when)
{
    auto *strategy = static_cast<TavroDeviceStrategy *>(context->device_strategy);
    if (!strategy)
        return;
    if (strategy->printer_strategy == 6) {
        g_info("%s tavro_cloud_printer_client_enable", when);
        tavro_cloud_printer_client_enable(context);
    } else {
        g_info("%s tavro_cloud_printer_client_disable", when);
        tavro_cloud_printer_client_disable(context);
    }
}
