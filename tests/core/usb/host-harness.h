/* A usbredir host on a fake context, talking to a guest-role parser over an
 * in-memory pipe. Completions run when pump() runs the context on the test
 * thread, or on an event thread a test starts itself; the host's locks are
 * real mutexes. The guest parser is read on the test thread only. */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fake-usb-device.h"
#include "tavro-usbredir-host.h"
#include "usbredir-peer.h"

class HostHarness {
public:
    explicit HostHarness(uint32_t guest_caps = 0xff, int host_flags = 0, int verbose = 4);
    ~HostHarness();

    FakeUsbContext ctx;
    UsbredirPeer guest;
    usbredirhost *host = nullptr;
    std::vector<std::string> log; /* guarded by log_lock */
    mutable std::mutex log_lock;
    std::vector<int> read_results;
    /* Runs first in every flush the host asks for, on the thread asking;
     * false skips the write. Set before the threads start. */
    std::function<bool()> flush_hook;

    /* Moves bytes and completions until everything settles. */
    void pump();
    /* Hello exchange first. */
    void hello() { pump(); }
    int bind(std::unique_ptr<UsbDeviceHandle> dev) { return usbredirhost_set_device(host, std::move(dev)); }
    bool logged(const std::string &needle) const;

    std::string inbox;
    size_t inbox_pos = 0;
    std::mutex inbox_lock;
};
