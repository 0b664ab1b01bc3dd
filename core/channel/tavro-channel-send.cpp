/* Send queues, flushing and writing. */
#include <stdlib.h>

#include "tavro-channel-priv.h"
#include "tavro-log.h"
#include "tavro-tls-connection.h"
#include "tavro-wire.h"


// Holds outgoing messages in three priority queues, each with its own lock, and writes them to the
// connection on the loop. Queueing a message hands its reference to the queue; a flush takes the
// messages out, highest priority first, completes their headers and passes the bytes on, plain or
// through TLS. Queueing alone writes nothing: a direct, posted or timed flush does. When the
// connection holds too much, flushing and reading pause together until tavro_channel_writes_taken
// restarts them. The queues must be initialised before use and cleared last.
void tavro_channel_send_queues_init(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    for (auto &q : priv->xmit) {
        g_queue_init(&q.queue);
        g_mutex_init(&q.lock);
        q.size = 0;
    }
}

// Releases the queue's reference to each message and zeroes the byte count under one lock, leaving
// the queue ready for use.
static void drop_all(TavroSendQueue *q)
{
    g_mutex_lock(&q->lock);
    TavroMsgOut *out;
    while ((out = static_cast<TavroMsgOut *>(g_queue_pop_head(&q->queue))))
        tavro_msg_out_unref(out);
    q->size = 0;
    g_mutex_unlock(&q->lock);
}

void tavro_channel_send_queues_reset(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // The block is set before the queues are emptied: otherwise tavro_msg_out_send could slip a
    // message into the normal queue just after it was drained.
    g_mutex_lock(&priv->xmit[TAVRO_MSG_PRIORITY_NORMAL].lock);
    priv->xmit_queue_blocked = TRUE;
    g_mutex_unlock(&priv->xmit[TAVRO_MSG_PRIORITY_NORMAL].lock);
    for (auto &q : priv->xmit)
        drop_all(&q);
}

// Destroys the locks as well, so no thread may still be queueing or flushing when this runs.
void tavro_channel_send_queues_clear(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    for (auto &q : priv->xmit) {
        drop_all(&q);
        g_mutex_clear(&q.lock);
    }
}

static size_t msg_size(TavroMsgOut *out)
{
    return tavro_marshaller_get_total_size(out->marshaller);
}

// Consumes the caller's reference whether the message is queued or dropped because of the block.
// Nothing is written until a flush.
void tavro_msg_out_send(TavroMsgOut *out, gboolean to_head)
{
    g_return_if_fail(out != NULL);
    g_return_if_fail(out->channel != NULL);
    TavroChannelPrivate *priv = tavro_channel_get_priv(out->channel);
    TavroSendQueue *q = &priv->xmit[TAVRO_MSG_PRIORITY_NORMAL];
    g_mutex_lock(&q->lock);
    if (priv->xmit_queue_blocked) {
        g_mutex_unlock(&q->lock);
        g_warning("message queue is blocked, dropping message");
        tavro_msg_out_unref(out);
        return;
    }
    gboolean was_empty = g_queue_is_empty(&q->queue);
    if (to_head)
        g_queue_push_head(&q->queue, out);
    else
        g_queue_push_tail(&q->queue, out);
    // A queue that was empty restarts the count, which discards any drift: with 30 left over, a
    // 100-byte message gives 100 and not 130. The size is read under the lock because a flush
    // could take and free the message once it is released.
    q->size = was_empty ? msg_size(out) : q->size + msg_size(out);
    g_mutex_unlock(&q->lock);
}

static int msg_type(TavroMsgOut *out)
{
    return static_cast<int>(tavro_wire_get_le(out->header + (out->mini ? 0 : 8), 2));
}

