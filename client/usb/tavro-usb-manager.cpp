/* USB management of the client context: its USB state, the front end's USB
 * commands, the controller's signal handlers and the device-information
 * file (tavro-usb-manager.h). */
#include "tavro-usb-manager.h"

#include <stdlib.h>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-handoff.h"
#include "tavro-input-glue.h"
#include "tavro-platform.h"
#include "tavro-redir-printer-v2.h"
#include "tavro-samba.h"
#include "tavro-session.h"
#include "tavro-usb-controller-reports.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usb-storage.h"

namespace {

const char kUsbRedirKey[] = "tavro-usb-redir-context";
std::mutex usb_redir_create_lock; /* serialises the first tavro_usb_redir_context */

/* A reference on the context while it is still live, or NULL: signal
 * handlers and timers may outlive it. */
TavroContext *ref_live(TavroContext *context)
{
    if (context == nullptr) {
        return nullptr;
    }
    char text[TAVRO_CONTEXT_TEXT_SIZE];
    // The pointer is looked up by its text form and the result carries a reference, which the
    // caller has to drop.
    return tavro_context_ref_from_string(tavro_context_to_string(context, text));
}

// Holds a context reference for one scope, so the context cannot be finalized in the middle of a
// handler or timer. Test it before using context. It must not be copied, since both copies would
// drop the single reference.
struct LiveRef {
    TavroContext *context;
    explicit LiveRef(gpointer data) : context(ref_live(static_cast<TavroContext *>(data))) {}
    ~LiveRef()
    {
        if (context != nullptr) {
            g_object_unref(context);
        }
    }
    explicit operator bool() const { return context != nullptr; }
};

// Runs as the destroy function of the context's object data, either when the context is finalized
// or from tavro_usb_redir_context_free. Timers are stopped and the upload thread is waited for
// before the state is deleted.
void usb_redir_context_destroy(gpointer data)
{
    auto *usb = static_cast<TavroUsbRedirContext *>(data);
    guint check_timer, storage_timer;
    {
        // The ids are taken and cleared under the lock but removed after it is released, because
        // g_source_remove runs the source's destroy function.
        std::lock_guard<std::mutex> hold(usb->lock);
        check_timer = usb->check_timer;
        storage_timer = usb->storage_timer;
        usb->check_timer = usb->storage_timer = 0;
    }
    if (check_timer != 0) {
        g_source_remove(check_timer);
    }
    if (storage_timer != 0) {
        g_info("[storage_manager] remove timer %d:%d", 1, static_cast<int>(storage_timer));
        g_source_remove(storage_timer);
    }
    /* The upload check may drop the last context reference itself. */
    if (usb->upload_thread == g_thread_self()) {
        // A thread cannot join itself, so it just gives up its handle. This happens when the
        // LiveRef in upload_check_thread held the last reference.
        g_thread_unref(usb->upload_thread);
    } else if (usb->upload_thread != nullptr) {
        g_thread_join(usb->upload_thread);
    }
    tavro_usb_strategy_free(usb->owner);
    delete usb;
}

// Accepts the digits with or without the 0x prefix: "0x1ea7" and "1ea7" both give 7847. Null or
// text that does not start with hex digits gives 0.
int hex_id(const char *text)
{
    return text != nullptr ? static_cast<int>(strtol(text, nullptr, 16)) : 0;
}

// Fails on a null text alone and then leaves both outputs untouched; a text that is no number
// passes as 0.
bool ids_of(const char *vid, const char *pid, int *v, int *p)
{
    if (vid == nullptr || pid == nullptr) {
        return false;
    }
    *v = hex_id(vid);
    *p = hex_id(pid);
    return true;
}

// Returns the first match. A negative bus means any position and addr is then ignored; otherwise
// both have to fit, which tells two identical devices apart. The pointer leads into list and lasts
// as long as the list is unchanged.
const TavroUsbDeviceListRecord *find_listed(const std::vector<TavroUsbDeviceListRecord> &list, int vid, int pid,
                                            int bus, int addr)
{
    for (const TavroUsbDeviceListRecord &r : list) {
        if (r.vid == vid && r.pid == pid && (bus < 0 || (r.bus == bus && r.addr == addr))) {
            return &r;
        }
    }
    return nullptr;
}

/* ---- signal handlers ---------------------------------------------------- */

void on_grab_lock(TavroUsbDeviceController *, TavroUsbDevice *, gpointer data)
{
    // data is the bare context pointer from tavro_usbredir_manager_init and carries no reference,
    // so the handlers that use it build a LiveRef first and leave the context alone if that fails.
    LiveRef live(data);
    if (live) {
        mouse_motion_set_lock(live.context, 1);
        mouse_motion_set_delay(live.context, 1);
    }
}

void on_grab_unlock(TavroUsbDeviceController *, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (live) {
        mouse_motion_set_lock(live.context, 0);
    }
}

// Chooses between the two ways to hand over a disk. A file-redirected disk outside vapp mode is
// measured, and if the result forces bus redirection it is connected over USB; in the other cases
// Samba is told of the change.
void capacity_check(TavroContext *context, TavroUsbDeviceController *controller, TavroUsbDevice *device)
{
    if (!tavro_file_redirect_enabled(context)) {
        return;
    }
    if (device != nullptr && device->redir_type == TAVRO_USB_REDIR_FILE && !context->vapp_mode) {
        g_info("[usb-redir]usb mass storage capacity check");
        TavroUsbCapacityResult result{};
        // Preset below zero, so a query that fills in nothing fails the capacity >= 0 test and the
        // disk stays with Samba.
        result.capacity = -2;
        result.redir_type = device->redir_type;
        tavro_usb_device_manager_get_capacity(controller, device, &result);
        g_info("[usb-redir]capacity %d below %d redir type %u", result.capacity, result.forced, result.redir_type);
        if (result.capacity >= 0 && result.forced && result.redir_type == TAVRO_USB_REDIR_BUS) {
            if (!tavro_usb_device_controller_connect_dev(controller, device->vid, device->pid,
                                                         static_cast<int>(device->busnum),
                                                         static_cast<int>(device->devaddr))) {
                g_info("[usb-redir]connect small usb disk %04x:%04x failed", device->vid, device->pid);
            }
            return;
        }
    }
    tavro_samba_respon_device_change(context);
}

void on_device_added_first(TavroUsbDeviceController *controller, TavroUsbDevice *device, gpointer data)
{
    LiveRef live(data);
    if (live) {
        capacity_check(live.context, controller, device);
    }
}

// Also serves "notify-samba-monitor", so the middle argument is left untyped and unused.
void on_device_removed_first(TavroUsbDeviceController *, gpointer, gpointer data)
{
    LiveRef live(data);
    if (live && tavro_file_redirect_enabled(live.context)) {
        tavro_samba_respon_device_change(live.context);
    }
}

// Sets or clears lenovo_mouse_flag when the side-key mouse is in the controller's list. It
// searches the list and not the device that raised the signal, so another device's arrival sets
// the flag too while the mouse is listed.
void sidekey_check(TavroContext *context, TavroUsbDeviceController *controller, bool arrival)
{
    auto *strategy = static_cast<TavroDeviceStrategy *>(g_atomic_pointer_get(&context->device_strategy));
    if (strategy == nullptr) {
        g_warning("[usb-redir]side-key mouse check without device strategy");
        return;
    }
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    int vid = 0x1ea7, pid = 0x0064;
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        // The configured pair replaces the default just when both halves are set: vid 0x1234 with
        // pid 0 keeps 1ea7:0064.
        if (usb->sidekey_vid != 0 && usb->sidekey_pid != 0) {
            vid = usb->sidekey_vid;
            pid = usb->sidekey_pid;
        }
    }
    std::vector<TavroUsbDeviceListRecord> list = tavro_usb_device_controller_get_all_dev(controller);
    if (find_listed(list, vid, pid, -1, -1) == nullptr) {
        return;
    }
    strategy->lenovo_mouse_flag.store(arrival ? 1 : 0);
    g_info(arrival ? "[usb-redir]set lenovo_mouse_flag is TRUE for device %04x:%04x"
                   : "[usb-redir]set lenovo_mouse_flag is FALSE for device %04x:%04x",
           vid, pid);
}

