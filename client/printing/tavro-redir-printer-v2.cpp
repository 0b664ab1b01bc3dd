/* Printer relay: GIO TCP connections to network printers on the default
 * main context. */
#include "tavro-redir-printer-v2.h"

#include <gio/gio.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "tavro-channel.h"
#include "tavro-data-proxy-service.h"
#include "tavro-handoff.h"
#include "tavro-mainloop.h"
#include "tavro-printer-reach.h"
#include "tavro-session.h"

struct _RedirPrinterV2 {
    GObject parent_instance;
};

namespace {

constexpr gsize kReceiveBuffer = 2097152;
constexpr guint kFreeDelaySeconds = 120;
/* Printer connections the relay holds at once (the table is process-wide):
 * a new id beyond it is refused. A connection that failed stays in the
 * table, without its buffers, until it is freed, so that the rest of its
 * print data is dropped rather than sent on a new connection. */
constexpr guint kMaxPrinterConnections = 256;
/* Print data one connection may hold not yet taken by the printer; beyond
 * it the connection fails (status 11) and the rest of its data is dropped. */
constexpr gint64 kMaxPrinterQueuedBytes = 64 * 1024 * 1024;
std::atomic<gint64> queue_limit{kMaxPrinterQueuedBytes}; /* tests lower it */
/* Print data all connections together may hold not yet taken by their
 * printers (the relay serves the session whose data channel is attached);
 * the connection whose data would pass it fails (status 11), the others
 * go on. */
constexpr gint64 kMaxPrinterQueuedBytesTotal = 64 * 1024 * 1024;
std::atomic<gint64> total_limit{kMaxPrinterQueuedBytesTotal}; /* tests lower it */

/* Printer answers one connection may have waiting for the guest: handed to
 * the data channel and not yet taken from its send queue. Past it the
 * relay stops reading that printer until the guest has taken some;
 * nothing is dropped. */
constexpr gint64 kPrinterAnswerWindow = 512 * 1024;
/* The same for the answers of all connections together. */
constexpr gint64 kPrinterAnswerHeldTotal = 32 * 1024 * 1024;
/* While the data channel holds more requests not yet written than its
 * senders wait at, a paused printer is looked at again this often (the
 * step the channel's waiting senders take). */
constexpr guint kPendingRetryMs = 200;
std::atomic<gint64> answer_window{kPrinterAnswerWindow};   /* tests lower it */
std::atomic<gint64> answer_total{kPrinterAnswerHeldTotal}; /* tests lower it */

/* A connection's answers in flight to the guest. Shared with the pieces,
 * which may be taken on any thread after the connection is gone: the
 * counts are atomic, the reference count too. */
struct AnswerWindow {
    std::atomic<gint64> held{0};
    std::atomic<bool> wants_resume{false}; /* its reading waits for a piece to be taken */
    std::atomic<int> refs{1};
};

void window_unref(AnswerWindow *w)
{
    if (w->refs.fetch_sub(1) == 1)
        delete w;
}

struct PrinterConn {
    RedirPrinterV2 *owner;
    GCancellable *cancellable;
    GSocketClient *client;
    GSocketConnection *connection;
    GSocket *socket;
    char *host;
    guint32 port, connection_id;
    GQueue queue; /* of GBytes */
    guint8 *receive;
    bool connected;
    gint64 need_send, real_send;
    gint64 held; /* queued bytes not yet sent; counted in the relay's held_total */
    bool send_error;
    bool close_when_drained;
    guint idle_source;   /* sender pending as an idle callback */
    GSource *out_source; /* sender waiting for the socket to take more */
    GSource *in_source;
    gsize partial_offset;
    bool closed;
    bool upload_mode;
    int silent;
    bool in_table;     /* the table maps its id to it (closed: a failed one kept) */
    bool connecting;   /* the connect callback is still to come */
    guint free_source; /* the timer that frees it once closed */
    AnswerWindow *window; /* its answers in flight to the guest */
    bool reading_paused;  /* the printer is not read: its answers wait for the guest */
    bool pause_logged;
    guint retry_source;   /* looks again at a data channel that was too full */
};

/* The relay's state: main context only, but for the net printer table
 * (net_lock) and the data channel (a weak reference). */
struct Relay {
    GHashTable *connections; /* id -> PrinterConn */
    GWeakRef data_channel;
    GMutex net_lock;
    GHashTable *net_printers; /* host -> RedirNetPrinterItem */
    bool full_logged;         /* the refusal at kMaxPrinterConnections was logged */
    TavroPrinterReachLog refused; /* destinations on this machine, warned once a session */
    gint64 held_total;            /* print data of all connections not yet sent */
    /* Answers of all connections in flight to the guest, and whether a
     * reading waits for the total to go down; any thread. */
    std::atomic<gint64> answers_held{0};
    std::atomic<bool> total_wanted{false};
    std::atomic<bool> resume_posted{false};
};

/* Set once by redir_printer_v2_get; read through it or atomically. */
std::atomic<Relay *> relay_instance{nullptr};
Relay *state(void)
{
    return relay_instance.load(std::memory_order_acquire);
}

void net_item_free(gpointer data)
{
    auto *item = static_cast<RedirNetPrinterItem *>(data);
    g_free(item->host);
    g_free(item->detail);
    g_free(item);
}

void set_status(PrinterConn *c, int status)
{
    if (c->upload_mode)
        return;
    g_mutex_lock(&state()->net_lock);
    auto *item = static_cast<RedirNetPrinterItem *>(g_hash_table_lookup(state()->net_printers, c->host));
    if (item) {
        item->status = status;
        item->status_time = g_get_real_time() / G_USEC_PER_SEC;
    }
    g_mutex_unlock(&state()->net_lock);
}

TavroDataChannel *data_channel(void)
{
    return static_cast<TavroDataChannel *>(g_weak_ref_get(&state()->data_channel));
}

void emit(const char *signal, const char *data, guint32 value, guint32 id)
{
    TavroDataChannel *channel = data_channel();
    if (!channel)
        return;
    RPV2Result record = {data, value, id};
    g_signal_emit_by_name(channel, signal, &record);
    g_object_unref(channel);
}

void emit_connect_result(PrinterConn *c, guint32 ok)
{
    emit("tavro-data-redir-printer-connect-result", c->host, ok, c->connection_id);
}

void emit_print_result(PrinterConn *c, guint32 ok)
{
    emit("tavro-data-redir-printer-print-result", c->host, ok, c->connection_id);
}

void forget(PrinterConn *c)
{
    if (c->in_table && g_hash_table_lookup(state()->connections, GUINT_TO_POINTER(c->connection_id)) == c)
        g_hash_table_remove(state()->connections, GUINT_TO_POINTER(c->connection_id));
    c->in_table = false;
}

gboolean free_later(gpointer data)
{
    auto *c = static_cast<PrinterConn *>(data);
    c->free_source = 0;
    forget(c);
    g_clear_object(&c->cancellable);
    window_unref(c->window);
    g_free(c->host);
    g_free(c);
    return G_SOURCE_REMOVE;
}

/* What a closed connection no longer needs goes at once. */
void release_buffers(PrinterConn *c)
{
    state()->held_total -= c->held;
    c->held = 0;
    while (GBytes *b = static_cast<GBytes *>(g_queue_pop_head(&c->queue)))
        g_bytes_unref(b);
    g_clear_pointer(&c->receive, g_free);
}

void drop_source(GSource **source)
{
    if (*source) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = NULL;
    }
}

