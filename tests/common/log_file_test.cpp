/* Scenarios around tavro_log_init. Log start-up happens once per process, so
 * each scenario runs in a child process of its own (death-test style) with
 * XDG_CONFIG_HOME pointing into a fresh temporary directory and TZ=UTC. The
 * logging clock is fixed through the test hook; dates lie in the past so that
 * the 7-day pruning never removes the files written by the test itself. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "isolated.h"
#include "tavro-log-private.h"
#include "tavro-log.h"
#include "tavro-mem.h"
#include "tavro-platform.h"

namespace fs = std::filesystem;

namespace {

bool contains_line_with(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Compares the name with the comm entry of each task of this process. A task that ends before its
// entry is read yields an empty name and so does not match.
bool thread_running(const std::string &name)
{
    DIR *dir = opendir("/proc/self/task");
    bool found = false;
    // A directory that could not be opened ends the loop at once, and the result is false.
    while (struct dirent *entry = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        found |= comm_name == name;
    }
    if (dir) {
        closedir(dir);
    }
    return found;
}

/* A new thread names itself once it runs: wait for the name (up to 5 s). */
bool thread_started(const std::string &name)
{
    for (int i = 0; i < 500; i++) {
        if (thread_running(name))
            return true;
        g_usleep(10 * 1000);
    }
    return false;
}

/* usec since the epoch of a UTC date and time. */
gint64 utc_usec(int y, int mo, int d, int h, int mi, int s)
{
    // Gives whole seconds only; a caller that needs milliseconds adds them to the result, as the
    // start banner test does.
    GDateTime *dt = g_date_time_new_utc(y, mo, d, h, mi, s);
    gint64 usec = g_date_time_to_unix(dt) * G_USEC_PER_SEC;
    g_date_time_unref(dt);
    return usec;
}

// Adds the log directory's path to the temporary home. Only the path is formed, in the parent
// process, and the forked child inherits it; a scenario that needs the directory before log
// start-up has to create it.
class LogFile : public IsolatedHome
{
protected:
    void SetUp() override
    {
        // Must come first, because home is empty until the base class has made the directory.
        IsolatedHome::SetUp();
        logdir = home / "KavetVelmoraUniversal" / "tavro_log";
    }

    fs::path logdir;
};

TEST_F(LogFile, StartBannerAndLevelFromSettingsFile)
{
    in_child([this] {
        // Has to precede the write below: std::ofstream creates no directories, so tavro_setup
        // must already exist.
        tavro_platform_init_dirs(nullptr);
        fs::path ini = home / "KavetVelmoraUniversal" / "tavro_setup" / "config.ini";
        std::ofstream(ini) << "[tavrolog]\nlevel=4\n";
        int level = tavro_log_read_config_level();
        CHILD_CHECK(level == 4);
        // The extra 89000 microseconds are the .089 in the expected time stamp.
        tavro_log_set_now_for_testing(utc_usec(2021, 3, 4, 5, 6, 7) + 89000);
        tavro_log_init(level, logdir.c_str());
        CHILD_CHECK(tavro_log_debug_enabled());
        g_log(nullptr, G_LOG_LEVEL_DEBUG, "a debug line");
        // Lines are written by another thread, so the file may be read only after a flush.
        tavro_log_flush();

        auto lines = read_lines(logdir / "pc-tavro-20210304.log");
        // Guards the indexing below, which reaches lines[7].
        CHILD_CHECK(lines.size() >= 8);
        CHILD_CHECK(lines[0].empty() && lines[1].empty());
        std::regex format(R"(2021-03-04 05:06:07\.089 INFO \[\d+\] \[tavro\] =+ tavro start =+)");
        CHILD_CHECK(std::regex_match(lines[2], format));
        CHILD_CHECK(lines[3].find("[tavro] version info: 2.5.0.2046 ") != std::string::npos);
        CHILD_CHECK(lines[4].find("[tavro] Logging initialized.") != std::string::npos);
        CHILD_CHECK(lines[5].find("[tavro] userdata path is " + home.string()) !=
                    std::string::npos);
        CHILD_CHECK(lines[6].find("[tavro] log path is " + logdir.string()) != std::string::npos);
        CHILD_CHECK(lines[7].find(" DEBUG [") != std::string::npos);
        CHILD_CHECK(lines[7].find("a debug line") != std::string::npos);
        /* A second start-up does nothing. */
        CHILD_CHECK(tavro_log_init(0, "/nonexistent/other") == 0);
        CHILD_CHECK(!fs::exists("/nonexistent/other"));
    });
}

