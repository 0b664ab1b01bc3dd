/* Channel type, creation, capabilities, transport choice and lifecycle. */
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include <uv.h>

#include "tavro-channel-types.h"
#include "tavro-display-channel.h"
#include "tavro-log.h"
#include "tavro-main-channel.h"
#include "tavro-channel-priv.h"
#include "tavro-tls-connection.h"
#include "tavro-udp-audio.h"
#include "tavro-cursor-channel.h"
#include "tavro-inputs-channel.h"

// Property id 0 is reserved by GObject, so the real ids start at 1.
enum {
    PROP_0,
    PROP_SESSION,
    PROP_CHANNEL_TYPE,
    PROP_CHANNEL_ID,
};

enum {
    SIGNAL_HEARTBEAT_DELAY,
    SIGNAL_THREAD_STUCK,
    SIGNAL_LAST,
};

// Filled in by tavro_channel_class_init and indexed by the signal enum; SIGNAL_LAST only sizes it.
static guint signals[SIGNAL_LAST];

// The private block this adds to each instance starts zero-filled, so tavro_channel_init sets only
// what must differ from zero or needs constructing.
G_DEFINE_TYPE_WITH_PRIVATE(TavroChannel, tavro_channel, G_TYPE_OBJECT)

TavroChannelPrivate *tavro_channel_get_priv(TavroChannel *channel)
{
    // The generated accessor is static to this file; this wrapper gives the other channel sources
    // the same block. It lies inside the instance, so the pointer is good only as long as the
    // channel is.
    return static_cast<TavroChannelPrivate *>(tavro_channel_get_instance_private(channel));
}

// Declares priv in the caller's own scope, which is why it is not wrapped in a block: use it once
// per function, before any other use of priv. A failed check logs a critical and returns val.
#define CHANNEL_PRIV_OR_RETURN(channel, val)                                                                     \
    g_return_val_if_fail(channel != NULL, val);                                                                \
    g_return_val_if_fail(TAVRO_IS_CHANNEL(channel), val);                                                      \
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);                                               \
    g_return_val_if_fail(priv != NULL, val)

#define CHANNEL_PRIV_OR_RETURN_VOID(channel)                                                                     \
    g_return_if_fail(channel != NULL);                                                                         \
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));                                                               \
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);                                               \
    g_return_if_fail(priv != NULL)

GQuark tavro_client_error_quark(void)
{
    // The quark keeps the pointer instead of copying the text, so the argument has to stay a
    // string literal.
    return g_quark_from_static_string("tavro-client-error-quark");
}

/* ---- types ------------------------------------------------------------ */

namespace {

// One row per channel type number. The name also becomes part of the worker's thread name, and
// thread_worker_run asserts that it is shorter than 12 characters, so a longer name aborts when
// such a channel is created.
struct ChannelTypeEntry {
    const char *name;
    GType (*get_type)(void); /* null: no channel of this type is created */
};

/* Indexed by channel type number. The main, display, inputs and cursor
 * channel types register themselves here when they are built. */
const ChannelTypeEntry kChannelTypes[] = {
    {"unknown", NULL},
    {"main", tavro_main_channel_get_type},
    {"display", tavro_display_channel_get_type},
    {"inputs", tavro_inputs_channel_get_type},
    {"cursor", tavro_cursor_channel_get_type},
    {"playback", tavro_playback_channel_get_type},
    {"record", tavro_record_channel_get_type},
    {"tunnel", NULL},
    {"smartcard", NULL},
    {"usbredir", tavro_usbredir_channel_get_type},
    {"port", tavro_port_channel_get_type},
    {"webdav", NULL},
    {"data", tavro_data_channel_get_type},
    {"unreliable", tavro_unreliable_channel_get_type},
};

} // namespace

const char *tavro_channel_type_to_string(int type)
{
    // Row 0 and numbers outside the table share one answer: with 14 rows, 13 gives "unreliable",
    // while 14, 0 and -1 give "unknown". The text is static and must not be freed.
    if (type < 1 || type >= static_cast<int>(G_N_ELEMENTS(kChannelTypes)))
        return "unknown";
    return kChannelTypes[type].name;
}

