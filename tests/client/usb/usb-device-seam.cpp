/* Test seam of tavro_test.node, the module the node tests load (never of
 * the shipped tavro.node): scripted USB devices in place of libusb, plugged
 * and unplugged through a directory.
 *
 * Off unless the environment variable TAVRO_TEST_USB_DEVICES names a
 * directory when the module loads. Then every USB device controller gets a
 * backend of scripted devices (the device layer's fakes): each file of the
 * directory is one device on bus 1, its name the device address (decimal,
 * 1 to 127), its text "VID PID KIND" (hexadecimal ids; KIND "vendor",
 * "mouse", "storage", "camera" or "uvc": a 160x120 YUY2 camera that films
 * stripes of luma 40 to 103 by column at 30 frames a second once its
 * stream starts). A file moved into the directory is a
 * hot-plug arrival, a file removed a departure; files present when the
 * controller starts are enumerated like libusb's present devices.
 *
 * Threads: the directory monitor runs on the GLib default main context and
 * only queues events; the controller's event thread ("usb_ev_thread")
 * takes them from the queue in handle_events, so hot-plug reaches the
 * controller on that thread as with libusb. The queue and the backend
 * pointer of the shared state are guarded by its lock. */
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "fake-usb-backend.h"

namespace {

struct SeamEvent {
    bool arrival;
    int address;
    std::string description;
};

/* Shared by the backend and the directory monitor's handler. */
struct SeamState {
    std::mutex lock;
    std::deque<SeamEvent> events; /* lock */
    FakeUsbContext *wake = nullptr; /* lock; null once the backend goes */
};

int address_of(const char *name)
{
    char *end = nullptr;
    long address = name != nullptr ? strtol(name, &end, 10) : 0;
    return end != nullptr && *end == '\0' && address >= 1 && address <= 127 ? static_cast<int>(address) : 0;
}

FakeDeviceMaker maker_of(const std::string &description)
{
    unsigned vid = 0, pid = 0;
    char kind[16] = "vendor";
    if (sscanf(description.c_str(), "%x %x %15s", &vid, &pid, kind) < 2 || vid > 0xffff || pid > 0xffff) {
        return nullptr;
    }
    const std::string k = kind;
    const auto v = static_cast<uint16_t>(vid), p = static_cast<uint16_t>(pid);
    if (k == "mouse") {
        return [v, p](FakeUsbContext *ctx) { return fake_mouse(ctx, v, p); };
    }
    if (k == "camera") {
        return [v, p](FakeUsbContext *ctx) { return fake_camera(ctx, v, p); };
    }
    if (k == "uvc") {
        return [v, p](FakeUsbContext *ctx) -> std::unique_ptr<FakeUsbDevice> {
            constexpr int w = 160, h = 120;
            auto cam = std::make_unique<FakeUvcCamera>(ctx, v, p, 4, w, h);
            std::string yuyv(w * h * 2, static_cast<char>(128));
            for (int i = 0; i < w * h; i++) {
                yuyv[i * 2] = static_cast<char>(40 + (i % w) % 64);
            }
            cam->run_on_schedule(std::chrono::milliseconds(4)); /* idle packets between frames */
            cam->film(yuyv, std::chrono::milliseconds(33));
            return cam;
        };
    }
    if (k == "storage") {
        return [v, p](FakeUsbContext *ctx) -> std::unique_ptr<FakeUsbDevice> {
            return std::make_unique<FakeMassStorage>(ctx, v, p, std::vector<uint8_t>(64 * 512));
        };
    }
    return [v, p](FakeUsbContext *ctx) { return fake_vendor_device(ctx, v, p, 0); };
}

std::string read_description(GFile *file)
{
    char *text = nullptr;
    gsize size = 0;
    std::string description;
    if (g_file_load_contents(file, nullptr, &text, &size, nullptr, nullptr)) {
        description.assign(text, size);
        g_free(text);
    }
    return description;
}

void on_changed(GFileMonitor *, GFile *file, GFile *other, GFileMonitorEvent event, gpointer data)
{
    auto *state = static_cast<std::shared_ptr<SeamState> *>(data)->get();
    GFile *subject = event == G_FILE_MONITOR_EVENT_MOVED_IN || event == G_FILE_MONITOR_EVENT_CREATED ||
                             event == G_FILE_MONITOR_EVENT_DELETED || event == G_FILE_MONITOR_EVENT_MOVED_OUT
                         ? file
                     : event == G_FILE_MONITOR_EVENT_RENAMED ? other
                                                               : nullptr;
    if (subject == nullptr) {
        return;
    }
    g_autofree char *name = g_file_get_basename(subject);
    const int address = address_of(name);
    if (address == 0) {
        return;
    }
    const bool arrival = event == G_FILE_MONITOR_EVENT_MOVED_IN || event == G_FILE_MONITOR_EVENT_CREATED ||
                         event == G_FILE_MONITOR_EVENT_RENAMED;
    SeamEvent e{arrival, address, arrival ? read_description(subject) : std::string()};
    std::lock_guard<std::mutex> hold(state->lock);
    state->events.push_back(std::move(e));
    if (state->wake != nullptr) {
        state->wake->wake();
    }
}

class SeamBackend final : public TavroUsbBackend {
public:
    explicit SeamBackend(const char *dir) : dir_(dir), state_(std::make_shared<SeamState>())
    {
        state_->wake = &fake_.ctx;
    }

