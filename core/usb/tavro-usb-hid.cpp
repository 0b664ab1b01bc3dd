/* Mice and pen tablets in the USB device controller (tavro-usb-hid.h). */
#include "tavro-usb-hid.h"

#include "tavro-handoff.h"
#include "tavro-main-channel.h"
#include "tavro-session.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usb-kinds-priv.h"
#include "tavro-usbredir-channel.h"

namespace {

// Hands local mice, keyboards and pen tablets to the remote side and takes them back. A grab lock
// or unlock requests a remote mouse mode, emits a signal and starts a session loop timer, whose
// callback connects or disconnects the local input devices. A tablet's arrival uses the same timer
// helpers for a delayed mode request, but emits its signal at once. A USB display's request picks
// one mouse, keeps its identity and connects or disconnects it by ids. Timer ids and mouse
// identity sit in UsbKindsState under mouse_lock.
enum { kMouseModeClient = 2, kMouseModeAlways = 4 };
constexpr int kGrabDelayMs = 500;
constexpr int kTabletDelayMs = 1000;
constexpr int kRetryDelayMs = 1000;

/* Timer data: the controller, held weakly. */
struct TimerJob {
    GWeakRef self;
};

TimerJob *timer_job_new(TavroUsbDeviceController *self)
{
    // The job lives on the heap because GLib requires an initialised GWeakRef to stay at one
    // address until it is cleared, which timer_job_free does.
    auto *job = new TimerJob;
    g_weak_ref_init(&job->self, self);
    return job;
}

void timer_job_free(gpointer data)
{
    auto *job = static_cast<TimerJob *>(data);
    g_weak_ref_clear(&job->self);
    delete job;
}

// Turns the weak reference into a strong one, or returns null when the controller is already gone.
// The caller has to unref the result.
TavroUsbDeviceController *timer_job_controller(gpointer data)
{
    return static_cast<TavroUsbDeviceController *>(g_weak_ref_get(&static_cast<TimerJob *>(data)->self));
}

TavroMainloop *session_loop(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    return p->session != nullptr ? tavro_session_get_mainloop(p->session) : nullptr;
}

/* Starts a one-shot loop timer into *slot (mouse_lock), replacing one that
 * is still pending. The loop calls wait for the loop thread, whose timer
 * callbacks take mouse_lock: it is never held across them. */
void start_timer(TavroUsbDeviceController *self, int UsbKindsState::*slot, int ms, GSourceFunc fn)
{
    TavroMainloop *loop = session_loop(self);
    if (loop == nullptr) {
        tavro_usb_log(3, "[usb-redir]no session loop for the mouse timer");
        return;
    }
    UsbKindsState &k = usb_kinds(self);
    int old;
    {
        // The old id is taken out and the slot emptied in one locked step; the removal follows
        // outside the lock. With unscaled delays, a second grab lock 300 ms after the first moves
        // the redirection from 500 ms to 800 ms instead of running it twice.
        std::lock_guard<std::mutex> hold(k.mouse_lock);
        old = k.*slot;
        k.*slot = -1;
    }
    if (old != -1) {
        tavro_timeout_remove(loop, old);
    }
    const int id = tavro_timeout_add(loop, controller_scaled_ms(ms), 0, fn, timer_job_new(self), timer_job_free);
    std::lock_guard<std::mutex> hold(k.mouse_lock);
    k.*slot = id;
}

void timer_fired(TavroUsbDeviceController *self, int UsbKindsState::*slot)
{
    UsbKindsState &k = usb_kinds(self);
    std::lock_guard<std::mutex> hold(k.mouse_lock);
    k.*slot = -1;
}

void request_mouse_mode(TavroUsbDeviceController *self, int mode)
{
    ControllerPriv *p = controller_priv(self);
    TavroChannel *main = p->session != nullptr ? tavro_session_get_main_channel(p->session) : nullptr;
    if (main == nullptr) {
        tavro_usb_log(3, "[usb-redir]no main channel for mouse mode %d", mode);
        return;
    }
    tavro_main_channel_change_tavro_server_mouse_mode_only(main, mode);
}

// Reads both flags under devices_lock as one consistent pair. A device with both set counts as a
// tablet and stays out of the grab redirection.
bool local_mouse_or_keyboard(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    return device->is_mouse_keyboard != 0 && device->wacom == 0;
}

/* Runs a timer's work on the controller (if it still lives) and forgets
 * the timer. */
gboolean run_timer(gpointer data, int UsbKindsState::*slot, void (*work)(TavroUsbDeviceController *self))
{
    // The strong reference keeps the controller alive during the work. It is dropped last because
    // it may be the final one. FALSE on both paths makes the timer a one-shot.
    TavroUsbDeviceController *self = timer_job_controller(data);
    if (self == nullptr) {
        return FALSE;
    }
    work(self);
    timer_fired(self, slot);
    g_object_unref(self);
    return FALSE;
}

/* Every listed mouse and keyboard that is not a pen tablet. */
template <typename F>
void each_local_input(TavroUsbDeviceController *self, F fn)
{
    // devices_lock is taken per device inside local_mouse_or_keyboard and released before fn runs,
    // so fn may call controller functions that take that lock themselves.
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    for (guint i = 0; i < devices->len; i++) {
        auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
        if (local_mouse_or_keyboard(self, d)) {
            fn(d);
        }
    }
    g_ptr_array_unref(devices);
}

gboolean redirect_mice(gpointer data)
{
    return run_timer(data, &UsbKindsState::redir_mouse_timer, [](TavroUsbDeviceController *self) {
        each_local_input(self, [self](TavroUsbDevice *d) {
            // A device that is not idle is left alone, so repeated grabs do not start a second
            // connection for it.
            if (controller_get_state(self, d) != TAVRO_USB_STATE_IDLE) {
                return;
            }
            tavro_usb_log(2, "[usb-redir] redir_mouse_device: vid=%04x,pid=%04x", d->vid, d->pid);
            /* A channel is reserved first: the connection looks for one. */
            TavroUsbredirChannel *channel = controller_pick_channel(self, d);
            // Finding no channel skips just this device; the loop still tries the next one.
            if (channel == nullptr) {
                tavro_usb_log(3, "[usb-redir]find no channel to redir device %04x:%04x", d->vid, d->pid);
                return;
            }
            controller_start_connection(self, d, channel);
            g_object_unref(channel);
        });
    });
}

// Unlike redirect_mice this makes no idle test: the disconnect is requested for each local mouse
// and keyboard, whatever its state.
gboolean stop_mice(gpointer data)
{
    return run_timer(data, &UsbKindsState::stop_mouse_timer, [](TavroUsbDeviceController *self) {
        each_local_input(self, [self](TavroUsbDevice *d) {
            tavro_usb_log(2, "[usb-redir] stop_redir_mouse_device: vid=%04x,pid=%04x", d->vid, d->pid);
            tavro_usb_device_controller_disconnect_device(self, d);
        });
    });
}

gboolean change_tavro_server_mouse_mode_timeout(gpointer data)
{
    return run_timer(data, &UsbKindsState::wacom_timer,
                     [](TavroUsbDeviceController *self) { request_mouse_mode(self, kMouseModeAlways); });
}

// Holds the mouse's numbers instead of a device pointer, so the job does not depend on the device
// record surviving the wait.
struct RetryJob {
    GWeakRef self;
    int vid, pid, bus, addr;
};

// The result of this second attempt is ignored and the source removes itself, so a failed
// disconnect is retried once and no more.
gboolean disconnect_device_timer_callback_func(gpointer data)
{
    auto *job = static_cast<RetryJob *>(data);
    auto *self = static_cast<TavroUsbDeviceController *>(g_weak_ref_get(&job->self));
    if (self != nullptr) {
        tavro_usb_log(2, "[usb-redir]in disconnect_device_timer_callback_func, try to disconnect device for second "
                         "time");
        tavro_usb_device_controller_disconnet_dev(self, job->vid, job->pid, job->bus, job->addr);
        g_object_unref(self);
    }
    return G_SOURCE_REMOVE;
}

void retry_job_free(gpointer data)
{
    auto *job = static_cast<RetryJob *>(data);
    g_weak_ref_clear(&job->self);
    delete job;
}

} // namespace

