/*
 * Runs tests in fresh namespaces, either by starting this executable again under unshare or by
 * moving the calling thread into a new network namespace. rerun_in_far_network prepares a hosts
 * file and a setup script, rerun_isolated builds the shell command and judges its output, and
 * run_argv starts the process and collects what it prints. An environment variable tells the
 * second run that it is already inside.
 */
#include "tavro-far-network.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char **environ;

namespace tavro::testnet {

bool in_far_network()
{
    return getenv(kFarNetworkEnv) != nullptr;
}

int run_argv(const std::vector<std::string> &argv, std::string *out, std::string *err)
{
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the copies dup2 makes at 1 and 2 do not
    // carry the flag.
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
    // While the parent held a write end, read would not report end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::string o, e;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    // Both pipes are polled together, as a child that fills one while the parent waits on the
    // other would block.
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

// Returns 1 if the tests passed, 0 if they did not, and -1 with the error text in *out if the
// isolation or the preparation failed.
int rerun_isolated(const std::string &filter, const std::string &prepare, bool network, const std::string &env,
                   std::string *out)
{
    // The path uses this process's pid, as /proc/self would name the shell. Status 77 marks failed
    // preparation, and prepare must not be empty because || follows it. The shard variables are
    // unset so that sharding cannot drop the filtered tests.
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
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the child mounts it.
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

bool enter_far_network()
{
    // unshare moves just the calling thread, so call this before starting others; the ip commands
    // reach the new namespace because child processes inherit it. If they fail, the thread stays
    // in it.
    if (getuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return false;
    std::string out;
    return run_argv({"sh", "-c",
                     std::string("ip link set lo up && ip link add tfar0 type veth peer name tfar1 && ip addr add ") +
                         kFarAddress + "/24 dev tfar0 && ip link set tfar0 up && ip link set tfar1 up"},
                    &out) == 0;
}

} // namespace tavro::testnet
