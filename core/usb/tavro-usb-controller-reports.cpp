/* Device list, diagnosis and details reports of the USB device controller
 * (tavro-usb-controller-reports.h). */
#include "tavro-usb-controller-reports.h"

#include <stdio.h>
#include <string.h>

#include "tavro-platform.h"
#include "tavro-session.h"
#include "tavro-usb-controller-priv.h"

// Turns the controller's live tables into plain copies: a device list, a cJSON diagnosis report
// and a details record for one diagnosis entry. The diagnosis takes its first category from the
// device list, its printers from the printer table, and its cameras and network printers from the
// caller. Each table is read under its own lock, and the code here takes those locks one after
// another, not nested. Printer entries get into the report through the status setter, so they have
// to be stored before it is built.
const char *usb_device_class_name(int cls)
{
    switch (cls) {
    case 1:
        return "Audio";
    case 3:
        return "HID";
    case 6:
        return "Image";
    case 7:
        return "Printer";
    case 8:
        return "Mass Storage";
    case 11:
        return "Smart Card";
    case 14:
        return "Video";
    case 224:
        return "Wireless";
    // The details record passes 0 for a device without info, which ends up here too.
    default:
        return "Unknown";
    }
}

// Copies the device records while devices_lock is held, so the caller can read the result later
// without a lock. An object that is not a controller gives an empty list.
std::vector<TavroUsbDeviceListRecord> tavro_usb_device_controller_get_all_dev(TavroUsbDeviceController *self)
{
    std::vector<TavroUsbDeviceListRecord> list;
    CONTROLLER_CHECK(self, list);
    tavro_usb_log(2, "[usb-redir]tavro_usb_device_controller_get_all_dev...");
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        // Two records at the same bus and address count as one device and the first wins: entries
        // at 1:5, 1:6 and 1:5 give two records.
        bool seen = false;
        for (const TavroUsbDeviceListRecord &r : list) {
            seen = seen || (r.bus == d->busnum && r.addr == d->devaddr);
        }
        if (seen) {
            continue;
        }
        TavroUsbDeviceListRecord r;
        r.vid = d->vid;
        r.pid = d->pid;
        r.bus = static_cast<uint8_t>(d->busnum);
        r.addr = static_cast<uint8_t>(d->devaddr);
        // All four values must match, because a bus address can be reused by another device after
        // a replug. The search does not stop at a hit, so a later matching entry overrides an
        // earlier one; without a match the name stays unset.
        for (const DeviceStrings &s : p->device_strings) {
            if (s.vid == d->vid && s.pid == d->pid && s.bus == r.bus && s.addr == r.addr) {
                r.device_name = s.name;
            }
        }
        r.device_type = d->info ? usb_util_get_device_class(*d->info) : 0;
        r.is_redir = d->status == TAVRO_USB_STATE_REDIRECTED;
        r.is_allowed_to_redir = d->redir_type == TAVRO_USB_REDIR_BUS || d->redir_type == TAVRO_USB_REDIR_CLOUD_PRINTER;
        r.status = static_cast<int>(d->status);
        r.redirType = static_cast<int>(d->redir_type);
        r.initial_type = static_cast<int>(d->creation_redir_type);
        r.connection_status = static_cast<int>(d->connection_status);
        r.status_time = d->status_time;
        if (d->status_detail != nullptr) {
            r.status_detail = d->status_detail;
        }
        list.push_back(std::move(r));
    }
    return list;
}

// Needs a session that permits redirection and at least one channel. Unlike
// tavro_usb_device_controller_check_redirect_enabled, it leaves the auto-connect switch out.
gboolean tavro_usb_device_controller_check_redirect_strategy(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, FALSE);
    ControllerPriv *p = controller_priv(self);
    return p->session != nullptr && tavro_session_get_usbredir_enabled(p->session) &&
           controller_channel_count(self) > 0;
}

// Items without a name share the empty key and replace one another. The map keeps its keys sorted,
// which sets the order of category 3 in the diagnosis.
void tavro_usb_device_controller_set_printer_status(TavroUsbDeviceController *self, const TavroUsbStatusItem &item)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->printers_lock);
    p->printer_redir_devices[item.name.value_or("")] = item;
}

