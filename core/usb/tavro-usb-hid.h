/* Mice and pen tablets in the USB device controller: handing the local
 * mouse to a USB display on the guest agent's request, redirecting every
 * local mouse and keyboard while the remote side holds the pointer grab,
 * and the remote mouse mode while a pen tablet is attached.
 *
 * Threads: the agent's requests and the grab lock and unlock come from the
 * main channel's worker (or the client context's thread); their timers
 * (500 ms grab, 1000 ms tablet) run on the session's loop thread; the
 * second disconnect attempt of the usb-display mouse runs on the default
 * GLib main context. Timers hold the controller weakly. The signals
 * "mouse-motion-grab-lock" and "-unlock" are emitted on the caller's
 * thread of the operation (the session loop for the tablet's lock). */
#pragma once

#include "tavro-usb-device-controller.h"

/* The mouse of a USB display named by the configuration (0, 0: none). */
void tavro_usb_controller_add_redir_mouse_for_usb_screen(TavroUsbDeviceController *self, int vid, int pid);

/* Agent messages 138 (mode 1: redirect) and 139 (mode 0: give back). */
void change_mouse_redir_type_for_usb_display(TavroUsbDeviceController *self, int mode);
void set_mouse_info_redir_for_usb_display(TavroUsbDeviceController *self);
void do_switch_mouse_mode_for_usb_display(TavroUsbDeviceController *self, int mode, int vid, int pid, int bus,
                                          int addr);

void tavro_usb_device_controller_mouse_grab_lock(TavroUsbDeviceController *self);
void tavro_usb_device_controller_mouse_grab_unlock(TavroUsbDeviceController *self);

/* A pen tablet's rule was applied (its wacom flag is set) / a device left
 * (nothing unless it is a pen tablet). */
void tavro_usb_controller_wacom_device_added(TavroUsbDeviceController *self, TavroUsbDevice *device);
void tavro_usb_controller_wacom_device_removed(TavroUsbDeviceController *self, TavroUsbDevice *device);
