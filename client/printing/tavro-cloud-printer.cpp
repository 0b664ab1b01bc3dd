/* Cloud-printer receivers, switch messages and uploads. */
#include "tavro-cloud-printer.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <mutex>

#include "tavro-cloud-printer-msg.h"
#include "tavro-config.h"
#include "tavro-cp-net-printer.h"
#include "tavro-cp-search.h"
#include "tavro-cp-strategy.h"
#include "tavro-cp-test-mode.h"
#include "tavro-guest.h"
#include "tavro-local-pipes.h"
#include "tavro-platform.h"

namespace {

constexpr const char kCapabilityKey[] = "tavro-cp-capability";
std::mutex capability_lock; /* guards every context's capability record */

// One per context, hung on the context object under kCapabilityKey. The destroy callback set along
// with it deletes it, so nothing else may.
struct Capability {
    std::string text;
    bool received = false;
};

void send_agent(TavroContext *context, const char *text)
{
    g_info("cloudPrinter %s", text);
    tavro_send_agent_msg_filter(context, text);
}

// Sends a JSON text as kind 2, without its closing NUL. Level 1 pages long texts, so callers need
// not limit the size.
void send_json_lv1(TavroContext *context, guint32 subtype, const char *text)
{
    tavro_cloud_printer_data_msg_warpLv1(context, 2, subtype, text, strlen(text));
}

void store_capability(TavroContext *context, const guint8 *payload, guint32 length)
{
    std::string text(reinterpret_cast<const char *>(payload), length);
    text = text.c_str(); /* up to a NUL inside, as a C string */
    g_info("[tavro drelvin capability] receive cloud printer client capability %s", text.c_str());
    {
        std::lock_guard<std::mutex> lock(capability_lock);
        // Lookup and first creation happen under one lock, so two threads cannot each attach a
        // record; a later message overwrites the text in the same one.
        auto *cap = static_cast<Capability *>(g_object_get_data(G_OBJECT(context), kCapabilityKey));
        if (!cap) {
            cap = new Capability();
            g_object_set_data_full(G_OBJECT(context), kCapabilityKey, cap,
                                   [](gpointer p) { delete static_cast<Capability *>(p); });
        }
        cap->text = text;
        cap->received = true;
    }
    // Parsed for the log alone, after the lock is released. A text that is not JSON has been
    // stored all the same; the cJSON calls below accept the NULL it parses to.
    cJSON *json = cJSON_Parse(text.c_str());
    const cJSON *version = cJSON_GetObjectItem(cJSON_GetObjectItem(json, "data"), "cloudPrinterVersion");
    if (cJSON_IsString(version))
        g_info("[tavro drelvin capability] cloudPrinterVersion %s", version->valuestring);
    cJSON_Delete(json);
}

/* Guest's error notice: {"data":{"code","msg"}}. */
void guest_error_notice(TavroContext *context, const guint8 *payload, guint32 length)
{
    std::string text(reinterpret_cast<const char *>(payload), length);
    cJSON *json = cJSON_Parse(text.c_str());
    const cJSON *data = cJSON_GetObjectItem(json, "data");
    const cJSON *code = cJSON_GetObjectItem(data, "code");
    const cJSON *msg = cJSON_GetObjectItem(data, "msg");
    // A notice counts only with a numeric code; a missing msg becomes an empty text. The msg
    // string belongs to the parsed tree, so the tree is deleted last.
    if (cJSON_IsNumber(code))
        cp_net_error_notice(context, code->valueint, cJSON_IsString(msg) ? msg->valuestring : "");
    else
        g_warning("cloud printer error notice without code");
    cJSON_Delete(json);
}

} // namespace

