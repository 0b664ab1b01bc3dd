/* USB disks in the USB device controller (tavro-usb-storage.h). */
#include "tavro-usb-storage.h"

#include <cjson/cJSON.h>
#include <string.h>

#include "tavro-main-channel.h"
#include "tavro-session.h"
#include "tavro-usb-capacity.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usb-kinds-priv.h"
#include "tavro-usb-printer.h"
#include "tavro-usbredir-channel.h"

namespace {

// Message type of the disk notice on the agent channel. The pending queue keeps it with the text,
// and since it is not 28, a delayed notice goes out through the agent queue as well.
constexpr int kDiskNoticeType = 79;
// In megabytes, the unit the probed size is compared in. The custom config gives its threshold in
// gigabytes and is converted before it replaces this value.
constexpr int kDefaultThresholdMb = 1000;

// Key under which the per-controller state hangs on the GObject. GLib keeps the pointer it is
// given instead of copying the string, so the name has to stay a literal.
GQuark kinds_quark()
{
    static GQuark quark = g_quark_from_static_string("tavro-usb-kinds");
    return quark;
}

// One lock for all controllers, held only while the state is looked up or made. The function-local
// static is constructed on first use, which C++ makes thread-safe.
std::mutex &kinds_make_lock()
{
    static std::mutex lock;
    return lock;
}

/* The listed device with these ids (a new reference), or NULL. */
TavroUsbDevice *listed_device(TavroUsbDeviceController *self, int vid, int pid, int bus, int addr)
{
    ControllerPriv *p = controller_priv(self);
    // The reference is taken while the list is locked, so the device cannot be dropped from the
    // list and freed between the match and the ref. The caller must unref the result.
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        if (d->vid == vid && d->pid == pid && static_cast<int>(d->busnum) == bus &&
            static_cast<int>(d->devaddr) == addr) {
            return tavro_usb_device_ref(d);
        }
    }
    return nullptr;
}

// Looks the name up by vid, pid, bus and address and returns a copy, so the result stays valid
// after the lock is released. Gives an empty string when nothing matches. Takes devices_lock, so
// the caller must not hold it.
std::string display_name(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (const DeviceStrings &s : p->device_strings) {
        if (s.vid == device->vid && s.pid == device->pid && s.bus == device->busnum && s.addr == device->devaddr) {
            return s.name;
        }
    }
    return std::string();
}

/* "usb_mass_storage_capacity_check": whether to probe, and the threshold. */
bool capacity_check_config(TavroUsbDeviceController *self, int *threshold_mb)
{
    std::string text;
    {
        // The setting is copied out under filter_lock so that parsing and logging run without it.
        ControllerPriv *p = controller_priv(self);
        std::lock_guard<std::mutex> hold(p->filter_lock);
        auto it = p->custom_config.find("usb_mass_storage_capacity_check");
        if (it != p->custom_config.end()) {
            text = it->second;
        }
    }
    tavro_usb_log(2, "[usb-redir]usb mass storage capacity check CustomConfig: capacity_check %s",
                  text.empty() ? "(null)" : text.c_str());
    *threshold_mb = kDefaultThresholdMb;
    // A missing or malformed setting leaves json NULL. The cJSON calls below accept NULL, so both
    // items come back NULL, the number test fails, and the probe runs with the default threshold.
    cJSON *json = text.empty() ? nullptr : cJSON_Parse(text.c_str());
    const cJSON *enable = cJSON_GetObjectItem(json, "enable");
    const cJSON *threshold = cJSON_GetObjectItem(json, "threshold");
    bool run = true;
    // Both numbers are needed; with only one of them the setting is ignored as a whole, so
    // "enable": 0 alone does not switch the probe off.
    if (cJSON_IsNumber(enable) && cJSON_IsNumber(threshold)) {
        tavro_usb_log(2, "[usb-redir]usb mass storage capacity check CustomConfig: enable %d, threshold %d GB",
                      enable->valueint, threshold->valueint);
        // An enabled check converts gigabytes to megabytes: threshold 2 becomes 2048. The product
        // is formed in 64 bits and clamped, so 3000000, which would give 3072000000, ends as
        // 2147483647 instead of overflowing.
        if (enable->valueint == 0) {
            tavro_usb_log(2, "[usb-redir]capacityCheckEnable %d", enable->valueint);
            run = false;
        } else {
            *threshold_mb = static_cast<int>(CLAMP(static_cast<gint64>(threshold->valueint) * 1024, G_MININT32,
                                                   G_MAXINT32));
        }
    }
    cJSON_Delete(json);
    return run;
}

} // namespace

