/* USB disk capacity over the Bulk-Only Transport (see tavro-usb-capacity.h). */
#include "tavro-usb-capacity.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include <glib.h>

#include "tavro-usb-sysfs.h"
#include "tavro-wire.h"

namespace {

// Measures a USB disk in units of 2^20 bytes by sending it SCSI commands over two endpoints of
// interface 0. The probe opens and resets the device, claims the interface, asks for the capacity
// and gives the interface back. A command is an exchange in fixed order: command block out, data
// in, status in, with a tag from g_tag tying the status to its command. A size of -1 means
// unknown, while a status of -2 means the command failed and leads to a sense request.
constexpr int kCbwLength = 31;
constexpr int kCswLength = 13;
constexpr int kTries = 5;
constexpr unsigned kCommandTimeoutMs = 5000;
constexpr unsigned kReadTimeoutMs = 1000;

constexpr int kProbeSettleMs = 1000;

std::atomic<uint32_t> g_tag{1};
#ifdef TAVRO_TEST_HOOKS
std::atomic<int> g_settle_ms{kProbeSettleMs};

std::mutex g_opener_lock;
UsbProbeOpener g_opener; /* g_opener_lock */
#endif

// Uses a libusb context of its own, which travels with the handle in keep because a handle is
// unusable once its context is gone. On failure the result has no handle, which the probe tests
// for.
UsbProbeOpen open_with_own_context(uint16_t vid, uint16_t pid)
{
    UsbProbeOpen open;
    auto ctx = std::make_shared<LibusbContext>();
    if (!ctx->ok()) {
        return open;
    }
    libusb_device_handle *handle = libusb_open_device_with_vid_pid(ctx->raw(), vid, pid);
    if (handle == nullptr) {
        return open;
    }
    open.keep = ctx;
    open.handle = tavro_usb_wrap_libusb_handle(handle);
    return open;
}

/* A bulk transfer retried after clearing a halt, at most kTries times. */
int bulk_with_halt_clearing(UsbDeviceHandle &handle, uint8_t endpoint, uint8_t *data, int length, int *transferred,
                            unsigned timeout_ms)
{
    // Starting at the stall code lets the loop run a first time. After that only another stall
    // repeats it; a success or a time-out returns at once, and a fifth stall is returned as the
    // error.
    int rc = LIBUSB_ERROR_PIPE;
    for (int i = 0; i < kTries && rc == LIBUSB_ERROR_PIPE; i++) {
        *transferred = 0;
        rc = handle.bulk_transfer(endpoint, data, length, transferred, timeout_ms);
        if (rc == LIBUSB_ERROR_PIPE) {
            handle.clear_halt(endpoint);
        }
    }
    return rc;
}

/* Sends a command and reads its data in; the tag goes to *tag. -1 when
 * either fails (the data-read failure is printed to standard error). */
int command_in(UsbDeviceHandle &handle, uint8_t in, uint8_t out, uint8_t lun, const uint8_t *cdb, uint8_t *data,
               int length, int *got, uint32_t *tag)
{
    if (send_mass_storage_command(handle, out, lun, cdb, LIBUSB_ENDPOINT_IN, length, tag) != 0) {
        return -1;
    }
    int rc = handle.bulk_transfer(in, data, length, got, kReadTimeoutMs);
    if (rc != 0) {
        usb_util_perr("%s", usb_util_error_text(rc));
        return -1;
    }
    // The status block is still to come, and the caller must fetch it with get_mass_storage_status
    // before sending the next command.
    return 0;
}

// The result shares its int with -1 for failure, so a size above 2147483647 is capped rather than
// wrapped to a negative number.
int clamp_mb(uint64_t mb)
{
    return mb > static_cast<uint64_t>(G_MAXINT32) ? G_MAXINT32 : static_cast<int>(mb);
}

} // namespace

