/* The controller's special device kinds against scripted devices and the
 * loopback host: disk capacity checks, the disk notice and the storage
 * switch, drive redirection's hand-over of unmounted disks, mice for the
 * pointer grab and USB displays, pen tablets, and USB printers turned
 * network printers through a stub helper script. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include "tavro-settings.h"
#include "tavro-test-host-startup.h"
#include "tavro-usb-capacity.h"
#include "tavro-usb-hid.h"
#include "tavro-usb-kinds-priv.h"
#include "tavro-usb-printer.h"
#include "tavro-usb-storage.h"
#include "tavro-usb-sysfs.h"
#include "tavro-wire.h"
#include "test-time.h"
#include "usb-controller-fixture.h"

namespace tavro::test {
namespace {

// Upper limit for the polling waits below, handed to failure_bound; a wait ends as soon as its
// condition holds, so a passing test does not spend the whole time.
constexpr auto kBound = std::chrono::milliseconds(5000);

// Returns a maker instead of a device, because the fake needs the context that the backend hands
// in on plugging. The image is 16 blocks of 512 bytes. The port matters to the disk notice: a disk
// on port 4 is announced with the server's virtual port unchanged, while on the default port 2 the
// notice shows that port plus 4.
FakeDeviceMaker mass_storage(uint16_t vid, uint16_t pid, int port = 2)
{
    return [vid, pid, port](FakeUsbContext *ctx) -> std::unique_ptr<FakeUsbDevice> {
        auto disk = std::make_unique<FakeMassStorage>(ctx, vid, pid, std::vector<uint8_t>(512 * 16));
        disk->port = port;
        return disk;
    };
}

FakeDeviceMaker mouse(uint16_t vid, uint16_t pid)
{
    return [vid, pid](FakeUsbContext *ctx) { return fake_mouse(ctx, vid, pid); };
}

// A file that cannot be read gives an empty string: text then stays null, which g_free accepts.
// Usb2netFiles::take_args relies on this to tell that the helper did not run.
std::string slurp(const std::string &path)
{
    gchar *text = nullptr;
    gsize length = 0;
    std::string s;
    if (g_file_get_contents(path.c_str(), &text, &length, nullptr)) {
        s.assign(text, length);
    }
    g_free(text);
    return s;
}

// The mode is set after writing, since the helper scripts need 0755 to be executable. A failing
// ASSERT leaves only this function; the caller goes on, with the test marked as failed.
void put(const std::string &path, const std::string &text, int mode = 0644)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr));
    g_chmod(path.c_str(), mode);
}

class UsbKindsTest : public UsbControllerTest {
protected:
    void TearDown() override
    {
        // The time scale is a global setting that several tests lower to 0.02. Putting it back
        // here also covers tests that leave early through a failed ASSERT.
        tavro_session_set_time_scale_for_testing(1.0);
        UsbControllerTest::TearDown();
    }

    /* Offers usbredir channels and links each of them. */
    std::shared_ptr<testhost::Channel> linked(const std::vector<uint8_t> &ids)
    {
        // Returns the main channel only if the offer worked and the channels became ready in time;
        // otherwise null, which callers must check. Connecting runs on the session's loop, while
        // the waiting is done on the test's thread. After one channel fails, the && skips the wait
        // for the later ones, although they are still told to connect.
        auto main = offer(ids);
        if (!main) {
            return nullptr;
        }
        GPtrArray *channels = tavro_usb_device_controller_get_channels(controller());
        bool ready = true;
        for (guint i = 0; i < channels->len; i++) {
            auto *ch = TAVRO_CHANNEL(g_ptr_array_index(channels, i));
            run_on_loop(session_, [ch] { tavro_channel_connect(ch); });
            ready = ready && wait_until([ch] { return tavro_channel_is_ready(ch); }, failure_bound(kBound));
        }
        g_ptr_array_unref(channels);
        return ready ? main : nullptr;
    }

    /* The redirect type, read under the controller's devices lock (the
     * controller's threads write it). */
    unsigned redir_type_at(int address)
    {
        TavroUsbDevice *d = device_at(address);
        if (d == nullptr) {
            // Stands for "no such device" and differs from the redirect types the tests expect (1,
            // 2 and 7), so a missing device shows up as a failed comparison instead of a crash.
            return 99;
        }
        unsigned type;
        {
            // The block ends the lock before the reference is dropped below, so the unref does not
            // run with devices_lock held.
            std::lock_guard<std::mutex> hold(controller_priv(controller())->devices_lock);
            type = d->redir_type;
        }
        tavro_usb_device_unref(d);
        return type;
    }

    bool wait_state(int address, unsigned state)
    {
        return wait_until([&] { return state_at(address) == state; }, failure_bound(kBound));
    }

    void watch(const char *signal)
    {
        // The pair is allocated for this connection and released by free_recorded_pair when the
        // handler goes away. It stores the signal name as a bare pointer, so callers must pass a
        // string that outlives the connection, such as a literal.
        g_signal_connect_data(controller(), signal, G_CALLBACK(on_recorded_signal),
                              new std::pair<Recorded *, const char *>(&rec_, signal), free_recorded_pair,
                              G_CONNECT_DEFAULT);
    }

    /* Remote mouse modes the main channel asked for, in order, after the
     * first skip requests. */
    static std::vector<int> mouse_modes(const std::shared_ptr<testhost::Channel> &main, size_t skip = 0)
    {
        // Reads the mode from the first two body bytes, little endian, and passes over shorter
        // bodies. Tests note the count before an action and pass it as skip, so they compare just
        // the new requests: with 2, 4, 2 received and skip 1, the result is 4, 2.
        std::vector<int> modes;
        for (const auto &m : main->received()) {
            if (m.type == TAVRO_MSGC_MAIN_MOUSE_MODE_REQUEST && m.body.size() >= 2) {
                modes.push_back(static_cast<int>(tavro_wire_get_le(m.body.data(), 2)));
            }
        }
        // The min keeps the erase inside the vector: a skip larger than the number of requests
        // gives an empty list.
        modes.erase(modes.begin(), modes.begin() + static_cast<long>(std::min(skip, modes.size())));
        return modes;
    }
};

