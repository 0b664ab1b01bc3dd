/* The cloud printer's test mode (see tavro-cp-test-mode.h). */
#include "tavro-cp-test-mode.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "tavro-cloud-printer-msg.h"
#include "tavro-config-table.h"
#include "tavro-context-hooks.h"
#include "tavro-handoff.h"
#include "tavro-session.h"

namespace {

// Runs a thread for a context that sends test prints at an interval and, after a set number of
// finished jobs, posts a stop command for the connection. The start reads the settings, hangs a
// holder on the context and starts the thread, which sends nothing until the created flag is set.
// Other entry points reach the shared record through the context under one lock and do nothing
// when there is none. Deleting the holder, by an explicit stop or with the context, ends and joins
// the thread.
constexpr const char kKey[] = "tavro-cp-test-mode";
constexpr int kNotCreatedWaitSec = 5;
constexpr char kTestPrint[] = "{\"print\":1}";

struct TestMode {
    TavroContext *context; /* borrowed: the record goes with the context or before */
    CpTestModeConfig config;
    std::atomic<bool> created{false};
    std::atomic<int> started{0}, finished{0};
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false; /* lock */
    GThread *thread = nullptr; /* set before it may be joined */

    /* Waits seconds (the session timers' scale applies) or until stopped;
     * false once stopped. */
    bool pause(int seconds)
    {
        // The scale is applied before the cast to whole microseconds, so short scaled waits
        // survive: 5 seconds at a scale of 0.01 gives 50000 microseconds.
        const auto span = std::chrono::microseconds(
            static_cast<long long>(seconds * 1e6 * tavro_session_time_scale()));
        std::unique_lock<std::mutex> hold(lock);
        // The flag is tested under the lock before sleeping, so a stop made just before the wait
        // ends it at once instead of being missed.
        wake.wait_for(hold, span, [this] { return stopping; });
        return !stopping;
    }

    // The lock is released before the join because the thread needs it to come back from pause;
    // joining while holding it would hang both.
    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread != nullptr)
            g_thread_join(thread);
        thread = nullptr;
    }
};

/* What the context keeps: stops the thread when it goes. */
struct Holder {
    std::shared_ptr<TestMode> mode;
    ~Holder() { mode->stop(); }
};

std::mutex records_lock; /* every context's Holder data */

// Hands out a share of the record, so a caller can go on using it after another thread has taken
// the holder off the context.
std::shared_ptr<TestMode> record(TavroContext *context)
{
    if (!TAVRO_IS_CONTEXT(context))
        return nullptr;
    std::lock_guard<std::mutex> hold(records_lock);
    auto *h = static_cast<Holder *>(g_object_get_data(G_OBJECT(context), kKey));
    return h != nullptr ? h->mode : nullptr;
}

/* An integer of the group when present and a number. */
void read_int(GKeyFile *file, const char *key, int *value)
{
    GError *error = NULL;
    int v = g_key_file_get_integer(file, "cloudprinter", key, &error);
    // A missing key or a text that is no number leaves the caller's default in place, for example
    // 100 for an absent "rand_time_max_sec".
    if (error != NULL) {
        g_clear_error(&error);
        return;
    }
    *value = v;
    g_info("[Test mode][cp_get_test_mode_from_config] %s: %d", key, v);
}

/* Seconds before the next test print; at least one, so that a missing or
 * zero interval never turns into a stream of prints. */
int next_interval(const CpTestModeConfig &c, std::mt19937 &random)
{
    int seconds = c.interval_time_sec;
    if (c.rand_mode != 0) {
        // Negative minimums become 0 and a maximum below the minimum is raised to it, so the
        // modulus below is at least 1. With 5 and 3 the result is 5; with 1 and 100 the remainder
        // 0 to 99 gives 1 to 100.
        int low = MAX(c.rand_time_min_sec, 0), high = MAX(c.rand_time_max_sec, low);
        seconds = low + static_cast<int>(random() % static_cast<unsigned>(high - low + 1));
    }
    return MAX(seconds, 1);
}

gpointer test_thread(gpointer data)
{
    /* The thread's own reference to the record. */
    std::unique_ptr<std::shared_ptr<TestMode>> own(static_cast<std::shared_ptr<TestMode> *>(data));
    const std::shared_ptr<TestMode> &mode = *own;
    std::mt19937 random(static_cast<unsigned>(g_get_real_time()));
    for (;;) {
        // The thread holds no reference on the context, so it checks the context anew before each
        // round.
        if (!tavro_context_valid(mode->context)) {
            g_info("[Test mode] context is invalid , end thread");
            return NULL;
        }
        int wait;
        if (mode->created.load()) {
            // The length leaves out the terminating zero: 11 bytes for this text.
            tavro_cloud_printer_data_msg_warpLv1(mode->context, 2, 122, kTestPrint, sizeof kTestPrint - 1);
            g_info("[Test mode] Send_Print_Job_Test %s", kTestPrint);
            mode->started++;
            wait = next_interval(mode->config, random);
        } else {
            g_info("[Test mode] dont RecvCreatedMsg");
            wait = kNotCreatedWaitSec;
        }
        if (!mode->pause(wait))
            return NULL;
    }
}