// The top three bits of a SCSI opcode are its group, which fixes the length: 0x12 is group 0 (6
// bytes), 0x25 group 1 (10) and 0x9E group 4 (16). Groups with no length here give 0, which
// send_mass_storage_command refuses.
int usb_util_scsi_command_length(uint8_t opcode)
{
    static const int lengths[8] = {6, 10, 10, 0, 16, 12, 0, 0};
    return lengths[opcode >> 5];
}

// Divides by 2^20 in steps, shifting the larger factor before multiplying so that the product
// stays small, at the price of rounding down. 15728640 blocks of 512 bytes take the first branch:
// 15 * 512 = 7680 MB.
uint32_t usb_util_mass_storage_size_mb(uint32_t last_lba, uint32_t block_length)
{
    // A last address of 0xFFFFFFFF wraps this to 0 and the size comes out as 0;
    // usb_util_get_mass_storage_size treats that address separately.
    const uint32_t blocks = last_lba + 1;
    if (blocks > 0x100000) {
        return (blocks >> 20) * block_length;
    }
    if (block_length > 0x100000) {
        return blocks * (block_length >> 20);
    }
    if (last_lba > 1024) {
        // The split shift matters with large blocks: 1048576 blocks of 4096 bytes are 2^32 bytes,
        // which would wrap to 0, while 1024 * 4096 >> 10 gives the right 4096 MB.
        return ((blocks >> 10) * block_length) >> 10;
    }
    if (block_length > 1024) {
        return (blocks * (block_length >> 10)) >> 10;
    }
    return (blocks * block_length) >> 20;
}

// Returns 0 for a passed command, -2 for a failed one that sense data can explain, and -1 for a
// wrong length, a foreign tag or another status, such as a phase error (2).
int usb_util_bot_csw_status(const uint8_t *data, int length, uint32_t expected_tag)
{
    if (data == nullptr || length != kCswLength) {
        g_warning("[usb-redir]   get_mass_storage_status: received %d bytes (expected 13)", length);
        return -1;
    }
    TavroWireReader r(data, data + length);
    uint64_t tag = 0, status = 0;
    r.take(4); /* signature */
    r.read(4, &tag);
    r.take(4); /* residue */
    r.read(1, &status);
    if (tag != expected_tag) {
        g_warning("[usb-redir]   get_mass_storage_status: mismatched tags (expected %08X, received %08X)",
                  expected_tag, static_cast<uint32_t>(tag));
        return -1;
    }
    return status == 0 ? 0 : status == 1 ? -2 : -1;
}

// SCSI answers are big-endian, unlike the little-endian blocks around them. The outputs stay
// untouched on a short answer, so callers must preset them.
bool usb_util_scsi_read_capacity10(const uint8_t *data, int length, uint32_t *last_lba, uint32_t *block_length)
{
    if (data == nullptr || length < 8) {
        return false;
    }
    TavroWireReader r(data, data + length);
    uint64_t last = 0, block = 0;
    r.read_be(4, &last);
    r.read_be(4, &block);
    *last_lba = static_cast<uint32_t>(last);
    *block_length = static_cast<uint32_t>(block);
    return true;
}

bool usb_util_scsi_read_capacity16(const uint8_t *data, int length, uint64_t *last_lba, uint32_t *block_length)
{
    if (data == nullptr || length < 12) {
        return false;
    }
    TavroWireReader r(data, data + length);
    uint64_t block = 0;
    r.read_be(8, last_lba);
    r.read_be(4, &block);
    *block_length = static_cast<uint32_t>(block);
    return true;
}

bool usb_util_scsi_sense(const uint8_t *data, int length, uint8_t *key, uint8_t *asc, uint8_t *ascq)
{
    if (data == nullptr || length < 14) {
        return false;
    }
    // The top bit is a validity flag and not part of the code. 0x70 and 0x71 mark the fixed sense
    // format; other formats are refused because their fields sit at different offsets.
    const uint8_t code = data[0] & 0x7F;
    if (code != 0x70 && code != 0x71) {
        return false;
    }
    *key = data[2] & 0x0F;
    *asc = data[12];
    *ascq = data[13];
    return true;
}

