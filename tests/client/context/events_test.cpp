/*
 * Drives the notify functions and compares the JSON texts that reach the event sink with exact
 * expected strings. Most events go through one table, whose rows build an event and name its text
 * with CTX in place of the context pointer. Clipboard updates are checked separately against the
 * general envelope printer, because they are written by a path of their own. The last test covers
 * the size bound, where an event is dropped and counted instead of sent. The fixture gives each
 * test a fresh context and relies on the base fixture for the captured texts and log lines.
 */
#include <atomic>
#include <functional>

#include <glib.h>

#include "capture_sink.h"
#include "tavro-event-sink.h"
#include "tavro-events-build.h"
#include "tavro-events.h"

class EventsTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so capturing spans the whole life
        // of the context.
        CaptureSinkTest::SetUp();
        context = tavro_new();
    }
    void TearDown() override
    {
        tavro_context_registry_remove(context);
        CaptureSinkTest::TearDown();
    }
    TavroContext *context = nullptr;
};

// One row of the table: a call that emits an event and the text it has to produce.
struct EventCase {
    // Label shown when the row fails.
    const char *what;
    // A std::function and not a plain pointer, because the copy-file rows capture local structs by
    // reference.
    std::function<void(TavroContext *)> build;
    const char *expected; /* "" when nothing may be sent */
};

