/*
 * Runs a session against the loopback host, opens recording channels on its loop thread and lets
 * the test thread check what arrived and what was logged. A handled message goes through
 * record_handler into the Record kept for its channel pointer, where tests copy it out or wait for
 * a count. Log lines take a separate path, from the GLib writer into one process-wide list with
 * its own mutex. SetUp has to finish before a channel is opened, since it proves that the loop
 * takes posted jobs. TearDown closes the session, drops the channel references and stops the host
 * last.
 */
#include "channel-fixture.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <thread>
#include "test-time.h"

namespace tavro::test {

namespace {

/* Never destroyed: a channel that a test left to close may still log from
 * its worker while the test program exits. */
std::mutex &g_log_mu = *new std::mutex;
std::vector<std::string> &g_log_lines = *new std::vector<std::string>;

// Keeps only the MESSAGE field of a structured log entry. It can be called on whichever thread
// logs, so the text is copied first and the lock is held just for the append.
GLogWriterOutput capture_writer(GLogLevelFlags, const GLogField *fields, gsize n, gpointer)
{
    for (gsize i = 0; i < n; i++)
        if (g_str_equal(fields[i].key, "MESSAGE")) {
            // GLib marks a NUL-terminated value with a negative length; otherwise the length
            // counts bytes and a terminator may be absent.
            std::string text = fields[i].length < 0
                                   ? std::string(static_cast<const char *>(fields[i].value))
                                   : std::string(static_cast<const char *>(fields[i].value),
                                                 static_cast<size_t>(fields[i].length));
            std::lock_guard<std::mutex> lock(g_log_mu);
            g_log_lines.push_back(std::move(text));
        }
    return G_LOG_WRITER_HANDLED;
}

/* ---- the recording channel type ---- */

struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Handled> handled;
};

std::mutex g_records_mu;
// Keyed by bare address without holding a reference. The shared_ptr lets a thread go on using a
// Record after forget_records has erased its entry.
std::map<TavroChannel *, std::shared_ptr<Record>> g_records;

// Creates the Record on first use, so a test may start waiting before the first message arrives
// and still share the handler's Record.
std::shared_ptr<Record> record_of(TavroChannel *channel)
{
    std::lock_guard<std::mutex> lock(g_records_mu);
    auto &r = g_records[channel];
    if (!r)
        r = std::make_shared<Record>();
    return r;
}

/* A new channel may reuse the address of one of an earlier test. */
void forget_records(TavroChannel *channel)
{
    std::lock_guard<std::mutex> lock(g_records_mu);
    g_records.erase(channel);
}

void record_handler(TavroChannel *channel, TavroMsgIn *in)
{
    char name[32] = "";
    // Linux needs room for 16 bytes here; if the call fails, the name stays empty.
    pthread_getname_np(pthread_self(), name, sizeof name);
    int len = 0;
    uint8_t *raw = tavro_msg_in_raw(in, &len);
    Handled h{tavro_msg_in_type(in), Bytes(raw, raw + len), name};
    // record_of has released the map's mutex by the time r->mu is taken, so the two locks are
    // never nested.
    auto r = record_of(channel);
    {
        std::lock_guard<std::mutex> lock(r->mu);
        r->handled.push_back(std::move(h));
    }
    r->cv.notify_all();
}

typedef struct {
    TavroChannel parent;
} TestChannel;
typedef struct {
    TavroChannelClass parent_class;
} TestChannelClass;

G_DEFINE_TYPE(TestChannel, tavro_test_channel, TAVRO_TYPE_CHANNEL)

void test_channel_reset_caps(TavroChannel *channel)
{
    tavro_caps_set(tavro_channel_get_caps(channel), 5, "TAVRO_TEST_CAP_FIVE");
}

void tavro_test_channel_init(TestChannel *self)
{
    test_channel_reset_caps(TAVRO_CHANNEL(self));
}

void tavro_test_channel_class_init(TestChannelClass *klass)
{
    // Indexed by message type, so 102 entries are needed to make 101 a valid index.
    TavroMsgHandler handlers[102] = {};
    handlers[5] = record_handler;
    handlers[101] = record_handler;
    tavro_channel_register_handlers(TAVRO_CHANNEL_CLASS(klass), handlers, G_N_ELEMENTS(handlers));
    TAVRO_CHANNEL_CLASS(klass)->channel_reset_capabilities = test_channel_reset_caps;
}

void on_disconnected(TavroSession *, gpointer data)
{
    static_cast<std::atomic<bool> *>(data)->store(true);
}

} // namespace