void on_device_added_second(TavroUsbDeviceController *controller, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (live) {
        sidekey_check(live.context, controller, true);
    }
}

void on_device_removed_second(TavroUsbDeviceController *controller, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (live) {
        sidekey_check(live.context, controller, false);
    } else {
        g_warning("[usb-redir]side-key mouse check without context");
    }
}

void on_connection_changed(TavroUsbDeviceController *, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (live) {
        tavro_notify_device_changed(live.context);
    }
}

void on_cp_connection_changed(TavroUsbDeviceController *, TavroUsbDevice *, gpointer)
{
    /* The cloud-printer search of the printing subsystem. */
    g_info("[usb-redir]cloud printer usb connection changed");
}

void on_connect_error(TavroUsbDeviceController *, guint code, gpointer text, gpointer data)
{
    LiveRef live(data);
    if (live) {
        tavro_send_popup_notice(live.context, static_cast<int>(code), 1, "USB连接异常",
                                static_cast<const char *>(text), 9000);
    }
}

struct CheckJob {
    TavroContext *context; /* no reference: looked up when the timer fires */
};

// Fires once and warns the user if a wanted device is missing. Each pair in check_list counts when
// a listed device has its ids and is redirected: with five wanted and four redirected, found is 4
// and the notice appears. An empty check_list gives 0 == 0 and counts as success.
gboolean check_dev_list_fire(gpointer data)
{
    auto *job = static_cast<CheckJob *>(data);
    // The job holds no reference, so the context may be gone by now; the job itself is freed by
    // the timer's destroy function.
    LiveRef live(job->context);
    if (!live) {
        return G_SOURCE_REMOVE;
    }
    TavroUsbRedirContext *usb = tavro_usb_redir_context(live.context);
    std::vector<std::pair<int, int>> wanted;
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        // Cleared so that a later arrival can arm the timer again and usb_redir_context_destroy
        // does not remove a finished source.
        usb->check_timer = 0;
        wanted = usb->check_list;
    }
    TavroUsbDeviceController *controller = tavro_usb_context_controller(live.context);
    std::vector<TavroUsbDeviceListRecord> list;
    if (controller != nullptr) {
        list = tavro_usb_device_controller_get_all_dev(controller);
        g_object_unref(controller);
    }
    size_t found = 0;
    for (auto [vid, pid] : wanted) {
        for (const TavroUsbDeviceListRecord &r : list) {
            if (r.vid == vid && r.pid == pid && r.is_redir) {
                found++;
                // One hit is enough; two devices with the same ids must not count twice for one
                // pair.
                break;
            }
        }
    }
    if (found == wanted.size()) {
        g_info("[usb-redir]check_dev_list_notice success.");
    } else {
        tavro_send_popup_notice(live.context, 1030001, 1, "USB重定向",
                                "检测到您的五合一设备未正常接入，若无法正常使用，请您退出桌面重新连接.", 5000);
    }
    return G_SOURCE_REMOVE;
}

