/* File transfers with the guest without a connection: guest-supplied names
 * (refusals, symbolic links in and below the target directory), the
 * receivers' refusal of malformed messages, a cancelled receive, and the
 * clipboard direction strategy. */
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include "capture_sink.h"
#include "tavro-clipboard-priv.h"
#include "tavro-display.h"
#include "tavro-i18n.h"
#include "small-fs.h"
#include "tavro-transfer-wire.h"

using namespace tavro::transfer;
using tavro::test::small_fs;

namespace {

// Gives the low `width` bytes of v, lowest byte first, which is the byte order the messages in
// these tests use. le(3000, 4) gives B8 0B 00 00. A value wider than `width` loses its upper
// bytes, and `width` must not exceed 8, as v has 64 bits to shift.
std::vector<guint8> le(uint64_t v, int width)
{
    std::vector<guint8> out;
    for (int i = 0; i < width; i++)
        out.push_back(static_cast<guint8>(v >> (8 * i)));
    return out;
}

// Joins the parts in the order given. The list form lets a lone byte be written in place as {0} or
// {1} between the le() fields.
std::vector<guint8> cat(std::initializer_list<std::vector<guint8>> parts)
{
    std::vector<guint8> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Goes by the string's own length, so zero bytes inside it are kept. For that the caller has to
// build the string with an explicit length, as in std::string("a\0b", 3); a plain literal would
// end at its first zero.
std::vector<guint8> bytes(const std::string &s)
{
    return std::vector<guint8>(s.begin(), s.end());
}

/* A file start (33) whose name size counts the bytes given (terminator
 * included by the caller). */
std::vector<guint8> file_start(uint64_t size, const std::string &name_with_zero)
{
    // An 8-byte file size, a 4-byte name size, then the name. For "evil" with its terminator that
    // makes 8 + 4 + 5 = 17 bytes.
    return cat({le(size, 8), le(name_with_zero.size(), 4), bytes(name_with_zero)});
}

// One piece of a file: a 16-byte head of four 4-byte fields, then the data. `index` counts from 0,
// so a file in two pieces is piece(2, 0, ...) followed by piece(2, 1, ...). The third field is 0
// in every piece sent here.
std::vector<guint8> piece(uint32_t count, uint32_t index, const std::string &data)
{
    return cat({le(count, 4), le(index, 4), le(0, 4), le(data.size(), 4), bytes(data)});
}

/* Entries of a folder (its own and its parent's not counted). */
int entries_in(const std::string &dir)
{
    // A folder that cannot be opened counts as 0, the same as an empty one. Subfolders count as
    // one entry each and are not entered.
    int n = 0;
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    while (d && g_dir_read_name(d))
        n++;
    if (d)
        g_dir_close(d);
    return n;
}

// Space open to an unprivileged process (f_bavail), which leaves out blocks reserved for root.
// statvfs counts blocks in units of f_frsize, hence the product. A failed call gives 0, which the
// ASSERT_GT checks on the room turn into a test failure.
guint64 free_bytes(const std::string &dir)
{
    struct statvfs fs;
    return statvfs(dir.c_str(), &fs) == 0 ? static_cast<guint64>(fs.f_bavail) * fs.f_frsize : 0;
}

std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize n = 0;
    if (!g_file_get_contents(path.c_str(), &text, &n, nullptr))
        return "<none>";
    std::string out(text, n);
    g_free(text);
    return out;
}

/* A second guest session of the same process, with its own display. */
struct OtherSession {
    OtherSession()
    {
        context = tavro_new();
        display = tavro_display_new(NULL);
        tavro_display_set_context(display, context);
    }
    ~OtherSession()
    {
        // The same two messages as in the fixture's TearDown: a prepare that is accepted, then the
        // transfer end. They need the display, so they go out before it is released, and the
        // display is released before its context leaves the registry.
        std::vector<guint8> prepare = cat({{0}, le(1, 8), le(1, 8)}), end = {0};
        tavro_new_drag_out_vm_prepare(static_cast<guint32>(prepare.size()), prepare.data(), display);
        vdagent_clipboard_file_end_from_vm(1, end.data(), display);
        g_object_unref(display);
        tavro_context_registry_remove(context);
    }
    TavroContext *context = nullptr;
    TavroDisplay *display = nullptr;
};

// A drag-out prepare of 17 bytes: a zero byte, the total size, the number of files. prepare(20, 2)
// announces the 8 and 12 bytes of two files. Tests that are after other limits announce totals
// which their starts do not match.
std::vector<guint8> prepare(uint64_t total, uint64_t count)
{
    return cat({{0}, le(total, 8), le(count, 8)});
}

// Counts texts, not matches: a text that holds the fragment twice still counts once. That is what
// the "told once" checks need.
size_t count_texts(const std::vector<std::string> &sent, const std::string &fragment)
{
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const std::string &t) {
        return t.find(fragment) != std::string::npos;
    }));
}

/* The failure texts as the front end gets them (translated when it is
 * sent, so looked up then too). */
