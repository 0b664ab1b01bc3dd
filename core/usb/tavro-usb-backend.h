/* Where the USB device controller's devices come from: libusb in the
 * product; scripted devices in tests (the device layer's fakes). The
 * backend owns the event context the usbredir hosts complete their
 * transfers in, reports arrivals and departures, opens devices and runs the
 * event wait of the controller's "usb_ev_thread".
 *
 * Threads: the hot-plug callback runs on the event thread (and, for the
 * devices present at registration, on the registering thread before
 * register_hotplug returns). open() runs on a channel's open worker.
 * handle_events() runs on the event thread only; interrupt() and every
 * other call may come from any thread. */
#pragma once

#include <memory>

#include "tavro-usb-device-layer.h"
#include "tavro-usb-device.h"

enum TavroUsbHotplugEvent {
    TAVRO_USB_HOTPLUG_ARRIVED = 1,
    TAVRO_USB_HOTPLUG_LEFT = 2,
};

/* device: a new record (the callee takes the reference). For departures
 * only its bus and address count. */
typedef void (*TavroUsbHotplugFn)(void *data, TavroUsbHotplugEvent event, TavroUsbDevice *device);

class TavroUsbBackend {
public:
    virtual ~TavroUsbBackend() = default;
    virtual UsbContext *context() = 0;
    /* 0 or a libusb error; arrivals of present devices are reported
     * before it returns. */
    virtual int register_hotplug(TavroUsbHotplugFn fn, void *data) = 0;
    virtual void deregister_hotplug() = 0;
    /* Waits for and runs due events (at most 60 s); 0, LIBUSB_ERROR_INTERRUPTED
     * or another libusb error. */
    virtual int handle_events() = 0;
    /* Makes a running handle_events return. */
    virtual void interrupt() = 0;
    /* Opens the device of a record, or null with *error set. */
    virtual std::unique_ptr<UsbDeviceHandle> open(TavroUsbDevice *device, int *error) = 0;
};

/* The libusb backend; null with *error (a libusb code) when libusb cannot
 * start. */
std::unique_ptr<TavroUsbBackend> tavro_usb_backend_libusb_new(int *error);

/* Test seam: the controller makes its backend with this factory when one is
 * installed (tests only; null restores libusb). */
typedef std::unique_ptr<TavroUsbBackend> (*TavroUsbBackendFactory)(int *error);
#ifdef TAVRO_TEST_HOOKS
void tavro_usb_backend_set_factory_for_testing(TavroUsbBackendFactory factory);
#endif
std::unique_ptr<TavroUsbBackend> tavro_usb_backend_new(int *error);
