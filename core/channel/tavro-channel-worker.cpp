/* Per-channel worker thread that runs the message handlers.
 *
 * The worker blocks on its queue; nothing polls. Stopping clears the running
 * flag and queues the close message behind what is already queued, so the
 * worker handles that first, then ends and posts the stop notice to the loop
 * thread, where the thread is joined (thread_worker_free) before the worker's
 * reference of the channel is dropped. */
#include <string.h>

#include "tavro-channel-priv.h"
#include "tavro-log.h"

#define WORKER_OVERLOAD_LENGTH 50
#define WORKER_OVERLOAD_LOG_MS 10000
/* Thread names longer than this are cut by the kernel. */
#define THREAD_NAME_MAX 15

typedef gboolean (*TavroWorkerLoopFunc)(gpointer data);
typedef void (*TavroWorkerStopFunc)(gpointer data);

/* Written by the thread that starts the worker and by the loop thread that
 * stops and frees it; the worker thread itself reads only running, loop and
 * data. */
struct TavroThreadWorker {
    int channel_type;
    int channel_id;
    GThread *thread;
    int running; /* atomic: set by run, cleared once by stop */
    TavroWorkerLoopFunc loop;
    gpointer data;
    TavroWorkerStopFunc stop_notice;
};

enum {
    LOCAL_MSG_CALL = 0,
    LOCAL_MSG_TASK = 1,
    LOCAL_MSG_CLOSE = 2,
    LOCAL_MSG_HANDLE = 3,
    LOCAL_MSG_PING = 4,
};

struct TavroLocalMsg {
    int kind;
    gpointer first;
    gpointer second;
};

static TavroThreadWorker *thread_worker_new(int type, int id, TavroWorkerLoopFunc loop, gpointer data,
                                            TavroWorkerStopFunc stop_notice)
{
    TavroThreadWorker *worker = g_new0(TavroThreadWorker, 1);
    worker->channel_type = type;
    worker->channel_id = id;
    worker->loop = loop;
    worker->data = data;
    worker->stop_notice = stop_notice;
    return worker;
}

/* The loop function returns false once it has taken the close message; a
 * worker that was told to stop then posts its stop notice. A close message
 * that nobody queued through thread_worker_stop ends the thread without it. */
static gpointer _internal_worker(gpointer data)
{
    TavroThreadWorker *worker = static_cast<TavroThreadWorker *>(data);
    g_debug("%s thread %p", "_internal_worker", g_thread_self());
    while (worker->loop(worker->data)) {
    }
    if (!g_atomic_int_get(&worker->running) && worker->stop_notice)
        worker->stop_notice(worker->data);
    return NULL;
}

/* "worker_<type>_<id>" within the kernel's 15 characters: when the full
 * text is longer, the type name is shortened so that the id survives. */
static void worker_thread_name(char *buf, size_t size, const char *type_name, int id)
{
    g_snprintf(buf, size, "worker_%s_%d", type_name, id);
    size_t len = strlen(buf);
    if (len <= THREAD_NAME_MAX)
        return;
    char id_text[16];
    g_snprintf(id_text, sizeof id_text, "%d", id);
    int keep = THREAD_NAME_MAX - 8 - static_cast<int>(strlen(id_text));
    g_snprintf(buf, size, "worker_%.*s_%s", MAX(keep, 0), type_name, id_text);
}

static void thread_worker_run(TavroThreadWorker *worker)
{
    const char *type_name = tavro_channel_type_to_string(worker->channel_type);
    g_assert(strlen(type_name) < 12);
    char name[24];
    worker_thread_name(name, sizeof name, type_name, worker->channel_id);
    g_atomic_int_set(&worker->running, 1);
    worker->thread = g_thread_new(name, _internal_worker, worker);
    g_debug("thread worker %s %p run thread %p", name, worker, worker->thread);
}

/* True for the call that stopped a running worker: that caller queues the
 * close message. */
static gboolean thread_worker_stop(TavroThreadWorker *worker)
{
    g_debug("%s", "thread_worker_stop");
    return g_atomic_int_compare_and_exchange(&worker->running, 1, 0);
}

/* Joins the thread: only after the worker was stopped, never on the worker
 * itself. */
static void thread_worker_free(TavroThreadWorker *worker)
{
    if (!worker)
        return;
    if (worker->thread == g_thread_self()) {
        g_critical("%s: a worker cannot join itself", "thread_worker_free");
        g_thread_unref(worker->thread);
    } else if (worker->thread) {
        g_thread_join(worker->thread);
    }
    g_free(worker);
}