/* keep: a failed connection stays in the table until it is freed. */
void conn_close(PrinterConn *c, bool keep = false)
{
    g_info("[connection=%u] on_dest_conn_close", c->connection_id);
    if (c->closed)
        return;
    c->closed = true;
    c->connected = false;
    if (!keep)
        forget(c);
    release_buffers(c);
    g_cancellable_cancel(c->cancellable);
    if (c->idle_source) {
        g_source_remove(c->idle_source);
        c->idle_source = 0;
    }
    drop_source(&c->out_source);
    drop_source(&c->in_source);
    if (c->retry_source) {
        g_source_remove(c->retry_source);
        c->retry_source = 0;
    }
    if (c->connection)
        g_io_stream_close(G_IO_STREAM(c->connection), NULL, NULL);
    g_clear_object(&c->connection);
    g_clear_object(&c->client);
    c->socket = NULL;
    c->free_source = tavro_handoff_timeout_seconds(NULL, G_PRIORITY_DEFAULT, kFreeDelaySeconds, free_later, c, NULL);
}

gboolean sender(gpointer data);

gboolean socket_writable(GSocket *, GIOCondition, gpointer data)
{
    auto *c = static_cast<PrinterConn *>(data);
    drop_source(&c->out_source);
    sender(c);
    return G_SOURCE_REMOVE;
}

