/* The per-session event loop and its timers. */
#include "tavro-mainloop.h"
#include "uv-srt.h"

#include <atomic>
#include <deque>
#include <mutex>

/* Named, not anonymous: the structs below keep these types as members and
 * are seen from other sources of a unity build. */
namespace tavro_mainloop_detail {

// One queued call. When destroy is set it is the job's last step, whether func ran (run_job) or
// the job was turned away (refuse_job), so data can be released there.
struct TavroJob {
    TavroJobFunc func;
    gpointer data;
    GDestroyNotify destroy;
};

// Shared by the mainloops of the process, and atomic because the setter may run on one thread
// while a loop thread is firing a timer.
std::atomic<TavroChannelExecFunc> g_channel_exec{nullptr};

/* Where a mainloop is in its life. Only tavro_mainloop_run moves it on,
 * under the job lock. */
enum LoopPhase : int {
    kLoopIdle = 0,    /* not entered yet: jobs wait, synchronous calls run inline */
    kLoopRunning = 1, /* the loop thread runs jobs */
    kLoopClosing = 2, /* past its last job: what is posted waits for the end */
    kLoopEnded = 3,   /* closed: nothing runs any more, jobs are refused */
};

} // namespace tavro_mainloop_detail

using namespace tavro_mainloop_detail;

struct TavroMainloop {
    // Guarded by job_lock; taken from the front and filled at the back, so jobs run in the order
    // they were posted.
    std::deque<TavroJob> jobs;
    std::mutex job_lock;
    gpointer owner;
    // Both references are dropped by the close sequence: one by closing_job, the other by
    // async_job_close_cb. Zero therefore comes after jobs_async is closed, and stops the loop.
    // This count governs the loop, holds governs the memory.
    std::atomic<int> ref_count{2};
    std::atomic<int> closing{0};
    // Guarded by timer_lock. NULL marks the teardown: adding a timer then fails and removing one
    // does nothing.
    GHashTable *timers; /* id -> TavroTimer */
    int next_timer_id = 1;
    std::mutex timer_lock;
    uv_loop_t *loop;
    uv_async_t jobs_async;
    std::atomic<GThread *> loop_thread{nullptr};
    std::atomic<int> phase{kLoopIdle}; /* LoopPhase; written under job_lock */
    /* Who keeps this struct (not its loop): the run, each timer record and
     * each tavro_mainloop_hold. The last release frees it. */
    std::atomic<int> holds{1};
};

struct TavroTimer {
    uint64_t first_ms;
    uint64_t repeat_ms;
    TavroChannel *channel;
    GSourceFunc callback;
    GDestroyNotify destroy;
    gpointer data;
    uv_timer_t handle;
    TavroMainloop *mainloop; /* held by the record */
    bool initialised; /* the libuv handle exists (start ran) */
};

namespace {

// fetch_sub gives the count before the decrement, so 1 means the last hold. With the run and two
// timer records the count goes 3, 2, 1, and the third release deletes. The caller must not touch
// the pointer afterwards.
void release_struct(TavroMainloop *mainloop)
{
    if (mainloop != nullptr && mainloop->holds.fetch_sub(1) == 1) {
        delete mainloop;
    }
}

/* What a loop that has ended does with a job: never runs it, only lets its
 * data go. */
void refuse_job(const char *what, const TavroJob &job)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s: the loop has ended, job %p not run", what,
          (void *)job.func);
    if (job.destroy != nullptr) {
        job.destroy(job.data);
    }
}

void run_job(const TavroJob &job)
{
    job.func(job.data);
    if (job.destroy != nullptr) {
        job.destroy(job.data);
    }
}

// Empties the whole queue on each wake-up, because libuv may merge several uv_async_send calls
// into one callback. Taking one job per callback could leave the others waiting.
void drain_jobs(uv_async_t *async)
{
    auto *mainloop = static_cast<TavroMainloop *>(async->data);
    for (;;) {
        TavroJob job;
        {
            // The lock covers only the taking of a job. It is free again while the job runs, so a
            // job can itself post; such a job is picked up by this same pass.
            std::lock_guard<std::mutex> guard(mainloop->job_lock);
            if (mainloop->jobs.empty()) {
                return;
            }
            job = mainloop->jobs.front();
            mainloop->jobs.pop_front();
        }
        run_job(job);
    }
}