// Starts the delayed check on a device's arrival. While a timer is pending further arrivals
// neither add another nor push it back, and a delay of 0 or less turns the check off.
void check_dev_list_notice(TavroUsbDeviceController *, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (!live) {
        return;
    }
    TavroUsbRedirContext *usb = tavro_usb_redir_context(live.context);
    std::lock_guard<std::mutex> hold(usb->lock);
    if (usb->check_delay <= 0 || usb->check_timer != 0) {
        return;
    }
    // The id is stored while the lock is held. check_dev_list_fire takes the same lock before it
    // clears check_timer, so even a timer firing at once on another thread cannot clear it before
    // it is set.
    usb->check_timer = tavro_handoff_timeout_seconds(NULL, G_PRIORITY_DEFAULT, static_cast<guint>(usb->check_delay),
                                                     check_dev_list_fire, new CheckJob{live.context},
                                                     [](gpointer job) { delete static_cast<CheckJob *>(job); });
}

void on_virbusport(TavroUsbDeviceController *, gpointer, gpointer)
{
    g_info("[usb-redir]usb enable virbusport");
}

void on_printer_usb_to_net(TavroUsbDeviceController *, gpointer text, gpointer data)
{
    LiveRef live(data);
    if (live) {
        tavro_send_popup_dialog(live.context, "USB打印机转网络打印机", static_cast<const char *>(text), NULL);
    }
}

void on_query_devicetype(TavroUsbDeviceController *, TavroUsbDevice *device, gpointer data)
{
    LiveRef live(data);
    if (!live || device == nullptr) {
        return;
    }
    g_autofree char *json = g_strdup_printf("[{\"vid\":\"0x%04x\",\"pid\":\"0x%04x\"}]", device->vid, device->pid);
    tavro_usbredir_send_devicetype_query(live.context, json);
}

void on_strategy_notice(TavroUsbDeviceController *, guint code, gpointer text, gpointer data)
{
    LiveRef live(data);
    if (live) {
        tavro_send_popup_notice(live.context, static_cast<int>(code), 1, "USB策略未生效",
                                static_cast<const char *>(text), 9000);
    }
}

void device_info_upload(TavroContext *context, TavroUsbDeviceController *controller);

void on_device_info_upload(TavroUsbDeviceController *controller, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (live) {
        device_info_upload(live.context, controller);
    }
}

void on_printer_redir_plug(TavroUsbDeviceController *, gpointer text, gpointer)
{
    /* Printer redirection by that rule belongs to the printing subsystem. */
    g_info("[usb-redir]printer redirect device plug %s", text != nullptr ? static_cast<char *>(text) : "");
    // This handler owns the text, so the signal must be emitted with a g_malloc'ed string that the
    // emitter neither uses nor frees afterwards.
    g_free(text);
}

void on_can_send_camera_info(TavroUsbDeviceController *, TavroUsbDevice *, gpointer data)
{
    LiveRef live(data);
    if (live) {
        tavro_notify_viewer_camera_info(live.context);
    }
}

/* ---- device information file ------------------------------------------- */

