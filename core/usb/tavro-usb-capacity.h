/* Capacity of a USB disk: the Bulk-Only Transport of USB mass storage
 * (command block wrapper out, data in, command status wrapper in) with
 * INQUIRY, READ CAPACITY and REQUEST SENSE, spoken on interface 0 of a disk
 * opened with a libusb context of our own, so the controller's event
 * handling is not disturbed.
 *
 * The byte parsers (status wrapper, capacity answers, sense data) take
 * lengths and never read past them; the device's answers are untrusted.
 *
 * Threads: a probe runs on its caller's thread and blocks for its duration
 * (seconds); one probe a device at a time is the caller's rule. The
 * command tag counter is process-wide and atomic. */
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>

#include "tavro-usb-device-layer.h"
#include "tavro-usb-device.h"

/* Command length of an operation code by its group (bits 7 to 5): 6, 10,
 * 10, -, 16, 12, -, -; 0 for the refused groups 3, 6 and 7. */
int usb_util_scsi_command_length(uint8_t opcode);

/* The size in MiB of READ CAPACITY (10) values, in unsigned 32-bit
 * arithmetic (blocks = last address + 1 wraps to 0 for 0xFFFFFFFF). */
uint32_t usb_util_mass_storage_size_mb(uint32_t last_lba, uint32_t block_length);

/* Parsers of device bytes. */
/* 0 good, -2 command failed, -1 wrong length, wrong tag or phase error. */
int usb_util_bot_csw_status(const uint8_t *data, int length, uint32_t expected_tag);
/* Big-endian last address and block length; false when too short. */
bool usb_util_scsi_read_capacity10(const uint8_t *data, int length, uint32_t *last_lba, uint32_t *block_length);
bool usb_util_scsi_read_capacity16(const uint8_t *data, int length, uint64_t *last_lba, uint32_t *block_length);
/* Fixed-format sense (response code 0x70 or 0x71, at least 14 bytes). */
bool usb_util_scsi_sense(const uint8_t *data, int length, uint8_t *key, uint8_t *asc, uint8_t *ascq);

/* Sends a command block wrapper (the next tag goes to *tag). flags 0x80
 * for data in. 0 sent, -1 refused or failed. */
int send_mass_storage_command(UsbDeviceHandle &handle, uint8_t endpoint, uint8_t lun, const uint8_t *cdb,
                              uint8_t flags, int data_length, uint32_t *tag);
/* Reads the status wrapper: 0 good, -2 command failed, -1 otherwise. */
int get_mass_storage_status(UsbDeviceHandle &handle, uint8_t endpoint, uint32_t expected_tag);
/* Asks for and logs the sense data, then reads its status. */
void get_sense(UsbDeviceHandle &handle, uint8_t endpoint_in, uint8_t endpoint_out);
/* GET MAX LUN, INQUIRY, READ CAPACITY: the size in MiB, or -1. */
int usb_util_get_mass_storage_size(UsbDeviceHandle &handle, uint8_t endpoint_in, uint8_t endpoint_out);

/* An open disk for the probe; keep (e.g. our own libusb context) is let go
 * after the handle. */
struct UsbProbeOpen {
    std::shared_ptr<void> keep;
    std::unique_ptr<UsbDeviceHandle> handle;
};
using UsbProbeOpener = std::function<UsbProbeOpen(uint16_t vid, uint16_t pid)>;

/* Opens the disk by vendor and product id, measures it and returns the
 * size in MiB, -1 on failure. The caller stores it in the record. */
int usb_util_probe_mass_storage_capacity(TavroUsbDevice *device);

/* Test seams: how the probe opens a disk (null: our own libusb context)
 * and its settle wait after releasing the interface (1000 ms). */
#ifdef TAVRO_TEST_HOOKS
void usb_util_set_probe_opener_for_testing(UsbProbeOpener opener);
void usb_util_set_probe_settle_ms_for_testing(int ms);
#endif