// Collects the ids and resets the slots under mouse_lock, then removes the timers without it, for
// the reason given at start_timer. The retry of the display mouse has no slot here; its weak
// reference makes it do nothing once the controller is gone.
void usb_hid_cancel_timers(TavroUsbDeviceController *self)
{
    TavroMainloop *loop = session_loop(self);
    UsbKindsState &k = usb_kinds(self);
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> hold(k.mouse_lock);
        for (int *slot : {&k.wacom_timer, &k.stop_mouse_timer, &k.redir_mouse_timer}) {
            if (*slot != -1) {
                ids.push_back(*slot);
            }
            *slot = -1;
        }
    }
    for (int id : ids) {
        if (loop != nullptr) {
            tavro_timeout_remove(loop, id);
        }
    }
}

// Stores the ids for the next search. A mouse chosen earlier stays in use, since
// change_mouse_redir_type_for_usb_display searches only while mouse_vid is 0.
void tavro_usb_controller_add_redir_mouse_for_usb_screen(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, );
    UsbKindsState &k = usb_kinds(self);
    std::lock_guard<std::mutex> hold(k.mouse_lock);
    k.config_mouse_vid = static_cast<uint32_t>(vid);
    k.config_mouse_pid = static_cast<uint32_t>(pid);
}

// Chooses in two passes: first the device with the configured ids, then, if none is configured or
// listed, the first input device that udev reports as a mouse. When both fail, the stored identity
// stays as it was.
void set_mouse_info_redir_for_usb_display(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    UsbKindsState &k = usb_kinds(self);
    uint32_t config_vid, config_pid;
    {
        std::lock_guard<std::mutex> hold(k.mouse_lock);
        config_vid = k.config_mouse_vid;
        config_pid = k.config_mouse_pid;
    }
    GPtrArray *devices = tavro_usb_device_controller_get_devices(self);
    TavroUsbDevice *chosen = nullptr;
    // Both ids must be nonzero to count. They are kept in 32 bits, so a configured -1 becomes
    // 4294967295, passes this test, equals no 16-bit device id and ends in the fallback search.
    if (config_vid != 0 && config_pid != 0) {
        for (guint i = 0; i < devices->len && chosen == nullptr; i++) {
            auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
            if (d->vid == config_vid && d->pid == config_pid) {
                chosen = d;
            }
        }
        if (chosen != nullptr) {
            tavro_usb_log(2, "[usb-redir]find the device %04x:%04x in TavroUsbDeviceController devices", config_vid,
                          config_pid);
            tavro_usb_log(2, "[usb-redir]With custom config, set redir mouse device %04x:%04x", chosen->vid,
                          chosen->pid);
        } else {
            tavro_usb_log(2, "[usb-redir]in retrieve_device_from_usb_controller_base_vpid, device %04x:%04x not found",
                          config_vid, config_pid);
        }
    } else {
        tavro_usb_log(3, "[usb-redir]custom config redir mouse info error for config_mouse_id is NULL or vid/pid is 0");
    }
    if (chosen == nullptr) {
        for (guint i = 0; i < devices->len && chosen == nullptr; i++) {
            auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
            if (tavro_usb_device_get_isMouseKeyboard(d) && usb_util_udev_is_mouse(d->vid, d->pid)) {
                chosen = d;
                tavro_usb_log(2, "[usb-redir]No custom config, set redir mouse device %04x:%04x", d->vid, d->pid);
            }
        }
        if (chosen == nullptr) {
            tavro_usb_log(3, "[usb-redir]No custom config and Mouse device not found");
        }
    }
    // chosen is borrowed from the list, so its numbers are copied before the list is released.
    // Writing the four under one lock keeps a reader from seeing a mix of two devices.
    if (chosen != nullptr) {
        std::lock_guard<std::mutex> hold(k.mouse_lock);
        k.mouse_vid = chosen->vid;
        k.mouse_pid = chosen->pid;
        k.mouse_bus = static_cast<uint8_t>(chosen->busnum);
        k.mouse_addr = static_cast<uint8_t>(chosen->devaddr);
    }
    g_ptr_array_unref(devices);
}

