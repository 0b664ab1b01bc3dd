/* A queue between threads: any thread pushes at either end, a consumer
 * blocks until an entry comes. Plain std::mutex and std::condition_variable,
 * so that tools that watch threads (ThreadSanitizer) see every hand-over.
 * The owner frees entries still queued when it releases the queue. */
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tavro {

template <typename T> class WorkQueue {
public:
    void push_back(T entry)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            entries_.push_back(std::move(entry));
        }
        cv_.notify_one();
    }

    void push_front(T entry)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            entries_.push_front(std::move(entry));
        }
        cv_.notify_one();
    }

    /* Waits for the next entry. */
    T pop()
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !entries_.empty(); });
        T entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

    std::optional<T> try_pop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (entries_.empty())
            return std::nullopt;
        T entry = std::move(entries_.front());
        entries_.pop_front();
        return entry;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> entries_;
};

} // namespace tavro
