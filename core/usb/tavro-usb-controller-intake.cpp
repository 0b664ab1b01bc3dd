/* Device intake and hot-plug, redirect policy of the USB device controller
 * (tavro-usb-device-controller.h). */
#include <cjson/cJSON.h>
#include <sqlite3.h>

#include "tavro-device-rule-db.h"
#include "tavro-main-camera.h"
#include "tavro-main-channel.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-usb-storage.h"
#include "tavro-platform.h"
#include "tavro-session.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usbredir-channel.h"
#include "tavro-usbredir-host.h"
#include "tavro-usb-hid.h"
#include "tavro-usb-printer.h"

// Stored as the type key when the rules database was read and held no rule for the device, which
// differs from a null key, meaning not looked up yet. auto_ok and apply_device_rule_config compare
// against it so that it doesn't count as a rule.
static const char kNotFound[] = "notFound";

const char *usb_redir_type_name(unsigned type)
{
    return tavro_usb_redir_type_name(type);
}

// Takes devices_lock itself, and std::mutex is not recursive, so a caller that already holds that
// lock must write device->status directly, as lookup_types does.
void controller_set_state(TavroUsbDeviceController *self, TavroUsbDevice *device, unsigned state)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    device->status = state;
}

void controller_set_connection_status(TavroUsbDeviceController *self, TavroUsbDevice *device, unsigned status,
                                      const char *detail)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    tavro_usb_device_set_connection_status(device, status, detail);
}

unsigned controller_get_state(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    return device->status;
}

// Handlers run inside g_signal_emit and get a private copy that is freed straight afterwards, so a
// handler that wants to keep the text must duplicate it. Call this without devices_lock or
// filter_lock held, since a handler may come back into the controller.
void controller_emit_text(TavroUsbDeviceController *self, int signal, unsigned code, const char *text)
{
    char *copy = g_strdup(text);
    if (signal == SIG_USB_CONNECT_ERROR) {
        tavro_usb_log(2, "[usb-redir]notify usb connect error:%s", copy);
    }
    g_signal_emit(self, controller_signals[signal], 0, code, copy);
    g_free(copy);
}

static const char kStrategyText[] =
    "系统检测到管理员已变更外设重定向策略，暂未生效，如需生效请您重启云电脑。";

void controller_strategy_notice(TavroUsbDeviceController *self)
{
    tavro_usb_log(2, "[usb-redir]notify usb strategy change error:%s", kStrategyText);
    controller_emit_text(self, SIG_STRATEGY_NOTICE, TAVRO_USB_ERROR_STRATEGY_CHANGED, kStrategyText);
}

// The name must be that of a boolean property, because g_object_get writes a gboolean through the
// pointer. A null session reads as FALSE, so callers need no check of their own.
static gboolean session_bool(TavroSession *session, const char *name)
{
    gboolean value = FALSE;
    if (session != nullptr) {
        g_object_get(session, name, &value, NULL);
    }
    return value;
}

/* ---- rules database ------------------------------------------------------ */

/* The controller's copy of the rules database, or null (no path). */
static sqlite3 *open_rules_db(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    if (p->session == nullptr) {
        return nullptr;
    }
    // The desktop id goes into the database path, so each desktop id has its own rules.
    guint desktop_id = 0;
    g_object_get(p->session, "desktop-id", &desktop_id, NULL);
    g_autofree char *dir = nullptr;
    {
        // An explicit data path wins; otherwise the product name is looked for under the user's
        // configuration directory. The lock covers just the reading of these strings and is
        // released before the file system is touched.
        std::lock_guard<std::mutex> hold(p->filter_lock);
        if (!p->data_path.empty()) {
            dir = g_build_filename(p->data_path.c_str(), tavro_data_dir_name(), nullptr);
        } else if (!p->product_name.empty()) {
            dir = g_build_filename(tavro_platform_get_user_config_dir(), p->product_name.c_str(),
                                   tavro_data_dir_name(), nullptr);
        }
    }
    if (dir == nullptr) {
        tavro_usb_log(3, "[usb-redir]no path for the device rules database");
        return nullptr;
    }
    g_autofree char *path = tavro_device_rule_db_path_in(dir, desktop_id);
    // A database that does not exist yet is treated as having no rules at all. Callers take null
    // as "leave the device as it is", not as an error, and close a non-null handle with
    // tavro_device_rule_db_close.
    if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
        return nullptr;
    }
    return tavro_device_rule_db_open_path(path);
}

// Collects the result of one rule query. The device pointer is borrowed for the length of the
// query, and found separates "no row matched" from a matching row whose columns were null.
struct RuleRow {
    TavroUsbDevice *device = nullptr;
    std::string type_key, config;
    bool found = false;
};

static void rule_row(const char *key, const char *type_key, const char *config, void *data)
{
    auto *row = static_cast<RuleRow *>(data);
    tavro_usb_log(2, "[usb-redir]%s = %s", "DEVICEKEY", key != nullptr ? key : "NULL");
    tavro_usb_log(2, "[usb-redir]%s = %s", "TYPEKEY", type_key != nullptr ? type_key : "NULL");
    tavro_usb_log(2, "[usb-redir]%s = %s", "CONFIG", config != nullptr ? config : "NULL");
    // The key is compared again for each row, so a row for another device is logged but not taken.
    // If several rows match, each overwrites the one before and the last one wins.
    if (key != nullptr && g_strcmp0(key, row->device->device_key) == 0) {
        row->type_key = type_key != nullptr ? type_key : "";
        row->config = config != nullptr ? config : "";
        row->found = true;
    }
}

// Must be called with devices_lock held, since other threads may be reading the old string that is
// freed here. The source records who set the key: 1 for the type look-up, 2 for the rule look-up.
// The new key must not point into device->type_key, because that is freed before the copy is made.
static void set_type_key(TavroUsbDevice *device, const char *type_key, int source)
{
    g_free(device->type_key);
    device->type_key = g_strdup(type_key);
    device->type_key_source = source;
}

// For callers that don't hold devices_lock. Inside a locked section use set_type_key instead, or
// the thread blocks on itself.
void controller_set_type_key(TavroUsbDeviceController *self, TavroUsbDevice *device, const char *type_key,
                             int source)
{
    std::lock_guard<std::mutex> hold(controller_priv(self)->devices_lock);
    set_type_key(device, type_key, source);
}

/* The device's type key and its source, read under devices_lock. */
static bool type_key_of(TavroUsbDeviceController *self, TavroUsbDevice *device, int *source)
{
    std::lock_guard<std::mutex> hold(controller_priv(self)->devices_lock);
    if (source != nullptr) {
        *source = device->type_key_source;
    }
    // Gives back just whether a key exists, not the pointer, because the string may be replaced
    // and freed once the lock is released.
    return device->type_key != nullptr;
}

