/* The USB device controller with a session linked to the loopback host:
 * scripted devices plugged through a fake backend, usbredir channels
 * offered by the host, the controller's signals recorded, and the guest end
 * of a usbredir channel (a guest-role parser) for what reached the guest. */
#pragma once

#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "fake-usb-backend.h"
#include "session-fixture.h"
#include "tavro-protocol.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usbredir-channel.h"
#include "tavro-usbredir-proto.h"
#include "usbredir-peer.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

// Body of a channels-list message: a 32-bit count, then a type byte and an id byte per entry. Two
// entries take 4 + 2 * 2 = 8 bytes.
testhost::Bytes channel_list(const std::vector<std::pair<uint8_t, uint8_t>> &entries)
{
    testhost::BodyWriter w;
    w.u32(static_cast<uint32_t>(entries.size()));
    for (auto [type, id] : entries) {
        w.u8(type).u8(id);
    }
    return w.take();
}

// Captures the ids by value, so the returned maker can outlive this call; the device is built when
// the maker is run with a context.
FakeDeviceMaker vendor(uint16_t vid, uint16_t pid)
{
    return [vid, pid](FakeUsbContext *ctx) { return fake_vendor_device(ctx, vid, pid, 0); };
}

/* The guest end of one usbredir channel of the host. */
class Guest {
public:
    // The parser keeps pointers to out_ and out_lock_, so a Guest must stay where it was built;
    // the mutex member already rules out copying.
    explicit Guest(std::shared_ptr<testhost::Channel> hc) : hc_(std::move(hc)), peer_(false, 0xffff)
    {
        peer_.set_sink(&out_, &out_lock_);
    }

    /* Moves bytes both ways until pred holds over the messages seen. */
    bool until(const std::function<bool(const UsbredirPeer &)> &pred)
    {
        // Each pass feeds the new channel data to the parser, lets it read and write, sends what
        // it wrote back to the client, and then asks pred. A pred that already holds still gets
        // one full pass.
        return wait_until(
            [&] {
                for (const auto &m : hc_->received_from(seen_)) {
                    // Counts messages of other types too, because seen_ is a position in
                    // everything the channel received. It persists between calls, so no data is
                    // fed twice.
                    seen_++;
                    if (m.type == TAVRO_MSGC_TAVROVMC_DATA) {
                        peer_.feed(std::string(m.body.begin(), m.body.end()));
                    }
                }
                peer_.read_all();
                peer_.write_all();
                std::string bytes;
                {
                    // The swap empties out_ under the lock, and the send happens after the lock is
                    // released.
                    std::lock_guard<std::mutex> hold(out_lock_);
                    bytes.swap(out_);
                }
                if (!bytes.empty()) {
                    hc_->send(TAVRO_MSG_TAVROVMC_DATA, testhost::Bytes(bytes.begin(), bytes.end()));
                }
                return pred(peer_);
            },
            5000ms);
    }
    int count(uint32_t type) const { return peer_.count(type); }
    /* The guest's parser, to send requests with (test thread). */
    UsbredirPeer &peer() { return peer_; }

private:
    std::shared_ptr<testhost::Channel> hc_;
    UsbredirPeer peer_;
    std::string out_;
    std::mutex out_lock_;
    size_t seen_ = 0;
};

// What the signal handlers saw, in order of arrival. A test that reads events or errors directly
// must hold lock, as the handlers do when they append.
struct Recorded {
    std::mutex lock;
    std::vector<std::string> events; /* guarded by lock */
    std::vector<std::pair<unsigned, std::string>> errors;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(e);
    }
    int count(const std::string &e)
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<int>(std::count(events.begin(), events.end(), e));
    }
};

// Fits signals that pass one argument after the instance; with another number, data would arrive
// in a different position. The argument is ignored and the signal's name is recorded.
void on_recorded_signal(GObject *, gpointer, gpointer data)
{
    auto *pair = static_cast<std::pair<Recorded *, const char *> *>(data);
    pair->first->add(pair->second);
}

// GLib runs this when the handler's closure goes away, which frees the pair allocated for that one
// connection.
void free_recorded_pair(gpointer data, GClosure *)
{
    delete static_cast<std::pair<Recorded *, const char *> *>(data);
}

void on_connect_error(GObject *, guint code, gpointer text, gpointer data)
{
    auto *r = static_cast<Recorded *>(data);
    std::lock_guard<std::mutex> hold(r->lock);
    // The text is copied into a std::string, so the record does not depend on how long the
    // signal's argument lives.
    r->errors.emplace_back(code, static_cast<const char *>(text));
}

