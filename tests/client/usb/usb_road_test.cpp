/* USB devices on the client context with the controller of a real session
 * on the loopback host: the cloud printer's wait for a redirected printer
 * (203) and discovery of redirected USB printers on the virtual bus and
 * port the server gave their channel, the guest's device details (custom
 * type 151) turned into the front end's event, the popup of a missing
 * expected device, and the camera and USB-display mouse keys of the custom
 * configuration. */
#include "tavro-context.h"

#include <cjson/cJSON.h>

#include "event-capture.h"
#include "tavro-cloud-printer-msg.h"
#include "tavro-config.h"
#include "tavro-cp-search.h"
#include "tavro-cp-strategy.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-event-sink.h"
#include "tavro-guest.h"
#include "tavro-local-pipes.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-usb-kinds-priv.h"
#include "tavro-usb-manager.h"
#include "tavro-usb-storage.h"
#include "tavro-video-device.h"
#include "tavro-platform-linux.h"
#include "tavro-settings.h"
#include "tavro-usb-controller-reports.h"
#include "tavro-vprinter.h"
#include "tavro-session-camera.h"
#include "tavro-test-host-agent.h"
#include "usb-controller-fixture.h"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

size_t log_count(const std::string &text)
{
    // The dump is copied once before counting, so lines that other threads log meanwhile cannot
    // shift the positions. The count covers the whole log so far, which is why later checks in a
    // test expect running totals.
    const std::string log = LogCapture::dump();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        n++;
    }
    return n;
}

FakeDeviceMaker printer(uint16_t vid, uint16_t pid)
{
    // The ids are captured by value because the backend calls the maker after this function has
    // returned. The printer class sits on the interface of the single configuration.
    return [vid, pid](FakeUsbContext *ctx) {
        return std::make_unique<FakeUsbDevice>(ctx, vid, pid,
                                               std::vector<FakeConfig>{fake_config_with_interfaces(1, LIBUSB_CLASS_PRINTER)});
    };
}

// Adds a client context to the controller fixture, sharing its session. A test picks what it needs
// on top: a printer policy, custom settings, or a data channel with the display glue that carries
// it.
class UsbRoadTest : public UsbControllerTest {
protected:
    void SetUp() override
    {
        /* The cloud printer's timers run on the default main context. */
        tavro_glib_thread_start();
        UsbControllerTest::SetUp();
        event_capture_start();
        // Cuts the tick from 1000, which TearDown puts back, to 5, so that a 203 notice gets
        // through its six tries well within the 5000 ms waits.
        cp_pipe_set_redir_tick_for_testing(5);
        // The parentheses around the name keep a function-like macro of that name from expanding,
        // so the real function is called.
        context_ = (tavro_new)();
        // The context gets a reference of its own, apart from the one behind session_.
        context_->session = TAVRO_SESSION(g_object_ref(session_));
    }
    /* The device strategy of a "run" whose policy has this "printer" section. */
    void printer_policy(const std::string &printer_json)
    {
        // The policy travels as JSON text inside JSON: usbRedirectNew is a string, not an object.
        // For {"usb_printer_redir":"printer_redir"} its text is
        // {"printer":{"usb_printer_redir":"printer_redir"}}.
        cJSON *run = cJSON_CreateObject();
        cJSON *client = cJSON_AddObjectToObject(run, "clientStrategy");
        cJSON_AddStringToObject(client, "usbRedirectNew", (R"({"printer":)" + printer_json + "}").c_str());
        tavro_usbredir_device_strategy_init(context_, run);
        cJSON_Delete(run);
    }
    void TearDown() override
    {
        // The search worker was handed context_, so it is joined before the strategy and the
        // context go away. Without a search or a data channel the later steps still hold, as
        // g_clear_object accepts null.
        cp_search_join_for_testing(context_);
        tavro_usb_strategy_free(context_);
        g_clear_object(&display_);
        tavro_context_registry_remove(context_);
        /* The session's loop ends once its channels are gone. */
        g_clear_object(&data_);
        // Event capture and the GLib thread outlast the base TearDown, so whatever the closing
        // session still emits or schedules finds them running.
        UsbControllerTest::TearDown();
        event_capture_stop();
        cp_pipe_set_redir_tick_for_testing(1000);
        tavro_glib_thread_stop();
    }