    ~SeamBackend() override
    {
        deregister_hotplug();
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->wake = nullptr;
    }

    UsbContext *context() override { return fake_.context(); }

    int register_hotplug(TavroUsbHotplugFn fn, void *data) override
    {
        /* Present devices first, as libusb enumerates them. */
        GDir *dir = g_dir_open(dir_.c_str(), 0, nullptr);
        for (const char *name; dir != nullptr && (name = g_dir_read_name(dir)) != nullptr;) {
            const int address = address_of(name);
            g_autofree char *path = g_build_filename(dir_.c_str(), name, NULL);
            GFile *file = g_file_new_for_path(path);
            FakeDeviceMaker maker = address != 0 ? maker_of(read_description(file)) : nullptr;
            g_object_unref(file);
            if (maker) {
                fake_.add_present(address, maker);
                plugged_.insert(address);
            }
        }
        if (dir != nullptr) {
            g_dir_close(dir);
        }
        GFile *root = g_file_new_for_path(dir_.c_str());
        monitor_ = g_file_monitor_directory(root, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
        g_object_unref(root);
        if (monitor_ != nullptr) {
            g_signal_connect_data(monitor_, "changed", G_CALLBACK(on_changed), new std::shared_ptr<SeamState>(state_),
                                  [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<SeamState> *>(data); },
                                  G_CONNECT_DEFAULT);
        }
        return fake_.register_hotplug(fn, data);
    }

    void deregister_hotplug() override
    {
        if (monitor_ != nullptr) {
            g_file_monitor_cancel(monitor_);
            g_object_unref(monitor_);
            monitor_ = nullptr;
        }
        fake_.deregister_hotplug();
    }

    int handle_events() override
    {
        int rc = fake_.handle_events();
        for (;;) {
            SeamEvent e;
            {
                std::lock_guard<std::mutex> hold(state_->lock);
                if (state_->events.empty()) {
                    break;
                }
                e = std::move(state_->events.front());
                state_->events.pop_front();
            }
            if (!e.arrival && plugged_.erase(e.address) != 0) {
                fake_.unplug(e.address);
            } else if (e.arrival && plugged_.count(e.address) == 0) {
                if (FakeDeviceMaker maker = maker_of(e.description)) {
                    plugged_.insert(e.address);
                    fake_.plug(e.address, maker);
                }
            }
        }
        return rc;
    }

    void interrupt() override { fake_.interrupt(); }

    std::unique_ptr<UsbDeviceHandle> open(TavroUsbDevice *device, int *error) override
    {
        return fake_.open(device, error);
    }

private:
    std::string dir_;
    std::shared_ptr<SeamState> state_;
    FakeUsbBackend fake_;
    GFileMonitor *monitor_ = nullptr;
    std::set<int> plugged_; /* the event thread's (and registration's) */
};

std::unique_ptr<TavroUsbBackend> seam_factory(int *error)
{
    *error = 0;
    return std::make_unique<SeamBackend>(g_getenv("TAVRO_TEST_USB_DEVICES"));
}

/* Installed when the module loads, only with the variable set. */
const bool installed = [] {
    const char *dir = g_getenv("TAVRO_TEST_USB_DEVICES");
    if (dir != nullptr && *dir != '\0') {
        tavro_usb_backend_set_factory_for_testing(seam_factory);
        return true;
    }
    return false;
}();

} // namespace
