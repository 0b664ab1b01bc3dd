/*
 * Checks which log lines get through and how they are laid out. A handler installed with
 * srt_setloghandler copies each emitted line into g_lines, and the tests change flags, areas or
 * levels, log something and then inspect that list. The logging configuration is shared by the
 * whole process, so the fixture resets it before and after each test. Tests that log in several
 * rounds clear the list between them.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <string>
#include <vector>

#include "logging.h"
#include "srt_basic_api.h"

using namespace srt_logging;

namespace {

struct LogLine {
    int level;
    std::string function;
    std::string text;
};

std::vector<LogLine> g_lines;

void capture(void*, int level, const char*, int, const char* function, const char* message)
{
    // The strings are copied here, so the recorded line does not depend on how long the logger
    // keeps its buffers.
    g_lines.push_back({level, function, message});
}

class SrtLogging : public ::testing::Test {
protected:
    void SetUp() override
    {
        logConfig().reset();
        g_lines.clear();
        srt_setloghandler(nullptr, capture);
    }
    void TearDown() override { logConfig().reset(); }
};

// Sends six lines from two areas in a fixed order; the texts that arrive tell which area and level
// were enabled.
void logAll()
{
    LOGC(cnlog.Debug, "cn debug");
    LOGC(cnlog.Note, "cn note");
    LOGC(smlog.Debug, "sm debug");
    LOGC(smlog.Warn, "sm warn");
    LOGC(smlog.Error, "sm error");
    LOGC(smlog.Fatal, "sm fatal");
}

std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (const LogLine& c : g_lines) {
        // The prefix ends with ": ", so "!W:SRT.sm: sm warn" becomes "sm warn". Searching from the
        // end requires that the messages themselves contain no ": ".
        const size_t pos = c.text.rfind(": ");
        out.push_back(c.text.substr(pos + 2));
    }
    return out;
}

TEST_F(SrtLogging, EnableRules)
{
    srt_setlogflags(SRT_LOGF_DISABLE_EOL);
    logAll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"sm warn", "sm error", "sm fatal"}));

    g_lines.clear();
    // Area 2 is cn: its debug and note lines now pass, while sm keeps its own level and still
    // drops debug.
    srt_setlogarealevel(2, LOG_DEBUG);
    logAll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"cn debug", "cn note", "sm warn", "sm error", "sm fatal"}));

    g_lines.clear();
    srt_dellogfa(1);
    logAll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"cn debug", "cn note"}));

    g_lines.clear();
    const int only[] = {1};
    // The given list replaces the enabled areas. Area 1 (sm) comes back, and cn goes silent
    // although its level is still debug.
    srt_resetlogfa(only, 1);
    logAll();
    EXPECT_EQ(texts(), (std::vector<std::string>{"sm warn", "sm error", "sm fatal"}));
    EXPECT_THROW(srt_addlogfa(64), std::out_of_range);
    srt_setlogarealevel(99, LOG_DEBUG); // ignored, must not touch memory
}

TEST_F(SrtLogging, LineFormatAndFlags)
{
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_SEVERITY |
                    SRT_LOGF_DISABLE_EOL);
    LOGC(smlog.Warn, "plain " << 42);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, ": plain 42");
    EXPECT_EQ(g_lines[0].level, LOG_WARNING);
    // TestBody is the method that TEST_F generates around this block.
    EXPECT_EQ(g_lines[0].function, "TestBody");

    g_lines.clear();
    char oldName[32] = {0};
    prctl(PR_GET_NAME, oldName, 0, 0, 0);
    // A known thread name lets the whole line be compared. The old name is restored before the
    // assertions, because a failing ASSERT leaves the function at once and would skip the restore.
    prctl(PR_SET_NAME, "SRT:GC", 0, 0, 0);
    srt_setlogflags(SRT_LOGF_DISABLE_TIME);
    LOGC(smlog.Warn, "x");
    prctl(PR_SET_NAME, oldName, 0, 0, 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "/SRT:GC!W:SRT.sm: x\n");

    g_lines.clear();
    srt_setlogflags(0);
    LOGC(smlog.Error, "y");
    ASSERT_EQ(g_lines.size(), 1u);
    // hh:mm:ss.uuuuuu then the thread name
    const std::string& t = g_lines[0].text;
    const size_t slash = t.find('/');
    ASSERT_NE(slash, std::string::npos);
    // Six digits of microseconds stand between the dot and the slash, which puts the dot seven
    // places before it.
    EXPECT_EQ(t[slash - 7], '.');
    EXPECT_NE(t.find("*E:SRT.sm: y\n"), std::string::npos);
}

TEST_F(SrtLogging, PrintfAndPrefixes)
{
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_EOL);
    {
        // The proxy sends its line when it is destroyed, so the inner block must close before
        // g_lines is checked.
        LogProxy p(smlog.Warn);
        p << "a";
        p.printf("%s", "");
        p.printf(nullptr);
        // The empty string and the null format above add nothing, and the newline at the end is
        // dropped, leaving "a" followed by "b1".
        p.printf("b%d\n", 1);
    }
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "!W:SRT.sm: ab1");
    {
        LogProxy p(smlog.Warn);
        p.printf("%s", std::string(600, 'z').c_str());
    }
    // One printf call contributes at most 511 characters, so 89 of the 600 are cut off.
    EXPECT_EQ(g_lines[1].text.size(), std::string("!W:SRT.sm: ").size() + 511);
    EXPECT_STREQ(cnlog.Debug.prefix(), " D:SRT.cn");
    EXPECT_STREQ(ealog.Fatal.prefix(), "!!FATAL!!:SRT.ea");
    EXPECT_EQ(connPrefix(12345), "@12345:");
    EXPECT_EQ(srtLayerVersion(), 0x010404);
}

TEST_F(SrtLogging, DisabledLineEvaluatesNothing)
{
    int evaluated = 0;
    auto touch = [&] { return ++evaluated; };
    // The level is tested before the stream expression runs, so touch() is never called. Arguments
    // of a log line must therefore not have side effects the program needs.
    LOGC(cnlog.Debug, "value " << touch());
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(g_lines.empty());
}

} // namespace
