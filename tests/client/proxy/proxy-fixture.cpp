#include "proxy-fixture.h"

#include <fstream>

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

int run_argv(const std::vector<std::string> &argv, std::string *out, std::string *err)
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

int rerun_isolated(const std::string &filter, const std::string &prepare, bool network, const std::string &env,
                   std::string *out)
{
    std::string script = (network ? "ip link set lo up || exit 77; " : "") + prepare +
                         " || exit 77; unset GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX; " + env + " exec /proc/" +
                         std::to_string(getpid()) + "/exe --gtest_filter=" + filter;
    std::string err;
    int rc = run_argv({"unshare", network ? "-mn" : "-m", "sh", "-c", script}, out, &err);
    if (rc == 77 || (rc != 0 && err.find("unshare") != std::string::npos)) {
        *out = err;
        return -1;
    }
    out->append(err);
    /* A run that passed nothing (a filter that matched no test, or tests
     * that skipped themselves) has not shown anything. */
    bool passed = rc == 0 && out->find("[  PASSED  ]") != std::string::npos &&
                  out->find("[  PASSED  ] 0 tests") == std::string::npos &&
                  out->find("[  SKIPPED ]") == std::string::npos;
    return passed ? 1 : 0;
}

int rerun_in_far_network(const std::string &filter, const std::string &prepare, const std::string &env,
                         std::string *out)
{
    std::string hosts = "/tmp/tavro-far-hosts-" + std::to_string(getpid());
    std::ofstream(hosts) << "127.0.0.1 localhost\n" << kFarAddress << " " << kFarName << "\n";
    std::string setup = "ip link add tfar0 type veth peer name tfar1 && ip addr add " + std::string(kFarAddress) +
                        "/24 dev tfar0 && ip link set tfar0 up && ip link set tfar1 up && mount --bind " + hosts +
                        " /etc/hosts";
    if (!prepare.empty())
        setup += " && " + prepare;
    int rc = rerun_isolated(filter, setup, true, std::string(kFarNetworkEnv) + "=1 " + env, out);
    unlink(hosts.c_str());
    return rc;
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
        pid_ = -1;
        return false;
    }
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