/* Rule look-up: the rule's type key and configuration, or "notFound". */
static void lookup_rules(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    int source = 0;
    // Source 2 means the rules were already consulted, so a second pass, such as the on-connect
    // check, keeps that answer. A key with source 1 came from the type look-up and still lets the
    // rules have their say.
    if (type_key_of(self, device, &source) && source == 2) {
        return;
    }
    sqlite3 *db = open_rules_db(self);
    if (db == nullptr) {
        return;
    }
    int count = 0;
    // If the count query fails, the device keeps its present key and source, so a later pass asks
    // the database again.
    if (tavro_device_rule_db_count_rules(db, device->device_key, &count) == TAVRO_RULE_DB_OK) {
        ControllerPriv *p = controller_priv(self);
        if (count == 0) {
            std::lock_guard<std::mutex> hold(p->devices_lock);
            // This also replaces a key that lookup_types set, but not the redirect type it chose.
            // A "ukey" device without a rule thus ends up with the key "notFound" and still has
            // TAVRO_USB_REDIR_BUS.
            set_type_key(device, kNotFound, 2);
        } else {
            RuleRow row;
            row.device = device;
            // The query runs without devices_lock and gathers into a local RuleRow. The lock is
            // taken afterwards to swap in key and configuration together, so that a reader under
            // the lock sees a matching pair.
            tavro_device_rule_db_select_rules(db, device->device_key, rule_row, &row);
            if (row.found) {
                std::lock_guard<std::mutex> hold(p->devices_lock);
                set_type_key(device, row.type_key.c_str(), 2);
                g_free(device->rule_config);
                device->rule_config = g_strdup(row.config.c_str());
            }
        }
    }
    tavro_device_rule_db_close(db);
}

/* Device-type look-up (when "skip-usb-typeredir" enables it). */
static void lookup_types(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    // Any key at all ends the look-up here, whichever source it came from, so a type that is
    // already known is neither read nor asked for again.
    if (type_key_of(self, device, nullptr)) {
        return;
    }
    sqlite3 *db = open_rules_db(self);
    if (db == nullptr) {
        return;
    }
    int count = 0;
    bool query = false;
    if (tavro_device_rule_db_count_types(db, device->device_key, &count) == TAVRO_RULE_DB_OK) {
        if (count == 0) {
            tavro_usb_log(2, "[usb-redir]device type not found, VID: 0x%04x, PID: 0x%04x.", device->vid, device->pid);
            query = true;
        } else {
            char *type_key = nullptr;
            double hours = 0;
            if (tavro_device_rule_db_select_type(db, device->device_key, &type_key, &hours) != TAVRO_RULE_DB_OK) {
                tavro_usb_log(3, "[usb-redir]device VID: 0x%04x, PID: 0x%04x info error in the database.",
                              device->vid, device->pid);
                query = true;
            } else if (hours >= 168) {
                tavro_usb_log(2,
                              "[usb-redir]Device with VID: 0x%04x, PID: 0x%04x is found in the database. since "
                              "last update: %f",
                              device->vid, device->pid, hours);
                query = true;
            } else if (type_key != nullptr) {
                ControllerPriv *p = controller_priv(self);
                std::lock_guard<std::mutex> hold(p->devices_lock);
                set_type_key(device, type_key, 1);
                // Only these keys change the redirect type; any other key is recorded and leaves
                // the type from the device strategy in place.
                if (g_str_equal(type_key, "ukey") || g_str_equal(type_key, "cardReader")) {
                    device->redir_type = TAVRO_USB_REDIR_BUS;
                } else if (g_str_equal(type_key, "exteriorScreen")) {
                    // An external screen is bus-redirected after a wait. CONNECTING keeps it from
                    // looking idle to the on-connect check until add_dev_new_cb moves it to
                    // WAITING and delay_fired back to IDLE.
                    device->redir_type = TAVRO_USB_REDIR_BUS;
                    device->redir_delay = 1;
                    device->status = TAVRO_USB_STATE_CONNECTING;
                } else if (g_str_equal(type_key, "netAdapter")) {
                    device->redir_type = TAVRO_USB_REDIR_NO;
                }
            }
            // type_key starts out null and g_free accepts null, so this one call covers the
            // failed, stale and applied cases alike.
            g_free(type_key);
        }
    }
    tavro_device_rule_db_close(db);
    // Emitted once the lock is released and the database closed, because a handler may answer at
    // once through controller_set_type_key, which takes devices_lock.
    if (query) {
        g_signal_emit(self, controller_signals[SIG_QUERY_DEVICETYPE], 0, device);
    }
}

// In spite of the word "skip" in the key, a non-zero number turns the type look-up on:
// {"enable":1} gives 1. Missing text, malformed JSON, a missing member and a non-number such as
// true all give 0, as cJSON's getters and type checks accept null.
static int typeredir_enabled(TavroUsbDeviceController *self)
{
    const char *text = manager_get_usbCustomConfig(self, "skip-usb-typeredir");
    if (text == nullptr) {
        return 0;
    }
    cJSON *json = cJSON_Parse(text);
    const cJSON *enable = cJSON_GetObjectItem(json, "enable");
    int value = cJSON_IsNumber(enable) ? enable->valueint : 0;
    cJSON_Delete(json);
    tavro_usb_log(2, "[usb-redir]usbtyperedirEnable %d", value);
    return value;
}

/* ---- policy --------------------------------------------------------------- */

static TavroChannel *main_channel_of(TavroUsbDeviceController *self)
{
    // Null without a session, and callers also expect null from a session that has no main
    // channel. They use the result without releasing it.
    TavroSession *session = controller_priv(self)->session;
    return session != nullptr ? tavro_session_get_main_channel(session) : nullptr;
}

/* The agent learns of a disk kept for the strategy (agent type 17). */
static void mass_storage_device_info_regedit(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    tavro_usb_log(2, "[usb-redir] mass storage device, info regedit");
    tavro_usb_log(2, "[usb-redir] usb_device_info_regedit vid:pid %04x:%04x", device->vid, device->pid);
    if (TavroChannel *main = main_channel_of(self)) {
        tavro_main_send_usb_info(main, device->vid, device->pid);
    }
}

// Entries are appended without a check for duplicates. Their order matters: the position becomes
// part of the error code in the custom device check, and the name look-up returns the first match.
void tavro_usb_device_controller_set_custom_devices(TavroUsbDeviceController *self, int vid, int pid,
                                                    const char *name)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    p->custom_devices.push_back({vid, pid, name != nullptr ? name : ""});
}

// True as soon as the custom device check has begun, not when it has finished, since the flag is
// set before the device list is examined.
gboolean tavro_usb_controller_usb_statues_is_checked(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, FALSE);
    return controller_priv(self)->custom_checked.load() != 0;
}