// Builds a new object that the caller owns until it is attached to a parent. An unset text leaves
// its key out, while the numbers are written even when 0.
cJSON *tavro_usb_status_item_to_json(const TavroUsbStatusItem &item)
{
    cJSON *o = cJSON_CreateObject();
    if (item.name) {
        cJSON_AddStringToObject(o, "devName", item.name->c_str());
    }
    if (item.info) {
        cJSON_AddStringToObject(o, "devInfo", item.info->c_str());
    }
    cJSON_AddNumberToObject(o, "devVID", item.vid);
    cJSON_AddNumberToObject(o, "devPID", item.pid);
    cJSON_AddNumberToObject(o, "redirType", item.redir_type);
    cJSON_AddNumberToObject(o, "errorStatus", item.error_status);
    cJSON_AddNumberToObject(o, "timesec", item.timesec);
    if (item.detail) {
        cJSON_AddStringToObject(o, "detailMsg", item.detail->c_str());
    }
    return o;
}

namespace {

/* {"type": type, "data": [...]} or without "data" when there is no list. */
cJSON *category(int type, const std::optional<std::vector<TavroUsbStatusItem>> &items, int missing_level,
                const char *missing, const char *empty)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "type", type);
    // No list and an empty list give different results: {"type":2} for the first,
    // {"type":2,"data":[]} for the second.
    if (!items) {
        tavro_usb_log(missing_level, "%s", missing);
        return o;
    }
    cJSON *data = cJSON_AddArrayToObject(o, "data");
    if (items->empty()) {
        tavro_usb_log(3, "%s", empty);
    }
    for (const TavroUsbStatusItem &item : *items) {
        cJSON_AddItemToArray(data, tavro_usb_status_item_to_json(item));
    }
    return o;
}

} // namespace