/* Runs the sender at the next idle unless it is already pending. */
void kick(PrinterConn *c)
{
    if (c->connected && !c->closed && !c->idle_source && !c->out_source)
        c->idle_source = tavro_handoff_idle(NULL, G_PRIORITY_DEFAULT_IDLE, sender, c, NULL);
}

void wait_writable(PrinterConn *c)
{
    c->out_source = g_socket_create_source(c->socket, G_IO_OUT, NULL);
    tavro_handoff_attach(c->out_source, NULL, G_SOURCE_FUNC(socket_writable), c, NULL);
}

void close_with_error(PrinterConn *c)
{
    if (c->upload_mode && c->silent == 0)
        emit_print_result(c, 0);
    g_info("[connection=%u] socket close with error. need send: %d, real send: %d", c->connection_id,
           static_cast<int>(c->need_send), static_cast<int>(c->real_send));
    conn_close(c);
}

gboolean sender(gpointer data)
{
    auto *c = static_cast<PrinterConn *>(data);
    c->idle_source = 0;
    if (c->closed || !c->socket)
        return G_SOURCE_REMOVE;
    while (GBytes *head = static_cast<GBytes *>(g_queue_peek_head(&c->queue))) {
        gsize size = 0;
        const auto *p = static_cast<const gchar *>(g_bytes_get_data(head, &size));
        GError *error = NULL;
        gssize n = g_socket_send(c->socket, p + c->partial_offset, size - c->partial_offset, NULL, &error);
        if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(error);
            wait_writable(c);
            return G_SOURCE_REMOVE;
        }
        if (n < 0) {
            set_status(c, REDIR_PRINTER_SEND_FAILED);
            g_warning("conn send error %d, %s", error->code, error->message);
            g_error_free(error);
            c->send_error = true;
            close_with_error(c);
            return G_SOURCE_REMOVE;
        }
        c->real_send += n;
        c->held -= n;
        state()->held_total -= n;
        if (static_cast<gsize>(n) < size - c->partial_offset) {
            c->partial_offset += static_cast<gsize>(n);
            g_debug("printer send partial data, size %ld, expect send size: %d ctx %p", static_cast<long>(n),
                    static_cast<int>(size - c->partial_offset + n), static_cast<void *>(c));
            wait_writable(c);
            return G_SOURCE_REMOVE;
        }
        g_bytes_unref(static_cast<GBytes *>(g_queue_pop_head(&c->queue)));
        c->partial_offset = 0;
    }
    if (c->send_error) {
        close_with_error(c);
    } else if (c->close_when_drained && c->need_send == c->real_send) {
        if (!c->upload_mode)
            set_status(c, REDIR_PRINTER_FINISHED);
        else if (c->silent == 0)
            emit_print_result(c, 1);
        g_info("[connection=%u] socket close by demand. need send: %d, real send: %d", c->connection_id,
               static_cast<int>(c->need_send), static_cast<int>(c->real_send));
        conn_close(c);
    }
    /* Otherwise the sender rests until data is queued or a close asked. */
    return G_SOURCE_REMOVE;
}

/* One piece of a printer's answer on its way to the guest. */
struct AnswerPiece {
    AnswerWindow *window; /* reference */
    gint64 size;
};

gboolean resume_all(gpointer);

void post_resume(void)
{
    if (!state()->resume_posted.exchange(true))
        tavro_handoff_idle(NULL, G_PRIORITY_DEFAULT, resume_all, NULL, NULL);
}