/* ---- mass storage ---------------------------------------------------------- */

TEST_F(UsbKindsTest, CapacityCheckRedirectsSmallDisksAsUsbDevices)
{
    /* No channels: nothing else classifies the disks meanwhile. */
    TavroUsbDeviceController *c = controller();
    ASSERT_NE(c, nullptr);
    const TavroUsbStrategyTypes file_redir{2, 2, 2, 2};
    tavro_usb_device_controller_set_strategy_types(c, &file_redir);
    // The capacity is the block count times 512, in MB: last address 1048575 means 1048576 blocks,
    // so 512 MB, and 4194303 gives 2048 MB. The 2 GB disk is not forced under the default check
    // but is with a threshold of 3 GB, as 2048 is below 3072. A probes value of 0 means the disk
    // must not even be opened.
    struct Row {
        const char *name;
        int address;
        int64_t last_lba; /* 512-byte blocks; -1: the probe cannot open the disk */
        const char *config;
        int capacity, forced;
        unsigned redir_type;
        int probes;
    } rows[] = {
        {"512 MB, default check", 5, 1048575, "", 512, 1, 1, 1},
        {"2 GB, default check", 6, 4194303, "", 2048, 0, 2, 1},
        {"check off", 7, 1048575, R"({"enable":0,"threshold":1})", -2, 0, 2, 0},
        {"threshold 3 GB", 8, 4194303, R"({"enable":1,"threshold":3})", 2048, 1, 1, 1},
        {"incomplete config: default", 9, 1048575, R"({"enable":0})", 512, 1, 1, 1},
        {"probe fails", 10, -1, "", -2, 0, 2, 1},
    };
    std::atomic<int> probes{0};
    std::map<int, int64_t> sizes; /* pid -> last address */
    for (const Row &r : rows) {
        // The probe opener is given just vendor and product id, so each row gets its own product
        // id (0x105 for address 5) to let the opener find the right size.
        sizes[0x100 + r.address] = r.last_lba;
        backend_.plug(r.address, mass_storage(0x0781, static_cast<uint16_t>(0x100 + r.address)));
    }
    usb_util_set_probe_settle_ms_for_testing(0);
    // Stands in for opening the real disk and counts the attempts. A size of -1 returns a result
    // without a handle, which is the failed probe. Otherwise last_lba is set by hand, so a fake
    // with a single block of data can report a disk of gigabytes.
    usb_util_set_probe_opener_for_testing([&](uint16_t vid, uint16_t pid) {
        probes++;
        UsbProbeOpen open;
        if (sizes[pid] >= 0) {
            auto d = std::make_unique<FakeMassStorage>(&backend_.ctx, vid, pid, std::vector<uint8_t>(512));
            d->last_lba = sizes[pid];
            open.handle = std::move(d);
        }
        return open;
    });
    const TavroUsbStrategyTypes usb_redir{2, 2, 1, 2};
    tavro_usb_device_controller_set_strategy_types(c, &usb_redir);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        manager_set_usbCustomConfig(c, "usb_mass_storage_capacity_check", r.config);
        // Reset for each row, after its configuration is set, so that the count compared below
        // belongs to this row's request alone.
        probes = 0;
        TavroUsbDevice *d = device_at(r.address);
        ASSERT_NE(d, nullptr);
        // The start values -2 and 2 are also what the rows without a usable probe expect for
        // capacity and redirect type. The zero ids are not: the checks of pid and addr show that
        // the result was filled in for those rows as well.
        TavroUsbCapacityResult result{-2, 2, 0, 0, 0, 0, 0};
        tavro_usb_device_manager_get_capacity(c, d, &result);
        EXPECT_EQ(result.capacity, r.capacity);
        EXPECT_EQ(result.forced, r.forced);
        EXPECT_EQ(result.redir_type, r.redir_type);
        EXPECT_EQ(result.pid, 0x100 + r.address);
        EXPECT_EQ(result.addr, r.address);
        EXPECT_EQ(probes.load(), r.probes);
        EXPECT_EQ(d->below_threshold, r.forced ? 1 : -1); /* lets the disk past the auto-connect filter */
        tavro_usb_device_unref(d);
    }

    /* A second request while a check of the device runs leaves its result
     * untouched; a device that is not listed does too. */
    TavroUsbDevice *d = device_at(6);
    // The flag is set by hand to imitate a check in progress, under the lock that guards the
    // device's fields. The value 77 in each result field matches nothing a real check would give
    // here, so any write to the result would show.
    controller_priv(c)->devices_lock.lock();
    d->capacity_check_running = 1;
    controller_priv(c)->devices_lock.unlock();
    TavroUsbCapacityResult untouched{77, 77, 77, 77, 77, 77, 77};
    tavro_usb_device_manager_get_capacity(c, d, &untouched);
    // Carries the same ids as the plugged disk at address 6 but was never plugged and has address
    // 99, so matching ids alone must not be enough to get an answer. Ownership passes to the
    // shared pointer through release().
    auto unlisted = std::make_unique<FakeMassStorage>(&backend_.ctx, 0x0781, 0x106, std::vector<uint8_t>(512));
    unlisted->address = 99;
    TavroUsbDevice *stranger = tavro_usb_device_new_from_info(std::shared_ptr<UsbDeviceInfo>(unlisted.release()));
    tavro_usb_device_manager_get_capacity(c, stranger, &untouched);
    EXPECT_EQ(untouched.capacity, 77);
    EXPECT_EQ(untouched.vid, 77);
    tavro_usb_device_unref(stranger);
    tavro_usb_device_unref(d);
    // Both probe hooks are global to the process and the opener captures this test's locals by
    // reference, so it must be removed before they go out of scope.
    usb_util_set_probe_opener_for_testing(nullptr);
    usb_util_set_probe_settle_ms_for_testing(1000);
}