// Returns the extra state of a controller, making it on first use. Lookup and creation share one
// lock: otherwise two threads could each attach a state, and the second would delete the one the
// first already refers to. The controller owns the state and deletes it when it is finalized, so
// the reference must not outlive the controller.
UsbKindsState &usb_kinds(TavroUsbDeviceController *self)
{
    std::lock_guard<std::mutex> hold(kinds_make_lock());
    auto *state = static_cast<UsbKindsState *>(g_object_get_qdata(G_OBJECT(self), kinds_quark()));
    if (state == nullptr) {
        state = new UsbKindsState;
        g_object_set_qdata_full(G_OBJECT(self), kinds_quark(), state,
                                [](gpointer data) { delete static_cast<UsbKindsState *>(data); });
    }
    return *state;
}

void usb_kinds_dispose(TavroUsbDeviceController *self)
{
    // Timers and printer threads are ended before the queue is emptied, and pending_lock is taken
    // only after the join, so a thread being joined can never be waiting for a lock held here.
    usb_hid_cancel_timers(self);
    tavro_usb_controller_join_printer_jobs(self);
    UsbKindsState &k = usb_kinds(self);
    std::lock_guard<std::mutex> hold(k.pending_lock);
    if (!k.pending.empty()) {
        tavro_usb_log(2, "[usb-redir]usb_device_info_pending_free,start");
        k.pending.clear();
        tavro_usb_log(2, "[usb-redir]usb_device_info_pending_free,end");
    }
}

void tavro_usb_device_controller_set_enable_virbusport(TavroUsbDeviceController *self, int value)
{
    CONTROLLER_CHECK(self, );
    // Stored before the signal is emitted, so a handler that calls the getter sees the new value.
    // The signal is emitted on each call, even when the value has not changed.
    usb_kinds(self).enable_vir_bus_port = value;
    g_signal_emit(self, controller_signals[SIG_ENABLE_VIRBUSPORT], 0, nullptr);
}

int tavro_usb_device_controller_get_enable_virbusport(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, 0);
    return usb_kinds(self).enable_vir_bus_port.load();
}

void tavro_usb_device_ctrl_set_use_udisk_white_list(TavroUsbDeviceController *self, int value)
{
    CONTROLLER_CHECK(self, );
    usb_kinds(self).use_udisk_white_list = value;
    tavro_usb_log(2, "[usb-redir]use udisk white list %d", value);
}

// Records the virtual bus and port on the channel with this id, where
// handle_mass_storage_device_redir_end later reads them. An id that matches no channel changes
// nothing.
void tavro_usb_device_set_redir_info(TavroUsbDeviceController *self, int channel_id, int virt_bus, int virt_port)
{
    CONTROLLER_CHECK(self, );
    g_info("tavro_usb_device_set_redir_info channelId %d,virt_bus %d,virt_port %d", channel_id, virt_bus, virt_port);
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    for (guint i = 0; i < channels->len; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        if (tavro_channel_get_channel_id(TAVRO_CHANNEL(c)) == channel_id) {
            tavro_usbredir_channel_set_virt_bus(c, virt_bus);
            tavro_usbredir_channel_set_virt_port(c, virt_port);
            break;
        }
    }
    g_ptr_array_unref(channels);
}

