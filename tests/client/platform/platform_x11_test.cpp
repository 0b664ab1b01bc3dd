/* The X11 threads of the platform layer against a real X server (Xvfb):
 * the keyboard grab with xdotool and XTest keys, XInput2 raw mouse
 * records, clipboard owner changes made with xclip, the lock indicators,
 * and a server that goes away. Every test runs in its own process (the
 * platform threads start once per process). */
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "capture_sink.h"
#include "test-threads.h"
#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-platform-context.h"
#include "tavro-platform-internal.h"
#include "tavro-platform-waker.h"
#include "xvfb.h"

/* Last: the X headers define short macro names. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tavro-platform-x11.h"

/* What the platform threads hand to the keyboard and input glue. */
struct SystemKey {
    int down, scancode;
    TavroContext *context;
};
static std::mutex glue_lock;
static std::vector<SystemKey> system_keys;
static std::vector<TavroRawMouseInput> raw_records;

/* The test stands in for the client behind the platform layer's narrow
 * interface (tavro-platform-context.h): it records what the threads hand
 * over. Defining every function of that interface keeps the client's own
 * implementation out of this program. */
extern "C" void tavro_platform_ctx_system_key(TavroContext *context, int down, int scancode)
{
    std::lock_guard<std::mutex> guard(glue_lock);
    system_keys.push_back({down, scancode, context});
}

extern "C" void tavro_platform_ctx_raw_mouse(TavroContext *, int flag, int data, int dx, int dy, int x, int y)
{
    std::lock_guard<std::mutex> guard(glue_lock);
    raw_records.push_back({flag, data, dx, dy, (uint32_t)x, (uint32_t)y});
}

extern "C" gboolean tavro_platform_ctx_wants_raw_input(TavroContext *context)
{
    return context != NULL && tavro_context_get_raw_input(context);
}

extern "C" gboolean tavro_platform_ctx_has_main_channel(TavroContext *context)
{
    return context != NULL && g_atomic_pointer_get(&context->main_channel) != NULL;
}

extern "C" gboolean tavro_platform_ctx_vapp_mode(TavroContext *context)
{
    return context != NULL && context->vapp_mode;
}

extern "C" gboolean tavro_platform_ctx_agent_in_desktop(TavroContext *context)
{
    return context != NULL && context->agent_in_desktop;
}

extern "C" void tavro_platform_ctx_key_event(TavroContext *context, int pressed, int ctrl, int alt, int shift,
                                             int keycode)
{
    tavro_notify_key_input(context, pressed, ctrl, alt, shift, keycode);
}

extern "C" void tavro_platform_ctx_clipboard_changed(TavroContext *context)
{
    tavro_notify_local_clipboard_update(context, 0);
}

static std::vector<SystemKey> keys_seen()
{
    std::lock_guard<std::mutex> guard(glue_lock);
    return system_keys;
}

static std::vector<TavroRawMouseInput> records_seen()
{
    std::lock_guard<std::mutex> guard(glue_lock);
    return raw_records;
}

/* The host's own X I/O error handler, in place before the platform layer
 * opens its first display: it notes the display and leaves the Xlib call
 * through the calling thread's escape when it has one (a real host would
 * end its connection or the process here). */
static std::atomic<Display *> host_lost{nullptr};
static thread_local sigjmp_buf *host_escape;
static int host_io_handler(Display *display)
{
    host_lost = display;
    if (host_escape != nullptr)
        siglongjmp(*host_escape, 1);
    return 0;
}

