/* The SRT stream facade on an unchanged libuv loop: per-loop poll state,
 * SRT stream handles with reads, writes, connects and closes, the SRT
 * library's set-up calls and the process-wide log hook. */
#include "uv-srt.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "srt.h"
#include "uv-srt-internal.h"

namespace {

// The event bits go unchanged to srt_epoll_update_usock, so they have to equal the library's own
// IN, OUT and ERR flags. poll_once builds the events argument of io_step from the same bits.
constexpr int kEventRead = 1;
constexpr int kEventWrite = 4;
constexpr int kEventError = 8;
constexpr int kWaitCapacity = 1024;
// Counts the waits after the first: poll_once runs rounds 0 to 48, so one poll makes at most 49
// waits. Another round follows only when a wait returned exactly kWaitCapacity.
constexpr int kMaxExtraWaits = 48;
// Bounds how long one busy socket holds the loop thread. With buffers of the suggested size one
// read step takes at most 32 * 65536 bytes, 2 MiB, before other handles get their turn.
constexpr int kReadsPerEvent = 32;
constexpr size_t kSuggestedRead = 65536;
constexpr size_t kBuffersPerPass = 1024;
constexpr uint64_t kPollPeriodMs = 10;
constexpr uint32_t kHandleMagic = 0x53525448; /* "SRTH" */
// Stands in when the library refuses without leaving a positive error code. It is positive, so
// callers can tell it from the negative UV_ codes.
constexpr int kLibraryRefused = 1001;
constexpr const char *kFecFilter = "fec,cols:90,rows:45,arq:always,layout:staircase";

/* The binding's process-wide tables live on the heap and are never
 * destroyed: a session thread may still release its loop while the process
 * runs its exit-time destructors. */
std::mutex &g_hook_lock = *new std::mutex;
// Guarded by g_hook_lock; uv_log_write copies it out under the lock and calls the copy.
uv_log_cb g_log_hook = nullptr;

std::mutex &g_type_lock = *new std::mutex;
// A loop without an entry counts as type 0, and poll_loop does no SRT work for that type.
std::map<const uv_loop_t *, int> &g_loop_types = *new std::map<const uv_loop_t *, int>;

struct LoopState;

// One queued uv_srt_write. The buffer descriptors are copied but the bytes are not, so the
// caller's memory has to stay valid until cb runs. index names the first buffer not fully sent; a
// partly sent buffer has its base and len moved forward in place.
struct WriteItem {
    uv_write_t *req = nullptr;
    std::vector<uv_buf_t> bufs;
    size_t index = 0;
    uv_write_cb cb = nullptr;
};

/* Everything the binding keeps for one SRT stream handle; owned by its loop
 * state, freed after the close callback ran. */
struct HandleState {
    uint32_t magic = kHandleMagic;
    uv_srt_t *handle = nullptr;
    LoopState *loop = nullptr;
    uv_alloc_cb alloc_cb = nullptr;
    uv_read_cb read_cb = nullptr;
    bool reading = false;
    bool at_eof = false;
    bool closing = false;
    // Asks rearm for write readiness. It is set while queued data waits for room and cleared when
    // the queue drains, since an idle socket is nearly always writable and would keep waking the
    // loop.
    bool want_write = false;
    // The event mask the epoll last accepted; rearm compares against it to skip needless updates.
    int armed = 0;
    bool subscribed = false;
    std::deque<WriteItem> writes;
    // Bytes accepted by uv_srt_write that srt_send has not taken yet.
    size_t write_queue_bytes = 0;
    uv_connect_t *pending_connect = nullptr;
    // Key into g_tokens; 0 means that no connect callback is expected.
    uint64_t token = 0;
};

/* What an SRT worker's connect callback may see: guarded by g_token_lock. */
struct ConnectToken {
    LoopState *loop;
    HandleState *state;
    int fd;
    // Stays -1 until the library reports; then 0 for success or a positive code for failure.
    std::atomic<int> code{-1};
};
std::mutex &g_token_lock = *new std::mutex;
std::map<uint64_t, std::shared_ptr<ConnectToken>> &g_tokens = *new std::map<uint64_t, std::shared_ptr<ConnectToken>>;
// Starts at 1 because 0 means "no token". Ids are not handed out again, so a late callback of an
// earlier connect finds no entry instead of a newer connect's.
uint64_t g_next_token = 1;

// The binding's side of one libuv loop, owned by g_loops. The check, timer and async handles are
// embedded, and libuv keeps pointers to them, so the object must not move and must outlive their
// closing. Apart from the two atomic flags and uv_async_send, its members belong to the loop
// thread.
struct LoopState {
    uv_loop_t *loop = nullptr;
    int eid = -1;
    uv_check_t check;
    uv_timer_t timer;
    uv_async_t async;
    // Mirrors whether the timer currently holds a libuv reference, so update_timer acts only on a
    // change.
    bool timer_referenced = false;
    std::set<HandleState *> handles;
    std::map<int, HandleState *> watchers; /* by SRT socket id */
    // User callbacks and the final release of handles, run later from on_async. This keeps a
    // callback from running inside the call that caused it, while that call still uses the
    // handle's state.
    std::deque<std::function<void()>> deferred;
    /* "udp://" connect requests completed in the next iteration. */
    std::deque<std::pair<uv_connect_t *, HandleState *>> completions;
    std::atomic<int> connect_signalled{0};
    /* Set by the SRT epoll's wake hook (any thread) when a watched socket
     * became ready; the async handle then runs a poll at once instead of
     * at the next 10 ms tick. */
    std::atomic<int> wake_signalled{0};
    /* Loop thread: a read or write step stopped at its per-event limit with
     * work left, which raises no new readiness: poll again next iteration. */
    bool more = false;
    /* Loop thread: the poll step's result arrays, kept between polls. */
    std::vector<SRTSOCKET> readable, writable;
    // Socket id and merged event bits, one entry per ready socket.
    std::vector<std::pair<int, int>> ready;
    // One flag per writable result, set when that socket was already merged with its readable
    // entry.
    std::vector<char> write_taken;
};

std::mutex &g_loops_lock = *new std::mutex;
std::map<const uv_loop_t *, std::unique_ptr<LoopState>> &g_loops =
    *new std::map<const uv_loop_t *, std::unique_ptr<LoopState>>;

void poll_loop(LoopState *ls);
void update_timer(LoopState *ls);

int loop_type(const uv_loop_t *loop)
{
    std::lock_guard<std::mutex> guard(g_type_lock);
    auto it = g_loop_types.find(loop);
    return it == g_loop_types.end() ? 0 : it->second;
}

int srt_error_code()
{
    int sys = 0;
    int code = srt_getlasterror(&sys);
    return code;
}

// Runs jobs in the order they were queued until none is left, including those that a job adds
// itself. The timer is re-evaluated last, so that the loop may end once nothing is due.
void run_deferred(LoopState *ls)
{
    while (!ls->deferred.empty()) {
        // Taken out of the queue before it runs, because the job may push further jobs onto the
        // same queue.
        auto job = std::move(ls->deferred.front());
        ls->deferred.pop_front();
        job();
    }
    update_timer(ls);
}

// Must be called on the loop thread, since the queue has no lock. The async wake makes the job run
// in a coming iteration, and the timer reference keeps the loop alive until then.
void defer(LoopState *ls, std::function<void()> job)
{
    ls->deferred.push_back(std::move(job));
    uv_async_send(&ls->async);
    update_timer(ls);
}

void complete_connects(LoopState *ls)
{
    while (!ls->completions.empty()) {
        auto [req, hs] = ls->completions.front();
        ls->completions.pop_front();
        req->type = UV_CONNECT;
        if (req->cb)
            req->cb(req, hs->handle->connected == 1 ? 0 : -1);
    }
}

void on_async(uv_async_t *async)
{
    auto *ls = static_cast<LoopState *>(async->data);
    // Goes before run_deferred: a queued close deletes the HandleState that a completion still
    // points to.
    complete_connects(ls);
    // Both flags are cleared before the poll, so a signal that arrives while polling sets them
    // again and brings another run instead of getting lost.
    const bool connect = ls->connect_signalled.exchange(0) != 0;
    const bool ready = ls->wake_signalled.exchange(0) != 0;
    if (connect || ready)
        poll_loop(ls);
    run_deferred(ls);
}

/* The SRT epoll's wake hook: runs on an SRT worker thread (or on the loop
 * thread while it subscribes a socket), under the epoll's registry lock.
 * uv_async_send may be called from any thread and coalesces. */
void wake_loop(void *opaque)
{
    auto *ls = static_cast<LoopState *>(opaque);
    // Stored before the send, so that the on_async run it triggers sees the flag and polls.
    ls->wake_signalled.store(1);
    uv_async_send(&ls->async);
}

// libuv runs check handles after each I/O poll, so SRT sockets get looked at in every loop
// iteration, whatever woke the loop.
void on_check(uv_check_t *check)
{
    auto *ls = static_cast<LoopState *>(check->data);
    complete_connects(ls);
    poll_loop(ls);
}

void on_timer(uv_timer_t *timer)
{
    auto *ls = static_cast<LoopState *>(timer->data);
    poll_loop(ls);
}

/* The loop stays alive, and wakes every 10 ms, while an SRT handle waits for
 * something or a callback is due. */
void update_timer(LoopState *ls)
{
    bool busy = !ls->deferred.empty() || !ls->completions.empty();
    for (HandleState *hs : ls->handles)
        busy = busy || hs->reading || hs->pending_connect || !hs->writes.empty();
    // The timer keeps ticking either way; the reference only decides whether it holds uv_run open.
    if (busy && !ls->timer_referenced) {
        uv_ref(reinterpret_cast<uv_handle_t *>(&ls->timer));
        ls->timer_referenced = true;
    } else if (!busy && ls->timer_referenced) {
        uv_unref(reinterpret_cast<uv_handle_t *>(&ls->timer));
        ls->timer_referenced = false;
    }
}

// Finds the state of a loop, or sets it up when create is true. Returns null when there is none to
// find or when the SRT epoll cannot be made; in that case nothing is stored, so a later call tries
// again.
LoopState *loop_state(uv_loop_t *loop, bool create)
{
    std::lock_guard<std::mutex> guard(g_loops_lock);
    auto it = g_loops.find(loop);
    if (it != g_loops.end())
        return it->second.get();
    if (!create)
        return nullptr;
    auto ls = std::make_unique<LoopState>();
    ls->loop = loop;
    // Made before any libuv handle is initialised, so that a failure can simply drop the state
    // without having to close handles first.
    ls->eid = srt_epoll_create();
    if (ls->eid < 0)
        return nullptr;
    uv_check_init(loop, &ls->check);
    ls->check.data = ls.get();
    uv_check_start(&ls->check, on_check);
    // The three helper handles are unreferenced, so an otherwise idle loop can end. update_timer
    // takes the timer's reference back while there is work.
    uv_unref(reinterpret_cast<uv_handle_t *>(&ls->check));
    uv_timer_init(loop, &ls->timer);
    ls->timer.data = ls.get();
    uv_timer_start(&ls->timer, on_timer, kPollPeriodMs, kPollPeriodMs);
    uv_unref(reinterpret_cast<uv_handle_t *>(&ls->timer));
    uv_async_init(loop, &ls->async, on_async);
    ls->async.data = ls.get();
    uv_unref(reinterpret_cast<uv_handle_t *>(&ls->async));
    ls->readable.resize(kWaitCapacity);
    ls->writable.resize(kWaitCapacity);
    /* Readiness wakes the loop at once; the timer stays as the upper bound. */
    CUDTUnited::instance().epoll().setWakeHook(ls->eid, wake_loop, ls.get());
    // Moving the unique_ptr into the table leaves the object where it is, so this pointer and
    // those stored in the helper handles stay valid.
    LoopState *raw = ls.get();
    g_loops.emplace(loop, std::move(ls));
    return raw;
}

// Maps a public handle to its private state. Null comes back for a null handle, another stream
// type, a handle whose close has finished, or a state without the magic value; the entry points
// use that as their validity test.
HandleState *state_of(const uv_srt_t *handle)
{
    if (handle == nullptr || handle->stream.type != UV_SRT)
        return nullptr;
    auto *hs = static_cast<HandleState *>(handle->srt_reserved[0]);
    return hs != nullptr && hs->magic == kHandleMagic ? hs : nullptr;
}

/* Subscribes the socket with the events the handle waits for now. */
void rearm(HandleState *hs)
{
    int fd = hs->handle->srt_fd;
    if (fd < 0 || hs->closing)
        return;
    // Examples: reading alone gives 1 | 8 = 9, reading with a waiting write gives 1 | 4 | 8 = 13,
    // and waiting for nothing gives 0. A pending connect asks for write readiness, because that is
    // how its outcome shows.
    int wanted = (hs->reading ? kEventRead : 0) | ((hs->want_write || hs->pending_connect) ? kEventWrite : 0);
    if (wanted != 0)
        wanted |= kEventError;
    if (wanted == hs->armed && hs->subscribed)
        return;
    // After a refusal armed and subscribed keep their old values, so the next rearm tries again.
    if (srt_epoll_update_usock(hs->loop->eid, fd, &wanted) == 0) {
        hs->armed = wanted;
        hs->subscribed = true;
    }
    update_timer(hs->loop);
}

// Needs a valid srt_fd. Calling it again for the same socket just stores the same entry and brings
// the subscription up to date.
void watch(HandleState *hs)
{
    hs->loop->watchers[hs->handle->srt_fd] = hs;
    rearm(hs);
}

// Has to run while srt_fd still holds the socket id, so before the socket is closed and the field
// reset to -1; otherwise the watcher entry and the epoll subscription would stay behind.
void unwatch(HandleState *hs)
{
    int fd = hs->handle->srt_fd;
    if (fd < 0)
        return;
    auto it = hs->loop->watchers.find(fd);
    if (it != hs->loop->watchers.end() && it->second == hs)
        hs->loop->watchers.erase(it);
    if (hs->subscribed)
        srt_epoll_remove_usock(hs->loop->eid, fd);
    hs->subscribed = false;
    hs->armed = 0;
}

// Once this returns, srt_connect_done can no longer reach the loop through this connect: it does
// its work under the same lock and finds no entry afterwards.
void drop_token(HandleState *hs)
{
    if (hs->token == 0)
        return;
    std::lock_guard<std::mutex> guard(g_token_lock);
    g_tokens.erase(hs->token);
    hs->token = 0;
}

// Empties the whole queue and schedules each callback with the given status, oldest first. The
// callbacks go through defer, so none of them runs while the caller is still working on the
// handle.
void fail_writes(HandleState *hs, int status)
{
    while (!hs->writes.empty()) {
        WriteItem item = std::move(hs->writes.front());
        hs->writes.pop_front();
        hs->write_queue_bytes = 0;
        defer(hs->loop, [item, status] {
            if (item.cb)
                item.cb(item.req, status);
        });
    }
    hs->want_write = false;
}

// Reads until the socket is drained, the user stops, or kReadsPerEvent is reached. The handle's
// state stays usable even if read_cb closes the handle, because uv_srt_close leaves the deletion
// to a deferred job.
void read_step(HandleState *hs)
{
    uv_srt_t *handle = hs->handle;
    // reading and closing are tested again in every round because read_cb may have stopped or
    // closed the handle.
    for (int i = 0; i < kReadsPerEvent && hs->reading && hs->read_cb && !hs->closing; ++i) {
        uv_buf_t buf = uv_buf_init(nullptr, 0);
        hs->alloc_cb(reinterpret_cast<uv_handle_t *>(handle), kSuggestedRead, &buf);
        // As in libuv, an allocation that yields no buffer is reported as UV_ENOBUFS. Reading
        // stays on, so the next readiness event asks again.
        if (buf.base == nullptr || buf.len == 0) {
            hs->read_cb(reinterpret_cast<uv_stream_t *>(handle), UV_ENOBUFS, &buf);
            return;
        }
        int n = srt_recv(handle->srt_fd, buf.base, static_cast<int>(std::min<size_t>(buf.len, INT32_MAX)));
        if (n < 0) {
            int sys = 0;
            int code = srt_getlasterror(&sys);
            // The library's "nothing to receive yet" code. It becomes a read of 0 bytes, which in
            // libuv means "try later" and not end of stream, and gives the user the allocated
            // buffer back.
            if (code == 6002) {
                hs->read_cb(reinterpret_cast<uv_stream_t *>(handle), 0, &buf);
                return;
            }
            // Switched off before the callback and not after it, so that a read_cb which starts
            // reading again is not undone.
            hs->reading = false;
            rearm(hs);
            // A system errno takes precedence over the library code: sys 104 gives -104, while sys
            // 0 with code 2001 gives -2001.
            hs->read_cb(reinterpret_cast<uv_stream_t *>(handle), sys > 0 ? -sys : -code, &buf);
            return;
        }
        if (n == 0) {
            hs->at_eof = true;
            hs->reading = false;
            rearm(hs);
            hs->read_cb(reinterpret_cast<uv_stream_t *>(handle), UV_EOF, &buf);
            return;
        }
        hs->read_cb(reinterpret_cast<uv_stream_t *>(handle), n, &buf);
        // A partly filled buffer means the socket had no more to give, which saves a further
        // receive call that would only fail.
        if (static_cast<size_t>(n) < buf.len)
            return;
    }
    /* Stopped at the limit with the last buffer full: data may be left. */
    if (hs->reading && !hs->closing)
        hs->loop->more = true;
}

// Sends queued writes in order until the queue is empty, the socket takes no more, or the pass
// limit is reached. Completion callbacks are deferred, so nothing can change the queue while item
// refers to its front element.
void write_step(HandleState *hs)
{
    while (!hs->writes.empty() && !hs->closing && hs->handle->srt_fd >= 0) {
        WriteItem &item = hs->writes.front();
        size_t sent_in_pass = 0;
        int failure = 0;
        bool postponed = false;
        while (item.index < item.bufs.size() && sent_in_pass < kBuffersPerPass) {
            uv_buf_t &b = item.bufs[item.index];
            // Empty buffers are skipped without a send call; a write made up only of them
            // completes with status 0.
            if (b.len == 0) {
                ++item.index;
                continue;
            }
            int n = srt_send(hs->handle->srt_fd, b.base, static_cast<int>(std::min<size_t>(b.len, INT32_MAX)));
            ++sent_in_pass;
            if (n < 0) {
                int code = srt_error_code();
                // This code means that the send buffer is full: the write waits for readiness. Any
                // other code ends the write, with 2001 reported as -2001 and values below 1 as -1.
                if (code == 6001)
                    postponed = true;
                else
                    failure = code < 1 ? -1 : -code;
                break;
            }
            // The subtraction is capped at the counter's value, so the unsigned count cannot wrap
            // around.
            hs->write_queue_bytes -= std::min<size_t>(hs->write_queue_bytes, static_cast<size_t>(n));
            b.base += n;
            b.len -= static_cast<size_t>(n);
            // The library took only part of the buffer, so it has no room for more now; the rest
            // goes out after the next write readiness.
            if (b.len > 0) {
                postponed = true;
                break;
            }
            ++item.index;
        }
        if (failure != 0) {
            WriteItem done = std::move(item);
            hs->writes.pop_front();
            defer(hs->loop, [done, failure] {
                if (done.cb)
                    done.cb(done.req, failure);
            });
            // The writes behind a failed one fail too, because sending them would leave a gap in
            // the byte stream.
            fail_writes(hs, failure);
            rearm(hs);
            return;
        }
        // Tested before the pass limit, so an item of exactly 1024 buffers completes in one pass.
        // With 1025 buffers, 1024 are sent and the last one waits for the next poll.
        if (item.index >= item.bufs.size()) {
            WriteItem done = std::move(item);
            hs->writes.pop_front();
            defer(hs->loop, [done] {
                if (done.cb)
                    done.cb(done.req, 0);
            });
            continue;
        }
        if (postponed || sent_in_pass >= kBuffersPerPass) {
            hs->want_write = true;
            // The pass limit was hit while the socket still accepted data. No new readiness event
            // may follow from that, so the loop is asked to poll again.
            if (!postponed)
                hs->loop->more = true;
            rearm(hs);
            return;
        }
    }
    hs->want_write = false;
    rearm(hs);
}

/* Ends a pending "tcp://" connect once the library has decided. */
void finish_connect(HandleState *hs, int events)
{
    // Stays -1, undecided, if the library's callback has not reported yet; the socket state and
    // the events can still settle the outcome.
    int code = -1;
    {
        std::lock_guard<std::mutex> guard(g_token_lock);
        auto it = g_tokens.find(hs->token);
        if (it != g_tokens.end())
            code = it->second->code.load();
    }
    SRT_SOCKSTATUS st = srt_getsockstate(hs->handle->srt_fd);
    bool connected = code == 0 || st == SRTS_CONNECTED;
    // The socket states are ordered, and everything from SRTS_BROKEN upward is a dead socket.
    bool failed = (code > 0) || st >= SRTS_BROKEN || (events & kEventError) != 0;
    if (!connected && !failed)
        return;
    // Success reported by the callback may be out of date: code 0 with a socket that has broken
    // since then counts as a failed connect.
    if (connected && st != SRTS_CONNECTED && st != SRTS_CONNECTING)
        connected = false;
    drop_token(hs);
    uv_connect_t *req = hs->pending_connect;
    // Cleared before the callback runs, so the callback may reuse or free the request, and a close
    // made inside it does not report the same connect a second time.
    hs->pending_connect = nullptr;
    hs->handle->connected = connected ? 1 : 0;
    req->type = UV_CONNECT;
    if (connected) {
        hs->want_write = !hs->writes.empty();
        rearm(hs);
        if (req->cb)
            req->cb(req, 0);
        // Sends what was queued while connecting. The callback may have closed the handle, hence
        // the new check.
        if (!hs->closing && !hs->writes.empty())
            write_step(hs);
    } else {
        hs->want_write = false;
        rearm(hs);
        if (req->cb)
            req->cb(req, -1);
        fail_writes(hs, UV_ECANCELED);
    }
}

// Sends one socket's readiness to the step that can use it. While a connect is pending all events
// belong to it. An error event starts both reading and writing, so that the failing library call
// yields the actual code.
void io_step(HandleState *hs, int events)
{
    if (hs->closing)
        return;
    if (hs->pending_connect) {
        finish_connect(hs, events);
        return;
    }
    if ((events & (kEventRead | kEventError)) && hs->reading)
        read_step(hs);
    if (!hs->closing && (events & (kEventWrite | kEventError)) && !hs->writes.empty())
        write_step(hs);
}

void poll_once(LoopState *ls)
{
    std::vector<SRTSOCKET> &readable = ls->readable, &writable = ls->writable;
    for (int round = 0; round <= kMaxExtraWaits; ++round) {
        std::fill(readable.begin(), readable.end(), -1);
        std::fill(writable.begin(), writable.end(), -1);
        // In and out values: the capacity of each array goes in, the number of entries filled
        // comes out.
        int nread = kWaitCapacity, nwrite = kWaitCapacity;
        /* A failed wait counts as a time-out. */
        int n = srt_epoll_wait(ls->eid, readable.data(), &nread, writable.data(), &nwrite, 0, nullptr, nullptr,
                               nullptr, nullptr);
        if (n <= 0)
            return;
        /* A socket both readable and writable is called once, with both;
         * both arrays come in ascending order. */
        std::vector<std::pair<int, int>> &ready = ls->ready;
        std::vector<char> &write_taken = ls->write_taken;
        ready.clear();
        write_taken.assign(static_cast<size_t>(nwrite), 0);
        // Only the first nwrite entries are sorted; the -1 filling behind them would break the
        // binary search.
        auto wend = writable.begin() + nwrite;
        for (int i = 0; i < nread; ++i) {
            int fd = readable[static_cast<size_t>(i)];
            if (fd == -1)
                continue;
            int events = kEventRead;
            auto w = std::lower_bound(writable.begin(), wend, fd);
            // Example: readable 3, 7 and writable 7, 9 give the calls (3, 1), (7, 5) and (9, 4).
            if (w != wend && *w == fd) {
                events |= kEventWrite;
                write_taken[static_cast<size_t>(w - writable.begin())] = 1;
            }
            ready.emplace_back(fd, events);
        }
        for (int i = 0; i < nwrite; ++i)
            if (!write_taken[static_cast<size_t>(i)])
                ready.emplace_back(writable[static_cast<size_t>(i)], kEventWrite);
        for (auto [fd, events] : ready) {
            /* A callback may have closed a handle: look each one up anew. */
            auto it = ls->watchers.find(fd);
            if (it != ls->watchers.end())
                io_step(it->second, events);
        }
        if (n != kWaitCapacity)
            return;
    }
}

void poll_loop(LoopState *ls)
{
    int type = loop_type(ls->loop);
    if (type != 1 && type != 2)
        return;
    if (ls->watchers.empty())
        return;
    ls->more = false;
    poll_once(ls);
    if (ls->more) {
        ls->more = false;
        // The flag is needed as well as the send, because on_async polls only when a flag is set.
        // Going through the async handle instead of polling again here lets the loop's other
        // handles run in between.
        ls->wake_signalled.store(1);
        uv_async_send(&ls->async);
    }
}

// Called by the library, possibly on one of its own threads. The opaque value is a token id and
// not a pointer, so a callback that comes after the connect was dropped is recognised by the
// failed lookup.
void srt_connect_done(void *opaque, SRTSOCKET fd, int code, const sockaddr *, int)
{
    auto id = reinterpret_cast<uintptr_t>(opaque);
    if (id == 0) {
        uv_log_printf(nullptr, "fd %d callback fail, opaq is null", fd);
        return;
    }
    std::lock_guard<std::mutex> guard(g_token_lock);
    auto it = g_tokens.find(id);
    if (it == g_tokens.end() || it->second->fd != fd) {
        uv_log_printf(nullptr, "fd %d callback fail, handle_srt is invalid", fd);
        return;
    }
    // Keeps -1 free for "undecided": 0 stays 0, 5 stays 5, and a negative code such as -1 becomes
    // 1.
    it->second->code.store(code == 0 ? 0 : (code > 0 ? code : 1));
    uv_log_printf(nullptr, "fd %d callback notice uv run", fd);
    it->second->loop->connect_signalled.store(1);
    uv_async_send(&it->second->loop->async);
}

// Accepts IPv4 and IPv6 addresses; len is written only on success.
bool valid_family(const struct sockaddr *addr, int *len)
{
    if (addr == nullptr)
        return false;
    if (addr->sa_family == AF_INET)
        *len = sizeof(sockaddr_in);
    else if (addr->sa_family == AF_INET6)
        *len = sizeof(sockaddr_in6);
    else
        return false;
    return true;
}

// A non-empty server name wins over the address. Otherwise the text is host and port, with no
// brackets around IPv6: ::1 with port 443 gives "::1:443". addr must have passed valid_family,
// since any family but AF_INET is read as IPv6.
std::string target_text(const struct sockaddr *addr, const char *server_name)
{
    if (server_name != nullptr && *server_name)
        return server_name;
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (addr->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

bool set_int(SRTSOCKET fd, SRT_SOCKOPT opt, int value)
{
    return srt_setsockflag(fd, opt, &value, sizeof value) == 0;
}

/* The options both connect forms set before connecting; false when the
 * library refuses one that matters. */
bool set_common_options(SRTSOCKET fd, const char *scheme, const std::string &target, bool message_mode)
{
    // Goes first, because in SRT the transmission type presets other options, message mode among
    // them, and would overwrite a value set earlier.
    if (!set_int(fd, SRTO_TRANSMISSIONTYPE, SRTT_FILE))
        return false;
    if (message_mode && !set_int(fd, SRTO_MESSAGEMODE, 1))
        return false;
    std::string url = std::string(scheme) + target;
    if (url.size() > 63)
        url.resize(63);
    if (srt_setsockflag(fd, SRTO_UPSTREAM, url.c_str(), static_cast<int>(url.size())) != 0)
        return false;
    if (srt_setsockflag(fd, SRTO_PACKETFILTER, kFecFilter, static_cast<int>(strlen(kFecFilter))) != 0)
        return false;
    // The one optional setting here: a refusal is logged and the connect goes on.
    if (!set_int(fd, SRTO_FECv2, 1))
        uv_log_printf(nullptr, "set SRTO_FECv2 fail");
    return true;
}

// Turns the library's last error into a code that is never 0, so a failure cannot look like
// success. It is evaluated before the fail helpers close the socket, as that call could replace
// the stored error.
int refused_code()
{
    int code = srt_error_code();
    return code > 0 ? code : kLibraryRefused;
}

// Passes the library's log lines to the hook. Text beyond 4015 characters is cut, and a null
// message arrives as an empty string.
void srt_log_forward(void *, int, const char *, int, const char *, const char *message)
{
    char buffer[4016] = {0};
    if (message != nullptr)
        strncpy(buffer, message, sizeof buffer - 1);
    uv_log_write(buffer, 0);
}

} // namespace

extern "C" {

// Null turns logging off. A thread that has already copied the previous hook may still call it
// once after this returns.
void uv_log_set_callback(uv_log_cb callback)
{
    std::lock_guard<std::mutex> guard(g_hook_lock);
    g_log_hook = callback;
}

void uv_log_write(const char *text, int kind)
{
    uv_log_cb hook;
    {
        std::lock_guard<std::mutex> guard(g_hook_lock);
        // Copied so that the hook runs without the lock; a hook that logs or replaces itself would
        // otherwise block on this mutex.
        hook = g_log_hook;
    }
    if (hook != nullptr)
        hook(text, kind);
}

void uv_log_printf(void *, const char *format, ...)
{
    char buffer[4012];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    uv_log_write(buffer, 0);
}

int uv_loop_set_type(uv_loop_t *loop, int type)
{
    if (loop == nullptr || type > 2 || type < 0)
        return -1;
    {
        // The lock ends before the log line below, so a log hook may ask for the loop's type.
        std::lock_guard<std::mutex> guard(g_type_lock);
        g_loop_types[loop] = type;
    }
    uv_log_printf(nullptr, "set loop type %d", type);
    return 0;
}

int uv_loop_get_type(uv_loop_t *loop)
{
    return loop_type(loop);
}

int uv_srt_loop_epoll_id(uv_loop_t *loop)
{
    LoopState *ls = loop_state(loop, false);
    return ls ? ls->eid : -1;
}

// Takes the loop's SRT state down in a fixed order: unlink it, silence the wake hook, close the
// handles, run the callbacks due, let libuv finish its closes, release the epoll. The loop itself
// must still be valid, as it is run once more here. Calling this for a loop without SRT state only
// forgets its type.
void uv_srt_loop_release(uv_loop_t *loop)
{
    std::unique_ptr<LoopState> ls;
    {
        std::lock_guard<std::mutex> guard(g_loops_lock);
        auto it = g_loops.find(loop);
        if (it != g_loops.end()) {
            ls = std::move(it->second);
            g_loops.erase(it);
        }
    }
    {
        std::lock_guard<std::mutex> guard(g_type_lock);
        // With the type gone poll_loop returns at once, so the uv_run below moves no more SRT
        // data.
        g_loop_types.erase(loop);
    }
    if (!ls)
        return;
    /* No SRT thread calls into the loop state from here on. */
    if (ls->eid != -1)
        CUDTUnited::instance().epoll().setWakeHook(ls->eid, nullptr, nullptr);
    /* Handles still open are closed now; their callbacks run here. */
    std::vector<HandleState *> open(ls->handles.begin(), ls->handles.end());
    for (HandleState *hs : open)
        if (!hs->closing)
            uv_srt_close(hs->handle, nullptr);
    // Comes before the deferred jobs, because those delete the handle states that the completions
    // point to.
    complete_connects(ls.get());
    while (!ls->deferred.empty())
        run_deferred(ls.get());
    /* The mainloop's last walk closed the helper handles; a loop that is
     * released without that walk gets them closed here. */
    for (uv_handle_t *h : {reinterpret_cast<uv_handle_t *>(&ls->check), reinterpret_cast<uv_handle_t *>(&ls->timer),
                           reinterpret_cast<uv_handle_t *>(&ls->async)})
        if (!uv_is_closing(h))
            uv_close(h, nullptr);
    // One turn that does not block lets libuv finish closing the helper handles while the memory
    // they live in still exists.
    uv_run(loop, UV_RUN_NOWAIT);
    if (ls->eid != -1)
        srt_epoll_release(ls->eid);
}

int uv_srt_init(uv_loop_t *loop, uv_srt_t *handle)
{
    return uv_srt_init_ex(loop, handle, 0);
}

// Prepares a handle without making a socket; the connect calls do that. The low byte of flags may
// name an address family, which is checked but not kept, and other bits are refused.
int uv_srt_init_ex(uv_loop_t *loop, uv_srt_t *handle, unsigned int flags)
{
    unsigned int family = flags & 0xFF;
    if ((family != 0 && family != AF_INET && family != AF_INET6) || (flags & ~0xFFu) != 0)
        return UV_EINVAL;
    if (loop == nullptr || handle == nullptr)
        return UV_EINVAL;
    LoopState *ls = loop_state(loop, true);
    if (ls == nullptr)
        return -1;
    // Wipes the whole structure, so fields the caller wants to set, such as its data pointer, have
    // to be set after this call.
    memset(handle, 0, sizeof *handle);
    handle->stream.loop = loop;
    handle->stream.type = UV_SRT;
    handle->srt_fd = -1;
    handle->connected = 0;
    // Freed by the last job of uv_srt_close, so a handle that was set up needs a close, or the
    // release of its loop, even if it never connected.
    auto *hs = new HandleState();
    hs->handle = handle;
    hs->loop = ls;
    handle->srt_reserved[0] = hs;
    ls->handles.insert(hs);
    return 0;
}

// Starts a connect and returns. 0 means that cb will report the outcome from the loop; with any
// other value, a negative UV_ code or a positive library code, cb is not called for this request.
int uv_srt_connect(uv_connect_t *req, uv_srt_t *handle, const struct sockaddr *addr, uv_connect_cb cb,
                   const char *server_name)
{
    HandleState *hs = state_of(handle);
    int addrlen = 0;
    if (hs == nullptr || req == nullptr || !valid_family(addr, &addrlen) || hs->closing)
        return UV_EINVAL;
    if (hs->pending_connect)
        return UV_EALREADY;
    if (handle->srt_fd >= 0)
        return kLibraryRefused;
    SRTSOCKET fd = srt_create_socket();
    if (fd == SRT_INVALID_SOCK)
        return refused_code();
    std::string target = target_text(addr, server_name);
    // Undoes a half-made connect. The token goes first, so a late library callback is ignored, and
    // unwatch runs while srt_fd still names the socket. pending_connect is set just before watch,
    // so it tells whether there is a subscription to remove.
    auto fail = [&](int code) {
        drop_token(hs);
        if (hs->pending_connect) {
            unwatch(hs);
            hs->pending_connect = nullptr;
        }
        srt_close(fd);
        handle->srt_fd = -1;
        handle->connected = 0;
        update_timer(hs->loop);
        return code;
    };
    // With synchronous receiving off, srt_connect returns at once instead of blocking the loop
    // thread.
    if (!set_common_options(fd, "tcp://", target, false) || !set_int(fd, SRTO_RECVSYNC, 0) ||
        !set_int(fd, SRTO_SENDSYNC, 1))
        return fail(refused_code());
    handle->srt_fd = fd;
    auto token = std::make_shared<ConnectToken>();
    token->loop = hs->loop;
    token->state = hs;
    token->fd = fd;
    {
        // Registered before the connect starts, since the library may report from another thread
        // before srt_connect has returned.
        std::lock_guard<std::mutex> guard(g_token_lock);
        hs->token = g_next_token++;
        g_tokens.emplace(hs->token, token);
    }
    if (srt_connect_callback(fd, srt_connect_done, reinterpret_cast<void *>(static_cast<uintptr_t>(hs->token))) != 0)
        return fail(refused_code());
    req->cb = cb;
    req->handle = reinterpret_cast<uv_stream_t *>(handle);
    req->type = UV_UNKNOWN_REQ;
    hs->pending_connect = req;
    watch(hs);
    if (srt_connect(fd, addr, addrlen) != 0)
        return fail(refused_code());
    return 0;
}

// Connects in one synchronous step and announces the result later. Unlike uv_srt_connect, once the
// arguments are accepted a failure is both returned and reported through cb, so callers must not
// clean up twice.
int uv_srt_connect_udp(uv_loop_t *loop, uv_connect_t *req, uv_srt_t *handle, uv_udp_t *udp,
                       const struct sockaddr *addr, uv_connect_cb cb, const char *server_name)
{
    HandleState *hs = state_of(handle);
    int addrlen = 0;
    if (hs == nullptr || req == nullptr || loop == nullptr || !valid_family(addr, &addrlen) || hs->closing)
        return UV_EINVAL;
    if (hs->pending_connect)
        return UV_EALREADY;
    req->cb = cb;
    req->handle = reinterpret_cast<uv_stream_t *>(handle);
    req->type = UV_UNKNOWN_REQ;
    // Queues the request for complete_connects, so cb runs from the loop and not inside this call.
    auto complete = [&](int code) {
        hs->loop->completions.emplace_back(req, hs);
        uv_async_send(&hs->loop->async);
        update_timer(hs->loop);
        return code;
    };
    if (handle->srt_fd >= 0) {
        handle->connected = 0;
        return complete(kLibraryRefused);
    }
    SRTSOCKET fd = srt_create_socket();
    if (fd == SRT_INVALID_SOCK) {
        handle->connected = 0;
        return complete(refused_code());
    }
    auto fail = [&](int code) {
        srt_close(fd);
        handle->srt_fd = -1;
        handle->connected = 0;
        return complete(code);
    };
    if (!set_common_options(fd, "udp://", target_text(addr, server_name), true))
        return fail(refused_code());
    handle->srt_fd = fd;
    if (srt_connect(fd, addr, addrlen) != 0)
        return fail(refused_code());
    // Switched off only after the connect, which relied on blocking; from here on sends and
    // receives run on the loop thread and must not wait.
    if (!set_int(fd, SRTO_SENDSYNC, 0) || !set_int(fd, SRTO_RECVSYNC, 0))
        return fail(refused_code());
    if (udp != nullptr) {
        // The attach creates the link that the connect looks up, and the take-over behind it reads
        // srt_fd from the handle, so both need the assignments above.
        if (uv_srt_udp_attach(loop, udp, handle) != 0 || uv_srt_udp_connect(udp, addr) != 0)
            return fail(kLibraryRefused);
    }
    handle->connected = 1;
    return complete(0);
}

int uv_srt_getsockname(const uv_srt_t *handle, struct sockaddr *name, int *namelen)
{
    if (handle == nullptr || handle->srt_fd < 0)
        return -1;
    return srt_getsockname(handle->srt_fd, name, namelen);
}

int uv_srt_getpeername(const uv_srt_t *handle, struct sockaddr *name, int *namelen)
{
    if (handle == nullptr || handle->srt_fd < 0)
        return -1;
    return srt_getpeername(handle->srt_fd, name, namelen);
}

int uv_srt_read_start(uv_srt_t *handle, uv_alloc_cb alloc_cb, uv_read_cb read_cb)
{
    HandleState *hs = state_of(handle);
    if (hs == nullptr || alloc_cb == nullptr || read_cb == nullptr)
        return UV_EINVAL;
    if (hs->closing)
        return UV_EINVAL;
    if (handle->srt_fd < 0)
        return UV_ENOTCONN;
    hs->alloc_cb = alloc_cb;
    hs->read_cb = read_cb;
    hs->reading = true;
    watch(hs);
    return 0;
}

// Stopping a handle that is not set up or already closed counts as success, and so does stopping
// twice.
int uv_srt_read_stop(uv_srt_t *handle)
{
    HandleState *hs = state_of(handle);
    if (hs == nullptr)
        return 0;
    hs->reading = false;
    rearm(hs);
    update_timer(hs->loop);
    return 0;
}

// Queues a write and, if nothing is ahead of it, tries to send at once. Even then cb runs later
// from the loop. A non-zero return means that nothing was queued and cb will not run.
int uv_srt_write(uv_write_t *req, uv_srt_t *handle, const uv_buf_t bufs[], unsigned int nbufs, uv_write_cb cb)
{
    HandleState *hs = state_of(handle);
    if (hs == nullptr || req == nullptr || (nbufs > 0 && bufs == nullptr))
        return UV_EINVAL;
    if (hs->closing || handle->srt_fd < 0)
        return UV_EPIPE;
    req->type = UV_WRITE;
    req->handle = reinterpret_cast<uv_stream_t *>(handle);
    req->cb = cb;
    WriteItem item;
    item.req = req;
    item.cb = cb;
    item.bufs.assign(bufs, bufs + nbufs);
    for (const uv_buf_t &b : item.bufs)
        hs->write_queue_bytes += b.len;
    bool was_empty = hs->writes.empty();
    hs->writes.push_back(std::move(item));
    // Only queued for now: finish_connect sends the queue on success and cancels it on failure.
    if (hs->pending_connect) {
        update_timer(hs->loop);
        return 0;
    }
    // Data sent directly while older writes wait would overtake them, so a new write starts
    // sending only on an empty queue.
    if (was_empty)
        write_step(hs);
    else {
        hs->want_write = true;
        rearm(hs);
    }
    return 0;
}

namespace {
/* Longest a closed connection stays to deliver what it was given. */
constexpr int kCloseLingerSeconds = 5;

void linger_after_close(SRTSOCKET fd)
{
    // Laid out like struct linger: switched on, then the time in seconds.
    const int linger[2] = {1, kCloseLingerSeconds};
    if (!set_int(fd, SRTO_SENDSYNC, 0) || srt_setsockflag(fd, SRTO_LINGERTIME, linger, sizeof linger) != 0)
        uv_log_printf(nullptr, "srt close: no linger for %d, its unsent tail is dropped", fd);
}
} // namespace

// Closes in two stages: the socket and its subscription go at once, the state and callbacks follow
// in deferred jobs. The caller must keep the handle's memory until close_cb has run. A second
// close is ignored, and its callback is not called.
void uv_srt_close(uv_srt_t *handle, uv_close_cb close_cb)
{
    HandleState *hs = state_of(handle);
    if (hs == nullptr || hs->closing)
        return;
    hs->closing = true;
    // Runs before srt_fd is reset below, since it finds the subscription by that id.
    unwatch(hs);
    hs->reading = false;
    drop_token(hs);
    LoopState *ls = hs->loop;
    if (hs->pending_connect) {
        uv_connect_t *req = hs->pending_connect;
        hs->pending_connect = nullptr;
        defer(ls, [req] {
            req->type = UV_CONNECT;
            if (req->cb)
                req->cb(req, UV_ECANCELED);
        });
    }
    fail_writes(hs, UV_ECANCELED);
    if (handle->srt_fd >= 0) {
        /* Bytes whose write completed still reach the peer, as over TCP:
         * the socket stays behind the close, without blocking the loop,
         * until its send buffer is acknowledged or the bound runs out. */
        if (handle->connected)
            linger_after_close(handle->srt_fd);
        srt_close(handle->srt_fd);
    }
    handle->srt_fd = -1;
    handle->connected = 0;
    // Queued last, so the cancelled connect and writes report before close_cb.
    defer(ls, [ls, hs, handle, close_cb] {
        ls->handles.erase(hs);
        hs->magic = 0;
        delete hs;
        // Cleared before the callback, which may free the handle.
        handle->srt_reserved[0] = nullptr;
        if (close_cb)
            close_cb(reinterpret_cast<uv_handle_t *>(handle));
    });
}

// A handle that was never set up or has finished closing also counts as closing.
int uv_srt_is_closing(const uv_srt_t *handle)
{
    HandleState *hs = state_of(handle);
    return hs == nullptr || hs->closing ? 1 : 0;
}

size_t uv_srt_get_write_queue_size(const uv_srt_t *handle)
{
    HandleState *hs = state_of(handle);
    return hs ? hs->write_queue_bytes : 0;
}

// Copies totals since the connection began; the 0 passed to srt_bstats leaves the library's
// counters running.
int uv_srt_get_stats(const uv_srt_t *handle, uv_srt_stats_t *stats)
{
    if (handle == nullptr || stats == nullptr || handle->srt_fd < 0)
        return -1;
    SRT_TRACEBSTATS perf;
    if (srt_bstats(handle->srt_fd, &perf, 0) != 0)
        return -1;
    stats->pkt_sent = perf.pktSentTotal;
    stats->pkt_recv = perf.pktRecvTotal;
    stats->pkt_retrans = perf.pktRetransTotal;
    stats->pkt_rcv_loss = perf.pktRcvLossTotal;
    stats->rtt_ms = perf.msRTT;
    return 0;
}

void uv_srt_setup(void *user, const char *target, int port, uv_srt_switch_cb callback)
{
    srt_setlogflags(9);
    srt_setloglevel(3);
    srt_setlogarealevel(1, 7);
    // Installed before the detection calls, so their log lines already reach the hook.
    srt_setloghandler(nullptr, srt_log_forward);
    srt_register_detect(target, port, user, callback);
    srt_start_testfecv2();
    srt_detectinit();
}

#ifdef TAVRO_TEST_HOOKS
void uv_srt_scale_detect_timing_for_tests(double scale)
{
    CUDTUnited::DetectTiming t;
    // A scale of 1, 0 or below restores the default timings.
    if (scale > 0 && scale != 1) {
        auto scaled = [scale](srt::sync::Duration d) {
            // Never shorter than 1000 microseconds: 50 ms at scale 0.01 would be 500 and is raised
            // to 1000.
            return srt::sync::fromMicroseconds(std::max<int64_t>(1000, static_cast<int64_t>(
                                                                            srt::sync::countMicroseconds(d) * scale)));
        };
        t.connectRetry = scaled(t.connectRetry);
        t.connectPause = scaled(t.connectPause);
        t.firstPeriod = scaled(t.firstPeriod);
        t.laterPeriod = scaled(t.laterPeriod);
        t.epollWaitMs = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(t.epollWaitMs) * scale));
    }
    CUDTUnited::instance().setDetectTimingForTests(t);
}
#endif

int uv_srt_startup(void)
{
    return srt_startup();
}

int uv_srt_cleanup(void)
{
    /* A session's end never waits for a peer that stopped acknowledging:
     * lingering closes finish in the collector. */
    return srt_cleanup_async();
}

void uv_srt_detect_cleanup(void)
{
    srt_detect_cleanup();
}

void uv_srt_detect_release(void *user)
{
    srt_detect_release(user);
}

void uv_srt_set_state_dir(const char *directory)
{
    srt_set_state_dir(directory);
}

int uv_srt_get_conn_type(const char *target, int port)
{
    return srt_get_conn_type(target, port);
}

} // extern "C"