/* The data channel let the piece go (any thread). */
void answer_taken(gpointer data)
{
    auto *piece = static_cast<AnswerPiece *>(data);
    piece->window->held.fetch_sub(piece->size);
    state()->answers_held.fetch_sub(piece->size);
    const bool own = piece->window->wants_resume.exchange(false);
    const bool all = state()->total_wanted.exchange(false);
    if (own || all)
        post_resume();
    window_unref(piece->window);
    g_free(piece);
}

struct Answer {
    TavroDataChannel *channel;
    GBytes *bytes;
    guint32 connection_id;
    AnswerPiece *piece; /* until handed to the channel */
};

void answer_send(gpointer data)
{
    auto *a = static_cast<Answer *>(data);
    gsize size = 0;
    const void *p = g_bytes_get_data(a->bytes, &size);
    AnswerPiece *piece = a->piece;
    a->piece = NULL;
    tavro_send_printer_data_to_vm_full(a->channel, p, static_cast<int>(size), a->connection_id, answer_taken, piece);
}

void answer_free(gpointer data)
{
    auto *a = static_cast<Answer *>(data);
    if (a->piece)
        answer_taken(a->piece); /* never sent: the session loop ended first */
    g_object_unref(a->channel);
    g_bytes_unref(a->bytes);
    g_free(a);
}

/* Printer bytes to the guest: pieces on the data channel's session loop. */
void answer_to_guest(PrinterConn *c, const guint8 *data, gsize length)
{
    TavroDataChannel *channel = data_channel();
    if (!channel)
        return;
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(channel));
    TavroMainloop *loop = session ? tavro_session_get_mainloop(session) : NULL;
    for (gsize off = 0; loop && off < length; off += REDIR_PRINTER_PIECE) {
        gsize n = MIN(length - off, static_cast<gsize>(REDIR_PRINTER_PIECE));
        auto *a = g_new0(Answer, 1);
        a->channel = TAVRO_DATA_CHANNEL(g_object_ref(channel));
        a->bytes = g_bytes_new(data + off, n);
        a->connection_id = c->connection_id;
        a->piece = g_new0(AnswerPiece, 1);
        a->piece->window = c->window;
        c->window->refs.fetch_add(1);
        a->piece->size = static_cast<gint64>(n);
        c->window->held.fetch_add(a->piece->size);
        state()->answers_held.fetch_add(a->piece->size);
        tavro_mainloop_post_job(loop, answer_send, a, answer_free);
    }
    g_object_unref(channel);
}

/* Bytes the relay may read from the printer now: within its window and
 * the total. At 0 it asks the pieces taken later to wake it (asked first,
 * then looked at again, so that a piece taken in between is not missed). */
gint64 answer_room(PrinterConn *c)
{
    for (int pass = 0; pass < 2; pass++) {
        const gint64 own = answer_window.load() - c->window->held.load();
        const gint64 all = answer_total.load() - state()->answers_held.load();
        if (own > 0 && all > 0)
            return MIN(MIN(own, all), static_cast<gint64>(kReceiveBuffer));
        if (pass == 0) {
            if (own <= 0)
                c->window->wants_resume.store(true);
            if (all <= 0)
                state()->total_wanted.store(true);
        }
    }
    return 0;
}

bool channel_too_full(void)
{
    TavroDataChannel *channel = data_channel();
    const bool full = channel && tavro_data_channel_pending_full(channel);
    if (channel)
        g_object_unref(channel);
    return full;
}

gboolean socket_readable(GSocket *, GIOCondition condition, gpointer data);
gboolean retry_reading(gpointer data);

void arm_retry(PrinterConn *c)
{
    if (!c->retry_source)
        c->retry_source = tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, kPendingRetryMs, retry_reading, c, NULL);
}

/* Reading the printer waits: for answer pieces to be taken (no room) or,
 * with the data channel too full, for the next look. */
void pause_reading(PrinterConn *c, bool channel_full)
{
    drop_source(&c->in_source);
    c->reading_paused = true;
    if (!c->pause_logged) {
        g_info("[connection=%u] %" G_GINT64_FORMAT " bytes of printer answers wait for the guest (%s): reading "
               "the printer paused",
               c->connection_id, c->window->held.load(),
               channel_full ? "the data channel is full" : "the most the relay lets wait");
        c->pause_logged = true;
    }
    if (channel_full)
        arm_retry(c);
}