TEST_F(UsbKindsTest, StorageSwitchAndDiskNoticeAndHandOverOfUnmountedDisks)
{
    // Two channels, because two disks are to be redirected at the same time and each takes one.
    auto main = linked({0, 1});
    ASSERT_TRUE(main) << LogCapture::dump();
    TavroUsbDeviceController *c = controller();
    backend_.plug(5, mass_storage(0x0781, 0x5567));
    backend_.plug(6, mass_storage(0x090c, 0x1000));
    backend_.plug(7, vendor(0x1234, 0x5678));

    /* Switched on without the allow list: both disks connect, nobody is
     * told; switched off: both go back and take the new type. */
    tavro_usb_device_controller_set_storage_redir(c, 1);
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_REDIRECTED));
    ASSERT_TRUE(wait_state(6, TAVRO_USB_STATE_REDIRECTED));
    EXPECT_EQ(state_at(7), TAVRO_USB_STATE_IDLE);
    EXPECT_TRUE(LogCapture::contains("not send udisk redir info use_udisk_white_list=0, enable_vir_bus_port=0"));
    // The states are read right after the call without waiting, so the test also requires that
    // switching off has given the disks back by the time it returns.
    tavro_usb_device_controller_set_storage_redir(c, 2);
    EXPECT_EQ(state_at(5), TAVRO_USB_STATE_IDLE);
    EXPECT_EQ(state_at(6), TAVRO_USB_STATE_IDLE);
    EXPECT_EQ(redir_type_at(5), 2u);
    {
        std::lock_guard<std::mutex> hold(usb_kinds(c).pending_lock);
        EXPECT_TRUE(usb_kinds(c).pending.empty());
    }

    /* With the allow list and virtual ports: the disk on the channel with
     * a virtual bus and port is announced (queued until the agent is
     * there); the other channel has none. */
    tavro_usb_device_ctrl_set_use_udisk_white_list(c, 1);
    tavro_usb_device_controller_set_enable_virbusport(c, 1);
    g_autoptr(GPtrArray) channels = tavro_usb_device_controller_get_channels(c);
    // Only the first channel gets a bus and port. The second is left without them on purpose, so
    // that one of the two disks cannot be announced.
    auto *first = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, 0));
    tavro_usbredir_channel_set_virt_bus(first, 1);
    tavro_usbredir_channel_set_virt_port(first, 2);
    tavro_usb_device_controller_set_storage_redir(c, 1);
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_REDIRECTED));
    ASSERT_TRUE(wait_state(6, TAVRO_USB_STATE_REDIRECTED));
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[usb-redir]find no vir bus and port"); },
                           failure_bound(kBound)));
    // Which disk lands on which channel is not fixed, so the expected ids in the notice are taken
    // from the device that this channel really carries.
    TavroUsbDevice *on_first = tavro_usbredir_channel_get_TavroUsbDevice(first);
    ASSERT_NE(on_first, nullptr);
    std::vector<UsbPendingInfo> pending;
    {
        // The queue is copied under its lock, so the parsing and the checks that may leave the
        // test early work on a private copy.
        std::lock_guard<std::mutex> hold(usb_kinds(c).pending_lock);
        pending = usb_kinds(c).pending;
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].type, 79);
    cJSON *notice = cJSON_Parse(pending[0].text.c_str());
    ASSERT_NE(notice, nullptr) << pending[0].text;
    struct Field {
        const char *name;
        int value;
    } fields[] = {{"type", 1},
                  {"vid", static_cast<int>(on_first->vid)},
                  {"pid", static_cast<int>(on_first->pid)},
                  {"bus", 1},
                  {"addr", static_cast<int>(on_first->devaddr)},
                  {"vbus", 1},
                  {"vport", 6}}; /* port 2 + offset 4 (the device's port is not 4) */
    for (const Field &f : fields) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(notice, f.name);
        EXPECT_TRUE(cJSON_IsNumber(item) && item->valueint == f.value) << f.name << " in " << pending[0].text;
    }
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(notice, "device_name")));
    cJSON_Delete(notice);
    tavro_usb_device_unref(on_first);

    /* The agent starts: the queued notice goes out as agent message 79. */
    testhost::BodyWriter tokens;
    tokens.u32(10);
    main->send(TAVRO_MSG_MAIN_AGENT_CONNECTED_TOKENS, tokens.take());
    ASSERT_TRUE(wait_until(
        [&] {
            // The agent message's type is in bytes 4 to 7 of the body, little endian, hence the
            // size check before the read. Other agent messages may be sent too, so the whole list
            // is searched instead of just its last entry.
            for (const auto &m : main->received()) {
                if (m.type == TAVRO_MSGC_MAIN_AGENT_DATA && m.body.size() >= 8 &&
                    tavro_wire_get_le(m.body.data() + 4, 4) == 79) {
                    return true;
                }
            }
            return false;
        },
        failure_bound(kBound)));
    {
        std::lock_guard<std::mutex> hold(usb_kinds(c).pending_lock);
        EXPECT_TRUE(usb_kinds(c).pending.empty());
    }

    /* Drive redirection hands over the disks that are not mounted here. */
    tavro_usb_device_controller_set_storage_redir(c, 2);
    EXPECT_EQ(tavro_usb_device_controller_redir_unmounted_disks(c, {{0x0781, 0x5567}}), 1);
    ASSERT_TRUE(wait_state(6, TAVRO_USB_STATE_REDIRECTED));
    EXPECT_EQ(state_at(5), TAVRO_USB_STATE_IDLE);
    EXPECT_EQ(state_at(7), TAVRO_USB_STATE_IDLE);
}

