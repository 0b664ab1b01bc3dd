/* The USB device controller's side of cameras: which cameras are offered as
 * virtual cameras (redirect type 4), when the guest agent is told about
 * them, forcing the virtual-camera strategy, and the per-camera capture
 * settings the camera encoder asks for.
 *
 * Threads: the camera settings have their own lock; the two flags are
 * atomic; device records are read under the controller's devices lock.
 * The senders call the main channel, which guards its own lists. */
#pragma once

#include <glib.h>

#include "tavro-usb-device-controller.h"

G_BEGIN_DECLS

void tavro_usb_device_controller_set_camera_config(TavroUsbDeviceController *self, int vid, int pid,
                                                   int capture_type, int fps, int width);
int tavro_usb_device_controller_get_camera_max_fps(TavroUsbDeviceController *self, int vid, int pid);
int tavro_usb_device_controller_get_camera_max_width(TavroUsbDeviceController *self, int vid, int pid);
int tavro_usb_device_controller_get_capture_type(TavroUsbDeviceController *self, int vid, int pid);
gboolean is_usb_video_device_use_virtual_camera(TavroUsbDeviceController *self, int vid, int pid);
void tavro_usb_set_on_connect_end(TavroUsbDeviceController *self);
void tavro_usb_set_agent_version_end(TavroUsbDeviceController *self);
gboolean tavro_usb_can_send_camera_info(TavroUsbDeviceController *self);
gboolean tavro_usb_controller_can_send_camera_info(TavroUsbDeviceController *self);
void tavro_usb_controller_set_agent_version_end(TavroUsbDeviceController *self);
void tavro_usb_controller_send_all_camera_info(TavroUsbDeviceController *self);
void tavro_usb_controller_send_camera_info(TavroUsbDeviceController *self, int vid, int pid);
void tavro_usb_device_controller_set_device_state(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                  int addr, int state);
void tavro_usb_controll_force_use_camera(TavroUsbDeviceController *self);
/* The camera part of a device removal. */
void tavro_usb_controller_camera_removed(TavroUsbDeviceController *self, int vid, int pid, int redir_type,
                                         gboolean forced_redirect);

G_END_DECLS