void tavro_usb_device_controller_check_custom_devices(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    // The atomic exchange lets one caller through, even when two threads arrive together; later
    // calls return without reporting anything.
    if (p->custom_checked.exchange(1) != 0) {
        return;
    }
    // The messages are collected under devices_lock and emitted after it is released, as a handler
    // that asks the controller for its devices would otherwise block on the same mutex.
    std::vector<std::pair<unsigned, std::string>> missing;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (size_t i = 0; i < p->custom_devices.size(); i++) {
            const auto &c = p->custom_devices[i];
            bool present = false;
            for (TavroUsbDevice *d : p->devices) {
                present = present || (d->vid == c.vid && d->pid == c.pid);
            }
            if (!present) {
                g_autofree char *text = g_strdup_printf(
                    "系统检测到您未连接%s设备(%04x-%04x)，请重新检查此设备连接情况。", c.name.c_str(), c.vid, c.pid);
                // The error code is the base value plus the position in the list. If the first and
                // third of three configured devices are absent, the codes are the base plus 0 and
                // the base plus 2, so the listener can tell which entry is meant.
                missing.emplace_back(TAVRO_USB_ERROR_CUSTOM_MISSING + static_cast<unsigned>(i), text);
            }
        }
    }
    for (const auto &m : missing) {
        controller_emit_text(self, SIG_USB_CONNECT_ERROR, m.first, m.second.c_str());
    }
}

// Returns a copy, so the name stays valid after the lock is released. Empty text means either that
// the device is not configured or that it was configured without a name.
std::string controller_custom_device_name(TavroUsbDeviceController *self, int vid, int pid)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (const auto &c : p->custom_devices) {
        if (c.vid == vid && c.pid == pid) {
            return c.name;
        }
    }
    return "";
}

// The three outputs are set to null before any check, so they can be freed whatever the result. On
// TRUE each is a new string for the caller to g_free, and a string the device did not supply is
// empty, not null. Bus and address are part of the match because two identical devices share
// vendor and product id.
gboolean tavro_usb_device_controller_get_device_strings(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                        int addr, char **name, char **manufacturer, char **product)
{
    *name = *manufacturer = *product = nullptr;
    CONTROLLER_CHECK(self, FALSE);
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (const DeviceStrings &s : p->device_strings) {
        if (s.vid == vid && s.pid == pid && s.bus == bus && s.addr == addr) {
            *name = g_strdup(s.name.c_str());
            *manufacturer = g_strdup(s.manufacturer.c_str());
            *product = g_strdup(s.product.c_str());
            return TRUE;
        }
    }
    return FALSE;
}

void handle_usb_audio_device_add(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    if (!checkClassType(*device->info, LIBUSB_CLASS_AUDIO)) {
        return;
    }
    tavro_usb_log(2, "[usb-redir]Audio device added, send device info");
    g_autofree char *shown = nullptr, *maker = nullptr, *product = nullptr;
    // Relies on tavro_usb_device_controller_add_dev having stored the strings before
    // classification started. The product string is what gets sent as the device's name, and
    // without a product or a manufacturer nothing is sent.
    tavro_usb_device_controller_get_device_strings(self, device->vid, device->pid, static_cast<int>(device->busnum),
                                                   static_cast<int>(device->devaddr), &shown, &maker, &product);
    const std::string name = product != nullptr ? product : "", manufacturer = maker != nullptr ? maker : "";
    if (name.empty()) {
        tavro_usb_log(3, "[usb-redir]Failed to get device name");
        return;
    }
    if (manufacturer.empty()) {
        tavro_usb_log(3, "[usb-redir]Failed to get device manufacturer");
        return;
    }
    TavroChannel *main = main_channel_of(self);
    if (main != nullptr && tavro_main_agent_connected(main)) {
        // The trailing 1 marks an added device; controller_forget_device sends 2 for a removal.
        // The length is the number of bytes without the terminating zero.
        tavro_main_channel_send_audio_device_info(main, device->vid, device->pid, name.c_str(),
                                                  static_cast<int>(name.size()), manufacturer.c_str(), 1);
        return;
    }
    tavro_usb_log(3, "%s",
                  main == nullptr ? "[usb-redir]Failed to get main channel" : "[usb-redir]Agent is not connected");
    // With no agent to talk to, the same facts are queued as JSON under message type 28, so the
    // announcement is not lost when a device is plugged in before the agent connects.
    char *text = tavro_usb_audio_device_json(device->vid, device->pid, name.c_str(), manufacturer.c_str(), 1);
    add_usb_device_info_to_pending(self, text, 28);
    free(text);
}

gboolean tavro_get_usb_device_force_redir_from_filter(TavroUsbDeviceController *self, int vid, int pid)
{
    ControllerPriv *p = controller_priv(self);
    std::string text;
    {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        // The filter text is copied so that parsing happens outside filter_lock. Only a verdict of
        // exactly 1 counts as forced; other results give FALSE.
        text = p->auto_connect_filter.text;
    }
    return usb_filter_rule_verdict(text.c_str(), vid, pid) == 1;
}

// Called from the removal path while the device object and its class data are still usable. The
// audio notice carries ids only, with null strings and the value 2. The camera part is told about
// each removed device whatever its class, together with the redirect type and filter verdict.
void controller_forget_device(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    if (checkClassType(*device->info, LIBUSB_CLASS_AUDIO)) {
        tavro_usb_log(2, "[usb-redir][AUDIO] audio device remove");
        tavro_usb_log(2, "[usb-redir] Audio device remove, send device info");
        if (TavroChannel *main = main_channel_of(self)) {
            tavro_main_channel_send_audio_device_info(main, device->vid, device->pid, nullptr, 0, nullptr, 2);
        }
    }
    tavro_usb_controller_camera_removed(self, device->vid, device->pid,
                                        static_cast<int>(tavro_usb_device_get_redir_type(device)),
                                        tavro_get_usb_device_force_redir_from_filter(self, device->vid, device->pid));
}

