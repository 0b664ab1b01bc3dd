/* The device strategy text, the two auto-connect filters built from it and
 * the storage time windows on their own clock. */
#include <gtest/gtest.h>

#include <string>

#include "tavro-usb-manager.h"
#include "tavro-usb-storage-time.h"

namespace {

// Feeds strategy text, server rules and hand-set dates to the USB redirection code and compares
// the results with expected values. The parser fills a strategy object and hands the storage time
// windows back as a separate cJSON tree, while the filter builder turns such an object plus the
// server's rules into two strings. The storage clock is moved by tick calls and by direct writes
// to its date and time, so no test waits for real time. The tests share no state.
TEST(UsbStrategy, PolicyTextIntoStrategy)
{
    struct Row {
        const char *name;
        const char *text;
        // Numbers arrive as JSON text: "15" must become 15, and of "1280x720" only the width 1280
        // is kept.
        int printer, scanner, storage, camera, max_width, framerate;
        const char *encode;
    } rows[] = {
        {"unparsable keeps the defaults", "{not json", 1, 1, 1, 4, 4096, 3, "h264"},
        {"missing objects keep the defaults", "{}", 1, 1, 1, 4, 4096, 3, "h264"},
        {"all words",
         R"({"printer":{"usb_printer_redir":"cloud_printer"},"scanner":{"usb_scanner_redir":"no_redir"},
             "storage":{"usb_storage_redir":"no_redir"},
             "camera":{"usb_camera_redir":"usb_bus_redir","usb_camera_encode":"mjpeg",
                       "usb_camera_framerate":"15","usb_camera_max_width":"1280x720"}})",
         6, 2, 2, 1, 1280, 15, "mjpeg"},
        {"unknown words leave the default",
         R"({"printer":{"usb_printer_redir":"fax"},"camera":{"usb_camera_redir":"hologram"}})", 1, 1, 1, 4, 4096, 3,
         "h264"},
        {"a hexadecimal-looking width reads as 0", R"({"camera":{"usb_camera_max_width":"0x720"}})", 1, 1, 1, 4, 0,
         3, "h264"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh object per row, because several rows expect defaults the text never sets; values
        // left by the "all words" row would spoil the next one.
        TavroDeviceStrategy s;
        cJSON *windows = nullptr;
        tavro_usb_strategy_parse(&s, r.text, &windows);
        EXPECT_EQ(s.printer_strategy, r.printer);
        EXPECT_EQ(s.scanner_strategy, r.scanner);
        EXPECT_EQ(s.storage_strategy.load(), r.storage);
        EXPECT_EQ(s.camera_strategy, r.camera);
        EXPECT_EQ(s.camera_max_width, r.max_width);
        EXPECT_EQ(s.camera_framerate, r.framerate);
        EXPECT_EQ(s.camera_encode, r.encode);
        // No row carries a "time_strategy", so the out pointer must stay null and there is nothing
        // to free.
        EXPECT_EQ(windows, nullptr);
    }
}

TEST(UsbStrategy, PrinterModesListsAndTimeWindowsAreKept)
{
    TavroDeviceStrategy s;
    cJSON *windows = nullptr;
    tavro_usb_strategy_parse(&s,
                             R"({"printer":{"usb_printer_mode":["printer_data_compression"],
                                 "cloud_printer_mode":["add_watermark","enable_net_share"],
                                 "printer_ipport":[{"ip":"10.0.0.9","port":"9100","friendlyName":"Lab"},
                                                   {"ip":"10.0.0.8"}]},
                                 "storage":{"time_strategy":[{"start-time":"080000","end-time":"180000"}]}})",
                             &windows);
    EXPECT_EQ(s.printer_data_compression, 1);
    // Modes missing from the lists stay 0, here and for enable_auth below; the named ones become
    // 1.
    EXPECT_EQ(s.sync_default_printer, 0);
    EXPECT_EQ(s.add_watermark, 1);
    EXPECT_EQ(s.enable_net_share, 1);
    EXPECT_EQ(s.enable_auth, 0);
    ASSERT_EQ(s.network_printers.size(), 1u); /* the entry without a port is dropped */
    EXPECT_EQ(s.network_printers[0].friendly_name, "Lab");
    // Fatal on null, since the lines below use the tree; the caller owns it and has to delete it.
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(windows), 1);
    cJSON_Delete(windows);
}

