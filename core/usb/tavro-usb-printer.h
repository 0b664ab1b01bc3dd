/* USB printers turned network printers: a printer whose redirect type is 7
 * ("usb_to_net_printer") stays local and the outside script
 * "printerusb2net.sh" configures it as a network printer, reporting each
 * step to the user through the controller's "printer-usb-to-net" signal.
 *
 * The script is run from the absolute path in the setting
 * "printerusb2net-script" (default kTavroUsb2netScript), never through a
 * shell or PATH, its arguments one argv element each. udevadm is run the
 * same way from "udevadm-program" (default "/usr/bin/udevadm"). A running
 * script is found by scanning the command lines in /proc for its file name.
 *
 * Threads: each conversion runs on its own thread
 * "tavro_usb_controller_start_printer_usb2net_thread", each cancel on
 * "usb_to_net_printer_cancel_thread"; conversions of one controller run
 * one after another (usb2net mutex); "printer-usb-to-net" is emitted on
 * those threads. The threads are joined at the controller's dispose (or by
 * tavro_usb_controller_join_printer_jobs). The usb2net directory is
 * process-wide, set once under a lock. */
#pragma once

#include <stdint.h>

#include <string>

#include "tavro-usb-device-controller.h"

#define kTavroUsb2netScript "/usr/local/bin/printerusb2net.sh"

void tavro_usb_controller_start_printer_usb2net(TavroUsbDeviceController *self, int vid, int pid);
void tavro_usb_controller_stop_printer_usb2net(TavroUsbDeviceController *self);
/* Joins every conversion and cancel thread started so far. */
void tavro_usb_controller_join_printer_jobs(TavroUsbDeviceController *self);

void notify_printer_usb2net_status(TavroUsbDeviceController *self, const char *text);
gboolean printer_usb2net_init(const char *product_name);
/* 0 undetermined, 1 never configured, 2 configured on the same port,
 * 3 configured but the port changed. */
int printer_usb2net_check_config_status(uint16_t vid, uint16_t pid);
gboolean printer_usb2net_start(uint16_t vid, uint16_t pid, const char *device_id, int *error_code);
gboolean printer_usb2net_stop(int *error_code);
/* The user text of a script error code (-1: killed or not run). */
std::string printer_usb2net_error_text(int code);

/* Parsers of what the script and udevadm write. */
/* "lp" + the first whitespace-delimited word of a port record; "" when
 * there is none. */
std::string printer_usb2net_port_of_record(const std::string &text);
/* Whether udevadm's output names both ids (four lowercase hex digits). */
bool printer_usb2net_output_matches(const std::string &output, uint16_t vid, uint16_t pid);
/* Whether a process command line (NUL-separated arguments) names the
 * script (its file name, "printerusb2net.sh" by default). */
bool printer_usb2net_cmdline_is_script(const std::string &cmdline, const std::string &script_name);

#ifdef TAVRO_TEST_HOOKS
/* Test seams: the usb2net directory is set to dir (NULL: forgotten, made
 * again on next use); the root check answers as given (-1: the real
 * effective user id). */
void printer_usb2net_set_dir_for_testing(const char *dir);
void printer_usb2net_set_root_for_testing(int is_root);
#endif