void try_resume(PrinterConn *c)
{
    if (c->closed || !c->reading_paused || !c->socket)
        return;
    const bool full = channel_too_full();
    if (full || answer_room(c) <= 0) {
        if (full)
            arm_retry(c);
        return;
    }
    c->reading_paused = false;
    c->in_source = g_socket_create_source(c->socket, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), NULL);
    tavro_handoff_attach(c->in_source, NULL, G_SOURCE_FUNC(socket_readable), c, NULL);
}

gboolean retry_reading(gpointer data)
{
    auto *c = static_cast<PrinterConn *>(data);
    c->retry_source = 0;
    try_resume(c);
    return G_SOURCE_REMOVE;
}

gboolean resume_all(gpointer)
{
    state()->resume_posted.store(false);
    GHashTableIter it;
    gpointer value = NULL;
    g_hash_table_iter_init(&it, state()->connections);
    while (g_hash_table_iter_next(&it, NULL, &value))
        try_resume(static_cast<PrinterConn *>(value));
    return G_SOURCE_REMOVE;
}

gboolean socket_readable(GSocket *, GIOCondition condition, gpointer data)
{
    auto *c = static_cast<PrinterConn *>(data);
    if (c->closed)
        return G_SOURCE_REMOVE;
    if (!(condition & G_IO_IN)) {
        g_info("[connection=%u] printer socket condition 0x%x, closing", c->connection_id,
               static_cast<unsigned>(condition));
        drop_source(&c->in_source);
        conn_close(c);
        return G_SOURCE_REMOVE;
    }
    gint64 room = static_cast<gint64>(kReceiveBuffer);
    if (!c->upload_mode) {
        const bool full = channel_too_full();
        room = full ? 0 : answer_room(c);
        if (room <= 0) {
            pause_reading(c, full);
            return G_SOURCE_REMOVE;
        }
    }
    GError *error = NULL;
    gssize n = g_socket_receive(c->socket, reinterpret_cast<gchar *>(c->receive), static_cast<gsize>(room), NULL,
                                &error);
    if (n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
        g_error_free(error);
        return G_SOURCE_CONTINUE;
    }
    if (n > 0) {
        if (c->upload_mode) {
            emit("tavro-data-redir-printer-upload-data", reinterpret_cast<const char *>(c->receive),
                 static_cast<guint32>(n), c->connection_id);
        } else {
            answer_to_guest(c, c->receive, static_cast<gsize>(n));
        }
        return G_SOURCE_CONTINUE;
    }
    if (error) {
        g_warning("[connection=%u] printer receive error %s", c->connection_id, error->message);
        g_error_free(error);
    }
    drop_source(&c->in_source);
    conn_close(c);
    return G_SOURCE_REMOVE;
}

void connected_cb(GSocketConnection *connection, gboolean, GError *error, gpointer data)
{
    auto *c = static_cast<PrinterConn *>(data);
    c->connecting = false;
    if (c->closed) {
        g_clear_object(&connection);
        return;
    }
    if (!connection) {
        set_status(c, REDIR_PRINTER_CONNECT_FAILED);
        g_warning("connection error %d, %s", error ? error->code : 0, error ? error->message : "");
        g_info("redir-printer-unconnected %s", c->host);
        emit_connect_result(c, 0);
        conn_close(c, true);
        return;
    }
    c->connection = connection;
    c->receive = static_cast<guint8 *>(g_malloc(kReceiveBuffer));
    set_status(c, REDIR_PRINTER_CONNECTED);
    g_info("connection %u %s:%u connected", c->connection_id, c->host, c->port);
    c->connected = true;
    c->socket = g_socket_connection_get_socket(connection);
    g_socket_set_blocking(c->socket, FALSE);
    c->in_source = g_socket_create_source(c->socket, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), NULL);
    tavro_handoff_attach(c->in_source, NULL, G_SOURCE_FUNC(socket_readable), c, NULL);
    sender(c);
    g_info("redir-printer-connected %s", c->host);
    if (!c->closed)
        emit_connect_result(c, 1);
}

