/*
 * Checks how errors are numbered, worded, stored and reported. A major and minor pair becomes the
 * code major times 1000 plus minor, which selects a text and is kept as the last error of the
 * calling thread. On top of that, guards catch exceptions at API entry points and in worker steps
 * and turn them into codes, log lines and failure counts. The tests that read log lines install
 * their own handler and flags for the whole process and reset the log configuration when they
 * finish.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <vector>
#include <cstring>
#include <string>
#include <thread>

#include "api_guard.h"
#include "fake_clock.h"
#include "logging.h"
#include "srt_basic_api.h"
#include "udt_error.h"

namespace {

// One expected text for a major and minor pair.
struct TextCase {
    int major, minor;
    const char* text;
};

// Texts are compared character by character, punctuation included. The last five rows are pairs
// without a text of their own, such as minor 16 one past the end of major 5, and all give the same
// fallback.
const TextCase kTexts[] = {
    {0, 0, "Success"},
    {1, 0, "Connection setup failure"},
    {1, 1, "Connection setup failure: connection timed out"},
    {1, 2, "Connection setup failure: connection rejected"},
    {1, 3, "Connection setup failure: unable to create/configure SRT socket"},
    {1, 4, "Connection setup failure: aborted for security reasons"},
    {1, 5, "Connection setup failure: socket closed during operation"},
    {2, 0, ""},
    {2, 1, "Connection was broken"},
    {2, 2, "Connection does not exist"},
    {3, 0, "System resource failure"},
    {3, 1, "System resource failure: unable to create new threads"},
    {3, 2, "System resource failure: unable to allocate buffers"},
    {3, 3, "System resource failure: unable to allocate a system object"},
    {4, 0, "File system failure"},
    {4, 1, "File system failure: cannot seek read position"},
    {4, 2, "File system failure: failure in read"},
    {4, 3, "File system failure: cannot seek write position"},
    {4, 4, "File system failure: failure in write"},
    {5, 0, "Operation not supported"},
    {5, 1, "Operation not supported: Cannot do this operation on a BOUND socket"},
    {5, 2, "Operation not supported: Cannot do this operation on a CONNECTED socket"},
    {5, 3, "Operation not supported: Bad parameters"},
    {5, 4, "Operation not supported: Invalid socket ID"},
    {5, 5, "Operation not supported: Cannot do this operation on an UNBOUND socket"},
    {5, 6, "Operation not supported: Socket is not in listening state"},
    {5, 7, "Operation not supported: Listen/accept is not supported in rendezous connection setup"},
    {5, 8, "Operation not supported: Cannot call connect on UNBOUND socket in rendezvous connection setup"},
    {5, 9, "Operation not supported: Incorrect use of Message API (sendmsg/recvmsg)."},
    {5, 10, "Operation not supported: Incorrect use of Buffer API (send/recv) or File API (sendfile/recvfile)."},
    {5, 11, "Operation not supported: Another socket is already listening on the same port"},
    {5, 12, "Operation not supported: Message is too large to send (it must be less than the SRT send buffer size)"},
    {5, 13, "Operation not supported: Invalid epoll ID"},
    {5, 14, "Operation not supported: All sockets removed from epoll, waiting would deadlock"},
    {5, 15, "Operation not supported: Another socket is bound to that port and is not reusable for requested settings"},
    {6, 0, "Non-blocking call failure"},
    {6, 1, "Non-blocking call failure: no buffer available for sending"},
    {6, 2, "Non-blocking call failure: no data available for reading"},
    {6, 3, "Non-blocking call failure: transmission timed out"},
    {6, 4, "Non-blocking call failure: early congestion notification"},
    {7, 0, "The peer side has signaled an error"},
    {8, 0, "UNDEFINED ERROR"},
    {5, 16, "UNDEFINED ERROR"},
    {-1, 0, "UNDEFINED ERROR"},
    {0, 1, "UNDEFINED ERROR"},
    {9, 0, "UNDEFINED ERROR"},
};

TEST(SrtErrors, EveryText)
{
    for (const TextCase& c : kTexts) {
        // Names the pair in each failure message, since all rows share the same checks.
        SCOPED_TRACE(std::to_string(c.major) + "," + std::to_string(c.minor));
        EXPECT_STREQ(errorMessageText(c.major, c.minor), c.text);
        CUDTException e(c.major, c.minor, 0);
        EXPECT_STREQ(e.what(), c.text);
        // The pair 5 and 14 gives 5014, and srt_strerror has to split that number back into the
        // same pair to find the text.
        EXPECT_EQ(e.errorCode(), c.major * 1000 + c.minor);
        EXPECT_STREQ(srt_strerror(c.major * 1000 + c.minor, 0), c.major < 0 ? "UNDEFINED ERROR" : c.text);
    }
}

TEST(SrtErrors, CodesAndSystemError)
{
    EXPECT_EQ(CUDTException(-1, 0, 0).errorCode(), -1000);
    // A third argument of -1 makes the exception take errno when it is built, so errno is set
    // right before. Another value, such as 7, is stored as given.
    errno = 42;
    EXPECT_EQ(CUDTException(5, 3, -1).sysErrorCode(), 42);
    EXPECT_EQ(CUDTException(5, 3, 7).sysErrorCode(), 7);
    EXPECT_STREQ(srt_strerror(5003, 0), "Operation not supported: Bad parameters");
    EXPECT_EQ(srt_getversion(), 66564);
}

TEST(SrtErrors, LastErrorIsPerThread)
{
    // A thread that has made no call yet must start without an error, whatever other threads have
    // stored.
    std::thread fresh([] { EXPECT_EQ(srt_getlasterror(nullptr), 0); EXPECT_STREQ(srt_getlasterror_str(), "Success"); });
    fresh.join();

    int codeA = 0, codeB = 0, sysB = 0;
    // Each thread stores its error, sleeps and only then reads. The sleeps let the two overlap, so
    // with shared storage one of them would read the other's code.
    std::thread a([&] {
        setApiError(5, 4, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        codeA = srt_getlasterror(nullptr);
    });
    std::thread b([&] {
        setApiError(6, 3, 11);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The optional pointer receives the system error that was stored with the code, here 11.
        codeB = srt_getlasterror(&sysB);
    });
    a.join();
    b.join();
    EXPECT_EQ(codeA, 5004);
    EXPECT_EQ(codeB, 6003);
    EXPECT_EQ(sysB, 11);

    setApiError(2, 1, 0);
    EXPECT_EQ(srt_getlasterror(nullptr), 2001);
    srt_clearlasterror();
    EXPECT_EQ(srt_getlasterror(nullptr), 0);
}

TEST(SrtErrors, StrerrorTextBelongsToItsThread)
{
    // Two threads asking for different codes at once each see their own text.
    std::atomic<int> bad{0};
    // Mismatches are counted and checked once after the join. Each text must stay intact until
    // strcmp has read it, while the other thread keeps asking for a different one.
    auto worker = [&](int code, const char* expected) {
        for (int i = 0; i < 2000; ++i)
            if (strcmp(srt_strerror(code, 0), expected) != 0)
                ++bad;
    };
    std::thread a(worker, 5004, "Operation not supported: Invalid socket ID");
    std::thread b(worker, 2001, "Connection was broken");
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SrtErrors, FormatSysError)
{
    // A buffer of 3 bytes is refused: it comes back untouched, with errno set to EFAULT.
    char small[3] = {'x', 'y', 'z'};
    errno = 0;
    EXPECT_EQ(formatSysError(ENOENT, small, sizeof small), small);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(small[0], 'x');
    // Resets errno, as the call before left EFAULT there and would hide a missing report.
    errno = 0;
    EXPECT_EQ(formatSysError(ENOENT, nullptr, 100), nullptr);
    EXPECT_EQ(errno, EFAULT);

    // Four bytes is the smallest size accepted here, and it holds three characters of the text
    // plus the terminating zero.
    char four[4];
    formatSysError(ENOENT, four, sizeof four);
    EXPECT_EQ(std::string(four), std::string(strerror(ENOENT)).substr(0, 3));

    char big[128];
    EXPECT_STREQ(formatSysError(ENOENT, big, sizeof big), strerror(ENOENT));
}

} // namespace

namespace {

std::vector<std::string> g_fatal;
// Keeps just the message, the last argument of the log handler.
void captureFatal(void*, int, const char*, int, const char*, const char* message)
{
    g_fatal.push_back(message);
}

TEST(SrtErrors, EntryPointGuard)
{
    srt_setloghandler(nullptr, captureFatal);
    // Without time, thread name, severity and line end, the captured line is the same on each run
    // and can be compared whole.
    srt_setlogflags(srt_logging::SRT_LOGF_DISABLE_TIME | srt_logging::SRT_LOGF_DISABLE_THREADNAME |
                    srt_logging::SRT_LOGF_DISABLE_SEVERITY | srt_logging::SRT_LOGF_DISABLE_EOL);
    EXPECT_EQ(srt::guardedCall("srt_ok", -1, [] { return 7; }), 7);
    // A CUDTException becomes the failure value given to the guard plus its own code as the last
    // error.
    EXPECT_EQ(srt::guardedCall("srt_bind", -1, []() -> int { throw CUDTException(5, 4, 0); }), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 5004);
    // Running out of memory has its own code, 3002, apart from the fallback for unexpected
    // exceptions.
    EXPECT_EQ(srt::guardedCall("srt_recv", -1, []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), 3002);
    EXPECT_EQ(srt::guardedCall("srt_send", -1, []() -> int { throw std::runtime_error("boom"); }), -1);
    EXPECT_EQ(srt_getlasterror(nullptr), -1000);
    EXPECT_STREQ(srt_getlasterror_str(), "UNDEFINED ERROR");
    // Three of the calls failed, but only the unexpected exception was logged; the other two are
    // ordinary errors for the caller.
    ASSERT_EQ(g_fatal.size(), 1u);
    EXPECT_EQ(g_fatal[0], ": srt_send: UNEXPECTED EXCEPTION: std::runtime_error: boom");
    srt_logging::logConfig().reset();
}

} // namespace

namespace {

using srt::sync::TimePoint;
using srt::sync::fromMilliseconds;

// Failures at the given spacing, each followed by `successes` successful
// steps: the 1-based failure that breaks the step, or 0 when none of `n`
// does.
int breakingFailure(int n, int spacingMs, int successes)
{
    // A fresh count for each run, so no failure carries over from another case.
    srt::StepFailureCount c;
    TimePoint t(1000000);
    for (int i = 1; i <= n; ++i) {
        if (c.failed(t))
            return i;
        // The successes fall between two failures and end a run of consecutive ones, so after one
        // of them only the window limit can still be reached.
        for (int k = 0; k < successes; ++k)
            c.succeeded();
        t += fromMilliseconds(spacingMs);
    }
    return 0;
}

// Two limits apply. Failures in a row reach the lower-level run limit, while failures mixed with
// successes add up within a time window. At 600 ms apart old failures leave the window soon enough
// that 200 of them never reach its limit.
TEST(SrtErrors, StepFailureLimitCountsInARowAndInAWindow)
{
    struct Case {
        const char* name;
        int spacingMs, successes, breaksAt;
    } cases[] = {
        {"every step fails", 10, 0, srt::kStepFailureLimit},
        {"every other step fails", 10, 1, srt::kStepFailureWindowLimit},
        {"one in a hundred fails, 100 ms apart", 100, 99, srt::kStepFailureWindowLimit},
        {"failures rarer than the window allows", 600, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(breakingFailure(200, c.spacingMs, c.successes), c.breaksAt) << c.name;
}

std::vector<std::string> g_failureLines;
void captureFailure(void*, int, const char*, int, const char*, const char* message)
{
    g_failureLines.push_back(message);
}

TEST(SrtErrors, ARepeatingStepFailureIsLoggedOnceASecondWithItsCount)
{
    // Time stands still unless the test moves it, so the reporting interval can be met to the
    // microsecond.
    FakeClock clock;
    srt_setloghandler(nullptr, captureFailure);
    srt_setlogflags(srt_logging::SRT_LOGF_DISABLE_TIME | srt_logging::SRT_LOGF_DISABLE_THREADNAME |
                    srt_logging::SRT_LOGF_DISABLE_SEVERITY | srt_logging::SRT_LOGF_DISABLE_EOL);
    g_failureLines.clear();
    // guardedStep swallows the exception after reporting it, so the calls below simply go on.
    auto fail = [](const char* what) { srt::guardedStep("T:rate", [what] { throw std::runtime_error(what); }); };
    for (int i = 0; i < 10; ++i)
        fail("boom");
    // A different text has its own interval and is logged at once, without disturbing the count
    // kept for the first one.
    fail("other");
    // One microsecond short of the interval the failure is still held back. That makes 9 repeats
    // from the loop plus this one, the 10 named in the next report, which comes when the last
    // microsecond has passed.
    clock.advanceUs(srt::sync::countMicroseconds(srt::kStepFailureLogInterval) - 1);
    fail("boom");
    clock.advanceUs(1);
    fail("boom");
    fail("boom");
    const std::vector<std::string> want = {
        ": T:rate: UNEXPECTED EXCEPTION: std::runtime_error: boom",
        ": T:rate: UNEXPECTED EXCEPTION: std::runtime_error: other",
        ": T:rate: UNEXPECTED EXCEPTION: std::runtime_error: boom (10 more since the last report)",
    };
    EXPECT_EQ(g_failureLines, want);
    srt_logging::logConfig().reset();
}

} // namespace
