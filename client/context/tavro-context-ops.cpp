/*
 * Runs one-shot timers and file descriptor watches as GLib sources on a private main context, and
 * a worker thread that loops on that context. Each timer or watch owns at most one source;
 * changing it destroys that source and attaches a new one. A worker is made, started and stopped
 * in that order, and its context exists before the thread does. Stopping works through a timer
 * too: it fires inside the loop, runs on_quit and ends the loop, after which the thread is joined.
 */
#include "tavro-context-ops.h"

#include "tavro-handoff.h"

struct TavroContextTimer {
    TavroContextOps *ops;
    TavroContextTimerFunc callback;
    gpointer data;
    GMutex lock; /* guards source: the worker's stop arms a timer from another thread */
    GSource *source;
};

struct TavroContextWatch {
    TavroContextOps *ops;
    gpointer data;
    GSource *source;
    GIOChannel *channel;
    TavroContextWatchFunc callback;
};

// Destroying detaches the source from its context; the unref drops the reference held here.
// Clearing the pointer makes a second call harmless.
static void drop_source(GSource **source)
{
    if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = NULL;
    }
}

static gboolean timer_fired(gpointer data)
{
    auto *timer = static_cast<TavroContextTimer *>(data);
    /* One-shot: forget the source first, so the callback may re-arm. */
    g_mutex_lock(&timer->lock);
    GSource *source = timer->source;
    timer->source = NULL;
    // Unlock before the callback: GMutex is not recursive, and a callback that re-arms takes the
    // same lock.
    g_mutex_unlock(&timer->lock);
    timer->callback(timer->data);
    // The local pointer keeps the source's reference through the callback. The timer itself is not
    // touched after the callback.
    g_source_unref(source);
    return G_SOURCE_REMOVE;
}

TavroContextTimer *tavro_context_timer_new(TavroContextOps *ops, TavroContextTimerFunc callback, gpointer data)
{
    g_return_val_if_fail(ops != NULL && callback != NULL, NULL);
    TavroContextTimer *timer = g_new0(TavroContextTimer, 1);
    timer->ops = ops;
    timer->callback = callback;
    timer->data = data;
    g_mutex_init(&timer->lock);
    return timer;
}

// Restarts the timer: a pending deadline is dropped, so only the latest ms counts. The lock is
// held across the attach, so a timer firing at once on the worker waits until the update is done.
void tavro_context_timer_update(TavroContextTimer *timer, guint32 ms)
{
    g_return_if_fail(timer != NULL);
    g_mutex_lock(&timer->lock);
    drop_source(&timer->source);
    timer->source = g_timeout_source_new(ms);
    tavro_handoff_attach(timer->source, timer->ops->context, timer_fired, timer, NULL);
    g_mutex_unlock(&timer->lock);
}

void tavro_context_timer_cancel(TavroContextTimer *timer)
{
    g_return_if_fail(timer != NULL);
    g_mutex_lock(&timer->lock);
    drop_source(&timer->source);
    g_mutex_unlock(&timer->lock);
}

// Takes no lock, so no other thread may still be using the timer.
void tavro_context_timer_free(TavroContextTimer *timer)
{
    if (!timer)
        return;
    drop_source(&timer->source);
    g_mutex_clear(&timer->lock);
    g_free(timer);
}

static gboolean watch_fired(GIOChannel *, GIOCondition condition, gpointer data)
{
    auto *watch = static_cast<TavroContextWatch *>(data);
    int events = 0;
    if (condition & G_IO_IN)
        events |= TAVRO_CONTEXT_EVENT_READ;
    if (condition & G_IO_OUT)
        events |= TAVRO_CONTEXT_EVENT_WRITE;
    watch->callback(g_io_channel_unix_get_fd(watch->channel), events, watch->data);
    // Unlike a timer, a watch keeps firing while its condition holds, until it is updated or
    // freed.
    return G_SOURCE_CONTINUE;
}

