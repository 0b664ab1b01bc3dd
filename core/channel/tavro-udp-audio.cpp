/*
 * Links a session to its UDP connection and chooses between UDP and TCP for latency-sensitive
 * data. A side record hung on the session holds the weakly referenced connection, the flags other
 * threads read and the probe's state. Incoming audio goes from the connection's sink to the
 * playback channel; outgoing datagrams are sent directly or posted to the loop, and both ways look
 * the connection up under the record's lock. Two loop timers drive the choice: one judges recent
 * delay samples, the other sends pings and, once their count reaches ten, stops both.
 */
#include "tavro-udp-audio.h"

#include "tavro-main-channel.h"
#include "tavro-playback-channel.h"

namespace {

/* The session's side of its UDP connection, kept as session data: conn
 * under lock (attached by the owner, cleared when the connection goes on
 * the loop thread, used by the loop's sends); the flags are atomics. */
struct UdpSide {
    // Not recursive, and connection_gone takes it too, so a reference to the connection must not
    // be dropped while it is held.
    GMutex lock;
    TavroUdpConnection *conn;
    gint attached;
    gint side_channel; /* the UDP side channel is enabled */
    guint delay_ms;
    /* The probe, loop thread only: the last delay samples (-1 empty; one
     * slot is always empty), the choice (0 TCP, 1 UDP) and the probe timer
     * (-1 while stopped). The choice is read from other threads. */
    int samples[TAVRO_UDP_PROBE_SLOTS];
    gint choice;
    int probe_timer;
    gint probe_running; /* probe_timer != -1, for other threads */
};

void connection_gone(gpointer data, GObject *);

// Runs when the session's data is destroyed. The weak reference has to go first, or the attached
// connection, if it lived longer, would call connection_gone on freed memory.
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

// Creates the record on first use, so even the plain getters may allocate it. Without the global
// lock two threads could both find none, and the second g_object_set_data_full would free the
// record the first one is already using.
UdpSide *udp_side(TavroSession *session)
{
    g_mutex_lock(&g_side_lock);
    auto *side = static_cast<UdpSide *>(g_object_get_data(G_OBJECT(session), kUdpSideKey));
    if (!side) {
        side = g_new0(UdpSide, 1);
        g_mutex_init(&side->lock);
        // The zero fill is not enough here: 0 is a valid delay sample, so empty slots need -1.
        for (int &slot : side->samples)
            slot = -1;
        side->probe_timer = -1;
        g_object_set_data_full(G_OBJECT(session), kUdpSideKey, side, udp_side_free);
    }
    g_mutex_unlock(&g_side_lock);
    return side;
}

// The playback channel is looked up for each datagram, so a change of channel needs no new sink.
void to_playback_channel(const uint8_t *datagram, const uint8_t *audio, size_t length, gpointer user_data)
{
    auto *session = static_cast<TavroSession *>(user_data);
    tavro_playback_channel_handle_udp_data(tavro_session_get_playback_channel(session), datagram, audio, length);
}

void connection_gone(gpointer data, GObject *gone)
{
    auto *side = static_cast<UdpSide *>(data);
    g_mutex_lock(&side->lock);
    // The pointer is only compared, not used, as the object is already being disposed of. If A was
    // attached and then B, the end of A leaves B in place.
    if (side->conn == reinterpret_cast<TavroUdpConnection *>(gone)) {
        side->conn = NULL;
        g_atomic_int_set(&side->attached, FALSE);
    }
    g_mutex_unlock(&side->lock);
}

// Owns a session reference and the payload; the second callback of the posted job releases both.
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

void tavro_session_set_udp_side_channel(TavroSession *session, gboolean enabled)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&udp_side(session)->side_channel, enabled ? TRUE : FALSE);
}

gboolean tavro_session_udp_side_channel_enabled(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    return g_atomic_int_get(&udp_side(session)->side_channel);
}

int tavro_session_udp_send(TavroSession *session, int kind, const void *data, size_t length)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    UdpSide *side = udp_side(session);
    g_mutex_lock(&side->lock);
    // The lock stays held during the send, so tavro_session_destroy_udp_connection cannot clear
    // and destroy the connection in the middle of it.
    int queued = side->conn ? tavro_udp_connection_send(side->conn, kind, data, length) : 0;
    g_mutex_unlock(&side->lock);
    return queued;
}

