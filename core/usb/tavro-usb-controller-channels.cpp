/* Channel assignment, device connection and the binding file of the USB
 * device controller (tavro-usb-device-controller.h). */
#include <cjson/cJSON.h>

#include <algorithm>

#include "tavro-i18n.h"
#include "tavro-main-channel.h"
#include "tavro-platform.h"
#include "tavro-session.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usbredir-channel.h"
#include "tavro-usb-storage.h"

// Gives USB devices a redirection channel, connects and disconnects them, and remembers which
// device used which channel. A finder reserves a channel by writing the device's ids on it; the
// connect step later looks the channel up by those ids, and connection_done ends the attempt with
// states, signals and, on success, a stored binding. Bindings live in a key file that is saved
// locally, exchanged with the guest agent and consulted by the next search. channels_lock guards
// the channel list and the user's bind table, reserve_lock the choice of a channel, and bind_lock
// the key file and pending notices.
int controller_schedule_on_connect(TavroUsbDeviceController *self, TavroUsbredirChannel *channel);

/* ---- channel list --------------------------------------------------------- */

void tavro_usb_device_controller_channel_new(TavroSession *, TavroChannel *channel, TavroUsbDeviceController *self)
{
    if (!TAVRO_IS_USBREDIR_CHANNEL(channel) || !TAVRO_IS_USB_DEVICE_CONTROLLER(self)) {
        return;
    }
    ControllerPriv *p = controller_priv(self);
    auto *usb = TAVRO_USBREDIR_CHANNEL(channel);
    // Set before the channel enters the list, so that whoever finds it there gets one that already
    // has its backend.
    tavro_usbredir_channel_set_context(usb, p->backend.get());
    {
        std::lock_guard<std::mutex> hold(p->channels_lock);
        for (TavroUsbredirChannel *c : p->channels) {
            if (c == usb) {
                // A channel announced twice keeps its first timer and its first reference on the
                // controller.
                return;
            }
        }
        // The list holds bare pointers without references. A channel therefore has to be taken out
        // by tavro_usb_device_controller_remove_channel before it is gone.
        p->channels.push_back(usb);
    }
    // Runs after channels_lock is released, since the scheduling code may need the list itself.
    int timer = controller_schedule_on_connect(self, usb);
    tavro_usbredir_channle_set_timer(usb, timer);
    /* The channel's usbredir host runs in the controller's backend: the
     * controller lives until the channel is finalized (its host closed). */
    g_object_set_data_full(G_OBJECT(channel), "tavro-usb-device-controller", g_object_ref(self), g_object_unref);
}

// Compares and logs the pointer without touching the object behind it, so a channel can be removed
// while it is being disposed of. A channel that is not listed is ignored.
void tavro_usb_device_controller_remove_channel(TavroUsbDeviceController *self, TavroUsbredirChannel *channel)
{
    g_debug("remove channel: %s %p", "tavro_usb_device_controller_remove_channel", (void *)channel);
    if (!TAVRO_IS_USB_DEVICE_CONTROLLER(self)) {
        tavro_usb_log(3, "[usb-redir]channel_destroy self == NULL");
        return;
    }
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->channels_lock);
    for (auto it = p->channels.begin(); it != p->channels.end(); ++it) {
        if (*it == channel) {
            p->channels.erase(it);
            tavro_usb_log(2, "[usb-redir]remove channel %p from priv->channels", (void *)channel);
            return;
        }
    }
}

// Returns a snapshot in which each channel carries its own reference; the caller drops it with
// g_ptr_array_unref. Working on the copy matters because helpers such as
// channel_allowed_for_device take channels_lock again, and that mutex is not recursive.
GPtrArray *tavro_usb_device_controller_get_channels(TavroUsbDeviceController *self)
{
    GPtrArray *array = g_ptr_array_new_with_free_func(g_object_unref);
    CONTROLLER_CHECK(self, array);
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->channels_lock);
    for (TavroUsbredirChannel *c : p->channels) {
        /* A channel in its dispose has not removed itself yet. */
        if (g_atomic_int_get(&G_OBJECT(c)->ref_count) > 0) {
            g_ptr_array_add(array, g_object_ref(c));
        }
    }
    return array;
}

int controller_channel_count(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->channels_lock);
    return static_cast<int>(p->channels.size());
}

// Counts channels without a device, including those merely reserved for one. With three channels,
// one connected and one reserved, the result is 2, whereas is_free would accept just one of them.
int controller_free_channels(TavroUsbDeviceController *self)
{
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    int free_count = 0;
    for (guint i = 0; i < channels->len; i++) {
        free_count += !tavro_usbredir_channel_has_device(TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i)));
    }
    g_ptr_array_unref(channels);
    return free_count;
}

// Adds a device to the user's table, which has one entry for a channel id with a list of devices.
// Binding two devices to channel 2 gives one entry with two pairs. An entry also closes its
// channel to devices that are not bound to it.
void tavro_usb_device_controller_add_devices_bind_channel(TavroUsbDeviceController *self, int channel_id, int vid,
                                                          int pid)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->channels_lock);
    for (auto &entry : p->bind_table) {
        if (entry.first == channel_id) {
            entry.second.emplace_back(vid, pid);
            return;
        }
    }
    p->bind_table.push_back({channel_id, {{vid, pid}}});
}