char *upload_info_path()
{
    // device_info_upload writes this file and upload_check_thread reads it, so both take the path
    // from here. The caller frees it.
    return g_build_filename(tavro_platform_get_user_config_dir(), tavro_platform_product_name(nullptr),
                            tavro_data_dir_name(), "uploadinfo.ini", NULL);
}

// Sends the diagnosis to the guest agent and then records the controller's devices in the file.
// The old entries are loaded first and kept, so the file gathers devices over several runs;
// upload_check_thread later sends them on.
void device_info_upload(TavroContext *context, TavroUsbDeviceController *controller)
{
    g_autofree char *diagnosis = tavro_usb_device_controller_get_diagnosis(context);
    cJSON *message = cJSON_CreateObject();
    cJSON_AddNumberToObject(message, "type", 133);
    cJSON *data = diagnosis != nullptr ? cJSON_Parse(diagnosis) : nullptr;
    cJSON_AddItemToObject(message, "data", data != nullptr ? data : cJSON_CreateObject());
    cJSON_AddNumberToObject(message, "detectType", 3);
    tavro_send_agent_json(context, message, nullptr);

    g_autofree char *path = upload_info_path();
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    // A missing file is the normal first run and leaves an empty key file to fill. Any other error
    // stops here, before the save, so a file that could not be read is not overwritten.
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error) &&
        !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_info("[usb-redir]error loading ini file: %s", error->message);
        g_error_free(error);
        g_key_file_unref(file);
        return;
    }
    // Still set after a missing file; GLib needs it null again before g_key_file_save_to_file may
    // report through it.
    g_clear_error(&error);
    for (const TavroUsbDeviceListRecord &r : tavro_usb_device_controller_get_all_dev(controller)) {
        char key[32];
        // A key looks like 0x0627_0x0001. Two devices with the same ids share it, and the later
        // one replaces the earlier.
        g_snprintf(key, sizeof key, "0x%04x_0x%04x", r.vid, r.pid);
        cJSON *value = cJSON_CreateObject();
        char id[8];
        g_snprintf(id, sizeof id, "0x%04x", r.vid);
        cJSON_AddStringToObject(value, "vid", id);
        g_snprintf(id, sizeof id, "0x%04x", r.pid);
        cJSON_AddStringToObject(value, "pid", id);
        cJSON_AddNumberToObject(value, "deviceType", r.device_type);
        cJSON_AddStringToObject(value, "redirType", tavro_usb_redir_type_name(static_cast<unsigned>(r.redirType)));
        char *text = cJSON_PrintUnformatted(value);
        cJSON_Delete(value);
        g_key_file_set_string(file, "uploadinfo", key, text);
        cJSON_free(text);
        g_info("[usb-redir]upload device info:vid=%04x, pid=%04x, devicetype=%d, redirType=%d", r.vid, r.pid,
               r.device_type, r.redirType);
    }
    char stamp[32];
    g_snprintf(stamp, sizeof stamp, "%lld", static_cast<long long>(g_get_real_time() / G_USEC_PER_SEC));
    g_key_file_set_string(file, "uploadinfo", "Timestamp", stamp);
    g_autofree char *dir = g_path_get_dirname(path);
    // The save does not create directories, so they have to exist first; 0700 applies to those
    // made here and leaves existing ones as they are.
    g_mkdir_with_parents(dir, 0700);
    if (g_key_file_save_to_file(file, path, &error)) {
        g_info("[usb-redir]ini file updated successfully.");
    } else {
        g_info("[usb-redir]error writing ini file: %s", error->message);
        g_error_free(error);
    }
    g_key_file_unref(file);
}

// Reads the recorded devices once and reports them through tavro_notify_device_message_connect
// when the last recording is over a day old. The stamp is left as it is here; device_info_upload
// renews it.
gpointer upload_check_thread(gpointer data)
{
    g_autofree char *path = upload_info_path();
    GKeyFile *file = g_key_file_new();
    GError *error = nullptr;
    if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, &error)) {
        g_info("[usb-redir]error reading ini file: %s", error->message);
        g_error_free(error);
    } else {
        g_autofree char *stamp = g_key_file_get_string(file, "uploadinfo", "Timestamp", nullptr);
        const long long now = g_get_real_time() / G_USEC_PER_SEC;
        // 86400 seconds are 24 hours: a difference of exactly 86400 still counts as recent, 86401
        // does not. A missing stamp counts as recent, while a stamp without digits reads as 0 and
        // so counts as old.
        if (stamp == nullptr || now - g_ascii_strtoll(stamp, nullptr, 10) <= 86400) {
            g_info("[usb-redir]Timestamp is within 24 hours. No need to upload.");
        } else {
            cJSON *devices = cJSON_CreateArray();
            gsize n = 0;
            g_auto(GStrv) keys = g_key_file_get_keys(file, "uploadinfo", &n, nullptr);
            for (gsize i = 0; i < n; i++) {
                if (g_str_equal(keys[i], "Timestamp")) {
                    continue;
                }
                g_autofree char *value = g_key_file_get_string(file, "uploadinfo", keys[i], nullptr);
                cJSON *device = value != nullptr ? cJSON_Parse(value) : nullptr;
                if (device == nullptr) {
                    g_info("[usb-redir]Failed to parse device JSON: %s", value != nullptr ? value : "");
                    continue;
                }
                cJSON_AddItemToArray(devices, device);
            }
            // Taken after the file work, because the context may have gone meanwhile. When the
            // reference is the last one, dropping it finalizes the context on this very thread.
            LiveRef live(data);
            if (cJSON_GetArraySize(devices) > 0 && live) {
                char *text = cJSON_PrintUnformatted(devices);
                tavro_notify_device_message_connect(live.context, text);
                cJSON_free(text);
            } else {
                g_info("[usb-redir]No device data parsed.");
            }
            cJSON_Delete(devices);
        }
    }
    g_key_file_unref(file);
    return nullptr;
}

} // namespace

