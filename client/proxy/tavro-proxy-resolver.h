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

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-types.h"

namespace tavro_cxx_utility {

/* Threads the pool runs at most, for the whole process. */
constexpr unsigned kResolverThreads = 256;

/* The threads the lanes run their requests on: made on demand up to a
 * limit, parked when idle. Work is never kept waiting while a thread is
 * free or may still be made: every submission that finds a parked thread
 * claims it (a wake-up asked for is counted until the thread takes it),
 * so two submissions before a woken thread runs wake two threads, or make
 * one, and the second never waits behind the first.
 *
 * Threads: submit from any thread; work runs on the pool's threads. The
 * process's pool is never destroyed (a thread may be inside the system
 * resolver when the process ends); a pool of one's own (tests) joins its
 * threads when it goes, after their work returned. */
class ResolverPool {
public:
    using Work = std::function<void()>;

    static ResolverPool &process();

    explicit ResolverPool(unsigned max_threads);
    ~ResolverPool();
    ResolverPool(const ResolverPool &) = delete;
    ResolverPool &operator=(const ResolverPool &) = delete;

    /* False when no thread could be made and none runs (work not taken). */
    bool submit(Work work);

#ifdef TAVRO_TEST_HOOKS
    /* Runs on a thread woken from its park, before it looks at the queue. */
    void set_wake_hook(std::function<void()> hook);
    /* Returns once n parked threads are not claimed by any submission. */
    void wait_parked(unsigned n);
#endif

private:
    void work_loop();

    const unsigned max_threads_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Work> queue_;          /* lock_ */
    std::vector<std::thread> threads_; /* lock_ */
    unsigned parked_ = 0;             /* lock_: threads waiting for work */
    unsigned wakes_ = 0;              /* lock_: wake-ups asked for, not yet taken */
    bool stopping_ = false;           /* lock_ */
#ifdef TAVRO_TEST_HOOKS
    std::condition_variable parked_changed_;
    std::function<void()> wake_hook_; /* lock_ */
#endif
};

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
