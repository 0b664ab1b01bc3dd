/* Handler tables, the base message handlers, the client heartbeat and the
 * asynchronous raw-data writes of the virtual channels. */
#include <string.h>

#include "tavro-channel-priv.h"

// Smallest table length. The base handlers are stored by message type without a bounds check, so
// each type in kBaseHandlers must stay below it.
#define MIN_HANDLERS 10

void tavro_channel_emit_heartbeat_delay(TavroChannel *channel, int delay_ms);

// Confirms the new window by returning its generation, then restarts the count: a window of 20
// sets both ack_window and ack_count to 20. The fields are written atomically because they can be
// used from other threads.
static void tavro_channel_handle_set_ack(TavroChannel *channel, TavroMsgIn *in)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    auto *ack = static_cast<TavroMsgSetAck *>(tavro_msg_in_parsed(in));
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_ACK_SYNC);
    TavroMsgcAckSync sync = {ack->generation};
    out->marshallers->msgc_ack_sync(out->marshaller, &sync);
    g_atomic_int_set(&priv->ack_window, static_cast<int>(ack->window));
    g_atomic_int_set(&priv->ack_count, static_cast<int>(ack->window));
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
    tavro_channel_safe_flush(channel);
}

static void tavro_channel_handle_ping(TavroChannel *channel, TavroMsgIn *in)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    auto *ping = static_cast<TavroMsgPing *>(tavro_msg_in_parsed(in));
    g_debug("%s: ping timestamp: %llu", priv->name, static_cast<unsigned long long>(ping->timestamp));
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_PONG);
    // The id and timestamp go back unchanged, so the peer can match the answer to its ping and
    // compare the time with its own clock.
    TavroMsgcPong pong = {ping->id, ping->timestamp};
    out->marshallers->msgc_pong(out->marshaller, &pong);
    /* A host that does not read gets the answer to its latest ping. */
    tavro_msg_out_send_replacing(out, TAVRO_MSG_PRIORITY_HIGH);
    tavro_channel_safe_flush(channel);
    g_debug("channel type %d ,protocol %d", priv->channel_type, tavro_session_get_net_protocol(priv->session));
}

static void tavro_channel_handle_wait_for_channels(TavroChannel *, TavroMsgIn *)
{
}

static void tavro_channel_handle_disconnect(TavroChannel *channel, TavroMsgIn *in)
{
    auto *disconnect = static_cast<TavroMsgDisconnect *>(tavro_msg_in_parsed(in));
    g_debug("%s: %s: ts: %lu, reason: %u", tavro_channel_get_name(channel), "tavro_channel_handle_disconnect",
            static_cast<unsigned long>(disconnect->time_stamp), disconnect->reason);
}

static void tavro_channel_handle_notify(TavroChannel *channel, TavroMsgIn *in)
{
    static const char *const severity[] = {"info", "warn", "error"};
    static const char *const visibility[] = {"!", "!!", "!!!"};
    auto *notify = static_cast<TavroMsgNotify *>(tavro_msg_in_parsed(in));
    // Severity and visibility come from the peer, so each is checked against its table before it
    // is used as an index; anything beyond the third entry is logged as "?".
    const char *sev = notify->severity < G_N_ELEMENTS(severity) ? severity[notify->severity] : "?";
    const char *vis = notify->visibility < G_N_ELEMENTS(visibility) ? visibility[notify->visibility] : "?";
    int body_len = 0;
    tavro_msg_in_raw(in, &body_len);
    // The text follows 24 bytes of fixed fields, so a message_len of 10 needs a body of at least
    // 34 bytes. The sum is made in 64 bits so that a huge length cannot wrap round and pass. If
    // the body is too short, the notice is logged without its text.
    gboolean has_text = notify->message_len != 0 &&
                        static_cast<guint64>(body_len) >= 24ull + notify->message_len;
    // The text is printed with an explicit length because nothing here relies on a terminating
    // zero.
    g_info("%s: %s -- %s%s #%u%s%.*s", tavro_channel_get_name(channel), "tavro_channel_handle_notify", sev, vis,
           notify->what, has_text ? ": " : "", has_text ? static_cast<int>(notify->message_len) : 0,
           has_text ? reinterpret_cast<const char *>(notify->message) : "");
}