// Sorts by kind first, then by subtype. The net printer handlers get the whole message with its
// header, while the capability and error handlers get just the payload and its length.
void tavro_cloud_printer_recv_lv1(const guint8 *message, guint32 size, TavroContext *context)
{
    CpMsgHeader h;
    const guint8 *payload = NULL;
    if (!context || !cp_msg_read(message, size, &h, &payload)) {
        g_warning("cloud_printer_lv1 message of %u bytes refused", size);
        return;
    }
    // Only the low byte selects: 0x102 is handled as kind 2.
    guint32 kind = h.kind & 0xFF;
    if (kind == 1) {
        // Kind 1 is taken for print data alone; its other subtypes are dropped without a log line.
        if (h.subtype == 206)
            cp_net_printer_print_data(context, message, size);
        return;
    }
    if (kind != 2) {
        g_warning("net printer unkown msg type:%x", h.kind);
        return;
    }
    if (h.length) {
        std::string text(reinterpret_cast<const char *>(payload), h.length);
        g_info("cloud_printer_lv1 data size %u,subtype %u %s", h.length, h.subtype, text.c_str());
    } else {
        g_info("cloud_printer_lv1 data size 0, subtype %u", h.subtype);
    }
    switch (h.subtype) {
    // Answers with the capability (subtype 119) and then the strategy (subtype 100). Without a
    // strategy present neither call sends anything.
    case 99:
        g_info("[tavro_cloud_printer] Get_NetPrinterStrategy");
        tavro_cloud_printer_capability_upload(context);
        tavro_cloud_printer_strategy_upload(context);
        break;
    case 101:
        tavro_cloud_printer_search(context);
        break;
    case 120:
        store_capability(context, payload, h.length);
        break;
    case 121:
        cp_test_mode_printer_created(context);
        break;
    case 204:
    case 207:
    case 218:
        cp_net_printer_connection_control(context, message, size);
        break;
    case 315:
    case 316:
        cp_net_printer_compressed_data(context, message, size);
        break;
    case 500:
        guest_error_notice(context, payload, h.length);
        break;
    default:
        g_warning("unkonw subtype:%u", h.subtype);
        break;
    }
}

// Unlike level 1 this does not test the kind; the subtype alone picks the handler.
void tavro_cloud_printer_recv_lv2(const guint8 *message, guint32 size, TavroContext *context)
{
    if (!tavro_context_valid(context))
        return;
    CpMsgHeader h;
    const guint8 *payload = NULL;
    if (!cp_msg_read(message, size, &h, &payload)) {
        g_warning("cloud_printer_lv2 message of %u bytes refused", size);
        return;
    }
    g_debug("cloud_printer_lv2 data size %u,subtype %u", h.length, h.subtype);
    switch (h.subtype) {
    case 204:
        g_info("Start_NetPrinterConnecting");
        cp_net_printer_route_by_side(context, message, size);
        break;
    // Print data is routed by address; the control subtypes 204, 207, 210 and 218 go by side
    // instead.
    case 206:
    case 315:
    case 316:
        cp_net_printer_route_data_by_address(context, message, size);
        break;
    // Routes the message and then finishes the job; 209, the USB counterpart, has only the second
    // step.
    case 207:
        g_info("Finish_NetPrinterJob");
        cp_net_printer_route_by_side(context, message, size);
        cp_net_printer_job_finish(context, message, size);
        break;
    case 209:
        g_info("Finish_UsbPrinterJob");
        cp_net_printer_job_finish(context, message, size);
        break;
    case 210:
        g_info("End_NetPrinterJob");
        cp_net_printer_route_by_side(context, message, size);
        cp_net_disconnect_thread_start(context);
        break;
    // The USB end has no route step. It reports status 0 under subtype 208 before the disconnect
    // thread is started; tavro_cloud_printer_server_enable() reports status 1 under the same
    // subtype.
    case 211: {
        g_info("End_UsbPrinterJob");
        const char status[] = "{\"status\":0}";
        g_info("ClientStatusData %s", status);
        tavro_cloud_printer_data_msg_warpLv2(context, 2, 208, status, strlen(status));
        cp_net_disconnect_thread_start(context);
        break;
    }
    case 216:
        g_info("Sync_Print_Progress");
        cp_net_printer_sync_progress(context, message, size);
        break;
    case 218:
        g_info("Stop_NetPrinterConnecting");
        cp_net_printer_route_by_side(context, message, size);
        break;
    case 500:
        guest_error_notice(context, payload, h.length);
        break;
    default:
        g_warning("vdagent_data_data_cloud_printer_lv2 unknow type %u subtype %u", h.kind, h.subtype);
        break;
    }
}

