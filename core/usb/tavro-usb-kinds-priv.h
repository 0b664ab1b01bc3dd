/* Per-controller state of the special device kinds (mass storage, mice and
 * pen tablets, USB printers turned network printers), kept beside the
 * controller's private data and shared by their sources. The lock of each
 * field is named beside it. */
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-usb-device-controller.h"

struct UsbPendingInfo {
    std::string text;
    int type; /* 28: custom JSON message; other: raw agent message type */
};

struct UsbKindsState {
    std::atomic<int> enable_vir_bus_port{0};
    std::atomic<int> use_udisk_white_list{0};

    /* pending_lock: agent messages waiting for the guest agent. */
    std::mutex pending_lock;
    std::vector<UsbPendingInfo> pending;

    /* mouse_lock: the usb-display mouse, the configured mouse id and the
     * loop timers (ids on the session loop, -1 none). */
    std::mutex mouse_lock;
    uint16_t mouse_vid = 0, mouse_pid = 0;
    uint8_t mouse_bus = 0, mouse_addr = 0;
    uint32_t config_mouse_vid = 0, config_mouse_pid = 0;
    int wacom_timer = -1, stop_mouse_timer = -1, redir_mouse_timer = -1;

    /* usb2net_lock serialises conversions; jobs_lock guards jobs (the
     * conversion and cancel threads, joined at dispose). */
    std::mutex usb2net_lock;
    std::mutex jobs_lock;
    std::vector<GThread *> jobs;
};

/* The state of a controller, made on first use; freed with the controller. */
UsbKindsState &usb_kinds(TavroUsbDeviceController *self);
/* Dispose: removes the loop timers and joins the printer threads. */
void usb_kinds_dispose(TavroUsbDeviceController *self);
/* Removes the mouse and tablet timers (dispose). */
void usb_hid_cancel_timers(TavroUsbDeviceController *self);
