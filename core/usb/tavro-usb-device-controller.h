/* TavroUsbDeviceController: the per-session owner of everything USB — the
 * local devices that hot-plug reports, the session's usbredir channels, the
 * redirect policy (strategy, rules, filters, switches), the channel binding
 * file and the signals through which the client context learns what
 * happened.
 *
 * Threads:
 * - Hot-plug intake and removal run on "usb_ev_thread" (for the devices
 *   present at start, on the thread that initialises the controller); the
 *   usbredir hosts' transfer completions run there too.
 * - Channel registration, the delay and on-connect timers, connection
 *   completions and channel-up run on the session's loop thread.
 * - The manual connect/disconnect operations and the switches come from the
 *   client context's command thread.
 * Locks (one a shared array): devices_lock guards `devices`, the
 *   device-strings table and the redirect-delay list; channels_lock guards
 *   `channels`; bind_lock guards the binding key file and its pending
 *   texts; filter_lock guards the two parsed filters and their texts.
 *   No lock is held while a signal is emitted or a channel is called.
 *   A device record's redirect fields are written under devices_lock.
 * Signals: emitted on the thread of the operation that causes them (see
 *   above); handlers that touch another object's state post to its thread. */
#pragma once

#include <gio/gio.h>

#include "tavro-channel.h"
#include "tavro-usb-backend.h"
#include "tavro-usb-device.h"
#include "tavro-usbredir-filter.h"

/* C++ linkage: the client context has operations of the same names that
 * take the context (its USB management) and forward here. */

#define TAVRO_TYPE_USB_DEVICE_CONTROLLER (tavro_usb_device_controller_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroUsbDeviceController, tavro_usb_device_controller, TAVRO, USB_DEVICE_CONTROLLER,
                         GObject)

struct _TavroUsbDeviceControllerClass {
    GObjectClass parent_class;
    void (*device_added)(TavroUsbDeviceController *self, TavroUsbDevice *device);
    void (*device_removed)(TavroUsbDeviceController *self, TavroUsbDevice *device);
    void (*auto_connect_failed)(TavroUsbDeviceController *self, TavroUsbDevice *device, GError *error);
    void (*device_error)(TavroUsbDeviceController *self, TavroUsbDevice *device, GError *error);
};

typedef struct _TavroUsbredirChannel TavroUsbredirChannel;

enum {
    TAVRO_USB_ERROR_CUSTOM_NOT_CONNECTED = 0x43003,
    TAVRO_USB_ERROR_NO_FREE_CHANNEL = 0x43004,
    TAVRO_USB_ERROR_CUSTOM_MISSING = 0x43006,
    TAVRO_USB_ERROR_STRATEGY_CHANGED = 0x43007,
};

/* Redirect states of a device record. */
enum {
    TAVRO_USB_STATE_IDLE = 0,
    TAVRO_USB_STATE_WAITING = 1,
    TAVRO_USB_STATE_REDIRECTED = 2,
    TAVRO_USB_STATE_CONNECTING = 3,
};

/* The session's controller, made (g_initable_new) on the first request and
 * kept until the session goes; NULL when USB support cannot start. */
TavroUsbDeviceController *tavro_usb_device_controller_get(TavroSession *session);
/* The controller if one was made (no reference). */
TavroUsbDeviceController *tavro_usb_device_controller_peek(TavroSession *session);
/* The controller with a reference for the caller, or NULL; any thread
 * (a caller off the session's loop keeps it alive across the close). */
TavroUsbDeviceController *tavro_usb_device_controller_ref(TavroSession *session);
/* The session's close lets its controller go (session loop thread); no
 * controller is made for the session afterwards. */
void tavro_usb_device_controller_release(TavroSession *session);

void tavro_usb_log(int level, const char *format, ...) G_GNUC_PRINTF(2, 3);

/* Expected devices: appended before the check, which runs once and
 * raises "usb-connect-error" (0x43006 + index) for each one missing. */
void tavro_usb_device_controller_set_custom_devices(TavroUsbDeviceController *self, int vid, int pid,
                                                    const char *name);
void tavro_usb_device_controller_check_custom_devices(TavroUsbDeviceController *self);
gboolean tavro_usb_controller_usb_statues_is_checked(TavroUsbDeviceController *self);

/* The names read at intake for the device at bus-addr with vid:pid
 * (g_free each); FALSE and NULLs when it is not listed. Any thread. */
gboolean tavro_usb_device_controller_get_device_strings(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                        int addr, char **name, char **manufacturer, char **product);

/* Event thread. */
void tavro_usb_device_controller_start_event_listening(TavroUsbDeviceController *self);
void tavro_usb_device_controller_stop_event_listening(TavroUsbDeviceController *self);

