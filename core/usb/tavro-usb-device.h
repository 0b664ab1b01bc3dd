/* TavroUsbDevice: the record of one local USB device as the controller sees
 * it (bus position, identity, redirect type and state, last connection
 * status), and the small USB utilities around it: names from sysfs or the
 * usb.ids database, a one-line description, class checks, mouse/keyboard
 * detection, the printer device ID and the device-to-channel binding file.
 *
 * Threads: the reference count is atomic, so records may be shared by the
 * hot-plug thread, channel workers and signal handlers; the remaining
 * fields are written by the controller on its thread. The usb.ids cache is
 * loaded and read under one process-wide mutex. */
#pragma once

#include <glib-object.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tavro-usb-device-layer.h"

enum TavroUsbRedirType {
    TAVRO_USB_REDIR_NONE = 0,
    TAVRO_USB_REDIR_BUS = 1,
    TAVRO_USB_REDIR_NO = 2,
    TAVRO_USB_REDIR_PRINTER = 3,
    TAVRO_USB_REDIR_VIRTUAL_CAMERA = 4,
    TAVRO_USB_REDIR_FILE = 5,
    TAVRO_USB_REDIR_CLOUD_PRINTER = 6,
    TAVRO_USB_REDIR_USB_TO_NET_PRINTER = 7,
};

/* "usb_bus_redir" ... "usb_to_net_printer", "unknown" for other codes. */
const char *tavro_usb_redir_type_name(unsigned type);

struct TavroUsbDevice {
    unsigned busnum;
    unsigned devaddr;
    uint16_t vid;
    uint16_t pid;
    unsigned isochronous;
    libusb_device *device; /* one libusb reference, or null for other sources */
    gint ref_count;
    unsigned status; /* 0 idle, 1 waiting, 3 connecting, 2 redirected */
    unsigned is_mouse_keyboard;
    unsigned wacom;
    unsigned force_redir;
    char *device_key;
    char *type_key;
    int type_key_source;
    char *rule_config;
    unsigned redir_type;
    unsigned port_number;
    unsigned not_allowed;
    int redir_delay;
    int capacity;
    int below_threshold;
    unsigned capacity_check_running;
    uint16_t diag_vid;
    uint16_t diag_pid;
    unsigned creation_redir_type;
    unsigned connection_status;
    gint64 status_time;
    char *status_detail;
    std::shared_ptr<UsbDeviceInfo> info; /* descriptor source */
};

GType tavro_usb_device_get_type(void);
#define TAVRO_TYPE_USB_DEVICE (tavro_usb_device_get_type())

TavroUsbDevice *tavro_usb_device_new(libusb_device *device);
/* A record over any descriptor source (scripted devices in tests). */
TavroUsbDevice *tavro_usb_device_new_from_info(std::shared_ptr<UsbDeviceInfo> info);
TavroUsbDevice *tavro_usb_device_ref(TavroUsbDevice *device);
void tavro_usb_device_unref(TavroUsbDevice *device);

