/* The device layer under the usbredir host: exactly the libusb operations the
 * host, the mass-storage read path and the device utilities use, behind an
 * interface so that the product runs them on libusb and tests on scripted
 * devices. Descriptors use libusb's own structures; results are libusb
 * error codes and transfer states.
 *
 * Threads: a handle's synchronous operations run on the caller's thread.
 * Asynchronous transfers complete inside UsbContext::handle_events_timeout,
 * on whichever thread calls it (the USB event thread in the product). A
 * transfer may be cancelled from any thread; its completion still arrives
 * through handle_events_timeout with status LIBUSB_TRANSFER_CANCELLED. */
#pragma once

#include <libusb.h>
#include <stdint.h>

#include <memory>
#include <vector>

using UsbConfigPtr = std::shared_ptr<const libusb_config_descriptor>;

struct UsbIsoPacket {
    unsigned length = 0;
    unsigned actual_length = 0;
    int status = LIBUSB_TRANSFER_COMPLETED;
};

/* One asynchronous transfer. The submitter owns buffer and the record; the
 * layer keeps its own per-transfer state in backend until the record dies. */
struct UsbTransfer {
    uint8_t type = LIBUSB_TRANSFER_TYPE_BULK;
    uint8_t endpoint = 0;
    unsigned timeout_ms = 0;
    uint32_t stream_id = 0;
    uint8_t *buffer = nullptr;
    int length = 0;
    int actual_length = 0;
    int status = LIBUSB_TRANSFER_COMPLETED;
    std::vector<UsbIsoPacket> iso;
    void (*callback)(UsbTransfer *transfer) = nullptr;
    void *user_data = nullptr;

    void *backend = nullptr;
    void (*backend_free)(void *backend) = nullptr;

    UsbTransfer() = default;
    UsbTransfer(const UsbTransfer &) = delete;
    UsbTransfer &operator=(const UsbTransfer &) = delete;
    ~UsbTransfer()
    {
        if (backend_free) {
            backend_free(backend);
        }
    }
};

/* What can be learned of a device without opening it. */
class UsbDeviceInfo {
public:
    virtual ~UsbDeviceInfo() = default;
    virtual int get_device_descriptor(libusb_device_descriptor *desc) = 0;
    /* LIBUSB_ERROR_NOT_FOUND when the device is unconfigured. */
    virtual int get_active_config_descriptor(UsbConfigPtr *config) = 0;
    virtual int get_config_descriptor(uint8_t index, UsbConfigPtr *config) = 0;
    virtual int get_speed() = 0; /* enum libusb_speed */
    virtual int get_bus_number() = 0;
    virtual int get_device_address() = 0;
    virtual int get_port_number() = 0;
};

/* A libusb device (one reference held while the object lives). */
std::shared_ptr<UsbDeviceInfo> tavro_usb_libusb_device_info(libusb_device *device);

/* An opened device. Destroying the handle closes the device. */
class UsbDeviceHandle : public UsbDeviceInfo {
public:

    virtual int set_auto_detach_kernel_driver(bool on) = 0;
    virtual int claim_interface(int interface) = 0;
    virtual int release_interface(int interface) = 0;
    virtual int attach_kernel_driver(int interface) = 0;
    virtual int reset_device() = 0;
    virtual int set_configuration(int configuration) = 0;
    virtual int set_interface_alt_setting(int interface, int alt) = 0;
    virtual int clear_halt(uint8_t endpoint) = 0;
    virtual int alloc_streams(uint32_t num_streams, uint8_t *endpoints, int count) = 0;
    virtual int free_streams(uint8_t *endpoints, int count) = 0;

    /* Synchronous transfers; timeout 0 waits for ever. */
    virtual int bulk_transfer(uint8_t endpoint, uint8_t *data, int length, int *transferred,
                              unsigned timeout_ms) = 0;
    virtual int control_transfer(uint8_t requesttype, uint8_t request, uint16_t value, uint16_t index,
                                 uint8_t *data, uint16_t length, unsigned timeout_ms) = 0;

    virtual int submit_transfer(UsbTransfer *transfer) = 0;
    virtual int cancel_transfer(UsbTransfer *transfer) = 0;
};

class UsbContext {
public:
    virtual ~UsbContext() = default;
    /* Runs due completions for at most timeout_us; 0 or a libusb error. */
    virtual int handle_events_timeout(int timeout_us) = 0;
    virtual void set_debug(int level) = 0;
};

/* The libusb implementation. */
class LibusbContext final : public UsbContext {
public:
    /* libusb_init; check ok() afterwards. */
    LibusbContext();
    ~LibusbContext() override;
    bool ok() const { return ctx_ != nullptr; }
    int init_error() const { return init_error_; }
    libusb_context *raw() const { return ctx_; }

    int handle_events_timeout(int timeout_us) override;
    void set_debug(int level) override;

    /* Registers a hot-plug callback for arrivals and departures of every
     * device; returns the libusb result. */
    int register_hotplug(libusb_hotplug_callback_fn fn, void *user_data, libusb_hotplug_callback_handle *handle);
    void deregister_hotplug(libusb_hotplug_callback_handle handle);

    /* Opens a device as a handle of this layer, or null with *error set. */
    std::unique_ptr<UsbDeviceHandle> open(libusb_device *device, int *error);

private:
    libusb_context *ctx_ = nullptr;
    int init_error_ = 0;
};

/* Wraps an already opened libusb handle (takes ownership). */
std::unique_ptr<UsbDeviceHandle> tavro_usb_wrap_libusb_handle(libusb_device_handle *handle);
