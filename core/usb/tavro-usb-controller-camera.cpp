/* USB device controller: cameras as virtual cameras. */
#include "tavro-usb-controller-camera.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "tavro-main-camera.h"
#include "tavro-session-camera.h"
#include "tavro-session.h"
#include "tavro-usb-device.h"
#include "tavro-usb-controller-priv.h"

namespace {

// Decides which cameras the guest sees as virtual cameras and announces them over the main
// channel. Two flags, connect end and agent version, gate the bulk send: whichever event comes
// last triggers it, through controller_on_connect_end or
// tavro_usb_controller_send_all_camera_info. The senders look a camera up in the main channel's
// device list before announcing it and add it there, so a repeated call does not announce it
// twice. Device records and registry entries are copied under their locks first; sends and signals
// follow once those locks are released.
struct CameraConfig {
    int vid, pid, fps, capture_type, width;
};

// Camera state of one controller, created on first use by camera_of and deleted with the GObject
// it is attached to. The mutex guards configs alone; the flags are atomics, so setting or testing
// them needs no lock.
struct ControllerCamera {
    std::mutex lock;
    std::vector<CameraConfig> configs; /* lock */
    std::atomic<int> on_connect_end{0};
    std::atomic<int> agent_version_end{0};
};

const char kCameraKey[] = "tavro-usb-controller-camera";
std::mutex attach_lock;

// attach_lock makes look-up and creation one step. Without it two threads could both see null, and
// the second attach would delete the state the first had already handed out. The pointer belongs
// to the GObject: callers never free it.
ControllerCamera *camera_of(TavroUsbDeviceController *self)
{
    std::lock_guard<std::mutex> g(attach_lock);
    auto *c = static_cast<ControllerCamera *>(g_object_get_data(G_OBJECT(self), kCameraKey));
    if (c == nullptr) {
        c = new ControllerCamera;
        g_object_set_data_full(G_OBJECT(self), kCameraKey, c,
                               [](gpointer p) { delete static_cast<ControllerCamera *>(p); });
    }
    return c;
}

/* The first config of the camera; FALSE when none. */
gboolean find_config(TavroUsbDeviceController *self, int vid, int pid, CameraConfig *out)
{
    ControllerCamera *c = camera_of(self);
    std::lock_guard<std::mutex> g(c->lock);
    for (const CameraConfig &cfg : c->configs) {
        if (cfg.vid == vid && cfg.pid == pid) {
            *out = cfg;
            return TRUE;
        }
    }
    return FALSE;
}

// Value copy of a device record's ids and redirect type, usable after devices_lock is dropped.
struct DeviceIds {
    int vid, pid, bus, addr;
    unsigned redir_type;
};

// Copies instead of exposing the records because callers go on to
// tavro_usb_device_controller_set_device_state, which takes the same non-recursive devices_lock
// and would deadlock if called while it was held.
std::vector<DeviceIds> device_ids(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::vector<DeviceIds> out;
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices)
        out.push_back({(int)tavro_usb_device_get_vid(d), (int)tavro_usb_device_get_pid(d),
                       (int)tavro_usb_device_get_busnum(d), (int)tavro_usb_device_get_devaddr(d), d->redir_type});
    return out;
}

// The strategy can change at run time through tavro_usb_controll_force_use_camera, which writes it
// under the same filter_lock.
int strategy_camera(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->filter_lock);
    return p->strategy.camera;
}

// Null without a session; the senders take a null channel as nobody to tell and stop.
TavroChannel *main_channel_of(TavroUsbDeviceController *self)
{
    TavroSession *session = controller_priv(self)->session;
    return session ? tavro_session_get_main_channel(session) : nullptr;
}

TavroVideoDevice *registry_of(TavroUsbDeviceController *self)
{
    TavroSession *session = controller_priv(self)->session;
    return session ? tavro_session_get_video_device(session) : nullptr;
}

