/* USB redirection on the client context: the context's USB state, the
 * front end's USB commands, the handlers of the USB device controller's
 * signals, the device strategy with the two auto-connect filters, the
 * custom configuration keys of USB and cameras, the storage time windows
 * and the device-information file.
 *
 * Threads:
 * - "run" (JS thread) makes the state and the strategy
 *   (tavro_usb_connect_setup), before the session thread starts; the
 *   commands run on the JS thread.
 * - The controller's signals arrive on the thread that emits them
 *   ("usb_ev_thread", the session loop, or the JS thread for manual
 *   connects); each handler first takes a reference on a still-live context
 *   and drops out quietly otherwise.
 * - The device-list check and the storage timer run on the GLib default
 *   main context ("tavro_main"); the upload check on its own short thread.
 * - TavroUsbRedirContext is guarded by its own lock. The strategy is made
 *   during "run" (context->device_strategy, read and written atomically by
 *   this code, as hot-plug handlers may run meanwhile) and read afterwards;
 *   storage_strategy, mouse_redir_on_display and lenovo_mouse_flag change
 *   later and are atomic.
 * - tavro_usb_redir_context_free and tavro_usb_strategy_free run when the
 *   context is released (no other thread reaches it then). */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavro-device-rule-service.h"
#include "tavro-types.h"
#include "tavro-usb-storage-time.h"

typedef struct _TavroUsbDeviceController TavroUsbDeviceController;
struct TavroUsbDevice;

struct TavroNetPrinterEntry {
    std::string ip, port, friendly_name, printer_tag, remark;
};

/* The device strategy of a context (context->device_strategy), replaced at
 * each "run". Redirect types as the USB device records use them. */
struct TavroDeviceStrategy {
    int printer_strategy = 1; /* 1, 2, 3 or 6 */
    int scanner_strategy = 1; /* 1 or 2 */
    std::atomic<int> storage_strategy{1}; /* 1 or 2; the storage timer moves it */
    int camera_strategy = 4; /* 1, 2 or 4 */
    std::string camera_encode = "h264";
    int camera_framerate = 3;
    int camera_transfer = 0;
    int iso_compress = 0;
    int camera_max_width = 4096;
    int device_rule_transfer = 1;
    int sync_default_printer = 0, printer_data_compression = 0;
    int default_printer_search = 0, printer_ipport = 0, add_watermark = 0, enable_auth = 0;
    int enable_usb_share = 0, enable_accept_usb_share = 0, enable_net_share = 0, enable_accept_net_share = 0;
    std::vector<TavroNetPrinterEntry> network_printers;
    std::atomic<int> mouse_redir_on_display{0};
    /* A side-key mouse is redirected: its buttons 6 and 7 stay local. */
    std::atomic<int> lenovo_mouse_flag{0};
};

/* The context's USB state (one a context). All fields: lock. */
struct TavroUsbRedirContext {
    std::mutex lock;
    std::vector<std::pair<int, int>> check_list; /* vid, pid */
    int check_delay = 0;                         /* seconds; 0 off */
    guint check_timer = 0;
    int printer_polling = 0;
    std::vector<std::string> pending_details;
    int auto_redirect = 0;
    int sidekey_vid = 0, sidekey_pid = 0; /* "disable-mouse-sidekeys" */
    int usb_debug = 0;
    int force_use_camera = 0;
    std::string data_path; /* "tavroDataPath", kept for later runs */
    TavroStorageClock storage;
    guint storage_timer = 0;
    GThread *upload_thread = nullptr;
    TavroContext *owner = nullptr; /* no reference: the state goes with it */
};

/* ---- connect and teardown ---------------------------------------------- */

/* The USB steps of "run", in their order: the manager, the storage clock,
 * the strategy, the filters, the custom keys, the custom devices and the
 * disk allow list. */
void tavro_usb_connect_setup(TavroContext *context, cJSON *run);
/* The USB steps of connect-done: custom-device check and upload check. */
void tavro_usb_connect_done(TavroContext *context);

gboolean tavro_usbredir_manager_init(TavroContext *context);
void tavro_usb_redir_context_free(TavroContext *context);
void tavro_usb_strategy_free(TavroContext *context);
/* The context's USB state, made on first use; NULL for NULL. */
TavroUsbRedirContext *tavro_usb_redir_context(TavroContext *context);
/* The session's controller with a reference, or NULL. */
TavroUsbDeviceController *tavro_usb_context_controller(TavroContext *context);

/* ---- commands --------------------------------------------------------- */