/* The channel id the devices-bind-channel table gives the device, -1. */
static int table_channel_of(ControllerPriv *p, TavroUsbDevice *device)
{
    // Entries are searched in the order they were added, so a device bound to two channels gets
    // the first. The table shares channels_lock with the channel list, so callers must not hold
    // that lock.
    std::lock_guard<std::mutex> hold(p->channels_lock);
    for (const auto &entry : p->bind_table) {
        for (const auto &pair : entry.second) {
            if (pair.first == device->vid && pair.second == device->pid) {
                return entry.first;
            }
        }
    }
    return -1;
}

// True as soon as the table names the channel, whichever device it is for. It also takes
// channels_lock.
static gboolean channel_id_is_reseved(ControllerPriv *p, int id)
{
    std::lock_guard<std::mutex> hold(p->channels_lock);
    for (const auto &entry : p->bind_table) {
        if (entry.first == id) {
            return TRUE;
        }
    }
    return FALSE;
}

static int channel_id(TavroUsbredirChannel *channel)
{
    return tavro_channel_get_channel_id(TAVRO_CHANNEL(channel));
}

// Applies the user's table in both directions. If the table binds 1234:5678 to channel 2, that
// device may use channel 2 and no other, and a device outside the table may use any channel except
// 2.
gboolean channel_allowed_for_device(TavroUsbDeviceController *self, TavroUsbredirChannel *channel,
                                    TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    int bound = table_channel_of(p, device);
    if (bound < 0) {
        return !channel_id_is_reseved(p, channel_id(channel));
    }
    if (bound == channel_id(channel)) {
        tavro_usb_log(2, "[usb-redir]device bind to channel id = %d", bound);
        return TRUE;
    }
    return FALSE;
}

// A reservation is the four ids stored on the channel, and one non-zero value is enough to count.
// All four at 0 mean unreserved, which is what controller_clear_reservation writes.
static bool reserved(TavroUsbredirChannel *c)
{
    return tavro_usbredir_channel_get_ppid(c) != 0 || tavro_usbredir_channel_get_vvid(c) != 0 ||
           tavro_usbredir_channel_get_bbus(c) != 0 || tavro_usbredir_channel_get_addr(c) != 0;
}

// Both tests are needed: between the choice of a channel and the completed connection it is
// reserved but may have no device yet.
static bool is_free(TavroUsbredirChannel *c)
{
    return !tavro_usbredir_channel_has_device(c) && !reserved(c);
}

// Compares bus and address as well as the ids, so two identical devices on different ports do not
// take each other's channel.
static bool reserved_for(TavroUsbredirChannel *c, TavroUsbDevice *device)
{
    return tavro_usbredir_channel_get_ppid(c) == device->pid && tavro_usbredir_channel_get_vvid(c) == device->vid &&
           tavro_usbredir_channel_get_bbus(c) == static_cast<int>(device->busnum) &&
           tavro_usbredir_channel_get_addr(c) == static_cast<int>(device->devaddr);
}

// Marks the channel for this device. tavro_usb_device_controller_connect_device_async finds its
// channel by these same four values, so this has to happen before the connection is started.
void controller_reserve(TavroUsbredirChannel *channel, TavroUsbDevice *device)
{
    tavro_usbredir_channel_set_ppid(channel, device->pid);
    tavro_usbredir_channel_set_vvid(channel, device->vid);
    tavro_usbredir_channel_set_bbus(channel, static_cast<int>(device->busnum));
    tavro_usbredir_channel_set_addr(channel, static_cast<int>(device->devaddr));
}

// Makes the channel available to the finders again. It belongs after a failed connect or at the
// end of a disconnect, when the channel no longer serves the device.
void controller_clear_reservation(TavroUsbredirChannel *channel)
{
    tavro_usbredir_channel_set_ppid(channel, 0);
    tavro_usbredir_channel_set_vvid(channel, 0);
    tavro_usbredir_channel_set_bbus(channel, 0);
    tavro_usbredir_channel_set_addr(channel, 0);
}

/* Channel reservation runs under channels_lock so that two deciders never
 * reserve the same channel. */
static std::mutex reserve_lock;

// Takes the first channel in list order that is free and allowed by the user's table. The result
// is already reserved and carries a reference for the caller to drop; dropping it does not undo
// the reservation. Null means no channel fits.
TavroUsbredirChannel *find_available_channel(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, nullptr);
    tavro_usb_log(2, "[usb-redir]find avalable channel for %04x:%04x", device->vid, device->pid);
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    TavroUsbredirChannel *found = nullptr;
    // Held from the free test to the reservation. Otherwise two threads using the finders could
    // both see the same channel as free, and the second would overwrite the first one's ids.
    std::lock_guard<std::mutex> hold(reserve_lock);
    for (guint i = 0; i < channels->len && found == nullptr; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        if (is_free(c) && channel_allowed_for_device(self, c, device)) {
            controller_reserve(c, device);
            found = TAVRO_USBREDIR_CHANNEL(g_object_ref(c));
        }
    }
    g_ptr_array_unref(channels);
    return found;
}

// Returns a pointer borrowed from the array, so it must be referenced before the array is
// released.
static TavroUsbredirChannel *channel_with_id(GPtrArray *channels, int id)
{
    for (guint i = 0; i < channels->len; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        if (channel_id(c) == id) {
            return c;
        }
    }
    return nullptr;
}