// Collects (vid, pid) pairs under the registry's lock, so the loops over them can send messages
// without holding it. A null registry gives an empty list, which makes those loops do nothing.
std::vector<std::pair<int, int>> registry_ids(TavroVideoDevice *vd)
{
    std::vector<std::pair<int, int>> ids;
    if (vd == nullptr)
        return ids;
    video_device_lock(vd);
    for (GList *l = video_device_get_device_list(vd); l; l = l->next) {
        auto *c = static_cast<TavroCamera *>(l->data);
        ids.emplace_back(c->vid, c->pid);
    }
    video_device_unlock(vd);
    return ids;
}

// Changes each record with these ids, so two identical cameras on different ports both get the new
// type.
void set_redir_type(TavroUsbDeviceController *self, int vid, int pid, unsigned type)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        if ((int)tavro_usb_device_get_vid(d) == vid && (int)tavro_usb_device_get_pid(d) == pid) {
            g_info("[USB] set device %04x:%04x redir type to %d", vid, pid, type);
            d->redir_type = type;
        }
    }
}

// Announces cameras in two passes: first the controller's USB records typed as virtual cameras,
// then, under the virtual-camera strategy, what the video registry holds beyond those. Callers
// test tavro_usb_can_send_camera_info first; it is not tested again here.
void send_all_usb_video_info(TavroUsbDeviceController *self)
{
    TavroChannel *main = main_channel_of(self);
    if (main == nullptr)
        return;
    tavro_usb_log(2, "[usb-redir][camera] tavro usb send all usb video info");
    TavroVideoDevice *vd = registry_of(self);
    video_device_update_devices(vd);
    for (const DeviceIds &d : device_ids(self)) {
        // The list is asked by vid and pid alone, so the second of two identical cameras finds the
        // first one's entry and is only logged.
        if (d.redir_type == TAVRO_USB_REDIR_VIRTUAL_CAMERA && !tavro_main_usb_device_list_contains(main, d.vid, d.pid)) {
            tavro_usb_device_controller_set_device_state(self, d.vid, d.pid, d.bus, d.addr, 2);
            tavro_main_usb_device_list_add(main, d.vid, d.pid, 1);
            tavro_main_send_usb_video_device_info(main, d.vid, d.pid);
        } else {
            g_info("[usb-redir][camera] %04x:%04x redir type %d", d.vid, d.pid, d.redir_type);
        }
    }
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    // Audio handling is offered each device, whatever its redirect type, and comes before the
    // strategy test so that it runs under the other strategies too.
    for (guint i = 0; i < devices->len; i++)
        handle_usb_audio_device_add(self, static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i)));
    g_ptr_array_unref(devices);
    if (strategy_camera(self) != TAVRO_USB_REDIR_VIRTUAL_CAMERA)
        return;
    for (auto &id : registry_ids(vd)) {
        // The strategy is already known to be virtual camera here, so the second test only drops
        // cameras whose USB record carries redirect type 1 or 2.
        if (tavro_main_usb_device_list_contains(main, id.first, id.second) ||
            !is_usb_video_device_use_virtual_camera(self, id.first, id.second))
            continue;
        // Bus 0 and address 0 match by ids alone, since a registry entry gives no USB position.
        tavro_usb_device_controller_set_device_state(self, id.first, id.second, 0, 0, 2);
        g_info("[usb-redir]send non usb video device %04x:%04x", id.first, id.second);
        tavro_main_usb_device_list_add(main, id.first, id.second, 1);
        tavro_main_send_usb_video_device_info(main, id.first, id.second);
    }
}

} // namespace

void tavro_usb_device_controller_set_camera_config(TavroUsbDeviceController *self, int vid, int pid,
                                                   int capture_type, int fps, int width)
{
    CONTROLLER_CHECK(self, );
    ControllerCamera *c = camera_of(self);
    std::lock_guard<std::mutex> g(c->lock);
    // Appends without looking for an older entry, and find_config stops at the first match. If a
    // camera is configured with fps 15 and later with 30, the getters keep answering 15.
    c->configs.push_back({vid, pid, fps, capture_type, width});
}

