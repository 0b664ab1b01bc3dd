/* Logging pieces that work without tavro_log_init: messages are captured
 * with a GLib handler of the test. */
#include <gtest/gtest.h>

#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tavro-log.h"
#include "tavro-platform.h"
#include "uv-srt.h"

namespace fs = std::filesystem;

namespace {

// Holds copies of the texts, because GLib's strings need not outlive the handler call.
struct Captured {
    std::string domain;
    GLogLevelFlags level;
    std::string message;
};

// Replaces GLib's default handler with one that appends to captured, so a test can compare
// messages by index. The handler holds a pointer to that vector, which is why TearDown has to put
// the previous handler back before the fixture is destroyed.
class LogCapture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous = g_log_set_default_handler(
            [](const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
                // A null domain is stored as an empty text. The mask strips GLib's recursion and
                // fatal flags, so the level compares equal to a plain G_LOG_LEVEL_ value.
                static_cast<std::vector<Captured> *>(data)->push_back(
                    {domain ? domain : "", GLogLevelFlags(level & G_LOG_LEVEL_MASK), message});
            },
            &captured);
    }
    void TearDown() override
    {
        g_log_set_default_handler(previous, nullptr);
        // The threshold is global, and tests change it; 4 lets the DEBUG messages of the next test
        // through.
        tavro_log_set_glib_level(4);
    }

    std::vector<Captured> captured;
    GLogFunc previous = nullptr;
};

TEST_F(LogCapture, LocationPrefixAndThreshold)
{
    tavro_log_with_location(G_LOG_LEVEL_WARNING, "file.cpp:12", "some_func", "value %d", 7);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].level, G_LOG_LEVEL_WARNING);
    EXPECT_TRUE(std::regex_match(
        captured[0].message,
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} :vmuuid_\(null\):file\.cpp:12:some_func value 7)")))
        << captured[0].message;

    tavro_log_set_glib_level(2); /* WARNING and above */
    tavro_log_with_location(G_LOG_LEVEL_INFO, "f:1", "g", "hidden");
    tavro_log_with_location(G_LOG_LEVEL_CRITICAL, "f:1", "g", "shown");
    tavro_compression_log_debug(G_LOG_LEVEL_DEBUG, "f:1", "g", "hidden");
    // The first warning and the CRITICAL message; both hidden ones are missing, so the compression
    // logger obeys the same threshold.
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_NE(captured[1].message.find("shown"), std::string::npos);

    /* Out of range counts as DEBUG (after a guard line). */
    tavro_log_set_glib_level(9);
    // Drops the guard line, so that the count below covers only the DEBUG message.
    captured.clear();
    tavro_log_with_location(G_LOG_LEVEL_DEBUG, "f:1", "g", "debug passes");
    EXPECT_EQ(captured.size(), 1u);
    EXPECT_EQ(tavro_log_level_to_glib(3), G_LOG_LEVEL_INFO);
}

TEST_F(LogCapture, CompressionLoggersUseTheirDomains)
{
    tavro_compression_log_status(G_LOG_LEVEL_WARNING, "dec.cpp:3", "decode", "group %s", "done");
    tavro_compression_log_error(G_LOG_LEVEL_CRITICAL, "dec.cpp:4", "decode", "bad");
    tavro_compression_log_debug(G_LOG_LEVEL_DEBUG, "dec.cpp:5", "decode", "detail");
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].domain, "[compression status]");
    // These messages start with a thread id, where tavro_log_with_location puts the time.
    EXPECT_TRUE(std::regex_match(captured[0].message,
                                 std::regex(R"(tid\[0x[0-9a-f]+\] dec\.cpp:3:decode group done)")))
        << captured[0].message;
    EXPECT_EQ(captured[1].domain, "[compression error]");
    EXPECT_EQ(captured[2].domain, "[compression debug]");
}

