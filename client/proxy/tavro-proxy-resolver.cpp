/* The proxies' resolver pool and its lanes. */
#include "tavro-proxy-resolver.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <glib.h>
#include <uv.h>

#include "tavro-context.h"
#include "tavro-proxy-loop.h"

namespace tavro_cxx_utility {

namespace {

struct Job {
    ResolverLane::Ticket ticket = 0;
    std::string name;
    struct addrinfo hints {};
    ResolverLane::Done done;
    std::shared_ptr<ResolverLane::State> lane;
    std::atomic<bool> abandoned{false};
};
using JobPtr = std::shared_ptr<Job>;

/* The result list, freed wherever its last holder lets go of it (on the
 * loop, or with a loop job that never ran). */
struct Result {
    struct addrinfo *list = nullptr;
    ~Result()
    {
        if (list != nullptr)
            freeaddrinfo(list);
    }
};

int uv_status(int rc)
{
    switch (rc) {
    case 0:
        return 0;
    case EAI_ADDRFAMILY:
        return UV_EAI_ADDRFAMILY;
    case EAI_AGAIN:
        return UV_EAI_AGAIN;
    case EAI_BADFLAGS:
        return UV_EAI_BADFLAGS;
    case EAI_FAMILY:
        return UV_EAI_FAMILY;
    case EAI_MEMORY:
        return UV_EAI_MEMORY;
    case EAI_NODATA:
        return UV_EAI_NODATA;
    case EAI_NONAME:
        return UV_EAI_NONAME;
    case EAI_SERVICE:
        return UV_EAI_SERVICE;
    case EAI_SOCKTYPE:
        return UV_EAI_SOCKTYPE;
    case EAI_SYSTEM:
        return errno != 0 ? -errno : UV_EAI_FAIL;
    default:
        return UV_EAI_FAIL;
    }
}

void run_job(const JobPtr &job);

} // namespace

ResolverPool &ResolverPool::process()
{
    /* Never destroyed: a thread may be inside the system resolver when
     * the process ends. */
    static ResolverPool *pool = new ResolverPool(kResolverThreads);
    return *pool;
}

ResolverPool::ResolverPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}

ResolverPool::~ResolverPool()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread &t : threads_)
        t.join();
}

bool ResolverPool::submit(Work work)
{
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back(std::move(work));
    /* A parked thread no earlier submission has woken takes it; else a new
     * thread, up to the limit; else it waits for the next thread that
     * finishes its work. */
    if (parked_ > wakes_) {
        wakes_++;
        ready_.notify_one();
        return true;
    }
    if (threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work_loop(); });
        } catch (const std::system_error &e) {
            g_warning("[proxy_resolver]cannot start a resolver thread: %s", e.what());
            if (threads_.empty()) {
                queue_.pop_back();
                return false;
            }
        }
    }
    return true;
}

void ResolverPool::work_loop()
{
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (!queue_.empty()) {
            Work work = std::move(queue_.front());
            queue_.pop_front();
            guard.unlock();
            work();
            work = nullptr;
            guard.lock();
            continue;
        }
        if (stopping_)
            return;
        parked_++;
#ifdef TAVRO_TEST_HOOKS
        parked_changed_.notify_all();
#endif
        ready_.wait(guard, [this] { return wakes_ > 0 || stopping_; });
        parked_--;
        if (wakes_ > 0)
            wakes_--;
#ifdef TAVRO_TEST_HOOKS
        if (wake_hook_) {
            std::function<void()> hook = wake_hook_;
            guard.unlock();
            hook();
            guard.lock();
        }
#endif
    }
}

#ifdef TAVRO_TEST_HOOKS
void ResolverPool::set_wake_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(lock_);
    wake_hook_ = std::move(hook);
}

void ResolverPool::wait_parked(unsigned n)
{
    std::unique_lock<std::mutex> guard(lock_);
    parked_changed_.wait(guard, [&] { return parked_ - wakes_ >= n; });
}
#endif

