/*
 * Collects the event texts and log lines a client test causes, so that the test can search them
 * afterwards. SetUp() installs the two capture functions and empties both lists. Client threads
 * may append while the test reads, so one lock guards the lists and the readers work on copies. A
 * test that overrides SetUp() or TearDown() has to call these as well.
 */
#include "capture_sink.h"

#include <mutex>
#include <thread>

#include "tavro-event-sink.h"
#include "test-time.h"

/* Keep what the first "run" creates (directories, log files) out of the
 * user's configuration directory. */
static const bool private_config_dir = [] {
    // Runs as the program loads, since GLib keeps the configuration directory it finds on first
    // use.
    char *dir = g_dir_make_tmp("tavro-client-test-XXXXXX", nullptr);
    g_setenv("XDG_CONFIG_HOME", dir, TRUE);
    g_free(dir);
    return true;
}();

/* Never destroyed: threads of a connection may still report while the
 * process exits. */
static std::mutex &capture_lock = *new std::mutex;
static std::vector<std::string> &captured_texts = *new std::vector<std::string>;
static std::vector<std::string> &captured_logs = *new std::vector<std::string>;

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    return tavro::test::wait_until(pred, timeout);
}

static int capture(TavroContext *, const char *text)
{
    std::lock_guard<std::mutex> guard(capture_lock);
    captured_texts.emplace_back(text);
    return 0;
}

static void capture_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
    std::lock_guard<std::mutex> guard(capture_lock);
    captured_logs.emplace_back(message);
}

void CaptureSinkTest::SetUp()
{
    tavro_set_event_callback(capture);
    g_log_set_default_handler(capture_log, nullptr);
    // Cleared after the capture functions are installed, so the lists start empty for each test.
    std::lock_guard<std::mutex> guard(capture_lock);
    captured_texts.clear();
    captured_logs.clear();
}

void CaptureSinkTest::TearDown()
{
    // Only the log handler is put back. The event callback stays, which is why the lists must
    // outlive the fixture.
    g_log_set_default_handler(g_log_default_handler, nullptr);
}

std::vector<std::string> CaptureSinkTest::texts()
{
    std::lock_guard<std::mutex> guard(capture_lock);
    return captured_texts;
}

std::vector<std::string> CaptureSinkTest::logs()
{
    std::lock_guard<std::mutex> guard(capture_lock);
    return captured_logs;
}

bool CaptureSinkTest::logged(const std::string &line)
{
    // Compares whole lines, whereas was_sent() accepts a fragment.
    for (const std::string &log : logs())
        if (log == line)
            return true;
    return false;
}

bool CaptureSinkTest::was_sent(const std::string &fragment)
{
    for (const std::string &text : texts())
        if (text.find(fragment) != std::string::npos)
            return true;
    return false;
}

std::string CaptureSinkTest::context_text(TavroContext *context)
{
    char buffer[TAVRO_CONTEXT_TEXT_SIZE];
    return tavro_context_to_string(context, buffer);
}

std::string CaptureSinkTest::with_context(std::string text, TavroContext *context)
{
    // Puts the context's printed form in place of the first "CTX" only. A text without it comes
    // back unchanged.
    size_t at = text.find("CTX");
    if (at != std::string::npos)
        text.replace(at, 3, context_text(context));
    return text;
}