gboolean issue_stop(gpointer data)
{
    g_free(tavro_hook_js_api_call(static_cast<const char *>(data)));
    return G_SOURCE_REMOVE;
}

} // namespace

CpTestModeConfig cp_get_test_mode_from_config(TavroContext *)
{
    CpTestModeConfig c;
    g_autofree char *path = tavro_config_table_settings_path();
    GKeyFile *file = g_key_file_new();
    if (g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, NULL))
        read_int(file, "test_mode", &c.test_mode);
    // This also covers a file that could not be loaded, as test_mode then keeps its default 0.
    if (c.test_mode == 0) {
        g_info("[Test mode] cloud print run in normal mode");
    } else {
        read_int(file, "interval_time_sec", &c.interval_time_sec);
        read_int(file, "times_to_reconnect", &c.times_to_reconnect);
        read_int(file, "rand_mode", &c.rand_mode);
        if (c.rand_mode != 0) {
            read_int(file, "rand_time_min_sec", &c.rand_time_min_sec);
            read_int(file, "rand_time_max_sec", &c.rand_time_max_sec);
        }
    }
    g_key_file_free(file);
    return c;
}

void cp_test_mode_start(TavroContext *context)
{
    if (!TAVRO_IS_CONTEXT(context) || record(context) != nullptr)
        return;
    CpTestModeConfig config = cp_get_test_mode_from_config(context);
    if (config.test_mode == 0)
        return;
    auto mode = std::make_shared<TestMode>();
    mode->context = context;
    mode->config = config;
    {
        std::lock_guard<std::mutex> hold(records_lock);
        // The check at the top let go of the lock again, so two starts can both get this far; the
        // second one finds the holder here and leaves.
        if (g_object_get_data(G_OBJECT(context), kKey) != nullptr)
            return;
        g_object_set_data_full(G_OBJECT(context), kKey, new Holder{mode},
                               [](gpointer p) { delete static_cast<Holder *>(p); });
    }
    /* Started before the record can be stopped: the start holds its lock. */
    std::lock_guard<std::mutex> hold(mode->lock);
    GError *error = NULL;
    // The thread function takes one pointer, so the share travels in a heap object. The thread
    // deletes it when it ends; if no thread starts, it is deleted below.
    auto *own = new std::shared_ptr<TestMode>(mode);
    mode->thread = g_thread_try_new("wait_for_created_msg_thread", test_thread, own, &error);
    if (mode->thread == nullptr) {
        g_warning("[tavro_cloud_printer_search] g_thread_try_new failed, errCode=%d, errMsg=%s", error->code,
                  error->message);
        g_clear_error(&error);
        delete own;
    }
}

void cp_test_mode_printer_created(TavroContext *context)
{
    g_info("[Test mode] Printer_Created");
    if (std::shared_ptr<TestMode> mode = record(context)) {
        mode->created.store(true);
        mode->wake.notify_all();
    }
}

void cp_test_mode_job_finished(TavroContext *context)
{
    std::shared_ptr<TestMode> mode = record(context);
    if (mode == nullptr)
        return;
    // The atomic increment gives each caller its own number, so one call alone meets the target.
    // With times_to_reconnect 3 the third job posts the stop and a fourth does not post it again.
    const int finished = ++mode->finished;
    g_info("[Test mode] test print started job num %d, finished num %d", mode->started.load(), finished);
    if (mode->config.times_to_reconnect <= 0 || finished != mode->config.times_to_reconnect)
        return;
    g_info("[Test mode] finished num equal times_to_reconnect, ready to stop connect");
    char address[TAVRO_CONTEXT_TEXT_SIZE];
    char *command = g_strdup_printf("{\"context\":\"%s\",\"id\":\"1\",\"name\":\"stop\",\"type\":100}",
                                    tavro_context_to_string(context, address));
    tavro_handoff_idle(NULL, G_PRIORITY_DEFAULT, issue_stop, command, g_free);
}

void cp_test_mode_stop(TavroContext *context)
{
    if (!TAVRO_IS_CONTEXT(context))
        return;
    Holder *h;
    {
        std::lock_guard<std::mutex> hold(records_lock);
        // Stealing takes the holder off without running its destroy function. The join can then
        // happen after the lock is released, and other callers already find no record.
        h = static_cast<Holder *>(g_object_steal_data(G_OBJECT(context), kKey));
    }
    delete h; /* stops and joins outside the records' lock */
}

int cp_test_mode_jobs(TavroContext *context, bool finished)
{
    std::shared_ptr<TestMode> mode = record(context);
    return mode == nullptr ? 0 : finished ? mode->finished.load() : mode->started.load();
}
