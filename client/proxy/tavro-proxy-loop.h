/* Tools shared by the network proxies: running work on the session loop,
 * loop timers, the packet buffer with head room, the bounded byte cursor,
 * the way agent records leave the client, and a few small helpers.
 *
 * Threads: invoke_in_loop, post_in_loop, Timer::create, Timer::cancel,
 * send_to_vm and the clock may be called from any thread. invoke_in_loop
 * blocks until the function has run on the loop thread (inline when the
 * caller is the loop thread or the loop has not been entered yet; not at
 * all once the loop has ended); post_in_loop
 * returns at once and the function runs later on the loop thread, never
 * inline. Code on the loop thread never waits for a thread that may itself
 * be inside invoke_in_loop for the same loop. PacketBuffer and ByteCursor are
 * not locked: one thread at a time (the loop thread once handed over).
 *
 * Lifetimes: a proxy, its timers and its handles belong to the session loop.
 * The context's teardown stops them there before the loop ends; an attach
 * that races the teardown undoes itself (undo_attach_if_ending). An object
 * released later, on any thread, touches no handle: once the loop has ended
 * invoke_in_loop runs nothing and Timer::cancel only frees memory. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <uv.h>

#include "tavro-mainloop.h"
#include "tavro-types.h"

namespace tavro_cxx_utility {

/* Runs fn on the session loop of the context and returns once it has run.
 * Without a session loop, or on one that has ended, fn is dropped unrun. */
void invoke_in_loop(TavroContext *context, std::function<void()> fn);
/* Queues fn for the session loop and returns at once. */
void post_in_loop(TavroContext *context, std::function<void()> fn);
/* Whether the caller is the thread running the context's session loop. */
bool is_loop_thread(TavroContext *context);
/* The libuv loop of the context's session, or null. Loop thread only. */
uv_loop_t *context_uv_loop(TavroContext *context);

/* A loop timer that calls its callback until the callback returns false or
 * the timer is cancelled. Only the loop's timer record owns it; callers keep
 * the weak reference that create returns. The callback runs on the loop
 * thread and is destroyed there. */
class Timer {
public:
    static std::weak_ptr<Timer> create(TavroContext *context, std::function<bool()> callback,
                                       uint64_t first_ms, uint64_t repeat_ms);
    /* Stops the timer if it still lives; any thread. A second cancel does
     * nothing; after the loop's end only memory is freed. */
    static void cancel(const std::weak_ptr<Timer> &timer);

    explicit Timer(std::function<bool()> callback) : callback_(std::move(callback)) {}

private:
    static gboolean tick(gpointer data);
    void stop_record();

    std::atomic<TavroTimer *> handle_{nullptr};
    std::function<bool()> callback_;
};

/* A byte buffer with head room in front of its payload. */
struct PacketBuffer {
    uint8_t *data = nullptr;
    uint32_t length = 0;
    uint32_t offset = 0;
    std::shared_ptr<uint8_t> storage;

    PacketBuffer() = default;
    /* Owns size bytes from the GLib allocator; data at the first byte. */
    explicit PacketBuffer(uint32_t size);
    /* Describes bytes owned by the caller (no storage). */
    PacketBuffer(uint8_t *bytes, uint32_t size) : data(bytes), length(size) {}

    /* A shared buffer of payload + kHeadRoom bytes with the head room
     * already consumed. */
    static std::shared_ptr<PacketBuffer> with_head_room(uint32_t payload);

    bool consume(uint32_t n);
    bool rewind(uint32_t n);

    static constexpr uint32_t kHeadRoom = 512;
};
using PacketBufferPtr = std::shared_ptr<PacketBuffer>;

/* A bounded cursor over a byte array. The first access that does not fit
 * clears ok, writes nothing, and every later access fails. */
struct ByteCursor {
    bool ok = true;
    bool network_order = true;
    uint8_t *base = nullptr;
    uint32_t size = 0;
    uint32_t pos = 0;

    ByteCursor(const uint8_t *bytes, uint32_t n, bool big_endian = true)
        : network_order(big_endian), base(const_cast<uint8_t *>(bytes)), size(n)
    {
    }

    uint32_t remaining() const { return ok ? size - pos : 0; }
    bool skip(int32_t n);
    bool read(void *dest, uint32_t n);
    bool write(const void *src, uint32_t n);
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    bool write_u8(uint8_t v);
    bool write_u16(uint16_t v);
    bool write_u32(uint32_t v);

private:
    uint64_t read_int(unsigned width);
    bool write_int(uint64_t v, unsigned width);
};