std::string storage_full_text()
{
    // The quotes belong to the fragment, so the whole value of errorMsg has to match, not just its
    // beginning.
    return std::string("\"errorMsg\":\"") + i18n_tr("存储空间已满，请及时清理不必要的文件") + "\"";
}

std::string too_large_text()
{
    return std::string("\"errorMsg\":\"") + i18n_tr("文件超出200MB，请使用键盘快捷键Ctrl+C、Ctrl+V复制粘贴") + "\"";
}

// Fixture with one session (context and display) and a temporary root that holds two folders:
// Desktop, where received files go, and its sibling outside, where a name that escapes through
// ".." or a link would show up. Tests hand message payloads straight to the receiving functions
// through receive(), then look at the folders, the sent texts and the log.
class TransferTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        context = tavro_new();
        display = tavro_display_new(NULL);
        tavro_display_set_context(display, context);
        gchar *made = g_dir_make_tmp("tavro-transfer-XXXXXX", nullptr);
        root = made;
        g_free(made);
        desktop = root + "/Desktop";
        outside = root + "/outside";
        g_mkdir(desktop.c_str(), 0755);
        g_mkdir(outside.c_str(), 0755);
        // These two settings take no context, so they apply to the whole process. TearDown has to
        // put them back or they would leak into the tests that run next.
        tavro_file_transfer_set_desktop_dir(desktop.c_str());
        tavro_file_transfer_set_time_scale(0.01);
    }
    void TearDown() override
    {
        tavro_file_transfer_set_desktop_dir(nullptr);
        tavro_file_transfer_set_time_scale(1.0);
        /* Forget the receive state of the process: an accepted drag-out
         * prepare frees the progress record whatever its state. */
        receive(37, cat({{0}, le(1, 8), le(1, 8)}));
        receive(36, {0});
        // The two messages above went to this display, so it can be released only now, and its
        // context is removed after it.
        g_object_unref(display);
        tavro_context_registry_remove(context);
        std::string rm = "rm -rf '" + root + "'";
        // EXPECT rather than ASSERT: a failed removal must not return early and skip the base
        // class's TearDown. rm removes the links that tests made without following them.
        EXPECT_EQ(system(rm.c_str()), 0);
        CaptureSinkTest::TearDown();
    }
    void receive(guint32 type, std::vector<guint8> payload)
    {
        receive_on(display, type, std::move(payload));
    }
    // Calls the receiving function that belongs to the message type, as if the message had just
    // come in on the given display. A type not listed does nothing, so a mistyped number makes a
    // test send nothing. The payload is taken by value because each caller hands over a temporary
    // and the functions get a plain pointer into it.
    void receive_on(TavroDisplay *display, guint32 type, std::vector<guint8> payload)
    {
        auto size = static_cast<guint32>(payload.size());
        switch (type) {
        case 31:
            vdagent_clipboard_file_notice_from_vm(size, payload.data(), display);
            break;
        case 33:
            vdagent_clipboard_file_start_from_vm(size, payload.data(), display);
            break;
        case 34:
            vdagent_clipboard_file_data_from_vm(size, payload.data(), display);
            break;
        case 36:
            vdagent_clipboard_file_end_from_vm(size, payload.data(), display);
            break;
        case 37:
            tavro_new_drag_out_vm_prepare(size, payload.data(), display);
            break;
        case 7:
            tavro_vm_file_out_request(size, payload.data(), display);
            break;
        case 9:
            tavro_vm_file_out_data(size, payload.data(), display);
            break;
        case 10:
            tavro_vm_file_out_finish(size, payload.data(), display);
            break;
        }
    }
    /* Everything below root except the two directories made by SetUp and
     * the links a test made itself. */
    std::vector<std::string> tree()
    {
        // Paths are relative to root, such as "Desktop/a.bin", and the folders Desktop and outside
        // are themselves in the list.
        std::vector<std::string> out;
        walk(root, "", out);
        return out;
    }
    // Lists a folder before going into it and appends to the same list at each level. Links are
    // listed but not followed; otherwise a link on the desktop to outside would show the files
    // there a second time. The sort in the outermost call settles the final order, so two lists
    // can be compared whatever order the filesystem gives.
    void walk(const std::string &dir, const std::string &prefix, std::vector<std::string> &out)
    {
        GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
        // A folder that could not be opened gives a null name at once and the loop does not run.
        while (const char *e = d ? g_dir_read_name(d) : nullptr) {
            std::string path = dir + "/" + e, name = prefix + e;
            out.push_back(name);
            if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK))
                walk(path, name + "/", out);
        }
        if (d)
            g_dir_close(d);
        std::sort(out.begin(), out.end());
    }

    /* In the rerun, the desktop becomes a folder on the filesystem that
     * `mount` makes (true); the first run reruns the test so and returns
     * false. */
    bool desktop_on_small_fs(const std::string &mount, std::string *here)
    {
        // small_fs() is null in the first run and the path of the mounted filesystem in the rerun.
        // On false the caller has to return at once, as `here` is not set and the checks take
        // place in the rerun.
        if (!small_fs()) {
            tavro::test::rerun_on_small_fs(mount);
            return false;
        }
        *here = std::string(small_fs()) + "/Desktop";
        g_mkdir(here->c_str(), 0755);
        // Replaces the desktop that SetUp chose below root. Files made here are outside root, so
        // tree() does not see them.
        tavro_file_transfer_set_desktop_dir(here->c_str());
        return true;
    }

    /* Two sessions each start a file that would fit alone above the floor
     * of free space in here: the second is refused; the first lands whole. */
    void two_files_at_once(const std::string &here)
    {
        const guint64 mib = 1 << 20;
        const guint64 room = free_bytes(here);
        // Keeps the subtraction below from wrapping around, and makes `size` larger than 1 MiB,
        // which the refusal of the second file depends on.
        ASSERT_GT(room, kMinFreeBytesAfterReceive + 2 * mib);
        // One file of this size leaves 1 MiB above the floor. With 10 MiB above the floor, size is
        // 9 MiB: the first start claims 9, and the second finds 1 left for its 9.
        const guint64 size = room - kMinFreeBytesAfterReceive - mib;
        OtherSession b;
        receive(37, prepare(size, 1));
        receive_on(b.display, 37, prepare(size, 1));
        // Both starts come before the first piece. No data has been written yet, so the second can
        // be refused only because the first file's announced size already counts.
        receive(33, file_start(size, std::string("first\0", 6)));
        receive_on(b.display, 33, file_start(size, std::string("second\0", 7)));
        EXPECT_FALSE(g_file_test((here + "/second").c_str(), G_FILE_TEST_EXISTS));
        EXPECT_TRUE(was_sent(storage_full_text()));
        const std::string chunk(mib, 'f');
        // Rounded up, with the remainder in the last piece: 2.5 MiB would give 3 pieces, the last
        // of 0.5 MiB.
        const guint32 pieces = static_cast<guint32>((size + mib - 1) / mib);
        for (guint32 i = 0; i < pieces; i++)
            receive(34, piece(pieces, i, i + 1 < pieces ? chunk : std::string(size - (pieces - 1) * mib, 'f')));
        struct stat st;
        ASSERT_EQ(stat((here + "/first").c_str(), &st), 0);
        EXPECT_EQ(static_cast<guint64>(st.st_size), size);
        EXPECT_TRUE(was_sent("\"errorMsg\":\"文件传输成功\""));
        /* Its room given back, a file of that size fits again: nothing of
         * the first stays counted. */
        g_unlink((here + "/first").c_str());
        // Session b sends no new prepare here: its refused start must leave its transfer able to
        // take another file.
        receive_on(b.display, 33, file_start(size, std::string("third\0", 6)));
        EXPECT_TRUE(g_file_test((here + "/third").c_str(), G_FILE_TEST_EXISTS));
    }

    /* The receiver's log lines: why a start or a piece was refused, for
     * a failure message. */
    std::string receive_log()
    {
        std::string out;
        for (const std::string &line : logs())
            if (line.find("hdrop") != std::string::npos)
                out += line + "\n";
        return out;
    }

    TavroContext *context = nullptr;
    TavroDisplay *display = nullptr;
    std::string root, desktop, outside;
};

