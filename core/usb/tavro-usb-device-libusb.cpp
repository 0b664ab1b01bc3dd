/* The device layer on libusb. */
#include <string.h>

#include "tavro-usb-device-layer.h"

namespace {

// The config pointer type holds a const descriptor while libusb's release call takes a non-const
// one, so this adapter casts the const away and serves as the deleter in config().
void free_config(const libusb_config_descriptor *config)
{
    libusb_free_config_descriptor(const_cast<libusb_config_descriptor *>(config));
}

/* Descriptor reads shared by unopened devices and handles. */
template <class Base> class LibusbDescribed : public Base {
public:
    int get_device_descriptor(libusb_device_descriptor *desc) override
    {
        return libusb_get_device_descriptor(dev_, desc);
    }
    int get_active_config_descriptor(UsbConfigPtr *c) override { return config(-1, c); }
    int get_config_descriptor(uint8_t index, UsbConfigPtr *c) override { return config(index, c); }
    int get_speed() override { return libusb_get_device_speed(dev_); }
    int get_bus_number() override { return libusb_get_bus_number(dev_); }
    int get_device_address() override { return libusb_get_device_address(dev_); }
    int get_port_number() override { return libusb_get_port_number(dev_); }

protected:
    explicit LibusbDescribed(libusb_device *dev) : dev_(dev) {}

    // A negative index selects the active configuration, which is how get_active_config_descriptor
    // shares this path; 0 and up are passed on as a descriptor index. On failure *out keeps its
    // old value and the libusb error code is returned.
    int config(int index, UsbConfigPtr *out)
    {
        libusb_config_descriptor *c = nullptr;
        int rc = index < 0 ? libusb_get_active_config_descriptor(dev_, &c)
                           : libusb_get_config_descriptor(dev_, static_cast<uint8_t>(index), &c);
        // From here the smart pointer owns the descriptor, so callers release it by dropping the
        // pointer and must not free it themselves.
        if (rc == 0) {
            *out = UsbConfigPtr(c, free_config);
        }
        return rc;
    }

    // Not reference-counted at this level. Each subclass has to keep the device alive for as long
    // as it exists.
    libusb_device *dev_;
};

class LibusbInfo final : public LibusbDescribed<UsbDeviceInfo> {
public:
    // libusb_ref_device returns its argument, so the reference is taken while the base is being
    // initialised; the destructor gives it back. The caller's own reference is unaffected.
    explicit LibusbInfo(libusb_device *dev) : LibusbDescribed(libusb_ref_device(dev)) {}
    ~LibusbInfo() override { libusb_unref_device(dev_); }
};

// Owns an open handle and closes it on destruction. It takes no device reference of its own,
// because an open libusb handle already keeps its device alive.
class LibusbHandle final : public LibusbDescribed<UsbDeviceHandle> {
public:
    explicit LibusbHandle(libusb_device_handle *h) : LibusbDescribed(libusb_get_device(h)), h_(h) {}
    ~LibusbHandle() override { libusb_close(h_); }

    int set_auto_detach_kernel_driver(bool on) override { return libusb_set_auto_detach_kernel_driver(h_, on); }
    int claim_interface(int i) override { return libusb_claim_interface(h_, i); }
    int release_interface(int i) override { return libusb_release_interface(h_, i); }
    int attach_kernel_driver(int i) override { return libusb_attach_kernel_driver(h_, i); }
    int reset_device() override { return libusb_reset_device(h_); }
    int set_configuration(int c) override { return libusb_set_configuration(h_, c); }
    int set_interface_alt_setting(int i, int a) override { return libusb_set_interface_alt_setting(h_, i, a); }
    int clear_halt(uint8_t ep) override { return libusb_clear_halt(h_, ep); }
    int alloc_streams(uint32_t n, uint8_t *eps, int count) override
    {
        return libusb_alloc_streams(h_, n, eps, count);
    }
    int free_streams(uint8_t *eps, int count) override { return libusb_free_streams(h_, eps, count); }

    int bulk_transfer(uint8_t ep, uint8_t *data, int length, int *transferred, unsigned timeout_ms) override
    {
        return libusb_bulk_transfer(h_, ep, data, length, transferred, timeout_ms);
    }

    int control_transfer(uint8_t requesttype, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                         uint16_t length, unsigned timeout_ms) override
    {
        return libusb_control_transfer(h_, requesttype, request, value, index, data, length, timeout_ms);
    }