int tavro_usb_device_controller_get_camera_max_fps(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, -1);
    CameraConfig cfg;
    // The -1 means no setting for this camera, so a caller must test for it before using the
    // number as a rate.
    return find_config(self, vid, pid, &cfg) ? cfg.fps : -1;
}

int tavro_usb_device_controller_get_camera_max_width(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, -1);
    CameraConfig cfg;
    if (!find_config(self, vid, pid, &cfg))
        return -1;
    g_info("[usb-redir][camera] get max width from config, max_width=%d", cfg.width);
    return cfg.width;
}

int tavro_usb_device_controller_get_capture_type(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, -1);
    CameraConfig cfg;
    return find_config(self, vid, pid, &cfg) ? cfg.capture_type : -1;
}

// A device's own redirect type outranks the strategy: virtual camera gives TRUE, 1 or 2 gives
// FALSE. With another type the search goes on to the next record with the same ids, and if none
// decides, or the camera has no USB record, the strategy does.
gboolean is_usb_video_device_use_virtual_camera(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, FALSE);
    for (const DeviceIds &d : device_ids(self)) {
        if (d.vid != vid || d.pid != pid)
            continue;
        if (d.redir_type == TAVRO_USB_REDIR_VIRTUAL_CAMERA)
            return TRUE;
        if (d.redir_type == 1 || d.redir_type == 2)
            return FALSE;
    }
    return strategy_camera(self) == TAVRO_USB_REDIR_VIRTUAL_CAMERA;
}

void tavro_usb_set_on_connect_end(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    camera_of(self)->on_connect_end.store(1);
}

void tavro_usb_set_agent_version_end(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    camera_of(self)->agent_version_end.store(1);
}

gboolean tavro_usb_can_send_camera_info(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, FALSE);
    ControllerCamera *c = camera_of(self);
    return c->on_connect_end.load() && c->agent_version_end.load();
}

gboolean tavro_usb_controller_can_send_camera_info(TavroUsbDeviceController *self)
{
    return tavro_usb_can_send_camera_info(self);
}

void tavro_usb_controller_set_agent_version_end(TavroUsbDeviceController *self)
{
    tavro_usb_set_agent_version_end(self);
}

// Called when the agent version is known, so it sets that flag itself. If connect end has not come
// yet nothing is sent, and controller_on_connect_end does the send later.
void tavro_usb_controller_send_all_camera_info(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    tavro_usb_set_agent_version_end(self);
    if (tavro_usb_can_send_camera_info(self))
        send_all_usb_video_info(self);
    else
        g_info("[camera] send camera info wait for on connect end");
}

// Sends one camera, for instance one plugged in later. It does not test the two readiness flags;
// that is left to the caller.
void tavro_usb_controller_send_camera_info(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, );
    TavroChannel *main = main_channel_of(self);
    if (main == nullptr) {
        g_warning("[camera] send camera device %04x:%04x failed for no main channel", vid, pid);
        return;
    }
    g_info("[camera] usb controller send camera %04x:%04x", vid, pid);
    if (tavro_main_usb_device_list_contains(main, vid, pid) || !is_usb_video_device_use_virtual_camera(self, vid, pid))
        return;
    // The registry is refreshed before the message goes out so that it already covers a camera
    // that has just appeared.
    video_device_update_devices(registry_of(self));
    g_info("[camera] send camera info device %04x:%04x", vid, pid);
    tavro_main_usb_device_list_add(main, vid, pid, 1);
    tavro_main_send_usb_video_device_info(main, vid, pid);
}

// Sets the status of the matching records. Bus and address 0, 0 act as a wildcard: 1, 5 changes
// only the record at that position, while 0, 0 changes each record with the ids.
void tavro_usb_device_controller_set_device_state(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                  int addr, int state)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::vector<TavroUsbDevice *> changed;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            if ((int)tavro_usb_device_get_vid(d) != vid || (int)tavro_usb_device_get_pid(d) != pid)
                continue;
            if (!(bus == 0 && addr == 0) &&
                ((int)tavro_usb_device_get_busnum(d) != bus || (int)tavro_usb_device_get_devaddr(d) != addr))
                continue;
            d->status = (unsigned)state;
            // The reference keeps the record alive between unlocking and the signal, even if it is
            // removed from the list meanwhile.
            changed.push_back(tavro_usb_device_ref(d));
        }
    }
    // Signal handlers run inside g_signal_emit and may call back into the controller, so emission
    // waits until devices_lock is released.
    for (TavroUsbDevice *d : changed) {
        g_info("notify video device status changes!!!!!!!");
        g_signal_emit(self, controller_signals[SIG_CONNECTION_CHANGED], 0, d);
        tavro_usb_device_unref(d);
    }
}