// Maps the type number to a GType and builds the object. The construct properties are set first,
// then tavro_channel_constructed runs, so the channel comes back with its worker thread already
// running but without a connection; tavro_channel_connect is a separate step.
TavroChannel *tavro_channel_new(TavroSession *session, int type, int id)
{
    g_info("channel new %d,%d", type, id);
    g_return_val_if_fail(session != NULL, NULL);
    GType gtype = G_TYPE_INVALID;
    if (type >= 1 && type < static_cast<int>(G_N_ELEMENTS(kChannelTypes)) && kChannelTypes[type].get_type)
        gtype = kChannelTypes[type].get_type();
    // Catches both a number outside the table and a known type without a constructor: 7 ("tunnel")
    // passes the range check but has a null get_type, so it ends here with NULL.
    if (gtype == G_TYPE_INVALID) {
        g_warning("unsupported channel kind: %s: %d", tavro_channel_type_to_string(type), type);
        return NULL;
    }
    return TAVRO_CHANNEL(g_object_new(gtype, "tavro-session", session, "channel-type", type, "channel-id", id, NULL));
}

/* ---- capabilities ----------------------------------------------------- */

void tavro_caps_set(GArray *caps, int cap, const char *desc)
{
    g_return_if_fail(caps != NULL);
    g_return_if_fail(desc != NULL);
    // An environment variable named like desc switches the capability off when its value is
    // exactly "0"; unset or any other value leaves it on.
    const char *env = g_getenv(desc);
    if (env && g_str_equal(env, "0"))
        return;
    // Capabilities are packed 32 to a word: cap 37 lands in word 1, bit 5.
    guint word = static_cast<guint>(cap) / 32;
    // Grows the array just far enough. The channel's arrays are created with the clear flag, so
    // words added in between read as zero, that is, as capabilities not offered.
    if (caps->len < word + 1)
        g_array_set_size(caps, word + 1);
    g_array_index(caps, guint32, word) |= 1u << (cap % 32);
}

static gboolean test_cap(GArray *caps, guint32 cap)
{
    // A list too short to hold the word means the capability is absent, not an error: with one
    // word stored, cap 40 needs two and gives FALSE.
    if (!caps || caps->len < cap / 32 + 1)
        return FALSE;
    guint32 word = g_array_index(caps, guint32, cap / 32);
    gboolean yes = (word >> (cap % 32)) & 1;
    g_debug("test cap %u in 0x%X: %s", cap, word, yes ? "yes" : "no");
    return yes;
}

// Asks about the peer's list for this channel type. The list starts empty and is emptied again by
// a reset, so the answer is FALSE until the peer's capabilities have been stored.
gboolean tavro_channel_test_capability(TavroChannel *channel, guint32 cap)
{
    CHANNEL_PRIV_OR_RETURN(channel, FALSE);
    return test_cap(priv->remote_caps, cap);
}

// The same test on the list that is common to all channel types; the two lists number their
// capabilities separately, so a cap must be asked of the right one.
gboolean tavro_channel_test_common_capability(TavroChannel *channel, guint32 cap)
{
    CHANNEL_PRIV_OR_RETURN(channel, FALSE);
    return test_cap(priv->remote_common_caps, cap);
}

// Hands out the channel's own array without adding a reference. A reset empties this same array in
// place, so the pointer stays valid for the channel's life but its contents can change.
GArray *tavro_channel_get_caps(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, NULL);
    return priv->caps;
}

// Shared by init and reset, so that a channel offers the same common capabilities after a reset as
// when it was new.
static void set_common_caps(TavroChannelPrivate *priv)
{
    TAVRO_CAPS_SET(priv->common_caps, TAVRO_COMMON_CAP_PROTOCOL_AUTH_SELECTION);
    TAVRO_CAPS_SET(priv->common_caps, TAVRO_COMMON_CAP_MINI_HEADER);
}

/* ---- GObject ---------------------------------------------------------- */

