/* Wire side of the data channel: the 28-byte message header, the reader
 * that cuts the server's byte stream into messages, the reassembly of big
 * custom data, the adaptive send-rate check with its per-module budgets and
 * the throughput probe. Plain C++ without GObject so that tests and the fuzz
 * target drive them directly.
 *
 * Threads: DataStreamReader and BigDataAssembler belong to one thread at a
 * time (the data channel's worker); the process-wide assembler and probe
 * take their own lock. DataRateControl is shared by the senders (any thread
 * but the session loop), the rate and clear timers (GLib main context) and
 * the delay signal (main channel worker): every field is atomic, and the
 * waits sleep on its condition variable, woken by the clear timer, the rate
 * timer and wake(). */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tavro::data {

constexpr size_t kHeaderSize = 28;
/* Largest payload the reader keeps; larger announced sizes are skipped
 * without being allocated. */
constexpr uint32_t kMaxPayload = 8u << 20;
constexpr size_t kBigDataCapacity = 3000000;
constexpr int64_t kInitialMaxRate = 500000;
constexpr int kPendingLimit = 2000;
constexpr int kSpeedModules = 6;

/* Data types the channel itself knows. */
enum : uint32_t {
    kTypePrinterData = 1,
    kTypePrinterDataOut = 2,
    kTypePrinterEnd = 3,
    kTypeSambaRequest = 12,
    kTypeSambaReply = 13,
    kTypeXferStatus = 16,
    kTypeConnectivity = 18,
    kTypeConnectivityAnswer = 19,
    kTypePrintJobStart = 20,
    kTypePrintJobData = 21,
    kTypePrintJobFinish = 22,
    kTypeBigData = 41,
    kTypeProxyControl = 49,
    kTypeProxyAck = 50,
    kTypeProxyStart = 51,
    kTypeProxyStop = 52,
    kTypeProbe = 53,
};

enum class Disposition { Own, Drop, Bypass };
/* What the channel does with a received type. */
Disposition classify(uint32_t type);

/* The header and payload of one message as sent to the guest. */
std::vector<uint8_t> build_message(uint32_t type, const void *payload, size_t length);
/* The same into a buffer of kHeaderSize + length bytes. */
void write_header(uint8_t *out, uint32_t type, uint32_t length);

/* Cuts a byte stream into messages. A message whose header announces more
 * than max_payload bytes is skipped: its bytes are read and discarded, the
 * skip callback (if any) reports it once. */
class DataStreamReader {
public:
    using MessageFunc = std::function<void(uint32_t type, const uint8_t *payload, uint32_t size)>;
    using SkipFunc = std::function<void(uint32_t type, uint32_t size)>;

    explicit DataStreamReader(uint32_t max_payload = kMaxPayload) : max_payload_(max_payload) {}
    void feed(const uint8_t *data, size_t length, const MessageFunc &on_message, const SkipFunc &on_skip = {});
    void reset();
    /* True while part of a message has been read. */
    bool in_message() const { return have_ > 0 || in_payload_; }

private:
    uint32_t max_payload_;
    uint8_t header_[kHeaderSize] = {};
    size_t have_ = 0;
    bool in_payload_ = false;
    bool skipping_ = false;
    uint32_t type_ = 0;
    uint32_t size_ = 0;
    std::vector<uint8_t> payload_;
};

/* Pieces of one big custom text (type 41): {u32 id, u32 total size, u32
 * total count, u32 index from 1, u32 piece size, piece}. */
class BigDataAssembler {
public:
    enum class Result { Pending, Complete, Refused };
    explicit BigDataAssembler(size_t capacity = kBigDataCapacity) : buffer_(capacity) {}
    /* On Complete, text holds the assembled bytes up to the first zero
     * byte (always terminated by the std::string). */
    Result add(const uint8_t *payload, size_t size, std::string *text);
    size_t offset() const { return offset_; }

    /* The process's one assembler; lock its mutex around use. */
    static BigDataAssembler &process();
    static std::mutex &process_lock();

private:
    std::vector<uint8_t> buffer_;
    size_t offset_ = 0;
};

/* Monotonic microseconds. */
using Clock = std::function<int64_t()>;

/* Adaptive send-rate control and per-module byte budgets. */
class DataRateControl {
public:
    explicit DataRateControl(Clock clock);
    /* Shared by the channel and its timers: one reference each; the last
     * unref deletes. */
    void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void unref()
    {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    /* Busy check of the safe senders; pending is the channel's pending
     * request count. True means wait. */
    bool busy(int pending);
    /* The rate timer's step (evaluation without the pending check). */
    void rate_tick();
    /* The clear timer's step: zeroes the module counters and wakes waiters. */
    void clear_tick();
    /* Counts payload bytes sent. */
    void add_sent(int64_t bytes) { sent_.fetch_add(bytes); }
    void start_window() { window_start_.store(clock_()); }
    /* Main channel's delay report. */
    void update_delay(int64_t ms);

    /* Module budgets: 0 means none. */
    void set_module_limit(int module, uint32_t bytes_per_second);
    uint32_t module_limit(int module) const;
    /* Adds length to the module's counter; true while over budget. */
    void add_module(int module, uint32_t length);
    bool module_over(int module) const;

    /* Waits up to ms for a timer step or wake(); returns at once after
     * stop(). */
    void wait(int ms);
    void wake();
    void stop();
    bool stopped() const { return stopped_.load(); }

    int64_t max_rate() const { return max_rate_.load(); }
    void set_max_rate(int64_t v) { max_rate_.store(v); }
    int64_t send_rate() const { return rate_.load(); }
    int64_t bytes_sent() const { return sent_.load(); }
    int64_t delay() const { return delay_.load(); }
    bool can_send() const { return can_send_.load(); }

private:
    bool evaluate();

    Clock clock_;
    std::atomic<int> refs_{1};
    std::atomic<int64_t> sent_{0};
    std::atomic<int64_t> rate_{0};
    std::atomic<int64_t> max_rate_{kInitialMaxRate};
    std::atomic<int64_t> window_start_{0};
    std::atomic<bool> can_send_{true};
    std::atomic<int64_t> delay_{0};
    std::atomic<uint32_t> module_max_[kSpeedModules] = {};
    std::atomic<uint32_t> module_cur_[kSpeedModules] = {};
    std::atomic<bool> stopped_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t generation_ = 0; /* mu_ */
};

/* Throughput probe (type 53): counts bytes over windows of 5 s. */
class ThroughputProbe {
public:
    /* Adds one probe; returns the rate (bytes / 5000) when a window ended,
     * or -1. */
    int64_t add(int64_t now_us, uint32_t size);
    static ThroughputProbe &process();

private:
    std::mutex mu_;
    bool started_ = false;
    int64_t start_ = 0;
    int64_t count_ = 0;
};

/* Data-proxy control record (types 49, 51, 52): 32 bytes, then data. */
struct ProxyHeader {
    uint32_t connection_id = 0;
    uint32_t operation = 0;
    uint32_t protocol = 0;
    uint32_t address = 0;
    uint32_t port = 0;
    uint32_t source_ip = 0;
    uint32_t source_port = 0;
    uint32_t data_length = 0;
};
constexpr size_t kProxyHeaderSize = 32;
bool read_proxy_header(const uint8_t *payload, size_t size, ProxyHeader *out);
void write_proxy_header(uint8_t *out, const ProxyHeader &h);

} // namespace tavro::data