// Switches the strategy to virtual camera and announces the registry's cameras at once, without
// waiting for the readiness flags. The strategy and session settings are changed even when there
// is no main channel yet.
void tavro_usb_controll_force_use_camera(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        p->strategy.camera = TAVRO_USB_REDIR_VIRTUAL_CAMERA;
    }
    if (p->session)
        g_object_set(p->session, "usb-video-framerate", 3, "usb-video-compression-type", "h264",
                     "usb-video-max-width", 1920, NULL);
    // The values are literals repeated from the g_object_set call above, so change both together.
    g_info("[USB] update camera strategy compression-type %s framerate %d max-width %d", "h264", 3, 1920);
    TavroChannel *main = main_channel_of(self);
    TavroVideoDevice *vd = registry_of(self);
    video_device_update_devices(vd);
    if (main == nullptr)
        return;
    for (auto &id : registry_ids(vd)) {
        if (tavro_main_usb_device_list_contains(main, id.first, id.second))
            continue;
        g_info("[usb][camera] force send video device %04x:%04x", id.first, id.second);
        tavro_main_usb_device_list_add(main, id.first, id.second, 1);
        tavro_main_send_usb_video_device_info(main, id.first, id.second);
        // A record still typed 1 or 2 would make is_usb_video_device_use_virtual_camera answer
        // FALSE despite the new strategy.
        set_redir_type(self, id.first, id.second, TAVRO_USB_REDIR_VIRTUAL_CAMERA);
    }
}

// Withdraws a camera the guest was told about. A forced redirect of another type is left alone,
// and so is a camera missing from the list, as the guest never heard of it. Taking it off the list
// lets it be announced again when plugged back in.
void tavro_usb_controller_camera_removed(TavroUsbDeviceController *self, int vid, int pid, int redir_type,
                                         gboolean forced_redirect)
{
    CONTROLLER_CHECK(self, );
    if (forced_redirect && redir_type != TAVRO_USB_REDIR_VIRTUAL_CAMERA)
        return;
    TavroChannel *main = main_channel_of(self);
    if (main == nullptr || !tavro_main_usb_device_list_contains(main, vid, pid))
        return;
    tavro_main_usb_device_list_remove(main, vid, pid);
    tavro_main_send_usb_video_device_remove(main, vid, pid);
    g_message("[usb-redir][camera] removed usb video device %04x:%04x", vid, pid);
}

// Sets the flag before testing both, so that a version message arriving around the same time finds
// it. With screen sharing role 2 the cameras are not sent here; a signal tells the listeners that
// sending is now possible.
void controller_on_connect_end(TavroUsbDeviceController *self)
{
    tavro_usb_set_on_connect_end(self);
    g_signal_emit(self, controller_signals[SIG_CONNECTION_CHANGED], 0, nullptr);
    g_signal_emit(self, controller_signals[SIG_DEVICE_INFO_UPLOAD], 0, nullptr);
    TavroSession *session = controller_priv(self)->session;
    if (!tavro_usb_can_send_camera_info(self)) {
        g_info("[camera] send camera info wait for agent version message");
    } else if (session != nullptr && tavro_session_get_screen_sharing_role(session) == 2) {
        g_info("[camear] notify can send camera info on connect end");
        g_signal_emit(self, controller_signals[SIG_CAN_SEND_CAMERA_INFO], 0, nullptr);
    } else {
        g_info("[camera] send camera info when on connect end");
        send_all_usb_video_info(self);
    }
}
