/* Private state of the USB device controller, shared by its sources. The
 * lock of each field is named beside it (see the header's thread notes). */
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-usb-controller-reports.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usbredir-filter.h"

enum {
    SIG_DEVICE_ADDED,
    SIG_DEVICE_REMOVED,
    SIG_AUTO_CONNECT_FAILED,
    SIG_DEVICE_ERROR,
    SIG_CHANGE_TO_MOUSE_SERVER_MODE,
    SIG_MOUSE_GRAB_LOCK,
    SIG_MOUSE_GRAB_UNLOCK,
    SIG_CONNECTION_CHANGED,
    SIG_CP_CONNECTION_CHANGED,
    SIG_USB_CONNECT_ERROR,
    SIG_ENABLE_VIRBUSPORT,
    SIG_PRINTER_USB_TO_NET,
    SIG_NOTIFY_SAMBA_MONITOR,
    SIG_QUERY_DEVICETYPE,
    SIG_STRATEGY_NOTICE,
    SIG_DEVICE_INFO_UPLOAD,
    SIG_CAN_SEND_CAMERA_INFO,
    SIG_PRINTER_REDIR_PLUG,
    SIG_LAST
};
extern guint controller_signals[SIG_LAST];

/* A filter text and its parsed rules. */
struct ParsedFilter {
    std::string text;
    bool has_text = false;
    usbredirfilter_rule *rules = nullptr; /* malloc'ed by the filter parser */
    int count = 0;
    ~ParsedFilter() { free(rules); }
    /* Replaces text and rules; keeps both on a parse error (false). */
    bool set(const char *value, const char *name, bool allow_null);
};

struct DeviceStrings {
    uint16_t vid, pid;
    uint8_t bus, addr;
    std::string name, manufacturer, product;
};

struct ControllerPriv {
    TavroSession *session = nullptr; /* no reference */
    std::unique_ptr<TavroUsbBackend> backend;
    bool hotplug_registered = false;

    /* event_lock: the event thread record and its listener count. */
    std::mutex event_lock;
    GThread *event_thread = nullptr;
    int event_listeners = 0;
    std::atomic<int> event_thread_run{0};

    std::atomic<int> auto_connect{0};
    std::atomic<int> pending_channel_checks{0};
    std::atomic<int> usb_debug_log{0};
    std::atomic<int> use_file_redir{0}, cloud_app_auto_ok{0}, use_storage_manager{0}, use_port_lock{0};
    std::atomic<int> is_manual_disconnect{0};

    /* filter_lock: filters, property texts, strategy, custom config. */
    std::mutex filter_lock;
    ParsedFilter auto_connect_filter, redirect_on_connect;
    std::string extra_device_rule, data_path, product_name;
    TavroUsbStrategyTypes strategy{2, 2, 2, 2};
    std::map<std::string, std::string> custom_config;

    /* devices_lock: devices, device strings, redirect-delay list, the
     * redirect fields of the device records, loop timers of devices. */
    std::mutex devices_lock;
    std::vector<TavroUsbDevice *> devices; /* one reference each */
    std::vector<DeviceStrings> device_strings;
    std::vector<std::pair<int, int>> redirect_delay;
    std::vector<int> delay_timers;
    /* Devices the administrator expects to be plugged in. */
    struct CustomDevice {
        int vid, pid;
        std::string name;
    };
    std::vector<CustomDevice> custom_devices;
    std::atomic<int> custom_checked{0};

    /* channels_lock: channels (no references: a channel removes itself
     * when it goes) and the devices-bind-channel table. */
    std::mutex channels_lock;
    std::vector<TavroUsbredirChannel *> channels;
    std::vector<std::pair<int, std::vector<std::pair<int, int>>>> bind_table;

    /* bind_lock: the binding key file and its pending notices. */
    std::mutex bind_lock;
    GKeyFile *bind_keyfile = nullptr;
    std::string bind_path;
    std::vector<std::string> pending_binds;

    /* printers_lock: the printer-redirect table, device name -> the status
     * the virtual printer copied in (reported by the diagnosis). */
    std::mutex printers_lock;
    std::map<std::string, TavroUsbStatusItem> printer_redir_devices;

    ~ControllerPriv()
    {
        for (TavroUsbDevice *d : devices) {
            tavro_usb_device_unref(d);
        }
        if (bind_keyfile != nullptr) {
            g_key_file_unref(bind_keyfile);
        }
    }
};