// Returns an array of five objects with types 1 to 5, which the caller frees with cJSON_Delete.
// The lists are gathered first, and the JSON is built at the end with no lock held.
cJSON *tavro_usb_device_controller_get_diagnosis_json(TavroUsbDeviceController *self,
                                                      const TavroUsbDiagnosisSources &sources)
{
    CONTROLLER_CHECK(self, nullptr);
    ControllerPriv *p = controller_priv(self);
    // The strategy is copied as a whole so that the camera and printer decisions rest on the same
    // setting, and filter_lock is released before the device list takes devices_lock.
    TavroUsbStrategyTypes strategy;
    {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        strategy = p->strategy;
    }
    /* 1: devices redirected as USB devices or kept local by policy. */
    std::vector<TavroUsbStatusItem> usb;
    for (const TavroUsbDeviceListRecord &r : tavro_usb_device_controller_get_all_dev(self)) {
        if (r.redirType != TAVRO_USB_REDIR_BUS && r.redirType != TAVRO_USB_REDIR_NO) {
            continue;
        }
        TavroUsbStatusItem item;
        item.name = r.device_name;
        item.vid = r.vid;
        item.pid = r.pid;
        item.redir_type = r.redirType;
        // The error status in the report is the device's connection status, not its redirection
        // state.
        item.error_status = r.connection_status;
        item.timesec = static_cast<int>(r.status_time);
        item.detail = r.status_detail;
        usb.push_back(std::move(item));
    }
    /* 2: virtual cameras, without those category 1 lists. */
    std::optional<std::vector<TavroUsbStatusItem>> cameras;
    // With another camera strategy the list stays unset and category 2 has no "data". With this
    // one the list exists even when the caller supplied no cameras.
    if (strategy.camera == TAVRO_USB_REDIR_VIRTUAL_CAMERA) {
        cameras.emplace();
        for (const TavroUsbStatusItem &c : sources.cameras.value_or(std::vector<TavroUsbStatusItem>{})) {
            bool listed = false;
            // The match uses vendor and product id alone: with 1234:5678 in the usb list, a camera
            // 1234:5678 is dropped even if it is a second unit of the same model.
            for (const TavroUsbStatusItem &u : usb) {
                listed = listed || (u.vid == c.vid && u.pid == c.pid);
            }
            if (listed) {
                tavro_usb_log(2, "[usb-redir]device [%s] has set [no_redir/usb_redir], will not appear in camera "
                                 "detect results",
                              c.name ? c.name->c_str() : "");
                continue;
            }
            cameras->push_back(c);
        }
    }
    /* 3: redirected printers, copies of the printer-redirect table. */
    std::optional<std::vector<TavroUsbStatusItem>> printers;
    if (strategy.printer == TAVRO_USB_REDIR_PRINTER) {
        printers.emplace();
        std::lock_guard<std::mutex> hold(p->printers_lock);
        for (const auto &entry : p->printer_redir_devices) {
            printers->push_back(entry.second);
        }
    }
    /* 4: network printers of the printer relay. */
    std::optional<std::vector<TavroUsbStatusItem>> net = sources.net_printers;
    // A missing relay list is logged and then treated as empty, so category 4 has a "data" array
    // in both cases.
    if (!net) {
        tavro_usb_log(3, "[usb-redir]net_printer_hashtable is NULL in get_net_printer_devices_status_info_client");
        net.emplace();
    }
    cJSON *report = cJSON_CreateArray();
    cJSON_AddItemToArray(report, category(1, usb, 3,
                                          "[usb-redir]USB device detection result array is NULL in "
                                          "format_client_detection_results",
                                          "[usb-redir]USB deviceInfoItem is empty in usbResultArray"));
    cJSON_AddItemToArray(report, category(2, cameras, 3,
                                          "[usb-redir]virtual camera detection result array is NULL in "
                                          "format_client_detection_results",
                                          "[usb-redir]camera deviceInfoItem is empty in camResultArray"));
    cJSON_AddItemToArray(report, category(3, printers, 2,
                                          "[usb-redir]printer redir device detection result array is NULL in "
                                          "format_client_detection_results",
                                          "[usb-redir]printer_redir deviceInfoItem is empty in printerResultArray"));
    cJSON_AddItemToArray(report, category(4, net, 2,
                                          "[usb-redir]net printer detection result array is NULL in "
                                          "format_client_detection_results",
                                          "[usb-redir]deviceInfoItem is empty in netPrinter ResultArray"));
    cJSON *last = cJSON_CreateObject();
    cJSON_AddNumberToObject(last, "type", 5);
    cJSON_AddItemToArray(report, last);
    return report;
}

char *tavro_usb_device_controller_get_diagnosis(TavroUsbDeviceController *self,
                                                const TavroUsbDiagnosisSources &sources)
{
    cJSON *report = tavro_usb_device_controller_get_diagnosis_json(self, sources);
    if (report == nullptr) {
        return nullptr;
    }
    char *printed = cJSON_PrintUnformatted(report);
    cJSON_Delete(report);
    // Text printed by cJSON has to go back through cJSON_free; the g_strdup copy is what lets
    // callers use g_free.
    char *text = g_strdup(printed);
    cJSON_free(printed);
    tavro_usb_log(2, "[usb-redir]client_dignosis_res:%s", text);
    return text;
}

namespace {

// The named property must be a string: g_object_get hands back a new copy, which is freed here
// after the conversion. NULL gives an unset optional, not an empty text.
std::optional<std::string> session_text(TavroSession *session, const char *name)
{
    char *value = nullptr;
    g_object_get(session, name, &value, NULL);
    std::optional<std::string> text;
    if (value != nullptr) {
        text = value;
    }
    g_free(value);
    return text;
}

/* The word of details (delimited by spaces and commas) holding ".sys". */
std::optional<std::string> driver_word(const char *details)
{
    // The first ".sys" counts. For "driver usbx.sys, loaded" the start moves back to the "u" after
    // the space and the end moves on to the comma, giving "usbx.sys".
    const char *hit = details != nullptr ? strstr(details, ".sys") : nullptr;
    if (hit == nullptr) {
        return std::nullopt;
    }
    const char *start = hit;
    while (start > details && start[-1] != ' ' && start[-1] != ',') {
        start--;
    }
    const char *end = hit;
    while (*end != '\0' && *end != ' ' && *end != ',') {
        end++;
    }
    return std::string(start, end);
}

} // namespace

