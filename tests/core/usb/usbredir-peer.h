/* A usbredir parser of either role wired to an in-memory byte pipe, recording
 * every message it receives and every line it logs. Two peers (or a peer and
 * a usbredir host) exchange bytes through their inboxes.
 *
 * Threads: one test thread; the inbox is guarded so that a host's event
 * thread may write into it. */
#pragma once

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-usbredir-parser.h"

struct RecordedMsg {
    uint32_t type;
    uint64_t id;
    std::vector<uint8_t> header; /* the decoded header structure's bytes */
    std::vector<uint8_t> data;

    template <typename T> T as() const
    {
        T t{};
        memcpy(&t, header.data(), header.size() < sizeof t ? header.size() : sizeof t);
        return t;
    }
};

class UsbredirPeer {
public:
    /* host: the parser takes the host role; caps: our capability word. */
    UsbredirPeer(bool host, uint32_t caps, const char *version = "peer-test 1.0", int extra_flags = 0);
    ~UsbredirPeer();
    UsbredirPeer(const UsbredirPeer &) = delete;
    UsbredirPeer &operator=(const UsbredirPeer &) = delete;

    usbredirparser *parser() { return parser_; }

    /* Where this peer's writes go. */
    void set_sink(std::string *sink, std::mutex *sink_lock);
    void connect(UsbredirPeer &other);
    std::string &inbox() { return inbox_; }
    std::mutex &inbox_lock() { return inbox_lock_; }
    void feed(const std::string &bytes);
    /* Waits until bytes wait in the inbox (or the time is up). */
    bool wait_for_input(std::chrono::milliseconds limit);

    int write_all() { return usbredirparser_do_write(parser_); }
    int read_all();

    std::vector<RecordedMsg> msgs;
    std::vector<std::string> log;
    std::vector<usbredirfilter_rule> filter;
    int filter_calls = 0;
    /* Limits one read call (0 = no limit) to test partial reads. */
    int read_chunk = 0;

    bool logged(const std::string &needle) const;
    const RecordedMsg *last(uint32_t type) const;
    int count(uint32_t type) const;
    void clear()
    {
        msgs.clear();
        log.clear();
    }

    void record(uint32_t type, uint64_t id, const void *header, size_t header_size, const uint8_t *data,
                int data_len);

private:
    usbredirparser *parser_ = nullptr;
    std::string inbox_;
    std::mutex inbox_lock_;
    std::condition_variable inbox_cv_;
    size_t inbox_pos_ = 0;
    std::string *sink_ = nullptr;
    std::mutex *sink_lock_ = nullptr;
    bool owns_buffers_ = false;

    friend struct PeerCallbacks;
};

/* Moves bytes both ways until neither side has anything left. */
void usbredir_pump(UsbredirPeer &a, UsbredirPeer &b);