/* ---- the worker queue ------------------------------------------------- */

/* ---- the bound on peer messages --------------------------------------- */

static bool queue_below_half(TavroChannelPrivate *priv)
{
    return priv->worker_messages.load() <= TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES / 2 &&
           priv->worker_bytes.load() <= TAVRO_CHANNEL_WORKER_QUEUE_MAX_BYTES / 2;
}

/* Loop thread: reading starts again (the worker is down to half). */
static void restart_reading(gpointer data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (priv->read_paused.exchange(0) == 0 || g_atomic_int_get(&priv->closing) || !priv->conn)
        return;
    priv->last_recv_time = tavro_monotonic_time(); /* the pause held the silence clock */
    if (priv->write_paused)
        return; /* the host's own backlog keeps it paused */
    tavro_base_connection_set_reading(priv->conn, TRUE);
    /* What the read buffer kept is read now. */
    _channel_state_machine(channel);
}

void tavro_channel_worker_queue_check(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (priv->worker_messages.load() < TAVRO_CHANNEL_WORKER_QUEUE_MAX_MESSAGES &&
        priv->worker_bytes.load() < TAVRO_CHANNEL_WORKER_QUEUE_MAX_BYTES)
        return;
    if (priv->read_paused.load() != 0 || !priv->conn)
        return;
    priv->read_paused.store(1);
    tavro_base_connection_set_reading(priv->conn, FALSE);
    TAVRO_DEBUG("%s: worker queue full (%d messages, %zu bytes), reading paused", priv->name,
                priv->worker_messages.load(), priv->worker_bytes.load());
    /* The worker may have caught up before it could see the pause. */
    int paused = 1;
    if (queue_below_half(priv) && priv->read_paused.compare_exchange_strong(paused, 0) && !priv->write_paused)
        tavro_base_connection_set_reading(priv->conn, TRUE);
}

/* Worker thread, for a peer message handled; restart: the loop may be
 * asked to read again (not from the drain of a channel being reset or
 * finalised). */
static void worker_message_done(TavroChannel *channel, uint32_t size, bool restart)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    priv->worker_bytes.fetch_sub(size);
    priv->worker_messages.fetch_sub(1);
    int paused = 1;
    if (restart && priv->read_paused.load() == 1 && queue_below_half(priv) &&
        priv->read_paused.compare_exchange_strong(paused, 2)) {
        TavroMainloop *loop = priv->session ? tavro_session_get_mainloop(priv->session) : NULL;
        if (loop)
            tavro_mainloop_post_job(loop, restart_reading, g_object_ref(channel), g_object_unref);
    }
}

static void local_msg_free(TavroLocalMsg *msg)
{
    if (msg->kind == LOCAL_MSG_HANDLE) {
        TavroMsgIn *in = static_cast<TavroMsgIn *>(msg->second);
        worker_message_done(TAVRO_CHANNEL(msg->first), in->size, false);
        tavro_msg_in_unref(in);
    }
    else if (msg->kind == LOCAL_MSG_TASK) {
        TavroChannelTask *task = static_cast<TavroChannelTask *>(msg->first);
        if (task->complete)
            task->complete(task->data);
        g_free(task);
    }
    g_free(msg);
}

void tavro_channel_worker_queue_init(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_mutex_init(&priv->worker_lock);
    priv->worker_queue = new tavro::WorkQueue<TavroLocalMsg *>();
}

/* Takes the queue away from every later queueing call, then frees what is
 * left in it without running it. Only once the worker has been joined (or
 * never ran): the worker uses the queue until it ends. */
void tavro_channel_worker_queue_drain(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_mutex_lock(&priv->worker_lock);
    tavro::WorkQueue<TavroLocalMsg *> *queue = priv->worker_queue;
    priv->worker_queue = NULL;
    g_mutex_unlock(&priv->worker_lock);
    if (!queue)
        return;
    while (std::optional<TavroLocalMsg *> entry = queue->try_pop())
        local_msg_free(*entry);
    delete queue;
}

static gboolean queue_local(TavroChannel *channel, int kind, gpointer first, gpointer second, gboolean head)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_mutex_lock(&priv->worker_lock);
    if (!priv->worker_queue) {
        g_mutex_unlock(&priv->worker_lock);
        return FALSE;
    }
    TavroLocalMsg *msg = g_new0(TavroLocalMsg, 1);
    msg->kind = kind;
    msg->first = first;
    msg->second = second;
    if (head)
        priv->worker_queue->push_front(msg);
    else
        priv->worker_queue->push_back(msg);
    g_mutex_unlock(&priv->worker_lock);
    return TRUE;
}