// Works out the redirect type from the administrator's strategy and writes it to the device at the
// end. It overwrites what was there, so it has to run before the type look-up and the rules, which
// refine its result.
void usb_device_controller_apply_device_strategy(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    TavroUsbStrategyTypes strategy;
    {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        // A copy is taken so that the rest works on one consistent strategy, and filter_lock is
        // already free when devices_lock is taken below.
        strategy = p->strategy;
    }
    UsbDeviceInfo &info = *device->info;
    unsigned type = device->redir_type;
    // Audio stands outside the chain that follows, so it is a first answer that later classes can
    // override. A webcam with a microphone is set to TAVRO_USB_REDIR_NO here and then gets
    // strategy.camera from the video test at the end.
    if (checkClassType(info, LIBUSB_CLASS_AUDIO)) {
        type = TAVRO_USB_REDIR_NO;
        tavro_usb_log(2, "[usb-redir] Audio device, not redirect");
        handle_usb_audio_device_add(self, device);
    }
    if (device->is_mouse_keyboard) {
        type = TAVRO_USB_REDIR_NO;
        tavro_usb_log(2, "[usb-redir] MouseKeyboard device, not redirect");
    } else if (checkClassType(info, LIBUSB_CLASS_MASS_STORAGE)) {
        tavro_usb_log(2, "[usb-redir]handle mass storage device %04x:%04x", device->vid, device->pid);
        // A storage strategy of 0 means none is set, and the device keeps the type it came with.
        // File redirection is tested afterwards and so wins over the strategy, though the agent
        // has by then been told of the disk.
        if (strategy.storage != 0) {
            type = static_cast<unsigned>(strategy.storage);
            mass_storage_device_info_regedit(self, device);
        }
        tavro_usb_log(2, "[usb-redir]use_file_redir %d capacity_mb %d", p->use_file_redir.load(), device->capacity);
        if (p->use_file_redir.load() != 0) {
            type = TAVRO_USB_REDIR_FILE;
        }
    } else if (checkClassType(info, LIBUSB_CLASS_PRINTER)) {
        type = static_cast<unsigned>(strategy.printer);
    } else if (checkClassType(info, LIBUSB_CLASS_IMAGE)) {
        type = static_cast<unsigned>(strategy.scanner);
    } else if (checkClassType(info, LIBUSB_CLASS_WIRELESS)) {
        type = TAVRO_USB_REDIR_NO;
        tavro_usb_log(2, "[usb-redir] wireless device, not redirect");
    }
    // Tested last and outside the chain, so that the camera strategy decides for a device with a
    // video interface even when an earlier test matched another of its classes.
    if (checkClassType(info, LIBUSB_CLASS_VIDEO)) {
        type = static_cast<unsigned>(strategy.camera);
    }
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        device->redir_type = type;
    }
    tavro_usb_log(2, "[usb-redir] device strategy, redirect type %d , stopCurrentProcess %d", type, 0);
}

/* "usb_bus_redir" ... as a type; 0 when the text names none of them. */
static unsigned parse_redir_type(const char *text)
{
    static const struct {
        const char *name;
        unsigned type;
    } names[] = {{"usb_bus_redir", 1}, {"no_redir", 2}, {"printer_redir", 3}, {"virtual_camera", 4},
                 {"cloud_printer", 6}};
    // g_strcmp0 accepts null, so a rule without a redir_type falls through to 0, which the caller
    // reads as "keep the present type".
    for (const auto &n : names) {
        if (g_strcmp0(text, n.name) == 0) {
            return n.type;
        }
    }
    return 0;
}

// Turns a rule's configuration text into camera settings. A capture of -1 stands for an encoding
// other than h264 or mjpeg and tells the caller to set nothing. With encode "h264", frame rate
// "15" and no width, the result is capture 2, fps 15, width 4096.
CameraRule camera_rule(const char *config)
{
    CameraRule rule;
    g_autofree char *encode = usb_util_json_get_string(config, "usb_camera_encode");
    rule.capture = g_strcmp0(encode, "h264") == 0 ? 2 : g_strcmp0(encode, "mjpeg") == 0 ? 3 : -1;
    g_autofree char *fps = usb_util_json_get_string(config, "usb_camera_framerate");
    // The defaults apply only when the setting is absent. Text that does not start with a number
    // parses to 0, which apply_device_rule_config rejects, so the camera is then left
    // unconfigured.
    rule.fps = fps != nullptr ? static_cast<int>(g_ascii_strtoll(fps, nullptr, 10)) : 3;
    g_autofree char *width = usb_util_json_get_string(config, "usb_camera_max_width");
    rule.width = width != nullptr ? static_cast<int>(g_ascii_strtoll(width, nullptr, 10)) : 4096;
    tavro_usb_log(2, "[usb-redir] camera rules capture %d,fps %d,width %d", rule.capture, rule.fps, rule.width);
    return rule;
}

void apply_device_rule_config(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    // A unique_lock because it has to be released before the function ends: key points into the
    // device and is valid only under the lock, whereas the calls at the end are made without it.
    std::unique_lock<std::mutex> hold(p->devices_lock);
    const char *key = device->type_key;
    if (key == nullptr) {
        return;
    }
    g_autofree char *redir = usb_util_json_get_string(device->rule_config, "redir_type");
    unsigned rule_type = parse_redir_type(redir);
    static const char *const plain[] = {"exteriorScreen", "ukey", "cardReader", "printer", "scanner",
                                        "digitizer",      "camera", "netAdapter", "other"};
    bool applies = false;
    // Only listed keys let the rule's redir_type take effect; "notFound" and unknown keys leave
    // the type alone. Mass storage is decided separately, because its rule counts only while the
    // storage manager is not in use.
    for (const char *k : plain) {
        applies = applies || g_str_equal(key, k);
    }
    if (g_str_equal(key, kNotFound)) {
        tavro_usb_log(2, "[usb-redir]device rules, notFound");
    } else if (g_str_equal(key, "massStorage")) {
        applies = p->use_storage_manager.load() == 0;
    }
    // A rule may carry other settings and no usable redir_type. The type is then 0 and the one
    // from the strategy or the type look-up stays.
    if (applies && rule_type != 0) {
        device->redir_type = rule_type;
    }
    if (g_str_equal(key, "digitizer")) {
        g_autofree char *wacom = usb_util_json_get_string(device->rule_config, "is_wacom");
        // The setting may be written as a number or as a string, so both {"is_wacom":1} and
        // {"is_wacom":"1"} switch it on. The flag on the device is only ever set here, not
        // cleared.
        int is_wacom = usb_util_json_get_int(device->rule_config, "is_wacom") != 0 || g_strcmp0(wacom, "1") == 0;
        tavro_usb_log(2, "[usb-redir] is_wacom %d %s", is_wacom, wacom != nullptr ? wacom : "");
        if (is_wacom) {
            device->wacom = 1;
        }
    }
    CameraRule camera{};
    const bool is_camera = g_str_equal(key, "camera");
    if (is_camera) {
        camera = camera_rule(device->rule_config);
    }
    tavro_usb_log(2, "[usb-redir]device rules, redirecty type %d", device->redir_type);
    // Everything needed after the unlock is copied first. key in particular must not be used past
    // that point, since another thread may replace the type key.
    const int vid = device->vid, pid = device->pid;
    const bool wacom = device->wacom != 0 && g_str_equal(key, "digitizer");
    hold.unlock();
    if (is_camera && camera.capture != -1 && camera.fps != 0 && camera.width != 0) {
        tavro_usb_device_controller_set_camera_config(self, vid, pid, camera.capture, camera.fps, camera.width);
    }
    if (wacom) {
        tavro_usb_controller_wacom_device_added(self, device);
    }
}