PrinterConn *conn_new(const char *host, guint32 port, guint32 id, bool upload)
{
    auto *c = g_new0(PrinterConn, 1);
    c->cancellable = g_cancellable_new();
    c->host = g_strdup(host);
    c->port = port;
    c->connection_id = id;
    c->upload_mode = upload;
    c->window = new AnswerWindow();
    g_queue_init(&c->queue);
    g_hash_table_replace(state()->connections, GUINT_TO_POINTER(id), c);
    c->in_table = true;
    return c;
}

/* Room for one more connection: at the cap a failed one that nothing on
 * the main context still uses is freed. The refusal is logged once until
 * the table has room again. */
bool room_for(guint32 id)
{
    const guint size = g_hash_table_size(state()->connections);
    if (size < kMaxPrinterConnections) {
        if (size < kMaxPrinterConnections / 4 * 3)
            state()->full_logged = false;
        return true;
    }
    GHashTableIter it;
    gpointer value = NULL;
    g_hash_table_iter_init(&it, state()->connections);
    while (g_hash_table_iter_next(&it, NULL, &value)) {
        auto *c = static_cast<PrinterConn *>(value);
        if (c->closed && !c->connecting && c->free_source) {
            g_source_remove(c->free_source);
            free_later(c);
            return true;
        }
    }
    if (!state()->full_logged)
        g_warning("[redir-printer] %u printer connections held, the most the relay may: connection %u refused",
                  size, id);
    state()->full_logged = true;
    return false;
}

void conn_connect(PrinterConn *c)
{
    g_info("connecting to %s:%u", c->host, c->port);
    c->client = g_socket_client_new();
    g_socket_client_set_enable_proxy(c->client, FALSE);
    c->connecting = true;
    tavro_printer_connect_async(c->client, c->host, static_cast<guint16>(c->port), c->cancellable,
                                &state()->refused, "printer connection", connected_cb, c);
}

/* ---- requests on the main context ---------------------------------------- */

struct Request {
    enum { Send, Connect, WaitDisconnect } kind;
    char *host;
    guint32 port, connection_id;
    GBytes *data;
    int silent;
};

bool channel_attached(void)
{
    TavroDataChannel *channel = data_channel();
    if (!channel) {
        g_warning("data-channel not attached!");
        return false;
    }
    g_object_unref(channel);
    return true;
}

void do_send(const char *host, guint32 port, guint32 id, GBytes *data)
{
    if (!channel_attached())
        return;
    auto *c = static_cast<PrinterConn *>(g_hash_table_lookup(state()->connections, GUINT_TO_POINTER(id)));
    if (c && c->closed) {
        g_debug("[connection=%u] failed, %zu bytes of print data dropped", id, g_bytes_get_size(data));
        return;
    }
    bool is_new = !c;
    if (is_new && !room_for(id))
        return;
    if (is_new)
        c = conn_new(host, port, id, false);
    const gint64 size = static_cast<gint64>(g_bytes_get_size(data));
    const bool own_bound = c->held + size > queue_limit.load();
    if (own_bound || state()->held_total + size > total_limit.load()) {
        if (own_bound)
            g_warning("[connection=%u] %" G_GINT64_FORMAT " bytes of print data wait for the printer, the most one "
                      "connection may hold: connection closed",
                      id, c->held);
        else
            g_warning("[connection=%u] %" G_GINT64_FORMAT " bytes of print data wait for the printers of all "
                      "connections, the most the relay may hold: connection closed",
                      id, state()->held_total);
        set_status(c, REDIR_PRINTER_SEND_FAILED);
        if (c->upload_mode && c->silent == 0)
            emit_print_result(c, 0);
        conn_close(c, true);
        return;
    }
    g_queue_push_tail(&c->queue, g_bytes_ref(data));
    c->need_send += size;
    c->held += size;
    state()->held_total += size;
    if (!is_new) {
        kick(c);
        return;
    }
    conn_connect(c);
    auto *item = g_new0(RedirNetPrinterItem, 1);
    item->host = g_strdup(host);
    item->port = port;
    item->connection_id = id;
    item->type = 4;
    item->status = REDIR_PRINTER_QUEUED;
    item->status_time = g_get_real_time() / G_USEC_PER_SEC;
    g_mutex_lock(&state()->net_lock);
    g_hash_table_replace(state()->net_printers, g_strdup(host), item);
    g_mutex_unlock(&state()->net_lock);
}