TEST_F(LogCapture, SrtBindingTextsReachTheLog)
{
    // Levels 0, 1 and 2 arrive as INFO, DEBUG and WARNING; level 3 and a null text are dropped.
    // The fourth captured message comes from the accepted loop type 1, while the refused type 3
    // logs nothing.
    uv_log_set_callback(tavro_log_uv_hook);
    uv_log_write("info text", 0);
    uv_log_write("debug text", 1);
    uv_log_write("warning text", 2);
    uv_log_write("ignored", 3);
    uv_log_write(nullptr, 0);
    uv_loop_t loop;
    EXPECT_EQ(uv_loop_set_type(&loop, 1), 0);
    EXPECT_EQ(uv_loop_set_type(&loop, 3), -1);
    // Comes before the ASSERT, which returns from the test on failure and would leave the hook
    // installed for later tests.
    uv_log_set_callback(nullptr);
    ASSERT_EQ(captured.size(), 4u);
    EXPECT_EQ(captured[0].level, G_LOG_LEVEL_INFO);
    EXPECT_EQ(captured[1].level, G_LOG_LEVEL_DEBUG);
    EXPECT_EQ(captured[2].level, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(captured[2].message, "warning text");
    EXPECT_EQ(captured[3].message, "set loop type 1");
}

TEST_F(LogCapture, CompressionInfoFollowsTheSwitchFile)
{
    const char *path = "/tmp/tmpfs/compression_info_on_";
    // Starts from the off state, since the switch is a file in a fixed place and could outlast a
    // process.
    close_compression_info();
    tavro_compression_log_info(G_LOG_LEVEL_INFO, "d:1", "f", "while off");
    open_compression_info();
    EXPECT_TRUE(g_file_test(path, G_FILE_TEST_EXISTS));
    tavro_compression_log_info(G_LOG_LEVEL_INFO, "d:1", "f", "while on");
    close_compression_info();
    EXPECT_FALSE(g_file_test(path, G_FILE_TEST_EXISTS));
    // Compares only the tail, because the messages begin with text that varies from run to run.
    auto ends_with = [](const std::string &text, const std::string &tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The expected three are the switch going on, the text sent while it was on, and the switch
    // going off; the text sent while it was off must not appear.
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_EQ(captured[0].domain, "[compression status]");
    EXPECT_TRUE(ends_with(captured[0].message, ":open_compression_info compression_info log switch [turn on]"))
        << captured[0].message;
    EXPECT_EQ(captured[1].domain, "[compression info]");
    EXPECT_TRUE(ends_with(captured[1].message, " d:1:f while on"));
    EXPECT_TRUE(ends_with(captured[2].message, "compression_info log switch [turn off]"));
}

TEST_F(LogCapture, VersionLinesInOrder)
{
    tavro_log_versions();
    const char *trees[] = {"main", "tavro", "gtk", "protocol", "common", "thirdparty"};
    // set by CTest; however the library's sources were compiled (one by one
    // or batched), the lines name it
    const char *commit = g_getenv("TAVRO_TEST_BUILD_COMMIT");
    ASSERT_EQ(captured.size(), 6u);
    for (int i = 0; i < 6; i++) {
        // rfind with position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(captured[i].message.rfind(std::string("[") + trees[i] + " version]branch:", 0), 0u)
            << captured[i].message;
        EXPECT_EQ(captured[i].level, G_LOG_LEVEL_INFO);
        // Without the variable, as when the test is run by hand, the commit is not checked.
        if (commit) {
            EXPECT_NE(captured[i].message.find(std::string(" commit:") + commit + " tag:"), std::string::npos)
                << captured[i].message;
        }
    }
}

TEST(LogText, ReplaceAndRss)
{
    char text[] = "abc-abc-ab";
    // Replaces in place and returns the same pointer; the unfinished "ab" at the end stays as it
    // is.
    EXPECT_EQ(tavro_str_replace_same_length(text, "abc", "xyz"), text);
    EXPECT_STREQ(text, "xyz-xyz-ab");
    // Texts of different length, here 3 and 6, are refused with null and the buffer is left
    // untouched.
    EXPECT_EQ(tavro_str_replace_same_length(text, "xyz", "longer"), nullptr);
    EXPECT_STREQ(text, "xyz-xyz-ab");

    char *first = tavro_str_replace_first("one two two", "two", "2");
    EXPECT_STREQ(first, "one 2 two");
    g_free(first);
    char *none = tavro_str_replace_first("one", "two", "2");
    // Without a match the result is an empty text, not a copy of the input, and it still has to be
    // freed.
    EXPECT_STREQ(none, "");
    g_free(none);

    EXPECT_GT(tavro_get_process_rss(getpid()), 0);
    EXPECT_EQ(tavro_get_process_rss(-5), 0);
}

/* The writer's pruning rules, on a directory of sparse files. */
class Prune : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char *d = g_dir_make_tmp("tavro-prune-XXXXXX", nullptr);
        dir = d;
        g_free(d);
    }
    void TearDown() override { fs::remove_all(dir); }

    void make_file(const fs::path &path, uintmax_t size, int hours_old)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path).put('x');
        fs::resize_file(path, size);
        // Must be the last step, because writing and resizing both set the time to now.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours_old));
    }

    fs::path dir;
};

TEST_F(Prune, OldestGoUntilAtMost100MiBAndWeekOldFilesAlways)
{
    const uintmax_t MiB = 1024 * 1024;
    for (int i = 0; i < 12; i++) {
        /* f0 is the oldest; one of them sits in a sub-directory. */
        fs::path p = dir / (i == 5 ? "sub" : "") / ("f" + std::to_string(i));
        // Twelve files of 10 MiB make 120 MiB. Their ages run from 100 down to 89 hours, below the
        // 168 hours of a week, so only the size limit can remove them.
        make_file(p, 10 * MiB, 100 - i);
    }
    make_file(dir / "tiny-old", 10, 8 * 24);
    make_file(dir / "tiny-new", 10, 0);
    /* A link to a directory outside is not entered. */
    fs::path outside = dir.string() + "-outside";
    // At 30 days old this file would be deleted if the link were followed.
    make_file(outside / "keep", 10, 30 * 24);
    fs::create_directory_symlink(outside, dir / "link");

    EXPECT_EQ(tavro_crash_dump_clean(dir.c_str()), 0);

    EXPECT_FALSE(fs::exists(dir / "tiny-old"));
    EXPECT_FALSE(fs::exists(dir / "f0"));
    EXPECT_FALSE(fs::exists(dir / "f1"));
    /* 100 MiB plus the small new file is still above the limit. */
    EXPECT_FALSE(fs::exists(dir / "f2"));
    EXPECT_TRUE(fs::exists(dir / "f3"));
    EXPECT_TRUE(fs::exists(dir / "sub" / "f5"));
    EXPECT_TRUE(fs::exists(dir / "tiny-new"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    // This directory lies beside dir, not in it, so TearDown would not remove it.
    fs::remove_all(outside);

    /* A directory that cannot be listed deletes nothing. */
    tavro_log_dir_prune((dir / "missing").c_str());
}

} // namespace
