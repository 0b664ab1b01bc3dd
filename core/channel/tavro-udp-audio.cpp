#include "tavro-udp-audio.h"

#include "tavro-playback-channel.h"

namespace {

/* The session's side of its UDP connection, kept as session data: conn
 * under lock (attached by the owner, cleared when the connection goes on
 * the loop thread, used by the loop's sends); the flags are atomics. */
struct UdpSide {
    GMutex lock;
    TavroUdpConnection *conn;
    gint attached;
    guint delay_ms;
};

void connection_gone(gpointer data, GObject *);

void udp_side_free(gpointer data)
{
    auto *side = static_cast<UdpSide *>(data);
    if (side->conn)
        g_object_weak_unref(G_OBJECT(side->conn), connection_gone, side);
    g_mutex_clear(&side->lock);
    g_free(side);
}

const char kUdpSideKey[] = "tavro-udp-side";
GMutex g_side_lock; /* makes the side record once per session */

UdpSide *udp_side(TavroSession *session)
{
    g_mutex_lock(&g_side_lock);
    auto *side = static_cast<UdpSide *>(g_object_get_data(G_OBJECT(session), kUdpSideKey));
    if (!side) {
        side = g_new0(UdpSide, 1);
        g_mutex_init(&side->lock);
        g_object_set_data_full(G_OBJECT(session), kUdpSideKey, side, udp_side_free);
    }
    g_mutex_unlock(&g_side_lock);
    return side;
}

void to_playback_channel(const uint8_t *datagram, const uint8_t *audio, size_t length, gpointer user_data)
{
    auto *session = static_cast<TavroSession *>(user_data);
    tavro_playback_channel_handle_udp_data(tavro_session_get_playback_channel(session), datagram, audio, length);
}

void connection_gone(gpointer data, GObject *gone)
{
    auto *side = static_cast<UdpSide *>(data);
    g_mutex_lock(&side->lock);
    if (side->conn == reinterpret_cast<TavroUdpConnection *>(gone)) {
        side->conn = NULL;
        g_atomic_int_set(&side->attached, FALSE);
    }
    g_mutex_unlock(&side->lock);
}

struct UdpSend {
    TavroSession *session;
    int kind;
    guint8 *data;
    gsize length;
};

} // namespace

void tavro_session_attach_udp_connection(TavroSession *session, TavroUdpConnection *conn)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(conn != NULL);
    tavro_udp_connection_set_session(conn, session);
    tavro_udp_connection_set_audio_sink(conn, to_playback_channel, session);
    UdpSide *side = udp_side(session);
    /* A connection attached before keeps its weak reference: when it goes,
     * it clears the record only while it is still the attached one. */
    g_mutex_lock(&side->lock);
    side->conn = conn;
    g_object_weak_ref(G_OBJECT(conn), connection_gone, side);
    g_atomic_int_set(&side->attached, TRUE);
    g_mutex_unlock(&side->lock);
}

gboolean tavro_session_enable_unreliable_msg(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    return g_atomic_int_get(&udp_side(session)->attached);
}

guint tavro_session_get_udp_delay(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&udp_side(session)->delay_ms);
}

void tavro_session_set_udp_delay(TavroSession *session, guint delay_ms)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&udp_side(session)->delay_ms, delay_ms);
}

void tavro_session_send_udp_data(TavroSession *session, int kind, guint8 *data, gsize length)
{
    if (!TAVRO_IS_SESSION(session)) {
        g_free(data);
        g_return_if_fail(TAVRO_IS_SESSION(session));
    }
    auto *send = g_new0(UdpSend, 1);
    send->session = TAVRO_SESSION(g_object_ref(session));
    send->kind = kind;
    send->data = data;
    send->length = length;
    tavro_mainloop_post_job(
        tavro_session_get_mainloop(session),
        [](gpointer p) {
            auto *s = static_cast<UdpSend *>(p);
            UdpSide *side = udp_side(s->session);
            g_mutex_lock(&side->lock);
            if (side->conn)
                tavro_udp_connection_send(side->conn, s->kind, s->data, s->length);
            g_mutex_unlock(&side->lock);
        },
        send,
        [](gpointer p) {
            auto *s = static_cast<UdpSend *>(p);
            g_free(s->data);
            g_object_unref(s->session);
            g_free(s);
        });
}