void on_uv_close(uv_handle_t *handle)
{
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%s %p", "on_uv_close", (void *)handle);
}

void on_uv_walk(uv_handle_t *handle, void *)
{
    // Closing a handle twice is an error in libuv, and timers stopped in the teardown may still be
    // closing when the walk reaches them.
    if (!uv_is_closing(handle)) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s uv close %p", "on_uv_walk", (void *)handle);
        uv_close(handle, on_uv_close);
    }
}

// Runs once libuv has let go of jobs_async, and drops the second reference. This is the point
// where the timers are stopped and the loop is told to end.
void async_job_close_cb(uv_handle_t *handle)
{
    auto *mainloop = static_cast<TavroMainloop *>(handle->data);
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s %p", "_async_job_close_cb", (void *)mainloop);
    tavro_mainloop_unref(mainloop);
}

// Runs on the loop thread, as uv_close requires. Jobs already queued behind it still run, since
// drain_jobs goes on until the queue is empty.
void closing_job(gpointer data)
{
    auto *mainloop = static_cast<TavroMainloop *>(data);
    uv_close(reinterpret_cast<uv_handle_t *>(&mainloop->jobs_async), async_job_close_cb);
    tavro_mainloop_unref(mainloop);
}

/* Rendezvous of a synchronous call, on the caller's stack. */
struct SyncCall {
    GMutex lock;
    GCond cond;
    bool done;
    TavroJobFunc func;
    gpointer data;
    GDestroyNotify done_func;
};

void sync_call_run(gpointer data)
{
    auto *call = static_cast<SyncCall *>(data);
    call->func(call->data);
}

// Serves both outcomes of a synchronous call: run_job calls it after the function has run,
// refuse_job calls it instead of the function. Either way the waiting caller wakes.
void sync_call_done(gpointer data)
{
    auto *call = static_cast<SyncCall *>(data);
    if (call->done_func != nullptr) {
        call->done_func(call->data);
    }
    // The signal is sent under the lock. The SyncCall lives on the caller's stack, so if done
    // could be seen before the signal, the caller might return and take cond away too early.
    g_mutex_lock(&call->lock);
    call->done = true;
    g_cond_signal(&call->cond);
    g_mutex_unlock(&call->lock);
}

void safe_timer_cb(uv_timer_t *handle)
{
    auto *timer = static_cast<TavroTimer *>(handle->data);
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "[tavro] [debug] %s %p", "_safe_timer_cb", (void *)timer);
    // Loaded once, so that the check and the call use the same pointer even if another is
    // installed meanwhile.
    TavroChannelExecFunc exec = g_channel_exec.load();
    if (timer->channel != nullptr && exec != nullptr) {
        exec(timer->channel, timer->callback, timer->data);
    } else {
        timer->callback(timer->data);
    }
}

void timer_free(TavroTimer *timer)
{
    if (timer->destroy != nullptr) {
        timer->destroy(timer->data);
    }
    // The mainloop is read before the record is freed, and released last because this hold may be
    // the one that keeps the struct alive.
    TavroMainloop *mainloop = timer->mainloop;
    g_free(timer);
    release_struct(mainloop);
}

// The record contains the libuv handle, so it can be freed only here, after libuv has finished
// closing it.
void timer_close_cb(uv_handle_t *handle)
{
    timer_free(static_cast<TavroTimer *>(handle->data));
}

void timer_start_job(gpointer data)
{
    auto *timer = static_cast<TavroTimer *>(data);
    int err = uv_timer_init(timer->mainloop->loop, &timer->handle);
    if (err == 0) {
        // Set as soon as the handle exists, before it is started: if uv_timer_start then fails,
        // stopping must still close the handle instead of freeing the record at once.
        timer->initialised = true;
        timer->handle.data = timer;
        err = uv_timer_start(&timer->handle, safe_timer_cb, timer->first_ms, timer->repeat_ms);
    }
    if (err != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Line: %d. uv failed with %d", 185, err);
    }
}

/* A stop that the loop may refuse: ran tells whether it reached the loop. */
struct TimerStop {
    TavroTimer *timer;
    bool ran;
};