// The type function that G_DEFINE_TYPE generates sits in the unnamed namespace and can't be
// reached from other sources, so this one forwards to it.
GType test_channel_get_type()
{
    return tavro_test_channel_get_type();
}

void LogCapture::install()
{
    static std::once_flag once;
    // GLib allows the writer to be set only once per process, while SetUp runs for every test.
    std::call_once(once, [] { g_log_set_writer_func(capture_writer, nullptr, nullptr); });
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log_lines.clear();
}

bool LogCapture::contains(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const auto &l : g_log_lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

size_t LogCapture::count(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    size_t n = 0;
    for (const auto &l : g_log_lines)
        n += l.find(text) != std::string::npos;
    return n;
}

std::string LogCapture::dump()
{
    std::lock_guard<std::mutex> lock(g_log_mu);
    std::string all;
    for (const auto &l : g_log_lines)
        all += l + "\n";
    return all;
}

// Returns a copy made under the lock, so the caller can walk it while the worker goes on
// appending.
std::vector<Handled> test_channel_handled(TavroChannel *channel)
{
    auto r = record_of(channel);
    std::lock_guard<std::mutex> lock(r->mu);
    return r->handled;
}

bool test_channel_wait_handled(TavroChannel *channel, size_t count, std::chrono::milliseconds timeout)
{
    auto r = record_of(channel);
    std::unique_lock<std::mutex> lock(r->mu);
    return r->cv.wait_for(lock, timeout, [&] { return r->handled.size() >= count; });
}

void ChannelTest::SetUp()
{
    LogCapture::install();
    LogCapture::clear();
    session_ = tavro_session_new();
    std::string port = std::to_string(host_.port());
    g_object_set(session_, "host", "127.0.0.1", "port", port.c_str(), NULL);
    // Connected before the thread starts, so that an early disconnect can't be missed.
    g_signal_connect(session_, "disconnected", G_CALLBACK(on_disconnected), &disconnected_);
    tavro_session_thread_start(session_);
    /* Calls made before the loop thread runs would execute inline on this
     * thread; wait until a posted job has run on the loop thread. */
    std::atomic<bool> running{false};
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(session_),
        [](gpointer data) { static_cast<std::atomic<bool> *>(data)->store(true); }, &running, nullptr);
    ASSERT_TRUE(wait_until([&] { return running.load(); }, 5000ms));
}

void ChannelTest::TearDown()
{
    /* The session thread holds the last reference of the session. */
    TavroSession *session = session_;
    // Keeps the pointer valid past the close, until the wait below is over.
    g_object_ref(session);
    tavro_session_close(session);
    for (TavroChannel *ch : channels_)
        g_object_unref(ch);
    channels_.clear();
    EXPECT_TRUE(wait_until([&] { return disconnected_.load(); }, 5000ms)) << "session did not end";
    g_object_unref(session);
    host_.stop();
}

void run_on_loop(TavroSession *session, const std::function<void()> &f)
{
    // Passing the address of f is enough because the call returns only after the job has run.
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(session), [](gpointer data) { (*static_cast<const std::function<void()> *>(data))(); },
        const_cast<std::function<void()> *>(&f), nullptr);
}

void ChannelTest::on_loop(const std::function<void()> &f)
{
    run_on_loop(session_, f);
}

bool ChannelTest::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    // The qualifier is needed: an unqualified call would find this member again and recurse.
    return test::wait_until(pred, timeout);
}

TavroChannel *ChannelTest::open(int type, int id)
{
    TavroChannel *channel = nullptr;
    on_loop([&] {
        channel = TAVRO_CHANNEL(g_object_new(test_channel_get_type(), "tavro-session", session_, "channel-type", type,
                                             "channel-id", id, NULL));
        g_object_ref(channel); /* the fixture's own reference */
        // Has to come before the connect, or the first new messages could be erased along with the
        // old ones.
        forget_records(channel);
        tavro_channel_connect(channel);
    });
    channels_.push_back(channel);
    return channel;
}

// Returns null if either side is late. Each wait has its own 5 s, so a failing call can take about
// 10 s.
std::shared_ptr<testhost::Channel> ChannelTest::linked(TavroChannel *channel, int type, int id)
{
    auto hc = host_.wait_linked(static_cast<uint8_t>(type), static_cast<uint8_t>(id), 5000ms);
    if (!hc)
        return nullptr;
    if (!wait_until([&] { return tavro_channel_is_ready(channel) != FALSE; }, 5000ms))
        return nullptr;
    return hc;
}

} // namespace tavro::test