TEST_F(EventsTest, PrintedTexts)
{
    // Two pixels of four bytes each for the 2x1 picture. All values differ, so a change in byte
    // order shows in the encoded text.
    static const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Filled by position. The error text is null and the entry is no directory, so errorMsg,
    // totalCount and finishCount are absent from the expected text although the counts 3 and 1 are
    // set.
    TavroCopyFileState file = {"a.txt", 7, 50, 1000, 0, 4096, 0, nullptr, 1, 2, 0, 3, 1};
    // The opposite case: a null name leaves fileName out, and the directory flag brings in
    // totalCount 3 and finishCount 2.
    TavroCopyFileState dir = {nullptr, 8, 100, 0, 5, 0, 1, "", 1, 0, 1, 3, 2};
    const EventCase cases[] = {
        {"connect-state", [](TavroContext *c) { tavro_notify_connect_state(c, 2); },
         R"({"type":101,"channelName":"tavro","name":"connect-state","arg":{"state":2},"context":"CTX"})"},
        {"image-change", [](TavroContext *c) { tavro_notify_image_change(c, 1, 800, 600, 8, 16, 32, 64, 4); },
         R"({"type":101,"channelName":"tavro","name":"image-change","arg":{"display_id":1,"width":800,"height":600,"invalidate_x":8,"invalidate_y":16,"invalidate_w":32,"invalidate_h":64,"type":4,"isYUV":4},"context":"CTX"})"},
        {"image-change flush", [](TavroContext *c) { tavro_notify_image_change_flush(c, 0, 1, 2, 3, 4, 5, 6, 1); },
         R"({"type":101,"channelName":"tavro","name":"image-change","arg":{"display_id":0,"width":1,"height":2,"invalidate_x":3,"invalidate_y":4,"invalidate_w":5,"invalidate_h":6,"type":1,"isYUV":1,"isFlush":1},"context":"CTX"})"},
        {"copy-file-state file", [&](TavroContext *c) { tavro_notify_copy_file_state(c, &file); },
         R"({"type":101,"channelName":"tavro","name":"copy-file-state","arg":{"fileName":"a.txt","taskID":7,"percent":50,"rate":1000,"errorFlag":0,"startTime":0,"fileSize":4096,"type":1,"state":2,"isDirectory":0},"context":"CTX"})"},
        {"copy-file-state directory", [&](TavroContext *c) { tavro_notify_copy_file_state(c, &dir); },
         R"({"type":101,"channelName":"tavro","name":"copy-file-state","arg":{"taskID":8,"percent":100,"rate":0,"errorFlag":1,"startTime":5,"fileSize":0,"errorMsg":"","type":1,"state":0,"isDirectory":1,"totalCount":3,"finishCount":2},"context":"CTX"})"},
        {"device-changed", [](TavroContext *c) { tavro_notify_device_changed(c); },
         R"({"type":101,"channelName":"tavro","name":"device-changed","context":"CTX"})"},
        {"request-cam-permission", [](TavroContext *c) { tavro_notify_request_cam_permission(c); },
         R"({"type":101,"channelName":"tavro","name":"request-cam-permission","context":"CTX"})"},
        {"thread-stuck", [](TavroContext *c) { tavro_notify_thread_stuck(c); },
         R"({"type":101,"channelName":"tavro","name":"thread-stuck","arg":{},"context":"CTX"})"},
        {"key-input", [](TavroContext *c) { tavro_notify_key_input(c, 1, 0, 1, 0, 65); },
         R"({"type":101,"channelName":"tavro","name":"key-input","arg":{"type":true,"ctrl":false,"alt":true,"shift":false,"key":65},"context":"CTX"})"},
        {"mouse-img qt mode", [](TavroContext *c) { tavro_notify_mouse_img(c, 1, 2, 2, 1, 0, pixels, 1); },
         R"({"type":101,"channelName":"tavro","name":"mouse-img","arg":{"x":1,"y":2,"width":2,"height":1,"display_id":0,"data":"AwIBBAcGBQg="},"context":"CTX"})"},
        {"mouse-img without pixels", [](TavroContext *c) { tavro_notify_mouse_img(c, 0, 0, 0, 0, 3, nullptr, 0); },
         R"({"type":101,"channelName":"tavro","name":"mouse-img","arg":{"x":0,"y":0,"width":0,"height":0,"display_id":3},"context":"CTX"})"},
        {"cursor position", [](TavroContext *c) { tavro_notify_vdagent_cursor_position(c, 65535, 3); },
         R"({"type":101,"channelName":"tavro","name":"vdagent-data","arg":{"data":"{\"data\":{\"x\":65535,\"y\":3},\"type\":8}\n"},"context":"CTX"})"},
        {"cursor position above 65535", [](TavroContext *c) { tavro_notify_vdagent_cursor_position(c, 65536, 3); }, ""},
        {"feature state", [](TavroContext *c) { tavro_notify_tavro_feature_state(c, 1700000000, "net", 2, "rtt", 9); },
         R"({"type":101,"channelName":"tavro","name":"tavro-feature-state","arg":{"eventName":"client_network_exception","eventTime":1700000000,"mType":"net","timeInterval":2,"subType":"rtt","mValue":9},"context":"CTX"})"},
        {"http-request", [](TavroContext *c) { tavro_notify_http_request(c, R"({"url":"x","n":1})"); },
         R"({"type":101,"channelName":"tavro","name":"http-request","arg":{"url":"x","n":1},"context":"CTX"})"},
        {"broadcast_start", [](TavroContext *c) { tavro_notify_broadcast_start(c, 1920, 1080, 1, 2); },
         R"({"type":101,"channelName":"tavro","name":"broadcast_ctrl_msg","arg":{"msg_name":"broadcast_start","params":{"width":1920,"height":1080,"stream_type":1,"render_type":2}},"context":"CTX"})"},
        {"broadcast_stop", [](TavroContext *c) { tavro_notify_broadcast_stop(c); },
         R"({"type":101,"channelName":"tavro","name":"broadcast_ctrl_msg","arg":{"msg_name":"broadcast_stop"},"context":"CTX"})"},
        {"custom msg that does not parse", [](TavroContext *c) { tavro_notify_teacher_custom_msg(c, "{oops"); },
         R"({"type":101,"channelName":"tavro","name":"broadcast_ctrl_msg","arg":{"msg_name":"teacher_custom_msg"},"context":"CTX"})"},
        {"student_mouse_info", [](TavroContext *c) { tavro_notify_student_mouse_info(c, 5, 6); },
         R"({"type":101,"channelName":"tavro","name":"broadcast_ctrl_msg","arg":{"msg_name":"student_mouse_info","params":{"mouse_pos":{"x":5,"y":6}}},"context":"CTX"})"},
        {"slave_connect_state", [](TavroContext *c) { tavro_notify_slave_connect_state(c, 1, "10.0.0.2"); },
         R"({"type":101,"channelName":"tavro","name":"local_broadcast_msg","arg":{"msg_name":"slave_connect_state","params":{"state":1,"connet_ip":"10.0.0.2"}},"context":"CTX"})"},
    };

    for (const EventCase &row : cases) {
        // Texts pile up over the rows, so each row is judged by how many it adds.
        size_t before = texts().size();
        row.build(context);
        std::vector<std::string> sent = texts();
        // A row without expected text passes only if nothing was added, as for cursor x 65536, one
        // above the largest accepted value in the row before it.
        if (row.expected[0] == '\0') {
            EXPECT_EQ(sent.size(), before) << row.what;
            continue;
        }
        // Fatal on mismatch, since the next checks read the last element and would otherwise look
        // at another row's text.
        ASSERT_EQ(sent.size(), before + 1) << row.what;
        EXPECT_EQ(sent.back(), with_context(row.expected, context)) << row.what;
        // These events are notices without a request behind them, so the envelope carries no id
        // key at all.
        EXPECT_EQ(sent.back().find("\"id\""), std::string::npos) << row.what;
    }
}