static void tavro_channel_init(TavroChannel *channel)
{
    // Runs before the construct properties are set: session, type and id are not known yet, and
    // whatever depends on them waits for tavro_channel_constructed.
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_debug("channel %p init", channel);
    // GObject hands over raw zeroed memory and runs no C++ constructors, so these atomics are
    // constructed in place before their first use.
    new (&priv->heartbeat_res_time) std::atomic<gint64>(0);
    new (&priv->heartbeat_send_time) std::atomic<gint64>(0);
    new (&priv->last_recv_time) std::atomic<gint64>(0);
    new (&priv->last_send_time) std::atomic<gint64>(0);
    new (&priv->last_message_serial) std::atomic<guint64>(0);
    // Placeholder for log lines until tavro_channel_constructed can build the real name.
    g_strlcpy(priv->name, "?", sizeof priv->name);
    priv->out_serial = 1;
    priv->in_serial = 1;
    // The third argument-free part matters here: the second flag (TRUE) makes GLib zero new
    // elements, which tavro_caps_set relies on when it grows an array.
    priv->caps = g_array_new(FALSE, TRUE, sizeof(guint32));
    priv->common_caps = g_array_new(FALSE, TRUE, sizeof(guint32));
    priv->remote_caps = g_array_new(FALSE, TRUE, sizeof(guint32));
    priv->remote_common_caps = g_array_new(FALSE, TRUE, sizeof(guint32));
    set_common_caps(priv);
    tavro_channel_send_queues_init(channel);
    // Guards thread_ping_time, which the worker writes while other threads read it.
    g_mutex_init(&priv->thread_ping_lock);
    // The queue has to exist before the worker starts in tavro_channel_constructed; a worker that
    // finds no queue ends at once.
    tavro_channel_worker_queue_init(channel);
    priv->auto_flush_id = -1;
    priv->channel_type = -1;
    priv->channel_id = -1;
}

// Runs once the construct properties are in place. The order counts: the name is built first
// because the session and the worker may log it, the session learns of the channel next, and the
// worker starts after that. A subclass that chains up here finds its worker already running when
// the call returns.
static void tavro_channel_constructed(GObject *object)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // Type name, type number and id: display channel 0 becomes "display-2:0".
    g_snprintf(priv->name, sizeof priv->name, "%s-%d:%d", tavro_channel_type_to_string(priv->channel_type),
               priv->channel_type, priv->channel_id);
    g_debug("%s: constructed! session %p", priv->name, priv->session);
    if (priv->session)
        tavro_session_channel_new(priv->session, channel);
    // The worker takes its own reference of the channel. Dropping the outside references therefore
    // does not finalise a channel whose worker still runs; tavro_channel_close has to stop the
    // worker first.
    tavro_channel_worker_start(channel);
    G_OBJECT_CLASS(tavro_channel_parent_class)->constructed(object);
}

