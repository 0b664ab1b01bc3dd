/* Guest services of the context without a connection: popups for the
 * front end, the mouse mode, the dispatcher's routing and its refusal of
 * payloads shorter than their fixed part. */
#include <cstring>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "capture_sink.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-guest.h"
#include "tavro-usb-manager.h"

namespace {

// Checks what guest-related calls on a context do with no connection behind them. Each test makes
// a call or passes a hand-built payload to the dispatcher through GuestTest::dispatch, then looks
// for the outcome in captured events or log lines. Many outcomes are awaited with wait_until,
// since they need not be there when the call returns. Popups reach the front end as JSON text
// inside a JSON event, which agent_data unpacks in the order of sending.
class GuestTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        context = tavro_new();
        // Made without a session and tied to the context from the display's side. The context
        // itself still finds no display, which SendersWithoutADataChannelReturnZero relies on.
        display = tavro_display_new(NULL);
        tavro_display_set_context(display, context);
    }
    void TearDown() override
    {
        // The display refers to the context, so it is released first.
        g_object_unref(display);
        tavro_context_registry_remove(context);
        CaptureSinkTest::TearDown();
    }
    /* The "data" texts of the vdagent-data events, parsed. */
    std::vector<cJSON *> agent_data()
    {
        // The caller owns the parsed trees and must cJSON_Delete each of them. They were parsed
        // from a copy of the text, so they stay valid after their event is deleted.
        std::vector<cJSON *> out;
        for (const auto &t : texts()) {
            cJSON *event = cJSON_Parse(t.c_str());
            const cJSON *name = cJSON_GetObjectItem(event, "name");
            if (cJSON_IsString(name) && std::string(name->valuestring) == "vdagent-data")
                out.push_back(cJSON_Parse(cJSON_GetObjectItem(cJSON_GetObjectItem(event, "arg"), "data")->valuestring));
            cJSON_Delete(event);
        }
        return out;
    }
    bool log_has(const std::string &fragment)
    {
        for (const std::string &log : logs())
            if (log.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    void dispatch(guint32 type, std::vector<guint8> payload)
    {
        // The record only borrows the buffer of the by-value payload, which lives until dispatch
        // returns.
        TavroDataBypass record = {payload.data(), static_cast<guint32>(payload.size()), type};
        tavro_data_bypass_process(&record, display);
    }

    TavroContext *context = nullptr;
    TavroDisplay *display = nullptr;
};

TEST_F(GuestTest, PopupsCarryDurationAndButtonOnlyWhenGiven)
{
    // A duration of 0 and a NULL button stand for "none", and then the key is left out altogether.
    // The four calls give data[0] to data[3] in this order.
    tavro_send_popup_notice(context, 1010004, 1, "t", "m", 0);
    tavro_send_popup_notice(context, 7, 0, "t", "m", 5);
    tavro_send_popup_dialog(context, "t", "m", NULL);
    tavro_send_popup_dialog(context, "t", "m", "OK");
    ASSERT_TRUE(wait_until([&] {
        // Each poll parses the events anew, so these trees are freed at once and only the count is
        // used.
        auto seen = agent_data();
        for (cJSON *j : seen)
            cJSON_Delete(j);
        return seen.size() == 4;
    }));
    auto data = agent_data();
    const cJSON *n0 = cJSON_GetObjectItem(data[0], "data");
    EXPECT_EQ(cJSON_GetObjectItem(data[0], "type")->valueint, 37);
    EXPECT_EQ(cJSON_GetObjectItem(n0, "id")->valueint, 1010004);
    EXPECT_EQ(cJSON_GetObjectItem(n0, "showclose")->valueint, 1);
    // cJSON_GetObjectItem gives nullptr for an absent key, which tells "left out" from "present
    // with 0".
    EXPECT_EQ(cJSON_GetObjectItem(n0, "duration"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data[1], "data"), "duration")->valueint, 5);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data[2], "data"), "button"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data[2], "data"), "type")->valueint, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data[3], "data"), "button")->valuestring, "OK");
    for (cJSON *j : data)
        cJSON_Delete(j);
}

TEST_F(GuestTest, MouseModeSwitchesGameModeOnlyAroundTwo)
{
    // Mode 1 does not touch game mode. Entering 2 turns it on and leaving 2 for 0 turns it off.
    tavro_set_mouse_mode(context, 1);
    EXPECT_FALSE(logged("[tavro] tavro_set_fpg_game_mode: 1"));
    tavro_set_mouse_mode(context, 2);
    ASSERT_TRUE(wait_until([&] { return logged("[tavro] tavro_set_fpg_game_mode: 1"); }));
    tavro_set_mouse_mode(context, 0);
    ASSERT_TRUE(wait_until([&] { return logged("[tavro] tavro_set_fpg_game_mode: 0"); }));
    tavro_set_mouse_mode(context, 3);
    ASSERT_TRUE(wait_until([&] { return logged("tavro_set_mouse_mode: mode[3] invalid"); }));
    // The refused 3 must not be stored: the mode is still the 0 set before it.
    EXPECT_EQ(tavro_get_mouse_mode(context), 0);
}