// Takes over the caller's reference. The search runs from the head and stops at the first message
// of the same type; without a match the new one joins the tail.
void tavro_msg_out_send_replacing(TavroMsgOut *out, int priority)
{
    g_return_if_fail(out != NULL);
    g_return_if_fail(out->channel != NULL);
    g_return_if_fail(priority >= TAVRO_MSG_PRIORITY_LOW && priority <= TAVRO_MSG_PRIORITY_HIGH);
    TavroSendQueue *q = &tavro_channel_get_priv(out->channel)->xmit[priority];
    TavroMsgOut *old = NULL;
    g_mutex_lock(&q->lock);
    for (GList *l = q->queue.head; l && !old; l = l->next) {
        auto *waiting = static_cast<TavroMsgOut *>(l->data);
        if (msg_type(waiting) == msg_type(out)) {
            old = waiting;
            // Swapping the pointer inside the list node keeps the old message's turn, so frequent
            // replacement cannot push this type back to the tail.
            l->data = out;
        }
    }
    if (!old)
        g_queue_push_tail(&q->queue, out);
    // The new size is added before the old one is taken off: 100 queued bytes with a 40-byte
    // message replaced by one of 50 go to 150, then 110. The test keeps the unsigned count from
    // wrapping below zero.
    q->size += msg_size(out);
    if (old) {
        size_t size = msg_size(old);
        q->size = q->size > size ? q->size - size : 0;
    }
    g_mutex_unlock(&q->lock);
    /* out may be written and gone by now: only old is ours. */
    if (old) {
        TAVRO_DEBUG("%s: message %d replaces the one still waiting", tavro_channel_get_name(old->channel),
                    msg_type(old));
        tavro_msg_out_unref(old);
    }
}

// Consumes the reference on an out-of-range priority too, by dropping the message. Messages of one
// priority leave in the order they were queued.
void tavro_msg_out_send_with_priority(TavroMsgOut *out, int priority)
{
    g_return_if_fail(out != NULL);
    g_return_if_fail(out->channel != NULL);
    if (priority < TAVRO_MSG_PRIORITY_LOW || priority > TAVRO_MSG_PRIORITY_HIGH) {
        g_warning("%s pri %d error!", "tavro_msg_out_send_with_priority", priority);
        tavro_msg_out_unref(out);
        return;
    }
    TavroSendQueue *q = &tavro_channel_get_priv(out->channel)->xmit[priority];
    g_mutex_lock(&q->lock);
    g_queue_push_tail(&q->queue, out);
    q->size += msg_size(out);
    g_mutex_unlock(&q->lock);
}

// Looks at a lower queue only when those above it were empty, so low-priority messages wait as
// long as higher ones keep coming. The queue's reference passes to the caller, and NULL means all
// three were found empty.
static TavroMsgOut *_channel_fetch_msg(TavroChannelPrivate *priv)
{
    for (int pri = TAVRO_MSG_PRIORITY_HIGH; pri >= TAVRO_MSG_PRIORITY_LOW; pri--) {
        TavroSendQueue *q = &priv->xmit[pri];
        g_mutex_lock(&q->lock);
        TavroMsgOut *out = static_cast<TavroMsgOut *>(g_queue_pop_head(&q->queue));
        if (out) {
            size_t size = msg_size(out);
            q->size = q->size > size ? q->size - size : 0;
            g_mutex_unlock(&q->lock);
            return out;
        }
        g_mutex_unlock(&q->lock);
    }
    return NULL;
}

/* Finishes the header and writes the message; drops the caller's reference. */
static void tavro_channel_write_msg(TavroChannel *channel, TavroMsgOut *out)
{
    if (channel != out->channel) {
        g_critical("%s: assertion '%s' failed", "tavro_channel_write_msg", "channel == out->channel");
        tavro_msg_out_unref(out);
        return;
    }
    tavro_marshaller_flush(out->marshaller);
    size_t total = tavro_marshaller_get_total_size(out->marshaller);
    size_t hsize = out->mini ? TAVRO_MINI_HEADER_SIZE : TAVRO_FULL_HEADER_SIZE;
    // The body length is known only now and excludes the header: a full-header message of 118
    // bytes in total stores 100 at offset 10.
    tavro_wire_put_le(out->header + (out->mini ? 2 : 10), total - hsize, 4);
    size_t len = 0;
    int free_data = 0;
    uint8_t *data = tavro_marshaller_linearize(out->marshaller, 0, &len, &free_data);
    tavro_channel_write(channel, data, len);
    // free_data tells whether linearize returned a separate buffer for the caller to free. If not,
    // the bytes are still the marshaller's, which is why the message is released only after the
    // write.
    if (free_data)
        free(data);
    tavro_msg_out_unref(out);
}