/* The server gives a usbredir channel its virtual bus and port (main
 * message 132); a disk redirected over it is announced with them, and the
 * guest's plug notice (agent message 80, type 102) takes the disk back and
 * keeps it local. */
TEST_F(UsbKindsTest, ServerVirtualPortAnnouncesTheDiskAndTheGuestCanGiveItBack)
{
    auto main = linked({3});
    ASSERT_TRUE(main) << LogCapture::dump();
    TavroUsbDeviceController *c = controller();
    // Builds the message body: one byte of channel type, one byte of channel id, then bus and port
    // as 32-bit values.
    auto redir_info = [&](uint8_t type, uint8_t id, uint32_t bus, uint32_t port) {
        testhost::BodyWriter w;
        w.u8(type).u8(id).u32(bus).u32(port);
        return main->send(TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO, w.take());
    };
    g_autoptr(GPtrArray) channels = tavro_usb_device_controller_get_channels(c);
    auto *ch = TAVRO_USBREDIR_CHANNEL(g_ptr_array_index(channels, 0));
    /* Not a usbredir channel, or not ours: nothing changes. */
    ASSERT_TRUE(redir_info(2, 3, 7, 7));
    // The first message has the right id with the wrong type, this one the right type with the
    // wrong id. Both go out before the valid one on the same connection, so once bus 2 is visible
    // they have been handled already and the checks after the wait cover them too.
    ASSERT_TRUE(redir_info(9, 4, 8, 8));
    ASSERT_TRUE(redir_info(9, 3, 2, 5));
    ASSERT_TRUE(wait_until([&] { return tavro_usbredir_channel_get_virt_bus(ch) == 2; }, failure_bound(kBound)));
    EXPECT_EQ(tavro_usbredir_channel_get_virt_port(ch), 5);
    // The server's message alone has to turn virtual ports on: unlike the previous test, this one
    // never calls the setter.
    EXPECT_EQ(tavro_usb_device_controller_get_enable_virbusport(c), 1);
    EXPECT_TRUE(LogCapture::contains("tavro_usb_device_set_redir_info channelId 3,virt_bus 2,virt_port 5"));
    EXPECT_FALSE(LogCapture::contains("virt_bus 7"));

    tavro_usb_device_ctrl_set_use_udisk_white_list(c, 1);
    backend_.plug(5, mass_storage(0x0781, 0x5567));
    tavro_usb_device_controller_set_storage_redir(c, 1);
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_REDIRECTED));
    std::string notice;
    ASSERT_TRUE(wait_until(
        [&] {
            // No agent is connected in this test, so the notice stays in the queue and can be read
            // there. The text is copied while the lock is held.
            std::lock_guard<std::mutex> hold(usb_kinds(c).pending_lock);
            for (const UsbPendingInfo &p : usb_kinds(c).pending) {
                if (p.type == 79) {
                    notice = p.text;
                }
            }
            return !notice.empty();
        },
        failure_bound(kBound)));
    EXPECT_NE(notice.find(R"("vbus":2,"vport":9)"), std::string::npos) << notice; /* port 5 + offset 4 */

    /* The guest's notices: another type, or fields missing, change nothing. */
    auto plug_notice = [&](const std::string &json) {
        return main->send(testhost::kMsgMainAgentData,
                          testhost::agent_message(80, testhost::Bytes(json.begin(), json.end())));
    };
    ASSERT_TRUE(plug_notice(R"({"vid":1921,"pid":21863,"bus":1,"addr":5,"type":101})"));
    ASSERT_TRUE(plug_notice(R"({"vid":1921,"pid":21863,"bus":1,"type":102})"));
    ASSERT_TRUE(plug_notice("not json"));
    ASSERT_TRUE(plug_notice(R"({"vid":1921,"pid":21863,"bus":1,"addr":5,"type":102})"));
    // The three notices without effect were sent first on the same channel, so when the disk turns
    // idle they have been dealt with as well, and the log can be counted.
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_IDLE));
    const std::string log = LogCapture::dump();
    size_t notices = 0;
    // Each search starts one character after the last hit. Two lines are expected: the complete
    // notices of type 101 and type 102 are logged, while the one without addr and the text that is
    // no JSON do not get that far.
    for (size_t at = log.find("[usb-redir]notify device plug 0781:5567(1-5) type = "); at != std::string::npos;
         at = log.find("[usb-redir]notify device plug 0781:5567(1-5) type = ", at + 1)) {
        notices++;
    }
    EXPECT_EQ(notices, 2u);
    /* Kept local afterwards: marked as not to be redirected again. */
    TavroUsbDevice *d = device_at(5);
    ASSERT_NE(d, nullptr);
    // The mark may be set a little after the disk shows idle, so it is waited for instead of read
    // once.
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> hold(controller_priv(c)->devices_lock);
            return d->not_allowed == 1;
        },
        failure_bound(kBound)));
    tavro_usb_device_unref(d);

    /* A disk on hub port 4 takes the server's port as it is (no offset).
     * The disk above shows idle before its channel is let go: wait for the
     * channel, which is the only one. */
    ASSERT_TRUE(wait_until([&] { return tavro_usbredir_channel_get_vvid(ch) == 0; }, failure_bound(kBound)));
    backend_.plug(8, mass_storage(0x0781, 0x5581, 4));
    ASSERT_TRUE(tavro_usb_device_controller_connect_dev(c, 0x0781, 0x5581, 1, 8)) << LogCapture::dump();
    ASSERT_TRUE(wait_state(8, TAVRO_USB_STATE_REDIRECTED)) << LogCapture::dump();
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> hold(usb_kinds(c).pending_lock);
            int disks = 0;
            for (const UsbPendingInfo &p : usb_kinds(c).pending) {
                // The first disk's notice is still queued, so the new disk's is the second entry
                // of type 79. Taking the first match would read the old text with vport 9.
                if (p.type == 79 && ++disks == 2) {
                    notice = p.text;
                }
            }
            return disks == 2;
        },
        failure_bound(kBound)))
        << LogCapture::dump();
    EXPECT_NE(notice.find(R"("vbus":2,"vport":5)"), std::string::npos) << notice;
}