    /* A data channel to the guest in the context's display glue, as the
     * main channel's glue makes it; the guest's end is returned. */
    std::shared_ptr<testhost::Channel> attach_data_channel()
    {
        // The channel is created and connected through on_loop, not directly from the test thread.
        // The extra reference is the fixture's and is dropped in TearDown.
        on_loop([&] {
            data_ = tavro_channel_new(session_, TAVRO_CHANNEL_TYPE_DATA, 0);
            g_object_ref(data_);
            tavro_channel_connect(data_);
        });
        // The order matters: the host waits for the link, announces the port as open, and then the
        // client side is polled until it is ready. A null guest ends the condition before it is
        // dereferenced. The null result makes the caller's ASSERT_TRUE fail.
        auto guest = host_.wait_linked(TAVRO_CHANNEL_TYPE_DATA, 0, 5000ms);
        if (!guest || !guest->send(testhost::kMsgPortInit, testhost::port_init_body("org.tavro-space.data.0", true)) ||
            !wait_until([&] { return tavro_channel_is_ready(data_) != FALSE; }, 5000ms))
            return nullptr;
        display_ = tavro_display_new(NULL);
        tavro_display_set_context(display_, context_);
        tavro_display_set_data_channel(display_, data_);
        // Published last, once the display has its context and data channel, so a reader of the
        // context's display finds it complete. The context holds its own reference besides
        // display_.
        g_atomic_pointer_set(&context_->display, g_object_ref(display_));
        return guest;
    }

    /* Payloads of the cloud-printer messages of a subtype the guest got
     * (data-channel type 38 for level 1, 39 for level 2). */
    static std::vector<std::string> cp_sent(const std::shared_ptr<testhost::Channel> &guest, uint32_t type,
                                            uint32_t subtype)
    {
        // Each call decodes everything the guest has received since it linked, so sizes are totals
        // for the test: a size of 1 means the message came exactly once, not once since the last
        // call.
        std::vector<std::string> out;
        // Two readers, because the two carriers are separate byte streams: a frame left incomplete
        // in one must not be continued with bytes of the other.
        testhost::FrameReader reader(28, 12, 24), written(28, 12, 24);
        auto add = [&](uint32_t t, const Bytes &p) {
            // The subtype is read at byte 8 of a 24-byte header and the rest is the payload text,
            // so a 30-byte message yields 6 characters. The size test comes first and keeps both
            // the read and begin() + 24 within the buffer.
            if (t == type && p.size() >= 24 && testhost::get_u32(p, 8) == subtype)
                out.emplace_back(p.begin() + 24, p.end());
        };
        /* Messages written whole come as 106 behind a 16-byte record. */
        for (const auto &m : guest->received())
            if (m.type == testhost::kMsgcVmcData)
                reader.feed(m.body, add);
            else if (m.type == 106 && m.body.size() >= 16)
                written.feed(Bytes(m.body.begin() + 16, m.body.end()), add);
        return out;
    }

    void redir_info(const std::shared_ptr<testhost::Channel> &main, uint8_t id, uint32_t bus, uint32_t port)
    {
        // ASSERT_TRUE leaves this helper, not the test that called it; a test notices a failed
        // send by the wait that follows.
        testhost::BodyWriter w;
        w.u8(TAVRO_CHANNEL_TYPE_USBREDIR).u8(id).u32(bus).u32(port);
        ASSERT_TRUE(main->send(TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO, w.take()));
    }

    void notice_203(int vid, int pid)
    {
        // The ids go out in decimal, 0x04b8 as 1208. The virtual bus 1 and port 2 are fixed and
        // differ from what the server assigns, so a reply that merely echoed them would be
        // noticed.
        g_autofree char *json = g_strdup_printf(R"({"vid":%d,"pid":%d,"vir_bus":1,"vir_port":2})", vid, pid);
        std::vector<guint8> m = cp_msg_build(2, 203, 0, 0, json, strlen(json));
        // A result of 0 means the message was accepted, not that the printer was found: the
        // outcome shows up later in the log as success or timeout.
        ASSERT_EQ(cp_pipe_dispatch(m.data(), m.size(), context_), 0);
    }

