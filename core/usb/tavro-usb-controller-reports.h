/* Read-only views of the USB device controller's devices: the device list
 * of the front end and the cloud printer, the diagnosis report the guest
 * agent asks for, and the details record built from a diagnosis entry.
 * Any thread: each view copies what it needs under the controller's
 * locks. */
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tavro-usb-device-controller.h"

struct TavroUsbDeviceListRecord {
    uint16_t vid = 0, pid = 0;
    uint8_t bus = 0, addr = 0;
    std::optional<std::string> device_name;
    int device_type = 0;
    int is_redir = 0;
    int is_allowed_to_redir = 0;
    int status = 0;
    int redirType = 0;
    int initial_type = 0;
    int connection_status = 0;
    gint64 status_time = 0;
    std::optional<std::string> status_detail;
};

/* One entry of a diagnosis category. */
struct TavroUsbStatusItem {
    std::optional<std::string> name;
    uint16_t vid = 0, pid = 0;
    std::optional<std::string> info;
    int redir_type = 0;
    int error_status = 0;
    int timesec = 0;
    std::optional<std::string> detail;
};

/* What the controller's own tables cannot know: the network printers of
 * the printer relay and the cameras of the camera registry (the client
 * fills them; absent lists are reported as such). */
struct TavroUsbDiagnosisSources {
    std::optional<std::vector<TavroUsbStatusItem>> net_printers;
    std::optional<std::vector<TavroUsbStatusItem>> cameras;
};

/* The device list in list order, one record a bus position. */
std::vector<TavroUsbDeviceListRecord> tavro_usb_device_controller_get_all_dev(TavroUsbDeviceController *self);
gboolean tavro_usb_device_controller_check_redirect_strategy(TavroUsbDeviceController *self);
/* The diagnosis report as a tree (NULL for a non-controller) and as a new
 * compact text (g_free). */
cJSON *tavro_usb_device_controller_get_diagnosis_json(TavroUsbDeviceController *self,
                                                      const TavroUsbDiagnosisSources &sources);
char *tavro_usb_device_controller_get_diagnosis(TavroUsbDeviceController *self,
                                                const TavroUsbDiagnosisSources &sources);
cJSON *tavro_usb_status_item_to_json(const TavroUsbStatusItem &item);
/* Puts a printer's status into the controller's printer-redirect table
 * (by its name, replacing an older one); any thread. */
void tavro_usb_device_controller_set_printer_status(TavroUsbDeviceController *self, const TavroUsbStatusItem &item);
const char *usb_device_class_name(int cls);

/* The details record of a diagnosis entry ("client_device_details"). */
struct TavroUsbDeviceDetails {
    int desktopId = 0, userId = 0;
    uint16_t usbVid = 0, usbPid = 0;
    std::optional<std::string> usbClientVersion, usbDeviceType, usbBusinessType, usbDeviceName, usbDriver,
        usbRunningState, usbFailureReason, usbPortInfo, usbRedirType, deviceCode, osName;
    gint64 usbCheckTime = 0;
};
struct TavroUsbDiagnosisEntry {
    const char *dev_name = nullptr;
    const char *dev_status = nullptr;
    const char *dev_details = nullptr;
    const char *dev_method = nullptr;
};
/* Null when no listed device carries the entry's identifiers. The session
 * values (desktop id, user id, device code, OS name) come from the
 * controller's session. */
std::optional<TavroUsbDeviceDetails> tavro_handle_device_info(TavroUsbDeviceController *self,
                                                              const TavroUsbDiagnosisEntry &entry);