// Writes at once, ahead of everything in the send queues and without testing for a write pause. It
// uses the connection directly, so it belongs on the loop thread.
void tavro_msg_out_send_internal(TavroMsgOut *out)
{
    g_return_if_fail(out != NULL);
    tavro_channel_write_msg(out->channel, out);
}

// The locks are taken one after another, so the sum is no exact snapshot while producers are
// active. The flush uses it only as a limit and as a hint that more is waiting.
static guint queued_count(TavroChannelPrivate *priv)
{
    guint n = 0;
    for (auto &q : priv->xmit) {
        g_mutex_lock(&q.lock);
        n += g_queue_get_length(&q.queue);
        g_mutex_unlock(&q.lock);
    }
    return n;
}

/* The host has not taken what the connection holds for it: the queues
 * keep the rest and the channel reads nothing more from that host (what it
 * sends stays in the network) until the writes are down to half. Loop. */
static void hold_writes(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // Repeated calls during one pause change nothing and log nothing.
    if (priv->write_paused)
        return;
    priv->write_paused = 1;
    tavro_base_connection_set_reading(priv->conn, FALSE);
    g_warning("%s: %zu bytes wait for the host to take them (at most %d), reading paused", priv->name,
              tavro_base_connection_get_pending_cost(priv->conn), TAVRO_BASE_CONNECTION_MAX_PENDING_BYTES);
}

gboolean tavro_channel_reading_held(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    return priv->write_paused || priv->read_paused.load() != 0;
}

void tavro_channel_writes_taken(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // Resuming at half, not just under the full mark, keeps the channel from switching between
    // paused and running with each completed write.
    if (!priv->write_paused || !priv->conn || !tavro_base_connection_write_below_half(priv->conn))
        return;
    // Must be cleared before the flush, which returns at once while the flag is set.
    priv->write_paused = 0;
    g_info("%s: the host takes its data again, reading resumed", priv->name);
    tavro_channel_flush(channel);
    if (g_atomic_int_get(&priv->closing) || priv->read_paused.load() != 0)
        return;
    tavro_base_connection_set_reading(priv->conn, TRUE);
    /* The pause held the silence clock: the host was not heard because it
     * was not read. */
    priv->last_recv_time = tavro_monotonic_time();
    /* What the read buffer kept is read now. */
    _channel_state_machine(channel);
}

/* Writes what is queued when the flush starts. What producers queue
 * meanwhile goes in a flush of its own, after the loop's other work: a
 * producer as fast as the link (a camera on a loaded machine) would
 * otherwise keep the loop in this one call, and the session could not
 * even close. A host that does not take what it is sent stops the flush
 * (hold_writes); the writes it takes restart it. */
void tavro_channel_flush(TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TAVRO_DEBUG("%s: %s", priv->name, "tavro_channel_flush");
    if (!priv->conn || !tavro_base_connection_is_connected(priv->conn))
        return;
    if (priv->write_paused)
        return;
    TavroMsgOut *out;
    // n limits how many messages go, not which. With five queued, a high-priority message arriving
    // after two writes goes third, and one of the original five waits for the next flush.
    for (guint n = queued_count(priv); n > 0; n--) {
        // Tested before a message is fetched, so when the connection is full the next message
        // keeps its place in its queue.
        if (tavro_base_connection_write_full(priv->conn)) {
            hold_writes(channel);
            return;
        }
        // The queues can be emptied by a reset after they were counted.
        if (!(out = _channel_fetch_msg(priv)))
            break;
        tavro_channel_write_msg(channel, out);
    }
    // The rest goes out in a posted job, which gives the loop's other work a turn in between.
    if (queued_count(priv) > 0)
        tavro_channel_safe_flush(channel);
}

static void safe_flush_job(gpointer data)
{
    tavro_channel_flush(TAVRO_CHANNEL(data));
}

// Lets code on another thread ask for a flush, which itself must run on the loop. While the
// channel is not ready nothing is posted, and the messages simply stay queued.
void tavro_channel_safe_flush(TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TAVRO_DEBUG("safe flush");
    if (!g_atomic_int_get(&priv->ready)) {
        g_info("%s: channel not ready while trying to flush. %p", priv->name, channel);
        return;
    }
    // The job owns a reference to the channel, released by the unref passed with it, so the
    // channel outlives the wait in the loop.
    tavro_mainloop_post_job(tavro_session_get_mainloop(priv->session), safe_flush_job, g_object_ref(channel),
                            g_object_unref);
}