static void tavro_channel_handle_heartbeat_response(TavroChannel *channel, TavroMsgIn *)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    gint64 now = tavro_monotonic_time();
    priv->heartbeat_res_time = now;
    g_debug("%s: send heartbeat response heartbeat_res_time %lld", priv->name, static_cast<long long>(now / 1000));
    // Times are in microseconds and the delay in milliseconds: sent at 5000000 and answered at
    // 5042000 gives 42. The delay counts from the latest heartbeat sent, even if the answer
    // belongs to an earlier one.
    tavro_channel_emit_heartbeat_delay(channel, static_cast<int>((now - priv->heartbeat_send_time.load()) / 1000));
}

namespace {

struct BaseHandler {
    int type;
    TavroMsgHandler handler;
};

const BaseHandler kBaseHandlers[] = {
    {TAVRO_MSG_SET_ACK, tavro_channel_handle_set_ack},
    {TAVRO_MSG_PING, tavro_channel_handle_ping},
    {TAVRO_MSG_WAIT_FOR_CHANNELS, tavro_channel_handle_wait_for_channels},
    {TAVRO_MSG_DISCONNECTING, tavro_channel_handle_disconnect},
    {TAVRO_MSG_NOTIFY, tavro_channel_handle_notify},
    {TAVRO_MSG_HEARTBEAT_RESPONSE, tavro_channel_handle_heartbeat_response},
};

TavroChannelClassPrivate *new_table(GType owner, guint length)
{
    auto *cp = g_new0(TavroChannelClassPrivate, 1);
    cp->owner = owner;
    cp->handlers = g_array_sized_new(FALSE, TRUE, sizeof(TavroMsgHandler), MAX(length, MIN_HANDLERS));
    // The array was created with clearing on, so slots without a handler read as NULL, which
    // lookups report as "no handler".
    g_array_set_size(cp->handlers, MAX(length, MIN_HANDLERS));
    for (const auto &b : kBaseHandlers)
        g_array_index(cp->handlers, TavroMsgHandler, b.type) = b.handler;
    return cp;
}

} // namespace

void tavro_channel_class_init_handlers(TavroChannelClass *klass)
{
    klass->priv = new_table(G_TYPE_FROM_CLASS(klass), MIN_HANDLERS);
}

void tavro_channel_register_handlers(TavroChannelClass *klass, const TavroMsgHandler *handlers, int n)
{
    g_return_if_fail(klass != NULL);
    g_return_if_fail(n >= 0);
    GType type = G_TYPE_FROM_CLASS(klass);
    // GObject starts a subclass's class structure as a copy of its parent's, so priv may still
    // point to the parent's table. The owner check detects this and makes a new table; without it
    // the subclass would overwrite its parent's handlers. The new table holds the base handlers
    // only, not those an intermediate parent registered.
    if (!klass->priv || klass->priv->owner != type)
        klass->priv = new_table(type, static_cast<guint>(n));
    GArray *table = klass->priv->handlers;
    // Needed when the same class registers again with a longer list: the table grows and keeps its
    // earlier entries.
    if (static_cast<guint>(n) > table->len)
        g_array_set_size(table, static_cast<guint>(n));
    // A NULL entry leaves the slot as it is, so a channel's sparse list does not erase the base
    // handlers.
    for (int i = 0; i < n; i++)
        if (handlers && handlers[i])
            g_array_index(table, TavroMsgHandler, i) = handlers[i];
}

// NULL is returned both for a type outside the table and for an empty slot; the length stored in
// len lets the caller tell them apart. A class without a table reports length 0.
TavroMsgHandler tavro_channel_class_get_handler(TavroChannelClass *klass, int type, guint *len)
{
    GArray *table = klass->priv ? klass->priv->handlers : NULL;
    *len = table ? table->len : 0;
    if (!table || type < 0 || static_cast<guint>(type) >= table->len)
        return NULL;
    return g_array_index(table, TavroMsgHandler, type);
}