// The cdb must hold at least as many bytes as its opcode's length, since that many are copied.
// *tag is set only when 0 is returned.
int send_mass_storage_command(UsbDeviceHandle &handle, uint8_t endpoint, uint8_t lun, const uint8_t *cdb,
                              uint8_t flags, int data_length, uint32_t *tag)
{
    if (cdb == nullptr) {
        return -1;
    }
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        g_warning("[usb-redir]send_mass_storage_command: cannot send command on IN endpoint");
        return -1;
    }
    const int length = usb_util_scsi_command_length(cdb[0]);
    if (length == 0 || length > 16) {
        g_warning("[usb-redir]send_mass_storage_command: don't know how to handle this command (%02X, length %d)",
                  cdb[0], length);
        return -1;
    }
    // Zeroing covers the unused tail: a 6-byte command fills bytes 15 to 20 and leaves 21 to 30 as
    // 0. The 16-byte limit above makes the longest command end exactly at byte 30.
    uint8_t cbw[kCbwLength] = {};
    const uint32_t next = g_tag++;
    memcpy(cbw, "USBC", 4);
    tavro_wire_put_le(cbw + 4, next, 4);
    tavro_wire_put_le(cbw + 8, static_cast<uint32_t>(data_length), 4);
    cbw[12] = flags;
    cbw[13] = lun;
    cbw[14] = static_cast<uint8_t>(length);
    memcpy(cbw + 15, cdb, length);
    int sent = 0;
    int rc = bulk_with_halt_clearing(handle, endpoint, cbw, kCbwLength, &sent, kCommandTimeoutMs);
    if (rc != 0) {
        g_warning("[usb-redir]   send_mass_storage_command: %s", usb_util_error_text(rc));
        return -1;
    }
    if (tag != nullptr) {
        *tag = next;
    }
    return 0;
}

int get_mass_storage_status(UsbDeviceHandle &handle, uint8_t endpoint, uint32_t expected_tag)
{
    uint8_t csw[kCswLength] = {};
    int got = 0;
    int rc = bulk_with_halt_clearing(handle, endpoint, csw, kCswLength, &got, kReadTimeoutMs);
    if (rc != 0) {
        g_warning("[usb-redir]   get_mass_storage_status: %s", usb_util_error_text(rc));
        return -1;
    }
    return usb_util_bot_csw_status(csw, got, expected_tag);
}

// Only logs why a command failed; the caller's result does not change. Call it after the failed
// command's status has been read, since the device handles one command at a time.
void get_sense(UsbDeviceHandle &handle, uint8_t endpoint_in, uint8_t endpoint_out)
{
    const uint8_t cdb[6] = {0x03, 0, 0, 0, 18, 0};
    uint8_t sense[18] = {};
    uint32_t tag = 0;
    if (send_mass_storage_command(handle, endpoint_out, 0, cdb, LIBUSB_ENDPOINT_IN, sizeof sense, &tag) != 0) {
        return;
    }
    int got = 0;
    int rc = handle.bulk_transfer(endpoint_in, sense, sizeof sense, &got, kReadTimeoutMs);
    if (rc != 0) {
        g_warning("[usb-redir]libusb_bulk_transfer failed: %s", usb_util_error_text(rc));
    }
    uint8_t key = 0, asc = 0, ascq = 0;
    if (rc == 0 && usb_util_scsi_sense(sense, got, &key, &asc, &ascq)) {
        g_warning("[usb-redir]   ERROR Sense: %02X %02X %02X", key, asc, ascq);
    } else {
        g_warning("[usb-redir]   ERROR No sense data");
    }
    // Read even when no sense data arrived, to finish this exchange before another command goes
    // out.
    get_mass_storage_status(handle, endpoint_in, tag);
}