void timer_stop_job(gpointer data)
{
    auto *stop = static_cast<TimerStop *>(data);
    stop->ran = true;
    TavroTimer *timer = stop->timer;
    if (!timer->initialised) {
        /* Never started: there is no handle to close. */
        timer_free(timer);
        return;
    }
    int err = uv_timer_stop(&timer->handle);
    if (err != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "Line: %d. uv failed with %d", 200, err);
    }
    uv_close(reinterpret_cast<uv_handle_t *>(&timer->handle), timer_close_cb);
}

/* Stops every timer still registered; loop thread, last reference gone. */
void stop_all_timers(TavroMainloop *mainloop)
{
    // Held throughout. tavro_timer_stop runs inline here because this is the loop thread, and it
    // does not touch the table, so the iteration stays valid.
    std::lock_guard<std::mutex> guard(mainloop->timer_lock);
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, mainloop->timers);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "remove tavro timer id %d, %p", GPOINTER_TO_INT(key),
              value);
        tavro_timer_stop(static_cast<TavroTimer *>(value));
    }
    // The table was made without destroy functions, so this frees the table alone. The records are
    // freed by their own stop.
    g_hash_table_destroy(mainloop->timers);
    mainloop->timers = nullptr;
}

} // namespace

TavroMainloop *tavro_mainloop_new(gpointer owner)
{
    auto *mainloop = new TavroMainloop();
    mainloop->owner = owner;
    mainloop->loop = g_new0(uv_loop_t, 1);
    int err = uv_loop_init(mainloop->loop);
    if (err != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "uv loop init failed with err %d, %s", err,
              uv_strerror(err));
        g_free(mainloop->loop);
        delete mainloop;
        return nullptr;
    }
    mainloop->timers = g_hash_table_new(g_direct_hash, g_direct_equal);
    // This handle also keeps the loop alive: with no timers and no jobs, uv_run still waits here
    // instead of returning.
    uv_async_init(mainloop->loop, &mainloop->jobs_async, drain_jobs);
    mainloop->jobs_async.data = mainloop;
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s mainloop:%p, loop:%p, jobs_async %p", "tavro_mainloop_new",
          (void *)mainloop, (void *)mainloop->loop, (void *)&mainloop->jobs_async);
    return mainloop;
}

void tavro_mainloop_run(TavroMainloop *mainloop)
{
    g_return_if_fail(mainloop != NULL);
    {
        std::lock_guard<std::mutex> guard(mainloop->job_lock);
        // From here tavro_mainloop_call_sync queues instead of running inline on its caller's
        // thread.
        mainloop->phase.store(kLoopRunning);
    }
    mainloop->loop_thread.store(g_thread_self());
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "tavro mainloop run thread %p mainloop %p",
          (void *)g_thread_self(), (void *)mainloop);
    uv_loop_t *loop = mainloop->loop;
    // Returns after the teardown has called uv_stop. The walk then closes the remaining handles,
    // and the loop after it turns until their close callbacks have run, which uv_loop_close needs.
    uv_run(loop, UV_RUN_DEFAULT);
    uv_walk(loop, on_uv_walk, mainloop);
    while (uv_run(loop, UV_RUN_ONCE) != 0) {
    }
    /* SRT handles and the SRT poll state of the loop go with it. */
    uv_srt_loop_release(loop);
    {
        /* No wake-up goes to a loop about to close: what comes now waits
         * for the end below. */
        std::lock_guard<std::mutex> guard(mainloop->job_lock);
        mainloop->phase.store(kLoopClosing);
    }
    // Cleared before the late jobs are refused: a destroy step that makes a synchronous call from
    // this thread is then refused too, not run inline on a closed loop.
    mainloop->loop_thread.store(nullptr);
    int err = uv_loop_close(loop);
    if (err != 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "failed to close uv loop %d %s", err, uv_strerror(err));
    } else {
        g_log(nullptr, G_LOG_LEVEL_INFO, "uv loop closed. mainloop %p, loop %p", (void *)mainloop,
              (void *)loop);
    }
    /* Jobs posted too late are not run; their destroy step still runs so
     * that their data is released and a synchronous caller is let go. From
     * here on every job is refused at once. */
    std::deque<TavroJob> late;
    {
        std::lock_guard<std::mutex> guard(mainloop->job_lock);
        mainloop->phase.store(kLoopEnded);
        late.swap(mainloop->jobs);
    }
    // Done without job_lock, because a destroy step may post again. That post takes the lock,
    // finds the loop ended and is refused.
    for (const TavroJob &job : late) {
        refuse_job("tavro_mainloop_run", job);
    }
    // A loop that could not be closed still has handles or requests tied to it, so its memory is
    // kept.
    if (err == 0) {
        g_free(loop);
    }
    mainloop->loop = nullptr;
    release_struct(mainloop);
}