int tavro_usb_device_controller_get_vir_bus(TavroUsbredirChannel *channel)
{
    return channel != nullptr ? tavro_usbredir_channel_get_virt_bus(channel) : -1;
}

int tavro_usb_device_controller_get_vir_port(TavroUsbredirChannel *channel)
{
    return channel != nullptr ? tavro_usbredir_channel_get_virt_port(channel) : -1;
}

int tavro_usb_device_controller_get_channel_id(TavroUsbredirChannel *channel)
{
    return channel != nullptr ? tavro_channel_get_channel_id(TAVRO_CHANNEL(channel)) : -1;
}

// Marks the listed device as not to be redirected; an existing connection is left as it is, so the
// caller has to disconnect separately. Takes devices_lock, which is not recursive, so it must not
// be called with that lock held.
void ctrl_set_dev_redir_forbidden(TavroUsbDeviceController *self, int vid, int pid, int bus, int addr)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        if (d->vid == vid && d->pid == pid && static_cast<int>(d->busnum) == bus &&
            static_cast<int>(d->devaddr) == addr) {
            tavro_usb_log(2, "[usb-redir]set deivce %d-%d(%d-%d) not allow to redir", vid, pid, bus, addr);
            d->not_allowed = 1;
        }
    }
}

// Reads the five numbers in the order vid, pid, bus, addr, type, and returns true only if all are
// present as JSON numbers. Use fields only on true: if "bus" is a string, fields[0] and fields[1]
// are filled, fields[2] is 0 and the last two stay unwritten.
bool usb_plug_notice_parse(const char *json, int fields[5])
{
    cJSON *root = json != nullptr ? cJSON_Parse(json) : nullptr;
    const char *names[] = {"vid", "pid", "bus", "addr", "type"};
    bool complete = cJSON_IsObject(root);
    for (int i = 0; complete && i < 5; i++) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, names[i]);
        complete = cJSON_IsNumber(item);
        fields[i] = complete ? item->valueint : 0;
    }
    cJSON_Delete(root);
    return complete;
}

void tavro_usb_device_ctrl_device_plug_notify(TavroUsbDeviceController *self, const char *json)
{
    CONTROLLER_CHECK(self, );
    UsbKindsState &k = usb_kinds(self);
    // Notices count only while both the white list and the virtual bus port are switched on, the
    // same condition under which disk notices are sent.
    if (json == nullptr || k.use_udisk_white_list.load() == 0 || k.enable_vir_bus_port.load() == 0) {
        return;
    }
    int v[5];
    if (!usb_plug_notice_parse(json, v)) {
        tavro_usb_log(3, "[usb-redir]plug notice without its fields: %s", json);
        return;
    }
    tavro_usb_log(2, "[usb-redir]notify device plug %04x:%04x(%d-%d) type = %d", v[0], v[1], v[2], v[3], v[4]);
    // Only type 102 acts on the device; other types are just logged.
    if (v[4] == 102) {
        /* Marked first, so that nothing redirects it again in between. */
        ctrl_set_dev_redir_forbidden(self, v[0], v[1], v[2], v[3]);
        tavro_usb_device_controller_disconnet_dev(self, v[0], v[1], v[2], v[3]);
    }
}

void add_usb_device_info_to_pending(TavroUsbDeviceController *self, const char *text, int type)
{
    CONTROLLER_CHECK(self, );
    if (text == nullptr) {
        return;
    }
    UsbKindsState &k = usb_kinds(self);
    // The entry holds its own copy of the text, so the caller may free its buffer straight after
    // the call, as handle_mass_storage_device_redir_end does.
    std::lock_guard<std::mutex> hold(k.pending_lock);
    k.pending.push_back({text, type});
}