// Pins the name rules part by part. A part that begins with a dot is refused wherever it stands,
// which covers "." and ".." too, while dots inside or at the end of a part are fine: "a..b/c.."
// passes and "a..b/..c" does not. The length limit is 512 bytes for the whole name.
TEST(TransferNames, RefusedAndAllowedNames)
{
    struct Case {
        std::string name;
        bool allowed;
    } cases[] = {
        {"file.txt", true},
        {"dir/sub/file.txt", true},
        {"a..b/c..", true},
        {"a.b/c.d", true},
        {"a..b/..c", false},
        {".bashrc", false},
        {".config/autostart/x.desktop", false},
        {"dir/.hidden/x", false},
        {"./x", false},
        {std::string(512, 'n'), true},
        {std::string(513, 'n'), false},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {std::string("a\0b", 3), false},
        {"/", false},
    };
    // The name is cut to 40 characters in the failure message because two cases are over 500 long;
    // the byte count tells those two apart.
    for (const Case &c : cases)
        EXPECT_EQ(name_allowed(c.name), c.allowed) << c.name.substr(0, 40) << " (" << c.name.size() << " bytes)";
}

TEST(TransferNames, MalformedMessagesAreRefused)
{
    FileStart start;
    FilePiece p;
    FileOutPiece out;
    FileOutRequest request;
    Notice notice;
    DragOutPrepare prepare;
    // Claims a name of 100 bytes and carries 3. The parser has to compare the claimed size with
    // what is left of the payload, not trust the field.
    std::vector<guint8> name_past_end = cat({le(5, 8), le(100, 4), bytes("abc")});
    std::vector<guint8> data_past_end = cat({le(1, 4), le(0, 4), le(0, 4), le(3000, 4), bytes("xy")});
    EXPECT_FALSE(parse_file_start(name_past_end.data(), name_past_end.size(), &start));
    // 11 bytes end inside the fixed head of a file start, which takes 8 + 4 = 12 before the name
    // begins.
    EXPECT_FALSE(parse_file_start(name_past_end.data(), 11, &start));
    EXPECT_FALSE(parse_file_piece(data_past_end.data(), data_past_end.size(), &p));
    // One byte short of the 28-byte head that a file-out piece has: five 4-byte fields and one of
    // 8 bytes.
    EXPECT_FALSE(parse_file_out_piece(data_past_end.data(), 27, &out));
    EXPECT_FALSE(parse_notice(data_past_end.data(), 12, &notice));
    // One byte short of the 17 bytes of a drag-out prepare (1 + 8 + 8).
    EXPECT_FALSE(parse_drag_out_prepare(data_past_end.data(), 16, &prepare));
    EXPECT_FALSE(parse_file_out_request(nullptr, 0, &request));
    /* A file-out name without its zero byte ends with the payload. */
    std::vector<guint8> unterminated = cat({{1}, bytes("name")});
    ASSERT_TRUE(parse_file_out_request(unterminated.data(), unterminated.size(), &request));
    EXPECT_EQ(request.name, "name");
    // The name ends at the first zero byte; "tail" after it is ignored and does not get the
    // message refused.
    std::vector<guint8> terminated = cat({{1}, bytes(std::string("a\0tail", 6))});
    ASSERT_TRUE(parse_file_out_request(terminated.data(), terminated.size(), &request));
    EXPECT_EQ(request.name, "a");
}

