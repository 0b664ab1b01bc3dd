/* USB disks in the USB device controller: the notice that tells the guest
 * agent on which virtual bus and port a redirected disk appears, the
 * capacity check that redirects small disks as USB devices, the run-time
 * storage strategy switch, and the agent messages that wait for the agent.
 *
 * Threads: the notice runs where a connection completes (session loop);
 * the capacity check blocks its caller (the client context's thread) for
 * the probe, one probe a device at a time; the storage switch comes from
 * the context's thread or its storage timer; the pending list is locked
 * and flushed on the main channel's worker when the agent starts. */
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "tavro-usb-device-controller.h"

/* The capacity check's result, filled for the caller. */
struct TavroUsbCapacityResult {
    int capacity;         /* MB; -2 unknown */
    unsigned redir_type;
    int forced;           /* set to 1 when the small-disk rule applied */
    uint16_t vid, pid;
    uint8_t bus, addr;
};

/* Switches of the virtual bus/port scheme and the disk allow list. */
void tavro_usb_device_controller_set_enable_virbusport(TavroUsbDeviceController *self, int value);
int tavro_usb_device_controller_get_enable_virbusport(TavroUsbDeviceController *self);
void tavro_usb_device_ctrl_set_use_udisk_white_list(TavroUsbDeviceController *self, int value);
/* The server's virtual bus and port of the usbredir channel with this id
 * (nothing when none has it). Any thread. */
void tavro_usb_device_set_redir_info(TavroUsbDeviceController *self, int channel_id, int virt_bus, int virt_port);
int tavro_usb_device_controller_get_vir_bus(TavroUsbredirChannel *channel);
int tavro_usb_device_controller_get_vir_port(TavroUsbredirChannel *channel);
int tavro_usb_device_controller_get_channel_id(TavroUsbredirChannel *channel);
/* The agent's plug notice (agent type 80, JSON {vid, pid, bus, addr,
 * type}): type 102, the guest let the disk go, disconnects it and keeps it
 * local. Only with the disk allow list and the virtual bus/port on. */
void tavro_usb_device_ctrl_device_plug_notify(TavroUsbDeviceController *self, const char *json);
/* The plug notice's numbers vid, pid, bus, addr and type; false when it is
 * not an object holding all five. */
bool usb_plug_notice_parse(const char *json, int fields[5]);
/* Marks every matching device as not to be redirected again. */
void ctrl_set_dev_redir_forbidden(TavroUsbDeviceController *self, int vid, int pid, int bus, int addr);

/* Agent messages waiting for the agent: type 28 is a custom JSON message,
 * other types go raw. The list takes a copy of text. */
void add_usb_device_info_to_pending(TavroUsbDeviceController *self, const char *text, int type);
/* Sends and forgets every pending message (the agent has started). */
void tavro_usb_device_ctrl_send_device_info_pending(TavroUsbDeviceController *self);

/* The first channel whose device has these identifiers (a new
 * reference), or NULL; the port offset of that device (0 when its port
 * number is 4 or none is found, else 4). */
TavroUsbredirChannel *tavro_usb_device_controller_find_channel(TavroUsbDeviceController *self, int vid, int pid,
                                                               int bus, int addr);
int tavro_usb_device_controller_get_vir_port_offset(TavroUsbDeviceController *self, int vid, int pid, int bus,
                                                    int addr);

/* A disk was connected: sends (or queues) agent message 79. */
void handle_mass_storage_device_redir_end(TavroUsbDeviceController *self, TavroUsbDevice *device);
/* Capacity check of the listed device with the ids of device; blocks for
 * the probe. result is left untouched when the device is not listed or
 * its check runs already. */
void tavro_usb_device_manager_get_capacity(TavroUsbDeviceController *self, TavroUsbDevice *device,
                                           TavroUsbCapacityResult *result);
/* Storage strategy switch: 1 connects every listed disk, another value
 * becomes their redirect type and disconnects them. */
void tavro_usb_device_controller_set_storage_redir(TavroUsbDeviceController *self, int value);

/* Drive redirection's hand-over: every listed disk (mass-storage
 * interface) whose vendor and product ids are not among the locally
 * mounted USB disks is connected over USB redirection. Returns how many
 * disks were asked to connect. */
int tavro_usb_device_controller_redir_unmounted_disks(TavroUsbDeviceController *self,
                                                      const std::vector<std::pair<uint16_t, uint16_t>> &mounted);