    /* The server's custom settings as the "run" arguments carry them. */
    void custom_settings(const std::vector<std::pair<const char *, const char *>> &keys)
    {
        // The array is printed to text and stored as a string, so a value that is JSON itself,
        // like the camera list, is encoded twice. cJSON copies the strings it is given, which
        // allows text to be freed before the table is loaded.
        cJSON *items = cJSON_CreateArray();
        for (const auto &[key, value] : keys) {
            cJSON *item = cJSON_CreateObject();
            cJSON_AddStringToObject(item, "key", key);
            cJSON_AddStringToObject(item, "value", value);
            cJSON_AddItemToArray(items, item);
        }
        char *text = cJSON_PrintUnformatted(items);
        cJSON_Delete(items);
        cJSON *run = cJSON_CreateObject();
        cJSON_AddStringToObject(cJSON_AddObjectToObject(run, "clientStrategy"), "customSettings", text);
        free(text);
        tavro_config_table_load(context_, run);
        cJSON_Delete(run);
    }

    TavroContext *context_ = nullptr;
    // This and display_ stay null until attach_data_channel succeeds in setting them.
    TavroChannel *data_ = nullptr;
    TavroDisplay *display_ = nullptr;
};

TEST_F(UsbRoadTest, RedirectedPrinterIsNoticedAndDiscoveredOnItsVirtualPort)
{
    auto main = offer({1});
    ASSERT_TRUE(main) << LogCapture::dump();
    TavroUsbDeviceController *c = controller();
    const TavroUsbStrategyTypes types{6, 2, 2, 2};
    tavro_usb_device_controller_set_strategy_types(c, &types);
    g_object_set(c, "auto-connect", TRUE, NULL);
    backend_.plug(5, printer(0x04b8, 0x1234));
    // The device must be redirected before the first notice; otherwise the timeout could come from
    // the printer's state and not from the missing virtual port.
    ASSERT_TRUE(wait_until([&] { return state_at(5) == TAVRO_USB_STATE_REDIRECTED; }, 5000ms)) << LogCapture::dump();

    /* Before the server's virtual bus and port, a 203 wait fails. */
    notice_203(0x04b8, 0x1234);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[cp_usb_notice_device_redir_timeout] Timeout "); }, 5000ms));
    // Counted after the timeout line, when the tries are over. Six lines mean that each try failed
    // for this same reason.
    EXPECT_EQ(log_count("[cp_usb_notice_device_redir] vbus and vport not enabled"), 6u);

    redir_info(main, 1, 2, 5);
    // The server's message is handled asynchronously. Without this wait the next notice could
    // still fail for want of a port and spoil the count of six below.
    ASSERT_TRUE(wait_until([&] { return tavro_usb_device_controller_get_enable_virbusport(c) == 1; }, 5000ms));
    /* A notice with nowhere to go is no success: no data channel yet. */
    notice_203(0x04b8, 0x1234);
    // The log is cumulative: 2 is the earlier timeout plus this one.
    ASSERT_TRUE(wait_until([] { return log_count("[cp_usb_notice_device_redir_timeout] Timeout ") == 2; }, 5000ms));
    EXPECT_EQ(log_count("the notice did not reach the data channel"), 6u);
    EXPECT_FALSE(LogCapture::contains("[cp_usb_notice_device_redir_timeout] success"));

    /* With the data channel the guest gets it. */
    auto guest = attach_data_channel();
    ASSERT_TRUE(guest) << LogCapture::dump();
    notice_203(0x04b8, 0x1234);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[cp_usb_notice_device_redir_timeout] success"); }, 5000ms))
        << LogCapture::dump();
    // 1208 and 4660 are 0x04b8 and 0x1234. The virtual bus is the 2 from redir_info, and its port
    // 5 comes out as 9; neither is the 1 and 2 that the notice carried.
    const std::string notice = R"({"vid":1208,"pid":4660,"bus":2,"address":3,"channelId":1,"vir_bus":2,"vir_port":9})";
    EXPECT_TRUE(LogCapture::contains("[cp_usb_notice_device_redir] Notice_UsbPrinterRedir: " + notice));
    ASSERT_TRUE(wait_until([&] { return cp_sent(guest, 39, 203).size() == 1; }, 5000ms));
    EXPECT_EQ(cp_sent(guest, 39, 203)[0], notice);
    /* A printer that is not redirected still times out. */
    notice_203(0x04b8, 0x9999);
    ASSERT_TRUE(wait_until([] { return log_count("[cp_usb_notice_device_redir_timeout] Timeout ") == 3; }, 5000ms));

    /* Discovery lists the redirected printer with its virtual bus and port. */
    printer_policy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":[]})");
    tavro_cloud_printer_search(context_);
    // The search runs on a thread of its own; joining it makes its log lines complete before they
    // are checked.
    cp_search_join_for_testing(context_);
    ASSERT_TRUE(LogCapture::contains("[usb_printer_search] id 0, vir_bus 2, vir_port 9")) << LogCapture::dump();
    const std::string log = LogCapture::dump();
    const size_t at = log.find("[tavro_cloud_printer_search_thread] Upload: ");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the single upload line. If no newline follows, npos - at is a huge count, which
    // substr clips to the end of the log.
    const std::string upload = log.substr(at, log.find('\n', at) - at);
    /* ...and the guest gets it on the data channel. */
    ASSERT_TRUE(wait_until([&] { return cp_sent(guest, 38, 102).size() == 1; }, 5000ms));
    const std::string received = cp_sent(guest, 38, 102)[0];
    for (const char *fragment : {R"("type":1,"source":2,"vid":1208,"pid":4660,"bus":1,"address":5,"channelId":1,)",
                                 R"("vir_bus":2,"vir_port":9})"}) {
        EXPECT_NE(upload.find(fragment), std::string::npos) << fragment << " in " << upload;
        EXPECT_NE(received.find(fragment), std::string::npos) << fragment << " in " << received;
    }
}