void tavro_mainloop_hold(TavroMainloop *mainloop)
{
    if (mainloop != nullptr) {
        mainloop->holds.fetch_add(1);
    }
}

void tavro_mainloop_release(TavroMainloop *mainloop)
{
    release_struct(mainloop);
}

void tavro_mainloop_close(TavroMainloop *mainloop)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s %p", "tavro_mainloop_close", (void *)mainloop);
    if (mainloop == nullptr) {
        g_return_if_fail_warning(nullptr, "tavro_mainloop_close", "mainloop != NULL");
        return;
    }
    // Only the first call goes on. A second closing_job would close jobs_async twice and drop more
    // references than there are.
    if (mainloop->closing.exchange(1) != 0) {
        return;
    }
    tavro_mainloop_post_job(mainloop, closing_job, mainloop, nullptr);
}

void tavro_mainloop_unref(TavroMainloop *mainloop)
{
    int count = mainloop->ref_count.fetch_sub(1) - 1;
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "%s %p ref count %d", "tavro_mainloop_unref",
          (void *)mainloop, count);
    if (count != 0) {
        return;
    }
    // The timers are stopped before uv_stop. Their close callbacks are still pending then and run
    // in the last turns made by tavro_mainloop_run.
    stop_all_timers(mainloop);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "uv_stop a");
    uv_stop(mainloop->loop);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "uv_stop b");
}