void tavro_channel_queue_message(TavroChannel *channel, TavroMsgIn *msg)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    /* Counted before it is queued: the worker may take it at once. */
    priv->worker_messages.fetch_add(1);
    priv->worker_bytes.fetch_add(msg->size);
    if (!queue_local(channel, LOCAL_MSG_HANDLE, channel, msg, FALSE)) {
        priv->worker_messages.fetch_sub(1);
        priv->worker_bytes.fetch_sub(msg->size);
        tavro_msg_in_unref(msg);
    }
}

#define WORKER_GUARDS(channel)                                                                                   \
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));                                                               \
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);                                               \
    g_return_if_fail(priv != NULL)

void tavro_channel_exec(TavroChannel *channel, GSourceFunc func, gpointer data)
{
    WORKER_GUARDS(channel);
    g_debug("%s: %s", priv->name, "tavro_channel_exec");
    queue_local(channel, LOCAL_MSG_CALL, reinterpret_cast<gpointer>(func), data, FALSE);
}

void tavro_channel_exec_first(TavroChannel *channel, GSourceFunc func, gpointer data)
{
    WORKER_GUARDS(channel);
    queue_local(channel, LOCAL_MSG_CALL, reinterpret_cast<gpointer>(func), data, TRUE);
}

void tavro_channel_exec_task(TavroChannel *channel, TavroChannelTask *task)
{
    WORKER_GUARDS(channel);
    g_return_if_fail(task != NULL);
    if (!queue_local(channel, LOCAL_MSG_TASK, task, NULL, task->at_head == 1)) {
        if (task->complete)
            task->complete(task->data);
        g_free(task);
    }
}

void tavro_channel_update_thread_ping_time(TavroChannel *channel)
{
    WORKER_GUARDS(channel);
    TAVRO_DEBUG("%s: %s", priv->name, "tavro_channel_update_thread_ping_time");
    queue_local(channel, LOCAL_MSG_PING, NULL, NULL, FALSE);
}

gint64 tavro_channel_get_thread_ping_time(TavroChannel *channel)
{
    if (!TAVRO_IS_CHANNEL(channel))
        return -1;
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_mutex_lock(&priv->thread_ping_lock);
    gint64 t = priv->thread_ping_time;
    g_mutex_unlock(&priv->thread_ping_lock);
    return t;
}

/* ---- the worker's loop ------------------------------------------------ */

/* An empty message reaches its handler without a parsed form; only a type
 * whose body may be empty is handled, any other is refused here. */
static gboolean empty_body_allowed(TavroChannelPrivate *priv, TavroMsgIn *msg, int type)
{
    if (tavro_msg_in_parsed(msg) || msg->size != 0)
        return TRUE;
    if (!priv->parser)
        return FALSE;
    uint8_t nothing = 0;
    size_t psize = 0;
    tavro_message_destructor_t pfree = NULL;
    uint8_t *parsed = priv->parser(&nothing, &nothing, static_cast<uint16_t>(type),
                                   static_cast<int>(priv->peer_minor), &psize, &pfree);
    if (!parsed)
        return FALSE;
    if (pfree)
        pfree(parsed);
    return TRUE;
}

static void _thread_channel_handle_msg(TavroChannel *channel, TavroMsgIn *msg)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    int type = tavro_msg_in_type(msg);
    guint len = 0;
    TavroMsgHandler handler = tavro_channel_class_get_handler(klass, type, &len);
    if (type < 0 || static_cast<guint>(type) >= len) {
        g_critical("%s: assertion '%s' failed", "_thread_channel_handle_msg", "type < klass->priv->handlers->len");
    } else if (!handler) {
        g_warning("%s: msg:%d has no handler", priv->name, type);
    } else if (!empty_body_allowed(priv, msg, type)) {
        g_critical("failed to parse message: %s type %d", priv->name, type);
    } else {
        TAVRO_DEBUG("%s: thread handle msg %d", priv->name, type);
        handler(channel, msg);
    }
    tavro_msg_in_unref(msg);
}

/* The worker's queue, taken when the thread starts; it outlives the
 * worker (see tavro_channel_worker_queue_drain). */
static tavro::WorkQueue<TavroLocalMsg *> *worker_queue_of(TavroChannelPrivate *priv)
{
    g_mutex_lock(&priv->worker_lock);
    tavro::WorkQueue<TavroLocalMsg *> *queue = priv->worker_queue;
    g_mutex_unlock(&priv->worker_lock);
    return queue;
}