static void tavro_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(TAVRO_CHANNEL(object));
    switch (id) {
    case PROP_SESSION:
        // Takes a reference that finalize gives back, so the session object outlives the channel.
        priv->session = static_cast<TavroSession *>(g_value_dup_object(value));
        break;
    case PROP_CHANNEL_TYPE:
        priv->channel_type = g_value_get_int(value);
        break;
    case PROP_CHANNEL_ID:
        priv->channel_id = g_value_get_int(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(TAVRO_CHANNEL(object));
    switch (id) {
    case PROP_SESSION:
        // The value gets a reference of its own; the channel keeps the one it holds.
        g_value_set_object(value, priv->session);
        break;
    case PROP_CHANNEL_TYPE:
        g_value_set_int(value, priv->channel_type);
        break;
    case PROP_CHANNEL_ID:
        g_value_set_int(value, priv->channel_id);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_channel_dispose(GObject *object)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // The session hears of the end while the channel is still a usable object. The session
    // reference is kept here, because the later teardown in finalize still needs it.
    if (priv->session)
        tavro_session_on_channel_close(priv->session, channel);
    G_OBJECT_CLASS(tavro_channel_parent_class)->dispose(object);
}

// Used by both reset and finalize. The pointers are nulled as they are freed, so a second call
// does nothing, and the size goes to zero with the buffer it describes.
static void clear_link_records(TavroChannelPrivate *priv)
{
    g_clear_pointer(&priv->peer_hdr, g_free);
    g_clear_pointer(&priv->peer_msg, g_free);
    priv->peer_msg_size = 0;
}

// The teardown order matters: the worker is joined before the things it can touch are released,
// and the parent's finalize, after which priv is gone, comes last.
static void tavro_channel_finalize(GObject *object)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_debug("%s: %s", priv->name, "tavro_channel_finalize");
    // Each call removes one source of the default main context that has this channel as its user
    // data; the loop ends when none is left. Without it a later callback would receive a freed
    // channel.
    while (g_source_remove_by_user_data(object)) {
    }
    tavro_channel_send_queues_clear(channel);
    // Joins a worker that is still there and frees what its queue holds. It has to come before the
    // ping lock is cleared, since a running worker takes that lock for a ping message.
    tavro_channel_worker_clear(channel);
    g_mutex_clear(&priv->thread_ping_lock);
    g_clear_pointer(&priv->read_buf, g_free);
    g_clear_pointer(&priv->msg_in, tavro_msg_in_unref);
    g_array_unref(priv->caps);
    g_array_unref(priv->common_caps);
    g_array_unref(priv->remote_caps);
    g_array_unref(priv->remote_common_caps);
    clear_link_records(priv);
    // Released after the worker has been joined, because the worker's stop notice reads
    // priv->session to find the main loop.
    g_clear_object(&priv->session);
    G_OBJECT_CLASS(tavro_channel_parent_class)->finalize(object);
}

// Default channel_reset, called on the loop thread by internal_on_worker_stopped after the worker
// was joined. It clears what the last link left behind and frees the worker queue. A subclass that
// replaces the slot gets these steps only by chaining up.
static void tavro_channel_real_reset(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    g_debug("%s: channel reset", priv->name);
    clear_link_records(priv);
    priv->header_size = 0;
    g_atomic_int_set(&priv->ack_window, 0);
    g_atomic_int_set(&priv->ack_count, 0);
    tavro_channel_send_queues_reset(channel);
    // Setting the size to 0 empties the arrays but keeps them allocated, so a pointer obtained
    // from tavro_channel_get_caps remains valid.
    g_array_set_size(priv->remote_common_caps, 0);
    g_array_set_size(priv->remote_caps, 0);
    g_array_set_size(priv->common_caps, 0);
    set_common_caps(priv);
    g_array_set_size(priv->caps, 0);
    // The channel's own list is empty at this point and the hook can fill it again; without a hook
    // it stays empty.
    if (klass->channel_reset_capabilities)
        klass->channel_reset_capabilities(channel);
    // Deletes the queue, which is allowed only because the worker is already joined. Tasks still
    // waiting get their complete callback without being run, and later queueing calls are refused.
    tavro_channel_worker_queue_drain(channel);
}

static void tavro_channel_class_init(TavroChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = tavro_channel_constructed;
    object_class->set_property = tavro_channel_set_property;
    object_class->get_property = tavro_channel_get_property;
    object_class->dispose = tavro_channel_dispose;
    object_class->finalize = tavro_channel_finalize;
    // Defaults that a subclass can override in its own class_init.
    klass->handle_msg = tavro_channel_handle_msg;
    klass->channel_reset = tavro_channel_real_reset;

    // Construct-only: session, type and id are fixed at creation, so the name built from them in
    // tavro_channel_constructed stays correct.
    GParamFlags construct = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                     G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_SESSION,
                                    g_param_spec_object("tavro-session", "Tavro session", "Owning session",
                                                        TAVRO_TYPE_SESSION, construct));
    g_object_class_install_property(object_class, PROP_CHANNEL_TYPE,
                                    g_param_spec_int("channel-type", "Channel type", "Channel type", -1, G_MAXINT,
                                                     -1, construct));
    g_object_class_install_property(object_class, PROP_CHANNEL_ID,
                                    g_param_spec_int("channel-id", "Channel id", "Channel id", -1, G_MAXINT, -1,
                                                     construct));

    // Carries one int, the delay in milliseconds. The class offset 0 means there is no overridable
    // default handler.
    signals[SIGNAL_HEARTBEAT_DELAY] = g_signal_new("heartbeat-delay", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                                                   0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);
    signals[SIGNAL_THREAD_STUCK] = g_signal_new("thread-stuck", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                                NULL, NULL, NULL, G_TYPE_NONE, 0);

    tavro_channel_class_init_handlers(klass);
    // Lets the main loop put a call at the head of a channel's worker queue. It is registered with
    // the class, so it is in place before the first channel exists.
    tavro_mainloop_set_channel_exec(tavro_channel_exec_first);
}

// The signal's handlers run synchronously on the calling thread, before this returns.
void tavro_channel_emit_heartbeat_delay(TavroChannel *channel, int delay_ms)
{
    g_signal_emit(channel, signals[SIGNAL_HEARTBEAT_DELAY], 0, delay_ms);
}

/* ---- transport events ------------------------------------------------- */

