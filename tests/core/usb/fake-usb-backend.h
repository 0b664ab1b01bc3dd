/* A USB device controller backend over scripted devices: tests plug and
 * unplug devices (the hot-plug callback runs on the test thread, as it
 * would on the event thread), and the controller opens a fresh scripted
 * handle of the same device when it redirects it.
 *
 * Threads: plug/unplug from the test thread; open() from the channel's open
 * worker; handle_events() on the controller's event thread. The device
 * table is guarded by lock_. One backend is installed at a time
 * (install() / uninstall()). */
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "fake-usb-device.h"
#include "tavro-usb-backend.h"

/* Makes a scripted device (a new object each call: one for the record's
 * descriptors, one for every open). */
using FakeDeviceMaker = std::function<std::unique_ptr<FakeUsbDevice>(FakeUsbContext *ctx)>;

class FakeUsbBackend final : public TavroUsbBackend {
public:
    FakeUsbContext ctx;

    UsbContext *context() override { return &ctx; }
    int register_hotplug(TavroUsbHotplugFn fn, void *data) override;
    void deregister_hotplug() override;
    int handle_events() override { return ctx.handle_events_timeout(60 * 1000 * 1000); }
    void interrupt() override { ctx.wake(); }
    std::unique_ptr<UsbDeviceHandle> open(TavroUsbDevice *device, int *error) override;

    /* Simulated hot-plug at bus 1, the given address. */
    void plug(int address, FakeDeviceMaker maker);
    void unplug(int address);
    /* Devices present before the controller registers. */
    void add_present(int address, FakeDeviceMaker maker);
    int opens() const;
    int open_error = 0; /* non-zero: open fails with it */

    /* The controller's next backend is this one (it stays owned by the
     * test; the controller gets a forwarding wrapper). */
    static void install(FakeUsbBackend *backend);
    static void uninstall();

private:
    TavroUsbDevice *record(int address, const FakeDeviceMaker &maker);
    mutable std::mutex lock_;
    std::map<int, FakeDeviceMaker> devices_;
    TavroUsbHotplugFn fn_ = nullptr;
    void *data_ = nullptr;
    int opens_ = 0;
};

/* A vendor-specific device (class 0xFF interface with a bulk pair). */
std::unique_ptr<FakeUsbDevice> fake_vendor_device(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, int address);