// Tries four sources in falling order of preference: the user's table, the channel stored for the
// device in the key file, a channel tied to nobody, and last the channel with the oldest binding.
// The result is reserved and referenced as in find_available_channel.
TavroUsbredirChannel *find_channel_from_config(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, nullptr);
    ControllerPriv *p = controller_priv(self);
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    TavroUsbredirChannel *found = nullptr;
    std::lock_guard<std::mutex> hold(reserve_lock);
    int user = table_channel_of(p, device);
    if (user >= 0) {
        tavro_usb_log(2, "[usb-redir]get channel id from user config %d", user);
        TavroUsbredirChannel *c = channel_with_id(channels, user);
        if (c == nullptr) {
            tavro_usb_log(3, "[usb-redir]user config id not found id = %d", user);
        } else if (reserved(c)) {
            tavro_usb_log(3, "[usb-redir]user config channel is used!id = %d %04x:%04x(%d-%d)", user,
                          tavro_usbredir_channel_get_vvid(c), tavro_usbredir_channel_get_ppid(c),
                          tavro_usbredir_channel_get_addr(c), tavro_usbredir_channel_get_bbus(c));
        } else {
            tavro_usb_log(2, "[usb-redir]find channel from user config, id = %d", user);
            found = c;
        }
    }
    // The key file is asked only when the table gave nothing. A bound value of -1 skips the whole
    // step.
    int bound = found == nullptr ? controller_bound_channel_from_keyfile(self, device->vid, device->pid) : -1;
    if (bound >= 0) {
        TavroUsbredirChannel *c = channel_with_id(channels, bound);
        // The user's table outranks the key file: a channel named in the table is not given out on
        // the strength of a remembered binding.
        if (channel_id_is_reseved(p, bound)) {
            tavro_usb_log(3, "[usb-redir]find from user config, not use id = %d", bound);
        } else if (c == nullptr) {
            tavro_usb_log(3, "[usb-redir]find no channel use device-bind config id = %d", bound);
        } else if (reserved(c)) {
            tavro_usb_log(3, "[usb-redir]device bind config channel is used!id = %d %04x:%04x(%d-%d)", bound,
                          tavro_usbredir_channel_get_vvid(c), tavro_usbredir_channel_get_ppid(c),
                          tavro_usbredir_channel_get_addr(c), tavro_usbredir_channel_get_bbus(c));
        } else {
            tavro_usb_log(2, "[usb-redir]find channel from device bind config id=%d", bound);
            found = c;
        }
    }
    // Channels remembered for some device are passed over here, so that the device finds its usual
    // channel still open when it returns.
    for (guint i = 0; found == nullptr && i < channels->len; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        int id = channel_id(c);
        if (is_free(c) && !channel_id_is_reseved(p, id) && !controller_keyfile_has_channel(self, id)) {
            tavro_usb_log(2, "[usb-redir]find channel from free channel, id=%d", id);
            found = c;
        }
    }
    if (found == nullptr) {
        // With no untied channel left, a remembered one is given up, starting with the longest
        // unused. With ch3 bound at time 100 and ch5 at time 200, channel 3 is tried first, and 5
        // only if 3 is not free or is in the table.
        for (int id : controller_keyfile_channels_by_age(self)) {
            TavroUsbredirChannel *c = channel_with_id(channels, id);
            if (c != nullptr && is_free(c) && !channel_id_is_reseved(p, id)) {
                tavro_usb_log(2, "[usb-redir]find earlest not used channel id = %d", id);
                found = c;
                break;
            }
        }
    }
    if (found != nullptr) {
        controller_reserve(found, device);
        // Must come before the array is released, because found is borrowed from it up to this
        // point.
        g_object_ref(found);
    } else {
        tavro_usb_log(2, "[usb-redir]find no channel to redir");
    }
    g_ptr_array_unref(channels);
    return found;
}

/* ---- connection ----------------------------------------------------------- */

gboolean tavro_usb_device_controller_is_device_connected(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    // Compares record pointers, not ids, so another record with the same vid and pid does not
    // count as connected.
    CONTROLLER_CHECK(self, FALSE);
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    gboolean connected = FALSE;
    for (guint i = 0; i < channels->len && !connected; i++) {
        TavroUsbDevice *d = tavro_usbredir_channel_get_TavroUsbDevice(TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i)));
        connected = d == device;
        // The channel hands out its device with a reference, which has to be dropped whether or
        // not it matched.
        if (d != nullptr) {
            tavro_usb_device_unref(d);
        }
    }
    g_ptr_array_unref(channels);
    return connected;
}

// Finds the channel that currently carries the device, by record pointer. It returns null or a
// reference the caller must drop; a channel that is only reserved for the device is not found.
static TavroUsbredirChannel *channel_of_device(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    TavroUsbredirChannel *found = nullptr;
    for (guint i = 0; i < channels->len && found == nullptr; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        TavroUsbDevice *d = tavro_usbredir_channel_get_TavroUsbDevice(c);
        if (d == device) {
            found = TAVRO_USBREDIR_CHANNEL(g_object_ref(c));
        }
        if (d != nullptr) {
            tavro_usb_device_unref(d);
        }
    }
    g_ptr_array_unref(channels);
    return found;
}

// Listeners are told after success, failure and disconnect alike. A cloud printer raises its own
// signal in addition to the general one.
static void after_connection(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    g_signal_emit(self, controller_signals[SIG_CONNECTION_CHANGED], 0, nullptr);
    if (tavro_usb_device_get_redir_type(device) == TAVRO_USB_REDIR_CLOUD_PRINTER) {
        g_signal_emit(self, controller_signals[SIG_CP_CONNECTION_CHANGED], 0, nullptr);
    }
}

