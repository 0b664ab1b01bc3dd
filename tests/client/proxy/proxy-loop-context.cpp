/*
 * Starts a session loop on its own thread and takes it down again. The constructor gives the
 * context its own session reference and posts a first job, whose run proves that the loop is
 * turning. The destructor works in the reverse direction: proxies first, then the session, then
 * the context's reference.
 */
#include "proxy-loop-context.h"

#include <condition_variable>
#include <mutex>

#include "tavro-context.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-session.h"

namespace tavro::proxytest {

namespace {

struct Flag {
    std::mutex lock;
    std::condition_variable cond;
    bool set = false;

    void raise()
    {
        std::lock_guard<std::mutex> guard(lock);
        set = true;
        cond.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        // False after ten seconds without a raise; a raise that came before the wait still counts,
        // because set stays true.
        return cond.wait_for(guard, std::chrono::seconds(10), [this] { return set; });
    }
};

} // namespace

LoopContext::LoopContext()
{
    context_ = tavro_new();
    session_ = tavro_session_new(); /* this reference goes with the loop thread */
    context_->end_lock.lock();
    context_->session = TAVRO_SESSION(g_object_ref(session_));
    context_->end_lock.unlock();
    tavro_session_thread_start(session_);
    Flag started;
    tavro_cxx_utility::post_in_loop(context_, [&started] { started.raise(); });
    running_ = started.wait();
}

LoopContext::~LoopContext()
{
    tavro_adb_proxy_server_set_enabled(context_, 0);
    tavro_socks5_proxy_stop(context_);
    tavro_dns_proxy_detach(context_);
    tavro_net_proxy_daemon_detach(context_);
    tavro_net_reverse_proxy_detach(context_);
    Flag ended;
    // Connected before the close, so that the signal cannot be missed.
    gulong handler = g_signal_connect(session_, "disconnected",
                                      G_CALLBACK(+[](TavroSession *, gpointer data) { static_cast<Flag *>(data)->raise(); }),
                                      &ended);
    g_object_ref(session_); /* kept until the signal is disconnected below */
    tavro_session_close(session_);
    ended.wait();
    g_signal_handler_disconnect(session_, handler);
    g_object_unref(session_);
    context_->end_lock.lock();
    // Taken out under end_lock, but released only after the unlock.
    TavroSession *session = context_->session;
    context_->session = nullptr;
    context_->end_lock.unlock();
    g_object_unref(session);
    tavro_context_registry_remove(context_);
}

} // namespace tavro::proxytest
