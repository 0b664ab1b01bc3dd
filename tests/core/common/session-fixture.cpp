#include "session-fixture.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavro::test {

using namespace std::chrono_literals;

void SessionTest::SetUp()
{
    LogCapture::install();
    LogCapture::clear();
    if (start_in_setup_)
        start();
}

void SessionTest::start(const std::function<void(TavroSession *)> &prepare)
{
    session_ = tavro_session_new();
    /* The test keeps its own reference; the loop thread owns the creating one. */
    g_object_ref(session_);
    std::string port = std::to_string(host_.port());
    g_object_set(session_, "host", "127.0.0.1", "port", port.c_str(), NULL);
    g_signal_connect(session_, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer data) {
                         static_cast<std::atomic<int> *>(data)->fetch_add(1);
                     }),
                     &disconnected_);
    if (prepare)
        prepare(session_);
    tavro_session_thread_start(session_);
    started_ = true;
    std::atomic<bool> running{false};
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(session_),
        [](gpointer data) { static_cast<std::atomic<bool> *>(data)->store(true); }, &running, nullptr);
    ASSERT_TRUE(wait_until([&] { return running.load(); }, 5000ms));
}

bool SessionTest::close_and_wait()
{
    tavro_session_close(session_);
    return wait_until([&] { return disconnected_.load() > 0; }, 10000ms);
}

void SessionTest::TearDown()
{
    if (session_) {
        if (started_ && !close_and_wait()) {
            /* Its threads would go on using this test's objects once they
             * are freed, and the process would hang or crash far from here:
             * end it now, with the session's log. */
            ADD_FAILURE() << "session did not end\n" << LogCapture::dump();
            fflush(stdout);
            fflush(stderr);
            std::_Exit(1);
        }
        g_object_unref(session_);
        session_ = nullptr;
    }
    host_.stop();
}

void SessionTest::on_loop(const std::function<void()> &f)
{
    run_on_loop(session_, f);
}

bool SessionTest::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    return test::wait_until(pred, timeout);
}

} // namespace tavro::test