/* ---- state -------------------------------------------------------------- */

TavroUsbRedirContext *tavro_usb_redir_context(TavroContext *context)
{
    if (context == nullptr) {
        return nullptr;
    }
    // Covers lookup and creation together, so two first callers cannot each create a state and
    // lose one.
    std::lock_guard<std::mutex> hold(usb_redir_create_lock);
    auto *usb = static_cast<TavroUsbRedirContext *>(g_object_get_data(G_OBJECT(context), kUsbRedirKey));
    if (usb == nullptr) {
        usb = new TavroUsbRedirContext;
        // A bare pointer: a reference here would keep the context from ever being finalized, since
        // the context owns this state.
        usb->owner = context;
        g_object_set_data_full(G_OBJECT(context), kUsbRedirKey, usb, usb_redir_context_destroy);
    }
    return usb;
}

// The caller must drop the returned reference. Null means no context, no session or no controller.
// The session can be let go at once because the controller is held by its own reference.
TavroUsbDeviceController *tavro_usb_context_controller(TavroContext *context)
{
    TavroSession *session = context != nullptr ? tavro_context_ref_session(context) : nullptr;
    if (session == nullptr) {
        return nullptr;
    }
    TavroUsbDeviceController *controller = tavro_usb_device_controller_ref(session);
    g_object_unref(session);
    return controller;
}

void tavro_usb_redir_context_free(TavroContext *context)
{
    if (context != nullptr) {
        std::lock_guard<std::mutex> hold(usb_redir_create_lock);
        // Storing null runs usb_redir_context_destroy at once, with usb_redir_create_lock held.
        // The lock is not recursive, so neither that function nor the thread it joins may call
        // tavro_usb_redir_context.
        g_object_set_data(G_OBJECT(context), kUsbRedirKey, nullptr);
    }
}

// Must run once for each controller, as a second call would connect the handlers again and run
// each of them twice. Without a controller it returns FALSE with the state created but no handler
// connected.
gboolean tavro_usbredir_manager_init(TavroContext *context)
{
    tavro_usb_redir_context(context);
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return FALSE;
    }
    tavro_auto_usbredir(context, 1);
    g_object_set(controller, "auto-connect-filter", "-1,-1,-1,-1,1", "redirect-on-connect", "-1,-1,-1,-1,1", NULL);
    /* In this order: three "device-added" handlers run in turn. */
    const struct {
        const char *signal;
        // G_CALLBACK drops the function's type, so the compiler cannot check that a handler's
        // parameters fit its signal; keep each pair in step by hand.
        GCallback handler;
    } handlers[] = {
        {"mouse-motion-grab-lock", G_CALLBACK(on_grab_lock)},
        {"mouse-motion-grab-unlock", G_CALLBACK(on_grab_unlock)},
        {"device-added", G_CALLBACK(on_device_added_first)},
        {"device-removed", G_CALLBACK(on_device_removed_first)},
        {"device-added", G_CALLBACK(on_device_added_second)},
        {"device-removed", G_CALLBACK(on_device_removed_second)},
        {"device-connection-changed", G_CALLBACK(on_connection_changed)},
        {"cp-usb-connection-changed", G_CALLBACK(on_cp_connection_changed)},
        {"usb-connect-error", G_CALLBACK(on_connect_error)},
        {"device-added", G_CALLBACK(check_dev_list_notice)},
        {"usb-enable-virbusport", G_CALLBACK(on_virbusport)},
        {"printer-usb-to-net", G_CALLBACK(on_printer_usb_to_net)},
        {"notify-samba-monitor", G_CALLBACK(on_device_removed_first)},
        {"query-devicetype", G_CALLBACK(on_query_devicetype)},
        {"usb-strategy-notice", G_CALLBACK(on_strategy_notice)},
        {"device-info-upload", G_CALLBACK(on_device_info_upload)},
        {"printer-redir-device-plug", G_CALLBACK(on_printer_redir_plug)},
        {"notify-can-send-camera-info", G_CALLBACK(on_can_send_camera_info)},
    };
    for (const auto &h : handlers) {
        // Connected with the bare context, which is why the handlers go through LiveRef. GObject
        // runs the handlers of one signal in the order they were connected.
        g_signal_connect(controller, h.signal, h.handler, context);
    }
    g_object_unref(controller);
    return TRUE;
}