void tavro_channel_send_heartbeat(TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_HEARTBEAT);
    tavro_msg_out_send_replacing(out, TAVRO_MSG_PRIORITY_HIGH);
    tavro_channel_safe_flush(channel);
    gint64 now = tavro_monotonic_time();
    priv->heartbeat_send_time = now;
    // The first heartbeat also sets the response time, so the time since the last response is
    // counted from here and not from zero. Later heartbeats leave it to the response handler.
    if (priv->heartbeat_res_time.load() == 0) {
        priv->heartbeat_res_time = now;
        g_debug("%s: send heartbeat heartbeat_res_time %llu", priv->name, static_cast<unsigned long long>(now / 1000));
    }
}

/* ---- raw-data writes -------------------------------------------------- */

static void complete_task(uint8_t *, void *opaque)
{
    GTask *task = G_TASK(opaque);
    // Runs when the message lets go of the referenced bytes. The task data is the byte count
    // itself stored in the pointer, not an address, which is why it was set without a free
    // function. The unref then drops the reference held since g_task_new.
    g_task_return_int(task, GPOINTER_TO_SIZE(g_task_get_task_data(task)));
    g_object_unref(task);
}

// The buffer is put into the message by reference, so the caller must keep it unchanged until the
// callback runs. The callback should call tavro_vmc_write_finish to get the byte count.
void tavro_vmc_write_async(TavroChannel *channel, const void *buffer, gsize count, GCancellable *cancellable,
                           GAsyncReadyCallback callback, gpointer user_data)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    GTask *task = g_task_new(channel, cancellable, callback, user_data);
    g_task_set_task_data(task, GSIZE_TO_POINTER(count), NULL);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_TAVROVMC_DATA);
    tavro_marshaller_add_ref_full(out->marshaller, static_cast<uint8_t *>(const_cast<void *>(buffer)), count,
                                  complete_task, task);
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
}

static void free_record(GObject *, GAsyncResult *result, gpointer record)
{
    (void)result;
    // As the task's callback this runs after complete_task, when the message no longer refers to
    // the record.
    g_free(record);
}

// The data is copied into a record, so the caller may reuse its buffer on return. The caller's
// callback and user data are not used: the task's callback is free_record, and the caller is not
// told of completion.
void tavro_vmc_write_data_async(TavroChannel *channel, const void *data, gsize count, GCancellable *cancellable,
                                GAsyncReadyCallback, gpointer)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    // The record has 16 bytes of fields before the data. For 100 bytes of data, total is 116 while
    // the size field says 100.
    gsize total = 16 + count;
    auto *record = static_cast<TavroMsgcDataWriteData *>(g_malloc0(total));
    record->kind = 1;
    record->size = static_cast<uint32_t>(count);
    if (count)
        memcpy(record->data, data, count);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_DATA_WRITE_DATA);
    /* The record and its data go into the body once, by reference (its
     * packed little-endian fields are the writer's layout); releasing them
     * completes the task, whose callback frees the record. */
    GTask *task = g_task_new(channel, cancellable, free_record, record);
    g_task_set_task_data(task, GSIZE_TO_POINTER(total), NULL);
    tavro_marshaller_add_ref_full(out->marshaller, reinterpret_cast<uint8_t *>(record), total, complete_task, task);
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
}

// Returns the byte count, or -1 with error set. A task whose cancellable was cancelled also gives
// -1, even if its bytes had been released normally, because GTask checks the cancellable when the
// result is fetched.
gssize tavro_vmc_write_finish(TavroChannel *channel, GAsyncResult *result, GError **error)
{
    g_return_val_if_fail(result != NULL, -1);
    GTask *task = G_TASK(result);
    g_return_val_if_fail(g_task_is_valid(task, channel), -1);
    return g_task_propagate_int(task, error);
}