// Carries one connection attempt across the asynchronous call. It owns a reference on each object
// it points to, and channel stays null until a reserved channel is found. connection_done frees
// it, so a path must reach that function exactly once and not use the job afterwards.
struct ConnectJob {
    TavroUsbDeviceController *self;
    TavroUsbDevice *device;
    TavroUsbredirChannel *channel;
};

static void connect_job_free(ConnectJob *job)
{
    if (job->channel != nullptr) {
        g_object_unref(job->channel);
    }
    tavro_usb_device_unref(job->device);
    g_object_unref(job->self);
    delete job;
}

/* The end of a connection attempt (the outer completion). */
static void connection_done(ConnectJob *job, const GError *error)
{
    // Each attempt ends here, whether it was refused at once, found no channel or came back from
    // the channel. The error belongs to the caller and is only read.
    TavroUsbDeviceController *self = job->self;
    TavroUsbDevice *device = job->device;
    if (error != nullptr) {
        /* A refused second connect leaves the device on its channel. */
        const bool on_channel = tavro_usb_device_controller_is_device_connected(self, device);
        controller_set_state(self, device, on_channel ? TAVRO_USB_STATE_REDIRECTED : TAVRO_USB_STATE_IDLE);
        g_autofree char *desc = tavro_usb_device_get_description(device, nullptr);
        tavro_usb_log(3, "[usb-redir][ERROR] tavro_usb_device_controller_auto_connect_cb %s: Could not auto-redirect %s: %s",
                      desc, desc, error->message);
        // The general failure code 5 is written only over 0, so a more precise status recorded
        // earlier is kept.
        if (device->connection_status == 0) {
            controller_set_connection_status(self, device, 5, nullptr);
        }
        // An empty name means the device is not a custom one, and the user then gets no reconnect
        // message from here.
        const std::string name = controller_custom_device_name(self, device->vid, device->pid);
        if (!name.empty()) {
            g_autofree char *text = g_strdup_printf(
                "系统检测到%s设备(%04x-%04x)未正常连接桌面，请您重新插拔设备，如还有问题可自助报障。", name.c_str(),
                device->vid, device->pid);
            controller_emit_text(self, SIG_USB_CONNECT_ERROR, TAVRO_USB_ERROR_CUSTOM_NOT_CONNECTED, text);
        }
    } else {
        g_autofree char *desc = tavro_usb_device_get_description(device, nullptr);
        tavro_usb_log(3, "[usb-redir] tavro_usb_device_controller_auto_connect_cb Connect device %s success", desc);
        controller_set_connection_status(self, device, 6, nullptr);
        if (checkClassType(*device->info, LIBUSB_CLASS_MASS_STORAGE)) {
            handle_mass_storage_device_redir_end(self, device);
        }
        // Stores the binding of device and channel. It finds the channel by its reservation, which
        // is therefore left in place after a successful connect.
        usb_controller_handle_device_redir_end(self, device);
        // The device counts as redirected only after the end-of-redirection handlers have run.
        // Until then a manual connect or disconnect does not see it as connected.
        controller_set_state(self, device, TAVRO_USB_STATE_REDIRECTED);
    }
    // The signals come after the state changes so that handlers read the final state, and before
    // the job is freed because the device is passed to them.
    after_connection(self, device);
    g_signal_emit(self, controller_signals[SIG_DEVICE_INFO_UPLOAD], 0, nullptr);
    g_signal_emit(self, controller_signals[SIG_NOTIFY_SAMBA_MONITOR], 0, device);
    connect_job_free(job);
}

static void channel_connect_cb(TavroUsbredirChannel *channel, const GError *error, gpointer data)
{
    auto *job = static_cast<ConnectJob *>(data);
    if (error != nullptr) {
        tavro_channel_disable_auto_flush(TAVRO_CHANNEL(channel)); /* on the loop */
        tavro_usb_log(3, "[usb-redir][ERROR] tavro_usb_device_controller_channel_connect_cb error");
        // Cleared before connection_done emits its signals, so that a handler looking for a
        // channel finds this one open again.
        controller_clear_reservation(channel);
    } else {
        tavro_usb_log(2, "[usb-redir] tavro_usb_device_controller_channel_connect_cb success");
    }
    connection_done(job, error);
}

// Takes a plain pointer so that it can be posted as a loop job. It is called directly when there
// is no session or loop.
static void start_channel_connect(gpointer data)
{
    auto *job = static_cast<ConnectJob *>(data);
    tavro_usbredir_channel_connect_device_async(job->channel, job->device, channel_connect_cb, job);
    tavro_channel_enable_auto_flush(TAVRO_CHANNEL(job->channel), 30);
}

// Adapter that gives the flush stop the signature on_loop_sync expects.
static void stop_auto_flush(gpointer data)
{
    tavro_channel_disable_auto_flush(TAVRO_CHANNEL(data));
}

/* Runs f(channel) on the session's loop and waits (inline there). */
static void on_loop_sync(TavroUsbDeviceController *self, TavroJobFunc f, TavroUsbredirChannel *channel)
{
    // Because the call waits, the caller must not hold a lock that f, or work already queued on
    // the loop, needs. Without a session or loop f runs on the calling thread.
    ControllerPriv *p = controller_priv(self);
    TavroMainloop *loop = p->session != nullptr ? tavro_session_get_mainloop(p->session) : nullptr;
    if (loop != nullptr) {
        tavro_mainloop_call_sync(loop, f, channel, nullptr);
    } else {
        f(channel);
    }
}