/* ---- commands ------------------------------------------------------------ */

void tavro_auto_usbredir(TavroContext *context, int enabled)
{
    if (context == nullptr) {
        g_warning("[usb-redir]tavro_auto_usbredir context == NULL");
        return;
    }
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        if (usb->auto_redirect == enabled) {
            return;
        }
        usb->auto_redirect = enabled;
    }
    // Set after the lock is released, because the property change can run other code in the
    // controller. Without a controller the new value is just remembered in the state.
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        g_object_set(controller, "auto-connect", enabled != 0, NULL);
        g_object_unref(controller);
    }
}

void tavro_usbredir_device_change(TavroContext *)
{
}

int tavro_usbredir_connect_device(TavroContext *context, const char *vid, const char *pid, int bus, int address)
{
    int v = 0, p = 0;
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    // Evaluated left to right: without a controller the ids are not parsed, so the failure is
    // logged as 0000:0000 however good they were.
    gboolean ok = controller != nullptr && ids_of(vid, pid, &v, &p) &&
                  tavro_usb_device_controller_connect_dev(controller, v, p, bus, address);
    if (controller != nullptr) {
        g_object_unref(controller);
    }
    if (!ok) {
        g_info("[usb-redir][usbredir] Manual connect device %04x:%04x(%d-%d) failed", v, p, bus, address);
        return -1;
    }
    return 0;
}

int tavro_usbredir_disconnect_device(TavroContext *context, const char *vid, const char *pid, int bus,
                                     int address)
{
    int v = 0, p = 0;
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    gboolean ok = controller != nullptr && ids_of(vid, pid, &v, &p) &&
                  tavro_usb_device_controller_disconnet_dev(controller, v, p, bus, address);
    if (controller != nullptr) {
        g_object_unref(controller);
    }
    if (!ok) {
        g_info("[usb-redir] Manual disconnect device %04x:%04x(%d-%d) failed", v, p, bus, address);
        return -1;
    }
    return 0;
}

// Takes no position, so identical devices are not told apart here. It returns the controller's own
// result, where the calls with bus and address reduce it to 0 or -1.
int tavro_usbredir_connect_device_by_id(TavroContext *context, const char *vid, const char *pid)
{
    int v = 0, p = 0;
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr || !ids_of(vid, pid, &v, &p)) {
        if (controller != nullptr) {
            g_object_unref(controller);
        }
        return -1;
    }
    const int result = tavro_usb_device_controller_cp_connect_dev(controller, v, p);
    g_object_unref(controller);
    return result;
}

namespace {

/* The redirect type of the listed device with these ids and position, or
 * -1 (no controller, bad ids, not listed). */
int shared_redir_type(TavroContext *context, const char *vid, const char *pid, int bus, int address)
{
    int v = 0, p = 0;
    if (!ids_of(vid, pid, &v, &p)) {
        return -1;
    }
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return -1;
    }
    std::vector<TavroUsbDeviceListRecord> list = tavro_usb_device_controller_get_all_dev(controller);
    g_object_unref(controller);
    const TavroUsbDeviceListRecord *r = find_listed(list, v, p, bus, address);
    return r != nullptr ? r->redirType : -1;
}

} // namespace

// Connects bus and file redirected devices. Another listed type returns 0 without connecting, and
// -1 is left for a device that is not found or a failed connect.
int tavro_usbredir_connect_shared_device(TavroContext *context, const char *vid, const char *pid, int bus,
                                         int address)
{
    const int type = shared_redir_type(context, vid, pid, bus, address);
    if (type == TAVRO_USB_REDIR_BUS || type == TAVRO_USB_REDIR_FILE) {
        return tavro_usbredir_connect_device(context, vid, pid, bus, address);
    }
    if (type == TAVRO_USB_REDIR_VIRTUAL_CAMERA) {
        /* Shared cameras go the camera path (virtual cameras). */
        g_info("[usb-redir]shared camera %s:%s goes to the camera path", vid, pid);
    }
    return type < 0 ? -1 : 0;
}