static gboolean auto_flush_cb(gpointer data)
{
    tavro_channel_flush(TAVRO_CHANNEL(data));
    return TRUE;
}

// Drops the reference that the timer was given when auto flush was enabled.
static void auto_flush_timer_close_cb(gpointer data)
{
    g_object_unref(data);
}

int tavro_channel_enable_auto_flush(TavroChannel *channel, int rate)
{
    g_return_val_if_fail(TAVRO_IS_CHANNEL(channel), 0);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // The floor of 1 guards the division below against zero and negative rates. A rate of 30 gives
    // an interval of 1000 / 30 = 33.
    priv->auto_flush_rate = MAX(rate, 1);
    if (priv->auto_flush_id > 0)
        return priv->auto_flush_id;
    TavroMainloop *loop = priv->session ? tavro_session_get_mainloop(priv->session) : NULL;
    if (!loop)
        return 0;
    priv->auto_flush_id = tavro_timeout_add(loop, 0, static_cast<uint64_t>(1000 / priv->auto_flush_rate),
                                            auto_flush_cb, g_object_ref(channel), auto_flush_timer_close_cb);
    return priv->auto_flush_id;
}

void tavro_channel_disable_auto_flush(TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (priv->auto_flush_id > 0 && priv->session)
        tavro_timeout_remove(tavro_session_get_mainloop(priv->session), priv->auto_flush_id);
    // A value that is not positive marks the timer as gone, so a second call removes nothing and a
    // later enable starts a new one.
    priv->auto_flush_id = -1;
}

// Without a live connection the bytes are discarded silently. The caller may free data right after
// the call, as tavro_channel_write_msg does.
void tavro_channel_write(TavroChannel *channel, const void *data, size_t count)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TAVRO_DEBUG("%s: %s count %zu", priv->name, "tavro_channel_write", count);
    if (!priv->conn || !tavro_base_connection_is_connected(priv->conn))
        return;
    if (priv->tls) {
        /* One TLS write a piece, each piece fits one record. */
        const uint8_t *p = static_cast<const uint8_t *>(data);
        // A count of two and a half pieces makes three writes, the last one half as long; a count
        // of 0 makes none.
        for (size_t off = 0; off < count; off += TAVRO_TLS_WRITE_PIECE) {
            int piece = static_cast<int>(MIN(count - off, (size_t)TAVRO_TLS_WRITE_PIECE));
            if (tavro_tls_connection_write(TAVRO_TLS_CONNECTION(priv->conn), p + off, piece) != piece) {
                /* A lost piece would corrupt the stream: end the channel. */
                g_warning("%s: TLS write of %d bytes failed, closing", priv->name, piece);
                tavro_channel_close(channel);
                return;
            }
        }
    } else {
        tavro_base_connection_write(priv->conn, data, count);
    }
    // Records when bytes were given to the connection, not when the host took them. The failed TLS
    // path returns earlier and leaves the time unchanged.
    priv->last_send_time = tavro_monotonic_time();
}

// Covers the normal-priority queue alone, in bytes with headers included.
size_t tavro_channel_get_xmit_queue_size(TavroChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_CHANNEL(channel), 0);
    TavroSendQueue *q = &tavro_channel_get_priv(channel)->xmit[TAVRO_MSG_PRIORITY_NORMAL];
    g_mutex_lock(&q->lock);
    size_t size = q->size;
    g_mutex_unlock(&q->lock);
    return size;
}

// Adds the connection's own pending requests to the messages in all three queues, so work already
// taken off a queue but not yet completed still counts.
int tavro_channel_get_pending_req_count(TavroChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_CHANNEL(channel), 0);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    int n = 0;
    for (auto &q : priv->xmit) {
        g_mutex_lock(&q.lock);
        n += static_cast<int>(q.queue.length);
        g_mutex_unlock(&q.lock);
    }
    if (priv->conn)
        n += tavro_base_connection_get_pending_req_count(priv->conn);
    return n;
}