// Starts the connection to a channel that has already been reserved; it does not choose one. A
// device that is already connected or has no reserved channel fails at once, on the caller's
// thread. Otherwise the result arrives later through channel_connect_cb.
void tavro_usb_device_controller_connect_device_async(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    auto *job = new ConnectJob{TAVRO_USB_DEVICE_CONTROLLER(g_object_ref(self)), tavro_usb_device_ref(device), nullptr};
    tavro_usb_log(2, "[usb-redir] _tavro_usb_device_controller_connect_device_async vid=%04x,pid=%04x", device->vid,
                  device->pid);
    tavro_usb_log(1, "[usb-redir]connecting device %p", (void *)device);
    if (tavro_usb_device_controller_is_device_connected(self, device)) {
        tavro_usb_log(3, "[usb-redir][ERROR] Cannot connect an already connected usb device");
        GError *error = g_error_new_literal(TAVRO_CLIENT_ERROR, 0, "Cannot connect an already connected usb device");
        // connection_done has finished with the error when it returns, so it can be freed right
        // after. The job is gone by then.
        connection_done(job, error);
        g_error_free(error);
        return;
    }
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    for (guint i = 0; i < channels->len && job->channel == nullptr; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        // The reservation may have been made some time ago, so the channel is checked again for a
        // device and against the user's table.
        if (!tavro_usbredir_channel_has_device(c) && channel_allowed_for_device(self, c, device) &&
            reserved_for(c, device)) {
            job->channel = TAVRO_USBREDIR_CHANNEL(g_object_ref(c));
        }
    }
    g_ptr_array_unref(channels);
    if (job->channel != nullptr) {
        /* Channel I/O and its timers stay on the loop thread. */
        TavroMainloop *loop = p->session != nullptr ? tavro_session_get_mainloop(p->session) : nullptr;
        if (loop != nullptr) {
            tavro_mainloop_post_job(loop, start_channel_connect, job, nullptr);
        } else {
            start_channel_connect(job);
        }
        // From here the job belongs to the callback, so nothing below may touch it.
        return;
    }
    // The specific status goes in before connection_done, which fills in its general failure code
    // only where none is set.
    controller_set_connection_status(self, device, 3, nullptr);
    tavro_usb_log(3, "[usb-redir][ERROR] Error No free USB channel");
    controller_emit_text(self, SIG_USB_CONNECT_ERROR, TAVRO_USB_ERROR_NO_FREE_CHANNEL,
                         "未找到空闲的USB通道，请先移除不用的USB设备");
    GError *error = g_error_new_literal(TAVRO_CLIENT_ERROR, 0, i18n_tr("No free USB channel"));
    gboolean strategy = FALSE, strategy_channel = FALSE;
    if (p->session != nullptr) {
        g_object_get(p->session, "usb-redir-strategy-switch", &strategy, "enable-usb-strategy-channel",
                     &strategy_channel, NULL);
    }
    // The strategy notice is added only when the strategy switch is on and the strategy channel is
    // off. Without a session both stay FALSE and no notice is given.
    if (strategy && !strategy_channel) {
        controller_strategy_notice(self);
    }
    connection_done(job, error);
    g_error_free(error);
}

// Starts the connection for a channel that was reserved earlier, by searching for the device whose
// four ids it carries. A channel without a matching device is left alone, and the loop stops at
// the first match because a reservation names one device.
void tavro_usb_device_controller_connect_channel_device(TavroSession *session, TavroChannel *channel)
{
    TavroUsbDeviceController *self = tavro_usb_device_controller_peek(session);
    if (self == nullptr || !TAVRO_IS_USBREDIR_CHANNEL(channel)) {
        return;
    }
    auto *usb = TAVRO_USBREDIR_CHANNEL(channel);
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    for (guint i = 0; i < devices->len; i++) {
        auto *device = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
        if (reserved_for(usb, device)) {
            // Set before the attempt starts, so that a manual connect arriving meanwhile sees the
            // device as busy and does not pick a second channel. On failure connection_done sets
            // the state again.
            controller_set_state(self, device, TAVRO_USB_STATE_CONNECTING);
            tavro_usb_device_controller_connect_device_async(self, device);
            break;
        }
    }
    g_ptr_array_unref(devices);
}

// Ends the redirection and waits for the loop to stop flushing. A device without a channel still
// goes to idle and the listeners are still told.
void tavro_usb_device_controller_disconnect_device(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, );
    tavro_usb_log(1, "[usb-redir]disconnecting device %p", (void *)device);
    controller_set_state(self, device, TAVRO_USB_STATE_IDLE);
    if (TavroUsbredirChannel *channel = channel_of_device(self, device)) {
        tavro_usbredir_channel_disconnect_device(channel);
        on_loop_sync(self, stop_auto_flush, channel);
        // Last of the three steps: while the reservation stands is_free refuses the channel, so no
        // other device gets it before it is disconnected and its flushing has stopped.
        controller_clear_reservation(channel);
        g_object_unref(channel);
    }
    after_connection(self, device);
}

// Needs all four values to match; here bus 0 and address 0 are ordinary values and not a wildcard.
// The result carries a reference for the caller. With skip_waiting a device in the waiting state
// is treated as absent.
static TavroUsbDevice *find_device(TavroUsbDeviceController *self, int vid, int pid, int bus, int addr,
                                   bool skip_waiting)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        if (d->vid == vid && d->pid == pid && static_cast<int>(d->busnum) == bus &&
            static_cast<int>(d->devaddr) == addr && !(skip_waiting && d->status == TAVRO_USB_STATE_WAITING)) {
            return tavro_usb_device_ref(d);
        }
    }
    return nullptr;
}