void tavro_session_destroy_udp_connection(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    UdpSide *side = udp_side(session);
    g_mutex_lock(&side->lock);
    TavroUdpConnection *conn = side->conn;
    if (conn) {
        // Removing the weak reference does not call connection_gone, so the record is cleared by
        // hand below. Later senders then find NULL before the connection is destroyed.
        g_object_weak_unref(G_OBJECT(conn), connection_gone, side);
        side->conn = NULL;
        g_atomic_int_set(&side->attached, FALSE);
    }
    g_mutex_unlock(&side->lock);
    /* The creation reference goes once the handle is closed. */
    if (conn)
        tavro_udp_connection_destroy(conn);
}

// Only reads the attached flag, without the lock. The connection may go right after, in which case
// the send finds none and drops the datagram.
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
        // Ownership passes to this function even when the check fails, so the payload is freed
        // before the macro returns.
        g_free(data);
        g_return_if_fail(TAVRO_IS_SESSION(session));
    }
    auto *send = g_new0(UdpSend, 1);
    // Keeps the session, and with it the side record, alive until the job is released.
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

/* ---- the UDP probe: does latency-sensitive data go by UDP or by TCP? ---- */

namespace {

const char *transport_name(int choice)
{
    return choice ? "UDP" : "TCP";
}

/* The session's UDP connection, referenced, or NULL. */
TavroUdpConnection *ref_connection(UdpSide *side)
{
    g_mutex_lock(&side->lock);
    TavroUdpConnection *conn = side->conn ? TAVRO_UDP_CONNECTION(g_object_ref(side->conn)) : NULL;
    g_mutex_unlock(&side->lock);
    return conn;
}

gboolean delay_test_tick(gpointer data)
{
    tavro_session_udp_delay_test(TAVRO_SESSION(data));
    return G_SOURCE_CONTINUE;
}

gboolean ping_tick(gpointer data)
{
    tavro_session_udp_ping_timer(TAVRO_SESSION(data));
    return G_SOURCE_CONTINUE;
}

} // namespace

// The single -1 marks the write position. Samples 1 to 10 fill slots 0 to 9 and leave slot 10
// empty; the eleventh goes into slot 10 and empties slot 0, which drops the oldest sample.
int tavro_udp_probe_store_sample(int samples[TAVRO_UDP_PROBE_SLOTS], int sample)
{
    for (int i = 0; i < TAVRO_UDP_PROBE_SLOTS; i++) {
        if (samples[i] == -1) {
            samples[i] = sample;
            samples[(i + 1) % TAVRO_UDP_PROBE_SLOTS] = -1;
            return i;
        }
    }
    /* Not reached while one slot stays empty; a full ring starts over. */
    samples[0] = sample;
    samples[1] = -1;
    return 0;
}

void tavro_session_udp_delay_test(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    UdpSide *side = udp_side(session);
    // A delay of 0, which also stands for an unknown one, counts as a sample but not as a slow
    // one, so it pulls the share down.
    const int sample = static_cast<int>(g_atomic_int_get(&side->delay_ms));
    tavro_udp_probe_store_sample(side->samples, sample);
    int count = 0, over = 0;
    for (int v : side->samples) {
        if (v >= 0)
            count++;
        if (v > TAVRO_UDP_PROBE_DELAY_MS)
            over++;
    }
    // The product is cut to a whole number: ten samples give 3, seven give 2 and four give 1. With
    // one to three samples it is 0, so the pong alone decides.
    const int threshold = static_cast<int>(count * 0.3);
    const int before = g_atomic_int_get(&side->choice);
    int choice = 0;
    if (over >= threshold) {
        TavroUdpConnection *conn = ref_connection(side);
        const int pong = tavro_udp_get_received_pong(conn);
        if (conn)
            g_object_unref(conn);
        // Without a pong the earlier choice stays as it is and the host is told nothing; the next
        // run tries again.
        if (!pong) {
            g_info("[UDP] all_test_cnt: %d, delay time over %d ms cnt: %d >= %d, but Don't recv udp PONG, so "
                   "switch to %s send data ...",
                   count, TAVRO_UDP_PROBE_DELAY_MS, over, threshold, transport_name(before));
            return;
        }
        choice = 1;
    }
    // The choice moves both ways: with ten samples, 3 above the limit select UDP once a pong has
    // come, and a later run with only 2 goes back to TCP.
    g_atomic_int_set(&side->choice, choice);
    // The host hears of changes only, not of every run.
    if (choice != before) {
        tavro_session_udp_control_notify(session, 0, static_cast<guint32>(choice));
        g_info("[UDP] all_test_cnt: %d, delay time over %d ms cnt: %d >= %d, so switch to %s send data ...", count,
               TAVRO_UDP_PROBE_DELAY_MS, over, threshold, transport_name(choice));
    }
}