static TavroChannel *owner_of(TavroBaseConnection *conn)
{
    // The connection slots are shared by all channels, so the user data set in
    // tavro_channel_connect is what leads an event back to its channel. The cast lets NULL
    // through, which some callers test for.
    return TAVRO_CHANNEL(tavro_base_connection_get_user_data(conn));
}

// Serves as the connected slot of plain connections and as tls_connected of TLS ones. The state is
// set before the state machine runs, because the machine acts on it: from here the link begins.
static void on_channel_connected(TavroBaseConnection *conn)
{
    TavroChannel *channel = owner_of(conn);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_info("%s: channel %p connected. use local port %d", priv->name, channel,
           tavro_base_connection_get_local_port(conn));
    priv->state = TAVRO_CHANNEL_STATE_SEND_LINK;
    _channel_state_machine(channel);
}

static void on_channel_data_received(TavroBaseConnection *conn)
{
    TavroChannel *channel = owner_of(conn);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // Stamped before the data is processed, so that anything looking at the silence clock
    // meanwhile sees the fresh time.
    priv->last_recv_time = tavro_monotonic_time();
    _channel_state_machine(channel);
}

// Can arrive when a close is already under way; tavro_channel_close lets only its first caller
// through, so the extra call does no harm.
static void on_channel_shutdown(TavroBaseConnection *conn)
{
    TavroChannel *channel = owner_of(conn);
    g_info("%s channel %p. conn %p", "on_channel_shutdown", channel, conn);
    tavro_channel_close(channel);
}

// Every failure ends in tavro_channel_close. Permission denied is also reported to the session,
// and before the close, while the channel is still intact. The signal name must match the
// session's registration letter for letter, including its spelling.
static void on_channel_connection_error(TavroBaseConnection *conn, int status)
{
    TavroChannel *channel = owner_of(conn);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_info("on_channel_connection_error status %d", status);
    /* libuv's codes are the negated errno values on Linux (EACCES is -13). */
    if (status == UV_EACCES && priv->session)
        g_signal_emit_by_name(priv->session, "tavro-connect-premissionerror");
    g_info("%s: %s channel %p", priv->name, "on_channel_connection_error", channel);
    tavro_channel_close(channel);
}

static void on_channel_write_done(TavroBaseConnection *conn, size_t length)
{
    TAVRO_DEBUG("%s: %p wrote %lu", "on_channel_write_done", conn, (unsigned long)length);
    TavroChannel *channel = owner_of(conn);
    if (channel)
        tavro_channel_writes_taken(channel);
}

// Last event of a connection, and the point where both ways of ending meet. If the channel was
// closing already, the worker is stopped directly. If not, tavro_channel_close sets the flag and,
// finding conn empty, stops the worker itself.
static void on_channel_connection_closed(TavroBaseConnection *conn)
{
    TavroChannel *channel = owner_of(conn);
    if (!channel)
        return;
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // Cleared before the connection pointer, so that tavro_channel_is_ready no longer says yes
    // once conn is gone.
    g_atomic_int_set(&priv->ready, 0);
    // Must precede the close below: tavro_channel_destroy_conn would otherwise destroy this
    // connection again instead of stopping the worker.
    priv->conn = NULL;
    /* A connection that ended on its own (a proxy or TLS refusal, the host
     * hanging up during the link) ends the channel as a failed connect
     * does; without a connection the close stops the worker. */
    if (g_atomic_int_get(&priv->closing))
        on_channnel_stop_worker(channel);
    else
        tavro_channel_close(channel);
    // Drops the creating reference. A connected channel has three to lose: this one, the connect
    // reference that tavro_channel_close drops, and the worker's, which goes after
    // internal_on_worker_stopped has run.
    g_object_unref(channel);
}

/* ---- connect and close ------------------------------------------------ */

static char *session_string(TavroSession *session, const char *name)
{
    // g_object_get returns a copy that the caller has to free. An unset property leaves NULL, so
    // callers must allow for that.
    char *value = NULL;
    g_object_get(session, name, &value, NULL);
    return value;
}

// The TLS counterpart of on_channel_data_received, run when decrypted data is ready for the state
// machine.
static void _on_decrypted(TavroBaseConnection *conn)
{
    TavroChannel *channel = owner_of(conn);
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    priv->last_recv_time = tavro_monotonic_time();
    TAVRO_DEBUG("%s: last recv time in _on_decrypted %lld", priv->name, (long long)priv->last_recv_time.load());
    _channel_state_machine(channel);
}

