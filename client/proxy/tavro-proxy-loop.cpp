/* Session-loop glue, timers, packet buffer and cursor of the proxies. */
#include "tavro-proxy-loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-guest.h"
#include "tavro-session.h"
#include "tavro-wire.h"

namespace tavro_cxx_utility {

namespace {

// Carries a std::function through the C job interface as one pointer. Running and freeing are
// separate functions, so a job can be released without having run.
struct LoopJob {
    std::function<void()> fn;
};

void run_loop_job(gpointer data)
{
    static_cast<LoopJob *>(data)->fn();
}

void free_loop_job(gpointer data)
{
    delete static_cast<LoopJob *>(data);
}

/* The session loop of a context, with the session referenced so that the
 * loop outlives the call. */
struct SessionLoop {
    // The reference taken in the constructor keeps mainloop usable until the destructor. Without a
    // context or session mainloop stays null, and that is what the callers test.
    TavroSession *session = nullptr;
    TavroMainloop *mainloop = nullptr;

    explicit SessionLoop(TavroContext *context)
    {
        if (context == nullptr)
            return;
        session = tavro_context_ref_session(context);
        if (session != nullptr)
            mainloop = tavro_session_mainloop(session);
    }
    ~SessionLoop()
    {
        if (session != nullptr)
            g_object_unref(session);
    }
    SessionLoop(const SessionLoop &) = delete;
    SessionLoop &operator=(const SessionLoop &) = delete;
};

#ifdef TAVRO_TEST_HOOKS
// Added to held and running readings alike, so an advance also moves a held clock.
std::atomic<int64_t> g_clock_offset{0};
/* The steady clock's reading when the clock was held; 0 while it runs. */
std::atomic<int64_t> g_clock_held_at{0};

/* Held shared by every call through the hook, so that replacing the hook
 * waits for the calls of the old one to end. */
std::shared_mutex g_hook_lock;
// Guarded by g_hook_lock together with g_hook_user, so that a call never pairs one hook with the
// user pointer of another.
AgentSendHook g_hook = nullptr;
void *g_hook_user = nullptr;
#endif

} // namespace

// The job is deleted here only when there is no loop; otherwise the main loop gets it along with
// free_loop_job. A dropped fn is not reported, so a caller that needs to know sets a flag inside
// fn, as close_on_loop does.
void invoke_in_loop(TavroContext *context, std::function<void()> fn)
{
    auto *job = new LoopJob{std::move(fn)};
    SessionLoop loop(context);
    if (loop.mainloop == nullptr) {
        delete job;
        return;
    }
    tavro_mainloop_call_sync(loop.mainloop, run_loop_job, job, free_loop_job);
}

// fn may run after this has returned and the session reference is gone. It must not capture the
// caller's locals by reference, and must hold what it needs by shared or weak reference.
void post_in_loop(TavroContext *context, std::function<void()> fn)
{
    auto *job = new LoopJob{std::move(fn)};
    SessionLoop loop(context);
    if (loop.mainloop == nullptr) {
        delete job;
        return;
    }
    tavro_mainloop_post_job(loop.mainloop, run_loop_job, job, free_loop_job);
}

bool is_loop_thread(TavroContext *context)
{
    SessionLoop loop(context);
    return loop.mainloop != nullptr && tavro_mainloop_is_loop_thread(loop.mainloop);
}

uv_loop_t *context_uv_loop(TavroContext *context)
{
    SessionLoop loop(context);
    // The pointer outlives the reference taken here, so the caller needs the session kept alive by
    // other means, as it is inside a function run by invoke_in_loop.
    return loop.mainloop ? tavro_mainloop_get_uv_loop(loop.mainloop) : nullptr;
}

// A null context counts as ending, so an attach to it is refused. The answer can be out of date
// once the lock is released, which is why an attach looks a second time after its store.
bool context_ending(TavroContext *context)
{
    if (context == nullptr)
        return true;
    std::lock_guard<std::mutex> guard(context->end_lock);
    return context->end_phase != 0;
}

bool attach_refused(TavroContext *context, const char *what)
{
    if (!context_ending(context))
        return false;
    g_info("[proxy]%s not attached: the context %p ends", what, static_cast<void *>(context));
    return true;
}

bool undo_attach_if_ending(TavroContext *context, void (*detach)(TavroContext *))
{
    /* The store came before this look (under GLib's data lock, then the end
     * lock), and the teardown moves the phase before it detaches: either
     * the teardown's detach sees the stored object or this look sees the
     * phase. */
    if (!context_ending(context))
        return false;
    g_info("[proxy]attached while the context %p ends: detached again", static_cast<void *>(context));
    detach(context);
    return true;
}

void close_on_loop(TavroContext *context, uv_handle_t *handle, const std::function<void(uv_handle_t *)> &before_close,
                   uv_close_cb done)
{
    if (handle == nullptr)
        return;
    // Set only if the job really ran. Capturing by reference is sound because invoke_in_loop
    // blocks until then.
    bool ran = false;
    invoke_in_loop(context, [&] {
        ran = true;
        if (before_close)
            before_close(handle);
        uv_close(handle, done);
    });
    // Here done runs on the calling thread, without before_close or uv_close, so it should do no
    // more than free memory.
    if (!ran)
        done(handle);
}

bool parse_ip_address(const char *ip, uint16_t port, struct sockaddr_storage *out)
{
    return ip != nullptr && (uv_ip4_addr(ip, port, reinterpret_cast<struct sockaddr_in *>(out)) == 0 ||
                             uv_ip6_addr(ip, port, reinterpret_cast<struct sockaddr_in6 *>(out)) == 0);
}

namespace {

// Wraps the function pointer in a struct because C++ does not guarantee that a function pointer
// converts to the void pointer GLib passes on. It can live on the stack, as the copy is made
// before the GLib call returns.
struct DupCall {
    void *(*dup)(void *);
};

gpointer run_dup(gpointer data, gpointer user)
{
    return static_cast<DupCall *>(user)->dup(data);
}

} // namespace

void *dup_session_data(TavroContext *context, const char *key, void *(*dup)(void *))
{
    TavroSession *session = context ? tavro_context_ref_session(context) : nullptr;
    if (session == nullptr)
        return nullptr;
    DupCall call{dup};
    // GLib calls dup even when nothing is stored under key, so dup must accept null. It runs under
    // the data lock and must not read or set data on the same session.
    void *copy = g_object_dup_data(G_OBJECT(session), key, run_dup, &call);
    g_object_unref(session);
    return copy;
}

// On false the value has not been taken over and still belongs to the caller.
bool set_session_data(TavroContext *context, const char *key, void *value, void (*destroy)(void *))
{
    TavroSession *session = context ? tavro_context_ref_session(context) : nullptr;
    if (session == nullptr)
        return false;
    // GLib rejects a destroy function given with a null value, hence the condition. The old value
    // is released by the destroy function it was stored with.
    g_object_set_data_full(G_OBJECT(session), key, value, value ? destroy : nullptr);
    g_object_unref(session);
    return true;
}

// Because next stays one past the number handed out, a released number is not reused at once.
// Starting at 65535 the tries are 65535, 0, 1 and so on, so a caller that cannot use 0 must have
// in_use report it as taken. On false, out is left untouched.
bool take_free_number(uint16_t &next, const std::function<bool(uint16_t)> &in_use, uint16_t *out)
{
    for (unsigned tries = 0; tries < 65535; tries++) {
        uint16_t candidate = next++;
        if (!in_use(candidate)) {
            *out = candidate;
            return true;
        }
    }
    return false;
}

/* ---- Timer -------------------------------------------------------------- */

namespace {

void release_timer_ref(gpointer data)
{
    delete static_cast<std::shared_ptr<Timer> *>(data);
}

} // namespace

std::weak_ptr<Timer> Timer::create(TavroContext *context, std::function<bool()> callback,
                                   uint64_t first_ms, uint64_t repeat_ms)
{
    auto timer = std::make_shared<Timer>(std::move(callback));
    std::weak_ptr<Timer> weak = timer;
    SessionLoop loop(context);
    if (loop.mainloop == nullptr)
        return weak; /* expires at once: never fires */
    // The loop's record gets this heap-held pointer and gives it up through release_timer_ref. The
    // record is stored in handle_ before the timer starts, so that even the first tick finds it
    // when the callback asks to stop.
    auto *strong = new std::shared_ptr<Timer>(std::move(timer));
    TavroTimer *record = tavro_timer_new(loop.mainloop, nullptr, first_ms, repeat_ms, &Timer::tick,
                                         strong, release_timer_ref);
    (*strong)->handle_.store(record);
    tavro_timer_start(record);
    return weak;
}

gboolean Timer::tick(gpointer data)
{
    // This copy keeps the timer and its callback alive during the call, even if the callback
    // cancels its own timer and the record lets go of its reference.
    std::shared_ptr<Timer> self = *static_cast<std::shared_ptr<Timer> *>(data);
    if (!self->callback_())
        self->stop_record();
    return TRUE;
}

void Timer::stop_record()
{
    // The exchange hands the record to one caller only, so a cancel that races a callback
    // returning false cannot stop the same record twice.
    TavroTimer *record = handle_.exchange(nullptr);
    if (record != nullptr)
        tavro_timer_stop(record);
}

void Timer::cancel(const std::weak_ptr<Timer> &timer)
{
    if (std::shared_ptr<Timer> self = timer.lock())
        self->stop_record();
}

/* ---- PacketBuffer ------------------------------------------------------- */

PacketBuffer::PacketBuffer(uint32_t size)
{
    // g_malloc(0) returns null, so at least one byte is requested and data is never null here. The
    // bytes are not initialised.
    auto *bytes = static_cast<unsigned char *>(g_malloc(size ? size : 1));
    storage = make_glib_shared_ptr(bytes);
    data = bytes;
    length = size;
}

// For a payload of 2048 this allocates 2560 bytes and leaves data at byte 512, length 2048 and
// offset 512. Up to 512 bytes of headers can then be put in front with rewind, without moving the
// payload.
std::shared_ptr<PacketBuffer> PacketBuffer::with_head_room(uint32_t payload)
{
    auto buffer = std::make_shared<PacketBuffer>(payload + kHeadRoom);
    buffer->consume(kHeadRoom);
    return buffer;
}

// Keeps offset + length constant: length 10 and offset 0 become 6 and 4 after consume(4). A
// following consume(7) is refused and changes nothing.
bool PacketBuffer::consume(uint32_t n)
{
    if (length < n)
        return false;
    data += n;
    length -= n;
    offset += n;
    return true;
}

// Gives back only what was consumed before, so data cannot move in front of the first byte. A
// buffer that describes the caller's bytes starts at offset 0 and has nothing to give back.
bool PacketBuffer::rewind(uint32_t n)
{
    if (offset < n)
        return false;
    data -= n;
    length += n;
    offset -= n;
    return true;
}

/* ---- ByteCursor --------------------------------------------------------- */

bool ByteCursor::skip(int32_t n)
{
    if (!ok)
        return false;
    if (n >= 0) {
        // The sum is made in 64 bits, as a 32-bit one could wrap and pass the check. Ending
        // exactly at size is allowed.
        if (static_cast<uint64_t>(pos) + static_cast<uint32_t>(n) > size) {
            ok = false;
            return false;
        }
        pos += static_cast<uint32_t>(n);
    } else {
        // Negated in 64 bits because the negative of the smallest int32_t does not fit in 32.
        // Moving back past the start is no failure but stops at 0: skip(-5) at position 3 gives 0.
        uint32_t back = static_cast<uint32_t>(-static_cast<int64_t>(n));
        pos = back > pos ? 0 : pos - back;
    }
    return ok;
}

bool ByteCursor::read(void *dest, uint32_t n)
{
    if (!ok || static_cast<uint64_t>(pos) + n > size) {
        ok = false;
        return false;
    }
    // A read of zero bytes succeeds even with a null base, which must not reach memcpy.
    if (n != 0)
        memcpy(dest, base + pos, n);
    pos += n;
    return true;
}

// The constructor casts const away from its bytes, so write only through a cursor that was made
// over writable memory.
bool ByteCursor::write(const void *src, uint32_t n)
{
    if (!ok || static_cast<uint64_t>(pos) + n > size) {
        ok = false;
        return false;
    }
    if (n != 0)
        memcpy(base + pos, src, n);
    pos += n;
    return true;
}

// A failed read gives 0, which looks like a stored 0. Since ok stays cleared, a caller can read
// several fields and check ok once at the end. The bytes 01 02 read as 258 in network order and as
// 513 otherwise.
uint64_t ByteCursor::read_int(unsigned width)
{
    if (!ok || static_cast<uint64_t>(pos) + width > size) {
        ok = false;
        return 0;
    }
    uint64_t v = network_order ? tavro_wire_get_be(base + pos, width) : tavro_wire_get_le(base + pos, width);
    pos += width;
    return v;
}

bool ByteCursor::write_int(uint64_t v, unsigned width)
{
    if (!ok || static_cast<uint64_t>(pos) + width > size) {
        ok = false;
        return false;
    }
    if (network_order)
        tavro_wire_put_be(base + pos, v, width);
    else
        tavro_wire_put_le(base + pos, v, width);
    pos += width;
    return true;
}

uint8_t ByteCursor::read_u8()
{
    return static_cast<uint8_t>(read_int(1));
}
uint16_t ByteCursor::read_u16()
{
    return static_cast<uint16_t>(read_int(2));
}
uint32_t ByteCursor::read_u32()
{
    return static_cast<uint32_t>(read_int(4));
}
bool ByteCursor::write_u8(uint8_t v)
{
    return write_int(v, 1);
}
bool ByteCursor::write_u16(uint16_t v)
{
    return write_int(v, 2);
}
bool ByteCursor::write_u32(uint32_t v)
{
    return write_int(v, 4);
}

/* ---- text and ownership tools ------------------------------------------ */

std::string address_to_string(const struct sockaddr *address)
{
    if (address == nullptr)
        return std::string();
    // Larger than the longest IPv6 text, so inet_ntop does not run out of room.
    char text[100] = {0};
    if (address->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const struct sockaddr_in *>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        // The brackets keep the colons of the address apart from the one before the port.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return std::string();
}

// The last piece takes the whole unsplit rest: "a:b:c" split at ":" with max_pieces 2 gives "a"
// and "b:c". A delimiter at the end gives an empty last piece. Only max_pieces 0 gives an empty
// vector; an empty text gives one empty piece.
std::vector<std::string> split_string(const std::string &text, const std::string &delimiter,
                                      unsigned max_pieces)
{
    std::vector<std::string> pieces;
    if (max_pieces == 0)
        return pieces;
    if (text.empty() || max_pieces == 1 || delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t pos = 0;
    // The + 1 reserves a place for the rest, which is added after the loop.
    while (pos < text.size() && pieces.size() + 1 < max_pieces) {
        size_t hit = text.find(delimiter, pos);
        if (hit == std::string::npos)
            break;
        pieces.push_back(text.substr(pos, hit - pos));
        pos = hit + delimiter.size();
    }
    pieces.push_back(pos <= text.size() ? text.substr(pos) : std::string());
    return pieces;
}

// Releases with g_free, so p must come from the GLib allocator; memory from new or another
// allocator must not be passed.
std::shared_ptr<char> make_glib_shared_ptr(char *p)
{
    return std::shared_ptr<char>(p, g_free);
}

std::shared_ptr<unsigned char> make_glib_shared_ptr(unsigned char *p)
{
    return std::shared_ptr<unsigned char>(p, g_free);
}

/* ---- clock and agent messages ------------------------------------------ */

int64_t monotonic_ns()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
#ifdef TAVRO_TEST_HOOKS
    const int64_t held_at = g_clock_held_at.load();
    // A clock held at 1000 and advanced by 500 reads 1500.
    return (held_at != 0 ? held_at : ns) + g_clock_offset.load();
#else
    return ns;
#endif
}

#ifdef TAVRO_TEST_HOOKS
void advance_clock_for_testing(int64_t ns)
{
    g_clock_offset.fetch_add(ns);
}

void hold_clock_for_testing(bool hold)
{
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    // Holding an already held clock takes a new reading, so the time since the first hold is then
    // counted.
    g_clock_held_at.store(hold ? ns : 0);
}

void set_agent_send_hook(AgentSendHook hook, void *user)
{
    std::unique_lock<std::shared_mutex> guard(g_hook_lock);
    g_hook = hook;
    g_hook_user = user;
}
#endif

int send_to_vm(TavroContext *context, const void *data, int length, int type)
{
#ifdef TAVRO_TEST_HOOKS
    // Held through the hook call, so the user pointer stays valid until the hook returns.
    std::shared_lock<std::shared_mutex> guard(g_hook_lock);
    if (g_hook != nullptr)
        return g_hook(g_hook_user, context, data, length, type);
    // Released before the real send, so that installing a hook does not have to wait for it.
    guard.unlock();
#endif
    return send_data_to_vm_wrap(context, data, length, type);
}

// Unlike ByteCursor, this and the three functions below check no bounds: p must have room for the
// full 4 or 8 bytes. The value 258 is stored as 02 01 00 00.
void put_le32(uint8_t *p, uint32_t v)
{
    tavro_wire_put_le(p, v, 4);
}
void put_le64(uint8_t *p, uint64_t v)
{
    tavro_wire_put_le(p, v, 8);
}
uint32_t get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(tavro_wire_get_le(p, 4));
}
uint64_t get_le64(const uint8_t *p)
{
    return tavro_wire_get_le(p, 8);
}

} // namespace tavro_cxx_utility