/* Shutdown writes everything queued before it, then joins "log-print";
 * later messages and flushes neither block nor crash, and a second shutdown
 * does nothing. */
TEST_F(LogFile, ShutdownWritesWhatIsQueuedAndJoinsTheWriter)
{
    in_child([this] {
        tavro_log_set_now_for_testing(utc_usec(2021, 6, 2, 8, 0, 0));
        tavro_log_init(3, logdir.c_str());
        // Without this wait, the later check that the thread is gone could pass merely because it
        // had not yet named itself.
        CHILD_CHECK(thread_started("log-print"));
        for (int i = 0; i < 200; i++) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "queued line %d", i);
        }
        tavro_log_shutdown();
        CHILD_CHECK(!thread_running("log-print"));
        auto lines = read_lines(logdir / "pc-tavro-20210602.log");
        CHILD_CHECK(contains_line_with(lines, "queued line 0") && contains_line_with(lines, "queued line 199"));
        g_log(nullptr, G_LOG_LEVEL_INFO, "after shutdown");
        tavro_log_flush();
        tavro_log_shutdown();
        CHILD_CHECK(!contains_line_with(read_lines(logdir / "pc-tavro-20210602.log"), "after shutdown"));
    });
}

// Runs a table of messages through g_log and, for the default domain, through TAVRO_LOG as well,
// then looks for each in the file. The level carries over from row to row, so the order of the
// rows matters: the first three run at the start-up level 0, and a row with -1 depends on the one
// before it.
TEST_F(LogFile, VerbosityDecidesWhatIsWritten)
{
    in_child([this] {
        tavro_log_set_now_for_testing(utc_usec(2021, 5, 1, 10, 0, 0));
        tavro_log_init(0, logdir.c_str());
        struct Case {
            int set_level; /* -1: keep */
            const char *domain;
            GLogLevelFlags level;
            bool written;
        } cases[] = {
            {-1, nullptr, G_LOG_LEVEL_CRITICAL, false},  {-1, nullptr, G_LOG_LEVEL_WARNING, false},
            {-1, "Vud", G_LOG_LEVEL_DEBUG, true},       {1, nullptr, G_LOG_LEVEL_WARNING, true},
            {1, nullptr, G_LOG_LEVEL_MESSAGE, false},   {2, nullptr, G_LOG_LEVEL_MESSAGE, true},
            {2, nullptr, G_LOG_LEVEL_INFO, false},      {3, nullptr, G_LOG_LEVEL_CRITICAL, false},
            {7, nullptr, G_LOG_LEVEL_INFO, true},       {7, nullptr, G_LOG_LEVEL_DEBUG, false},
            {7, "nopoll", G_LOG_LEVEL_WARNING, false},  {4, "nopoll", G_LOG_LEVEL_WARNING, true},
            {4, nullptr, G_LOG_LEVEL_DEBUG, true},
        };
        /* Default-domain rows also go through the macro of busy paths, whose
         * arguments are evaluated only when the line is kept. */
        int evaluated = 0;
        // Counts its own calls and returns an empty text, so the macro's message still ends in the
        // case number.
        auto argument = [&evaluated] {
            evaluated++;
            return "";
        };
        int n = 0;
        for (const auto &c : cases) {
            if (c.set_level >= 0) {
                tavro_log_set_verbosity(c.set_level);
            }
            g_log(c.domain, c.level, "case %d", n);
            if (c.domain == nullptr) {
                const int before = evaluated;
                TAVRO_LOG(c.level, "macro case %d%s", n, argument());
                // Three things must agree: whether the arguments were evaluated, what
                // tavro_log_enabled says, and what the row expects. The comparison with FALSE
                // turns the gboolean into a bool first.
                if ((evaluated != before) != c.written || (tavro_log_enabled(c.level) != FALSE) != c.written) {
                    fprintf(stderr, "case %d: macro arguments evaluated %d, expected %d\n", n, evaluated != before,
                            c.written);
                    _exit(1);
                }
            }
            n++;
        }
        // The getter does not echo the level that was set: 3 reads back as 0, and 7 as 3. The
        // inner parentheses keep the comma expression a single macro argument.
        CHILD_CHECK((tavro_log_set_verbosity(3), tavro_log_get_verbosity() == 0));
        CHILD_CHECK((tavro_log_set_verbosity(7), tavro_log_get_verbosity() == 3));
        tavro_log_flush();
        auto lines = read_lines(logdir / "pc-tavro-20210501.log");
        // Tests the end of a line, so "] case 1" does not match a line ending in "] case 11", and
        // the bracket keeps "case 3" apart from "macro case 3".
        auto written = [&lines](const std::string &marker) {
            bool found = false;
            for (const auto &l : lines) {
                // The size test comes first because the unsigned subtraction would wrap on a line
                // shorter than the marker.
                found |= l.size() >= marker.size() &&
                         l.compare(l.size() - marker.size(), marker.size(), marker) == 0;
            }
            return found;
        };
        n = 0;
        for (const auto &c : cases) {
            const bool found = written("] case " + std::to_string(n));
            const bool macro = written("] macro case " + std::to_string(n));
            // Rows with a domain of their own never went through the macro, so only g_log's line
            // counts for them.
            if (found != c.written || (c.domain == nullptr && macro != c.written)) {
                fprintf(stderr, "case %d: written %d (macro %d), expected %d\n", n, found, macro, c.written);
                _exit(1);
            }
            n++;
        }
        CHILD_CHECK(contains_line_with(lines, "WARNING [") &&
                    contains_line_with(lines, "Level: 7 set tavro_log g_log_verbosity: 3"));
    });
}