void tavro_cloud_printer_client_enable(TavroContext *context)
{
    send_agent(context, "{\"type\":79,\"data\":{\"status\":1,\"type\":1}}");
}

void tavro_cloud_printer_client_disable(TavroContext *context)
{
    send_agent(context, "{\"type\":79,\"data\":{\"strategyOn\":0}}");
}

void tavro_cloud_printer_server_enable(TavroContext *context)
{
    send_agent(context, "{\"type\":79,\"data\":{\"status\":1,\"type\":2}}");
    const char status[] = "{\"status\":1}";
    g_info("ClientStatusData %s", status);
    tavro_cloud_printer_data_msg_warpLv2(context, 2, 208, status, strlen(status));
}

void tavro_cloud_printer_agent_info(TavroContext *context)
{
    if (!context)
        return;
    // With a net_printer_list in place only the pipe status goes out and both uploads are skipped.
    if (context->net_printer_list) {
        cp_pipe_notify_status(context, 10);
        return;
    }
    tavro_cloud_printer_capability_upload(context);
    tavro_cloud_printer_strategy_upload(context);
}

void tavro_cloud_printer_capability_upload(TavroContext *context)
{
    // No strategy, no message: tavro_cloud_printer_strategy_messages() begins with the same test.
    if (!cp_printer_strategy(context).present)
        return;
    cJSON *json = cJSON_CreateObject();
    cJSON *data = cJSON_AddObjectToObject(json, "data");
    cJSON_AddStringToObject(data, "clientVersion", tavro_platform_version());
    char *text = cJSON_PrintUnformatted(json);
    g_info("tavro capability:%s", text);
    send_json_lv1(context, 119, text);
    // cJSON hands over the printed text from its allocator, malloc by default, hence free() here
    // and cJSON_Delete() for the tree.
    free(text);
    cJSON_Delete(json);
}