// Marks matching devices that are already listed and also remembers the pair, so that
// tavro_usb_device_controller_add_dev can mark one plugged in later. It starts no wait itself; the
// flag takes effect the next time the device goes through add_dev_new_cb as a bus-redirected
// device.
void tavro_usb_controller_set_device_redir_delay(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    g_info("[USB] set device %04x:%04x delay to redir", vid, pid);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        if (d->vid == vid && d->pid == pid) {
            d->redir_delay = 1;
        }
    }
    p->redirect_delay.emplace_back(vid, pid);
}

/* 0 when the filter lets the device through. */
static int filter_check(const usbredirfilter_rule *rules, int count, TavroUsbDevice *device)
{
    libusb_device_descriptor desc{};
    // Callers compare the result with 0, so a device whose descriptor cannot be read counts as
    // refused.
    if (device->info->get_device_descriptor(&desc) != 0) {
        return -1;
    }
    UsbConfigPtr config;
    device->info->get_active_config_descriptor(&config);
    // The flag makes usbredir check non-boot HID interfaces too, which it would otherwise skip on
    // a device with several interfaces.
    return usbredirhost_check_device_filter_desc(rules, count, &desc, config.get(),
                                                 usbredirfilter_fl_dont_skip_non_boot_hid);
}

/* Step 1 of the decision: can any channel take the device now? */
static bool redirect_possible(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    // Besides returning the answer, the function leaves the reason on the device: status 2 when
    // there is no session or redirection is switched off, 3 when no channel is free.
    if (p->session == nullptr || !tavro_session_get_usbredir_enabled(p->session)) {
        controller_set_connection_status(self, device, 2, nullptr);
        return false;
    }
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    bool possible = false;
    if (channels->len == 0) {
        controller_set_connection_status(self, device, 3, nullptr);
        if (session_bool(p->session, "usb-redir-strategy-switch")) {
            controller_strategy_notice(self);
        }
    } else if (tavro_usb_device_controller_is_device_connected(self, device)) {
        possible = true;
    } else {
        // The first channel's guest filter is taken to stand for all channels. If it refuses the
        // device, the search is skipped and the connection status is left unchanged, because a
        // free channel would not help.
        auto *first = static_cast<TavroUsbredirChannel *>(g_ptr_array_index(channels, 0));
        const usbredirfilter_rule *rules = nullptr;
        int count = 0;
        tavro_usbredir_channel_get_guest_filter(first, &rules, &count);
        bool rejected = rules != nullptr && count > 0 && filter_check(rules, count, device) != 0;
        for (guint i = 0; !rejected && !possible && i < channels->len; i++) {
            auto *ch = static_cast<TavroUsbredirChannel *>(g_ptr_array_index(channels, i));
            // The lock is tried only to pass over a channel that is busy, and is given back at
            // once. The answer is therefore a hint: the channel may be taken before
            // controller_pick_channel runs, which is why that result is checked for null again.
            if (tavro_usbredir_channel_trylock(ch)) {
                tavro_usbredir_channel_unlock(ch);
                possible = !tavro_usbredir_channel_has_device(ch);
            }
        }
        if (!rejected && !possible) {
            controller_set_connection_status(self, device, 3, nullptr);
        }
    }
    g_ptr_array_unref(channels);
    return possible;
}

// Decides whether a device may be connected without the user asking. The first reason that applies
// wins: a real type key, the cloud app flag, below_threshold, then a filter. A rule that names the
// device thus bypasses both filters.
static bool auto_ok(TavroUsbDeviceController *self, TavroUsbDevice *device, gboolean on_connect)
{
    ControllerPriv *p = controller_priv(self);
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        if (device->type_key != nullptr && !g_str_equal(device->type_key, kNotFound)) {
            return true;
        }
    }
    if (p->cloud_app_auto_ok.load() != 0) {
        tavro_usb_log(2, "[usb-redir]cloudapp usb redir. set device auto_ok 1");
        return true;
    }
    if (device->below_threshold == 1) {
        tavro_usb_log(2, "[usb-redir] skip filterstring check");
        return true;
    }
    // Held across the check because the rule arrays belong to the filter and could be replaced
    // while they are being read.
    std::lock_guard<std::mutex> hold(p->filter_lock);
    if (on_connect) {
        bool ok = filter_check(p->redirect_on_connect.rules, p->redirect_on_connect.count, device) == 0;
        tavro_usb_log(2, "[usb-redir] check on connect filterstring auto_ok %d", ok);
        return ok;
    }
    bool ok;
    // Storage devices skip the auto-connect filter, and with the storage manager in use so does
    // everything else that gets this far. The on-connect filter above has no such exception.
    if (p->use_storage_manager.load() != 0 || checkClassType(*device->info, LIBUSB_CLASS_MASS_STORAGE)) {
        g_info("[storage_manager] set auto_ok=1");
        ok = true;
    } else {
        ok = filter_check(p->auto_connect_filter.rules, p->auto_connect_filter.count, device) == 0;
    }
    tavro_usb_log(2, "[usb-redir] check auto conn filterstring auto_ok %d", ok);
    return ok;
}

static void post_channel_connect(gpointer data)
{
    tavro_channel_connect(TAVRO_CHANNEL(data));
}

// Needs a live session, since it asks p->session for its main loop when the channel is not ready.
// The device is marked CONNECTING first, so that an on-connect check running meanwhile does not
// see it as idle and start it again.
void controller_start_connection(TavroUsbDeviceController *self, TavroUsbDevice *device,
                                 TavroUsbredirChannel *channel)
{
    ControllerPriv *p = controller_priv(self);
    controller_set_state(self, device, TAVRO_USB_STATE_CONNECTING);
    if (tavro_channel_is_ready(TAVRO_CHANNEL(channel))) {
        tavro_usb_device_controller_connect_device_async(self, device);
        return;
    }
    tavro_usb_log(2, "[usb-redir]device %04x:%04x using channel %d, waiting for connected", device->vid,
                  device->pid, tavro_channel_get_channel_id(TAVRO_CHANNEL(channel)));
    TavroMainloop *loop = tavro_session_get_mainloop(p->session);
    if (loop != nullptr) {
        // The job holds its own reference to the channel, released by g_object_unref, so the
        // caller may drop its reference as soon as this returns.
        tavro_mainloop_post_job(loop, post_channel_connect, g_object_ref(channel), g_object_unref);
    }
}

