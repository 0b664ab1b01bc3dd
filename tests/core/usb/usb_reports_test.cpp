/* The USB device controller's reports: the device list and the diagnosis
 * report (golden JSON) over scripted devices, and the details record of a
 * diagnosis entry. */
#include <gtest/gtest.h>

#include <string>

#include "fake-usb-backend.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usb-controller-reports.h"

namespace {

// cJSON_PrintUnformatted returns a heap string of its own, so it is copied into s and released
// with cJSON_free. The tree stays the caller's, and the tests delete it themselves.
std::string printed(cJSON *json)
{
    char *text = cJSON_PrintUnformatted(json);
    std::string s = text;
    cJSON_free(text);
    return s;
}

// Fixture with three scripted devices at addresses 5, 6 and 7. They are added and the backend is
// installed before the controller is created, because the tests expect the devices to be known as
// soon as construction returns.
class UsbReportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend_.add_present(5, [](FakeUsbContext *ctx) { return fake_vendor_device(ctx, 0x1234, 0x5678, 0); });
        backend_.add_present(6, [](FakeUsbContext *ctx) { return fake_mouse(ctx, 0x046d, 0xc077); });
        backend_.add_present(7, [](FakeUsbContext *ctx) { return fake_camera(ctx, 0x055c, 0xb3ab); });
        FakeUsbBackend::install(&backend_);
        GError *error = nullptr;
        // g_initable_new also runs the object's init step and returns null with error set when
        // that fails. The assertion below then skips the test body, but TearDown still runs.
        controller_ = static_cast<TavroUsbDeviceController *>(
            g_initable_new(TAVRO_TYPE_USB_DEVICE_CONTROLLER, nullptr, &error, NULL));
        ASSERT_NE(controller_, nullptr) << (error != nullptr ? error->message : "");
    }
    void TearDown() override
    {
        // The controller goes before the backend it was created on. g_clear_object accepts a null
        // pointer, which is what remains here after a failed SetUp.
        g_clear_object(&controller_);
        FakeUsbBackend::uninstall();
    }
    /* Sets the redirect type and connection status of the device at an
     * address (status time 1700000000 for a stable report). */
    void set(int address, unsigned type, unsigned status)
    {
        ControllerPriv *p = controller_priv(controller_);
        // The lock is held for the whole walk, as the device list and the fields changed here are
        // shared with the controller. An address that matches no device changes nothing and
        // reports nothing.
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            if (static_cast<int>(d->devaddr) == address) {
                d->redir_type = type;
                tavro_usb_device_set_connection_status(d, status, status == 5 ? "open failed" : nullptr);
                // Written after the status call, so the fixed time stands whatever that call
                // stores.
                d->status_time = 1700000000;
            }
        }
    }
    FakeUsbBackend backend_;
    TavroUsbDeviceController *controller_ = nullptr;
};

TEST_F(UsbReportsTest, DeviceListOneRecordABusPosition)
{
    std::vector<TavroUsbDeviceListRecord> list = tavro_usb_device_controller_get_all_dev(controller_);
    // A fatal check, because the loop below uses the list's size to index the three rows.
    ASSERT_EQ(list.size(), 3u);
    struct Row {
        int addr, vid, pid, type;
    } rows[] = {{5, 0x1234, 0x5678, 0}, {6, 0x046d, 0xc077, 3}, {7, 0x055c, 0xb3ab, 14}};
    for (size_t i = 0; i < list.size(); i++) {
        SCOPED_TRACE(rows[i].addr);
        EXPECT_EQ(list[i].addr, rows[i].addr);
        EXPECT_EQ(list[i].bus, 1);
        EXPECT_EQ(list[i].vid, rows[i].vid);
        EXPECT_EQ(list[i].pid, rows[i].pid);
        EXPECT_EQ(list[i].device_type, rows[i].type);
        EXPECT_EQ(list[i].is_redir, 0);
    }
    // A class code without a name of its own yields a printable fallback, not null.
    EXPECT_STREQ(usb_device_class_name(8), "Mass Storage");
    EXPECT_STREQ(usb_device_class_name(2), "Unknown");
}

