/* The libusb backend of the USB device controller (tavro-usb-backend.h). */
#include "tavro-usb-backend.h"

#include <atomic>
#include <mutex>

namespace {

// Runs libusb behind the controller's backend interface, with one context serving hot-plug,
// opening and the event wait. register_hotplug stores the receiver and gives libusb a raw pointer
// to this object, so the object must stay alive and in place while registered. hotplug_cb then
// turns each event into a device record and passes it to that receiver.
class LibusbBackend final : public TavroUsbBackend {
public:
    LibusbContext ctx;

    UsbContext *context() override { return &ctx; }

    int register_hotplug(TavroUsbHotplugFn fn, void *data) override
    {
        // Set before registering, because libusb may call hotplug_cb for devices already present
        // while the call below is still running.
        fn_ = fn;
        data_ = data;
        return ctx.register_hotplug(hotplug_cb, this, &handle_);
    }

    void deregister_hotplug() override
    {
        // Zero stands for not registered, so a second call does nothing.
        if (handle_ != 0) {
            ctx.deregister_hotplug(handle_);
            handle_ = 0;
        }
    }

    int handle_events() override { return libusb_handle_events(ctx.raw()); }

    void interrupt() override { libusb_interrupt_event_handler(ctx.raw()); }

    std::unique_ptr<UsbDeviceHandle> open(TavroUsbDevice *device, int *error) override
    {
        libusb_device *dev = tavro_usb_device_get_libusb_device(device);
        if (dev == nullptr) {
            *error = LIBUSB_ERROR_NO_DEVICE;
            return nullptr;
        }
        return ctx.open(dev, error);
    }

private:
    static int hotplug_cb(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *data)
    {
        auto *self = static_cast<LibusbBackend *>(data);
        TavroUsbDevice *record = tavro_usb_device_new(device);
        self->fn_(self->data_,
                  event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? TAVRO_USB_HOTPLUG_ARRIVED : TAVRO_USB_HOTPLUG_LEFT,
                  record);
        // A non-zero return would make libusb drop the callback, and later events would be lost.
        return 0;
    }

    TavroUsbHotplugFn fn_ = nullptr;
    void *data_ = nullptr;
    libusb_hotplug_callback_handle handle_ = 0;
};

#ifdef TAVRO_TEST_HOOKS
std::mutex factory_lock; /* guards factory */
TavroUsbBackendFactory factory = nullptr;
#endif

} // namespace

std::unique_ptr<TavroUsbBackend> tavro_usb_backend_libusb_new(int *error)
{
    auto backend = std::make_unique<LibusbBackend>();
    if (!backend->ctx.ok()) {
        *error = backend->ctx.init_error();
        return nullptr;
    }
    *error = 0;
    return backend;
}

#ifdef TAVRO_TEST_HOOKS
void tavro_usb_backend_set_factory_for_testing(TavroUsbBackendFactory f)
{
    std::lock_guard<std::mutex> hold(factory_lock);
    factory = f;
}
#endif

std::unique_ptr<TavroUsbBackend> tavro_usb_backend_new(int *error)
{
#ifdef TAVRO_TEST_HOOKS
    TavroUsbBackendFactory f;
    {
        std::lock_guard<std::mutex> hold(factory_lock);
        // Copied under the lock but called after it is released, so a factory may install another
        // one without deadlock.
        f = factory;
    }
    if (f != nullptr)
        return f(error);
#endif
    return tavro_usb_backend_libusb_new(error);
}
