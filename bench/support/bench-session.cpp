/*
 * Runs a session on its own loop thread and lets the benchmark thread wait for it. Start and
 * disconnect are both seen by polling an atomic flag that a callback sets. start() has to come
 * before on_loop(), and get() returns null after close().
 */
#include "bench-session.h"

#include <chrono>
#include <string>
#include <thread>

namespace tavro::bench {
namespace {

void set_flag(gpointer d)
{
    static_cast<std::atomic<bool> *>(d)->store(true);
}

} // namespace

BenchSession::BenchSession(int port, const char *ca_pem)
{
    session_ = tavro_session_new();
    std::string text = std::to_string(port);
    if (ca_pem != nullptr)
        g_object_set(session_, "host", "127.0.0.1", "tls-port", text.c_str(), "ca-file", ca_pem, NULL);
    else
        g_object_set(session_, "host", "127.0.0.1", "port", text.c_str(), NULL);
    g_signal_connect(session_, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer d) { set_flag(d); }),
                     &disconnected_);
}

BenchSession::~BenchSession()
{
    close();
}

void BenchSession::start()
{
    g_object_ref(session_);
    tavro_session_thread_start(session_);
    started_ = true;
    // Lives on this stack frame, so the function must not return before the posted job has set it.
    std::atomic<bool> running{false};
    tavro_mainloop_post_job(tavro_session_get_mainloop(session_), set_flag, &running, nullptr);
    while (!running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BenchSession::on_loop(const std::function<void()> &job)
{
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(session_),
        [](gpointer d) { (*static_cast<const std::function<void()> *>(d))(); }, const_cast<std::function<void()> *>(&job),
        nullptr);
}

void BenchSession::close()
{
    // Makes a second call harmless, as when the destructor follows an explicit close().
    if (session_ == nullptr)
        return;
    if (started_) {
        tavro_session_close(session_);
        // After 5,000 sleeps of 1 ms the reference is dropped even without the signal.
        for (int i = 0; i < 5000 && !disconnected_; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_object_unref(session_);
    session_ = nullptr;
}

} // namespace tavro::bench