class PlatformX11Test : public CaptureSinkTest {
protected:
    /* One server for the process: the platform threads keep theirs. */
    static void SetUpTestSuite()
    {
        XSetIOErrorHandler(host_io_handler);
        server = new TestXvfb();
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        {
            std::lock_guard<std::mutex> guard(glue_lock);
            system_keys.clear();
            raw_records.clear();
        }
        context = tavro_new();
        first_init = inits++ == 0;
        tavro_platform_init(context);
        /* The threads are past their start-up before the test begins. */
        ASSERT_TRUE(wait_until([] {
            return tavro_linux_clipboard_listening() && tavro_linux_raw_mouse_checked();
        }));
    }
    void TearDown() override
    {
        tavro_platform_key_hook(nullptr, 0);
        tavro_context_set_raw_input(context, FALSE);
        wait_until([] { return !tavro_linux_key_hook_grabbed() && !tavro_linux_raw_mouse_listening(); });
        tavro_platform_uninit();
        tavro_context_registry_remove(context);
        CaptureSinkTest::TearDown();
    }

    int x(std::vector<std::string> argv) { return run_x_program(xvfb.display(), argv); }

    std::vector<std::string> events(const char *name)
    {
        std::vector<std::string> found;
        std::string marker = std::string("\"name\":\"") + name + "\"";
        for (const std::string &text : texts())
            if (text.find(marker) != std::string::npos)
                found.push_back(text);
        return found;
    }

    std::string key_event(bool down, bool ctrl, bool alt, bool shift, int key)
    {
        auto flag = [](bool on) { return on ? "true" : "false"; };
        return with_context(std::string(R"({"type":101,"channelName":"tavro","name":"key-input","arg":{"type":)") +
                                flag(down) + ",\"ctrl\":" + flag(ctrl) + ",\"alt\":" + flag(alt) +
                                ",\"shift\":" + flag(shift) + ",\"key\":" + std::to_string(key) +
                                R"(},"context":"CTX"})",
                            context);
    }

    static TestXvfb *server;
    static int inits;
    TestXvfb &xvfb = *server;
    bool first_init = false;
    TavroContext *context = nullptr;
};

TestXvfb *PlatformX11Test::server;
int PlatformX11Test::inits;

/* Presses or releases one keycode through XTest and waits until the hook
 * has handed it on. */
static void fake_key(Display *display, int keycode, bool down)
{
    size_t before = keys_seen().size();
    XTestFakeKeyEvent(display, (unsigned)keycode, down, CurrentTime);
    XFlush(display);
    ASSERT_TRUE(wait_until([&] { return keys_seen().size() > before; })) << keycode;
}

TEST_F(PlatformX11Test, GrabbedKeysReachTheGlueAsScanCodesAndTheFrontEndAsEvents)
{
    tavro_platform_key_hook(context, 1);
    ASSERT_TRUE(wait_until([] { return tavro_linux_key_hook_grabbed(); }));

    ASSERT_EQ(x({"xdotool", "key", "Escape", "Return", "a", "KP_Enter"}), 0);
    ASSERT_TRUE(wait_until([] { return keys_seen().size() >= 8; }));
    const int expected[][3] = {{9, 1, 1}, {36, 28, 1}, {38, 30, 1}, {104, 284, 1}};
    std::vector<SystemKey> keys = keys_seen();
    std::vector<std::string> sent = events("key-input");
    ASSERT_EQ(keys.size(), 8u);
    ASSERT_EQ(sent.size(), 8u);
    for (size_t i = 0; i < 4; i++) {
        int keycode = expected[i][0], scancode = expected[i][1];
        EXPECT_EQ(keys[2 * i].down, 1) << keycode;
        EXPECT_EQ(keys[2 * i].scancode, scancode) << keycode;
        EXPECT_EQ(keys[2 * i + 1].down, 0) << keycode;
        EXPECT_EQ(keys[2 * i + 1].scancode, scancode) << keycode;
        EXPECT_EQ(sent[2 * i], key_event(true, false, false, false, keycode));
        EXPECT_EQ(sent[2 * i + 1], key_event(false, false, false, false, keycode));
    }

    /* Keys the glue drops (volume down, no key) still reach the front end. */
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    for (int keycode : {122, 130, 248}) {
        fake_key(display, keycode, true);
        fake_key(display, keycode, false);
        EXPECT_EQ(keys_seen().back().scancode, tavro_linux_keycode_map[keycode]);
        EXPECT_EQ(events("key-input").back(), key_event(false, false, false, false, keycode));
    }
    EXPECT_EQ(tavro_linux_keycode_map[122], 302);
    EXPECT_EQ(tavro_linux_keycode_map[130], 0);

    /* Modifier state: right-hand keys count. */
    int shift_r = XKeysymToKeycode(display, XK_Shift_R);
    int control_r = XKeysymToKeycode(display, XK_Control_R);
    fake_key(display, shift_r, true);
    fake_key(display, 38, true);
    EXPECT_EQ(events("key-input").back(), key_event(true, false, false, true, 38));
    fake_key(display, 38, false);
    fake_key(display, shift_r, false);
    fake_key(display, control_r, true);
    fake_key(display, 38, true);
    EXPECT_EQ(events("key-input").back(), key_event(true, true, false, false, 38));
    fake_key(display, 38, false);
    fake_key(display, control_r, false);

    /* Off: the grab goes and keys stay with the local desktop. */
    tavro_platform_key_hook(context, 0);
    ASSERT_TRUE(wait_until([&] {
        bool free = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                  GrabModeAsync, CurrentTime) == GrabSuccess;
        if (free)
            XUngrabKeyboard(display, CurrentTime);
        XSync(display, False);
        return free;
    }));
    size_t before = keys_seen().size();
    ASSERT_EQ(x({"xdotool", "key", "a"}), 0);
    g_usleep(200 * 1000);
    EXPECT_EQ(keys_seen().size(), before);
    XCloseDisplay(display);
}