int usb_util_get_mass_storage_size(UsbDeviceHandle &handle, uint8_t endpoint_in, uint8_t endpoint_out)
{
    uint8_t max_lun = 0;
    int rc = handle.control_transfer(0xA1 /* class, interface, in */, 0xFE, 0, 0, &max_lun, 1, kReadTimeoutMs);
    if (rc < 0) {
        g_warning("[usb-redir]libusb_control_transfer Failed: %s", usb_util_error_text(rc));
        return -1;
    }
    // rc is the number of bytes received. With none, unit 0 is used; otherwise it is the highest
    // unit number the device reported, so on a device with several units that one is measured.
    const uint8_t lun = rc == 0 ? 0 : max_lun;

    uint8_t buffer[64] = {};
    int got = 0;
    uint32_t tag = 0;
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    if (command_in(handle, endpoint_in, endpoint_out, lun, inquiry, buffer, 36, &got, &tag) != 0) {
        return -1;
    }
    if (get_mass_storage_status(handle, endpoint_in, tag) == -2) {
        get_sense(handle, endpoint_in, endpoint_out);
    }

    const uint8_t capacity10[10] = {0x25};
    memset(buffer, 0, sizeof buffer);
    if (command_in(handle, endpoint_in, endpoint_out, lun, capacity10, buffer, 8, &got, &tag) != 0) {
        return -1;
    }
    uint32_t last = 0, block = 0;
    const bool parsed = usb_util_scsi_read_capacity10(buffer, got, &last, &block);
    const uint32_t size = usb_util_mass_storage_size_mb(last, block);
    g_info("[usb-redir]UDISK total size=%uMB max_lba %u block_size %u", size, last, block);
    if (get_mass_storage_status(handle, endpoint_in, tag) == -2) {
        get_sense(handle, endpoint_in, endpoint_out);
    }
    if (!parsed) {
        g_warning("[usb-redir]READ CAPACITY answered %d bytes", got);
        return -1;
    }
    if (last != 0xFFFFFFFF) {
        return clamp_mb(size);
    }

    /* The last address does not fit 32 bits: only READ CAPACITY (16)
     * knows the size (the 32-bit formula would call the disk empty). */
    const uint8_t capacity16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
    memset(buffer, 0, sizeof buffer);
    if (command_in(handle, endpoint_in, endpoint_out, lun, capacity16, buffer, 32, &got, &tag) != 0) {
        return -1;
    }
    uint64_t last64 = 0;
    const bool parsed16 = usb_util_scsi_read_capacity16(buffer, got, &last64, &block);
    const int status = get_mass_storage_status(handle, endpoint_in, tag);
    // An address of all ones would wrap last64 + 1 to 0 and report an empty disk.
    if (!parsed16 || status != 0 || last64 == G_MAXUINT64) {
        g_warning("[usb-redir]READ CAPACITY (16) failed, size unknown");
        return -1;
    }
    // A 64-bit block count times a 32-bit length can exceed 64 bits. For example, 7814037168
    // blocks of 512 bytes give 3815447 MB.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(last64 + 1) * block;
    const unsigned __int128 mb128 = bytes >> 20;
    const uint64_t mb = mb128 > G_MAXUINT64 ? G_MAXUINT64 : static_cast<uint64_t>(mb128);
    g_info("[usb-redir]UDISK total size=%lluMB max_lba %llu block_size %u", static_cast<unsigned long long>(mb),
           static_cast<unsigned long long>(last64), block);
    return clamp_mb(mb);
}