// TRUE means the device is connected, already on its way or just started; the outcome of a started
// attempt comes through signals. FALSE means it was not found, is waiting or got no channel.
gboolean tavro_usb_device_controller_connect_dev(TavroUsbDeviceController *self, int vid, int pid, int bus, int addr)
{
    CONTROLLER_CHECK(self, FALSE);
    TavroUsbDevice *device = find_device(self, vid, pid, bus, addr, true);
    if (device == nullptr) {
        return FALSE;
    }
    unsigned state = controller_get_state(self, device);
    gboolean result = TRUE;
    if (state == TAVRO_USB_STATE_IDLE) {
        tavro_usb_log(2, "[usb-redir] Manual connect device %04x:%04x(%d-%d)", vid, pid, bus, addr);
        TavroUsbredirChannel *channel = controller_pick_channel(self, device);
        if (channel == nullptr) {
            tavro_usb_log(2, "[usb-redir]find no channel to redir device %04x:%04x", vid, pid);
            result = FALSE;
        } else {
            // The channel is already reserved at this point. The reference dropped on the next
            // line is only the one returned with the choice.
            controller_start_connection(self, device, channel);
            g_object_unref(channel);
        }
    } else if (state == TAVRO_USB_STATE_REDIRECTED) {
        tavro_usb_log(2, "[usb-redir] Manual connect device %04x:%04x(%d-%d): Already Connected", vid, pid, bus, addr);
    } else {
        tavro_usb_log(2, "[usb-redir] Manual connect device %04x:%04x(%d-%d): device is Connecting", vid, pid, bus,
                      addr);
    }
    tavro_usb_device_unref(device);
    return result;
}

// Answers 0 for already connected, 1 for connecting or just started, 2 for no such device, and -1
// for no channel or another state. It matches by vid and pid alone, so of two identical devices
// the first in the list is taken.
int tavro_usb_device_controller_cp_connect_dev(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, -1);
    ControllerPriv *p = controller_priv(self);
    TavroUsbDevice *device = nullptr;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            if (d->vid == vid && d->pid == pid) {
                device = tavro_usb_device_ref(d);
                break;
            }
        }
    }
    if (device == nullptr) {
        tavro_usb_log(3, "[usb-redir]Connect device %04x:%04x failed: device not found", vid, pid);
        return 2;
    }
    const unsigned state = controller_get_state(self, device);
    int result;
    if (state == TAVRO_USB_STATE_REDIRECTED) {
        tavro_usb_log(2, "[usb-redir]Connect device %04x:%04x: already connected", vid, pid);
        result = 0;
    } else if (state == TAVRO_USB_STATE_CONNECTING) {
        tavro_usb_log(2, "[usb-redir]Connect device %04x:%04x: device is Connecting", vid, pid);
        result = 1;
    } else if (state != TAVRO_USB_STATE_IDLE) {
        // A waiting device ends up here: unlike in tavro_usb_device_controller_connect_dev, it is
        // found by the search and then refused for its state.
        tavro_usb_log(3, "[usb-redir]Connect device %04x:%04x failed: incorrect redir status: %u", vid, pid, state);
        result = -1;
    } else {
        tavro_usb_log(2, "[usb-redir]Try to connect device %04x:%04x", vid, pid);
        TavroUsbredirChannel *channel = find_channel_from_config(self, device);
        if (channel == nullptr) {
            tavro_usb_log(3, "[usb-redir]Connect device %04x:%04x failed: no available channel", vid, pid);
            result = -1;
        } else {
            controller_start_connection(self, device, channel);
            g_object_unref(channel);
            result = 1;
        }
    }
    tavro_usb_device_unref(device);
    return result;
}

// Works on a fully redirected device and returns TRUE only then. A device still connecting is not
// interrupted, and a waiting one is found but refused.
gboolean tavro_usb_device_controller_disconnet_dev(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                   int addr)
{
    CONTROLLER_CHECK(self, FALSE);
    TavroUsbDevice *device = find_device(self, vid, pid, bus, addr, false);
    if (device == nullptr) {
        return FALSE;
    }
    unsigned state = controller_get_state(self, device);
    gboolean done = state == TAVRO_USB_STATE_REDIRECTED;
    if (done) {
        tavro_usb_log(2, "[usb-redir] Manual disconnect device %04x:%04x(%d-%d)", vid, pid, bus, addr);
        tavro_usb_device_controller_disconnect_device(self, device);
    } else {
        tavro_usb_log(2, "[usb-redir] Manual disconnect device failed for device status=%d", state);
    }
    tavro_usb_device_unref(device);
    return done;
}

/* ---- binding file ---------------------------------------------------------- */