void do_connect(const char *host, guint32 port, guint32 id)
{
    if (!channel_attached())
        return;
    auto *c = static_cast<PrinterConn *>(g_hash_table_lookup(state()->connections, GUINT_TO_POINTER(id)));
    if (c) {
        emit_connect_result(c, c->connection ? 1 : 0);
        return;
    }
    if (!room_for(id)) {
        emit("tavro-data-redir-printer-connect-result", host, 0, id);
        return;
    }
    conn_connect(conn_new(host, port, id, true));
}

void do_wait_disconnect(guint32 id, int silent)
{
    auto *c = static_cast<PrinterConn *>(g_hash_table_lookup(state()->connections, GUINT_TO_POINTER(id)));
    if (!c)
        return;
    if (c->closed) {
        forget(c); /* a failed one: the guest is done with the id */
        return;
    }
    c->close_when_drained = true;
    c->silent = silent;
    kick(c);
}

gboolean run_request(gpointer data)
{
    auto *r = static_cast<Request *>(data);
    switch (r->kind) {
    case Request::Send:
        do_send(r->host, r->port, r->connection_id, r->data);
        break;
    case Request::Connect:
        do_connect(r->host, r->port, r->connection_id);
        break;
    case Request::WaitDisconnect:
        do_wait_disconnect(r->connection_id, r->silent);
        break;
    }
    return G_SOURCE_REMOVE;
}

void request_free(gpointer data)
{
    auto *r = static_cast<Request *>(data);
    g_free(r->host);
    if (r->data)
        g_bytes_unref(r->data);
    g_free(r);
}

/* Requests from other threads wait here in call order; each queues one
 * idle callback on the main context that runs the oldest one, so they keep
 * their place among the other idle callbacks queued there (the printer
 * data of the data channel). The queue's own lock hands them over. */
std::mutex pending_lock;
std::deque<Request *> pending; /* pending_lock */

gboolean run_oldest(gpointer)
{
    Request *r = NULL;
    {
        std::lock_guard<std::mutex> lock(pending_lock);
        if (!pending.empty()) {
            r = pending.front();
            pending.pop_front();
        }
    }
    if (r) {
        run_request(r);
        request_free(r);
    }
    return G_SOURCE_REMOVE;
}

/* Runs the request now on the main context's thread, else queues it there
 * behind what is queued already. */
void submit(Request *r)
{
    if (g_main_context_is_owner(g_main_context_default())) {
        run_request(r);
        request_free(r);
        return;
    }
    std::lock_guard<std::mutex> lock(pending_lock);
    pending.push_back(r);
    tavro_handoff_idle(NULL, G_PRIORITY_DEFAULT_IDLE, run_oldest, NULL, NULL);
}

/* ---- data channel entry points --------------------------------------------- */

void ops_send(const char *host, guint32 port, guint32 id, const guint8 *data, guint32 length)
{
    redir_printer_v2_send_data(redir_printer_v2_get(), host, port, id, data, length);
}

void ops_wait(guint32 id, int silent)
{
    redir_printer_v2_wait_disconnect(redir_printer_v2_get(), id, silent);
}

void ops_channel(TavroDataChannel *channel)
{
    redir_printer_v2_set_data_channel(redir_printer_v2_get(), channel);
}

const TavroDataPrinterOps kPrinterOps = {ops_send, ops_wait, ops_channel};

} // namespace

G_DEFINE_TYPE(RedirPrinterV2, redir_printer_v2, G_TYPE_OBJECT)

static void redir_printer_v2_class_init(RedirPrinterV2Class *) {}

static void redir_printer_v2_init(RedirPrinterV2 *) {}

