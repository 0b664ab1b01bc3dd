/* Unreliable channel: a port channel over UDP. */
#include "tavro-unreliable-channel.h"

#include <atomic>

#include "tavro-mainloop.h"
#include "tavro-session.h"
#include "tavro-udp-audio.h"

// Sends byte messages as UDP datagrams for a port channel and tracks whether its port is open. A
// message is counted and copied on the caller's thread, then posted to the session's main loop,
// where it goes to one process-wide sender function; while none is installed, messages are dropped
// with a warning. Port events, a channel reset and dispose all act on one cancellable, from which
// the live state is read. A reset also destroys the session's UDP connection before the parent
// class does its own reset.
struct _TavroUnreliableChannel {
    TavroPortChannel parent;
};

typedef struct {
    // Null until the port first opens. A cancelled one is kept until the next open or dispose, so
    // non-null alone does not mean open.
    GCancellable *cancellable; /* worker */
    // Atomic because senders on several threads add to it while others read it.
    std::atomic<guint64> bytes_sent;
} TavroUnreliableChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroUnreliableChannel, tavro_unreliable_channel, TAVRO_TYPE_PORT_CHANNEL)

static std::atomic<TavroUdpSendFunc> udp_sender{nullptr};

void tavro_unreliable_channel_set_udp_sender(TavroUdpSendFunc func)
{
    // Shared by all channels in the process. send_datagram loads it anew for each datagram, so a
    // change also applies to datagrams already posted.
    udp_sender.store(func);
}

static TavroUnreliableChannelPrivate *unreliable_priv(TavroUnreliableChannel *self)
{
    return static_cast<TavroUnreliableChannelPrivate *>(tavro_unreliable_channel_get_instance_private(self));
}

typedef struct {
    TavroSession *session; /* reference */
    GBytes *data;
} Datagram;

// Runs as the posted job and frees nothing: the references in Datagram belong to free_datagram. A
// zero return from the sender counts as a drop, just like a missing sender. For an empty datagram
// the bytes pointer may be null with size 0.
static void send_datagram(gpointer data)
{
    auto *d = static_cast<Datagram *>(data);
    TavroUdpSendFunc send = udp_sender.load();
    gsize size = 0;
    const void *bytes = g_bytes_get_data(d->data, &size);
    if (!send || !send(d->session, TAVRO_UDP_MSG_UNRELIABLE, bytes, size))
        g_warning("tavro_unreliable_send_msg: no UDP connection, %zu bytes dropped", static_cast<size_t>(size));
}

static void free_datagram(gpointer data)
{
    auto *d = static_cast<Datagram *>(data);
    g_object_unref(d->session);
    g_bytes_unref(d->data);
    g_free(d);
}

void tavro_unreliable_send_msg(TavroUnreliableChannel *channel, const void *data, int size)
{
    g_return_if_fail(TAVRO_IS_UNRELIABLE_CHANNEL(channel));
    g_return_if_fail(size >= 0 && (size == 0 || data != NULL));
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(channel));
    g_return_if_fail(TAVRO_IS_SESSION(session));
    // Counted before posting, so the total also includes datagrams that send_datagram later drops.
    unreliable_priv(channel)->bytes_sent.fetch_add(static_cast<guint64>(size));
    g_debug("tavro_unreliable_send_msg size %d", size);
    auto *d = g_new(Datagram, 1);
    // The job runs later, perhaps after the caller has let go of the session, so the datagram
    // holds its own reference and its own copy of the bytes.
    d->session = TAVRO_SESSION(g_object_ref(session));
    d->data = g_bytes_new(data, static_cast<gsize>(size));
    tavro_mainloop_post_job(tavro_session_get_mainloop(session), send_datagram, d, free_datagram);
}

guint64 tavro_unreliable_channel_get_bytes_sent(TavroUnreliableChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_UNRELIABLE_CHANNEL(channel), 0);
    return unreliable_priv(channel)->bytes_sent.load();
}

gboolean tavro_unreliable_channel_is_live(TavroUnreliableChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_UNRELIABLE_CHANNEL(channel), FALSE);
    GCancellable *c = unreliable_priv(channel)->cancellable;
    return c && !g_cancellable_is_cancelled(c);
}

static void port_event(TavroPortChannel *port, int event)
{
    TavroUnreliableChannelPrivate *p = unreliable_priv(TAVRO_UNRELIABLE_CHANNEL(port));
    g_info("port event:%d", event);
    if (event == TAVRO_PORT_EVENT_OPENED) {
        g_autofree char *name = tavro_port_channel_dup_name(port);
        (void)name;
        if (p->cancellable)
            g_object_unref(p->cancellable);
        // A cancelled GCancellable is not reused: each open makes a new one, which turns
        // tavro_unreliable_channel_is_live true again. Any event other than OPENED cancels it.
        p->cancellable = g_cancellable_new();
    } else if (p->cancellable) {
        g_cancellable_cancel(p->cancellable);
    }
}

static void tavro_unreliable_channel_up(TavroChannel *channel)
{
    g_info("%s: up", tavro_channel_get_name(channel));
    g_return_if_fail(TAVRO_IS_SESSION(tavro_channel_get_session(channel)));
}

static void tavro_unreliable_channel_reset(TavroChannel *channel)
{
    TavroUnreliableChannelPrivate *p = unreliable_priv(TAVRO_UNRELIABLE_CHANNEL(channel));
    if (p->cancellable)
        g_cancellable_cancel(p->cancellable);
    /* The session's UDP connection lives on this channel's SRT port. */
    TavroSession *session = tavro_channel_get_session(channel);
    // The session check lets a channel without a session still reach the parent's reset below.
    if (TAVRO_IS_SESSION(session))
        tavro_session_destroy_udp_connection(session);
    TavroChannelClass *parent = TAVRO_CHANNEL_CLASS(tavro_unreliable_channel_parent_class);
    if (parent->channel_reset)
        parent->channel_reset(channel);
}

static void tavro_unreliable_channel_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_unreliable_channel_parent_class)->constructed(object);
    tavro_channel_enable_auto_flush(TAVRO_CHANNEL(object), 20);
}

static void tavro_unreliable_channel_dispose(GObject *object)
{
    TavroUnreliableChannelPrivate *p = unreliable_priv(TAVRO_UNRELIABLE_CHANNEL(object));
    if (p->cancellable) {
        g_cancellable_cancel(p->cancellable);
        // Dispose may run more than once on a GObject; clearing the pointer makes a second run
        // skip this block.
        g_clear_object(&p->cancellable);
    }
    G_OBJECT_CLASS(tavro_unreliable_channel_parent_class)->dispose(object);
}

static void tavro_unreliable_channel_finalize(GObject *object)
{
    G_OBJECT_CLASS(tavro_unreliable_channel_parent_class)->finalize(object);
}

// Nothing to set: GObject zero-fills instance memory, so the cancellable starts null and the byte
// count at 0.
static void tavro_unreliable_channel_init(TavroUnreliableChannel *)
{
}

static void tavro_unreliable_channel_class_init(TavroUnreliableChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    object_class->constructed = tavro_unreliable_channel_constructed;
    object_class->dispose = tavro_unreliable_channel_dispose;
    object_class->finalize = tavro_unreliable_channel_finalize;
    channel_class->channel_up = tavro_unreliable_channel_up;
    channel_class->channel_reset = tavro_unreliable_channel_reset;
    TAVRO_PORT_CHANNEL_CLASS(klass)->port_event = port_event;
    tavro_port_channel_class_register(channel_class, NULL, NULL);
}