TEST_F(PlatformX11Test, RefusedGrabIsTriedAgainWhileTheHookIsOn)
{
    /* Another client holds the keyboard when the hook is switched on. */
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(display, False);
    tavro_platform_key_hook(context, 1);
    ASSERT_TRUE(wait_until([&] {
        return logged("tavro_linux_keyboard_message_thread, grab refused: 1");
    }));
    EXPECT_FALSE(tavro_linux_key_hook_grabbed());

    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    ASSERT_TRUE(wait_until([] { return tavro_linux_key_hook_grabbed(); }));
    fake_key(display, 9, true);
    fake_key(display, 9, false);
    ASSERT_EQ(keys_seen().size(), 2u);
    EXPECT_EQ(keys_seen()[0].scancode, 1);
    XCloseDisplay(display);
}

TEST_F(PlatformX11Test, KeysGoToTheContextThatSwitchedTheHookOn)
{
    /* A second remote desktop connects after the first one. */
    TavroContext *other = tavro_new();
    tavro_platform_init(other);
    tavro_platform_key_hook(context, 1);
    ASSERT_TRUE(wait_until([] { return tavro_linux_key_hook_grabbed(); }));
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    fake_key(display, 9, true);
    fake_key(display, 9, false);
    EXPECT_EQ(keys_seen().back().context, context);
    EXPECT_EQ(events("key-input").back(), key_event(false, false, false, false, 9));

    /* Once that context is released keys go to the connected one. */
    tavro_platform_uninit_context(context);
    fake_key(display, 9, true);
    fake_key(display, 9, false);
    EXPECT_EQ(keys_seen().back().context, other);
    XCloseDisplay(display);
    EXPECT_TRUE(tavro_linux_key_hook_grabbed());

    /* With the last desktop gone the local keyboard is given back. */
    tavro_platform_uninit_context(other);
    EXPECT_TRUE(wait_until([] { return !tavro_linux_key_hook_grabbed(); }));
    EXPECT_FALSE(tavro_linux_key_hook_enabled());
    tavro_context_registry_remove(other);
}