char *device_bind_config_path(TavroUsbDeviceController *self)
{
    // Builds the path of the binding file, one for each desktop id. With data path /data and
    // desktop 7 it is /data, then the data directory name, then 7_device_bind.ini. Without a data
    // path the user's configuration directory and the product name are used. The caller frees the
    // string; null means no session or neither name set.
    CONTROLLER_CHECK(self, nullptr);
    ControllerPriv *p = controller_priv(self);
    if (p->session == nullptr) {
        tavro_usb_log(3, "[usb-redir]priv->session NULL");
        return nullptr;
    }
    guint desktop_id = 0;
    // Read before filter_lock is taken, because a property getter runs the session's own code.
    g_object_get(p->session, "desktop-id", &desktop_id, NULL);
    g_autofree char *name = g_strdup_printf("%u_device_bind.ini", desktop_id);
    char *path = nullptr;
    std::lock_guard<std::mutex> hold(p->filter_lock);
    if (!p->data_path.empty()) {
        tavro_usb_log(1, "[usb-redir]priv->data_path %s", p->data_path.c_str());
        path = g_build_filename(p->data_path.c_str(), tavro_data_dir_name(), name, nullptr);
    } else if (!p->product_name.empty()) {
        path = g_build_filename(tavro_platform_get_user_config_dir(), p->product_name.c_str(), tavro_data_dir_name(),
                                name, nullptr);
    } else {
        tavro_usb_log(3, "[usb-redir]tavro_platform_product_name product_name %s", "");
        tavro_usb_log(3, "[usb-redir]get device bind config file error!");
        return nullptr;
    }
    tavro_usb_log(1, "[usb-redir]desktop_id %u, path %s", desktop_id, path);
    return path;
}

/* Path of the bind file, computed once; false without one. bind_lock held. */
static bool bind_path_locked(TavroUsbDeviceController *self, ControllerPriv *p)
{
    // Once found, the path is kept, so a data path or product name set later does not move the
    // file. A failed attempt leaves it empty and the next call tries again.
    if (p->bind_path.empty()) {
        g_autofree char *path = device_bind_config_path(self);
        if (path == nullptr) {
            g_warning("%s:get device bind config failed", G_STRFUNC);
            return false;
        }
        p->bind_path = path;
    }
    return true;
}

/* The key file, loaded from the local file on first use. bind_lock held. */
static GKeyFile *keyfile_locked(TavroUsbDeviceController *self, ControllerPriv *p)
{
    // A list received from the agent makes the pointer non-null, so the local file is not loaded
    // over it. The result is borrowed and valid only while bind_lock is held, since the next agent
    // list releases the old key file.
    if (p->bind_keyfile == nullptr) {
        tavro_usb_log(2, "[usb-redir]find no agent keyfile, load local");
        p->bind_keyfile = g_key_file_new();
        if (bind_path_locked(self, p)) {
            tavro_usb_log(2, "[usb-redir]%s load config from local %s", G_STRFUNC, p->bind_path.c_str());
            usb_util_load_key_file(p->bind_keyfile, p->bind_path.c_str());
            tavro_usb_log(2, "[usb-redir]keyfile use local config");
        }
    }
    return p->bind_keyfile;
}

// Needs bind_lock, a key file and a path, so callers go through bind_path_locked first. The
// directory is created on demand with access for its owner only.
static void save_locked(ControllerPriv *p)
{
    tavro_usb_log(2, "[usb-redir]save keyfile %p in path %s", (void *)p->bind_keyfile, p->bind_path.c_str());
    g_autofree char *dir = g_path_get_dirname(p->bind_path.c_str());
    g_mkdir_with_parents(dir, 0700);
    usb_util_save_key_file(p->bind_keyfile, p->bind_path.c_str());
}

// The caller takes a negative result as no stored binding. The first call may read the file from
// disk while holding bind_lock.
int controller_bound_channel_from_keyfile(TavroUsbDeviceController *self, int vid, int pid)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->bind_lock);
    return usb_util_key_file_find_channel(keyfile_locked(self, p), vid, pid);
}

gboolean controller_keyfile_has_channel(TavroUsbDeviceController *self, int id)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->bind_lock);
    return usb_util_key_file_has_channel(keyfile_locked(self, p), id);
}

// Lists the channel ids of the stored bindings with the oldest first, as the order in which
// find_channel_from_config gives them up.
std::vector<int> controller_keyfile_channels_by_age(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->bind_lock);
    GKeyFile *kf = keyfile_locked(self, p);
    std::vector<std::pair<gint64, int>> groups;
    gchar **names = g_key_file_get_groups(kf, nullptr);
    for (gchar **g = names; *g != nullptr; g++) {
        // Only groups named ch plus a number are bindings. From ch12 the id 12 is taken; a bare ch
        // or another prefix is skipped here, and chx fails the number test below.
        if (strlen(*g) <= 2 || strncmp(*g, "ch", 2) != 0) {
            continue;
        }
        gint64 id = 0;
        // The upper limit G_MAXINT ensures the later cast to int loses nothing.
        if (!g_ascii_string_to_signed(*g + 2, 10, 0, G_MAXINT, &id, nullptr)) {
            continue;
        }
        // A missing or unreadable time reads as 0, so such a binding sorts as the oldest and is
        // given up first.
        gint64 time = g_key_file_get_int64(kf, *g, "time", nullptr);
        tavro_usb_log(2, "[usb-redir]%04x:%04x bind time %lld", g_key_file_get_integer(kf, *g, "vid", nullptr),
                      g_key_file_get_integer(kf, *g, "pid", nullptr), (long long)time);
        groups.emplace_back(time, static_cast<int>(id));
    }
    g_strfreev(names);
    /* Oldest first; ties keep file order. */
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<int> ids;
    for (const auto &g : groups) {
        ids.push_back(g.second);
    }
    return ids;
}

// Gives the binding as compact JSON. Device 1234:5678 on channel 3 at time 100 becomes
// {"vid":4660,"pid":22136,"ch":3,"time":"100"}: the ids are decimal numbers and the time is a
// string.
static char *bind_notice(int vid, int pid, int ch, const char *time)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "vid", vid);
    cJSON_AddNumberToObject(o, "pid", pid);
    cJSON_AddNumberToObject(o, "ch", ch);
    cJSON_AddStringToObject(o, "time", time);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    // Copied so that the caller can release the text with g_free, while the library's buffer goes
    // back through cJSON_free.
    char *copy = g_strdup(text);
    cJSON_free(text);
    return copy;
}