/* Runs until the close message; returns false then. */
static gboolean message_handle_thread(gpointer data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    tavro::WorkQueue<TavroLocalMsg *> *queue = worker_queue_of(priv);
    if (!queue)
        return FALSE;
    for (;;) {
        TavroLocalMsg *msg = queue->pop();
        switch (msg->kind) {
        case LOCAL_MSG_CALL:
            reinterpret_cast<GSourceFunc>(msg->first)(msg->second);
            break;
        case LOCAL_MSG_TASK: {
            TavroChannelTask *task = static_cast<TavroChannelTask *>(msg->first);
            if (task->func)
                task->func(task->data);
            if (task->complete)
                task->complete(task->data);
            g_free(task);
            break;
        }
        case LOCAL_MSG_CLOSE:
            g_info("%s: get channel close signal, channel %p close.", priv->name, channel);
            g_free(msg);
            return FALSE;
        case LOCAL_MSG_HANDLE: {
            TavroMsgIn *in = static_cast<TavroMsgIn *>(msg->second);
            uint32_t size = in->size;
            _thread_channel_handle_msg(channel, in);
            worker_message_done(channel, size, true);
            break;
        }
        case LOCAL_MSG_PING: {
            gint64 now = tavro_monotonic_time();
            g_mutex_lock(&priv->thread_ping_lock);
            priv->thread_ping_time = now;
            g_mutex_unlock(&priv->thread_ping_lock);
            TAVRO_DEBUG("%s: udpate thread ping time to %lld", priv->name, static_cast<long long>(now));
            break;
        }
        default:
            g_warning("%s: invalid local msg type %d", priv->name, msg->kind);
        }
        g_free(msg);
        int length = static_cast<int>(queue->size());
        if (length >= WORKER_OVERLOAD_LENGTH) {
            if (klass->queue_overload)
                klass->queue_overload(channel, length);
            gint64 now_ms = tavro_monotonic_time() / 1000;
            if (now_ms - priv->last_overload_log_ms > WORKER_OVERLOAD_LOG_MS) {
                g_info("%s: too many messages(%d) in recv queue", priv->name, length);
                priv->last_overload_log_ms = now_ms;
            }
        }
    }
}

static void internal_on_worker_stopped(gpointer data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    g_info("%s: channel %p %s, session %p", priv->name, channel, "internal_on_worker_stopped", priv->session);
    g_clear_pointer(&priv->worker, thread_worker_free);
    tavro_channel_disable_auto_flush(channel);
    if (priv->session)
        tavro_session_remove_channel(priv->session, channel);
    if (klass->channel_reset)
        klass->channel_reset(channel);
}

static void on_worker_stopped(gpointer data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    /* The worker's reference travels with the job and is dropped after it. */
    tavro_mainloop_post_job(tavro_session_get_mainloop(priv->session), internal_on_worker_stopped, channel,
                            g_object_unref);
}

void tavro_channel_worker_start(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_object_ref(channel);
    priv->worker = thread_worker_new(priv->channel_type, priv->channel_id, message_handle_thread, channel,
                                     on_worker_stopped);
    thread_worker_run(priv->worker);
}

void on_channnel_stop_worker(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    if (!priv->worker) {
        tavro_mainloop_post_job(tavro_session_get_mainloop(priv->session), internal_on_worker_stopped,
                                g_object_ref(channel), g_object_unref);
        return;
    }
    if (klass->pre_worker_stop)
        klass->pre_worker_stop(channel);
    if (thread_worker_stop(priv->worker))
        queue_local(channel, LOCAL_MSG_CLOSE, NULL, NULL, FALSE);
    g_info("%s: %s stop thread worker %p", priv->name, "on_channnel_stop_worker", priv->worker);
}

/* Finalisation: a worker is normally joined on the loop thread before its
 * reference of the channel goes. When its stop notice could not run there
 * (the loop ended first and dropped the job, releasing the reference), the
 * worker has ended all the same and is joined here. */
void tavro_channel_worker_clear(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (priv->worker) {
        if (thread_worker_stop(priv->worker))
            queue_local(channel, LOCAL_MSG_CLOSE, NULL, NULL, FALSE);
        g_clear_pointer(&priv->worker, thread_worker_free);
    }
    tavro_channel_worker_queue_drain(channel);
    g_mutex_clear(&priv->worker_lock);
}