/* Switches and accessors. */
void tavro_usb_device_controller_set_usb_debug_log(TavroUsbDeviceController *self, int value);
int tavro_usb_device_controller_get_usb_debug_log(TavroUsbDeviceController *self);
void tavro_usb_device_controller_set_use_file_redir(TavroUsbDeviceController *self);
void tavro_usb_device_controller_set_device_auto_ok(TavroUsbDeviceController *self);
void tavro_usb_device_ctrl_set_use_storage_device_manager(TavroUsbDeviceController *self, int value);
void tavro_usb_controller_set_use_usb_port_lock(TavroUsbDeviceController *self, int flag);
int tavro_usb_controller_use_usb_port_lock(TavroUsbDeviceController *self);
gboolean tavro_usb_device_controller_check_redirect_enabled(TavroUsbDeviceController *self);
void manager_set_usbCustomConfig(TavroUsbDeviceController *self, const char *key, const char *value);
const char *manager_get_usbCustomConfig(TavroUsbDeviceController *self, const char *key);
int manager_get_redirType_usbCustomConfig(TavroUsbDeviceController *self, int vid, int pid);

/* Device strategy: the redirect types by class (2 until set). */
typedef struct {
    int printer, scanner, storage, camera;
} TavroUsbStrategyTypes;
void tavro_usb_device_controller_set_strategy_types(TavroUsbDeviceController *self,
                                                    const TavroUsbStrategyTypes *types);

/* Devices: a new array of new references, in list order. */
GPtrArray *tavro_usb_device_controller_get_devices(TavroUsbDeviceController *self);
gboolean tavro_usb_device_controller_is_device_connected(TavroUsbDeviceController *self, TavroUsbDevice *device);

/* Intake (normally driven by hot-plug). */
void tavro_usb_device_controller_add_dev(TavroUsbDeviceController *self, TavroUsbDevice *device);
void tavro_usb_device_controller_remove_dev(TavroUsbDeviceController *self, unsigned bus, unsigned address);

/* Policy. */
void usb_device_controller_apply_device_strategy(TavroUsbDeviceController *self, TavroUsbDevice *device);
void apply_device_rule_config(TavroUsbDeviceController *self, TavroUsbDevice *device);
void tavro_usb_device_controller_can_redirect_device(TavroUsbDeviceController *self, TavroUsbDevice *device,
                                                     gboolean on_connect);
void tavro_usb_controller_set_device_redir_delay(TavroUsbDeviceController *self, int vid, int pid);
const char *usb_redir_type_name(unsigned type);

/* Channels. */
void tavro_usb_device_controller_channel_new(TavroSession *session, TavroChannel *channel,
                                             TavroUsbDeviceController *self);
void tavro_usb_device_controller_remove_channel(TavroUsbDeviceController *self, TavroUsbredirChannel *channel);
/* A new array of new references. */
GPtrArray *tavro_usb_device_controller_get_channels(TavroUsbDeviceController *self);
/* Devices-bind-channel table: channel id reserved for vid:pid. */
void tavro_usb_device_controller_add_devices_bind_channel(TavroUsbDeviceController *self, int channel_id,
                                                          int vid, int pid);
TavroUsbredirChannel *find_available_channel(TavroUsbDeviceController *self, TavroUsbDevice *device);
TavroUsbredirChannel *find_channel_from_config(TavroUsbDeviceController *self, TavroUsbDevice *device);
void tavro_usb_device_controller_connect_channel_device(TavroSession *session, TavroChannel *channel);
void tavro_usb_device_controller_disconnect_device(TavroUsbDeviceController *self, TavroUsbDevice *device);
gboolean tavro_usb_device_controller_connect_dev(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                 int addr);
/* Connects the first device of vid:pid for cloud printing, always through
 * its bound channel (find_channel_from_config, whatever the port lock), so
 * a printer keeps its channel across sessions. 0 already connected, 1
 * connecting, 2 no such device, -1 refused (no channel, a device waiting
 * out its redirect delay, not a controller). */
int tavro_usb_device_controller_cp_connect_dev(TavroUsbDeviceController *self, int vid, int pid);
gboolean tavro_usb_device_controller_disconnet_dev(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                   int addr);

/* Binding file: "<dir>/%u_device_bind.ini". */
char *device_bind_config_path(TavroUsbDeviceController *self);
char *tavro_usb_device_ctrl_get_pending_device_bind(TavroUsbDeviceController *self);
void tavro_usb_device_ctrl_on_agent_device_bind(TavroUsbDeviceController *self, const char *json);