// Builds the strategy as one or more JSON texts. One object is kept throughout and only its
// printer_ipport array changes between prints, so each text repeats all the common fields. The
// result is empty without a strategy.
std::vector<std::string> tavro_cloud_printer_strategy_messages(TavroContext *context)
{
    std::vector<std::string> out;
    CpPrinterStrategy s = cp_printer_strategy(context);
    if (!s.present)
        return out;
    cJSON *json = cJSON_CreateObject();
    cJSON_AddStringToObject(json, "clientVer", "210");
    if (context->user_name)
        cJSON_AddStringToObject(json, "userName", context->user_name);
    if (context->desktop_code)
        cJSON_AddStringToObject(json, "desktopCode", context->desktop_code);
    // Without a clientStrategy object the desktop details, the watermark and the printer modes are
    // all left out; the lookup gives NULL for a missing member or a NULL parent.
    const cJSON *client = cJSON_GetObjectItemCaseSensitive(context->run_args, "clientStrategy");
    if (cJSON_IsObject(client)) {
        const cJSON *detail = cJSON_GetObjectItemCaseSensitive(client, "desktopDetail");
        const cJSON *mark = cJSON_GetObjectItemCaseSensitive(client, "desktopWatermark");
        cJSON *d = cJSON_IsString(detail) ? cJSON_Parse(detail->valuestring) : NULL;
        cJSON *w = cJSON_IsString(mark) ? cJSON_Parse(mark->valuestring) : NULL;
        // Both go in or neither does. Adding passes ownership to json; when one failed to parse,
        // the other still has to be freed here, and cJSON_Delete() accepts NULL.
        if (d && w) {
            cJSON_AddItemToObject(json, "desktopDetail", d);
            cJSON_AddItemToObject(json, "desktopWatermark", w);
        } else {
            cJSON_Delete(d);
            cJSON_Delete(w);
        }
        // Lists the names of the flags that are on, in table order: with only enable_usb_share and
        // enable_auth set it is ["enable_auth","enable_usb_share"]. With none set an empty array
        // is still added.
        cJSON *modes = cJSON_CreateArray();
        const std::pair<bool, const char *> flags[] = {
            {s.add_watermark, "add_watermark"},
            {s.enable_auth, "enable_auth"},
            {s.enable_accept_usb_share, "enable_accept_usb_share"},
            {s.enable_accept_net_share, "enable_accept_net_share"},
            {s.enable_usb_share, "enable_usb_share"},
            {s.enable_net_share, "enable_net_share"},
        };
        for (const auto &[on, name] : flags)
            if (on)
                cJSON_AddItemToArray(modes, cJSON_CreateString(name));
        cJSON *usb = cJSON_AddObjectToObject(json, "usbRedirectNew");
        cJSON *printer = cJSON_AddObjectToObject(usb, "printer");
        cJSON_AddItemToObject(printer, "cloud_printer_mode", modes);
    }
    const char *timeout = tavro_config_table_get(context, "cloudPrinter-tavro-timeout");
    if (timeout && *timeout)
        cJSON_AddStringToObject(json, "cpTavroTimeout", timeout);
    if (s.default_printer_search)
        cJSON_AddNumberToObject(json, "default_printer_search", 1);
    // Called once per message; the vector keeps its own copy, so cJSON's text can be freed at
    // once.
    auto print = [&] {
        char *text = cJSON_PrintUnformatted(json);
        out.emplace_back(text);
        free(text);
    };
    // The addresses count only when printer_ipport is set; otherwise even a filled list is treated
    // as empty and one text without the array goes out.
    size_t n = s.printer_ipport ? s.ipport.size() : 0;
    g_info("[tavro_cloud_printer_Upload_NetPrinterStrategy] ipport list length: %d", static_cast<int>(n));
    if (n == 0) {
        print();
    } else {
        // At most five printers go into a text. Twelve make 12 / 5 + 1 = 3 texts, holding entries
        // 0-4, 5-9 and 10-11.
        size_t messages = n <= 5 ? 1 : n / 5 + 1;
        if (n > 5)
            g_info("[tavro_cloud_printer_Upload_NetPrinterStrategy] Upload count: %d", static_cast<int>(messages));
        for (size_t m = 0; m < messages; m++) {
            cJSON *array = cJSON_CreateArray();
            for (size_t i = m * 5; i < n && i < m * 5 + 5; i++) {
                const CpIpPort &e = s.ipport[i];
                cJSON *item = cJSON_CreateObject();
                cJSON_AddStringToObject(item, "ip", e.ip.c_str());
                cJSON_AddStringToObject(item, "port", e.port.c_str());
                cJSON_AddStringToObject(item, "friendlyName", e.friendly_name.c_str());
                cJSON_AddStringToObject(item, "remark", e.remark.c_str());
                cJSON_AddStringToObject(item, "printerTag", e.printer_tag.c_str());
                cJSON_AddItemToArray(array, item);
            }
            // The first round adds the array; later rounds replace it, which also frees the
            // earlier one. Adding again would leave two members of the same name in the object.
            if (cJSON_GetObjectItemCaseSensitive(json, "printer_ipport"))
                cJSON_ReplaceItemInObjectCaseSensitive(json, "printer_ipport", array);
            else
                cJSON_AddItemToObject(json, "printer_ipport", array);
            print();
        }
    }
    cJSON_Delete(json);
    return out;
}

// Sends each text as a message of its own under subtype 100, in the order they were built.
void tavro_cloud_printer_strategy_upload(TavroContext *context)
{
    for (const std::string &text : tavro_cloud_printer_strategy_messages(context)) {
        g_info("cloud_printer_strategy %s", text.c_str());
        send_json_lv1(context, 100, text.c_str());
    }
}

std::string tavro_cloud_printer_client_capability(TavroContext *context)
{
    // The text is copied under the lock, so a capability that arrives later cannot change it in
    // the caller's hands. It is empty until one has been stored.
    std::lock_guard<std::mutex> lock(capability_lock);
    auto *cap = static_cast<Capability *>(g_object_get_data(G_OBJECT(context), kCapabilityKey));
    return cap ? cap->text : std::string();
}