// Counterpart of the shared connect: bus and file types are disconnected, other listed types need
// nothing and return 0, an unknown device returns -1.
int tavro_usbredir_disconnect_shared_device(TavroContext *context, const char *vid, const char *pid, int bus,
                                            int address)
{
    const int type = shared_redir_type(context, vid, pid, bus, address);
    if (type == TAVRO_USB_REDIR_BUS || type == TAVRO_USB_REDIR_FILE) {
        return tavro_usbredir_disconnect_device(context, vid, pid, bus, address);
    }
    return type < 0 ? -1 : 0;
}

// Adds to an object the caller owns. Without a controller nothing is added, so the reader must
// expect device_list to be missing.
void tavro_usbredir_get_all_devices(TavroContext *context, cJSON *object)
{
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return;
    }
    cJSON_AddBoolToObject(object, "redirect_enabled", tavro_usb_device_controller_check_redirect_enabled(controller));
    cJSON_AddBoolToObject(object, "redirect_strategy",
                          tavro_usb_device_controller_check_redirect_strategy(controller));
    cJSON *array = cJSON_AddArrayToObject(object, "device_list");
    for (const TavroUsbDeviceListRecord &r : tavro_usb_device_controller_get_all_dev(controller)) {
        // In vapp mode the 0627:0001 device and virtual cameras are left out of the list, though
        // they stay in the controller.
        if (context->vapp_mode &&
            ((r.vid == 0x0627 && r.pid == 0x0001) || r.redirType == TAVRO_USB_REDIR_VIRTUAL_CAMERA)) {
            continue;
        }
        // Six characters such as 0x0627 and the terminator fit. One buffer serves both ids because
        // cJSON_AddStringToObject copies its text.
        char id[8];
        cJSON *d = cJSON_CreateObject();
        g_snprintf(id, sizeof id, "0x%04x", r.vid);
        cJSON_AddStringToObject(d, "vid", id);
        g_snprintf(id, sizeof id, "0x%04x", r.pid);
        cJSON_AddStringToObject(d, "pid", id);
        cJSON_AddNumberToObject(d, "bus", r.bus);
        cJSON_AddNumberToObject(d, "addr", r.addr);
        cJSON_AddStringToObject(d, "device_name", r.device_name ? r.device_name->c_str() : "");
        cJSON_AddNumberToObject(d, "device_type", r.device_type);
        cJSON_AddBoolToObject(d, "is_redir", r.is_redir);
        cJSON_AddBoolToObject(d, "is_allowed_to_redir", r.is_allowed_to_redir);
        cJSON_AddNumberToObject(d, "status", r.connection_status);
        if (r.redirType >= 1 && r.redirType <= 6) {
            cJSON_AddStringToObject(d, "redirType", tavro_usb_redir_type_name(static_cast<unsigned>(r.redirType)));
        }
        g_info("[usb-redir]device %04x:%04x(%d-%d) %s redir %d type %d", r.vid, r.pid, r.bus, r.addr,
               r.device_name ? r.device_name->c_str() : "", r.is_redir, r.redirType);
        cJSON_AddItemToArray(array, d);
    }
    g_object_unref(controller);
}

// Connects the devices that the rules mark as exterior screens for bus redirection. It does
// nothing unless the context is valid and its state is 2.
void tavro_usbredir_connect_exterior_screens(TavroContext *context, cJSON *array)
{
    if (!tavro_context_valid(context) || g_atomic_int_get(&context->state) != 2) {
        return;
    }
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return;
    }
    std::vector<TavroUsbDeviceListRecord> list = tavro_usb_device_controller_get_all_dev(controller);
    g_object_unref(controller);
    const cJSON *rule;
    cJSON_ArrayForEach(rule, array)
    {
        const char *vid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rule, "vid"));
        const char *pid = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rule, "pid"));
        const char *type_key = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rule, "typeKey"));
        const char *config = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(rule, "config"));
        if (vid == nullptr || pid == nullptr || type_key == nullptr || config == nullptr) {
            continue;
        }
        // Rules carry no position, so the first listed device with the ids is taken and its bus
        // and address go to the connect call.
        const TavroUsbDeviceListRecord *r = find_listed(list, hex_id(vid), hex_id(pid), -1, -1);
        if (r == nullptr) {
            continue;
        }
        cJSON *parsed = cJSON_Parse(config);
        // If config does not parse, parsed is null and so is redir, which skips the rule. redir
        // points into parsed, so the delete has to wait until after the comparison.
        const char *redir = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(parsed, "redir_type"));
        if (redir != nullptr && g_str_equal(redir, "usb_bus_redir") && g_str_equal(type_key, "exteriorScreen")) {
            tavro_usbredir_connect_device(context, vid, pid, r->bus, r->addr);
        }
        cJSON_Delete(parsed);
    }
}