// Parses the ids from the entry's name, finds the first device with those ids, then adds the
// session, version and status values. Devices of the same model cannot be told apart here, so the
// first in list order supplies the record.
std::optional<TavroUsbDeviceDetails> tavro_handle_device_info(TavroUsbDeviceController *self,
                                                              const TavroUsbDiagnosisEntry &entry)
{
    if (!TAVRO_IS_USB_DEVICE_CONTROLLER(self) || entry.dev_name == nullptr) {
        g_warning("Invalid input to tavro_handle_device_info");
        return std::nullopt;
    }
    const char *at = strstr(entry.dev_name, "VID:");
    char vid_text[5] = {0}, pid_text[5] = {0};
    // Each id is read as at most four characters, which fits the five-byte buffers with the
    // terminator. "VID:1234, PID:5678" is accepted; in "VID:12, PID:5678" the first field swallows
    // "12," and the literal comma then fails to match.
    if (at == nullptr || sscanf(at, "VID:%4s, PID:%4s", vid_text, pid_text) != 2) {
        return std::nullopt;
    }
    g_debug("success get upload device information VID:%4s, PID:%4s", vid_text, pid_text);
    char *end_vid = nullptr, *end_pid = nullptr;
    const long vid = strtol(vid_text, &end_vid, 16), pid = strtol(pid_text, &end_pid, 16);
    // A character left after the hexadecimal digits rejects the entry: "12G4" stops at the G. 1234
    // and 5678 become 4660 and 22136.
    if (*end_vid != '\0' || *end_pid != '\0') {
        return std::nullopt;
    }
    ControllerPriv *p = controller_priv(self);
    std::optional<TavroUsbDeviceDetails> out;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            if (d->vid != vid || d->pid != pid) {
                continue;
            }
            TavroUsbDeviceDetails r;
            r.usbVid = d->vid;
            r.usbPid = d->pid;
            r.usbDeviceType = usb_device_class_name(d->info ? usb_util_get_device_class(*d->info) : 0);
            if (d->type_key != nullptr) {
                r.usbBusinessType = d->type_key;
            }
            r.usbRedirType = tavro_usb_redir_type_name(d->redir_type);
            out = std::move(r);
            break;
        }
    }
    if (!out) {
        return std::nullopt;
    }
    /* The name stands before "VID:" and the two characters before it. */
    const size_t before = static_cast<size_t>(at - entry.dev_name);
    // For "Disk (VID:1234, PID:5678)" the offset is 6, so the name is the first 4 characters,
    // "Disk". With fewer than two characters in front it is empty.
    out->usbDeviceName = std::string(entry.dev_name, before >= 2 ? before - 2 : 0);
    if (p->session != nullptr) {
        // These variables must have the width of the session's properties, since g_object_get
        // writes through untyped pointers. devices_lock is already released, so the getters do not
        // run under it.
        guint desktop = 0;
        gint64 user = 0;
        g_object_get(p->session, "desktop-id", &desktop, "user-id", &user, NULL);
        out->desktopId = static_cast<int>(desktop);
        out->userId = static_cast<int>(user);
        out->deviceCode = session_text(p->session, "device-code");
        out->osName = session_text(p->session, "os-name");
    }
    out->usbClientVersion = tavro_platform_version();
    // The two words mean abnormal and normal. An abnormal entry uses the details as the failure
    // reason, a normal one is searched for a driver file, and another status leaves state, reason
    // and driver unset.
    const char *status = entry.dev_status != nullptr ? entry.dev_status : "";
    if (strcmp(status, "异常") == 0) {
        out->usbRunningState = "异常";
        if (entry.dev_details != nullptr) {
            out->usbFailureReason = entry.dev_details;
        }
    } else if (strcmp(status, "正常") == 0) {
        out->usbRunningState = "正常";
        out->usbDriver = driver_word(entry.dev_details);
    }
    out->usbCheckTime = g_get_real_time() / G_USEC_PER_SEC;
    return out;
}