/* Whether the context's end has begun: its teardown detaches, on the
 * session loop and before the loop ends, every proxy the session holds.
 * Any thread. */
bool context_ending(TavroContext *context);
/* context_ending for an attach about to start: logs the refusal of what
 * (a proxy's name) when the end has begun. */
bool attach_refused(TavroContext *context, const char *what);
/* For an attach that has just stored its object on the session: when the
 * context's end began meanwhile, the teardown may have run its detach
 * before the store, so the attach undoes itself with detach, as the
 * teardown would have (both may run: detach must be idempotent). Answers
 * whether it undid. Any thread. */
bool undo_attach_if_ending(TavroContext *context, void (*detach)(TavroContext *));

/* Closes handle on the context's loop (running before_close first, there)
 * with done as its close callback; when no loop can take it, done runs at
 * once so the handle is still freed. Any thread. */
void close_on_loop(TavroContext *context, uv_handle_t *handle, const std::function<void(uv_handle_t *)> &before_close,
                   uv_close_cb done);
/* A numeric IPv4 or, failing that, IPv6 address with the port; false for
 * anything else (host names included). */
bool parse_ip_address(const char *ip, uint16_t port, struct sockaddr_storage *out);

/* Copies the session's value under key with dup, under GLib's data lock. */
void *dup_session_data(TavroContext *context, const char *key, void *(*dup)(void *));
/* The proxy object that a session keeps under key as a heap-held
 * std::shared_ptr<T>, copied under GLib's data lock; null without one. Any
 * thread. */
template <typename T>
std::shared_ptr<T> proxy_from_session(TavroContext *context, const char *key)
{
    void *copy = dup_session_data(context, key, [](void *data) -> void * {
        return data ? new std::shared_ptr<T>(*static_cast<std::shared_ptr<T> *>(data)) : nullptr;
    });
    if (copy == nullptr)
        return nullptr;
    std::shared_ptr<T> proxy = std::move(*static_cast<std::shared_ptr<T> *>(copy));
    delete static_cast<std::shared_ptr<T> *>(copy);
    return proxy;
}
/* Stores (or with null clears) the session's value under key; destroy
 * runs on the old value. Returns false without a session. */
bool set_session_data(TavroContext *context, const char *key, void *value, void (*destroy)(void *));

/* The first number, counting from next, that in_use refuses; next moves
 * past every number tried (16-bit wrap). At most 65535 numbers are tried;
 * false when all of them are in use. */
bool take_free_number(uint16_t &next, const std::function<bool(uint16_t)> &in_use, uint16_t *out);

/* "a.b.c.d:port", "[v6]:port", or "" for other families. */
std::string address_to_string(const struct sockaddr *address);
std::vector<std::string> split_string(const std::string &text, const std::string &delimiter,
                                      unsigned max_pieces);
std::shared_ptr<char> make_glib_shared_ptr(char *p);
std::shared_ptr<unsigned char> make_glib_shared_ptr(unsigned char *p);

/* Counts the refusals of one kind that a peer can repeat at will: answers
 * true for the 1st, 2nd, 4th, 8th... so that their log lines stay few. */
struct RefusalCount {
    uint64_t count = 0;
    bool should_log()
    {
        count++;
        return (count & (count - 1)) == 0;
    }
};

/* Monotonic time of the proxies in nanoseconds. Tests move it forward with
 * advance_clock_for_testing, and may hold it (it then moves only when
 * advanced, until released: the time held then counts again); production
 * never does. Any thread. */
int64_t monotonic_ns();
#ifdef TAVRO_TEST_HOOKS
void advance_clock_for_testing(int64_t ns);
void hold_clock_for_testing(bool hold);
#endif

/* Sends one agent message of the given type over the context's data
 * channel (copied before the call returns). Any thread. In trees with test
 * hooks, a hook installed by a test bridge receives the messages instead;
 * replacing the hook waits until calls of the old one have returned, so a
 * hook must never replace it. */
using AgentSendHook = int (*)(void *user, TavroContext *context, const void *data, int length,
                              int type);
#ifdef TAVRO_TEST_HOOKS
void set_agent_send_hook(AgentSendHook hook, void *user);
#endif
int send_to_vm(TavroContext *context, const void *data, int length, int type);

/* Little-endian record fields of the agent messages. */
void put_le32(uint8_t *p, uint32_t v);
void put_le64(uint8_t *p, uint64_t v);
uint32_t get_le32(const uint8_t *p);
uint64_t get_le64(const uint8_t *p);

} // namespace tavro_cxx_utility
