/* Name resolution for the proxies, on a pool of threads of their own.
 *
 * The system resolver blocks its thread for as long as the name's servers
 * take to answer, and a name under a domain whose servers never answer
 * takes many seconds. The proxies therefore resolve apart from libuv's
 * thread pool (which the rest of the process shares), and each owner
 * resolves through a lane of its own: a lane occupies at most a fixed
 * number of pool threads, counting requests it has given up on whose
 * thread is still inside the system resolver, and queues the rest. A flood
 * of slow names fills only its own lane; other lanes, and everything on
 * libuv's pool, go on at once.
 *
 * Threads: a lane is made, used and given up on the session loop thread of
 * its context; its destructor may run on any thread, and after it no
 * completion runs. Completions run on the session loop thread. The pool's
 * threads live as long as the process (a thread may still be inside the
 * system resolver when the process ends); they touch only the pool, the
 * lane's shared state and their own request, never an owner. */
#pragma once

#include <netdb.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "tavro-types.h"

namespace tavro_cxx_utility {

/* Threads the pool runs at most, for the whole process. */
constexpr unsigned kResolverThreads = 256;

class ResolverLane {
public:
    /* status: 0 or a libuv error (UV_EAI_*); result: the address list,
     * valid during the call only (the lane frees it). Destroyed on any
     * thread, so it holds nothing but values and weak references. */
    using Done = std::function<void(int status, const struct addrinfo *result)>;
    using Ticket = uint64_t;

    /* max_running: pool threads the lane may occupy at once. */
    ResolverLane(TavroContext *context, unsigned max_running);
    ~ResolverLane();
    ResolverLane(const ResolverLane &) = delete;
    ResolverLane &operator=(const ResolverLane &) = delete;

    /* Resolves name with hints (family, socket type and protocol are
     * read); done runs on the session loop unless the request is given up
     * first. Answers the request's ticket, never 0. */
    Ticket resolve(const std::string &name, const struct addrinfo &hints, Done done);
    /* Gives up on a request: its done never runs. A waiting request leaves
     * the lane at once; a running one keeps its thread until the system
     * resolver returns. Unknown or finished tickets are ignored. */
    void abandon(Ticket ticket);
    /* Requests occupying a pool thread, and requests waiting for one. */
    unsigned running() const;
    unsigned waiting() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tavro_cxx_utility