// Blocks the calling thread for the transfers and, on a full run, for the settle time at the end.
// It also resets the device, so nothing else should be using it.
int usb_util_probe_mass_storage_capacity(TavroUsbDevice *device)
{
    if (device == nullptr || !device->info) {
        return -1;
    }
    UsbDeviceInfo &info = *device->info;
    UsbConfigPtr config;
    libusb_device_descriptor desc{};
    if (info.get_config_descriptor(0, &config) != 0 || !config || info.get_device_descriptor(&desc) != 0) {
        g_warning("[usb-redir]cannot read the descriptors of %04x:%04x", device->vid, device->pid);
        return -1;
    }
    uint8_t in = 0, out = 0;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor &alt = config->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; i++) {
            const libusb_endpoint_descriptor &ep = alt.endpoint[i];
            g_info("[usb-redir]wMaxPacketSize of the usb device: %d", ep.wMaxPacketSize);
            if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_CONTROL) {
                continue;
            }
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                in = in != 0 ? in : ep.bEndpointAddress;
            } else {
                out = out != 0 ? out : ep.bEndpointAddress;
            }
        }
    }
    if (in == 0 || out == 0) {
        g_warning("[usb-redir]%04x:%04x has no bulk endpoint pair on interface 0", desc.idVendor, desc.idProduct);
        return -1;
    }

    UsbProbeOpener opener;
#ifdef TAVRO_TEST_HOOKS
    {
        std::lock_guard<std::mutex> hold(g_opener_lock);
        opener = g_opener;
    }
#endif
    UsbProbeOpen open = opener ? opener(desc.idVendor, desc.idProduct)
                               : open_with_own_context(desc.idVendor, desc.idProduct);
    if (!open.handle) {
        g_warning("[usb-redir][USB] Could not open usb device %04x:%04x", desc.idVendor, desc.idProduct);
        return -1;
    }
    UsbDeviceHandle &handle = *open.handle;
    // With this set, libusb detaches a kernel driver at the claim and attaches it again at the
    // release. A failure is only logged; if a driver does hold the interface, the claim below
    // fails and ends the probe.
    int rc = handle.set_auto_detach_kernel_driver(true);
    if (rc != 0) {
        g_warning("[usb-redir]libusb_set_auto_detach_kernel_driver error %d", rc);
    }
    rc = handle.reset_device();
    if (rc != 0) {
        g_warning("[usb-redir]Failed to reset device: %s", usb_util_error_text(rc));
        return -1;
    }
    rc = handle.claim_interface(0);
    if (rc != 0) {
        g_warning("[usb-redir][USB] Cannot Claim Interface for VID:%04x, PID:%04x, Error:%s, RetCode:%d",
                  desc.idVendor, desc.idProduct, usb_util_error_text(rc), rc);
        return -1;
    }
    const int size = usb_util_get_mass_storage_size(handle, in, out);
    // No return here: the interface has to be released whatever the result, and -1 is passed on at
    // the end.
    if (size == -1) {
        g_warning("[usb-redir][USB] Failed to get mass storage size for VID:%04x, PID:%04x", desc.idVendor,
                  desc.idProduct);
    }
    rc = handle.release_interface(0);
    if (rc != 0) {
        g_warning("[usb-redir][USB] Cannot Release Interface for VID:%04x, PID:%04x, Error:%s, RetCode:%d",
                  desc.idVendor, desc.idProduct, usb_util_error_text(rc), rc);
        return -1;
    }
    g_info("[usb-redir]Released Interface");
#ifdef TAVRO_TEST_HOOKS
    const int settle = g_settle_ms.load();
#else
    const int settle = kProbeSettleMs;
#endif
    if (settle > 0) {
        // g_usleep counts microseconds, so 1000 ms become 1000000. The handle is still open during
        // the wait, as it is a local that lives until the return.
        g_usleep(static_cast<gulong>(settle) * 1000);
    }
    return size;
}

#ifdef TAVRO_TEST_HOOKS
void usb_util_set_probe_opener_for_testing(UsbProbeOpener opener)
{
    std::lock_guard<std::mutex> hold(g_opener_lock);
    g_opener = std::move(opener);
}

void usb_util_set_probe_settle_ms_for_testing(int ms)
{
    // Negative values become 0, which makes the probe skip its wait.
    g_settle_ms = ms < 0 ? 0 : ms;
}
#endif