// Lends the session a fake backend, a temporary data directory and a recorder. Tests start with
// controller() or offer(), then plug devices into backend_ and look at states, events and the
// guest end.
class UsbControllerTest : public SessionTest {
protected:
    void SetUp() override
    {
        // The backend goes in before the session is set up and comes out after it is torn down, so
        // the session never runs without it.
        FakeUsbBackend::install(&backend_);
        dir_ = g_dir_make_tmp("usbctl-XXXXXX", nullptr);
        SessionTest::SetUp();
    }
    void TearDown() override
    {
        SessionTest::TearDown();
        FakeUsbBackend::uninstall();
        // The directory is removed once the session is gone, because the controller's data path
        // points there.
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir_);
        EXPECT_EQ(system(cmd), 0);
        g_free(dir_);
    }

    /* The controller of the session, with the signals recorded. */
    TavroUsbDeviceController *controller()
    {
        TavroUsbDeviceController *c = tavro_usb_device_controller_get(session_);
        // Connects the handlers on the first successful call only; connecting again would record
        // each signal twice. The data path is set at the same moment, so a test should call this
        // before it needs files in dir_.
        if (c != nullptr && !watched_) {
            watched_ = true;
            g_object_set(c, "data-path", dir_, NULL);
            for (const char *name : {"device-added", "device-removed", "device-connection-changed"}) {
                g_signal_connect_data(c, name, G_CALLBACK(on_recorded_signal),
                                      new std::pair<Recorded *, const char *>(&rec_, name), free_recorded_pair,
                                      G_CONNECT_DEFAULT);
            }
            g_signal_connect(c, "usb-connect-error", G_CALLBACK(on_connect_error), &rec_);
        }
        return c;
    }

    // Returns the host's end of the main channel, or null on a timeout. The host can see the link
    // before the client's channel is ready, hence the second wait; each wait has its own 5 s.
    std::shared_ptr<testhost::Channel> connect_main()
    {
        EXPECT_TRUE(tavro_session_connect(session_));
        auto hc = host_.wait_linked(TAVRO_CHANNEL_TYPE_MAIN, 0, 5000ms);
        bool ready = hc && wait_until(
                               [&] {
                                   TavroChannel *m = tavro_session_get_main_channel(session_);
                                   return m && tavro_channel_is_ready(m);
                               },
                               5000ms);
        return ready ? hc : nullptr;
    }

    /* Offers usbredir channels with these ids and waits until the
     * controller lists them. */
    std::shared_ptr<testhost::Channel> offer(const std::vector<uint8_t> &ids)
    {
        /* The controller is there before the channels, as in a session. */
        if (controller() == nullptr) {
            return nullptr;
        }
        auto main = connect_main();
        if (!main) {
            return nullptr;
        }
        std::vector<std::pair<uint8_t, uint8_t>> entries;
        for (uint8_t id : ids) {
            entries.emplace_back(TAVRO_CHANNEL_TYPE_USBREDIR, id);
        }
        main->send(TAVRO_MSG_MAIN_CHANNELS_LIST, channel_list(entries));
        TavroUsbDeviceController *c = controller();
        // Compares the number of channels, not their ids. The list comes with a reference that
        // each try must drop.
        bool listed = wait_until(
            [&] {
                GPtrArray *channels = tavro_usb_device_controller_get_channels(c);
                guint n = channels->len;
                g_ptr_array_unref(channels);
                return n == ids.size();
            },
            5000ms);
        return listed ? main : nullptr;
    }

    // Returns a new reference that the caller must drop, or null when no device has the address.
    // It is taken before the list is released, so the device outlives the list.
    TavroUsbDevice *device_at(int address)
    {
        GPtrArray *devices = tavro_usb_device_controller_get_devices(controller());
        TavroUsbDevice *found = nullptr;
        for (guint i = 0; i < devices->len; i++) {
            auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
            if (static_cast<int>(tavro_usb_device_get_devaddr(d)) == address) {
                found = tavro_usb_device_ref(d);
            }
        }
        g_ptr_array_unref(devices);
        return found;
    }

    // Gives 99 when no device has the address, which is what a test expects after an unplug.
    unsigned state_at(int address)
    {
        TavroUsbDevice *d = device_at(address);
        /* Under the devices lock: the loop thread writes states. */
        unsigned s = d != nullptr ? controller_get_state(controller(), d) : 99;
        if (d != nullptr) {
            tavro_usb_device_unref(d);
        }
        return s;
    }

    int free_channels()
    {
        // Stays -1 if the property read stores nothing, so that cannot be mistaken for zero free
        // channels.
        int n = -1;
        g_object_get(controller(), "free-channels", &n, NULL);
        return n;
    }

    FakeUsbBackend backend_;
    Recorded rec_;
    char *dir_ = nullptr;
    bool watched_ = false;
};

} // namespace
} // namespace tavro::test