struct ControllerPrivHolder {
    ControllerPriv *p;
};

ControllerPriv *controller_priv(TavroUsbDeviceController *self);

#define CONTROLLER_CHECK(self, value)                                                                    \
    G_STMT_START                                                                                         \
    {                                                                                                    \
        if (!TAVRO_IS_USB_DEVICE_CONTROLLER(self)) {                                                     \
            g_warning("%s: assertion 'TAVRO_IS_USB_DEVICE_CONTROLLER(self)' failed", G_STRFUNC);         \
            return value;                                                                                \
        }                                                                                                \
    }                                                                                                    \
    G_STMT_END

/* Shared between the controller's sources. */
/* A delay of the controller's timers under the session's time scale
 * (at least 1 ms). */
guint64 controller_scaled_ms(int ms);
int controller_free_channels(TavroUsbDeviceController *self);
int controller_channel_count(TavroUsbDeviceController *self);
void controller_cancel_timers(TavroUsbDeviceController *self);
void controller_set_type_key(TavroUsbDeviceController *self, TavroUsbDevice *device, const char *type_key,
                             int source);
void controller_set_state(TavroUsbDeviceController *self, TavroUsbDevice *device, unsigned state);
/* The device's connection status under devices_lock (readers of the
 * device list take it too). */
void controller_set_connection_status(TavroUsbDeviceController *self, TavroUsbDevice *device, unsigned status,
                                      const char *detail);
unsigned controller_get_state(TavroUsbDeviceController *self, TavroUsbDevice *device);
void controller_emit_text(TavroUsbDeviceController *self, int signal, unsigned code, const char *text);
void controller_strategy_notice(TavroUsbDeviceController *self);
gboolean channel_allowed_for_device(TavroUsbDeviceController *self, TavroUsbredirChannel *channel,
                                    TavroUsbDevice *device);
void controller_reserve(TavroUsbredirChannel *channel, TavroUsbDevice *device);
void controller_clear_reservation(TavroUsbredirChannel *channel);
/* Picks a channel as the port lock says (a reference, reserved), or NULL. */
TavroUsbredirChannel *controller_pick_channel(TavroUsbDeviceController *self, TavroUsbDevice *device);
/* Connects the device through its picked channel, now or once it is up. */
void controller_start_connection(TavroUsbDeviceController *self, TavroUsbDevice *device,
                                 TavroUsbredirChannel *channel);
void tavro_usb_device_controller_connect_device_async(TavroUsbDeviceController *self, TavroUsbDevice *device);
void usb_controller_handle_device_redir_end(TavroUsbDeviceController *self, TavroUsbDevice *device);
/* Channel id bound to vid:pid in the key file (loaded on first use), -1. */
int controller_bound_channel_from_keyfile(TavroUsbDeviceController *self, int vid, int pid);
gboolean controller_keyfile_has_channel(TavroUsbDeviceController *self, int channel_id);
/* Channel ids of the key file's groups by binding time, oldest first. */
std::vector<int> controller_keyfile_channels_by_age(TavroUsbDeviceController *self);

/* The camera settings of a "camera" device rule's configuration text:
 * capture type 2 (H.264), 3 (MJPEG) or -1, fps (3 when missing) and the
 * width before the "x" of the maximum size (4096 when missing). */
struct CameraRule {
    int capture = -1, fps = 3, width = 4096;
};
CameraRule camera_rule(const char *config);
/* Every usbredir channel has run its on-connect check: cameras may be
 * announced once the agent's version has come too. Session loop. */
void controller_on_connect_end(TavroUsbDeviceController *self);
/* A device left: the agent forgets it as a USB audio device and as a
 * camera. */
void controller_forget_device(TavroUsbDeviceController *self, TavroUsbDevice *device);
/* Tells the agent about a USB audio device (product name and maker from
 * the device strings), or queues the announcement while it is away. */
void handle_usb_audio_device_add(TavroUsbDeviceController *self, TavroUsbDevice *device);

/* The auto-connect filter's verdict for vid:pid is "allow". */
gboolean tavro_get_usb_device_force_redir_from_filter(TavroUsbDeviceController *self, int vid, int pid);
/* The name of the first expected device with vid:pid ("" when none). */
std::string controller_custom_device_name(TavroUsbDeviceController *self, int vid, int pid);