static void watch_attach(TavroContextWatch *watch, int events)
{
    // With no events the watch stays without a source: it is paused, and a later update can resume
    // it.
    if (events == 0)
        return;
    int condition = 0;
    if (events & TAVRO_CONTEXT_EVENT_READ)
        condition |= G_IO_IN;
    if (events & TAVRO_CONTEXT_EVENT_WRITE)
        condition |= G_IO_OUT;
    watch->source = g_io_create_watch(watch->channel, static_cast<GIOCondition>(condition));
    tavro_handoff_attach(watch->source, watch->ops->context, G_SOURCE_FUNC(watch_fired), watch, NULL);
}

TavroContextWatch *tavro_context_watch_new(TavroContextOps *ops, int fd, int events, TavroContextWatchFunc callback,
                                           gpointer data)
{
    g_return_val_if_fail(ops != NULL && callback != NULL && fd >= 0, NULL);
    TavroContextWatch *watch = g_new0(TavroContextWatch, 1);
    watch->ops = ops;
    watch->data = data;
    watch->callback = callback;
    // GLib does not close the descriptor when such a channel is released, so fd stays the caller's
    // to close.
    watch->channel = g_io_channel_unix_new(fd);
    watch_attach(watch, events);
    return watch;
}

void tavro_context_watch_update(TavroContextWatch *watch, int events)
{
    g_return_if_fail(watch != NULL);
    drop_source(&watch->source);
    watch_attach(watch, events);
}

void tavro_context_watch_free(TavroContextWatch *watch)
{
    if (!watch)
        return;
    drop_source(&watch->source);
    g_io_channel_unref(watch->channel);
    g_free(watch);
}

/* ---- worker ------------------------------------------------------------- */

TavroContextWorker *tavro_context_worker_new(void)
{
    TavroContextWorker *worker = g_new0(TavroContextWorker, 1);
    worker->ops.timer_new = tavro_context_timer_new;
    worker->ops.timer_update = tavro_context_timer_update;
    worker->ops.timer_cancel = tavro_context_timer_cancel;
    worker->ops.timer_free = tavro_context_timer_free;
    worker->ops.watch_new = tavro_context_watch_new;
    worker->ops.watch_update = tavro_context_watch_update;
    worker->ops.watch_free = tavro_context_watch_free;
    // Made here and not on the thread, so timers and watches can be attached before the worker
    // starts.
    worker->ops.context = g_main_context_new();
    return worker;
}

static gpointer worker_thread(gpointer data)
{
    auto *worker = static_cast<TavroContextWorker *>(data);
    // Makes GLib calls on this thread that use the thread-default context deliver to this loop.
    g_main_context_push_thread_default(worker->ops.context);
    GMainLoop *loop = g_main_loop_new(worker->ops.context, FALSE);
    worker->loop = loop;
    g_main_loop_run(loop);
    worker->loop = NULL;
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(worker->ops.context);
    return NULL;
}

void tavro_context_worker_start(TavroContextWorker *worker, const char *name)
{
    g_return_if_fail(worker != NULL && worker->thread == NULL);
    worker->thread = g_thread_new(name, worker_thread, worker);
}

static void worker_quit(gpointer data)
{
    auto *worker = static_cast<TavroContextWorker *>(data);
    // on_quit comes first, so the worker's sources are freed on their own thread before the loop
    // ends.
    if (worker->on_quit)
        worker->on_quit(worker->on_quit_data);
    /* The loop exists: this callback runs inside it. */
    g_main_loop_quit(worker->loop);
}

void tavro_context_worker_stop(TavroContextWorker *worker)
{
    if (!worker)
        return;
    g_return_if_fail(worker->thread != g_thread_self());
    if (worker->thread) {
        TavroContextTimer *quit = tavro_context_timer_new(&worker->ops, worker_quit, worker);
        // A timer of 0 ms also works right after start: its source waits on the context until the
        // loop runs, when worker->loop is set.
        tavro_context_timer_update(quit, 0);
        g_thread_join(worker->thread);
        worker->thread = NULL;
        // Freed only after the join, when timer_fired can no longer be using it.
        tavro_context_timer_free(quit);
    } else if (worker->on_quit) {
        // The thread never started, so on_quit runs on the caller's thread to free what was set
        // up.
        worker->on_quit(worker->on_quit_data);
    }
    g_main_context_unref(worker->ops.context);
    g_free(worker);
}