struct ResolverLane::State {
    TavroContext *context = nullptr;
    unsigned max_running = 1;
    mutable std::mutex lock;
    bool closed = false;
    unsigned running = 0;
    Ticket next_ticket = 1;
    std::deque<JobPtr> waiting;
    std::map<Ticket, JobPtr> live;
};

namespace {

/* Pool thread: resolve, hand the result to the loop, start the lane's next
 * waiting request. */
void run_job(const JobPtr &job)
{
    auto result = std::make_shared<Result>();
    int status = UV_ECANCELED;
    if (!job->abandoned.load()) {
        errno = 0;
        status = uv_status(getaddrinfo(job->name.c_str(), nullptr, &job->hints, &result->list));
    }
    ResolverLane::State &lane = *job->lane;
    JobPtr next;
    {
        std::lock_guard<std::mutex> guard(lane.lock);
        lane.running--;
        if (!lane.waiting.empty() && !lane.closed) {
            next = std::move(lane.waiting.front());
            lane.waiting.pop_front();
            lane.running++;
        }
        /* The lane lock keeps the context alive: closing the lane takes it
         * before its owner lets the context go (and an owner that outlives
         * its context finds it gone from the registry). The request stays live
         * until its completion has run, so giving it up meanwhile still
         * keeps done from running. */
        if (lane.closed || job->abandoned.load() || !tavro_context_valid(lane.context))
            lane.live.erase(job->ticket);
        else
            post_in_loop(lane.context, [job, result, status] {
                {
                    std::lock_guard<std::mutex> hold(job->lane->lock);
                    job->lane->live.erase(job->ticket);
                }
                if (!job->abandoned.exchange(true))
                    job->done(status, result->list);
            });
    }
    if (next && !ResolverPool::process().submit([next] { run_job(next); }))
        run_job(next);
}

} // namespace

ResolverLane::ResolverLane(TavroContext *context, unsigned max_running) : state_(std::make_shared<State>())
{
    state_->context = context;
    state_->max_running = std::max(1u, max_running);
}

ResolverLane::~ResolverLane()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closed = true;
    for (auto &entry : state_->live)
        entry.second->abandoned = true;
    state_->waiting.clear();
    state_->live.clear();
}

ResolverLane::Ticket ResolverLane::resolve(const std::string &name, const struct addrinfo &hints, Done done)
{
    auto job = std::make_shared<Job>();
    job->name = name;
    job->hints.ai_family = hints.ai_family;
    job->hints.ai_socktype = hints.ai_socktype;
    job->hints.ai_protocol = hints.ai_protocol;
    job->done = std::move(done);
    job->lane = state_;
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        job->ticket = state_->next_ticket++;
        state_->live[job->ticket] = job;
        if (state_->running < state_->max_running) {
            state_->running++;
            start = true;
        } else {
            state_->waiting.push_back(job);
        }
    }
    /* Without any pool thread the request fails at once, on the loop. */
    if (start && !ResolverPool::process().submit([job] { run_job(job); })) {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->running--;
        post_in_loop(state_->context, [job] {
            {
                std::lock_guard<std::mutex> hold(job->lane->lock);
                job->lane->live.erase(job->ticket);
            }
            if (!job->abandoned.exchange(true))
                job->done(UV_EAI_MEMORY, nullptr);
        });
    }
    return job->ticket;
}

void ResolverLane::abandon(Ticket ticket)
{
    std::lock_guard<std::mutex> guard(state_->lock);
    auto it = state_->live.find(ticket);
    if (it == state_->live.end())
        return;
    JobPtr job = it->second;
    job->abandoned = true;
    auto waiting = std::find(state_->waiting.begin(), state_->waiting.end(), job);
    if (waiting != state_->waiting.end()) {
        state_->waiting.erase(waiting);
        state_->live.erase(it);
    }
}

unsigned ResolverLane::running() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->running;
}

unsigned ResolverLane::waiting() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return static_cast<unsigned>(state_->waiting.size());
}

} // namespace tavro_cxx_utility