void tavro_mainloop_post_job(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                             GDestroyNotify destroy)
{
    if (mainloop == nullptr || func == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> guard(mainloop->job_lock);
    int phase = mainloop->phase.load();
    if (phase == kLoopEnded) {
        // Unlocked first, since the destroy step runs arbitrary code that may come back to this
        // function.
        guard.unlock();
        refuse_job("tavro_mainloop_post_job", {func, data, destroy});
        return;
    }
    mainloop->jobs.push_back({func, data, destroy});
    /* Under the lock, so that the loop cannot close in between. */
    if (phase != kLoopClosing) {
        // Sent for an idle loop as well, so jobs posted before the run are served once the loop
        // starts.
        uv_async_send(&mainloop->jobs_async);
    }
}

gboolean tavro_mainloop_is_loop_thread(TavroMainloop *mainloop)
{
    if (mainloop == nullptr) {
        return FALSE;
    }
    GThread *thread = mainloop->loop_thread.load();
    return thread != nullptr && thread == g_thread_self();
}

void tavro_mainloop_call_sync(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                              GDestroyNotify done)
{
    if (mainloop == nullptr || func == nullptr) {
        return;
    }
    int phase = mainloop->phase.load();
    if (phase == kLoopEnded) {
        refuse_job("tavro_mainloop_call_sync", {func, data, done});
        return;
    }
    // Nothing drives the loop yet, so waiting could block for ever; the caller's thread does the
    // work itself. A timer started at this stage is set up this way.
    if (phase == kLoopIdle) {
        run_job({func, data, done});
        return;
    }
    tavro_mainloop_call_on_loop(mainloop, func, data, done);
}

void tavro_mainloop_call_on_loop(TavroMainloop *mainloop, TavroJobFunc func, gpointer data,
                                 GDestroyNotify done)
{
    if (mainloop == nullptr || func == nullptr) {
        return;
    }
    // Checked first: the loop thread would otherwise wait for a job that only it can run.
    if (mainloop->loop_thread.load() == g_thread_self()) {
        run_job({func, data, done});
        return;
    }
    if (mainloop->phase.load() == kLoopEnded) {
        refuse_job("tavro_mainloop_call_on_loop", {func, data, done});
        return;
    }
    SyncCall call;
    g_mutex_init(&call.lock);
    g_cond_init(&call.cond);
    call.done = false;
    call.func = func;
    call.data = data;
    call.done_func = done;
    // The loop may end between the check above and this post. sync_call_done has then already set
    // done, or will at the end of the run, so the wait below still finishes.
    tavro_mainloop_post_job(mainloop, sync_call_run, &call, sync_call_done);
    g_mutex_lock(&call.lock);
    while (!call.done) {
        g_cond_wait(&call.cond, &call.lock);
    }
    g_mutex_unlock(&call.lock);
    g_mutex_clear(&call.lock);
    g_cond_clear(&call.cond);
}

uv_loop_t *tavro_mainloop_get_uv_loop(TavroMainloop *mainloop)
{
    return mainloop != nullptr ? mainloop->loop : nullptr;
}

TavroTimer *tavro_timer_new(TavroMainloop *mainloop, TavroChannel *channel, uint64_t first_ms,
                            uint64_t repeat_ms, GSourceFunc callback, gpointer data,
                            GDestroyNotify destroy)
{
    auto *timer = g_new0(TavroTimer, 1);
    timer->first_ms = first_ms;
    timer->repeat_ms = repeat_ms;
    timer->channel = channel;
    timer->callback = callback;
    timer->destroy = destroy;
    timer->data = data;
    timer->handle.data = timer;
    timer->mainloop = mainloop;
    // Keeps the struct valid for a stop that comes after the loop's end; timer_free gives the hold
    // back.
    tavro_mainloop_hold(mainloop);
    return timer;
}

void tavro_timer_start(TavroTimer *timer)
{
    if (timer != nullptr) {
        tavro_mainloop_call_sync(timer->mainloop, timer_start_job, timer, nullptr);
    }
}

void tavro_timer_stop(TavroTimer *timer)
{
    if (timer == nullptr) {
        return;
    }
    // On the stack, which works because the call waits. Once ran is true the record may already be
    // freed, so only this flag is read afterwards.
    TimerStop stop{timer, false};
    tavro_mainloop_call_sync(timer->mainloop, timer_stop_job, &stop, nullptr);
    if (!stop.ran) {
        /* Refused: the loop has ended and its last pass closed the handle
         * (a record never started has none); only memory is left. */
        timer_free(timer);
    }
}

// Returns an id from 1 upwards, or -1 on failure, in which case data stays with the caller. A
// timer with repeat 0 keeps its record and id after firing, until it is removed or the mainloop is
// torn down.
int tavro_timeout_add(TavroMainloop *mainloop, uint64_t first_ms, uint64_t repeat_ms,
                      GSourceFunc callback, gpointer data, GDestroyNotify destroy)
{
    if (mainloop == nullptr || callback == nullptr) {
        g_return_if_fail_warning(nullptr, "tavro_timeout_add", "mainloop && cb_func");
        return -1;
    }
    TavroTimer *timer;
    int id;
    {
        std::lock_guard<std::mutex> guard(mainloop->timer_lock);
        if (mainloop->timers == nullptr) {
            return -1; /* the mainloop is being torn down */
        }
        id = mainloop->next_timer_id++;
        timer = tavro_timer_new(mainloop, nullptr, first_ms, repeat_ms, callback, data, destroy);
        g_log(nullptr, G_LOG_LEVEL_INFO, "add tavro timer id %d, %p", id, (void *)timer);
        g_hash_table_insert(mainloop->timers, GINT_TO_POINTER(id), timer);
    }
    // Started after timer_lock is dropped. The start may wait for the loop thread, which takes
    // that lock in the teardown, and both would then wait for each other.
    tavro_timer_start(timer);
    return id;
}

void tavro_timeout_remove(TavroMainloop *mainloop, int id)
{
    if (mainloop == nullptr) {
        g_return_if_fail_warning(nullptr, "tavro_timeout_remove", "mainloop != NULL");
        return;
    }
    TavroTimer *timer = nullptr;
    {
        std::lock_guard<std::mutex> guard(mainloop->timer_lock);
        if (mainloop->timers == nullptr) {
            return;
        }
        gpointer value;
        // Taking the record out under the lock means that of two removals of one id only one gets
        // it, so it is stopped once. The stop itself follows outside the lock, as it may wait for
        // the loop.
        if (!g_hash_table_steal_extended(mainloop->timers, GINT_TO_POINTER(id), nullptr, &value)) {
            return;
        }
        timer = static_cast<TavroTimer *>(value);
        g_log(nullptr, G_LOG_LEVEL_INFO, "remove tavro timer id %d, %p", id, (void *)timer);
    }
    tavro_timer_stop(timer);
}

void tavro_mainloop_set_channel_exec(TavroChannelExecFunc exec)
{
    g_channel_exec.store(exec);
}