// Sends each hostile name through both ways in, the file start (33, 34) and the file out (7, 9,
// 10), and compares the whole tree below root before and after. The pieces are sent even where the
// start was refused, because they too must find no file to write to.
TEST_F(TransferTest, HostileNamesWriteNothingOutsideTheDesktop)
{
    /* A link to a directory outside, a link to a file outside, and a file
     * outside that must keep its content. */
    ASSERT_EQ(symlink(outside.c_str(), (desktop + "/link").c_str()), 0);
    g_file_set_contents((outside + "/keep").c_str(), "keep", -1, nullptr);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (desktop + "/evil").c_str()), 0);
    // Lengths are given explicitly so that the zero bytes count as part of the name. "../escape"
    // has 9 characters, and the length 10 takes in the literal's own terminator. "a\0b\0" is a
    // name with a zero byte inside, and the lone "\0" is an empty name.
    const std::string names[] = {
        std::string("../escape", 10),
        std::string("/tmp/tavro-absolute-escape\0", 27),
        std::string("link/inside\0", 12),
        std::string("evil\0", 5),
        std::string("a\0b\0", 4),
        std::string(513, 'l') + std::string(1, '\0'),
        std::string("\0", 1),
    };
    // Taken after the links and the kept file were made, so they belong to the expected state.
    std::vector<std::string> before = tree();
    for (const std::string &name : names) {
        receive(33, file_start(4, name));
        receive(34, piece(1, 0, "evil"));
    }
    /* The same names through the file out (request 7, piece 9). */
    for (const char *name : {"../escape", "link/inside", "evil", "/tmp/tavro-absolute-escape"}) {
        receive(7, cat({{1}, bytes(name), {0}}));
        // A 28-byte head, then the 4 bytes of data.
        receive(9, cat({le(4, 4), le(1, 4), le(0, 4), le(0, 4), le(4, 4), le(0, 8), bytes("evil")}));
        receive(10, {});
    }
    /* The name of a link is taken: the file beside it gets the time
     * prefix, the link and its target stay as they were. */
    std::vector<std::string> after;
    // Leaves out just the files that the name "evil" is allowed to make, digits and "_evil"
    // directly in Desktop. Any other entry that is new or gone makes the comparison fail.
    for (const std::string &entry : tree())
        if (!g_regex_match_simple("^Desktop/[0-9]+_evil$", entry.c_str(), GRegexCompileFlags(0), GRegexMatchFlags(0)))
            after.push_back(entry);
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(outside + "/keep"), "keep");
    EXPECT_FALSE(g_file_test("/tmp/tavro-absolute-escape", G_FILE_TEST_EXISTS));
    EXPECT_TRUE(logged("[tavro] guest file name with a \"..\" part refused: ../escape"));
    EXPECT_TRUE(logged("[tavro] guest file name absolute refused: /tmp/tavro-absolute-escape"));
    // The log shows the name up to its zero byte, so a\0b appears as "a".
    EXPECT_TRUE(logged("[tavro] guest file name with a zero byte refused: a"));
    EXPECT_TRUE(logged("[tavro] guest file name empty refused: "));

    /* A sound name below the desktop still lands, its directories made. */
    receive(33, file_start(4, std::string("new/dir/ok.txt\0", 15)));
    receive(34, piece(1, 0, "good"));
    EXPECT_EQ(read_file(desktop + "/new/dir/ok.txt"), "good");
}