TEST_F(PlatformX11Test, KeysWithoutContextAreDroppedAndKeycodesOutsideTheMapLogged)
{
    TavroKeyHookState state = {nullptr, 0, tavro_linux_keycode_map,
                               TAVRO_LINUX_KEYCODE_MAP_LENGTH};
    tavro_linux_key_input(nullptr, &state, 1, 38);
    EXPECT_TRUE(events("key-input").empty());
    tavro_linux_key_input(context, &state, 1, 600);
    tavro_linux_key_input(context, &state, 0, 600);
    EXPECT_EQ(events("key-input").size(), 2u);
    EXPECT_TRUE(keys_seen().empty());
    EXPECT_TRUE(logged("tavro_linux_key_input, ArrayIndexOutOfBounds, keycode(600), maplen(533)"));
}

TEST_F(PlatformX11Test, LockIndicators)
{
    EXPECT_EQ(tavro_platform_sync_modifiers(), 0);
    ASSERT_EQ(x({"xdotool", "key", "Num_Lock"}), 0);
    EXPECT_EQ(tavro_platform_sync_modifiers(), 2);
    EXPECT_EQ(tavro_platform_get_lock_key_state(69), 1);
    EXPECT_EQ(tavro_platform_get_lock_key_state(58), 0);
    ASSERT_EQ(x({"xdotool", "key", "Caps_Lock"}), 0);
    EXPECT_EQ(tavro_platform_sync_modifiers(), 6);
    EXPECT_EQ(tavro_platform_get_lock_key_state(58), 1);
    EXPECT_EQ(tavro_platform_get_lock_key_state(70), 0);
}

static bool same(const TavroRawMouseInput &a, const TavroRawMouseInput &b)
{
    return a.button_flag == b.button_flag && a.button_data == b.button_data && a.dx == b.dx &&
           a.dy == b.dy && a.x == b.x && a.y == b.y;
}

TEST_F(PlatformX11Test, RawMouseRecordsWhileTheGuestAsks)
{
    g_usleep(200 * 1000);
    EXPECT_FALSE(tavro_linux_raw_mouse_listening());
    tavro_context_set_raw_input(context, TRUE);
    ASSERT_TRUE(wait_until([] { return tavro_linux_raw_mouse_listening(); }));

    ASSERT_EQ(x({"xdotool", "mousemove_relative", "--", "3", "-2"}), 0);
    ASSERT_EQ(x({"xdotool", "click", "3"}), 0);
    ASSERT_EQ(x({"xdotool", "click", "5"}), 0); /* wheel click: no record */
    ASSERT_EQ(x({"xdotool", "click", "8"}), 0); /* side button: empty records */
    ASSERT_EQ(x({"xdotool", "click", "1"}), 0);
    const TavroRawMouseInput expected[] = {
        {0, 0, 3, -2, 0, 0}, {4, 0, 0, 0, 0, 0}, {8, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},  {1, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0},
    };
    ASSERT_TRUE(wait_until([] { return records_seen().size() >= 7; }));
    g_usleep(100 * 1000);
    std::vector<TavroRawMouseInput> records = records_seen();
    ASSERT_EQ(records.size(), G_N_ELEMENTS(expected));
    for (size_t i = 0; i < records.size(); i++)
        EXPECT_TRUE(same(records[i], expected[i])) << "record " << i << ": flag "
                                                   << records[i].button_flag << " dx "
                                                   << records[i].dx << " dy " << records[i].dy;

    /* Off: the display is let go and nothing more is read. */
    tavro_context_set_raw_input(context, FALSE);
    ASSERT_TRUE(wait_until([] { return !tavro_linux_raw_mouse_listening(); }));
    ASSERT_EQ(x({"xdotool", "mousemove_relative", "--", "5", "5"}), 0);
    g_usleep(200 * 1000);
    EXPECT_EQ(records_seen().size(), G_N_ELEMENTS(expected));
}