int tavro_session_start_udp_delay_time_timer(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), -1);
    UdpSide *side = udp_side(session);
    for (int &slot : side->samples)
        slot = -1;
    g_atomic_int_set(&side->choice, 0);
    // A restart replaces the running timer; otherwise two would feed the same ring.
    if (side->probe_timer != -1)
        tavro_timeout_remove(tavro_session_get_mainloop(session), side->probe_timer);
    /* The loop's timers end with the loop, before the session goes. */
    side->probe_timer = tavro_timeout_add(tavro_session_get_mainloop(session), 100, 3000, delay_test_tick, session,
                                          NULL);
    // Set after the choice was cleared, so other threads do not pick up a choice from an earlier
    // probe.
    g_atomic_int_set(&side->probe_running, side->probe_timer != -1);
    return side->probe_timer;
}

int tavro_session_start_udp_ping_timer(TavroSession *session, TavroUdpConnection *conn)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), -1);
    const int id = tavro_timeout_add(tavro_session_get_mainloop(session), 1000, 3000, ping_tick, session, NULL);
    // The connection keeps the id so that the ping step can remove its own timer later.
    tavro_udp_connection_set_ping_timer(conn, id);
    return id;
}

// The count is tested before it is raised, so counts 0 to 9 still send a ping. If it starts at 0
// and is not reset, pings leave at about 1, 4 and so on up to 28 s, and the step at 31 s ends the
// probe and the pings.
void tavro_session_udp_ping_timer(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    UdpSide *side = udp_side(session);
    TavroUdpConnection *conn = ref_connection(side);
    if (!conn)
        return;
    const int count = tavro_udp_connection_get_ping_count(conn);
    if (count > 9) {
        tavro_session_stop_udp_delay_time_timer(session);
        const int timer = tavro_udp_connection_get_ping_timer(conn);
        if (timer != -1) {
            tavro_timeout_remove(tavro_session_get_mainloop(session), timer);
            // Marks the timer as removed, so a further step does not remove the same id again.
            tavro_udp_connection_set_ping_timer(conn, -1);
        }
        g_info("tavro_udp_get_received_pong:%d, tavro_timeout_remove cnt: %d", tavro_udp_get_received_pong(conn),
               count);
    } else {
        tavro_udp_connection_inc_ping_count(conn);
        // The posted job takes over the four zero bytes, and the ping leaves when the loop runs
        // that job, not within this call.
        tavro_session_send_udp_data(session, TAVRO_UDP_SEND_PING, static_cast<guint8 *>(g_malloc0(4)), 4);
    }
    g_object_unref(conn);
}

// Also works when no probe runs: the state is cleared again and the host is still sent (0, 0),
// whatever the choice was.
void tavro_session_stop_udp_delay_time_timer(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    UdpSide *side = udp_side(session);
    if (side->probe_timer != -1)
        tavro_timeout_remove(tavro_session_get_mainloop(session), side->probe_timer);
    for (int &slot : side->samples)
        slot = -1;
    side->probe_timer = -1;
    g_atomic_int_set(&side->probe_running, FALSE);
    g_atomic_int_set(&side->choice, 0);
    tavro_session_udp_control_notify(session, 0, 0);
    g_info("tavro_session_stop_udp_delay_time_timer, notify tavro-server use tcp");
}

int tavro_session_get_udp_choice(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    UdpSide *side = udp_side(session);
    // The running flag is checked first, so a stopped probe means TCP whatever value the choice
    // holds.
    return g_atomic_int_get(&side->probe_running) ? g_atomic_int_get(&side->choice) : 0;
}

void tavro_session_udp_control_notify(TavroSession *session, guint32 first, guint32 second)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroChannel *main = tavro_session_get_main_channel(session);
    // Without a main channel the message is dropped, not kept for later.
    if (!main) {
        g_info("main channel is not valid, do not send udp control message.");
        return;
    }
    tavro_main_send_udp_control(main, first, second);
}