/* ---- mice and pen tablets -------------------------------------------------- */

TEST_F(UsbKindsTest, PointerGrabRedirectsIdleMiceButNotPenTabletsAndGivesThemBack)
{
    tavro_session_set_time_scale_for_testing(0.02);
    // Three channels for three devices: the tablet must stay local because it is a tablet, not
    // because no channel was free.
    auto main = linked({0, 1, 2});
    ASSERT_TRUE(main);
    TavroUsbDeviceController *c = controller();
    watch("mouse-motion-grab-lock");
    watch("mouse-motion-grab-unlock");
    backend_.plug(5, mouse(0x046d, 0xc077));
    backend_.plug(6, mouse(0x056a, 0x0357)); /* a pen tablet */
    backend_.plug(7, mouse(0x1bcf, 0x0005)); /* redirected already */
    TavroUsbDevice *tablet = device_at(6);
    // The wacom field is set by hand, as this fake is built by the same maker as the mice. The
    // grab has to go by this field to leave the device alone.
    controller_priv(c)->devices_lock.lock();
    tablet->wacom = 1;
    controller_priv(c)->devices_lock.unlock();
    tavro_usb_device_unref(tablet);
    ASSERT_TRUE(tavro_usb_device_controller_connect_dev(c, 0x1bcf, 0x0005, 1, 7));
    ASSERT_TRUE(wait_state(7, TAVRO_USB_STATE_REDIRECTED));

    // Linking may already have caused mode requests. Counting them here lets the later checks see
    // just what the grab adds: mode 4 on locking, then mode 2 on release.
    const size_t base = mouse_modes(main).size();
    tavro_usb_device_controller_mouse_grab_lock(c);
    EXPECT_EQ(rec_.count("mouse-motion-grab-lock"), 1);
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_REDIRECTED));
    EXPECT_EQ(state_at(6), TAVRO_USB_STATE_IDLE);
    // One open for the mouse at address 7 before the grab and one for address 5 during it; a third
    // would mean that the tablet was opened or a mouse was opened twice.
    EXPECT_EQ(backend_.opens(), 2); /* the redirected mouse was left alone */
    ASSERT_TRUE(wait_until([&] { return mouse_modes(main, base) == std::vector<int>{4}; }, failure_bound(kBound)));

    tavro_usb_device_controller_mouse_grab_unlock(c);
    EXPECT_EQ(rec_.count("mouse-motion-grab-unlock"), 1);
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_IDLE));
    // The release also takes back the mouse that was redirected before the grab began, not just
    // the one the grab itself connected.
    ASSERT_TRUE(wait_state(7, TAVRO_USB_STATE_IDLE));
    ASSERT_TRUE(wait_until([&] { return mouse_modes(main, base) == std::vector<int>{4, 2}; }, failure_bound(kBound)));
}

TEST_F(UsbKindsTest, UsbDisplayMouseIsChosenRedirectedAndGivenBackWithOneRetry)
{
    tavro_session_set_time_scale_for_testing(0.02);
    ASSERT_TRUE(linked({0}));
    TavroUsbDeviceController *c = controller();
    backend_.plug(5, mouse(0x046d, 0xc077)); /* not a mouse for udev */
    backend_.plug(6, mouse(0x1bcf, 0x0005));
    // Replaces the udev listing with a single input device that is marked as a mouse and has the
    // ids of the device at address 6. The mouse at address 5 is missing from it, so the choice
    // cannot rest on its being plugged first.
    tavro_udev_set_enumerator([](const char *subsystem, std::vector<TavroUdevDevice> *out) {
        if (g_str_equal(subsystem, "input")) {
            out->push_back({"/dev/input/event3", {{"ID_VENDOR_ID", "1bcf"}, {"ID_MODEL_ID", "0005"},
                                                  {"ID_INPUT_MOUSE", "1"}}});
        }
        return true;
    });
    /* No configured mouse: the first that udev calls a mouse. */
    change_mouse_redir_type_for_usb_display(c, 1);
    ASSERT_TRUE(wait_state(6, TAVRO_USB_STATE_REDIRECTED));
    EXPECT_EQ(state_at(5), TAVRO_USB_STATE_IDLE);
    change_mouse_redir_type_for_usb_display(c, 0);
    EXPECT_EQ(state_at(6), TAVRO_USB_STATE_IDLE);

    /* Giving back a mouse that is not redirected fails and is tried once
     * more a second later on the default main context. */
    change_mouse_redir_type_for_usb_display(c, 0);
    EXPECT_TRUE(LogCapture::contains("[usb-redir]Manual disconnet mouse device failed for first time"));
    ASSERT_TRUE(wait_until(
        [] {
            // Nothing else in this test runs the default main context, so the retry's timer would
            // never fire without this call. It does not block, which leaves wait_until in charge
            // of the time limit.
            g_main_context_iteration(nullptr, FALSE);
            return LogCapture::contains("try to disconnect device for second time");
        },
        failure_bound(kBound)));

    /* A configured mouse wins over udev's choice. */
    tavro_usb_controller_add_redir_mouse_for_usb_screen(c, 0x046d, 0xc077);
    set_mouse_info_redir_for_usb_display(c);
    change_mouse_redir_type_for_usb_display(c, 1);
    ASSERT_TRUE(wait_state(5, TAVRO_USB_STATE_REDIRECTED));
    EXPECT_EQ(state_at(6), TAVRO_USB_STATE_IDLE);
    tavro_udev_set_enumerator(nullptr);
}

