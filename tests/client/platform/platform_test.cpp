/* The platform layer without an X server: device information from fixture
 * files, the default settings, the key map, the raw mouse valuator walk,
 * the drag-file walk and the queries, with fake lpstat, ps, xrandr and
 * gdbus programs on PATH. */
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "capture_sink.h"
#include "tavro-platform-internal.h"
#include "tavro-platform-waker.h"
#include "tavro-settings.h"

namespace fs = std::filesystem;

// Each test gets its own temporary directory, and the bin folder in it leads PATH. Programs the
// platform layer starts by name therefore resolve to the scripts a test has written there. A tool
// without a script still comes from the real system, so a test must fake each program whose answer
// it relies on.
class PlatformTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        char *dir = g_dir_make_tmp("tavro-platform-XXXXXX", nullptr);
        root = dir;
        g_free(dir);
        fs::create_directory(root / "bin");
        // Copied into a std::string because the pointer from g_getenv may become invalid once
        // g_setenv changes the variable, and TearDown still needs the old value.
        saved_path = g_getenv("PATH");
        // The old PATH stays behind the bin folder: the fake scripts themselves call cat, sleep
        // and touch.
        g_setenv("PATH", ((root / "bin").string() + ":" + saved_path).c_str(), TRUE);
    }
    void TearDown() override
    {
        g_setenv("PATH", saved_path.c_str(), TRUE);
        // The Deepin display test sets this model, and the setting belongs to no context, so it
        // would outlast that test. Left in place it could send a later mode query to gdbus instead
        // of xrandr.
        tavro_setting_set("cpu-model", NULL, TRUE);
        fs::remove_all(root);
        CaptureSinkTest::TearDown();
    }

    // Creates missing parent folders and replaces an existing file, so a test can swap a fake
    // program half way through. The stream is a temporary that closes at the end of its statement.
    // The text is thus on disk before anyone reads it, and a script is no longer open for writing
    // when it is started.
    void write_file(const fs::path &path, const std::string &text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    /* A fake system program: a shell script on PATH. */
    void fake_program(const std::string &name, const std::string &script)
    {
        fs::path path = root / "bin" / name;
        write_file(path, "#!/bin/sh\n" + script);
        // A new file has no execute permission, and a PATH search would pass over it.
        chmod(path.c_str(), 0755);
    }
    // Returns the bytes unchanged, including the final newline, which is why callers compare with
    // text such as "C\n". A file that was never written reads as an empty string.
    std::string read_file(const fs::path &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
    std::string saved_path;
};

TEST_F(PlatformTest, AvailableMemory)
{
    // The number must come from the MemAvailable row and not from the first row, and it stays in
    // kB: 123456, not 100. Without that row the result is 0, as the next check shows.
    EXPECT_EQ(tavro_platform_parse_meminfo("MemTotal:  100 kB\nMemAvailable:   123456 kB\n"), 123456u);
    EXPECT_EQ(tavro_platform_parse_meminfo("MemTotal:  100 kB\n"), 0u);
    // Reads the real machine, so only a lower bound can be checked.
    EXPECT_GT(tavro_platform_get_available_memory(), 0u);
}

TEST_F(PlatformTest, KeyMapRows)
{
    // Pairs of X keycode and expected scan code. Plain keys sit 8 below their keycode (9 gives 1,
    // 36 gives 28), while extended keys carry 256 on top: keypad Enter, 104, gives 256 + 28 = 284.
    // A 0 means the keycode has no scan code. 532 is the last valid index, so that row also
    // touches the end of the table.
    const std::pair<int, int> rows[] = {
        {0, 0},     {8, 0},     {9, 1},     {36, 28},   {92, 84},   {93, 118},  {96, 88},
        {104, 284}, {105, 285}, {108, 312}, {110, 327}, {112, 329}, {113, 331}, {114, 333},
        {115, 335}, {119, 339}, {122, 302}, {123, 304}, {124, 350}, {127, 326}, {130, 0},
        {133, 347}, {135, 349}, {177, 99},  {243, 368}, {247, 372}, {248, 0},   {532, 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(tavro_linux_keycode_map[row.first], row.second) << "keycode " << row.first;
}

TEST_F(PlatformTest, RawMouseRecordsFromRecordedEvents)
{
    /* XI_RawButtonPress 15, XI_RawButtonRelease 16, XI_RawMotion 17. */
    struct Case {
        const char *what;
        int evtype, detail;
        // Bit n says that valuator n has a value, and the values array is packed: it holds entries
        // for set bits only. With mask 0x08 the single entry belongs to valuator 3. With 0x31 the
        // three entries belong to valuators 0, 4 and 5, so only the first becomes dx. Indexing the
        // array by valuator number would read past its end.
        unsigned char mask;
        std::vector<double> values;
        // False means the event yields no record at all, as for wheel clicks 5 and 7, whose rows
        // leave the record empty. The side button differs: it is sent, but with every field 0.
        bool sent;
        TavroRawMouseInput record;
    } cases[] = {
        {"move", 17, 0, 0x03, {3.0, -2.0}, true, {0, 0, 3, -2, 0, 0}},
        {"fractions truncate toward zero", 17, 0, 0x03, {1.7, -0.9}, true, {0, 0, 1, 0, 0, 0}},
        {"vertical wheel", 17, 0, 0x08, {-1.0}, true, {1024, -1, 0, 0, 0, 0}},
        {"horizontal wheel", 17, 0, 0x04, {2.0}, true, {2048, 2, 0, 0, 0, 0}},
        {"higher valuators consumed", 17, 0, 0x31, {4.0, 9.0, 9.0}, true, {0, 0, 4, 0, 0, 0}},
        {"left down", 15, 1, 0, {}, true, {1, 0, 0, 0, 0, 0}},
        {"middle up", 16, 2, 0, {}, true, {32, 0, 0, 0, 0, 0}},
        {"right down", 15, 3, 0, {}, true, {4, 0, 0, 0, 0, 0}},
        {"wheel click", 15, 5, 0, {}, false, {}},
        {"horizontal wheel click", 16, 7, 0, {}, false, {}},
        {"side button", 15, 9, 0, {}, true, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &row : cases) {
        unsigned char mask[2] = {row.mask, 0};
        // Filled with 7 so that a field the function forgets to write shows up as a mismatch
        // instead of passing as 0.
        TavroRawMouseInput record = {7, 7, 7, 7, 7, 7};
        bool sent = tavro_linux_raw_mouse_record(row.evtype, row.detail, mask, 2,
                                                 row.values.data(), &record);
        EXPECT_EQ(sent, row.sent) << row.what;
        if (!sent)
            continue;
        EXPECT_EQ(record.button_flag, row.record.button_flag) << row.what;
        EXPECT_EQ(record.button_data, row.record.button_data) << row.what;
        EXPECT_EQ(record.dx, row.record.dx) << row.what;
        EXPECT_EQ(record.dy, row.record.dy) << row.what;
        EXPECT_EQ(record.x, 0u) << row.what;
        EXPECT_EQ(record.y, 0u) << row.what;
    }
}

TEST_F(PlatformTest, MonitorModesFromXrandr)
{
    /* Runs in the C locale of its own; this process's locale stays. */
    fake_program("xrandr", "echo \"$LC_ALL\" > " + (root / "lc_all").string() + "\n"
                           "cat " + (root / "xrandr.txt").string() + "\n");
    // Several rows here must not become modes of their own: 1920x1080_60.00 adds no second
    // 1920x1080 for HDMI-1, 720x400 is left out, and 1024x768 belongs to a disconnected output.
    // The five that remain are returned by rising width, not in the order listed.
    write_file(root / "xrandr.txt",
               "Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\n"
               "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted) 527mm x 296mm\n"
               "   1920x1080     60.00*+  50.00\n"
               "   1920x1080_60.00  59.96\n"
               "   1280x720      60.00\n"
               "   800x600       60.32\n"
               "   720x400       70.08\n"
               "DP-2 disconnected (normal left inverted right x axis y axis)\n"
               "   1024x768      60.00\n"
               "eDP-1 connected 1920x1080+1920+0 (normal left inverted) 344mm x 194mm\n"
               "   1920x1080     60.02*+\n"
               "   1366x768      60.00\n");
    // Called with a null locale, setlocale only reports the current one. The text is copied
    // because a later setlocale call may overwrite the buffer it returns.
    std::string locale_before = setlocale(LC_ALL, nullptr);

    int count = -1;
    TavroResolution *modes = tavro_platform_get_resolutions(&count);
    /* The last connected output is display 0; an equal mode found later
     * goes before the earlier one. */
    const int expected[][3] = {{800, 600, 1},   {1280, 720, 1},  {1366, 768, 0},
                               {1920, 1080, 1}, {1920, 1080, 0}};
    // Must stop the test on a mismatch, since the loop below indexes modes by the expected count.
    ASSERT_EQ(count, (int)G_N_ELEMENTS(expected));
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(modes[i].reserved0, 0);
        EXPECT_EQ(modes[i].reserved1, 0);
        EXPECT_EQ(modes[i].width, expected[i][0]) << i;
        EXPECT_EQ(modes[i].height, expected[i][1]) << i;
        EXPECT_EQ(modes[i].display_id, expected[i][2]) << i;
    }
    // The array belongs to the caller and is released with free, not g_free.
    free(modes);
    EXPECT_EQ(read_file(root / "lc_all"), "C\n");
    EXPECT_EQ(setlocale(LC_ALL, nullptr), locale_before);

    // A failing xrandr gives count 0 and a null array, so there is nothing to release.
    fake_program("xrandr", "echo 'Screen 0'\nexit 1\n");
    modes = tavro_platform_get_resolutions(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(modes, nullptr);
}

TEST_F(PlatformTest, MonitorModesFromTheDeepinDisplayService)
{
    // The model text decides where the modes come from: with PANGU M900 in it the query goes to
    // gdbus and not to xrandr.
    tavro_setting_set("cpu-model", "HUAWEI PANGU M900 8 cores", TRUE);
    // The script appends each argument followed by a bar, and a newline after each call, so the
    // check on this file can tell that a path arrived as one whole argument. It picks its answer
    // by the sixth argument, the object path, so it depends on the order of the arguments in the
    // call.
    std::string calls = (root / "calls").string();
    /* Each call's arguments, one a line, then the canned answer. */
    fake_program("gdbus",
                 "for a in \"$@\"; do printf '%s|' \"$a\"; done >> " + calls + "\necho >> " + calls +
                     "\ncase \"$*\" in\n"
                     "*Display.Monitor\\ Modes*) case \"$6\" in\n"
                     "  */Monitor_1) echo \"(<[(uint32 1, uint16 1920, uint16 1080, 60.0), (2, 1280, 720, 60.0), (3, 1920, 1080, 50.0)]>,)\";;\n"
                     "  */Monitor_2) echo \"(<[(uint32 7, uint16 1024, uint16 768, 60.0)]>,)\";;\n"
                     "  *) exit 1;;\n  esac;;\n"
                     "*Monitors*) echo \"(<[objectpath '/com/deepin/daemon/Display/Monitor_1', "
                     "'/com/deepin/daemon/Display/Monitor_2']>,)\";;\n"
                     "*) exit 1;;\nesac\n");
    int count = -1;
    TavroResolution *modes = tavro_platform_get_resolutions(&count);
    EXPECT_TRUE(logged("device is PANGU M900"));
    // Monitor_1 offers 1920x1080 at 60 and at 50 Hz, which collapse into one entry. Numbering runs
    // the other way from the xrandr case: the first monitor listed is display 0.
    const int expected[][3] = {{1024, 768, 1}, {1280, 720, 0}, {1920, 1080, 0}};
    ASSERT_EQ(count, (int)G_N_ELEMENTS(expected));
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(modes[i].width, expected[i][0]) << i;
        EXPECT_EQ(modes[i].height, expected[i][1]) << i;
        EXPECT_EQ(modes[i].display_id, expected[i][2]) << i;
    }
    free(modes);
    EXPECT_NE(read_file(calls).find("--object-path|/com/deepin/daemon/Display/Monitor_2|--method|"
                                    "org.freedesktop.DBus.Properties.Get|"
                                    "com.deepin.daemon.Display.Monitor|Modes|"),
              std::string::npos);

    /* A path from the service is only ever one argument, and only a
     * well-formed object path is used. */
    fake_program("gdbus", "touch " + (root / "ran").string() +
                              "\necho \"(<[objectpath '/x; touch " + (root / "injected").string() +
                              "']>,)\"\n");
    modes = tavro_platform_get_resolutions(&count);
    EXPECT_EQ(count, 0);
    // Proves that the fake gdbus really ran and gave its answer; without this the missing second
    // file would show nothing.
    EXPECT_TRUE(fs::exists(root / "ran"));
    EXPECT_FALSE(fs::exists(root / "injected"));
    EXPECT_TRUE(logged("PANGU M900 get resolutions failed"));

    // Here the very first query fails, which has its own log line, separate from the one for an
    // answer without a usable path.
    fake_program("gdbus", "exit 1\n");
    modes = tavro_platform_get_resolutions(&count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(logged("[linux-PanGu] Failed to execute gdbus command to get monitor path.\n"));
}

TEST_F(PlatformTest, LocalVirtualPrinters)
{
    fake_program("lpstat",
                 "case \"$1\" in\n"
                 "-d) echo '系统默认目的地：办公室来自Pellan云打印';;\n"
                 "-p) echo '打印机 办公室来自Pellan云打印 目前空闲。从 2026年12月16日 开始启用'\n"
                 "    echo '打印机 Laser 目前空闲。'\n"
                 "    echo '打印机 家来自Pellan云打印 已禁用';;\n"
                 "esac\n");
    // The default name comes from lpstat -d and the printers from lpstat -p. Laser lacks the
    // marker and is dropped, while the disabled printer is still listed, in the order lpstat
    // printed them.
    GList *printers = tavro_platform_local_vprinter_list();
    ASSERT_EQ(g_list_length(printers), 2u);
    TavroPrinterInfo *first = (TavroPrinterInfo *)printers->data;
    TavroPrinterInfo *second = (TavroPrinterInfo *)printers->next->data;
    EXPECT_STREQ(first->printer_name, "办公室来自Pellan云打印");
    EXPECT_EQ(first->is_default, 1);
    // Comment and location are a single space, not empty and not null.
    EXPECT_STREQ(first->comment, " ");
    EXPECT_STREQ(first->location, " ");
    EXPECT_STREQ(second->printer_name, "家来自Pellan云打印");
    EXPECT_EQ(second->is_default, 0);
    EXPECT_TRUE(logged("get default printer 办公室来自Pellan云打印"));
    g_list_free_full(printers, (GDestroyNotify)tavro_printer_info_free);

    /* A default printer without the marker is not listed. */
    fake_program("lpstat", "case \"$1\" in\n-d) echo '系统默认目的地：Laser';;\n"
                           "-p) echo '打印机 Laser 目前空闲。';;\nesac\n");
    EXPECT_EQ(tavro_platform_local_vprinter_list(), nullptr);

    // The parser looks for the Chinese label used above, so the English form of the line gives an
    // empty name.
    EXPECT_EQ(tavro_platform_lpstat_default_name("system default destination: Laser\n"), "");
}

TEST_F(PlatformTest, AgentPresenceFromTheProcessList)
{
    fake_program("ps", "echo 'UID PID PPID C STIME TTY TIME CMD'\n"
                       "echo 'root 1 0 0 10:00 ? 00:00:01 /sbin/init'\n"
                       "echo 'root 812 1 0 10:00 ? 00:00:02 /usr/bin/tavro-agentd --daemon'\n");
    EXPECT_EQ(tavro_platform_agent_running(), 1);
    fake_program("ps", "echo 'UID PID PPID C STIME TTY TIME CMD'\n"
                       "echo 'me 900 1 0 10:00 pts/0 00:00:00 grep tavro-agentd'\n");
    // The agent's name appears in this row only as an argument of grep, so a plain search of the
    // ps output would wrongly report it as running.
    EXPECT_EQ(tavro_platform_agent_running(), 0);
    fake_program("ps", "exit 1\n");
    EXPECT_EQ(tavro_platform_agent_running(), 0);
}

TEST_F(PlatformTest, CommandsThatHangAreStoppedAndCountAsFailed)
{
    /* One keeps its output open, one closes it and still does not end. */
    fake_program("hang", "echo partial\nexec sleep 30\n");
    fake_program("linger", "exec >&-\nexec sleep 30\n");
    for (const char *name : {"hang", "linger"}) {
        // The 200 ms limit has to cover both reading the output and waiting for the end: linger
        // closes its output at once, so end of file alone does not mean the program is done. Text
        // read before the stop, such as "partial", is thrown away.
        TavroCommandResult result = tavro_platform_run({name}, {}, 200);
        EXPECT_FALSE(result.ran) << name;
        EXPECT_EQ(result.out, "") << name;
        EXPECT_TRUE(logged(std::string("run ") + name + ": no answer within 200 ms, stopped"));
    }
    fake_program("quick", "echo answer\nexit 3\n");
    TavroCommandResult quick = tavro_platform_run({"quick"}, {}, 5000);
    // The ran field tells that the program ended in time, not that it succeeded: exit status 3
    // still counts as ran and keeps its output.
    EXPECT_TRUE(quick.ran);
    EXPECT_EQ(quick.status, 3);
    EXPECT_EQ(quick.out, "answer\n");
}

TEST_F(PlatformTest, DefaultGatewayFromTheRoutingTable)
{
    // Addresses are hexadecimal with the lowest byte first, so 0101A8C0 reads as C0, A8, 01, 01,
    // or 192.168.1.1. The eth10 row comes first to catch matching by prefix, and the second eth0
    // row has a gateway but a destination other than 0, so it is no default route.
    const std::string routes =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth10\t00000000\t0A0A0A0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth0\t0002A8C0\t0201A8C0\t0007\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t00000000\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    EXPECT_EQ(tavro_platform_route_gateway(routes, "eth0"), "192.168.1.1");
    EXPECT_EQ(tavro_platform_route_gateway(routes, "eth1"), "");
    EXPECT_EQ(tavro_platform_route_gateway(routes, "wlan0"), "0.0.0.0");
    EXPECT_EQ(tavro_platform_route_gateway("", "eth0"), "");

    GList *adapters = nullptr;
    tavro_platform_get_adapters(&adapters);
    for (GList *item = adapters; item != nullptr; item = item->next) {
        TavroAdapterInfo *adapter = (TavroAdapterInfo *)item->data;
        EXPECT_STRNE(adapter->ip, "127.0.0.1");
        EXPECT_STRNE(adapter->gateway, "0.0.0.0");
    }
    g_list_free_full(adapters, (GDestroyNotify)tavro_adapter_info_free);
}

// Sorts a copy because a directory walk has no fixed order. The record itself stays untouched, as
// names[i] and files[i] belong together by index.
static std::vector<std::string> drag_names(const TavroDragFiles &record)
{
    std::vector<std::string> names;
    for (int i = 0; i < record.count; i++)
        names.push_back(record.names[i]);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(PlatformTest, DragFilesWalk)
{
    write_file(root / "drop/docs/a.txt", "a");
    write_file(root / "drop/docs/inner/b.txt", "b");
    fs::create_directories(root / "drop/docs/blank");
    // The link points back at its own parent. A walk that followed it would never end, so the link
    // is expected as a plain entry, docs\loop.
    fs::create_directory_symlink(root / "drop/docs", root / "drop/docs/loop");
    write_file(root / "drop/single.txt", "s");
    fs::create_directories(root / "drop/holder/nothing");

    std::string docs = (root / "drop/docs").string();
    std::string single = (root / "drop/single.txt").string();
    std::string holder = (root / "drop/holder").string();
    const char *paths[] = {single.c_str(), "relative/skipped.txt", docs.c_str()};
    TavroDragFiles record = {};
    tavro_drag_files_collect(&record, paths, 3);
    EXPECT_STREQ(record.folder_name, "docs");
    std::vector<std::string> expected = {"docs\\a.txt", "docs\\blank\\", "docs\\inner\\b.txt",
                                         "docs\\loop", "single.txt"};
    EXPECT_EQ(drag_names(record), expected);
    for (int i = 0; i < record.count; i++)
        EXPECT_NE(record.files[i], nullptr);

    const char *only_empty[] = {holder.c_str()};
    // Reuses the filled record without clearing it first: the old five entries must be replaced,
    // not added to.
    tavro_drag_files_collect(&record, only_empty, 1);
    EXPECT_EQ(drag_names(record), std::vector<std::string>{"holder\\nothing\\"});
    char *path = g_file_get_path(record.files[0]);
    // An empty folder keeps its trailing backslash in the file's path too, after ordinary forward
    // slashes. That ending is what marks it as a folder.
    EXPECT_EQ(std::string(path), holder + "/nothing\\");
    g_free(path);
    tavro_drag_files_clear(&record);

    /* Without a main channel nothing is collected. */
    TavroContext *context = tavro_new();
    tavro_platform_collect_drag_files(context, paths, 3);
    EXPECT_EQ(tavro_platform_drag_files(context)->count, 0);
    tavro_context_registry_remove(context);
}

TEST_F(PlatformTest, AppModeVirtualPrinter)
{
    TavroContext *context = tavro_new();
    std::string enable = (root / "enable").string();
    // Three conditions are checked in turn: app mode, agent in desktop, then the path. The test
    // meets one more at each step, and the log line shows which one stopped the call. The path
    // only has to exist; an empty file is enough.
    EXPECT_EQ(tavro_platform_vprinter_supported_at(context, enable.c_str()), 0);
    context->vapp_mode = 1;
    EXPECT_EQ(tavro_platform_vprinter_supported_at(context, enable.c_str()), 0);
    EXPECT_TRUE(logged("appmode vprinter unsupported, not InDesktop"));
    context->agent_in_desktop = 1;
    EXPECT_EQ(tavro_platform_vprinter_supported_at(context, enable.c_str()), 0);
    EXPECT_TRUE(logged("appmode vprinter unsupported," + enable + " data path not exist"));
    write_file(root / "enable", "");
    EXPECT_EQ(tavro_platform_vprinter_supported_at(context, enable.c_str()), 1);
    tavro_context_registry_remove(context);
}

TEST_F(PlatformTest, WithoutAnXServer)
{
    g_unsetenv("DISPLAY");
    EXPECT_EQ(tavro_platform_sync_modifiers(), 0);
    EXPECT_TRUE(logged("tavro_platform_sync_modifiers, unable to connect to display"));
    EXPECT_EQ(tavro_platform_get_lock_key_state(58), 0);
    EXPECT_EQ(tavro_platform_get_lock_key_state(70), 0);
    tavro_platform_set_cursor_pos(10, 10); /* nothing to move */

    /* The threads end by themselves; the hook only once it is asked for. */
    TavroPlatformWaker waker;
    // Runs on the test's own thread, so a function that failed to return without a display would
    // hang the test here.
    tavro_linux_clipboard_run(nullptr, waker);
    EXPECT_TRUE(logged("display == NULL "));
    tavro_linux_mouse_run(nullptr, waker);
    EXPECT_TRUE(logged("[tavro_linux_mouse_message_thread] Failed to open display."));
    // Must come before the hook function is run, which otherwise waits to be switched on and would
    // not reach the attempt to open the display.
    tavro_platform_key_hook(nullptr, 1);
    EXPECT_TRUE(logged("[tavro] linux tavro_platform_key_hook, enabled: 1"));
    tavro_linux_keyboard_hook_run(nullptr, waker);
    EXPECT_TRUE(logged("tavro_linux_keyboard_message_thread, unable to connect to display"));
    tavro_platform_key_hook(nullptr, 0);
}

/* The host may end the process (exit()) while the platform threads still
 * wait: the exit must not free what they wait on under them. */
TEST(PlatformExitTest, ExitWithThePlatformThreadsRunningIsClean)
{
#if defined(__SANITIZE_THREAD__)
    /* Exiting with threads that were never joined is this test's very
     * case, and ThreadSanitizer reports every such thread at exit. */
    GTEST_SKIP() << "exit with running threads is reported by ThreadSanitizer by design";
#endif
    // In this style the child process starts the test program afresh instead of continuing from a
    // fork, so it does not inherit a half-copied state from a parent with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child only, so the parent keeps its DISPLAY and starts no platform
    // threads. A crash during exit would end the child by a signal instead of with code 0 and fail
    // the test.
    EXPECT_EXIT(
        {
            g_unsetenv("DISPLAY");
            TavroContext *context = tavro_new();
            tavro_platform_init(context);
            /* The keyboard hook thread waits for its switch; another
             * thread of the host wakes it now and then. */
            tavro_platform_key_hook(nullptr, 0);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