TEST_F(PlatformX11Test, ClipboardOwnerChangesAreReported)
{
    char path[] = "/tmp/tavro-clip-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "copied", 6), 6);
    close(fd);

    /* The PRIMARY selection (a mouse selection) is not the clipboard. */
    pid_t primary = start_x_program(xvfb.display(), {"xclip", "-quiet", "-selection", "primary", path});
    ASSERT_TRUE(wait_until([&] { return x({"xclip", "-o", "-selection", "primary"}) == 0; }));
    pid_t copy = start_x_program(xvfb.display(), {"xclip", "-quiet", "-selection", "clipboard", path});
    ASSERT_TRUE(wait_until([&] { return !events("local-clipboard-update").empty(); }));
    g_usleep(100 * 1000);
    std::vector<std::string> sent = events("local-clipboard-update");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], with_context(R"({"type":101,"channelName":"tavro","name":"local-clipboard-update","arg":{"type":0},"context":"CTX"})", context));

    /* Without a platform context changes are not reported. */
    tavro_platform_uninit();
    pid_t again = start_x_program(xvfb.display(), {"xclip", "-quiet", "-selection", "clipboard", path});
    ASSERT_TRUE(wait_until([&] { return x({"xclip", "-o", "-selection", "clipboard"}) == 0; }));
    g_usleep(200 * 1000);
    EXPECT_EQ(events("local-clipboard-update").size(), 1u);

    stop_program(again);
    stop_program(copy);
    stop_program(primary);
    unlink(path);
}

TEST_F(PlatformX11Test, ServerGoingAwayEndsTheThreadNotTheProcess)
{
    /* Threads waiting for events notice the closed connection themselves. */
    TestXvfb second;
    ASSERT_TRUE(second.running());
    std::atomic<bool> clipboard_done{false}, mouse_done{false};
    TavroPlatformWaker clipboard_waker, mouse_waker;
    tavro_context_set_raw_input(context, TRUE);
    std::thread clipboard([&] {
        tavro_linux_clipboard_run(second.display().c_str(), clipboard_waker);
        clipboard_done = true;
    });
    std::thread mouse([&] {
        tavro_linux_mouse_run(second.display().c_str(), mouse_waker);
        mouse_done = true;
    });
    /* Both wait for events (the process's own threads too) when it goes. */
    ASSERT_TRUE(wait_until([] {
        return tavro_linux_clipboard_listening() == 2 && tavro_linux_raw_mouse_listening() == 2;
    }));
    second.stop();
    EXPECT_TRUE(wait_until([&] { return clipboard_done && mouse_done; }));
    clipboard.join();
    mouse.join();
    tavro_context_set_raw_input(context, FALSE);

    /* An Xlib call on a lost connection leaves through the exit handler;
     * the host's handler hears nothing of it, but still hears of its own
     * display on the same server. */
    TestXvfb third;
    ASSERT_TRUE(third.running());
    /* Lost with its server: kept, as Xlib cannot release it any more. */
    static Display *host_display;
    host_display = XOpenDisplay(third.display().c_str());
    ASSERT_NE(host_display, nullptr);
    struct Lost {
        TestXvfb *server;
        bool after_call;
    } lost = {&third, false};
    bool finished = true;
    std::thread caller([&] {
        finished = tavro_x11_guarded(
            [](void *data) {
                Lost *lost = (Lost *)data;
                Display *display = tavro_x11_open(lost->server->display().c_str());
                if (display == nullptr)
                    return;
                lost->server->stop();
                XSync(display, False);
                lost->after_call = true;
            },
            &lost);
    });
    caller.join();
    EXPECT_FALSE(finished);
    EXPECT_FALSE(lost.after_call);
    EXPECT_EQ(host_lost.load(), nullptr);

    std::thread host([] {
        sigjmp_buf escape;
        if (sigsetjmp(escape, 0) == 0) {
            host_escape = &escape;
            XSync(host_display, False);
        }
        host_escape = nullptr;
    });
    host.join();
    EXPECT_EQ(host_lost.load(), host_display);
}

