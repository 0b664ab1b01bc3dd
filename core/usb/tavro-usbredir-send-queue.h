/* The usbredir channel's send queue with its byte-rate limit: entries wait
 * here until the bytes written and the bytes read in the current window
 * both stay within the limit; every 50 ms tick lowers both counts by a
 * twentieth of the limit. The clock is the caller's: it calls tick() from
 * its 50 ms timer (tests call it directly).
 *
 * Threads: none of its own; the owner serialises every call (the usbredir
 * channel holds its queue lock around them). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>

template <typename Msg> class UsbredirSendQueue {
public:
    using Send = std::function<void(Msg msg)>;
    using Drop = std::function<void(Msg msg)>;

    explicit UsbredirSendQueue(Send send) : send_(std::move(send)) {}

    /* Bytes a second; 0 or less means no limit. */
    void set_limit(int64_t limit) { limit_ = limit; }
    int64_t limit() const { return limit_; }
    void add_read(size_t bytes) { read_count_ += static_cast<int64_t>(bytes); }
    int64_t write_count() const { return write_count_; }
    int64_t read_count() const { return read_count_; }
    size_t pending() const { return queue_.size(); }

    void push(Msg msg, size_t size)
    {
        queue_.push_back({msg, size});
        drain();
    }

    /* Sends from the head while the counts allow it. */
    void drain()
    {
        while (!queue_.empty()) {
            if (limit_ > 0 && (write_count_ > limit_ || read_count_ > limit_)) {
                return;
            }
            Entry e = queue_.front();
            queue_.pop_front();
            write_count_ += static_cast<int64_t>(e.size);
            send_(e.msg);
        }
    }

    /* One 50 ms step of the window. */
    void tick()
    {
        int64_t quota = limit_ > 0 ? limit_ / 20 : 0;
        write_count_ = write_count_ > quota ? write_count_ - quota : 0;
        read_count_ = read_count_ > quota ? read_count_ - quota : 0;
        drain();
    }

    /* Hands every waiting entry to drop (teardown). */
    void clear(const Drop &drop)
    {
        while (!queue_.empty()) {
            Entry e = queue_.front();
            queue_.pop_front();
            drop(e.msg);
        }
    }

private:
    struct Entry {
        Msg msg;
        size_t size;
    };
    std::deque<Entry> queue_;
    Send send_;
    int64_t limit_ = 0;
    int64_t write_count_ = 0;
    int64_t read_count_ = 0;
};
