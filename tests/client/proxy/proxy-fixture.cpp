/*
 * Runs a session loop for each proxy test and, on request, a python3 web server as a child
 * process. SetUp builds the loop context and borrows its context pointer, so context_ is good only
 * while loop_ lives. The two polling helpers end in the same shared wait, and HttpServer uses one
 * of them to learn when its child accepts connections.
 */
#include "proxy-fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "proxy-bridge.h"
#include "tavro-proxy-loop.h"
#include "test-time.h"

extern char **environ;

namespace tavro::proxytest {

void ProxyLoopTest::SetUp()
{
    loop_ = std::make_unique<LoopContext>();
    context_ = loop_->context();
    ASSERT_TRUE(loop_->running());
}

void ProxyLoopTest::TearDown()
{
    // Does nothing when a test has already reset loop_ to end the loop early.
    loop_.reset();
}

void ProxyLoopTest::on_loop(const std::function<void()> &fn)
{
    tavro_cxx_utility::invoke_in_loop(context_, fn);
}

bool ProxyLoopTest::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    return tavro::test::wait_until(pred, timeout);
}

bool poll_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    return tavro::test::wait_until(pred, timeout);
}

int ProxyLoopTest::run_program(const std::vector<std::string> &argv, std::string *out, std::string *err)
{
    return run_argv(argv, out, err);
}

HttpServer::~HttpServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool HttpServer::start(const std::string &dir, const std::string &host)
{
    struct sockaddr_storage address;
    if (!tavro_cxx_utility::parse_ip_address(host.c_str(), 0, &address))
        return false;
    int probe = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = address.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (probe < 0 || bind(probe, reinterpret_cast<struct sockaddr *>(&address), len) != 0) {
        if (probe >= 0)
            close(probe);
        return false;
    }
    // The bind asked for port 0, so the kernel chose a free one. Reading it back into address also
    // gives the readiness check below its target.
    getsockname(probe, reinterpret_cast<struct sockaddr *>(&address), &len);
    close(probe);
    port_ = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port
                                                : reinterpret_cast<struct sockaddr_in *>(&address)->sin_port);
    std::string port = std::to_string(port_);
    const char *argv[] = {"python3", "-m", "http.server", "--bind", host.c_str(), "--directory",
                          dir.c_str(), port.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // A pid_ of -1 keeps the destructor from signalling or waiting for a child that was not
        // started.
        pid_ = -1;
        return false;
    }
    // The spawn returns before python listens. Each try uses a new socket, until one connects or
    // ten seconds pass.
    return poll_until(
        [&] {
            int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool up = connect(fd, reinterpret_cast<struct sockaddr *>(&address), len) == 0;
            close(fd);
            return up;
        },
        std::chrono::seconds(10));
}

} // namespace tavro::proxytest