TEST_F(UsbKindsTest, UsbDisplayMouseRequestWithoutAnyMouseOnlyLogs)
{
    ASSERT_TRUE(linked({0}));
    TavroUsbDeviceController *c = controller();
    backend_.plug(5, mouse(0x046d, 0xc077));
    // The listing succeeds but is empty, which is a different case from a listing that fails. The
    // plugged mouse must not be picked as a substitute, and the open count of 0 below shows that
    // it was not even tried.
    tavro_udev_set_enumerator([](const char *, std::vector<TavroUdevDevice> *) { return true; });
    change_mouse_redir_type_for_usb_display(c, 1);
    tavro_udev_set_enumerator(nullptr);
    EXPECT_TRUE(LogCapture::contains("[usb-redir]No custom config and Mouse device not found"));
    EXPECT_TRUE(LogCapture::contains("[usb-redir]in do_switch_mouse_mode_for_usb_display, mouse info ERROR"));
    EXPECT_EQ(state_at(5), TAVRO_USB_STATE_IDLE);
    EXPECT_EQ(backend_.opens(), 0);
}

TEST_F(UsbKindsTest, PenTabletHoldsThePointerModeWhileAttached)
{
    tavro_session_set_time_scale_for_testing(0.02);
    // The channel is offered but not linked: the rule says no_redir, so this test is about the
    // pointer mode and needs no redirection.
    auto main = offer({0});
    ASSERT_TRUE(main);
    TavroUsbDeviceController *c = controller();
    watch("mouse-motion-grab-lock");
    watch("mouse-motion-grab-unlock");
    backend_.plug(5, mouse(0x056a, 0x0357));
    const size_t base = mouse_modes(main).size();
    TavroUsbDevice *d = device_at(5);
    controller_priv(c)->devices_lock.lock();
    // The device owns its rule text, so the old one is freed and the new one is a g_strdup copy.
    // Both happen under the lock, and before apply_device_rule_config, which works from this text.
    g_free(d->rule_config);
    d->rule_config = g_strdup(R"({"redir_type":"no_redir","is_wacom":1})");
    controller_priv(c)->devices_lock.unlock();
    controller_set_type_key(c, d, "digitizer", 2);
    apply_device_rule_config(c, d);
    tavro_usb_device_unref(d);
    EXPECT_EQ(rec_.count("mouse-motion-grab-lock"), 1);
    ASSERT_TRUE(wait_until([&] { return mouse_modes(main, base) == std::vector<int>{4}; }, failure_bound(kBound)));

    // Unplugging the tablet is what ends the hold: it must give the unlock signal once and ask for
    // mode 2 again, with no call to release the grab.
    backend_.unplug(5);
    EXPECT_EQ(rec_.count("mouse-motion-grab-unlock"), 1);
    ASSERT_TRUE(wait_until([&] { return mouse_modes(main, base) == std::vector<int>{4, 2}; }, failure_bound(kBound)));
}

/* ---- USB printer to network printer ------------------------------------------ */

/* A printer that answers the IEEE 1284 device ID request. */
class FakePrinter final : public FakeUsbDevice {
public:
    // One configuration whose interface has the printer class, so the controller can recognise it
    // as a printer when it is plugged.
    FakePrinter(FakeUsbContext *ctx, std::string id)
        : FakeUsbDevice(ctx, 0x04b8, 0x0005, {fake_config_with_interfaces(1, LIBUSB_CLASS_PRINTER)}),
          id_(std::move(id))
    {
    }

protected:
    int control_in(const uint8_t *setup, uint8_t *data, int length) override
    {
        // Request type 0xA1 with request 0 is the printer class's device ID request; anything else
        // goes to the base fake.
        if (setup[0] != 0xA1 || setup[1] != 0) {
            return FakeUsbDevice::control_in(setup, data, length);
        }
        const int n = std::min<int>(length, static_cast<int>(id_.size()) + 2);
        std::string answer(2, '\0');
        // The answer begins with its own length, big endian, and that length counts its two bytes:
        // a 10-character id gives 12. The copy is cut to what the caller asked for while the
        // length field keeps the full size, so a caller that reads a short piece first still
        // learns how much to request.
        tavro_wire_put_be(reinterpret_cast<uint8_t *>(&answer[0]), id_.size() + 2, 2);
        answer += id_;
        memcpy(data, answer.data(), n);
        return n;
    }

private:
    std::string id_;
};

// Full of characters that a shell would act on, such as quotes, a semicolon and command
// substitutions. If the text ever went through a shell, it would be split or changed, and the
// touch would leave a file named pwned that the script test looks for.
const char kDeviceId[] = R"(MFG:EPSON;CMD:ESC/P;MDL:"L3150" $(touch pwned); rm -rf x `id` 'q' \;)";

/* A helper script that records its arguments (NUL-separated) and exits
 * with the code in the file "code" ("kill": killed by a signal). Its file
 * name, which the busy check looks for, is this process's own, so tests
 * running beside each other do not see each other's helpers. */
