/* Input: byte 0 is the GET MAX LUN answer length (bit 0) and the
 * tag-echo switch (bit 1: status wrappers get the right tag patched in);
 * then a sequence of device answers, each a one-byte length followed by
 * that many bytes (a length of 255 answers with a stall). Every bulk IN
 * transfer of the probe takes the next answer; the parsers are also run
 * on each answer alone. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tavro-usb-capacity.h"
#include "tavro-wire.h"

namespace {

// Plays the input back as a device's answers. Only bulk_transfer moves the cursor pos_, so the
// order of the probe's IN reads decides which answer each one gets. The bytes are borrowed, not
// copied, and must outlive the object.
class ScriptedDisk final : public UsbDeviceHandle {
public:
    ScriptedDisk(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    int get_device_descriptor(libusb_device_descriptor *) override { return 0; }
    int get_active_config_descriptor(UsbConfigPtr *) override { return LIBUSB_ERROR_NOT_FOUND; }
    int get_config_descriptor(uint8_t, UsbConfigPtr *) override { return LIBUSB_ERROR_NOT_FOUND; }
    int get_speed() override { return LIBUSB_SPEED_HIGH; }
    int get_bus_number() override { return 1; }
    int get_device_address() override { return 2; }
    int get_port_number() override { return 1; }
    int set_auto_detach_kernel_driver(bool) override { return 0; }
    int claim_interface(int) override { return 0; }
    int release_interface(int) override { return 0; }
    int attach_kernel_driver(int) override { return 0; }
    int reset_device() override { return 0; }
    int set_configuration(int) override { return 0; }
    int set_interface_alt_setting(int, int) override { return 0; }
    int clear_halt(uint8_t) override { return 0; }
    int alloc_streams(uint32_t n, uint8_t *, int) override { return static_cast<int>(n); }
    int free_streams(uint8_t *, int) override { return 0; }
    int submit_transfer(UsbTransfer *) override { return LIBUSB_ERROR_NOT_SUPPORTED; }
    int cancel_transfer(UsbTransfer *) override { return LIBUSB_ERROR_NOT_FOUND; }

    bool echo_tag = false;
    uint32_t last_tag = 0;

    int bulk_transfer(uint8_t endpoint, uint8_t *data, int length, int *transferred, unsigned) override
    {
        *transferred = 0;
        // Bit 7 of an endpoint address is the direction: 0x02 is OUT, 0x81 is IN. An OUT transfer
        // is accepted whole and uses up no answer.
        if (!(endpoint & 0x80)) {
            // A bulk-only command wrapper is 31 bytes long, with its tag little-endian in bytes 4
            // to 7; the tag is kept for the status wrapper that follows.
            if (length == 31) {
                last_tag = static_cast<uint32_t>(tavro_wire_get_le(data + 4, 4));
            }
            *transferred = length;
            return 0;
        }
        if (pos_ >= size_) {
            return LIBUSB_ERROR_IO;
        }
        const size_t n = data_[pos_++];
        // A stall uses up its length byte alone, so the next read starts at the byte after it.
        if (n == 255) {
            return LIBUSB_ERROR_PIPE;
        }
        const size_t avail = size_ - pos_ < n ? size_ - pos_ : n;
        const size_t copy = avail < static_cast<size_t>(length) ? avail : static_cast<size_t>(length);
        memcpy(data, data_ + pos_, copy);
        // Advances by the whole answer, not by what fitted: a 20-byte answer to an 8-byte read
        // copies 8 and skips 20, which leaves the cursor on a length byte.
        pos_ += avail;
        // 13 bytes is the size of a status wrapper. Testing the copied count also ensures that
        // bytes 4 to 7 lie within the caller's buffer.
        if (echo_tag && copy == 13) {
            tavro_wire_put_le(data + 4, last_tag, 4);
        }
        *transferred = static_cast<int>(copy);
        return 0;
    }

    int control_transfer(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t *data, uint16_t length, unsigned) override
    {
        if (length > 0) {
            data[0] = 0;
        }
        // The count returned is 1 or 0; with 0 the caller sees an empty answer although the byte
        // was cleared.
        return length > 0 && answer_lun ? 1 : 0;
    }
    bool answer_lun = false;

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    ScriptedDisk disk(data + 1, size - 1);
    disk.answer_lun = data[0] & 1;
    disk.echo_tag = data[0] & 2;
    usb_util_get_mass_storage_size(disk, 0x81, 0x02);

    /* Each answer through the parsers on its own. */
    for (size_t at = 1; at < size;) {
        // A stall carries no bytes, so it counts as an empty answer and this walk splits the input
        // just as bulk_transfer does: 2 A B 255 1 C gives answers of two, zero and one bytes.
        const size_t n = data[at] == 255 ? 0 : data[at];
        at++;
        const size_t len = size - at < n ? size - at : n;
        std::vector<uint8_t> answer(data + at, data + at + len);
        at += len;
        const int length = static_cast<int>(answer.size());
        usb_util_bot_csw_status(answer.data(), length, 1);
        uint32_t last = 0, block = 0;
        uint64_t last64 = 0;
        uint8_t key, asc, ascq;
        // The size is computed only from values that the parser accepted.
        if (usb_util_scsi_read_capacity10(answer.data(), length, &last, &block)) {
            usb_util_mass_storage_size_mb(last, block);
        }
        usb_util_scsi_read_capacity16(answer.data(), length, &last64, &block);
        usb_util_scsi_sense(answer.data(), length, &key, &asc, &ascq);
    }
    return 0;
}