/* A job the guest prints on a redirected local printer: its status
 * (printed, 16) reaches the controller's printer-redirect table and so the
 * device report. */
TEST_F(UsbRoadTest, PrintedJobStatusReachesTheControllersPrinterTable)
{
    ASSERT_TRUE(offer({0}));
    TavroUsbDeviceController *c = controller();
    const TavroUsbStrategyTypes types{TAVRO_USB_REDIR_PRINTER, 2, 2, 2};
    tavro_usb_device_controller_set_strategy_types(c, &types);
    ASSERT_TRUE(attach_data_channel());
    g_autofree char *cache = g_dir_make_tmp("tavro-road-print-XXXXXX", NULL);
    tavro_setting_set("vprinter-cache-dir", cache, TRUE);
    tavro_vprinter_set_tick_for_testing(1);
    // Atomic because the print callback may run on another thread while the test polls it.
    std::atomic<int> prints{0};
    TavroVprinterPlatform platform;
    platform.list = [] {
        auto *p = g_new0(TavroPrinterInfo, 1);
        p->printer_name = g_strdup("Office");
        p->comment = g_strdup("");
        p->location = g_strdup("");
        return g_list_append(NULL, p);
    };
    platform.decompress = [](const char *) { return 0; };
    // The comma expression counts the call and returns 0 whatever the count, so the job is taken
    // as printed.
    platform.print = [&prints](const char *, const char *, const char *) { return prints++, 0; };
    tavro_vprinter_set_platform_for_testing(&platform);
    // Cleans up on every way out, including a failed ASSERT, which returns from the test. Being
    // declared last, it is destroyed before prints, platform and cache, and it finalizes the
    // printer code before removing the platform whose callback refers to prints.
    struct Undo {
        TavroContext *context;
        char *cache;
        ~Undo()
        {
            tavro_vprinter_finalize(context);
            tavro_vprinter_set_platform_for_testing(NULL);
            tavro_vprinter_set_tick_for_testing(1000);
            tavro_setting_set("vprinter-cache-dir", NULL, TRUE);
            g_autofree char *rm = g_strdup_printf("rm -rf '%s'", cache);
            EXPECT_EQ(system(rm), 0);
        }
    } undo{context_, cache};
    printer_policy(R"({"usb_printer_redir":"printer_redir"})");
    tavro_vprinter_send_local_list(context_);
    // The printer list has to be through before the job names "Office".
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[tavro_send_local_vprinter_thread] Exit: normal"); },
                           5000ms));

    const std::string data = "%!PS road";
    g_autofree char *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, data.c_str(), -1);
    const std::string json = R"({"printerName":"Office","copies":1})";
    // The record borrows the payload's bytes, and the temporaries passed below live just until the
    // call's statement ends.
    auto bypass = [&](uint32_t type, const Bytes &payload) {
        TavroDataBypass record = {const_cast<guint8 *>(payload.data()), static_cast<guint32>(payload.size()), type};
        tavro_data_bypass_process(&record, display_);
    };
    // The three records share the leading 3. Type 20 announces 9 bytes with their MD5 as 32 hex
    // characters and the job's JSON, 21 brings the bytes, and 22 closes the job, after which
    // printing is awaited.
    bypass(20, testhost::BodyWriter().u32(3).u64(data.size()).u8(0).bytes(md5, 32)
                   .u32(static_cast<uint32_t>(json.size())).u32(0).u32(0).bytes(json.data(), json.size()).take());
    bypass(21, testhost::BodyWriter().u32(3).u32(static_cast<uint32_t>(data.size())).bytes(data.data(), data.size())
                   .take());
    bypass(22, testhost::BodyWriter().u32(3).take());
    ASSERT_TRUE(wait_until([&] { return prints.load() == 1; }, 5000ms)) << LogCapture::dump();
    auto reported = [&] {
        g_autofree char *report = tavro_usb_device_controller_get_diagnosis(c, TavroUsbDiagnosisSources{});
        return std::string(report ? report : "");
    };
    // Polled, since the status can reach the controller's table after the print callback has
    // already been counted.
    ASSERT_TRUE(wait_until([&] { return reported().find(R"("redirType":3,"errorStatus":16)") != std::string::npos; }, 5000ms))
        << reported();
    EXPECT_NE(reported().find(R"({"type":3,"data":[{"devName":"Office")"), std::string::npos) << reported();
}