/* TLS to "tls-port", through the session's proxy when one is set. The
 * server's certificate must name "cert-subject" when set, otherwise the
 * address the session connects to (the proxy's destination behind a
 * proxy). */
static TavroBaseConnection *tavro_channel_new_tls_connection(TavroChannel *channel, const char *host)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TavroSession *session = priv->session;
    int ptype = 0;
    // 0 means no proxy; any other value makes the connection go through one and selects dstip as
    // the name to verify.
    g_object_get(session, "ptype", &ptype, NULL);
    g_autofree char *dstip = session_string(session, "dstip");
    g_autofree char *dstport = session_string(session, "dstport");
    g_autofree char *usr = session_string(session, "usr");
    g_autofree char *pass = session_string(session, "pass");

    TavroTlsConnection *tls = tavro_tls_connection_new(ptype);
    TavroTlsConnectionClass *tls_class = TAVRO_TLS_CONNECTION_GET_CLASS(tls);
    // These are slots of the class, shared by all TLS connections. They must hold the same
    // functions for every channel; anything per channel is found through owner_of.
    tls_class->tls_connected = on_channel_connected;
    tls_class->tls_decrypted = _on_decrypted;
    tls_class->tls_shutdown = on_channel_shutdown;
    if (ptype != 0) {
        g_info("[Tavro] Proxy connect remote ip:port=%s:%s", dstip ? dstip : "", dstport ? dstport : "");
        g_object_set(tls, "dstip", dstip, "dstport", dstport, "username", usr, "password", pass, NULL);
    }
    g_autofree char *cert = session_string(session, "cert-file");
    g_autofree char *key = session_string(session, "key-file");
    g_autofree char *ca = session_string(session, "ca-file");
    g_autofree char *address = session_string(session, "tavro-address");
    g_autofree char *subject = session_string(session, "cert-subject");
    g_debug("%s: tavro-address: %s", priv->name, address ? address : "");
    tavro_tls_connection_set_certificates(tls, cert, key, ca);
    tavro_tls_connection_set_server_name(tls, address);
    tavro_tls_connection_set_verify_host(tls, ptype != 0 ? dstip : host);
    tavro_tls_connection_set_verify_subject(tls, subject);
    // Overwrites this function's own copies of password and key before g_autofree releases their
    // memory. It works in place, so it has to stay behind the last use of both strings.
    if (pass)
        memset(pass, 0, strlen(pass));
    if (key)
        memset(key, 0, strlen(key));
    return TAVRO_BASE_CONNECTION(tls);
}

/* The connection classes' slots are the same for every channel: installed
 * once per class, under a lock that every connect takes, so the loop threads
 * of all sessions see them set before they read them. */
static void install_connection_slots(TavroBaseConnectionClass *klass, gboolean stream_slots)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // The closed slot doubles as the mark that this class has been set up.
    if (klass->closed == on_channel_connection_closed)
        return;
    // Plain connections get their stream events here. A TLS connection reports the same events
    // through its tls_ slots, set in tavro_channel_new_tls_connection, so its base slots are left
    // alone.
    if (stream_slots) {
        klass->connected = on_channel_connected;
        klass->data_received = on_channel_data_received;
        klass->shutdown = on_channel_shutdown;
    }
    klass->error = on_channel_connection_error;
    klass->write_done = on_channel_write_done;
    klass->closed = on_channel_connection_closed;
}

/* The unreliable channel with the session's UDP side channel: the SRT
 * connect in datagram form hands its port to a new UDP connection of the
 * session, which then runs the UDP probe and its pings. FALSE, with the
 * side channel switched off, when that connect does not start. */
static gboolean connect_udp_side_channel(TavroChannel *channel, TavroBaseConnection *conn, const char *host,
                                         int port)
{
    TavroSession *session = tavro_channel_get_session(channel);
    TavroUdpConnection *udp = tavro_udp_connection_new();
    // The session gets the UDP connection before the connect is tried, which is why the failure
    // path below has to take it away again.
    tavro_session_attach_udp_connection(session, udp);
    tavro_unreliable_channel_set_udp_sender(tavro_session_udp_send);
    // On failure the caller returns FALSE, yet priv->conn and the connect reference are already
    // set by then; tavro_channel_close is what releases them.
    if (!tavro_base_connection_connect_udp(conn, udp)) {
        tavro_session_set_udp_side_channel(session, FALSE);
        tavro_session_destroy_udp_connection(session);
        return FALSE;
    }
    // Opened on the session's own loop, with the host and port the channel itself uses. The timers
    // follow, since the ping timer works on this connection.
    tavro_udp_connection_open_host(tavro_session_get_mainloop(session), udp, host, port);
    tavro_session_start_udp_delay_time_timer(session);
    tavro_session_start_udp_ping_timer(session, udp);
    return TRUE;
}