TEST_F(TransferTest, ACancelledReceiveLeavesNoPartialFileAndDropsLaterPieces)
{
    receive(33, file_start(8, std::string("part.bin\0", 9)));
    receive(34, piece(2, 0, "1234"));
    ASSERT_EQ(read_file(desktop + "/part.bin"), "1234") << receive_log();
    tavro_clipboard_cancel_transfer(context, 2);
    receive(34, piece(2, 1, "5678"));
    // Checked after the late piece, so it covers both halves: the cancel removed the partial file,
    // and the piece that followed did not make it again.
    EXPECT_FALSE(g_file_test((desktop + "/part.bin").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(was_sent(std::string("\"errorMsg\":\"") + i18n_tr("文件复制已取消") + "\""));
    /* The cancelled record stays until a drag-out prepare: neither a new
     * start nor the transfer end revives it. */
    receive(33, file_start(2, std::string("next.bin\0", 9)));
    receive(34, piece(1, 0, "zz"));
    receive(36, {0});
    EXPECT_EQ(read_file(desktop + "/next.bin"), "");
    receive(37, cat({{0}, le(2, 8), le(1, 8)}));
    receive(33, file_start(2, std::string("after.bin\0", 10)));
    receive(34, piece(1, 0, "ok"));
    EXPECT_EQ(read_file(desktop + "/after.bin"), "ok");
}

// Each start announces the largest size a single file may have but sends no data, so the limits
// must count announced bytes, not written ones. Division by that size gives the number of files
// expected per transfer and per session.
TEST_F(TransferTest, StartsStopAtTheTransferAndSessionTotals)
{
    /* A tmpfs as large as the totals: the files take no room (no pieces
     * come) and the free space floor stays out of the way. */
    std::string here;
    if (!desktop_on_small_fs(tavro::test::tmpfs_mount("size=8g"), &here))
        return;
    auto made = [&] { return entries_in(here); };
    auto refusals = [&] {
        // Without the closing quote, unlike too_large_text(), so texts that go on after this
        // wording are counted too.
        const std::string text = std::string("\"errorMsg\":\"") + i18n_tr("文件超出200MB，请使用键盘快捷键Ctrl+C、Ctrl+V复制粘贴");
        const std::vector<std::string> sent = texts();
        return std::count_if(sent.begin(), sent.end(),
                             [&](const std::string &t) { return t.find(text) != std::string::npos; });
    };
    const guint64 announced = kMaxTransferBytes;
    const int per_transfer = static_cast<int>(kMaxReceivedTransferBytes / announced);
    const int per_session = static_cast<int>(kMaxReceivedSessionBytes / announced);
    /* 1,000 starts in one transfer: files up to the transfer's total, the
     * front end told once. */
    receive(37, cat({{0}, le(1, 8), le(1000, 8)}));
    for (int i = 0; i < 1000; i++)
        receive(33, file_start(announced, "f" + std::to_string(i) + std::string(1, '\0')));
    receive(34, piece(1, 0, "late"));
    EXPECT_EQ(made(), per_transfer);
    // Names count from f0, so the file with the number per_transfer is the first one refused. The
    // late piece must not have made it or any later one.
    EXPECT_EQ(read_file(here + "/f" + std::to_string(per_transfer)), "<none>");
    EXPECT_EQ(refusals(), 1);
    /* Transfer after transfer: the session's total ends them. */
    for (int round = 1; round < 10; round++) {
        // The end and the new prepare start the transfer's total afresh, while the session's total
        // carries on.
        receive(36, {0});
        receive(37, cat({{0}, le(1, 8), le(100, 8)}));
        for (int i = 0; i < 100; i++)
            receive(33, file_start(announced, "r" + std::to_string(round) + "-" + std::to_string(i) +
                                                  std::string(1, '\0')));
    }
    EXPECT_EQ(made(), per_session);
    // One refusal text for the first transfer and one for each of the nine rounds, including
    // rounds in which the session's total leaves no start accepted.
    EXPECT_EQ(refusals(), 10);
    /* Small files of a later transfer are refused as well once the session
     * has made its total... */
    receive(36, {0});
    receive(37, cat({{0}, le(1, 8), le(1, 8)}));
    // One byte more than the session has left: its total minus the per_session files already
    // counted. The size is small for a transfer of its own, so it is the session's total that
    // refuses it.
    receive(33, file_start(kMaxReceivedSessionBytes - per_session * announced + 1, std::string("last\0", 5)));
    EXPECT_EQ(made(), per_session);
    /* ...and a new session starts again from nothing. */
    TavroContext *next = tavro_new();
    // The display stays the same and just its context changes, which shows that the totals belong
    // to the context.
    tavro_display_set_context(display, next);
    receive(33, file_start(4, std::string("next\0", 5)));
    receive(34, piece(1, 0, "next"));
    EXPECT_EQ(read_file(here + "/next"), "next");
    // The display gets its own context back before `next` is removed, since TearDown still sends
    // messages through it.
    tavro_display_set_context(display, context);
    tavro_context_registry_remove(next);
}

TEST_F(TransferTest, AFileIsRefusedBeforeTheFilesystemFills)
{
    std::string here;
    if (!desktop_on_small_fs(tavro::test::tmpfs_mount("size=260m"), &here))
        return;
    const guint64 mib = 1 << 20;
    const guint64 room = free_bytes(here);
    ASSERT_GT(room, kMinFreeBytesAfterReceive + 2 * mib);
    /* A file that leaves one MiB above the floor lands whole. */
    const guint64 big = room - kMinFreeBytesAfterReceive - mib;
    receive(37, cat({{0}, le(1, 8), le(3, 8)}));
    receive(33, file_start(big, std::string("big\0", 4)));
    const std::string chunk(mib, 'b');
    const guint32 pieces = static_cast<guint32>((big + mib - 1) / mib);
    for (guint32 i = 0; i < pieces; i++)
        receive(34, piece(pieces, i, i + 1 < pieces ? chunk : std::string(big - (pieces - 1) * mib, 'b')));
    struct stat st;
    ASSERT_EQ(stat((here + "/big").c_str(), &st), 0);
    EXPECT_EQ(static_cast<guint64>(st.st_size), big);
    /* One that would go below it is refused before a byte is written; one
     * that fits still lands. */
    receive(33, file_start(2 * mib, std::string("over\0", 5)));
    receive(34, piece(1, 0, std::string(2 * mib, 'o')));
    receive(33, file_start(4, std::string("fits\0", 5)));
    receive(34, piece(1, 0, "fits"));
    EXPECT_FALSE(g_file_test((here + "/over").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(read_file(here + "/fits"), "fits");
    EXPECT_GE(free_bytes(here), kMinFreeBytesAfterReceive);
    EXPECT_TRUE(was_sent(std::string("\"errorMsg\":\"") + i18n_tr("存储空间已满，请及时清理不必要的文件") + "\""));
    const std::vector<std::string> lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("tavro hdrop file of 2097152 bytes refused: ") != std::string::npos &&
               l.find(" must stay free") != std::string::npos;
    }));
}


// Interleaves two sessions message by message while both have a file open. If they shared an open
// file or a piece counter, the A and B bytes would mix or a file would end early.
TEST_F(TransferTest, TwoSessionsReceiveEachIntoItsOwnFiles)
{
    OtherSession b;
    receive(37, prepare(20, 2));
    receive_on(b.display, 37, prepare(16, 2));
    receive(33, file_start(8, std::string("a.bin\0", 6)));
    receive_on(b.display, 33, file_start(8, std::string("b.bin\0", 6)));
    receive(34, piece(2, 0, "AAAA"));
    receive_on(b.display, 34, piece(2, 0, "BBBB"));
    receive_on(b.display, 34, piece(2, 1, "bbbb"));
    /* A start the other session is refused, its pieces and its cancel
     * leave this session's open file alone. */
    receive_on(b.display, 33, file_start(4, std::string("../x\0", 5)));
    receive_on(b.display, 34, piece(1, 0, "XXXX"));
    receive(34, piece(2, 1, "aaaa"));
    receive(33, file_start(12, std::string("a2.bin\0", 7)));
    receive(34, piece(3, 0, "CCCC"));
    // This session has a2.bin open with one of three pieces written. The cancel names b's context,
    // so the two remaining pieces must still land.
    tavro_clipboard_cancel_transfer(b.context, 2);
    receive(34, piece(3, 1, "cccc"));
    receive(34, piece(3, 2, "DDDD"));
    EXPECT_EQ(read_file(desktop + "/a.bin"), "AAAAaaaa");
    EXPECT_EQ(read_file(desktop + "/b.bin"), "BBBBbbbb");
    EXPECT_EQ(read_file(desktop + "/a2.bin"), "CCCCccccDDDD");
    // The full listing also shows that "../x" left nothing in root and that no partial or renamed
    // file remains.
    EXPECT_EQ(tree(), (std::vector<std::string>{"Desktop", "Desktop/a.bin", "Desktop/a2.bin", "Desktop/b.bin",
                                                "outside"}));
}

TEST_F(TransferTest, ASessionEndingDuringAFileLeavesNeitherItNorATransferRunning)
{
    {
        OtherSession b;
        receive_on(b.display, 37, prepare(8, 1));
        receive_on(b.display, 33, file_start(8, std::string("cut.bin\0", 8)));
        receive_on(b.display, 34, piece(2, 0, "1234"));
        // This check takes no context: it answers for the whole process. Hence it must turn false
        // once b stops, or one ended session would make the process look busy for good.
        ASSERT_TRUE(is_clipboard_transfer_file_ing());
        tavro_clipboard_files_stop(b.context);
        EXPECT_FALSE(g_file_test((desktop + "/cut.bin").c_str(), G_FILE_TEST_EXISTS));
        EXPECT_FALSE(is_clipboard_transfer_file_ing());
    }
    /* This session goes on receiving. */
    receive(37, prepare(4, 1));
    receive(33, file_start(4, std::string("next.bin\0", 9)));
    receive(34, piece(1, 0, "next"));
    EXPECT_EQ(read_file(desktop + "/next.bin"), "next");
}

// Files of 0 bytes add nothing to the byte totals, so it takes a separate count of files to stop
// them.
TEST_F(TransferTest, StartsStopAtTheFileCountsEmptyFilesIncluded)
{
    auto made = [&] { return entries_in(desktop); };
    /* 2,500 starts of 0 bytes in one transfer: files up to the transfer's
     * count, the front end told once. */
    receive(37, prepare(0, 2500));
    for (int i = 0; i < 2500; i++)
        receive(33, file_start(0, "e" + std::to_string(i) + std::string(1, '\0')));
    EXPECT_EQ(made(), static_cast<int>(kMaxReceivedTransferFiles));
    EXPECT_EQ(count_texts(texts(), too_large_text()), 1u);
    // The 2000 and 10000 are written out in the expected line, so changing either limit means
    // changing this text too.
    EXPECT_TRUE(logged("tavro hdrop file refused: this transfer has made 2000 files of at most 2000, this session "
                       "2000 of at most 10000"));
    /* Transfer after transfer: the session's count ends them. */
    const int rounds = static_cast<int>(kMaxReceivedSessionFiles / kMaxReceivedTransferFiles);
    for (int round = 1; round <= rounds; round++) {
        receive(36, {0});
        receive(37, prepare(0, kMaxReceivedTransferFiles));
        for (guint64 i = 0; i < kMaxReceivedTransferFiles; i++)
            receive(33, file_start(0, "r" + std::to_string(round) + "-" + std::to_string(i) + std::string(1, '\0')));
    }
    EXPECT_EQ(made(), static_cast<int>(kMaxReceivedSessionFiles));
    /* A new session starts again from nothing. */
    OtherSession next;
    receive_on(next.display, 37, prepare(4, 1));
    receive_on(next.display, 33, file_start(4, std::string("next\0", 5)));
    receive_on(next.display, 34, piece(1, 0, "next"));
    EXPECT_EQ(read_file(desktop + "/next"), "next");
}

// Empty files use inodes but hardly any space, so the inode floor is reached while the space floor
// is far off. The filesystem gets 40 inodes more than the floor. Its root folder and Desktop use
// some of them, which is why fewer than 40 files can be made.
TEST_F(TransferTest, AStartIsRefusedBeforeTheLastInodesGo)
{
    std::string here;
    const guint64 spare = 40;
    if (!desktop_on_small_fs(tavro::test::tmpfs_mount("size=300m,nr_inodes=" +
                                                      std::to_string(kMinFreeInodesAfterReceive + spare)),
                             &here))
        return;
    auto free_inodes = [&] {
        struct statvfs fs;
        return statvfs(here.c_str(), &fs) == 0 ? static_cast<guint64>(fs.f_favail) : 0;
    };
    ASSERT_GT(free_inodes(), kMinFreeInodesAfterReceive);
    receive(37, prepare(0, 1000));
    int made = 0;
    for (int i = 0; i < 1000; i++) {
        receive(33, file_start(0, "i" + std::to_string(i) + std::string(1, '\0')));
        if (g_file_test((here + "/i" + std::to_string(i)).c_str(), G_FILE_TEST_EXISTS))
            made++;
    }
    EXPECT_GT(made, 0);
    EXPECT_LT(made, static_cast<int>(spare));
    EXPECT_GE(free_inodes(), kMinFreeInodesAfterReceive);
    // Told once, although more than 900 of the 1000 starts are refused in this transfer.
    EXPECT_EQ(count_texts(texts(), storage_full_text()), 1u);
    const std::vector<std::string> lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("tavro hdrop file refused: ") != std::string::npos &&
               l.find(" inodes free in ") != std::string::npos;
    }));
}