TEST_F(LogFile, NewFileForANewDayAcrossTheYearTurn)
{
    in_child([this] {
        tavro_log_set_now_for_testing(utc_usec(2020, 12, 31, 23, 59, 0));
        tavro_log_init(3, logdir.c_str());
        // Puts the start-up lines into the old day's file before the clock moves.
        tavro_log_flush();
        tavro_log_set_now_for_testing(utc_usec(2021, 1, 1, 0, 0, 5));
        for (int i = 0; i < 600; i++) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "line %d", i);
        }
        tavro_log_flush();
        auto old_lines = read_lines(logdir / "pc-tavro-20201231.log");
        auto new_lines = read_lines(logdir / "pc-tavro-20210101.log");
        /* The day is tested on the 501st written line (the leading blank
         * lines count as one); everything after it goes to the new file. */
        int written_old = 1;
        // Skips the blank lines, which the starting value of 1 already stands for.
        for (const auto &l : old_lines) {
            written_old += !l.empty();
        }
        CHILD_CHECK(written_old == 501);
        CHILD_CHECK(!new_lines.empty());
        std::smatch m;
        std::regex line_re(R"(^(\S+) \S+ WARNING \[\d+\] line (\d+)$)");
        CHILD_CHECK(std::regex_match(old_lines.back(), m, line_re));
        // The start-up lines use up part of the 501, so the last number in the old file is read
        // back rather than assumed.
        int last_old = std::stoi(m[2]);
        CHILD_CHECK(std::regex_match(new_lines.front(), m, line_re));
        CHILD_CHECK(m[1] == "2021-01-01");
        // The numbering must continue without a gap or a repeat across the two files.
        CHILD_CHECK(std::stoi(m[2]) == last_old + 1);
        CHILD_CHECK(new_lines.size() == size_t(599 - last_old));
    });
}