void tavro_usb_device_ctrl_send_device_info_pending(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::vector<UsbPendingInfo> pending;
    {
        UsbKindsState &k = usb_kinds(self);
        std::lock_guard<std::mutex> hold(k.pending_lock);
        // Swapping empties the shared queue in one step and lets the lock go before anything is
        // sent. Entries added by another thread meanwhile wait for the next call.
        pending.swap(k.pending);
    }
    TavroChannel *main = p->session != nullptr ? tavro_session_get_main_channel(p->session) : nullptr;
    if (pending.empty() || main == nullptr) {
        return;
    }
    for (const UsbPendingInfo &info : pending) {
        tavro_usb_log(2, "[usb-redir]type %d, send usb device info %s", info.type, info.text.c_str());
        // Type 28 takes the custom data route as a C string. The other types are queued as agent
        // messages with an explicit length that leaves out the terminating NUL, and the single
        // flush after the loop covers the whole batch.
        if (info.type == 28) {
            tavro_main_send_custom_data(main, info.text.c_str());
        } else {
            tavro_agent_msg_queue_many(main, static_cast<guint32>(info.type), info.text.data(),
                                       static_cast<guint32>(info.text.size()), NULL);
        }
    }
    tavro_agent_flush_queue(main);
}

// Finds the channel whose attached device has these ids, or returns NULL. The result carries its
// own reference, so it survives the release of the channel array, and the caller must
// g_object_unref it.
TavroUsbredirChannel *tavro_usb_device_controller_find_channel(TavroUsbDeviceController *self, int vid, int pid,
                                                               int bus, int addr)
{
    CONTROLLER_CHECK(self, nullptr);
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    TavroUsbredirChannel *found = nullptr;
    for (guint i = 0; i < channels->len && found == nullptr; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        TavroUsbDevice *d = tavro_usbredir_channel_get_TavroUsbDevice(c);
        if (d != nullptr && d->vid == vid && d->pid == pid && static_cast<int>(d->busnum) == bus &&
            static_cast<int>(d->devaddr) == addr) {
            found = TAVRO_USBREDIR_CHANNEL(g_object_ref(c));
        }
        // The getter hands out a reference, which is given back for each channel looked at,
        // whether it matched or not.
        if (d != nullptr) {
            tavro_usb_device_unref(d);
        }
    }
    g_ptr_array_unref(channels);
    return found;
}

// Amount to add to the virtual port of a device's channel: 4 if the device's port_number is
// anything but 4, otherwise 0. Also 0 when no channel or no device is found, which leaves the port
// unchanged.
int tavro_usb_device_controller_get_vir_port_offset(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                    int addr)
{
    TavroUsbredirChannel *channel = tavro_usb_device_controller_find_channel(self, vid, pid, bus, addr);
    if (channel == nullptr) {
        return 0;
    }
    TavroUsbDevice *d = tavro_usbredir_channel_get_TavroUsbDevice(channel);
    const int offset = d != nullptr && d->port_number != 4 ? 4 : 0;
    if (d != nullptr) {
        tavro_usb_device_unref(d);
    }
    g_object_unref(channel);
    return offset;
}