TEST_F(EventsTest, NullContextSendsNothing)
{
    tavro_notify_connect_state(nullptr, 1);
    tavro_notify_device_changed(nullptr);
    // The JSON trees are handed to the call and no pointer is kept, so nothing in the test can
    // free them.
    tavro_notify_device_feature_state(nullptr, cJSON_CreateObject());
    tavro_notify_student_infos(nullptr, cJSON_CreateArray(), cJSON_CreateArray(), "m");
    tavro_notify_net_delay(nullptr, 5);
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(logged("tavro udp delay time report context NULL"));
}

/* The guest's clipboard is printed straight into its text: the same text
 * the envelope printer makes of every byte value, a text cut at its first
 * zero byte, a picture in base64. */
TEST_F(EventsTest, ClipboardUpdatePrintsAsTheEnvelopePrinter)
{
    // Starts at 1 because a zero byte would end the text. Values from 128 up do not form valid
    // UTF-8 here, so raw bytes are covered too.
    std::string every;
    for (int c = 1; c < 256; c++)
        every.push_back(static_cast<char>(c));
    // Quote and backslash need escaping inside a longer run, not only at their place in the byte
    // sequence.
    every += "\"\\/end";
    // The explicit length of 5 keeps the zero byte and what follows; built from the literal alone
    // the string would already end at "ab".
    const std::string cut = std::string("ab\0cd", 5);
    // Holds a zero byte in the middle, so a picture cut like a text would give a shorter base64
    // string.
    const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 0xff, 0x10};
    // Produces the reference text through the general printer, with the same event name, type and
    // context. The result is copied into a string before the printer's buffer is freed.
    auto by_printer = [this](int type, const std::string &data) {
        cJSON *arg = tavro_event_numbers({{"type", (double)type}});
        cJSON_AddStringToObject(arg, "data", data.c_str());
        char *text = tavro_event_print(context_text(context).c_str(), nullptr, "clipboard-update", arg);
        std::string printed = text;
        cJSON_free(text);
        return printed;
    };
    g_autofree char *base64 = g_base64_encode(png, sizeof png);
    tavro_notify_clipboard_update(context, 1, every.data(), every.size());
    tavro_notify_clipboard_update(context, 1, cut.data(), cut.size());
    tavro_notify_clipboard_update(context, 2, png, sizeof png);
    // A picture of length zero still sends an event, with empty data.
    tavro_notify_clipboard_update(context, 2, png, 0);
    // Comparing whole vectors checks the number and order of the events as well as their texts.
    EXPECT_EQ(texts(), (std::vector<std::string>{by_printer(1, every), by_printer(1, "ab"), by_printer(2, base64),
                                                 by_printer(2, "")}));
}

namespace {
// At namespace scope because the drop callback is a captureless lambda; reset at the start of the
// test that uses it.
std::atomic<int> refused_events{0};
}

/* A clipboard whose event would print past the bound (control bytes
 * print six bytes each) is refused before it is printed: one log line, a
 * drop counted, nothing sent; one just under it goes. */
TEST_F(EventsTest, ClipboardPastThePrintedBoundIsRefused)
{
    refused_events = 0;
    tavro_set_event_drop_callback([](TavroContext *) { refused_events++; });
    // One byte more than a sixth of the bound, rounded down. With a bound of 60 that is 11 bytes,
    // which print as 66, so the escapes alone exceed it while the raw data is far below.
    const std::string controls(kEventMaxTextBytes / 6 + 1, '\x01');
    tavro_notify_clipboard_update(context, 1, controls.data(), controls.size());
    EXPECT_EQ(refused_events.load(), 1);
    EXPECT_TRUE(texts().empty());
    // The size named in the log line is an estimate: six bytes for each control byte, the length
    // of the context text and a fixed allowance of 100 for the rest of the envelope.
    const size_t printed = controls.size() * 6 + context_text(context).size() + 100;
    EXPECT_TRUE(logged("[tavro] clipboard-update of " + std::to_string(controls.size()) + " bytes would print " +
                       std::to_string(printed) + " bytes, over the bound of " + std::to_string(kEventMaxTextBytes) +
                       ": refused"));
    // Base64 turns three bytes into four, so this picture alone fills the bound, rounded down to a
    // multiple of four. It is the envelope around it that goes over.
    const std::string png(kEventMaxTextBytes / 4 * 3, 'p');
    tavro_notify_clipboard_update(context, 2, png.data(), png.size());
    EXPECT_EQ(refused_events.load(), 2) << "base64 and the envelope pass the bound";

    /* Any other event is held to the same bound. */
    cJSON *arg = cJSON_CreateObject();
    // The same control bytes again, this time as an argument tree, so the general event path has
    // to notice the size.
    cJSON_AddStringToObject(arg, "data", controls.c_str());
    tavro_notify_event(context, nullptr, "vdagent-data", arg);
    EXPECT_EQ(refused_events.load(), 3);
    // Removed again so that events dropped in later tests do not reach this counter.
    tavro_set_event_drop_callback(nullptr);
    EXPECT_TRUE(texts().empty());
}