TEST_F(UsbRoadTest, GuestDeviceDetailsReachTheFrontEndWithTheReport)
{
    ASSERT_TRUE(offer({0}));
    backend_.plug(5, vendor(0x1234, 0x5678));
    /* Incomplete results are dropped; one for an unknown device too. */
    tavro_vdagent_custom_msg_handle(context_, R"({"type":151,"data":{}})");
    // This result has a devName but no devStatus, which produces the log line checked below.
    tavro_vdagent_custom_msg_handle(context_, R"({"type":151,"data":{"diagnosisRes":{"devName":"x"}}})");
    tavro_vdagent_custom_msg_handle(
        context_, R"({"type":151,"data":{"diagnosisRes":{"devName":"Other  VID:aaaa, PID:bbbb","devStatus":"正常",)"
                  R"("devDetails":"usbccgp","devMethod":"m"}}})");
    EXPECT_TRUE(LogCapture::contains("devStatus not found or is not a string"));
    tavro_vdagent_custom_msg_handle(
        context_, R"({"type":151,"data":{"diagnosisRes":{"devName":"Scanner  VID:1234, PID:5678","devStatus":"异常",)"
                  R"("devDetails":"driver missing","devMethod":"m"}}})");
    // A result that matches the plugged device is just stored; the event goes out when the details
    // are sent. The name "Scanner  VID:1234, PID:5678" is then split into the device name and the
    // two ids.
    EXPECT_TRUE(events_with("client_device_details").empty());
    tavro_usbredir_send_device_details(context_);
    std::vector<std::string> sent = events_with("client_device_details");
    ASSERT_EQ(sent.size(), 1u);
    for (const char *fragment : {R"("usbVid":"0x1234")", R"("usbPid":"0x5678")", R"("usbDeviceName":"Scanner")",
                                 R"("usbRunningState":"异常")", R"("usbFailureReason":"driver missing")"}) {
        EXPECT_NE(sent[0].find(fragment), std::string::npos) << fragment << " in " << sent[0];
    }
    /* Sent once. */
    tavro_usbredir_send_device_details(context_);
    EXPECT_EQ(events_with("client_device_details").size(), 1u);
}