void tavro_auto_usbredir(TavroContext *context, int enabled);
void tavro_usbredir_device_change(TavroContext *context);
int tavro_usbredir_connect_device(TavroContext *context, const char *vid, const char *pid, int bus, int address);
int tavro_usbredir_disconnect_device(TavroContext *context, const char *vid, const char *pid, int bus,
                                     int address);
int tavro_usbredir_connect_device_by_id(TavroContext *context, const char *vid, const char *pid);
int tavro_usbredir_connect_shared_device(TavroContext *context, const char *vid, const char *pid, int bus,
                                         int address);
int tavro_usbredir_disconnect_shared_device(TavroContext *context, const char *vid, const char *pid, int bus,
                                            int address);
void tavro_usbredir_get_all_devices(TavroContext *context, cJSON *object);
void tavro_usbredir_connect_exterior_screens(TavroContext *context, cJSON *array);
/* Sends the pending USB device details with the hourly usage report. */
void tavro_usbredir_send_device_details(TavroContext *context);
/* The guest's diagnosis result of one device (agent custom type 151):
 * its details record joins the pending list when a listed device carries
 * the entry's ids. The texts are the caller's. */
void tavro_usbredir_add_device_details(TavroContext *context, const char *dev_name, const char *dev_status,
                                       const char *dev_details, const char *dev_method);
void tavro_device_message_upload_init(TavroContext *context);

/* ---- strategy, filters, custom keys ------------------------------------ */

void tavro_usbredir_device_strategy_init(TavroContext *context, cJSON *run);
/* Parses a "usbRedirectNew" text into a default-filled strategy; the
 * "time_strategy" array, when there is one, is left in *time_strategy
 * (a new tree the caller deletes). */
void tavro_usb_strategy_parse(TavroDeviceStrategy *strategy, const char *text, cJSON **time_strategy);
void tavro_usbredir_apply_usb_rule(TavroContext *context, const char *filter);
/* The two filter strings for a server filter text, the strategy, the
 * storage window flag and file redirection (pure). */
void tavro_usb_build_filters(const char *server_filter, const TavroDeviceStrategy *strategy, int window_flag,
                             gboolean file_redirect, std::string *auto_connect, std::string *on_connect);
void tavro_usbredir_set_custom_device(TavroContext *context, cJSON *run);
void tavro_usbredir_start_check_custom_device(TavroContext *context);
void tavro_usbredir_parse_udisk_redir_strategy(TavroContext *context, cJSON *run);
void tavro_usbredir_apply_custom_config(TavroContext *context);
void tavro_usbredir_force_use_camera(TavroContext *context, const char *value);
void tavro_send_mouse_redir_config_to_agent(TavroContext *context);
void tavro_usb_controller_set_use_usb_port_lock(TavroContext *context, int on);
/* The controller's diagnosis report (JSON text, g_free) or NULL. */
char *tavro_usb_device_controller_get_diagnosis(TavroContext *context);
/* The guest agent's mouse requests (tavro-usb-kinds-glue.cpp): the
 * mouse of a USB display (agent messages 138/139) and game mode's grab. */
void change_mouse_redir_type_for_usb_display(TavroContext *context, int on);
void tavro_usb_mouse_grab_lock(TavroContext *context, int on);
/* The front end's mouse mode (0 to 2; 2 locks the grab of a redirected
 * mouse, the game mode) and the game mode alone. */
void tavro_set_mouse_mode(TavroContext *context, int mode);
void tavro_set_fpg_game_mode(TavroContext *context, int on);
/* Adds the USB manager's rows to the guest router of a new context. */
void tavro_usb_routes_register(TavroContext *context);

/* ---- storage time strategy --------------------------------------------- */

void tavro_storage_manager_set_now(TavroContext *context, gint64 server_ms);
void tavro_storage_manager_parse_time_strategy(TavroContext *context, cJSON *array);
void tavro_storage_manager_enable(TavroContext *context, int on);
/* One minute tick of the storage clock (the 60-second timer's work). */
void tavro_storage_manager_tick(TavroContext *context);

/* ---- neighbours -------------------------------------------------------- */
/* The controller's storage, camera and printer handling, as the context's
 * strategy calls it. */
/* Storage switch: the controller's storage redirect type (connects or
 * disconnects redirected disks). */
void tavro_usb_ctx_set_storage_redir(TavroUsbDeviceController *controller, int type);
/* Forces the virtual camera on the controller. */
void tavro_usb_ctx_force_use_camera(TavroUsbDeviceController *controller);
/* Starts turning a USB printer into a network printer. */
void tavro_usb_ctx_start_printer_usb2net(TavroUsbDeviceController *controller, int vid, int pid);