TEST_F(TransferTest, TwoFilesAtOnceCannotBothPassTheFloorWhereRoomIsSetAside)
{
    std::string here;
    if (desktop_on_small_fs(tavro::test::tmpfs_mount("size=270m"), &here))
        two_files_at_once(here);
}

/* ext4 without extents cannot set room aside (fallocate fails): what the
 * first file may still take is counted instead. */
const std::string kExt4WithoutFallocate = tavro::test::ext4_mount("300M", "-m 0 -O ^extent,^64bit");

TEST_F(TransferTest, TwoFilesAtOnceCannotBothPassTheFloorWhereRoomIsCounted)
{
    std::string here;
    if (desktop_on_small_fs(kExt4WithoutFallocate, &here))
        two_files_at_once(here);
}

// Free space is measured three times: before the start, after it, and after the file's last piece.
// It has to drop by about the announced size and then return.
TEST_F(TransferTest, RoomSetAsideForAFileGoesBackWhenFewerBytesCame)
{
    std::string here;
    if (!desktop_on_small_fs(tavro::test::ext4_mount("300M", "-m 0"), &here))
        return;
    const guint64 slack = 256 * 1024; /* the filesystem's own blocks for the file */
    const guint64 before = free_bytes(here);
    const guint64 size = before - kMinFreeBytesAfterReceive - (1 << 20);
    receive(37, prepare(size, 1));
    receive(33, file_start(size, std::string("short.bin\0", 10)));
    // With 200 MiB free and a file of 100, about 100 stay free: 100 + 100 is within 200 plus the
    // slack. Without room set aside it would be 200 + 100, and the check fails.
    EXPECT_LE(free_bytes(here) + size, before + slack) << "not set aside";
    // Piece 0 of 1 is the last piece, so the file ends here with 4 bytes instead of the announced
    // size. The content check below also shows that it was not left padded to the full size.
    receive(34, piece(1, 0, "only"));
    EXPECT_EQ(read_file(here + "/short.bin"), "only");
    EXPECT_GE(free_bytes(here) + slack, before) << "not given back";
}