// Builds a JSON notice that ties the physical disk (vid, pid, bus, addr) to its virtual bus and
// port, and sends it to the agent or queues it. It takes devices_lock through display_name and
// pending_lock when queueing, so call it with neither held.
void handle_mass_storage_device_redir_end(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, );
    UsbKindsState &k = usb_kinds(self);
    // Each switch is read once, so the logged values are the ones the decision was made on even if
    // another thread changes them.
    const int white_list = k.use_udisk_white_list.load(), vir_bus_port = k.enable_vir_bus_port.load();
    if (white_list == 0 || vir_bus_port == 0) {
        tavro_usb_log(3, "[usb-redir] not send udisk redir info use_udisk_white_list=%d, enable_vir_bus_port=%d",
                      white_list, vir_bus_port);
        return;
    }
    const int vid = device->vid, pid = device->pid;
    const int bus = static_cast<int>(device->busnum), addr = static_cast<int>(device->devaddr);
    TavroUsbredirChannel *channel = tavro_usb_device_controller_find_channel(self, vid, pid, bus, addr);
    int vbus = -1, vport = -1;
    if (channel != nullptr) {
        vbus = tavro_usbredir_channel_get_virt_bus(channel);
        vport = tavro_usbredir_channel_get_virt_port(channel);
        g_object_unref(channel);
    }
    // -1 for both means that no channel was found or that its channel still has no virtual
    // position. Tested before the offset is added, since -1 + 4 would look like a real port.
    if (vbus == -1 && vport == -1) {
        tavro_usb_log(2, "[usb-redir]find no vir bus and port");
        return;
    }
    // For example, a channel port of 2 is reported as 6 when the device's port_number is 3, and
    // stays 2 when it is 4.
    vport += tavro_usb_device_controller_get_vir_port_offset(self, vid, pid, bus, addr);

    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "type", 1);
    cJSON_AddNumberToObject(o, "vid", vid);
    cJSON_AddNumberToObject(o, "pid", pid);
    cJSON_AddNumberToObject(o, "bus", bus);
    cJSON_AddNumberToObject(o, "addr", addr);
    cJSON_AddNumberToObject(o, "vbus", vbus);
    cJSON_AddNumberToObject(o, "vport", vport);
    cJSON_AddStringToObject(o, "device_name", display_name(self, device).c_str());
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);

    ControllerPriv *p = controller_priv(self);
    TavroChannel *main = p->session != nullptr ? tavro_session_get_main_channel(p->session) : nullptr;
    // Without a connected agent the notice is kept, and goes out when
    // tavro_usb_device_ctrl_send_device_info_pending is next called with a main channel present.
    if (main != nullptr && tavro_main_agent_connected(main)) {
        tavro_agent_msg_queue_many(main, kDiskNoticeType, text, static_cast<guint32>(strlen(text)), NULL);
        tavro_agent_flush_queue(main);
        tavro_usb_log(2, "[usb-redir]mass storage send redir info to vm: %s", text);
    } else {
        add_usb_device_info_to_pending(self, text, kDiskNoticeType);
        tavro_usb_log(2, "[usb-redir]add udiskt device %04x:%04x to pending", vid, pid);
    }
    cJSON_free(text);
}

// Fills result for a listed device, probing its size first if it is not yet known. Result is left
// untouched if the device is not listed or another check of it is running. The forced field is
// only ever set to 1 here, so the caller has to clear it beforehand.
void tavro_usb_device_manager_get_capacity(TavroUsbDeviceController *self, TavroUsbDevice *device,
                                           TavroUsbCapacityResult *result)
{
    CONTROLLER_CHECK(self, );
    if (device == nullptr || result == nullptr) {
        return;
    }
    ControllerPriv *p = controller_priv(self);
    // Works on the controller's own device object, because the flags and the capacity have to be
    // stored on the one other callers share.
    TavroUsbDevice *d = listed_device(self, device->vid, device->pid, static_cast<int>(device->busnum),
                                      static_cast<int>(device->devaddr));
    if (d == nullptr) {
        return;
    }
    int capacity;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        // The flag, not the lock, keeps a second check out: the probe below runs without
        // devices_lock, so other users of the list are not held up by it. Each path after this
        // point must reset the flag.
        if (d->capacity_check_running != 0) {
            tavro_usb_device_unref(d);
            return;
        }
        d->capacity_check_running = 1;
        capacity = d->capacity;
    }
    int threshold = kDefaultThresholdMb;
    // -2 means the size is not known. A known size is reused without another probe, and then
    // forced is not set again.
    if (capacity == -2 && capacity_check_config(self, &threshold)) {
        const int size = usb_util_probe_mass_storage_capacity(d);
        int storage;
        {
            // filter_lock is released before devices_lock is taken; the two are never nested here,
            // so no lock order arises between them.
            std::lock_guard<std::mutex> hold(p->filter_lock);
            storage = p->strategy.storage;
        }
        std::lock_guard<std::mutex> hold(p->devices_lock);
        // A failed probe (-1) is stored as -2, so the next call tries again.
        d->capacity = size == -1 ? -2 : size;
        // With the default threshold, a size of 999 forces the storage strategy's type onto the
        // device, while 1000 does not. Negative sizes are no measurement and are excluded.
        if (size >= 0 && size < threshold) {
            tavro_usb_log(2, "[usb-redir]device %04x:%04x total size less then %d MB, force use usb redir", d->vid,
                          d->pid, threshold);
            d->below_threshold = 1;
            d->redir_type = static_cast<unsigned>(storage);
            result->forced = 1;
        }
    }
    // The lock taken inside the block above has been released at its closing brace; locking again
    // while still holding it would deadlock.
    std::lock_guard<std::mutex> hold(p->devices_lock);
    result->capacity = d->capacity;
    result->redir_type = d->redir_type;
    result->vid = d->vid;
    result->pid = d->pid;
    result->bus = static_cast<uint8_t>(d->busnum);
    result->addr = static_cast<uint8_t>(d->devaddr);
    d->capacity_check_running = 0;
    tavro_usb_device_unref(d);
}