// Device 5 is expected with its error and detailMsg, device 6 without a detailMsg because its
// status carries no message, and device 7 not in the USB list at all, since it is redirected as a
// virtual camera.
TEST_F(UsbReportsTest, DiagnosisGolden)
{
    set(5, TAVRO_USB_REDIR_BUS, 5);
    set(6, TAVRO_USB_REDIR_NO, 0);
    set(7, TAVRO_USB_REDIR_VIRTUAL_CAMERA, 0);
    TavroUsbDiagnosisSources sources;
    TavroUsbStatusItem printer;
    printer.name = "10.0.0.9";
    printer.info = "9100";
    printer.redir_type = 4;
    printer.error_status = 9;
    printer.timesec = 1700000001;
    sources.net_printers = std::vector<TavroUsbStatusItem>{printer};
    TavroUsbStatusItem camera; /* also listed as a USB device: left out */
    camera.name = "cam";
    camera.vid = 0x1234;
    camera.pid = 0x5678;
    TavroUsbStatusItem virtual_camera;
    // 2:2 matches no scripted device, so this entry is kept. Its info is left unset, and the
    // expected record has no devInfo key, unlike the printers' records.
    virtual_camera.name = "front";
    virtual_camera.vid = 2;
    virtual_camera.pid = 2;
    sources.cameras = std::vector<TavroUsbStatusItem>{camera, virtual_camera};

    /* The virtual printer's statuses, copied in by name: a later copy
     * replaces the earlier one. */
    TavroUsbStatusItem office{
        .name = "Office", .info = "Office", .redir_type = 3, .error_status = 11, .timesec = 1700000002, .detail = {}};
    tavro_usb_device_controller_set_printer_status(controller_, office);
    office.error_status = 16;
    tavro_usb_device_controller_set_printer_status(controller_, office);

    /* Strategy: cameras virtual, printers redirected as printers. */
    TavroUsbStrategyTypes types{3, 1, 1, 4};
    tavro_usb_device_controller_set_strategy_types(controller_, &types);
    cJSON *report = tavro_usb_device_controller_get_diagnosis_json(controller_, sources);
    ASSERT_NE(report, nullptr);
    /* Device names come from sysfs or usb.ids: not part of the golden. */
    cJSON *usb = cJSON_GetObjectItem(cJSON_GetArrayItem(report, 0), "data");
    cJSON *item;
    // The getters return pointers into report, so deleting here edits the tree that is printed
    // below. Only a member of the current item is removed, which leaves the iteration intact.
    cJSON_ArrayForEach(item, usb)
    {
        cJSON_DeleteItemFromObject(item, "devName");
    }
    // A text comparison, so key order counts too. The ids appear in decimal: 0x1234 is 4660,
    // 0x5678 is 22136, 0x046d is 1133 and 0xc077 is 49271.
    EXPECT_EQ(printed(report),
              R"([{"type":1,"data":[)"
              R"({"devVID":4660,"devPID":22136,"redirType":1,"errorStatus":5,"timesec":1700000000,"detailMsg":"open failed"},)"
              R"({"devVID":1133,"devPID":49271,"redirType":2,"errorStatus":0,"timesec":1700000000}]},)"
              R"({"type":2,"data":[{"devName":"front","devVID":2,"devPID":2,"redirType":0,"errorStatus":0,"timesec":0}]},)"
              R"({"type":3,"data":[{"devName":"Office","devInfo":"Office","devVID":0,"devPID":0,"redirType":3,"errorStatus":16,"timesec":1700000002}]},)"
              R"({"type":4,"data":[{"devName":"10.0.0.9","devInfo":"9100","devVID":0,"devPID":0,"redirType":4,"errorStatus":9,"timesec":1700000001}]},)"
              R"({"type":5}])");
    cJSON_Delete(report);

    /* Without virtual cameras or printer redirection those lists are absent. */
    types = {1, 1, 1, 1};
    tavro_usb_device_controller_set_strategy_types(controller_, &types);
    g_autofree char *text = tavro_usb_device_controller_get_diagnosis(controller_, TavroUsbDiagnosisSources{});
    cJSON *plain = cJSON_Parse(text);
    EXPECT_EQ(printed(cJSON_GetArrayItem(plain, 1)), R"({"type":2})");
    EXPECT_EQ(printed(cJSON_GetArrayItem(plain, 2)), R"({"type":3})");
    // A list that is reported but empty has "data":[], while one ruled out by the strategy has no
    // data key. Array positions are one below the type numbers.
    EXPECT_EQ(printed(cJSON_GetArrayItem(plain, 3)), R"({"type":4,"data":[]})");
    cJSON_Delete(plain);
}

// The ids are taken from the hexadecimal VID and PID in the entry's name and must match a present
// device; 9999:0001 and a name without ids give no result. With status "正常" (normal) the details
// can name a driver, cut before the comma in "usbscan.sys,other"; with "异常" (abnormal) they become
// the failure reason.
TEST_F(UsbReportsTest, DetailsOfADiagnosisEntry)
{
    set(5, TAVRO_USB_REDIR_BUS, 6);
    struct Row {
        const char *name, *status, *details;
        bool found;
        const char *device_name, *state, *driver, *reason;
    } rows[] = {
        {"Scanner  VID:1234, PID:5678", "正常", "usbscan.sys,other", true, "Scanner", "正常", "usbscan.sys", nullptr},
        {"Scanner  VID:1234, PID:5678", "正常", "no driver named", true, "Scanner", "正常", nullptr, nullptr},
        {"Scanner  VID:1234, PID:5678", "异常", "code 43", true, "Scanner", "异常", nullptr, "code 43"},
        {"Other  VID:9999, PID:0001", "正常", "", false, nullptr, nullptr, nullptr, nullptr},
        {"no identifiers", "正常", "", false, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + r.details);
        auto d = tavro_handle_device_info(controller_, {r.name, r.status, r.details, "usb"});
        // Fatal, so the fields below are read only when presence matches the row.
        ASSERT_EQ(d.has_value(), r.found);
        if (!d) {
            continue;
        }
        EXPECT_EQ(d->usbDeviceName.value_or("-"), r.device_name);
        EXPECT_EQ(d->usbRunningState.value_or("-"), r.state);
        // "-" stands for an absent value on both sides, so a null in the row matches an empty
        // optional.
        EXPECT_EQ(d->usbDriver.value_or("-"), r.driver ? r.driver : "-");
        EXPECT_EQ(d->usbFailureReason.value_or("-"), r.reason ? r.reason : "-");
        EXPECT_EQ(d->usbRedirType.value_or("-"), "usb_bus_redir");
        EXPECT_EQ(d->usbDeviceType.value_or("-"), "Unknown");
        EXPECT_FALSE(d->usbPortInfo.has_value());
    }
}

} // namespace