void change_mouse_redir_type_for_usb_display(TavroUsbDeviceController *self, int mode)
{
    CONTROLLER_CHECK(self, );
    UsbKindsState &k = usb_kinds(self);
    bool chosen;
    {
        std::lock_guard<std::mutex> hold(k.mouse_lock);
        // A nonzero mouse_vid means a mouse was chosen earlier. Keeping that choice makes a later
        // mode 0 name the same device that mode 1 connected.
        chosen = k.mouse_vid != 0;
    }
    if (!chosen) {
        tavro_usb_log(2, "[usb-redir]First run here and try to find a satisfying mouse device info");
        set_mouse_info_redir_for_usb_display(self);
    }
    int vid, pid, bus, addr;
    {
        std::lock_guard<std::mutex> hold(k.mouse_lock);
        vid = k.mouse_vid;
        pid = k.mouse_pid;
        bus = k.mouse_bus;
        addr = k.mouse_addr;
    }
    do_switch_mouse_mode_for_usb_display(self, mode, vid, pid, bus, addr);
}

void do_switch_mouse_mode_for_usb_display(TavroUsbDeviceController *self, int mode, int vid, int pid, int bus,
                                          int addr)
{
    CONTROLLER_CHECK(self, );
    // Zero marks an unset field and one is enough to refuse the request. This also catches the
    // four zeros passed on when the search found no mouse.
    if (vid == 0 || pid == 0 || bus == 0 || addr == 0) {
        tavro_usb_log(3, "[usb-redir]in do_switch_mouse_mode_for_usb_display, mouse info ERROR");
        return;
    }
    if (mode == 1) {
        tavro_usb_log(2, "[usb-redir]in do_switch_mouse_mode_for_usb_display, connect mouse %04x:%04x(%d-%d)", vid,
                      pid, bus, addr);
        if (!tavro_usb_device_controller_connect_dev(self, vid, pid, bus, addr)) {
            tavro_usb_log(3, "[usb-redir]Manual redir mouse device %04x:%04x(%d-%d) failed", vid, pid, bus, addr);
        }
    } else if (mode == 0) {
        tavro_usb_log(2, "[usb-redir]in do_switch_mouse_mode_for_usb_display, disconnet mouse %04x:%04x(%d-%d)", vid,
                      pid, bus, addr);
        if (!tavro_usb_device_controller_disconnet_dev(self, vid, pid, bus, addr)) {
            tavro_usb_log(3, "[usb-redir]Manual disconnet mouse device failed for first time");
            auto *job = new RetryJob{{}, vid, pid, bus, addr};
            g_weak_ref_init(&job->self, self);
            tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, static_cast<guint>(controller_scaled_ms(kRetryDelayMs)),
                                  disconnect_device_timer_callback_func, job, retry_job_free);
        }
    }
}