// Sets the storage strategy and applies it to the disks already present. The strategy is stored
// first, so a capacity check that reads it during the loop gets the new value.
void tavro_usb_device_controller_set_storage_redir(TavroUsbDeviceController *self, int value)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        p->strategy.storage = value;
    }
    g_info("[storage_manager] set usb controller usb_storage_redir to %d", value);
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    for (guint i = 0; i < devices->len; i++) {
        auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
        if (!checkClassType(*d->info, LIBUSB_CLASS_MASS_STORAGE)) {
            continue;
        }
        {
            // Held only for the write and released before connecting or disconnecting, so those
            // calls do not run under devices_lock.
            std::lock_guard<std::mutex> hold(p->devices_lock);
            d->redir_type = static_cast<unsigned>(value);
        }
        const int bus = static_cast<int>(d->busnum), addr = static_cast<int>(d->devaddr);
        // Only 1 connects; other values, including 0, disconnect the disk.
        if (value == 1) {
            tavro_usb_device_controller_connect_dev(self, d->vid, d->pid, bus, addr);
        } else {
            tavro_usb_device_controller_disconnet_dev(self, d->vid, d->pid, bus, addr);
            // Cleared after the disconnect call, so that a disconnect caused by the strategy does
            // not stay recorded as a manual one.
            p->is_manual_disconnect = 0;
        }
    }
    g_ptr_array_unref(devices);
}

// Asks for redirection of each mass storage device whose ids are not in mounted, and returns how
// many were asked, not how many connected. An empty list asks for all of them.
int tavro_usb_device_controller_redir_unmounted_disks(TavroUsbDeviceController *self,
                                                      const std::vector<std::pair<uint16_t, uint16_t>> &mounted)
{
    CONTROLLER_CHECK(self, 0);
    int asked = 0;
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    for (guint i = 0; i < devices->len; i++) {
        auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
        if (!checkClassType(*d->info, LIBUSB_CLASS_MASS_STORAGE)) {
            continue;
        }
        bool is_mounted = false;
        // Compared by vid and pid alone, so of two disks of the same model, one mounted entry
        // leaves both out.
        for (const auto &ids : mounted) {
            is_mounted = is_mounted || (ids.first == d->vid && ids.second == d->pid);
        }
        if (is_mounted) {
            continue;
        }
        tavro_usb_log(2, "[file redir] set device %04x:%04x to usb redir", d->vid, d->pid);
        tavro_usb_device_controller_connect_dev(self, d->vid, d->pid, static_cast<int>(d->busnum),
                                                static_cast<int>(d->devaddr));
        asked++;
    }
    g_ptr_array_unref(devices);
    return asked;
}