TEST_F(LogFile, LargeFileIsMovedAsideOnTheSameDay)
{
    in_child([this] {
        tavro_log_set_now_for_testing(utc_usec(2021, 6, 7, 12, 34, 56));
        tavro_log_init(3, logdir.c_str());
        tavro_log_flush();
        fs::path path = logdir / "pc-tavro-20210607.log";
        // Grows the file without writing 6 MiB of data; the writer still has it in use.
        fs::resize_file(path, 6 * 1024 * 1024);
        // 600 lines are enough to get past the 501st written line, where the new-day test sees the
        // file being checked.
        for (int i = 0; i < 600; i++) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "line %d", i);
        }
        tavro_log_flush();
        // The suffix is the fixed clock's time, 12:34:56.
        fs::path moved = logdir / "pc-tavro-20210607.log-123456";
        CHILD_CHECK(fs::exists(moved));
        // Larger than 6 MiB because lines were still appended after the resize, before the file
        // was moved.
        CHILD_CHECK(fs::file_size(moved) > 6u * 1024 * 1024);
        auto lines = read_lines(path);
        // The new file holds only the lines after the move, so it has fewer than 600, but the last
        // one must be among them.
        CHILD_CHECK(!lines.empty() && lines.size() < 600);
        CHILD_CHECK(lines.back().find("line 599") != std::string::npos);
        CHILD_CHECK(fs::file_size(path) < 1024 * 1024);
    });
}

TEST_F(LogFile, FileThatCouldNotBeOpenedIsRetried)
{
    in_child([this] {
        tavro_log_set_now_for_testing(utc_usec(2021, 8, 9, 10, 11, 12));
        fs::path path = logdir / "pc-tavro-20210809.log";
        // This also creates logdir. A directory cannot be opened for writing as a file, so the
        // first attempt fails.
        fs::create_directories(path); /* a directory where the file should be */
        tavro_log_init(3, logdir.c_str());
        tavro_log_flush();
        // Works because the directory is still empty; from here on the name is free for a real
        // file.
        fs::remove(path);
        for (int i = 0; i < 600; i++) {
            g_log(nullptr, G_LOG_LEVEL_WARNING, "line %d", i);
        }
        tavro_log_flush();
        auto lines = read_lines(path);
        CHILD_CHECK(!lines.empty());
        // Only the last line is required, since lines sent before the retry may not reach the
        // file.
        CHILD_CHECK(lines.back().find("line 599") != std::string::npos);
    });
}