RedirPrinterV2 *redir_printer_v2_get(void)
{
    static gsize once = 0;
    static RedirPrinterV2 *instance;
    if (g_once_init_enter(&once)) {
        auto *made = new Relay();
        made->connections = g_hash_table_new(g_direct_hash, g_direct_equal);
        g_weak_ref_init(&made->data_channel, NULL);
        g_mutex_init(&made->net_lock);
        made->net_printers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, net_item_free);
        relay_instance.store(made, std::memory_order_release);
        instance = REDIR_PRINTER_V2(g_object_new(REDIR_TYPE_PRINTER_V2, NULL));
        g_once_init_leave(&once, 1);
    }
    return instance;
}

GHashTable *redir_printer_v2_get_net_printer_hashtable(void)
{
    if (!state()) {
        g_warning("RedirPrinterV2 == NULL");
        return NULL;
    }
    return state()->net_printers;
}

void redir_printer_v2_net_printers_lock(void)
{
    redir_printer_v2_get();
    g_mutex_lock(&state()->net_lock);
}

void redir_printer_v2_net_printers_unlock(void)
{
    g_mutex_unlock(&state()->net_lock);
}

void redir_printer_v2_set_data_channel(RedirPrinterV2 *self, TavroDataChannel *channel)
{
    g_return_if_fail(REDIR_IS_PRINTER_V2(self));
    if (!channel) {
        /* A channel going away clears the reference only when it is the
         * one held: a newer channel may have taken its place already. */
        TavroDataChannel *held = data_channel();
        if (held) {
            g_object_unref(held);
            return;
        }
    }
    TavroDataChannel *held = data_channel();
    if (held != channel)
        state()->refused.clear(); /* a new session: its refusals are warned again */
    if (held)
        g_object_unref(held);
    g_weak_ref_set(&state()->data_channel, channel);
}

void redir_printer_v2_send_data(RedirPrinterV2 *self, const char *host, guint32 port, guint32 connection_id,
                                const guint8 *data, guint32 length)
{
    g_return_if_fail(REDIR_IS_PRINTER_V2(self));
    g_return_if_fail(host != NULL && (data != NULL || length == 0));
    auto *r = g_new0(Request, 1);
    r->kind = Request::Send;
    r->host = g_strdup(host);
    r->port = port;
    r->connection_id = connection_id;
    r->data = g_bytes_new(data, length);
    submit(r);
}

void redir_printer_v2_connect(RedirPrinterV2 *self, const char *host, guint32 port, guint32 connection_id)
{
    g_return_if_fail(REDIR_IS_PRINTER_V2(self));
    g_return_if_fail(host != NULL);
    auto *r = g_new0(Request, 1);
    r->kind = Request::Connect;
    r->host = g_strdup(host);
    r->port = port;
    r->connection_id = connection_id;
    submit(r);
}

void redir_printer_v2_wait_disconnect(RedirPrinterV2 *self, guint32 connection_id, int silent)
{
    g_return_if_fail(REDIR_IS_PRINTER_V2(self));
    auto *r = g_new0(Request, 1);
    r->kind = Request::WaitDisconnect;
    r->connection_id = connection_id;
    r->silent = silent;
    submit(r);
}

#ifdef TAVRO_TEST_HOOKS
void redir_printer_v2_set_queue_limit_for_testing(gint64 bytes)
{
    queue_limit.store(bytes > 0 ? bytes : kMaxPrinterQueuedBytes);
}

void redir_printer_v2_set_answer_bounds_for_testing(gint64 window, gint64 total)
{
    answer_window.store(window > 0 ? window : kPrinterAnswerWindow);
    answer_total.store(total > 0 ? total : kPrinterAnswerHeldTotal);
}

gint64 redir_printer_v2_answers_held_for_testing(void)
{
    redir_printer_v2_get();
    return state()->answers_held.load();
}

void redir_printer_v2_set_total_limit_for_testing(gint64 bytes)
{
    total_limit.store(bytes > 0 ? bytes : kMaxPrinterQueuedBytesTotal);
}

guint redir_printer_v2_connection_count_for_testing(void)
{
    redir_printer_v2_get();
    return g_hash_table_size(state()->connections);
}
#endif

void tavro_print_transport_install(void)
{
    redir_printer_v2_get();
    tavro_data_channel_set_printer_ops(&kPrinterOps);
    tavro_data_proxy_set_ops(tavro_data_proxy_service_ops());
}