TEST_F(TransferTest, AFileCutByAFullDiskIsRemovedAndReportedFailed)
{
    std::string here;
    // Needs the filesystem without fallocate: room already set aside for the file could not be
    // taken by the filler, and the later writes would succeed.
    if (!desktop_on_small_fs(kExt4WithoutFallocate, &here))
        return;
    const guint64 mib = 1 << 20;
    const guint64 size = free_bytes(here) - kMinFreeBytesAfterReceive - mib;
    receive(37, prepare(size, 1));
    receive(33, file_start(size, std::string("cut.bin\0", 8)));
    receive(34, piece(3, 0, std::string(mib, 'c')));
    ASSERT_TRUE(g_file_test((here + "/cut.bin").c_str(), G_FILE_TEST_EXISTS));
    /* Another program takes the rest of the disk. */
    const std::string filler = small_fs() + std::string("/filler");
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(mib, 'x');
    // Writes blocks of one size until a write fails or comes up short, then halves the size, from
    // 1 MiB down to 512 bytes, so that even small gaps get filled. The cast keeps the comparison
    // signed; otherwise the -1 of a failed write would count as a huge number and the loop would
    // not end.
    for (size_t chunk = mib; chunk >= 512;)
        if (write(fd, block.data(), chunk) < static_cast<ssize_t>(chunk))
            chunk /= 2;
    close(fd);
    receive(34, piece(3, 1, std::string(mib, 'c')));
    // The last piece is sent although the disk is already full: reaching the final piece must not
    // turn the failure into a success text.
    receive(34, piece(3, 2, std::string(size - 2 * mib, 'c')));
    EXPECT_FALSE(g_file_test((here + "/cut.bin").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(was_sent(storage_full_text()));
    EXPECT_FALSE(was_sent("\"errorMsg\":\"文件传输成功\""));
    EXPECT_TRUE(logged("tavro hdrop fwrite failed: No space left on device"));
    /* Once there is room again, the next transfer lands whole. */
    g_unlink(filler.c_str());
    receive(36, {0});
    receive(37, prepare(4, 1));
    receive(33, file_start(4, std::string("after.bin\0", 10)));
    receive(34, piece(1, 0, "okay"));
    EXPECT_EQ(read_file(here + "/after.bin"), "okay");
}

// As the rows show, a direction is 0 when both clipboard_in and clipboard_out enable the kind, 1
// when only out does, 2 when only in does and 3 when neither does. new_strategy is 1 only when
// both objects are present. `enable` may be a boolean or a number, and a missing kind counts as
// off: in the last row picture is set just for out, which gives 1.
TEST_F(TransferTest, TheDirectionStrategy)
{
    struct Case {
        const char *json;
        int new_strategy, words, picture;
    } cases[] = {
        {nullptr, 0, 3, 3},
        {"not json", 0, 3, 3},
        {R"({"clipboard_in":{}})", 0, 3, 3},
        {R"({"clipboard_in":{},"clipboard_out":{}})", 1, 3, 3},
        {R"({"clipboard_in":{"words":{"enable":true},"picture":{"enable":1}},
             "clipboard_out":{"words":{"enable":true},"picture":{"enable":false}}})", 1, 0, 2},
        {R"({"clipboard_in":{"words":{"enable":0}},"clipboard_out":{"words":{"enable":1},"picture":{"enable":true}}})",
         1, 1, 1},
    };
    for (const Case &c : cases) {
        // The same context goes through all rows, so each call has to replace everything the row
        // before it set.
        clipboard_parameter_set_strategy(context, c.json);
        TavroClipboardParams *p = clipboard_parameter_get(context);
        // The fields are read under the params' own lock. The guard ends with each pass, so the
        // lock is free again before the next strategy is set.
        std::lock_guard<std::mutex> guard(p->lock);
        EXPECT_EQ(p->new_strategy, c.new_strategy) << (c.json ? c.json : "null");
        EXPECT_EQ(p->words_direction, c.words) << (c.json ? c.json : "null");
        EXPECT_EQ(p->picture_direction, c.picture) << (c.json ? c.json : "null");
    }
    // The text line comes from the last row (words 1, out only), the picture line from the row
    // before it (picture 2, in only).
    EXPECT_TRUE(logged("[tavro] 剪切板复制文本只出不进"));
    EXPECT_TRUE(logged("[tavro] 剪切板复制图片只进不出"));
}

} // namespace