class Usb2netFiles {
public:
    explicit Usb2netFiles(const std::string &dir)
        : dir_(dir), name_("usb2net-helper-" + std::to_string(getpid()) + ".sh")
    {
        // The arguments are written before the exit code is applied, so a run that fails or kills
        // itself is still recorded.
        put(dir_ + "/" + name_,
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")\n"
            "printf '%s\\0' \"$@\" > \"$here/args\"\n"
            "code=$(cat \"$here/code\")\n"
            "[ \"$code\" = kill ] && kill -9 $$\n"
            "exit \"$code\"\n",
            0755);
        put(dir_ + "/udevadm",
            "#!/bin/sh\n"
            "case \"$4\" in */lp0) printf '  ATTRS{idVendor}==\"04b8\"\\n  ATTRS{idProduct}==\"0005\"\\n';;\n"
            "*) printf '  ATTRS{idVendor}==\"1d6b\"\\n';; esac\n",
            0755);
        g_mkdir_with_parents((dir_ + "/root/dev/usb").c_str(), 0755);
        put(dir_ + "/root/dev/usb/lp0", "");
        put(dir_ + "/root/dev/usb/lp1", "");
        g_mkdir_with_parents((dir_ + "/usb2net").c_str(), 0755);
        code("0");
        tavro_setting_set("printerusb2net-script", (dir_ + "/" + name_).c_str(), TRUE);
        tavro_setting_set("udevadm-program", (dir_ + "/udevadm").c_str(), TRUE);
        tavro_usb_sysfs_set_root((dir_ + "/root").c_str());
        printer_usb2net_set_dir_for_testing((dir_ + "/usb2net").c_str());
    }
    ~Usb2netFiles()
    {
        // These settings are global to the process and point into the temporary directory, so they
        // must be reset before that directory is removed.
        tavro_setting_set("printerusb2net-script", nullptr, TRUE);
        tavro_setting_set("udevadm-program", nullptr, TRUE);
        tavro_usb_sysfs_set_root("/");
        printer_usb2net_set_dir_for_testing(nullptr);
        printer_usb2net_set_root_for_testing(-1);
    }
    void code(const std::string &c) { put(dir_ + "/code", c); }
    const std::string &name() const { return name_; }
    // Writes the port record for the test printer, or removes it when text is null, which is the
    // state of a printer that was never configured.
    void record(const char *text)
    {
        const std::string path = dir_ + "/usb2net/lpinfo_04b8_0005";
        if (text != nullptr) {
            put(path, text);
        } else {
            g_unlink(path.c_str());
        }
    }
    /* The arguments of the last run (and forgets them); empty: no run. */
    std::vector<std::string> take_args()
    {
        const std::string text = slurp(dir_ + "/args");
        g_unlink((dir_ + "/args").c_str());
        std::vector<std::string> args;
        // Relies on each argument ending in a NUL, as the helper writes them. For "-o" and "0" the
        // text is five bytes: the first end is 2, the next start 3, the second end 4, and the loop
        // stops at 5. An empty argument is kept as an empty string.
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            args.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return args;
    }

private:
    std::string dir_;
    std::string name_;
};

void on_printer_text(GObject *, gpointer text, gpointer data)
{
    static_cast<Recorded *>(data)->add(static_cast<const char *>(text));
}