TEST(UsbStrategy, FiltersFromServerRulesAndStrategy)
{
    // Returns a heap object that belongs to its table row; the loop below deletes it after use.
    auto strategy = [](int printer, int scanner, int storage, int camera) {
        auto *s = new TavroDeviceStrategy;
        s->printer_strategy = printer;
        s->scanner_strategy = scanner;
        s->storage_strategy.store(storage);
        s->camera_strategy = camera;
        return s;
    };
    // Both expected strings keep one order: valid server rules first, then the blocks derived from
    // the strategy, then the catch-all that allows the rest. With strategy (3, 1, 1, 1) and file
    // redirection on, that gives 0x08 blocked, 0x07 blocked, then "-1,-1,-1,-1,1".
    struct Row {
        const char *name;
        const char *server;
        TavroDeviceStrategy *s;
        // Nonzero means a storage window applies. In the last row it adds the 0x08 block to the
        // auto-connect string and leaves the on-connect string with just the catch-all.
        int window;
        gboolean file_redirect;
        const char *auto_connect, *on_connect;
    } rows[] = {
        {"two rules kept, a broken piece dropped", "0x03,-1,-1,-1,0|-1,0x1234,0x5678,-1,1|nonsense",
         strategy(1, 1, 1, 1), 0, FALSE, "0x03,-1,-1,-1,0|-1,0x1234,0x5678,-1,1|-1,-1,-1,-1,1",
         "0x03,-1,-1,-1,0|-1,0x1234,0x5678,-1,1|-1,-1,-1,-1,1"},
        {"one rule without a bar", "-1,-1,-1,-1,0", strategy(1, 1, 1, 1), 0, FALSE,
         "-1,-1,-1,-1,0|-1,-1,-1,-1,1", "-1,-1,-1,-1,0|-1,-1,-1,-1,1"},
        {"out of range fields are not rules", "256,-1,-1,-1,1|-1,70000,-1,-1,1|-1,-1,-1,-1,2|0x,-1,-1,-1,1",
         strategy(1, 1, 1, 1), 0, FALSE, "-1,-1,-1,-1,1", "-1,-1,-1,-1,1"},
        {"no_redir everywhere and a virtual camera", "", strategy(2, 2, 2, 4), 0, FALSE,
         "0x07,-1,-1,-1,0|0x06,-1,-1,-1,0|0x08,-1,-1,-1,0|0x0e,-1,-1,-1,0|-1,-1,-1,-1,1",
         "0x07,-1,-1,-1,0|0x06,-1,-1,-1,0|0x08,-1,-1,-1,0|0x0e,-1,-1,-1,0|-1,-1,-1,-1,1"},
        {"file redirection and printer redirect", "", strategy(3, 1, 1, 1), 0, TRUE,
         "0x08,-1,-1,-1,0|0x07,-1,-1,-1,0|-1,-1,-1,-1,1", "0x08,-1,-1,-1,0|0x07,-1,-1,-1,0|-1,-1,-1,-1,1"},
        {"storage inside a window: auto-connect only", "", strategy(6, 1, 1, 1), 1, FALSE,
         "0x08,-1,-1,-1,0|-1,-1,-1,-1,1", "-1,-1,-1,-1,1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string auto_connect, on_connect;
        tavro_usb_build_filters(r.server, r.s, r.window, r.file_redirect, &auto_connect, &on_connect);
        EXPECT_EQ(auto_connect, r.auto_connect);
        EXPECT_EQ(on_connect, r.on_connect);
        delete r.s;
    }
}

TEST(UsbStorageClock, DaysAndWeekdays)
{
    // Dates are packed as year, month, day in one integer, and weekdays count from Sunday as 0.
    // The century rows pin the leap rule: 2100 has no 29 February, 2000 has one. The weekday
    // belongs to date, not to next.
    struct Row {
        int date, next, weekday;
    } rows[] = {
        {20241231, 20250101, 2}, /* a Tuesday */
        {20240228, 20240229, 3},
        {20230228, 20230301, 2},
        {21000228, 21000301, 0},
        {20000228, 20000229, 1},
        {20250131, 20250201, 5},
        {20250430, 20250501, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.date);
        EXPECT_EQ(tavro_storage_next_day(r.date), r.next);
        EXPECT_EQ(tavro_storage_weekday(r.date), r.weekday);
    }
    TavroStorageClock c;
    c.date = 20241231;
    // Times are packed as HHMMSS and a tick adds one minute: 23:59:30 becomes 00:00:30, which
    // reads as 30, and the date rolls into the new year.
    c.time = 235930;
    c.tick();
    EXPECT_EQ(c.date, 20250101);
    EXPECT_EQ(c.time, 30);
}

// The caller owns the returned tree and must pass it to cJSON_Delete.
cJSON *windows(const char *text)
{
    return cJSON_Parse(text);
}

TEST(UsbStorageClock, WindowsAllowAndBlockAsTheClockMoves)
{
    /* Monday to Friday, 08:00:00 to 18:00:00 inclusive. */
    cJSON *week = windows(R"([{"start-time":"080000","end-time":"180000","wk":"0111110"}])");
    TavroStorageClock c;
    c.date = 20250103; /* Friday */
    // 07:58:30, written without the leading zero, which would make it an octal literal.
    c.time = 75830;
    EXPECT_FALSE(c.parse(week));
    // A tick reports a change, not a state: 0 for none, 1 on entering a window, 2 on leaving it.
    EXPECT_EQ(c.tick(), 0);  /* 07:59:30 */
    EXPECT_EQ(c.tick(), 1);  /* 08:00:30: entering */
    EXPECT_EQ(c.flag, 1);
    // Jumps ahead by hand while the clock still counts as inside, so the next two ticks test just
    // the closing edge.
    c.time = 175900;
    EXPECT_EQ(c.tick(), 0); /* 18:00:00 still inside */
    EXPECT_EQ(c.tick(), 2); /* 18:01:00: leaving */
    c.date = 20250104;      /* Saturday */
    // Noon after the tick is within the hours, but "wk" starts at Sunday and its last digit,
    // Saturday, is 0. The clock was already outside, so the tick reports no change.
    c.time = 115900;
    EXPECT_EQ(c.tick(), 0);
    EXPECT_FALSE(c.inside());
    cJSON_Delete(week);

    /* A date window allows the whole month whatever "wk" says. */
    cJSON *january = windows(
        R"([{"start-time":"000000","end-time":"235959","start-date":"20250101","end-date":"20250131","wk":"0000000"}])");
    TavroStorageClock m;
    m.date = 20250131;
    m.time = 235900;
    // Unlike tick, parse tells whether the current moment is inside, here the last minute of the
    // last allowed day.
    EXPECT_TRUE(m.parse(january));
    EXPECT_EQ(m.tick(), 2); /* 1 February */
    EXPECT_EQ(m.date, 20250201);
    cJSON_Delete(january);

    /* A window without both time bounds never holds. */
    cJSON *broken = windows(R"([{"start-time":"000000","wk":"1111111"}])");
    TavroStorageClock b;
    // A day and hour that "wk" and the start time would allow, so the missing end time alone
    // decides the answer.
    b.date = 20250101;
    b.time = 120000;
    EXPECT_FALSE(b.parse(broken));
    cJSON_Delete(broken);
}

} // namespace