// SIZE_MAX / 8 + 1 is 2^61, and 8 times that is 2^64, which wraps to 0 in a 64-bit size_t, so the
// allocator has to notice the overflow before multiplying. in_child() does not fit here because it
// demands exit code 0; this test accepts any end except that one.
TEST_F(LogFile, FatalAllocationFailureReachesTheFileBeforeTheEnd)
{
    /* The child dies in the allocation; its line must be on disk by then. */
    EXPECT_EXIT(
        {
            enter_home();
            tavro_log_set_now_for_testing(utc_usec(2021, 2, 3, 4, 5, 6));
            tavro_log_init(3, logdir.c_str());
            tavro_malloc_n(SIZE_MAX / 8 + 1, 8);
            _exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
    // The child has ended by now, so the parent sees exactly what it left on disk.
    auto lines = read_lines(logdir / "pc-tavro-20210203.log");
    // The time appears twice, once from the log writer and once from the message's own prefix; the
    // fixed clock makes both the same.
    std::regex fatal(
        R"(^2021-02-03 04:05:06\.000 ERROR \[\d+\] 2021-02-03 04:05:06\.000 :vmuuid_\(null\):[^:]*tavro-mem\.cpp:\d+:tavro_malloc_n overflow allocating 2305843009213693952\*8 bytes$)");
    int matches = 0;
    for (const auto &l : lines) {
        matches += std::regex_match(l, fatal);
    }
    // Exactly one match: the line must be neither lost nor written twice.
    EXPECT_EQ(matches, 1) << "log file has " << lines.size() << " lines";
}

TEST_F(LogFile, SettingsFilesThatCannotBeUsedGiveLevelThree)
{
    in_child([this] {
        tavro_platform_init_dirs(nullptr);
        fs::path ini = home / "KavetVelmoraUniversal" / "tavro_setup" / "config.ini";
        CHILD_CHECK(tavro_log_read_config_level() == 3); /* missing */
        // The levels in these texts are 4 and 1, never 3, so a file accepted by mistake would not
        // look like the fallback.
        const char *bad[] = {
            "",                               /* empty */
            "level=4\n",                      /* no group */
            "[tavrolog\nlevel=4\n",           /* malformed */
            "[tavrolog]\nlevel=abc\n",        /* not a number */
            "[other]\nlevel=4\n",             /* wrong group */
            "\xff\xfe[tavrolog]\nlevel=1\n",  /* not UTF-8 */
        };
        for (const char *text : bad) {
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before it is read back.
            std::ofstream(ini, std::ios::trunc) << text;
            CHILD_CHECK(tavro_log_read_config_level() == 3);
        }
        // A usable file after the bad ones shows that 3 is a fallback and not simply what the
        // function keeps returning.
        std::ofstream(ini, std::ios::trunc) << "[tavrolog]\nlevel=2\n";
        CHILD_CHECK(tavro_log_read_config_level() == 2);
    });
}

} // namespace

/* The log file is a pipe that nobody reads at first: the writer stalls on it
 * once the pipe is full, and the queue behind it keeps at most its bound.
 * The lines past it are dropped, and once the pipe is read again the writer
 * says how many right after the line it was writing. */
TEST_F(LogFile, FullQueueDropsLinesAndSaysHowMany)
{
    in_child([this] {
        // Fixes the clock at the present, so the day cannot change between forming the file name
        // here and the writer opening it.
        tavro_log_set_now_for_testing(g_get_real_time());
        fs::create_directories(logdir);
        GTimeZone *tz = g_time_zone_new_local();
        GDateTime *now = tavro_log_now(tz);
        // Built from the logger's own clock and pattern, because the pipe must have precisely the
        // name the writer will open.
        char *name = g_date_time_format(now, tavro_log_file_pattern);
        const fs::path pipe_path = logdir / name;
        g_free(name);
        g_date_time_unref(now);
        g_time_zone_unref(tz);
        CHILD_CHECK(mkfifo(pipe_path.c_str(), 0600) == 0);
        // The reading end is opened before the writer exists: with O_NONBLOCK this returns at
        // once, and a writer opening a pipe without a reader would block.
        int rfd = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
        CHILD_CHECK(rfd >= 0);
        TavroLogContext *ctx = tavro_log_context_new(logdir.c_str());
        constexpr int kLines = 20000;
        const std::string filler(1000, 'x');
        // About 1010 bytes a line makes some 20 MB, far more than a pipe holds, so the writer
        // stalls while this loop goes on pushing.
        for (int i = 0; i < kLines; i++)
            tavro_log_context_push(ctx, g_strdup_printf("line %d %s\n", i, filler.c_str()));
        // Nobody has read the pipe yet, so these checks see the queue at its fullest.
        CHILD_CHECK(ctx->queued_bytes.load() <= TAVRO_LOG_QUEUE_MAX_BYTES);
        CHILD_CHECK(ctx->queued_lines.load() <= TAVRO_LOG_QUEUE_MAX_LINES);
        CHILD_CHECK(ctx->dropped_lines.load() > 0);

        // Clears O_NONBLOCK. Otherwise a read from a momentarily empty pipe would return -1 and
        // end the loop below too early.
        fcntl(rfd, F_SETFL, 0);
        // Stopping waits for the writer, and the writer waits for this thread to read the pipe, so
        // calling it here directly would deadlock.
        std::thread stopper([ctx] { tavro_log_context_stop(ctx); });
        std::string text;
        char buffer[65536];
        // Ends when read returns 0, that is, once the writer has closed its end and the pipe is
        // empty.
        for (ssize_t n; (n = read(rfd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        stopper.join();
        close(rfd);
        size_t written = 0;
        // The filler is all 'x' and the drop notice says "lines", so "line " occurs once for each
        // pushed line; 5 is its length.
        for (size_t at = 0; (at = text.find("line ", at)) != std::string::npos; at += 5)
            written++;
        std::smatch m;
        CHILD_CHECK(std::regex_search(text, m, std::regex(R"(\[tavro\] (\d+) log lines dropped: the log queue was full)")));
        // No line may vanish unreported: if 8000 were written, the notice has to say 12000.
        CHILD_CHECK(written + std::stoul(m[1].str()) == static_cast<size_t>(kLines));
        // The context is still readable after the stop, and both counters must have returned to
        // zero.
        CHILD_CHECK(ctx->queued_lines.load() == 0 && ctx->queued_bytes.load() == 0);
    });
}