unsigned tavro_usb_device_get_status(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_busnum(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_devaddr(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_vid(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_pid(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_isMouseKeyboard(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_forceRedir(const TavroUsbDevice *device);
unsigned tavro_usb_device_is_isochronous(const TavroUsbDevice *device);
unsigned tavro_usb_device_get_redir_type(const TavroUsbDevice *device);
void tavro_usb_device_set_connection_status(TavroUsbDevice *device, unsigned status, const char *detail);
libusb_device *tavro_usb_device_get_libusb_device(const TavroUsbDevice *device);
gboolean tavro_usb_device_is_redirected(const TavroUsbDevice *device);
/* format: NULL for "%s %s %s at %d-%d" (manufacturer, product, ids, bus,
 * address). Returns a new string. */
char *tavro_usb_device_get_description(TavroUsbDevice *device, const char *format);

/* Device-name record: three owned texts. */
struct TavroUsbDeviceNames {
    char *manufacturer;
    char *product;
    char *name;
};
void tavro_usb_device_names_free(TavroUsbDeviceNames *names);

/* Manufacturer and product texts, never null (g_free). */
void usb_util_get_device_strings(int bus, int address, int vendor_id, int product_id, char **manufacturer,
                                 char **product);
int usb_util_get_device_descriptor(UsbDeviceInfo &info, libusb_device_descriptor *desc);
int usb_util_get_libdev_vid_pid(UsbDeviceInfo &info, uint16_t *vid, uint16_t *pid);
const char *usb_util_error_text(int code);
gboolean checkClassType(UsbDeviceInfo &info, int cls);
gboolean checkInputDeviceProtocol(UsbDeviceInfo &info, int protocol);
int usb_util_get_device_class(UsbDeviceInfo &info);
const char *usb_util_get_device_class_name(UsbDeviceInfo &info);
int check_Mouse_Keyboard(uint16_t vid, uint16_t pid, UsbDeviceInfo &info);
TavroUsbDeviceNames *usb_util_get_device_names(UsbDeviceInfo &info, int bus, int address);
/* Printer device ID: the names of a device ID text, or null. */
TavroUsbDeviceNames *usb_util_parse_printer_device_id(const char *text);
int usb_util_printer_device_id_length(UsbDeviceInfo &info, UsbDeviceHandle &handle, char *buffer);
TavroUsbDeviceNames *usb_util_get_printer_info(UsbDeviceInfo &info, UsbDeviceHandle &handle, gboolean is_printer);
char *usb_util_json_get_string(const char *json, const char *key);
int usb_util_json_get_int(const char *json, const char *key);
gboolean usb_util_udev_is_mouse(uint16_t vid, uint16_t pid);
gboolean tavro_usb_util_check_os_device_type(uint16_t vid, uint16_t pid);

/* usb.ids lookups (the cache loads on first use). */
const char *usb_util_ids_vendor_name(uint16_t vid);
const char *usb_util_ids_product_name(uint16_t vid, uint16_t pid);
/* Directories searched for hwdata/usb.ids (null: the system data
 * directories); forgets a loaded cache. */
void usb_util_ids_set_data_dirs(const char *const *dirs);

/* Binding key file. */
int usb_util_load_key_file(GKeyFile *key_file, const char *path);
gboolean usb_util_save_key_file(GKeyFile *key_file, const char *path);
gboolean usb_util_key_file_has_device(GKeyFile *key_file, int vid, int pid);
void usb_util_key_file_bind_device(GKeyFile *key_file, int vid, int pid, int channel_id, const char *time);
gboolean usb_util_key_file_has_channel(GKeyFile *key_file, int channel_id);
int usb_util_key_file_find_channel(GKeyFile *key_file, int vid, int pid);

/* The guest agent's device-bind list: a JSON array of {"vid", "pid", "ch",
 * "time"} read from its last item to its first. An item whose vid:pid is
 * bound already is skipped (so the later of two items of a device wins);
 * an item that names a channel bound to another device takes the channel
 * from it. Items with a field missing or out of range (ids of 16 bits,
 * channel ids of 8, a time text up to kMaxDeviceBindTimeText bytes) are
 * refused and counted. One pass over the list: the result is the bindings
 * that stand at the end, in the order their channel groups were first
 * made, at most one per channel id. */
constexpr int kMaxDeviceBindChannel = 255;
constexpr size_t kMaxDeviceBindTimeText = 64;
struct UsbDeviceBind {
    int vid, pid, ch;
    std::string time;
};
struct UsbDeviceBindList {
    std::vector<UsbDeviceBind> binds;
    int refused = 0;
};
/* False when the text is not a JSON array. */
bool usb_util_parse_device_binds(const char *json, size_t len, UsbDeviceBindList *out);
/* Writes the bindings as the key file's channel groups. */
void usb_util_key_file_set_binds(GKeyFile *key_file, const std::vector<UsbDeviceBind> &binds);