// Returns a reference that the caller must release, or null when no channel fits. With port
// locking on, the configuration ties a device to a channel; otherwise any available one will do.
TavroUsbredirChannel *controller_pick_channel(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    return controller_priv(self)->use_port_lock.load() != 0 ? find_channel_from_config(self, device)
                                                            : find_available_channel(self, device);
}

void tavro_usb_device_controller_can_redirect_device(TavroUsbDeviceController *self, TavroUsbDevice *device,
                                                     gboolean on_connect)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    // Both questions are asked before the auto-connect switch is tested, so the connection status
    // is brought up to date even when nothing will be connected automatically.
    bool possible = redirect_possible(self, device);
    bool ok = auto_ok(self, device, on_connect);
    if (p->auto_connect.load() == 0) {
        return;
    }
    tavro_usb_log(2, "[usb-redir] can_redirect: %d auto_ok: %d is_manual_disconnect %d, forbien:%d", possible, ok,
                  p->is_manual_disconnect.load(), device->not_allowed);
    if (!possible || !ok || device->not_allowed != 0 || p->is_manual_disconnect.load() != 0) {
        return;
    }
    TavroUsbredirChannel *channel = controller_pick_channel(self, device);
    if (channel != nullptr) {
        controller_start_connection(self, device, channel);
        g_object_unref(channel);
        return;
    }
    tavro_usb_log(2, "[usb-redir]find no channel to redir device %04x:%04x", device->vid, device->pid);
    controller_set_connection_status(self, device, 3, nullptr);
    // At most one strategy notice comes out of a call: redirect_possible returns false whenever it
    // sends one, and then this point isn't reached.
    if (session_bool(p->session, "usb-redir-strategy-switch") &&
        !session_bool(p->session, "enable-usb-strategy-channel")) {
        controller_strategy_notice(self);
    }
}

/* ---- intake ----------------------------------------------------------------- */

struct DelayJob {
    // Both pointers are counted references, so the controller and the device outlive the
    // three-second wait even if the device is unplugged in the meantime. delay_job_free gives them
    // back.
    TavroUsbDeviceController *self;
    TavroUsbDevice *device = nullptr;
    gboolean on_connect;
};

static void delay_job_free(gpointer data)
{
    auto *job = static_cast<DelayJob *>(data);
    tavro_usb_device_unref(job->device);
    g_object_unref(job->self);
    delete job;
}

static gboolean delay_fired(gpointer data)
{
    auto *job = static_cast<DelayJob *>(data);
    // Ends the WAITING state before the decision. If no connection comes of it, the device is idle
    // again and a later on-connect check can pick it up.
    controller_set_state(job->self, job->device, TAVRO_USB_STATE_IDLE);
    tavro_usb_log(2, "start redir device %04x:%04x after wait 3s", job->device->vid, job->device->pid);
    // Goes straight to the decision and not back through add_dev_new_cb, so the device is not
    // announced a second time and no new wait begins. Returning FALSE makes the timer a one-shot.
    tavro_usb_device_controller_can_redirect_device(job->self, job->device, job->on_connect);
    return FALSE;
}

static void add_dev_new_cb(TavroUsbDeviceController *self, TavroUsbDevice *device, gboolean on_connect)
{
    ControllerPriv *p = controller_priv(self);
    tavro_usb_log(2, "[usb-redir][ADD] add_dev_new_cb ===");
    // A device without a type key has no rule configuration to apply and keeps the type already
    // worked out. The type is read only after this step, since the rules may change it.
    if (type_key_of(self, device, nullptr)) {
        apply_device_rule_config(self, device);
    }
    unsigned type = tavro_usb_device_get_redir_type(device);
    tavro_usb_log(2, "[usb-redir] %04x:%04x add device new cb, redirecty type %d", device->vid, device->pid, type);
    // The device stays in the controller's list, but for a session with role 2 no signal is
    // emitted and no connection is tried.
    if (p->session != nullptr && tavro_session_get_screen_sharing_role(p->session) == 2) {
        tavro_usb_log(2, "[usb-redir][ADD] viewer add device, don't auto connect device while plugin");
        return;
    }
    if (type == TAVRO_USB_REDIR_VIRTUAL_CAMERA) {
        // A virtual camera uses no redirection channel, so it counts as redirected at once. On an
        // on-connect pass this has already been done, and only the added signal is repeated.
        if (!on_connect) {
            controller_set_state(self, device, TAVRO_USB_STATE_REDIRECTED);
            g_signal_emit(self, controller_signals[SIG_CONNECTION_CHANGED], 0, nullptr);
            tavro_usb_controller_send_camera_info(self, device->vid, device->pid);
        }
        g_signal_emit(self, controller_signals[SIG_DEVICE_ADDED], 0, device);
        if (!on_connect) {
            g_signal_emit(self, controller_signals[SIG_DEVICE_INFO_UPLOAD], 0, nullptr);
        }
        return;
    }
    if (type == TAVRO_USB_REDIR_CLOUD_PRINTER) {
        tavro_usb_device_controller_can_redirect_device(self, device, on_connect);
    } else if (type == TAVRO_USB_REDIR_BUS) {
        TavroMainloop *loop = p->session != nullptr ? tavro_session_get_mainloop(p->session) : nullptr;
        // The WAITING test keeps a second timer from being started for a device that already has
        // one. Without a main loop there is nothing to run a timer, so the decision is made
        // immediately.
        if (device->redir_delay && controller_get_state(self, device) != TAVRO_USB_STATE_WAITING && loop) {
            auto *job = new DelayJob{TAVRO_USB_DEVICE_CONTROLLER(g_object_ref(self)), tavro_usb_device_ref(device),
                                     on_connect};
            tavro_usb_log(2, "[usb-redir][USB] delay redir device %04x:%04x", device->vid, device->pid);
            // Set before the timer is added. Done afterwards, it could overwrite the IDLE written
            // by a timer that had already fired on the loop's thread, and the device would stay in
            // WAITING.
            controller_set_state(self, device, TAVRO_USB_STATE_WAITING);
            int id = tavro_timeout_add(loop, 3000, 0, delay_fired, job, delay_job_free);
            std::lock_guard<std::mutex> hold(p->devices_lock);
            // Kept so that controller_cancel_timers can remove the timer while the wait is still
            // running.
            p->delay_timers.push_back(id);
        } else {
            tavro_usb_device_controller_can_redirect_device(self, device, on_connect);
        }
    }
    // Types other than bus, cloud printer and virtual camera reach this point with no attempt to
    // take a channel; they are only announced. The upload signal is left out for bus devices and
    // for on-connect passes.
    g_signal_emit(self, controller_signals[SIG_DEVICE_ADDED], 0, device);
    if (!on_connect && type != TAVRO_USB_REDIR_BUS) {
        g_signal_emit(self, controller_signals[SIG_DEVICE_INFO_UPLOAD], 0, nullptr);
    }
}