// Chooses the transport, wires the connection to the channel and starts it. TRUE means only that
// the attempt has begun: success arrives through on_channel_connected, failure through
// on_channel_connection_error. It needs a session that is not closing and a channel without a
// connection.
gboolean tavro_channel_connect(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, FALSE);
    g_return_val_if_fail(TAVRO_IS_SESSION(priv->session), FALSE);
    if (tavro_session_is_closing(priv->session)) {
        g_warning("%s tavro session is closing", "tavro_channel_connect");
        return FALSE;
    }
    // One connection at a time: conn becomes NULL again only in on_channel_connection_closed.
    g_return_val_if_fail(priv->conn == NULL, FALSE);

    g_autofree char *host = session_string(priv->session, "host");
    g_autofree char *port = session_string(priv->session, "port");
    // A non-empty "port" selects a plain connection even if "tls-port" is set too. With port
    // "5900" and tls-port "5901" the channel connects plainly to 5900; with an empty port it uses
    // TLS to 5901.
    priv->tls = !(port && *port);
    if (priv->tls) {
        // g_autofree frees only the final value of the variable, so the first string, possibly an
        // empty one, is released by hand before it is replaced.
        g_free(port);
        port = session_string(priv->session, "tls-port");
    }
    g_info("%s: session %p connection host %s, port %s, use_tls: %s.", priv->name, priv->session,
           host ? host : "", port ? port : "", priv->tls ? "TRUE" : "FALSE");
    TavroBaseConnection *conn = priv->tls ? tavro_channel_new_tls_connection(channel, host)
                                          : tavro_base_connection_new();
    // Slots and user data are set before the connection is opened, so that its first event already
    // finds a handler and a channel.
    install_connection_slots(TAVRO_BASE_CONNECTION_GET_CLASS(conn), !priv->tls);
    tavro_base_connection_set_user_data(conn, channel);

    // A missing text, or one that does not start with a number, gives port 0.
    int port_number = port ? static_cast<int>(g_ascii_strtoll(port, NULL, 10)) : 0;
    int protocol = tavro_session_get_net_protocol(priv->session);
    // Protocols 1 and 2 run over SRT and replace the port read above with the session's weak
    // network port. The choice between TLS and plain made earlier still stands.
    if (protocol == 1 || protocol == 2) {
        tavro_base_connection_use_srt(conn);
        port_number = tavro_session_get_weak_network_port(priv->session);
    }

    priv->conn = conn;
    priv->write_paused = 0; /* a new connection holds nothing yet */
    tavro_base_connection_open_host(tavro_session_get_mainloop(priv->session), conn, host, port_number,
                                    TAVRO_CONNECTION_READ_BUFFER_SIZE);
    /* The connection's end (on_channel_connection_closed) drops the
     * creating reference from now on; the session must not drop it too. */
    tavro_session_on_channel_connecting(priv->session, channel);
    // A second reference, held from connect until tavro_channel_close. connect_ref records that it
    // exists, so closing a channel that was never connected does not drop a reference it does not
    // own.
    g_object_ref(channel);
    priv->connect_ref = 1;
    if (TAVRO_IS_UNRELIABLE_CHANNEL(channel) && tavro_session_udp_side_channel_enabled(priv->session))
        return connect_udp_side_channel(channel, conn, host, port_number);
    tavro_base_connection_connect(conn);
    return TRUE;
}

// Both branches lead to a stopped worker. With a connection this happens later, when its end is
// reported to on_channel_connection_closed, which also clears priv->conn; without one no such
// event will come, so the worker is stopped here.
static void tavro_channel_destroy_conn(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (priv->conn) {
        TavroBaseConnection *conn = priv->conn;
        tavro_base_connection_destroy(conn);
    } else {
        on_channnel_stop_worker(channel);
    }
}