void tavro_usb_device_controller_mouse_grab_lock(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    request_mouse_mode(self, kMouseModeAlways);
    g_signal_emit(self, controller_signals[SIG_MOUSE_GRAB_LOCK], 0, nullptr);
    tavro_usb_log(2, "[usb-redir] mouse_motion_grab_set_lock TRUE");
    // Lock and unlock use separate slots with equal delays, so their work keeps the order of the
    // calls: with unscaled times, a lock at 0 ms and an unlock at 100 ms redirect at 500 ms and
    // disconnect at 600 ms.
    start_timer(self, &UsbKindsState::redir_mouse_timer, kGrabDelayMs, redirect_mice);
}

void tavro_usb_device_controller_mouse_grab_unlock(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    request_mouse_mode(self, kMouseModeClient);
    g_signal_emit(self, controller_signals[SIG_MOUSE_GRAB_UNLOCK], 0, nullptr);
    tavro_usb_log(2, "[usb-redir] mouse_motion_grab_set_lock FALSE");
    start_timer(self, &UsbKindsState::stop_mouse_timer, kGrabDelayMs, stop_mice);
}

void tavro_usb_controller_wacom_device_added(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, );
    // Another tablet arriving within the delay restarts the wait for the mode request, while the
    // signal goes out for each tablet.
    start_timer(self, &UsbKindsState::wacom_timer, kTabletDelayMs, change_tavro_server_mouse_mode_timeout);
    tavro_usb_log(2, "[usb-redir] wacom device add %04x:%04x.change server to MOUSE_MODE_ALWAYS", device->vid,
                  device->pid);
    g_signal_emit(self, controller_signals[SIG_MOUSE_GRAB_LOCK], 0, nullptr);
}

void tavro_usb_controller_wacom_device_removed(TavroUsbDeviceController *self, TavroUsbDevice *device)
{
    CONTROLLER_CHECK(self, );
    {
        // The lock has a block of its own so that it is released before the signal below runs its
        // handlers, which may call back into the controller.
        std::lock_guard<std::mutex> hold(controller_priv(self)->devices_lock);
        if (device->wacom == 0) {
            return;
        }
    }
    request_mouse_mode(self, kMouseModeClient);
    tavro_usb_log(2, "[usb-redir] wacom device remove %04x:%04x.change server to MOUSE_MODE_CLIENT", device->vid,
                  device->pid);
    g_signal_emit(self, controller_signals[SIG_MOUSE_GRAB_UNLOCK], 0, nullptr);
    tavro_usb_log(2, "[usb-redir] mouse_motion_grab_set_lock FALSE");
}
