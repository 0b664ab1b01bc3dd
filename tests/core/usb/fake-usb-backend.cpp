/*
 * Puts scripted devices behind the USB backend interface and lets a test fire their arrival and
 * departure by hand. The factory gives a controller a small forwarding object, so the controller
 * can destroy what it owns while the test keeps the real backend and its device table. Hot-plug
 * calls build a new device record from the stored maker, and open() builds a separate handle from
 * the same maker. Callbacks are made after lock_ is released, since they may come back into the
 * backend.
 */
#include "fake-usb-backend.h"

namespace {

std::mutex installed_lock; /* guards installed */
FakeUsbBackend *installed = nullptr;

/* What the controller owns: forwards to the test's backend. */
class Forward final : public TavroUsbBackend {
public:
    explicit Forward(FakeUsbBackend *b) : b_(b) {}
    UsbContext *context() override { return b_->context(); }
    int register_hotplug(TavroUsbHotplugFn fn, void *data) override { return b_->register_hotplug(fn, data); }
    void deregister_hotplug() override { b_->deregister_hotplug(); }
    int handle_events() override { return b_->handle_events(); }
    void interrupt() override { b_->interrupt(); }
    std::unique_ptr<UsbDeviceHandle> open(TavroUsbDevice *device, int *error) override
    {
        return b_->open(device, error);
    }

private:
    // Not owned: the test's backend has to outlive the controller that holds this wrapper.
    FakeUsbBackend *b_;
};

std::unique_ptr<TavroUsbBackend> factory(int *error)
{
    std::lock_guard<std::mutex> hold(installed_lock);
    *error = 0;
    // A backend must be installed at this point, because the wrapper uses the pointer without
    // checking it.
    return std::make_unique<Forward>(installed);
}

} // namespace

void FakeUsbBackend::install(FakeUsbBackend *backend)
{
    {
        std::lock_guard<std::mutex> hold(installed_lock);
        // The pointer is set before the factory is registered, so the factory finds a backend from
        // its first call; uninstall goes in the opposite order.
        installed = backend;
    }
    tavro_usb_backend_set_factory_for_testing(factory);
}

void FakeUsbBackend::uninstall()
{
    tavro_usb_backend_set_factory_for_testing(nullptr);
    std::lock_guard<std::mutex> hold(installed_lock);
    installed = nullptr;
}

TavroUsbDevice *FakeUsbBackend::record(int address, const FakeDeviceMaker &maker)
{
    std::shared_ptr<FakeUsbDevice> info = maker(&ctx);
    // The table's address wins over whatever the maker set, so that open() can find the entry
    // again by the record's address.
    info->address = address;
    return tavro_usb_device_new_from_info(info);
}

int FakeUsbBackend::register_hotplug(TavroUsbHotplugFn fn, void *data)
{
    std::map<int, FakeDeviceMaker> present;
    {
        std::lock_guard<std::mutex> hold(lock_);
        fn_ = fn;
        data_ = data;
        // The table is copied so that the arrivals can be reported without the lock; a callback
        // that opened a device would otherwise wait for lock_ forever.
        present = devices_;
    }
    for (auto &[address, maker] : present) {
        fn(data, TAVRO_USB_HOTPLUG_ARRIVED, record(address, maker));
    }
    return 0;
}

void FakeUsbBackend::deregister_hotplug()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Clearing the function is enough: plug and unplug test it, and still update the table without
    // reporting.
    fn_ = nullptr;
}

void FakeUsbBackend::add_present(int address, FakeDeviceMaker maker)
{
    std::lock_guard<std::mutex> hold(lock_);
    devices_[address] = std::move(maker);
}

void FakeUsbBackend::plug(int address, FakeDeviceMaker maker)
{
    TavroUsbHotplugFn fn;
    void *data;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Stored even with no callback registered; a later registration then reports the device as
        // present.
        devices_[address] = maker;
        fn = fn_;
        data = data_;
    }
    if (fn != nullptr) {
        fn(data, TAVRO_USB_HOTPLUG_ARRIVED, record(address, maker));
    }
}

void FakeUsbBackend::unplug(int address)
{
    TavroUsbHotplugFn fn;
    void *data;
    FakeDeviceMaker maker;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // For an unknown address this creates an empty maker, erased again on the next line; the
        // test of maker below then keeps a false departure from being reported.
        maker = devices_[address];
        devices_.erase(address);
        fn = fn_;
        data = data_;
    }
    if (fn != nullptr && maker) {
        fn(data, TAVRO_USB_HOTPLUG_LEFT, record(address, maker));
    }
}

std::unique_ptr<UsbDeviceHandle> FakeUsbBackend::open(TavroUsbDevice *device, int *error)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = devices_.find(static_cast<int>(tavro_usb_device_get_devaddr(device)));
    // A scripted error comes before the lookup, so it also applies to devices that are present.
    if (open_error != 0 || it == devices_.end()) {
        *error = open_error != 0 ? open_error : LIBUSB_ERROR_NO_DEVICE;
        return nullptr;
    }
    // Counts successful opens only; the failures have returned above.
    opens_++;
    std::unique_ptr<FakeUsbDevice> handle = it->second(&ctx);
    handle->address = it->first;
    return handle;
}

int FakeUsbBackend::opens() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return opens_;
}

std::unique_ptr<FakeUsbDevice> fake_vendor_device(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, int address)
{
    FakeConfig config{1, {{FakeAltSetting{0, 0, 0xFF, 0, 0, {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, ""},
                                                               {0x02, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, ""}},
                                          ""}}}};
    auto dev = std::make_unique<FakeUsbDevice>(ctx, vid, pid, std::vector<FakeConfig>{config});
    dev->address = address;
    return dev;
}