void tavro_channel_close(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN_VOID(channel);
    // Atomic test and set: of several callers, on whatever threads, one goes on and the others
    // return. This keeps the connection from being destroyed twice and the connect reference from
    // being dropped twice.
    if (!g_atomic_int_compare_and_exchange(&priv->closing, 0, 1)) {
        g_info("%s: %s closing", priv->name, "tavro_channel_close");
        return;
    }
    g_info("%s: %s channel: %p, session %p", priv->name, "tavro_channel_close", channel, priv->session);
    tavro_channel_destroy_conn(channel);
    if (priv->connect_ref) {
        // Cleared before the unref, because priv lies inside the channel and this may be its last
        // reference. Nothing may touch the channel after that.
        priv->connect_ref = 0;
        g_object_unref(channel);
    }
}

// Called when the link is complete. Ready is set first, so that the session and the subclass hook
// already see a usable channel; the session is told before the hook runs.
void tavro_channel_up(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN_VOID(channel);
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    g_info("%s: channel up.", priv->name);
    g_atomic_int_set(&priv->ready, 1);
    gint64 now = tavro_monotonic_time();
    // Both clocks start at the end of the link. Left at their initial 0 or at an old value, they
    // would look like a long silence.
    priv->last_recv_time = now;
    priv->last_send_time = now;
    if (priv->session)
        tavro_session_on_channel_up(priv->session, channel);
    if (klass->channel_up)
        klass->channel_up(channel);
}

/* ---- getters ---------------------------------------------------------- */

TavroSession *tavro_channel_get_session(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, NULL);
    // Borrowed pointer: the reference belongs to the channel, so a caller that outlives the
    // channel needs its own.
    return priv->session;
}

int tavro_channel_get_channel_id(TavroChannel *channel)
{
    // -1 stands for an invalid channel and is also the property's default.
    CHANNEL_PRIV_OR_RETURN(channel, -1);
    return priv->channel_id;
}

int tavro_channel_get_channel_type(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, -1);
    return priv->channel_type;
}

// Unlike the other getters it takes NULL or a foreign object without a critical, which suits log
// lines. The text is stored in the channel and must not be freed or kept beyond it.
const char *tavro_channel_get_name(TavroChannel *channel)
{
    if (!channel || !TAVRO_IS_CHANNEL(channel))
        return "?";
    return tavro_channel_get_priv(channel)->name;
}

// True from tavro_channel_up until the connection reports its end. tavro_channel_close alone does
// not clear it, so it can still be true for a moment while the channel is closing.
gboolean tavro_channel_is_ready(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, FALSE);
    return g_atomic_int_get(&priv->ready) != 0;
}

gboolean tavro_channel_is_linking(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, FALSE);
    // The span between tavro_channel_connect and tavro_channel_up: a connection exists, the link
    // is not finished and nobody has closed the channel.
    return priv->conn != NULL && !g_atomic_int_get(&priv->ready) && !g_atomic_int_get(&priv->closing);
}

gint64 tavro_channel_get_last_recv_time_ms(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    // Stored in microseconds and cut to whole milliseconds: 2500900 becomes 2500. The clock is
    // monotonic, so compare it with tavro_monotonic_time() / 1000, not with the time of day.
    return priv->last_recv_time.load() / 1000;
}

gint64 tavro_channel_get_last_send_time_ms(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    return priv->last_send_time.load() / 1000;
}

int tavro_channel_get_pending_data_count(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    // 0 means either nothing pending or no connection; the caller cannot tell which from the
    // result.
    return priv->conn ? tavro_base_connection_get_pending_data_count(priv->conn) : 0;
}

size_t tavro_channel_get_uv_pendings_count(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    return priv->conn ? tavro_base_connection_get_uv_pending_data_count(priv->conn) : 0;
}

guint64 tavro_channel_get_private_read_bytes(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    // The total belongs to the connection, not the channel: once the connection has closed this
    // gives 0, so a caller that adds up traffic has to read it before then.
    return priv->conn ? tavro_base_connection_get_total_read_bytes(priv->conn) : 0;
}

guint64 tavro_channel_get_private_write_bytes(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    return priv->conn ? tavro_base_connection_get_total_write_bytes(priv->conn) : 0;
}

gboolean tavro_channel_use_mini_header(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, FALSE);
    return g_atomic_int_get(&priv->use_mini_header);
}

guint64 tavro_channel_get_last_message_serial(TavroChannel *channel)
{
    CHANNEL_PRIV_OR_RETURN(channel, 0);
    return priv->last_message_serial.load();
}