// Records the channel a device has just been connected on, in the key file and with the guest
// agent. With use_port_lock at 0 nothing is remembered.
void usb_controller_handle_device_redir_end(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    if (p->use_port_lock.load() == 0) {
        return;
    }
    GPtrArray *channels = tavro_usb_device_controller_get_channels(self);
    int ch = -1;
    for (guint i = 0; i < channels->len && ch < 0; i++) {
        auto *c = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, i));
        // Relies on the reservation still being on the channel, so it has to run before that is
        // cleared.
        if (reserved_for(c, device)) {
            ch = channel_id(c);
        }
    }
    g_ptr_array_unref(channels);
    if (ch < 0) {
        tavro_usb_log(2, "[usb-redir]find no channel when redir end");
        return;
    }
    // Whole seconds, because the division drops the rest: 5900000 microseconds give 5. The same
    // text goes into the key file and the notice, so both sides sort by the same time.
    g_autofree char *time = g_strdup_printf("%lld", (long long)(g_get_real_time() / G_USEC_PER_SEC));
    g_autofree char *notice = bind_notice(device->vid, device->pid, ch, time);
    {
        std::lock_guard<std::mutex> hold(p->bind_lock);
        GKeyFile *kf = keyfile_locked(self, p);
        if (usb_util_key_file_has_device(kf, device->vid, device->pid)) {
            tavro_usb_log(2, "[usb-redir]remove device %04x:%04x bind for new config is add", device->vid,
                          device->pid);
        }
        usb_util_key_file_bind_device(kf, device->vid, device->pid, ch, time);
        // Without a path the binding still holds in memory for this run; it is just not written to
        // disk.
        if (bind_path_locked(self, p)) {
            save_locked(p);
        }
    }
    // Reached after the block has released bind_lock, so the message is sent without holding it.
    // The pending branch takes the lock again for its own short step.
    TavroChannel *main = p->session != nullptr ? tavro_session_get_main_channel(p->session) : nullptr;
    if (main != nullptr && tavro_main_agent_connected(main)) {
        // The length is that of the text without its terminating zero.
        tavro_agent_msg_queue_many(main, 84, notice, static_cast<guint32>(strlen(notice)), NULL);
        tavro_agent_flush_queue(main);
        tavro_usb_log(2, "[usb-redir]send device bind info to vm: %s", notice);
    } else {
        std::lock_guard<std::mutex> hold(p->bind_lock);
        p->pending_binds.emplace_back(notice);
        tavro_usb_log(2, "[usb-redir]add device bind to ch %04x:%04x  %d to pending list", device->vid, device->pid,
                      ch);
    }
}

// Joins the notices that could not be sent, as no agent was connected, into one JSON array. With
// none waiting the text is []. The caller frees it with g_free.
char *tavro_usb_device_ctrl_get_pending_device_bind(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, nullptr);
    ControllerPriv *p = controller_priv(self);
    cJSON *array = cJSON_CreateArray();
    {
        std::lock_guard<std::mutex> hold(p->bind_lock);
        for (const std::string &text : p->pending_binds) {
            // Each notice is stored as text and parsed again, so that the array holds objects and
            // not quoted strings. One that does not parse is left out.
            if (cJSON *item = cJSON_Parse(text.c_str())) {
                cJSON_AddItemToArray(array, item);
            }
        }
    }
    char *text = cJSON_PrintUnformatted(array);
    cJSON_Delete(array);
    char *copy = g_strdup(text);
    cJSON_free(text);
    return copy;
}

// Replaces the stored bindings with the agent's list; it does not merge, so a binding missing from
// the list is forgotten. It is ignored while use_port_lock is 0.
void tavro_usb_device_ctrl_on_agent_device_bind(TavroUsbDeviceController *self, const char *json)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    if (p->use_port_lock.load() == 0) {
        return;
    }
    UsbDeviceBindList list;
    // Parsing comes before the old key file is released, so a malformed message leaves the present
    // bindings untouched. Null text is passed with length 0.
    if (!usb_util_parse_device_binds(json, json != nullptr ? strlen(json) : 0, &list)) {
        tavro_usb_log(3, "[usb-redir]agent device bind error format data %.256s", json != nullptr ? json : "");
        return;
    }
    // Refused items are only logged; the valid ones in the same message are still applied.
    if (list.refused > 0) {
        tavro_usb_log(3, "[usb-redir]agent device bind: %d items refused (field missing or out of range)",
                      list.refused);
    }
    std::lock_guard<std::mutex> hold(p->bind_lock);
    if (p->bind_keyfile != nullptr) {
        g_key_file_unref(p->bind_keyfile);
    }
    p->bind_keyfile = g_key_file_new();
    tavro_usb_log(2, "[usb-redir]new empty key file on %p", (void *)p->bind_keyfile);
    for (const UsbDeviceBind &b : list.binds) {
        tavro_usb_log(1, "[usb-redir]add device %04x:%04x bind to ch %d", b.vid, b.pid, b.ch);
    }
    usb_util_key_file_set_binds(p->bind_keyfile, list.binds);
    // Without a path the new list stays in force in memory and only the saving is skipped.
    if (!bind_path_locked(self, p)) {
        tavro_usb_log(3, "[usb-redir]get key file config path error");
        return;
    }
    save_locked(p);
}
