#include "proxy-fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tavro-context.h"
#include "tavro-mainloop.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "tavro-session.h"

extern char **environ;

namespace tavro::proxytest {

namespace {

void set_flag(TavroSession *, gpointer data)
{
    static_cast<std::atomic<bool> *>(data)->store(true);
}

} // namespace

void ProxyLoopTest::SetUp()
{
    context_ = tavro_new();
    session_ = tavro_session_new(); /* this reference goes with the loop thread */
    g_signal_connect(session_, "disconnected", G_CALLBACK(set_flag), &disconnected_);
    context_->end_lock.lock();
    context_->session = TAVRO_SESSION(g_object_ref(session_));
    context_->end_lock.unlock();
    tavro_session_thread_start(session_);
    std::atomic<bool> running{false};
    tavro_cxx_utility::post_in_loop(context_, [&running] { running = true; });
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
}

void ProxyLoopTest::TearDown()
{
    tavro_socks5_proxy_stop(context_);
    tavro_dns_proxy_detach(context_);
    tavro_session_close(session_);
    EXPECT_TRUE(wait_until([&] { return disconnected_.load(); })) << "session loop did not end";
    context_->end_lock.lock();
    TavroSession *session = context_->session;
    context_->session = nullptr;
    context_->end_lock.unlock();
    g_object_unref(session);
    tavro_context_registry_remove(context_);
}

void ProxyLoopTest::on_loop(const std::function<void()> &fn)
{
    tavro_cxx_utility::invoke_in_loop(context_, fn);
}

bool ProxyLoopTest::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int ProxyLoopTest::run_program(const std::vector<std::string> &argv, std::string *out, std::string *err)
{
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::string o, e;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (rc == 0 && open_fds > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = o;
    if (err)
        *err = e;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tavro::proxytest