/* The "client_device_details" event object of a details record. */
static cJSON *device_details_json(const TavroUsbDeviceDetails &r)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "eventName", "client_device_details");
    cJSON_AddNumberToObject(o, "desktopId", r.desktopId);
    cJSON_AddNumberToObject(o, "userId", r.userId);
    // An unset text leaves its key out, while an empty string is still written as "".
    auto text = [o](const char *key, const std::optional<std::string> &v) {
        if (v) {
            cJSON_AddStringToObject(o, key, v->c_str());
        }
    };
    text("deviceCode", r.deviceCode);
    text("osName", r.osName);
    text("usbClientVersion", r.usbClientVersion);
    char id[8];
    g_snprintf(id, sizeof id, "0x%04x", r.usbVid);
    cJSON_AddStringToObject(o, "usbVid", id);
    g_snprintf(id, sizeof id, "0x%04x", r.usbPid);
    cJSON_AddStringToObject(o, "usbPid", id);
    text("usbDeviceType", r.usbDeviceType);
    text("usbBusinessType", r.usbBusinessType);
    text("usbDeviceName", r.usbDeviceName);
    text("usbRedirType", r.usbRedirType);
    text("usbDriver", r.usbDriver);
    text("usbRunningState", r.usbRunningState);
    text("usbFailureReason", r.usbFailureReason);
    text("usbPortInfo", r.usbPortInfo);
    cJSON_AddNumberToObject(o, "usbCheckTime", static_cast<double>(r.usbCheckTime));
    return o;
}

// Turns one diagnosis entry into event text and queues it in pending_details until
// tavro_usbredir_send_device_details sends it. Nothing is queued without a controller or when the
// entry yields no record.
void tavro_usbredir_add_device_details(TavroContext *context, const char *dev_name, const char *dev_status,
                                       const char *dev_details, const char *dev_method)
{
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return;
    }
    TavroUsbDiagnosisEntry entry{dev_name, dev_status, dev_details, dev_method};
    std::optional<TavroUsbDeviceDetails> record = tavro_handle_device_info(controller, entry);
    g_object_unref(controller);
    if (!record) {
        return;
    }
    cJSON *o = device_details_json(*record);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        usb->pending_details.emplace_back(text);
    }
    free(text);
}

void tavro_usbredir_send_device_details(TavroContext *context)
{
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    std::vector<std::string> details;
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        // Takes the whole queue in one step, so the events go out without the lock. Details added
        // meanwhile wait for the next call, and an entry that fails below is not put back.
        details.swap(usb->pending_details);
    }
    for (const std::string &text : details) {
        if (text.empty()) {
            g_info("Invalid device info provided");
            continue;
        }
        cJSON *record = cJSON_Parse(text.c_str());
        if (record == nullptr) {
            g_info("Failed to create JSON object for device info");
            continue;
        }
        g_info("Sending device info: %s", text.c_str());
        /* The event takes the record. */
        tavro_notify_device_feature_state(context, record);
    }
}

void tavro_device_message_upload_init(TavroContext *context)
{
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    std::lock_guard<std::mutex> hold(usb->lock);
    // The pointer is not reset when the thread ends, so a second call starts nothing. The thread
    // gets the context without a reference and checks it with a LiveRef.
    if (usb->upload_thread == nullptr) {
        /* Runs once; joined when the context's USB state goes. */
        usb->upload_thread = g_thread_new("check_device_message_upload", upload_check_thread, context);
    }
}

// Gathers the network printers' status and passes it to the overload that takes the controller and
// the sources, which builds the text. The caller frees the result.
char *tavro_usb_device_controller_get_diagnosis(TavroContext *context)
{
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return nullptr;
    }
    TavroUsbDiagnosisSources sources;
    // Held over the whole walk, since the items are read in place. The strings are copied into
    // sources, which therefore stays usable after the unlock.
    redir_printer_v2_net_printers_lock();
    if (GHashTable *table = redir_printer_v2_get_net_printer_hashtable()) {
        // Creates an empty vector even for an empty table, so no table and a table without
        // printers stay distinguishable.
        sources.net_printers.emplace();
        GHashTableIter iter;
        gpointer value;
        g_hash_table_iter_init(&iter, table);
        while (g_hash_table_iter_next(&iter, nullptr, &value)) {
            auto *item = static_cast<RedirNetPrinterItem *>(value);
            TavroUsbStatusItem s;
            if (item->host != nullptr) {
                s.name = item->host;
            }
            s.info = std::to_string(item->port);
            s.redir_type = item->type;
            s.error_status = item->status;
            s.timesec = static_cast<int>(item->status_time);
            if (item->detail != nullptr) {
                s.detail = item->detail;
            }
            sources.net_printers->push_back(std::move(s));
        }
    }
    redir_printer_v2_net_printers_unlock();
    char *text = tavro_usb_device_controller_get_diagnosis(controller, sources);
    g_object_unref(controller);
    return text;
}