/* Strategy, optional type look-up, rules, then add_dev_new_cb. */
static void classify_and_add(TavroUsbDeviceController *self, TavroUsbDevice *device, gboolean on_connect)
{
    int custom = manager_get_redirType_usbCustomConfig(self, device->vid, device->pid);
    // A redirect type set in the custom configuration is final for classification: strategy, type
    // look-up and rule look-up are all skipped. It passes FALSE on, so the auto-connect filter
    // applies even during an on-connect check, while the network printer is started only on the
    // first pass.
    if (custom != -1) {
        {
            std::lock_guard<std::mutex> hold(controller_priv(self)->devices_lock);
            device->redir_type = static_cast<unsigned>(custom);
        }
        add_dev_new_cb(self, device, FALSE);
        if (!on_connect && custom == TAVRO_USB_REDIR_USB_TO_NET_PRINTER) {
            tavro_usb_log(2, "[printerusb2net][0x%04x:04%04x] Printer connected", device->vid, device->pid);
            tavro_usb_controller_start_printer_usb2net(self, device->vid, device->pid);
        }
        return;
    }
    // The order sets the precedence, as each step may overwrite the one before. If
    // strategy.printer is 3 and the database holds a "printer" rule with "usb_bus_redir", the
    // strategy writes 3 here and apply_device_rule_config later changes it to 1, so the printer is
    // bus-redirected.
    usb_device_controller_apply_device_strategy(self, device);
    if (typeredir_enabled(self) != 0) {
        lookup_types(self, device);
    }
    lookup_rules(self, device);
    add_dev_new_cb(self, device, on_connect);
}

// The list takes its own reference, so the caller keeps the one it came with on every path. A hub,
// an unreadable device and one already listed are left out, and nothing is signalled for them.
void tavro_usb_device_controller_add_dev(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    tavro_usb_log(2, "[usb-redir][ADD] ======== add device ========");
    libusb_device_descriptor desc{};
    if (!usb_util_get_device_descriptor(*device->info, &desc)) {
        controller_set_connection_status(self, device, 1, nullptr);
        tavro_usb_log(3, "[usb-redir] could not read the device descriptor at %u-%u", device->busnum,
                      device->devaddr);
        return;
    }
    if (desc.bDeviceClass == LIBUSB_CLASS_HUB) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            // Identity is bus and address, not vendor and product id, so two devices of the same
            // model are both accepted. Check and insertion share one lock, so the same device
            // cannot be added twice by two threads.
            if (d->busnum == device->busnum && d->devaddr == device->devaddr) {
                tavro_usb_log(3, "[usb-redir] device connect before %d:%d %04x:%04x", device->busnum,
                              device->devaddr, device->vid, device->pid);
                return;
            }
        }
        for (const auto &pair : p->redirect_delay) {
            if (pair.first == device->vid && pair.second == device->pid) {
                device->redir_delay = 1;
            }
        }
        p->devices.push_back(tavro_usb_device_ref(device));
    }
    // The names are read with devices_lock released, and the lock is taken again to store them.
    // The device is already in the list by then, so other threads can see it before its strings
    // exist.
    TavroUsbDeviceNames *names = usb_util_get_device_names(*device->info, static_cast<int>(device->busnum),
                                                          static_cast<int>(device->devaddr));
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        DeviceStrings entry{device->vid, device->pid, static_cast<uint8_t>(device->busnum),
                            static_cast<uint8_t>(device->devaddr), names->name ? names->name : "",
                            names->manufacturer ? names->manufacturer : "", names->product ? names->product : ""};
        bool replaced = false;
        for (DeviceStrings &s : p->device_strings) {
            // A device that comes back at the same bus and address replaces its old strings
            // instead of adding a second entry. Removal leaves the entry in place, so the list can
            // hold strings of devices that are gone.
            if (s.vid == entry.vid && s.pid == entry.pid && s.bus == entry.bus && s.addr == entry.addr) {
                s = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            p->device_strings.push_back(entry);
        }
    }
    tavro_usb_log(2, "[usb-redir][USB] %04x:%04x(%d-%d) device_name: %s", device->vid, device->pid, device->busnum,
                  device->devaddr, names->name ? names->name : "");
    tavro_usb_device_names_free(names);
    // Must come after the strings are stored, because the audio announcement made during
    // classification reads them back from device_strings.
    classify_and_add(self, device, FALSE);
    g_signal_emit(self, controller_signals[SIG_CONNECTION_CHANGED], 0, nullptr);
}

void tavro_usb_device_controller_remove_dev(TavroUsbDeviceController *self, unsigned bus, unsigned address)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    tavro_usb_log(2, "[usb-redir][REMOVE] ======== remove device ======== ");
    TavroUsbDevice *device = nullptr;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            if (d->busnum == bus && d->devaddr == address) {
                // This extra reference keeps the device alive through the steps below, which run
                // without the lock, even if another thread takes it off the list.
                device = tavro_usb_device_ref(d);
                break;
            }
        }
    }
    if (device == nullptr) {
        tavro_usb_log(3, "[usb-redir][ERROR] Could not find USB device to remove at %u.%u", bus, address);
        return;
    }
    // The notices go out first, while the device is still listed and connected, followed by the
    // disconnect and the removed signal. A handler of that signal which asks for the device list
    // still finds the device in it.
    controller_forget_device(self, device);
    tavro_usb_controller_wacom_device_removed(self, device);
    tavro_usb_device_controller_disconnect_device(self, device);
    tavro_usb_log(2, "[usb-redir]device removed %04x:%04x (%p)", device->vid, device->pid, (void *)device);
    g_signal_emit(self, controller_signals[SIG_DEVICE_REMOVED], 0, device);
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        // Searched again by pointer because the lock was released in between and an earlier
        // iterator could have become invalid. The list's reference is dropped only if the device
        // is still there, so it cannot be dropped twice.
        for (auto it = p->devices.begin(); it != p->devices.end(); ++it) {
            if (*it == device) {
                tavro_usb_device_unref(*it);
                p->devices.erase(it);
                break;
            }
        }
    }
    tavro_usb_device_unref(device);
}

/* The on-connect check of a new channel: devices present and idle go
 * through classification again with the on-connect filter. Each check
 * counts down the pending checks exactly once: when it runs, or when its
 * timer goes unrun (the channel was destroyed first, which removes the
 * timer). The last one to count down ends the on-connect phase, so a
 * channel lost early cannot hold back the camera announcement. The
 * channel and the session are held weakly. */
constexpr int kOnConnectCheckDelayMs = 3000;

