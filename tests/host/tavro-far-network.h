/* Running tests again in a private network with a far end, for the tests
 * of every road that takes a peer somewhere: those roads take no peer to
 * this machine's loopback, so the peers they reach listen on an address of
 * a private network instead (a veth pair in a network namespace of the
 * test's own), which a name also resolves to there.
 *
 * Threads: the functions run programs and wait for them; any thread. */
#pragma once

#include <string>
#include <vector>

namespace tavro::testnet {

/* The far end: an address of the private network, and its name there. */
constexpr const char *kFarAddress = "10.213.0.1";
constexpr const char *kFarName = "far-end.test";
/* Set in the environment of the tests run inside. */
constexpr const char *kFarNetworkEnv = "TAVRO_TEST_FAR_NETWORK";

/* Inside that private network (the environment says so). */
bool in_far_network();

/* Runs a program (argv, no shell); returns its exit status and output. */
int run_argv(const std::vector<std::string> &argv, std::string *out, std::string *err = nullptr);

/* Runs the tests matching filter again in a new process of this program
 * with private mounts (and, with network, a private network whose loopback
 * is up), after the shell commands of prepare and with env ("NAME=value")
 * set. Answers 1 when they all passed, 0 when they did not (out holds the
 * run's output), -1 when no private namespace can be made here (out says
 * why). */
int rerun_isolated(const std::string &filter, const std::string &prepare, bool network, const std::string &env,
                   std::string *out);

/* rerun_isolated in a private network that has the far end: one end of a
 * veth pair with kFarAddress, and an /etc/hosts that names it kFarName (and
 * localhost 127.0.0.1, as usual); prepare runs after that set-up, and
 * kFarNetworkEnv says the tests are inside. */
int rerun_in_far_network(const std::string &filter, const std::string &prepare, const std::string &env,
                         std::string *out);

/* Moves this process (single-threaded still, as root) into a private
 * network whose loopback is up and whose veth pair holds kFarAddress, for
 * a benchmark whose peers must not sit on this machine's loopback. False
 * when no private network can be made here (the process stays where it
 * was). */
bool enter_far_network();

} // namespace tavro::testnet