TEST_F(UsbRoadTest, MissingExpectedDeviceRaisesItsPopupOnce)
{
    ASSERT_TRUE(offer({0}));
    ASSERT_TRUE(tavro_usbredir_manager_init(context_));
    /* Listed is enough: the check looks at the device list. */
    g_object_set(controller(), "auto-connect", FALSE, NULL);
    backend_.plug(5, vendor(0x1234, 0x5678));
    // customDevice is again JSON text in a string, with hexadecimal ids. 1234:5678 is plugged in
    // and 0bda:0129 is not, so one popup is due, for the card reader.
    cJSON *run = cJSON_Parse(
        R"({"clientStrategy":{"customDevice":"{\"devices\":[{\"vid\":\"1234\",\"pid\":\"5678\",\"pname\":\"Scanner\"},)"
        R"({\"vid\":\"0bda\",\"pid\":\"0129\",\"pname\":\"Card reader\"}]}"}})");
    ASSERT_NE(run, nullptr);
    tavro_usbredir_set_custom_device(context_, run);
    cJSON_Delete(run);
    tavro_usbredir_start_check_custom_device(context_);
    // The repeated check finds the same device missing and must not add a second popup.
    tavro_usbredir_start_check_custom_device(context_);
    std::vector<std::string> popups = events_with("USB连接异常");
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_NE(popups[0].find("系统检测到您未连接Card reader设备(0bda-0129)，请重新检查此设备连接情况。"), std::string::npos)
        << popups[0];
    // The id appears in decimal: 0x43007 is 274439.
    EXPECT_NE(popups[0].find(std::to_string(0x43006 + 1)), std::string::npos) << popups[0];
}

TEST_F(UsbRoadTest, CameraAndDisplayMouseKeysReachTheControllerAndTheRegistry)
{
    ASSERT_TRUE(offer({0}));
    TavroUsbDeviceController *c = controller();
    const std::vector<std::pair<const char *, const char *>> keys = {
        {"camera", R"([{"vid":"046d","pid":"0825","capture":2,"fps":10,"width":1280},{"vid":"1"},)"
                   R"({"vid":"0c45","pid":"6366","capture":3,"fps":5,"width":640}])"},
        {"cam-h264-quality", "3"},
        {"disable_mjpeg", "1"},
        {"mjpeg-to-h264", "1"}, /* not a key of the table: never applied */
        {"camera-open-close", R"({"m_vid":"046d","m_pid":"0825","s_vid":"0c45","s_pid":"6366"})"},
        {"mouse-redir-on-display", R"({"enable":1,"data":{"vid":"17ef","pid":"6019"}})"},
    };
    custom_settings(keys);
    // Loading fills the configuration table; this call carries its values on to the controller and
    // the video device, so it must follow each load.
    tavro_usbredir_apply_custom_config(context_);
    EXPECT_EQ(tavro_usb_device_controller_get_capture_type(c, 0x046d, 0x0825), 2);
    EXPECT_EQ(tavro_usb_device_controller_get_camera_max_fps(c, 0x046d, 0x0825), 10);
    EXPECT_EQ(tavro_usb_device_controller_get_camera_max_width(c, 0x0c45, 0x6366), 640);
    // The entry {"vid":"1"} has no pid. It is not registered as 0001:0000, and it does not stop
    // the entry after it, whose width of 640 was just read.
    EXPECT_EQ(tavro_usb_device_controller_get_capture_type(c, 0x0001, 0x0000), -1);
    TavroVideoDevice *vd = tavro_session_get_video_device(session_);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(video_device_get_h264_bitrate_level(vd), 3);
    EXPECT_EQ(video_device_get_mjpeg_to_h264(vd), 0);
    EXPECT_EQ(video_device_get_camera_open_close(vd), 1);
    int v1 = 0, p1 = 0, v2 = 0, p2 = 0;
    video_device_get_camera_pair(vd, &v1, &p1, &v2, &p2);
    EXPECT_EQ(std::vector<int>({v1, p1, v2, p2}), std::vector<int>({0x046d, 0x0825, 0x0c45, 0x6366}));
    {
        // The mouse ids are read under their lock, and the block releases it before the
        // configuration is applied again.
        std::lock_guard<std::mutex> hold(usb_kinds(c).mouse_lock);
        EXPECT_EQ(usb_kinds(c).config_mouse_vid, 0x17efu);
        EXPECT_EQ(usb_kinds(c).config_mouse_pid, 0x6019u);
    }
    /* Three members turn the open-close mode off. */
    custom_settings({{"camera-open-close", R"({"m_vid":"046d","m_pid":"0825","s_vid":"0c45"})"}});
    tavro_usbredir_apply_custom_config(context_);
    EXPECT_EQ(video_device_get_camera_open_close(vd), 0);
}

} // namespace
} // namespace tavro::test