struct OnConnectJob {
    TavroUsbDeviceController *self;
    // GWeakRef must stay at one address between init and clear, so the job is created on the heap,
    // initialised in place and never copied.
    GWeakRef channel;
    GWeakRef session;
    std::atomic<bool> counted{false};
};

// kLast goes to the one caller whose own decrement brought the counter to zero, so two checks
// ending together cannot both take themselves for the last.
enum class CountDown { kAlreadyCounted, kCounted, kLast };

static CountDown on_connect_count_down(OnConnectJob *job)
{
    if (job->counted.exchange(true)) {
        return CountDown::kAlreadyCounted;
    }
    return --controller_priv(job->self)->pending_channel_checks == 0 ? CountDown::kLast : CountDown::kCounted;
}

/* A check that cannot run any more counts down; the last one ends the
 * phase unless the session is going. Session loop. */
static void on_connect_check_gone(OnConnectJob *job)
{
    const CountDown step = on_connect_count_down(job);
    if (step == CountDown::kAlreadyCounted) {
        return;
    }
    tavro_usb_log(2, "[usb-redir] a usbredir channel went before its on-connect check");
    if (step != CountDown::kLast) {
        return;
    }
    // g_weak_ref_get gives a strong reference or null, so the session cannot vanish during the
    // test and must be released below. The phase is ended only if this is still the controller's
    // current session and it is not closing.
    auto *session = static_cast<TavroSession *>(g_weak_ref_get(&job->session));
    if (session != nullptr && controller_priv(job->self)->session == session && !tavro_session_is_closing(session)) {
        controller_on_connect_end(job->self);
    }
    if (session != nullptr) {
        g_object_unref(session);
    }
}

static void on_connect_job_free(gpointer data)
{
    auto *job = static_cast<OnConnectJob *>(data);
    // Runs for every job, including one whose check has already run, in which case the count was
    // taken and this does nothing. It has to come first because it still uses the weak session
    // reference and the controller, both given up below.
    on_connect_check_gone(job);
    g_weak_ref_clear(&job->channel);
    g_weak_ref_clear(&job->session);
    g_object_unref(job->self);
    delete job;
}

static gboolean check_redir_on_connect_new(gpointer data)
{
    auto *job = static_cast<OnConnectJob *>(data);
    TavroUsbDeviceController *self = job->self;
    ControllerPriv *p = controller_priv(self);
    auto *channel = static_cast<TavroUsbredirChannel *>(g_weak_ref_get(&job->channel));
    if (channel == nullptr) {
        on_connect_check_gone(job);
        return FALSE;
    }
    // Counted at the start, with the result ignored; the counter is read again after the loop. The
    // phase thus ends only once this check has classified its devices. With two channels the first
    // check goes from 2 to 1 and the second from 1 to 0, so the second ends the phase.
    on_connect_count_down(job);
    // The timer is a one-shot and its id is no longer valid, so the channel gets -1, the same
    // value controller_schedule_on_connect returns for "no timer".
    tavro_usbredir_channle_set_timer(channel, -1);
    tavro_usb_log(2, "[usb-redir] ======== check_redir_on_connect_new ========");
    if (p->session == nullptr) {
        g_object_unref(channel);
        return FALSE;
    }
    // A snapshot holding its own references, so the loop can classify without devices_lock and a
    // device unplugged meanwhile is not freed under it.
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    for (guint i = 0; i < devices->len; i++) {
        auto *device = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
        tavro_usb_log(2, "[usb-redir] devices list > %d | %u device %04x:%04x (%p), bus %d, address %d, status %d",
                      i, devices->len, device->vid, device->pid, (void *)device, device->busnum, device->devaddr,
                      controller_get_state(self, device));
        // A device in WAITING is passed over as well; its own timer will make the decision. The
        // channel test keeps a device that is tied to another channel for that channel's check.
        if (controller_get_state(self, device) != TAVRO_USB_STATE_IDLE ||
            tavro_usb_device_controller_is_device_connected(self, device) ||
            !channel_allowed_for_device(self, channel, device)) {
            continue;
        }
        classify_and_add(self, device, TRUE);
    }
    g_ptr_array_unref(devices);
    g_object_unref(channel);
    // If another channel's check was scheduled in the meantime, the counter is above zero and
    // ending the phase is left to that check.
    if (p->pending_channel_checks.load() == 0) {
        controller_on_connect_end(self);
    }
    return FALSE;
}

// Returns the timer id, or -1 when there is no loop to run it. Without a loop nothing is counted
// as pending, so the on-connect phase does not wait for this channel.
int controller_schedule_on_connect(TavroUsbDeviceController *self, TavroUsbredirChannel *channel)
{
    ControllerPriv *p = controller_priv(self);
    TavroMainloop *loop = p->session != nullptr ? tavro_session_get_mainloop(p->session) : nullptr;
    if (loop == nullptr) {
        return -1;
    }
    auto *job = new OnConnectJob{TAVRO_USB_DEVICE_CONTROLLER(g_object_ref(self)), {}, {}};
    g_weak_ref_init(&job->channel, channel);
    g_weak_ref_init(&job->session, p->session);
    // Raised before the timer exists, because a timer firing on the loop's thread would otherwise
    // count down a check that had not been counted yet.
    p->pending_channel_checks++;
    const int id = tavro_timeout_add(loop, controller_scaled_ms(kOnConnectCheckDelayMs), 0,
                                     check_redir_on_connect_new, job, on_connect_job_free);
    if (id < 0) {
        // Counting down here first makes the call inside on_connect_job_free find the job already
        // counted, so it neither logs a lost channel nor ends the phase.
        on_connect_count_down(job); /* never scheduled: the loop is going */
        on_connect_job_free(job);
    }
    return id;
}

void controller_cancel_timers(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::vector<int> timers;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        // Swapping empties the shared list under the lock and lets the timers be removed outside
        // it, since removing one may run delay_job_free. Only the redirect delays are in this
        // list; on-connect timers are handed to the caller of controller_schedule_on_connect.
        timers.swap(p->delay_timers);
    }
    TavroMainloop *loop = p->session != nullptr ? tavro_session_get_mainloop(p->session) : nullptr;
    for (int id : timers) {
        if (loop != nullptr && id > 0) {
            tavro_timeout_remove(loop, id);
        }
    }
}

GPtrArray *tavro_usb_device_controller_get_devices(TavroUsbDeviceController *self)
{
    // Created before the check, so an invalid controller yields an empty array, not null, and
    // callers can loop over the result without testing it. The caller releases it with
    // g_ptr_array_unref, which also drops the device references.
    GPtrArray *array = g_ptr_array_new_with_free_func(reinterpret_cast<GDestroyNotify>(tavro_usb_device_unref));
    CONTROLLER_CHECK(self, array);
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        g_ptr_array_add(array, tavro_usb_device_ref(d));
    }
    return array;
}