TEST(UsbPrinterScript, RunsByAbsolutePathWithTheDeviceIdAsOneArgument)
{
    g_autofree char *dir = g_dir_make_tmp("usb2net-XXXXXX", nullptr);
    {
        // The block makes files go out of scope, and so reset the global settings, before the
        // directory is deleted at the end.
        Usb2netFiles files(dir);
        int code = 99;
        EXPECT_TRUE(printer_usb2net_start(0x04b8, 0x0005, kDeviceId, &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(files.take_args(),
                  (std::vector<std::string>{"-v", "04b8", "-p", "0005", "-d", kDeviceId}));
        EXPECT_FALSE(g_file_test("pwned", G_FILE_TEST_EXISTS));
        files.code("3");
        EXPECT_FALSE(printer_usb2net_stop(&code));
        EXPECT_EQ(code, 3);
        EXPECT_EQ(files.take_args(), (std::vector<std::string>{"-o", "0"}));
        /* A script path that is not absolute is never looked up or run. */
        tavro_setting_set("printerusb2net-script", files.name().c_str(), TRUE);
        EXPECT_FALSE(printer_usb2net_start(0x04b8, 0x0005, "", &code));
        EXPECT_EQ(code, -1);
        EXPECT_TRUE(files.take_args().empty());
    }
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir);
    EXPECT_EQ(system(cmd), 0);
}

class UsbPrinterTest : public UsbKindsTest {
protected:
    void SetUp() override
    {
        UsbKindsTest::SetUp();
        // The helper files live in the fixture's directory, so they are created after the base
        // SetUp and dropped before the base TearDown.
        files_ = std::make_unique<Usb2netFiles>(dir_);
    }
    void TearDown() override
    {
        files_.reset();
        UsbKindsTest::TearDown();
    }

    /* The controller with a printer configured as network printer. */
    TavroUsbDeviceController *printer_controller()
    {
        if (!offer({0})) {
            return nullptr;
        }
        TavroUsbDeviceController *c = controller();
        g_object_set(c, "product-name", "tavro-test", NULL);
        g_signal_connect(c, "printer-usb-to-net", G_CALLBACK(on_printer_text), &rec_);
        // Must be set before a printer is plugged, because the conversion starts on intake;
        // run_rows checks that the device ends up with this type 7.
        manager_set_usbCustomConfig(c, "0x04b8_0x0005_redirtype", "7");
        return c;
    }

    // Returns the printer messages recorded so far and empties the list. The device signals share
    // that list and are filtered out by name. Calling it before an action and ignoring the result
    // throws away leftovers. The lock is needed because signals may be recorded on another thread.
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> hold(rec_.lock);
        std::vector<std::string> t;
        for (const std::string &e : rec_.events) {
            if (e != "device-added" && e != "device-connection-changed" && e != "device-removed") {
                t.push_back(e);
            }
        }
        rec_.events.clear();
        return t;
    }

    // One plug of the printer: root is the forced answer to whether the process has root rights,
    // busy starts a process that looks like a running helper, texts are the messages expected in
    // order, and runs tells whether the helper must have been called.
    struct Row {
        const char *name;
        const char *record; /* port record, or none */
        const char *code;
        int root;
        bool busy;
        std::vector<std::string> texts;
        bool runs;
    };

    /* Plugs the printer once per row (intake starts the conversion). */
    void run_rows(TavroUsbDeviceController *c, const std::vector<Row> &rows)
    {
        int address = 10;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            files_->record(r.record);
            files_->code(r.code);
            printer_usb2net_set_root_for_testing(r.root);
            GPid busy = 0;
            if (r.busy) {
                /* A process whose command line names the helper. */
                const char *argv[] = {"/bin/sleep", files_->name().c_str(), "30", nullptr};
                // With G_SPAWN_FILE_AND_ARGV_ZERO the first entry is the program and the second
                // becomes its argv[0], so sleep runs for 30 seconds with the helper's name on its
                // command line. The other flag leaves the child for the waitpid below.
                ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                                          static_cast<GSpawnFlags>(G_SPAWN_FILE_AND_ARGV_ZERO |
                                                                   G_SPAWN_DO_NOT_REAP_CHILD),
                                          nullptr, nullptr, &busy, nullptr));
            }
            texts();
            backend_.plug(address, [](FakeUsbContext *ctx) { return std::make_unique<FakePrinter>(ctx, kDeviceId); });
            // The conversion runs as a job of its own, so its messages and the recorded arguments
            // are complete only after this join.
            tavro_usb_controller_join_printer_jobs(c);
            EXPECT_EQ(texts(), r.texts) << LogCapture::dump();
            const std::vector<std::string> args = files_->take_args();
            EXPECT_EQ(!args.empty(), r.runs);
            if (r.runs) {
                EXPECT_EQ(args, (std::vector<std::string>{"-v", "04b8", "-p", "0005", "-d", kDeviceId}));
            }
            EXPECT_EQ(redir_type_at(address), 7u); /* never redirected */
            if (busy != 0) {
                // The process is killed and also reaped before the next row, so that it cannot be
                // found as a running helper there.
                kill(busy, SIGKILL);
                waitpid(busy, nullptr, 0);
                g_spawn_close_pid(busy);
            }
            backend_.unplug(address++);
        }
    }

    std::unique_ptr<Usb2netFiles> files_;
    const std::string configuring_ = "正在将USB打印机配置为网络打印机，请等待配置完成后再进行打印。";
    const std::string no_root_ = "配置失败，终端权限不足，请联系管理员解决。";
};

TEST_F(UsbPrinterTest, ConversionFollowsThePortRecordRootRightsAndARunningScript)
{
    TavroUsbDeviceController *c = printer_controller();
    ASSERT_NE(c, nullptr);
    const std::string done = "配置完成。";
    // The stub puts the printer on lp0, so a record of 0 means nothing has changed and neither a
    // message nor a run is expected. A record that starts with 1 names another port and leads to a
    // new configuration with its own opening text. A missing right is reported after the opening
    // text, while a running helper ends the attempt silently.
    run_rows(c, {
                    {"never configured", nullptr, "0", 1, false, {configuring_, done}, true},
                    {"no root rights", nullptr, "0", 0, false, {configuring_, no_root_}, false},
                    {"configured on the same port", "0\n", "0", 1, false, {}, false},
                    {"port changed", "1 extra\n", "0", 1, false,
                     {"检测到打印端口变化，正在重新配置，请等待配置完成后再进行打印。", done}, true},
                    {"script still running", nullptr, "0", 1, true, {}, false},
                });
    EXPECT_TRUE(LogCapture::contains("Script still running"));
}

TEST_F(UsbPrinterTest, ScriptFailuresAndStoppingGiveTheirTexts)
{
    TavroUsbDeviceController *c = printer_controller();
    ASSERT_NE(c, nullptr);
    // Exit code 2 has a text of its own, another code such as 9 is quoted in the general failure
    // text, and a helper killed by a signal has no exit code, so its text names none.
    run_rows(c, {
                    {"exit 2", nullptr, "2", 1, false,
                     {configuring_, "未检测到打印端口，请拔插打印机后退出重连云桌面重试。"}, true},
                    {"exit 9", nullptr, "9", 1, false, {configuring_, "配置失败，错误代码：9，请联系管理员解决。"}, true},
                    {"killed", nullptr, "kill", 1, false, {configuring_, "配置失败，请联系管理员解决。"}, true},
                });
    struct StopRow {
        const char *code;
        int root;
        std::vector<std::string> texts;
    } stops[] = {
        {"0", 1, {"功能停用中，请稍候。", "功能已停用。"}},
        {"5", 1, {"功能停用中，请稍候。", "功能停用失败，错误代码：5，请联系管理员解决。"}},
        {"0", 0, {"功能停用中，请稍候。", no_root_}},
    };
    for (const StopRow &s : stops) {
        SCOPED_TRACE(s.code);
        files_->code(s.code);
        printer_usb2net_set_root_for_testing(s.root);
        texts();
        tavro_usb_controller_stop_printer_usb2net(c);
        tavro_usb_controller_join_printer_jobs(c);
        EXPECT_EQ(texts(), s.texts);
        // Without root rights the helper must not be called at all, so the argument list is empty
        // exactly in that row; with a failing exit code it has still been run.
        EXPECT_EQ(files_->take_args().empty(), s.root == 0);
    }
}

} // namespace
} // namespace tavro::test