    // The libusb transfer is allocated on the first submit and parked in t->backend, so later
    // submits of the same t reuse it. All request fields are copied again each time, which lets
    // the caller change them between submits.
    int submit_transfer(UsbTransfer *t) override
    {
        auto *lt = static_cast<libusb_transfer *>(t->backend);
        const int packets = static_cast<int>(t->iso.size());
        if (!lt) {
            lt = libusb_alloc_transfer(packets);
            if (!lt) {
                return LIBUSB_ERROR_NO_MEM;
            }
            t->backend = lt;
            // The matching release function is stored beside the pointer, so the transfer can be
            // freed by code that knows nothing of libusb types.
            t->backend_free = [](void *b) { libusb_free_transfer(static_cast<libusb_transfer *>(b)); };
        }
        lt->dev_handle = h_;
        lt->flags = 0;
        lt->endpoint = t->endpoint;
        lt->type = t->type;
        lt->timeout = t->timeout_ms;
        lt->buffer = t->buffer;
        lt->length = t->length;
        lt->num_iso_packets = packets;
        for (int i = 0; i < packets; i++) {
            lt->iso_packet_desc[i].length = t->iso[i].length;
        }
        lt->callback = completed;
        // Lets completed() find its way back from the libusb transfer to t, so t must stay alive
        // until the completion has run.
        lt->user_data = t;
        // The stream id has no public field in libusb_transfer and goes through a setter; it has
        // meaning only for bulk stream transfers.
        if (t->type == LIBUSB_TRANSFER_TYPE_BULK_STREAM) {
            libusb_transfer_set_stream_id(lt, t->stream_id);
        }
        return libusb_submit_transfer(lt);
    }

    // Cancelling is asynchronous: a return of 0 means the request was accepted, and the end of the
    // transfer is still reported through completed(). A transfer that was never submitted has no
    // backend and gives LIBUSB_ERROR_NOT_FOUND.
    int cancel_transfer(UsbTransfer *t) override
    {
        auto *lt = static_cast<libusb_transfer *>(t->backend);
        return lt ? libusb_cancel_transfer(lt) : LIBUSB_ERROR_NOT_FOUND;
    }

private:
    // Called by libusb while events are being handled. Results, including those of each
    // isochronous packet, are copied into t before its callback runs, and t is not touched
    // afterwards, so the callback may submit it again.
    static void LIBUSB_CALL completed(libusb_transfer *lt)
    {
        auto *t = static_cast<UsbTransfer *>(lt->user_data);
        t->status = lt->status;
        t->actual_length = lt->actual_length;
        for (size_t i = 0; i < t->iso.size(); i++) {
            t->iso[i].actual_length = lt->iso_packet_desc[i].actual_length;
            t->iso[i].status = lt->iso_packet_desc[i].status;
        }
        t->callback(t);
    }

    libusb_device_handle *h_;
};

} // namespace

LibusbContext::LibusbContext()
{
    init_error_ = libusb_init(&ctx_);
    if (init_error_ != 0) {
        // A null context marks the failed start, so the destructor skips libusb_exit, which would
        // otherwise act on libusb's default context.
        ctx_ = nullptr;
    }
}

LibusbContext::~LibusbContext()
{
    if (ctx_) {
        libusb_exit(ctx_);
    }
}

int LibusbContext::handle_events_timeout(int timeout_us)
{
    // Splits microseconds into the two timeval fields: 2500000 becomes 2 s and 500000 us.
    timeval tv{timeout_us / 1000000, timeout_us % 1000000};
    return libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
}

void LibusbContext::set_debug(int level)
{
    // Clamps to libusb's range, so -1 is treated as NONE and any value above DEBUG as DEBUG.
    level = level < LIBUSB_LOG_LEVEL_NONE ? LIBUSB_LOG_LEVEL_NONE : level;
    level = level > LIBUSB_LOG_LEVEL_DEBUG ? LIBUSB_LOG_LEVEL_DEBUG : level;
#if LIBUSB_API_VERSION >= 0x01000106
    libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, level);
#else
    libusb_set_debug(ctx_, level);
#endif
}

int LibusbContext::register_hotplug(libusb_hotplug_callback_fn fn, void *user_data,
                                    libusb_hotplug_callback_handle *handle)
{
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    // The ENUMERATE flag also reports devices that are already attached, so fn can run before this
    // call returns; whatever user_data points to must be ready by then.
    return libusb_hotplug_register_callback(
        ctx_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, fn,
        user_data, handle);
}

void LibusbContext::deregister_hotplug(libusb_hotplug_callback_handle handle)
{
    libusb_hotplug_deregister_callback(ctx_, handle);
}

// *error is written on both paths: 0 with a handle, or a libusb code with a null result.
std::unique_ptr<UsbDeviceHandle> LibusbContext::open(libusb_device *device, int *error)
{
    libusb_device_handle *h = nullptr;
    *error = libusb_open(device, &h);
    if (*error != 0) {
        return nullptr;
    }
    return std::make_unique<LibusbHandle>(h);
}

std::shared_ptr<UsbDeviceInfo> tavro_usb_libusb_device_info(libusb_device *device)
{
    return std::make_shared<LibusbInfo>(device);
}

// Takes over the handle: the returned object closes it, so the caller must not.
std::unique_ptr<UsbDeviceHandle> tavro_usb_wrap_libusb_handle(libusb_device_handle *handle)
{
    return std::make_unique<LibusbHandle>(handle);
}