// Builds a payload of 32-bit words, low byte first, followed by the tail without a terminator. For
// example words({1, 9}, "abc") is 8 + 3 = 11 bytes, and its second word is 09 00 00 00.
std::vector<guint8> words(std::initializer_list<guint32> list, const std::string &tail = {})
{
    std::vector<guint8> out;
    for (guint32 w : list)
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<guint8>(w >> (8 * i)));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST_F(GuestTest, DispatcherRefusesShortPayloadsAndUnroutedTypes)
{
    // Short payloads stand beside ones that just fit: 7 bytes of type 16 are refused and 8 are
    // read as task 5, response 2. Other rows are long enough for the header but claim too much:
    // the 16-byte connectivity message has 4 bytes after its three words and announces a host of
    // 40.
    struct Case {
        const char *what;
        guint32 type;
        std::vector<guint8> payload;
        const char *log;
    } cases[] = {
        {"client-only type 35", 35, {1}, "invalid vdagent msg type 35!"},
        {"SMB2 request without its connection id", 12, {1, 2, 3}, "data type 12 of 3 bytes is shorter than its 4-byte"},
        {"transfer status of 7 bytes", 16, std::vector<guint8>(7), "data type 16 of 7 bytes is shorter than its 8-byte"},
        {"transfer status", 16, words({5, 2}), "xfer-task 5 received response 2"},
        {"connectivity without its header", 18, std::vector<guint8>(11), "data type 18 of 11 bytes"},
        {"connectivity host past the message", 18, words({40, 80, 1}, "host"), "host of 40 bytes past the 16-byte"},
        {"print start of 56 bytes", 20, std::vector<guint8>(56), "data type 20 of 56 bytes"},
        {"print data past the message", 21, words({1, 9}, "abc"), "print job data of 9 bytes past the 11-byte"},
        {"print finish of 3 bytes", 22, {1, 2, 3}, "data type 22 of 3 bytes"},
        {"print finish", 22, words({9}), "vdagent_data_vprint_job_finish"},
    };
    for (const auto &c : cases) {
        dispatch(c.type, c.payload);
        // The log keeps the lines of earlier rows, so a row proves something only if its fragment
        // is not already written by one above it.
        EXPECT_TRUE(wait_until([&] { return log_has(c.log); }, std::chrono::milliseconds(2000))) << c.what;
    }
    /* A print start whose text length lies past the message. */
    std::vector<guint8> start(57, 0);
    // Low byte of the text length. 57 bytes pass the check that stopped 56, but leave no room for
    // 10 bytes of text, so it is the length check that must refuse this one.
    start[45] = 10;
    dispatch(20, start);
    EXPECT_TRUE(wait_until([&] { return log_has("print job start text of 10 bytes past the 57-byte message"); }));
}

TEST_F(GuestTest, SendersWithoutADataChannelReturnZero)
{
    EXPECT_EQ(get_data_channel_wrap(context), nullptr) << "no display object yet";
    EXPECT_EQ(send_data_to_vm_wrap(context, "x", 1, 12), 0);
    EXPECT_EQ(safe_send_data_to_vm_wrap(context, "x", 1, 12), 0);
    EXPECT_EQ(safe_send_data_to_vm_with_type_wrap(context, "x", 1, 13, 1), 0);
    EXPECT_EQ(data_send_sensor_data_wrap(context, "x", 1), 0);
    EXPECT_FALSE(tavro_send_agent_msg_filter(context, "{\"type\":10}")) << "no main channel";
}

TEST_F(GuestTest, FeatureStateReportSendsOneEventPerValueInOrder)
{
    // Everything not set below stays 0. The set values differ from each other, so a value that
    // lands under another name is noticed.
    TavroFeatureDeltas d = {};
    d.report_time = 1700000000;
    d.hour = 14;
    d.dec_abnorm_time = 1;
    d.fps[0][0] = 60;
    d.fps[0][1] = 24;
    d.net_lossrate_times = 9;
    tavro_feature_state_report(context, &d);
    std::vector<std::string> names;
    ASSERT_TRUE(wait_until([&] {
        // texts() returns what has been captured so far, so without clearing, each poll would add
        // the same events again.
        names.clear();
        for (const auto &t : texts())
            if (t.find("\"client_network_exception\"") != std::string::npos)
                names.push_back(t);
        return names.size() == 30;
    }));
    // Folds an event into subType=mValue@timeInterval/mType. The hour 14 comes back as
    // timeInterval; mType is a string, the other two are numbers.
    auto sub = [](const std::string &t) {
        cJSON *j = cJSON_Parse(t.c_str());
        const cJSON *arg = cJSON_GetObjectItem(j, "arg");
        std::string s = std::string(cJSON_GetObjectItem(arg, "subType")->valuestring) + "=" +
                        std::to_string(cJSON_GetObjectItem(arg, "mValue")->valueint) + "@" +
                        std::to_string(cJSON_GetObjectItem(arg, "timeInterval")->valueint) + "/" +
                        cJSON_GetObjectItem(arg, "mType")->valuestring;
        cJSON_Delete(j);
        return s;
    };
    EXPECT_EQ(sub(names[0]), "dec_abnorm_time=1@14/0");
    EXPECT_EQ(sub(names[8]), "dec_recv_fps_max=60@14/0");
    EXPECT_EQ(sub(names[9]), "dec_recv_fps_min=24@14/0");
    // Never set above, yet it has its event: zeros are sent too, which keeps the count at 30 and
    // the positions fixed.
    EXPECT_EQ(sub(names[20]), "con_main_delay=0@14/0");
    EXPECT_EQ(sub(names[29]), "net_lossrate_times=9@14/0");
    // A NULL context must end in a log line and not in a crash.
    tavro_feature_state_report(NULL, &d);
    EXPECT_TRUE(wait_until([&] { return log_has("tavro feature state report context NULL"); }));
}

} // namespace