TEST_F(PlatformX11Test, SecondInitSwitchesOnlyTheContext)
{
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mask, 002u);
    bool summary = false;
    for (const std::string &line : logs())
        summary = summary || line.rfind("\nsystem Info: sysname(Linux)", 0) == 0;
    EXPECT_EQ(summary, first_init); /* once per process */

    TavroContext *other = tavro_new();
    tavro_platform_init(other);
    /* The older context going away leaves the newer one in place. */
    tavro_platform_uninit_context(context);
    char path[] = "/tmp/tavro-clip-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t copy = start_x_program(xvfb.display(), {"xclip", "-quiet", "-selection", "clipboard", path});
    ASSERT_TRUE(wait_until([&] { return !events("local-clipboard-update").empty(); }));
    EXPECT_NE(events("local-clipboard-update")[0].find(context_text(other)), std::string::npos);
    tavro_platform_uninit_context(other);
    EXPECT_EQ(tavro_platform_context_acquire(), nullptr);
    tavro_platform_context_release();
    tavro_context_registry_remove(other);
    stop_program(copy);
    unlink(path);
}

TEST_F(PlatformX11Test, PointerWarpSkipsSmallSteps)
{
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    auto pointer = [&] {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned int mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::make_pair(x, y);
    };
    tavro_platform_set_cursor_pos(97, 104);
    EXPECT_EQ(pointer(), std::make_pair(97, 104));
    tavro_platform_set_cursor_pos(100, 100); /* within 5 in both: skipped */
    EXPECT_EQ(pointer(), std::make_pair(97, 104));
    tavro_platform_set_cursor_pos(100, 110);
    EXPECT_EQ(pointer(), std::make_pair(100, 110));
    XCloseDisplay(display);
}

TEST_F(PlatformX11Test, ServerWithoutXFixesEndsTheMonitorAtStart)
{
    TestXvfb bare({"-extension", "XFIXES"});
    ASSERT_TRUE(bare.running());
    std::atomic<bool> done{false};
    TavroPlatformWaker waker;
    std::thread monitor([&] {
        tavro_linux_clipboard_run(bare.display().c_str(), waker);
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    monitor.join();
    EXPECT_TRUE(logged("tavro_linux_clipboard_monitor, XFixes not available"));
}

TEST_F(PlatformX11Test, ReleasingTheLastContextStopsAndJoinsTheThreads)
{
    /* Each thread busy in its wait on the X connection when the stop comes:
     * the hook holds its grab, the raw-mouse reader listens. */
    tavro_platform_key_hook(context, 1);
    tavro_context_set_raw_input(context, TRUE);
    ASSERT_TRUE(wait_until([] { return tavro_linux_key_hook_grabbed() && tavro_linux_raw_mouse_listening(); }));
    ASSERT_EQ(tavro_platform_thread_count(), 3);
    int without = tavro::test::thread_count() - 3;

    /* A second context keeps them running; the last one's release joins
     * them before it returns. */
    TavroContext *other = tavro_new();
    tavro_platform_init(other);
    tavro_platform_uninit_context(context);
    EXPECT_EQ(tavro_platform_thread_count(), 3);
    tavro_platform_uninit_context(other);
    EXPECT_EQ(tavro_platform_thread_count(), 0);
    EXPECT_FALSE(tavro_linux_key_hook_grabbed());
    EXPECT_EQ(tavro_linux_raw_mouse_listening(), 0);
    EXPECT_EQ(tavro_linux_clipboard_listening(), 0);
    /* A joined thread's task can stay listed for a moment after the join
     * returns (the kernel wakes the joiner before it reaps the task). */
    EXPECT_TRUE(wait_until([&] { return tavro::test::thread_count() == without; }))
        << tavro::test::thread_count() << " threads, " << without << " expected";

    /* The next connection starts them again. */
    tavro_platform_init(context);
    EXPECT_EQ(tavro_platform_thread_count(), 3);
    EXPECT_EQ(tavro::test::thread_count(), without + 3);
    ASSERT_TRUE(wait_until([] { return tavro_linux_clipboard_listening() == 1; }));
    tavro_platform_shutdown();
    EXPECT_TRUE(wait_until([&] { return tavro::test::thread_count() == without; }))
        << tavro::test::thread_count() << " threads, " << without << " expected";
    tavro_context_registry_remove(other);
}
