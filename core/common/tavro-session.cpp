/* Session object: construction, teardown, signals and the getters through
 * which every subsystem reaches a connection's settings and channels. */
#include "tavro-session-priv.h"

#include <string.h>
#include <uv.h>

#include "uv-srt.h"

#include "tavro-channel-types.h"
#include "tavro-channel.h"
#include "tavro-main-channel.h"
#include "tavro-settings.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usbredir-channel.h"
#include "tavro-session-camera.h"

// Registers the session's GObject type and keeps its state in a private struct that the functions
// here reach through GET_PRIV. Instance init builds the locks, lists and event loop; dispose drops
// the helpers that belong to the session, and finalize ends the loop and its thread before it
// frees what they use. Plain numbers mostly pass through GLib atomics, channel lists are walked
// under channels_lock, and settings sit in the props table. Some setters store a value first and
// then hand it to channels that already exist. Signal ids are filled in once by class init, and
// the notify functions emit through this array.
guint tavro_session_signals[SIGNAL_LAST];

// Generates tavro_session_get_type, the parent class pointer used for chaining up, and the
// private-data accessor. GObject zero-fills the private struct, so a field that init does not
// touch starts as 0 or NULL.
G_DEFINE_TYPE_WITH_PRIVATE(TavroSession, tavro_session, G_TYPE_OBJECT)

TavroSessionPrivate *tavro_session_get_priv(TavroSession *session)
{
    // The generated accessor is static to this source file, so this wrapper is what other sources
    // can call. It returns an untyped pointer, which C++ does not convert without the cast.
    return static_cast<TavroSessionPrivate *>(tavro_session_get_instance_private(session));
}

#define GET_PRIV(s) tavro_session_get_priv(s)

// Locks and lists come first, so they are usable by the time the session pointer is handed to the
// loop and the helpers. GObject construction cannot report failure: if no loop can be made, init
// returns early and the caller still receives an object, with a NULL mainloop, held_loop and
// media_params. Code that uses these has to allow for NULL.
static void tavro_session_init(TavroSession *session)
{
    g_info("%s %p", "tavro_session_init", session);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_init(&priv->main_channel_lock);
    g_mutex_init(&priv->channels_lock);
    g_mutex_init(&priv->supported_channels_lock);
    g_queue_init(&priv->channels);
    g_queue_init(&priv->supported_channels);
    // Keys are compared by address, and there are no destroy functions, so the table itself
    // neither takes nor drops references on what it holds.
    priv->parked_channels = g_hash_table_new(g_direct_hash, g_direct_equal);
    tavro_session_proxy_init(priv);
    g_atomic_pointer_set(&priv->mainloop, tavro_mainloop_new(session));
    if (!session_loop(priv)) {
        g_warning("tavro mainloop init failed!");
        return;
    }
    // A second pointer to the same loop with a hold of its own. The mainloop pointer is set to
    // NULL once the loop has ended, while this one keeps the struct's memory valid until finalize
    // releases it.
    priv->held_loop = session_loop(priv);
    tavro_mainloop_hold(priv->held_loop);
    priv->media_params = tavro_media_channel_params_new();
    tavro_session_props_instance_init(priv);
    /* The USB device controller (it logs why when USB support cannot start;
     * the session then goes on without one). */
    tavro_usb_device_controller_get(session);
    tavro_session_camera_init(session);
    priv->connection_id = 0;
    // Zero-filled memory would give 0 here, so both timer ids have to be set explicitly to start
    // at -1.
    priv->thread_ping_timer_id = -1;
    priv->heartbeat_timer_id = -1;
}

// GObject may run dispose more than once on an object, so the steps here have to stand repetition.
// The private struct and its locks remain usable until finalize.
static void tavro_session_dispose(GObject *object)
{
    TavroSession *session = TAVRO_SESSION(object);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_info("%s %p", "tavro_session_dispose", object);
    /* A session that was never closed lets its USB controller go here. */
    tavro_usb_device_controller_release(session);
    tavro_session_free_supported_channels(priv);
    tavro_session_camera_dispose(session);
    g_info("%s end %p", "tavro_session_dispose", object);
    // The exchange reads the pointer and puts NULL in its place in one step, so neither a repeated
    // dispose nor a later tavro_session_get_apm can pick up the freed object.
    tavro_apm_free(static_cast<TavroApm *>(g_atomic_pointer_exchange(&priv->apm, NULL)));
    G_OBJECT_CLASS(tavro_session_parent_class)->dispose(object);
}

// The order matters: first the loop and its thread end, then the loop's memory is released, and
// only then are the mutexes, the table and the settings freed. Clearing a mutex earlier could pull
// it from under a session thread that is still finishing.
static void tavro_session_finalize(GObject *object)
{
    TavroSessionPrivate *priv = GET_PRIV(TAVRO_SESSION(object));
    g_info("%s %p", "tavro_session_finalize", object);
    g_clear_object(&priv->media_params);
    // A loop without a recorded thread means nobody else will run or close it, so this thread has
    // to do both. When init failed there is no loop, and the block is skipped.
    if (session_loop(priv) && !priv->loop_thread) {
        /* The loop never ran: close it and let one pass release it. */
        tavro_mainloop_close(session_loop(priv));
        tavro_mainloop_run(session_loop(priv));
        g_atomic_pointer_set(&priv->mainloop, NULL);
    }
    /* The session thread's last act is dropping its reference: when that was
     * the last one it cannot join itself and lets its handle go; any other
     * thread joins it (it is past its last use of the session). */
    if (priv->loop_thread == g_thread_self())
        g_thread_unref(priv->loop_thread);
    else if (priv->loop_thread)
        g_thread_join(priv->loop_thread);
    priv->loop_thread = NULL;
    /* The loop has ended (the thread is joined or is this one): the struct
     * goes once its timer records are gone too. */
    g_clear_pointer(&priv->held_loop, tavro_mainloop_release);
    g_info("%s end %p", "tavro_session_finalize", object);
    g_mutex_clear(&priv->main_channel_lock);
    g_mutex_clear(&priv->channels_lock);
    g_mutex_clear(&priv->supported_channels_lock);
    // g_clear_pointer and g_clear_object skip a NULL field and leave NULL behind, so members that
    // were not created need no test of their own here.
    g_clear_pointer(&priv->parked_channels, g_hash_table_unref);
    tavro_session_proxy_free(priv);
    g_clear_pointer(&priv->client_ip, g_free);
    tavro_session_props_free(priv);
    G_OBJECT_CLASS(tavro_session_parent_class)->finalize(object);
}

static void tavro_session_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_session_parent_class)->constructed(object);
}

// Runs once, before the first instance exists, so the properties and signal ids are ready when
// instance init starts.
static void tavro_session_class_init(TavroSessionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_session_dispose;
    object_class->finalize = tavro_session_finalize;
    object_class->constructed = tavro_session_constructed;
    tavro_session_install_properties(object_class);

    GType type = G_TYPE_FROM_CLASS(klass);
    guint *s = tavro_session_signals;
    // A class offset of 0 means there is no class handler, so for those signals RUN_FIRST and
    // RUN_LAST make no practical difference. The choice matters for the two channel signals, which
    // name a slot in the class struct.
    s[SIGNAL_DISCONNECTED] =
        g_signal_new("disconnected", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    s[SIGNAL_STREAM_MODE_UPDATE] = g_signal_new("stream-mode-update", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL,
                                                NULL, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    s[SIGNAL_HEARTBEAT_TIMEOUT] =
        g_signal_new("heartbeat-timeout", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    s[SIGNAL_CLIENT_OFFLINE] =
        g_signal_new("client-offline", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    s[SIGNAL_DESKTOP_LOCKED] =
        g_signal_new("desktop-locked", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    // Handlers connect by this string, so its spelling is part of the interface and has to be used
    // exactly as written.
    s[SIGNAL_CONNECT_PREMISSIONERROR] = g_signal_new("tavro-connect-premissionerror", type, G_SIGNAL_RUN_LAST, 0,
                                                     NULL, NULL, NULL, G_TYPE_NONE, 0);
    // RUN_FIRST calls the class slot channel_new before the connected handlers, which lets a
    // subclass react ahead of them; a slot left NULL is skipped. The channel travels as an object
    // value, so it stays referenced for the length of the emission.
    s[SIGNAL_CHANNEL_NEW] =
        g_signal_new("tavro-channel-new", type, G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET(TavroSessionClass, channel_new),
                     NULL, NULL, NULL, G_TYPE_NONE, 1, TAVRO_TYPE_CHANNEL);
    s[SIGNAL_CHANNEL_CLOSE] = g_signal_new("tavro-channel-close", type, G_SIGNAL_RUN_FIRST,
                                           G_STRUCT_OFFSET(TavroSessionClass, channel_close), NULL, NULL, NULL,
                                           G_TYPE_NONE, 1, TAVRO_TYPE_CHANNEL);
    s[SIGNAL_BROADCAST_DECODE_NOTIFY] =
        g_signal_new("broadcast-decode-notify", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
}

/* ---- construction and access ------------------------------------------ */

TavroSession *tavro_session_new(void)
{
    // g_object_new runs tavro_session_init before it returns. The caller owns the one reference
    // and drops it with g_object_unref.
    TavroSession *session = TAVRO_SESSION(g_object_new(TAVRO_TYPE_SESSION, NULL));
    g_info("use new conn. %s thread %p, session %p", "tavro_session_new", g_thread_self(), session);
    return session;
}

// The loop is borrowed: no hold is taken for the caller, unlike the one kept in held_loop.
TavroMainloop *tavro_session_get_mainloop(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return session_loop(GET_PRIV(session));
}

// Gives the same result as tavro_session_get_mainloop, since both read the pointer through
// session_loop.
TavroMainloop *tavro_session_mainloop(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_return_val_if_fail(priv != NULL, NULL);
    return session_loop(priv);
}

TavroMediaChannelParams *tavro_session_get_media_channel_params(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return GET_PRIV(session)->media_params;
}

// The lock covers the reading of the pointer, not its later use. The channel is returned without a
// reference and may be NULL.
TavroChannel *tavro_session_get_main_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->main_channel_lock);
    TavroChannel *channel = priv->main_channel;
    g_mutex_unlock(&priv->main_channel_lock);
    return channel;
}

gpointer tavro_session_get_usb_controller(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return tavro_usb_device_controller_peek(session);
}

/* ---- channels ---------------------------------------------------------- */

GQueue *tavro_session_get_ready_channels(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    // The result is a snapshot: its entries carry no reference, and a channel may stop being ready
    // or leave the session after the unlock. With no ready channel the queue is empty, while an
    // invalid session gives NULL, so a caller that reads the length has to pass a valid session.
    GQueue *ready = g_queue_new();
    g_mutex_lock(&priv->channels_lock);
    for (GList *l = priv->channels.head; l; l = l->next)
        if (tavro_channel_is_ready(TAVRO_CHANNEL(l->data)))
            g_queue_push_tail(ready, l->data);
    g_mutex_unlock(&priv->channels_lock);
    return ready;
}

// Both results are zeroed before the session is checked, so an invalid session yields 0 and 0; the
// two pointers themselves must not be NULL. With ready channels that have read 100 and 250 bytes
// and an unready one that has read 40, *read becomes 350. A total can therefore fall when a
// channel stops being ready or leaves the list.
void tavro_session_get_traffic_totals(TavroSession *session, guint64 *read, guint64 *write)
{
    *read = 0;
    *write = 0;
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    for (GList *l = priv->channels.head; l; l = l->next) {
        TavroChannel *channel = TAVRO_CHANNEL(l->data);
        if (!tavro_channel_is_ready(channel))
            continue;
        *read += tavro_channel_get_private_read_bytes(channel);
        *write += tavro_channel_get_private_write_bytes(channel);
    }
    g_mutex_unlock(&priv->channels_lock);
}

// Counts listed channels whether or not they are ready, so the number can exceed the length of the
// queue from tavro_session_get_ready_channels.
int tavro_session_get_channels_count(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    int n = static_cast<int>(priv->channels.length);
    g_mutex_unlock(&priv->channels_lock);
    return n;
}

TavroChannel *tavro_session_get_default_inputs_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    TavroChannel *channel = priv->default_inputs_channel;
    g_mutex_unlock(&priv->channels_lock);
    return channel && tavro_channel_is_ready(channel) ? channel : NULL;
}

TavroChannel *tavro_session_ref_default_inputs_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    // Taking the reference inside the lock is what makes the readiness test after the unlock
    // possible: the channel cannot be freed in between.
    TavroChannel *channel = priv->default_inputs_channel ? g_object_ref(priv->default_inputs_channel) : NULL;
    g_mutex_unlock(&priv->channels_lock);
    // A channel that is not ready is not handed out. g_clear_object drops the reference just taken
    // and sets the variable to NULL, so the caller then has nothing to release.
    if (channel && !tavro_channel_is_ready(channel))
        g_clear_object(&channel);
    return channel;
}

// Searches the ready channels only, unlike the lookups built on find_channel, which ignore
// readiness. An empty list logs a warning and still runs on to return NULL; a list that merely
// lacks a data channel returns NULL without a message. Freeing the queue leaves the channel
// untouched, and the result is borrowed.
TavroChannel *tavro_session_get_data_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    GQueue *ready = tavro_session_get_ready_channels(session);
    TavroChannel *found = NULL;
    if (ready->length == 0)
        g_warning("%s: assertion '%s' failed", "tavro_session_get_data_channel", "len > 0");
    for (GList *l = ready->head; l && !found; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, tavro_data_channel_get_type()))
            found = TAVRO_CHANNEL(l->data);
    g_queue_free(ready);
    return found;
}

/* First channel of the list that satisfies match, under the channels lock. */
template <typename Match>
static TavroChannel *find_channel(TavroSession *session, Match match)
{
    // The match function runs while channels_lock is held, and a GMutex is not recursive. It must
    // not call anything that takes the same lock, such as tavro_session_get_channels_count, or the
    // thread would block on itself. The returned channel carries no reference.
    TavroSessionPrivate *priv = GET_PRIV(session);
    TavroChannel *found = NULL;
    g_mutex_lock(&priv->channels_lock);
    for (GList *l = priv->channels.head; l && !found; l = l->next)
        if (match(TAVRO_CHANNEL(l->data)))
            found = TAVRO_CHANNEL(l->data);
    g_mutex_unlock(&priv->channels_lock);
    return found;
}

// Matches by GObject type, so an instance of a derived type counts too. The channel may be listed
// but not ready yet.
TavroChannel *tavro_session_get_playback_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return find_channel(session, [](TavroChannel *c) {
        return G_TYPE_CHECK_INSTANCE_TYPE(c, tavro_playback_channel_get_type());
    });
}

TavroChannel *tavro_session_get_record_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return find_channel(session, [](TavroChannel *c) {
        return G_TYPE_CHECK_INSTANCE_TYPE(c, tavro_record_channel_get_type());
    });
}

// Type and id are compared together, because an id says nothing about the type: for id 1, a
// channel of another type that also has id 1 is passed over.
TavroChannel *tavro_session_find_display_channel(TavroSession *session, int id)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return find_channel(session, [id](TavroChannel *c) {
        return tavro_channel_get_channel_type(c) == TAVRO_CHANNEL_TYPE_DISPLAY && tavro_channel_get_channel_id(c) == id;
    });
}

/* ---- values set by the main channel ------------------------------------ */

void tavro_session_set_name(TavroSession *session, const char *name)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    // The old text is freed before the new one is copied, so name must not point to the string
    // stored here. NULL is accepted and leaves the property without text.
    g_free(priv->props[PROP_NAME].text);
    priv->props[PROP_NAME].text = g_strdup(name);
    // Runs "notify::name" handlers on the calling thread before returning, even when the new name
    // equals the old one.
    g_object_notify(G_OBJECT(session), "name");
}

void tavro_session_set_uuid(TavroSession *session, const guint8 uuid[16])
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(uuid != NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    // An array parameter is really a pointer, so the length is taken from the field and not from
    // the argument. The caller must supply at least that many bytes.
    memcpy(priv->uuid, uuid, sizeof priv->uuid);
    // The property exposes the session's own buffer, not a copy. A reader's pointer is good only
    // while the session lives, and its contents change in place on the next call.
    priv->props[PROP_UUID].pointer = priv->uuid;
    g_object_notify(G_OBJECT(session), "uuid");
}

void tavro_session_set_connection_id(TavroSession *session, int id)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&GET_PRIV(session)->connection_id, id);
}

// Returns -1 for an invalid session, whereas 0 is the value a new session starts with.
int tavro_session_get_connection_id(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), -1);
    return g_atomic_int_get(&GET_PRIV(session)->connection_id);
}

void tavro_session_set_display_channel_count(TavroSession *session, int count)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&GET_PRIV(session)->display_channel_count, count);
}

int tavro_session_get_display_channel_count(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&GET_PRIV(session)->display_channel_count);
}

// Raises the flag whatever the address is; a NULL address leaves client_ip NULL. It emits no
// signal, so "client-offline" has to come from the caller's side.
void tavro_session_set_client_offline(TavroSession *session, const char *client_ip)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_atomic_int_set(&priv->client_offline, 1);
    g_free(priv->client_ip);
    priv->client_ip = g_strdup(client_ip);
}

int tavro_session_get_client_offline(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&GET_PRIV(session)->client_offline);
}

/* ---- settings ---------------------------------------------------------- */

gboolean tavro_session_get_usbredir_enabled(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    return GET_PRIV(session)->props[PROP_ENABLE_USBREDIR].number != 0;
}

// A case-sensitive substring test: the model "ABC-100" contains "C-1" but not "abc". An empty text
// matches whenever a model is set, and NULL on either side gives FALSE.
gboolean tavro_session_device_model_contains(TavroSession *session, const char *text)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    const char *model = GET_PRIV(session)->props[PROP_DEVICE_MODEL].text;
    return model && text && strstr(model, text) != NULL;
}

gboolean tavro_session_os_is_android(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    const char *os = GET_PRIV(session)->props[PROP_OS_NAME].text;
    // The fallback text is needed because passing NULL for %s is undefined in C.
    g_debug("os-name=%s", os ? os : "(null)");
    // The whole name has to match, including case: "android" or a name with a version appended
    // gives FALSE.
    return os && g_str_equal(os, "Android");
}

// Only the presence of the setting counts, so "0" turns the mode on as well. Unset gives FALSE
// here and in tavro_is_vapp_client, "0" gives TRUE in both, and "1" gives TRUE here and FALSE
// there. The setting is looked up without a session.
gboolean tavro_is_vapp_mode(void)
{
    return tavro_setting_get("vapp-mode") != NULL;
}

gboolean tavro_is_vapp_client(void)
{
    const char *mode = tavro_setting_get("vapp-mode");
    return mode && g_str_equal(mode, "0");
}

const char *tavro_audio_codec_to_string(int codec)
{
    static const char *const names[] = {"invalid", "raw", "celt", "opus"};
    // The codec number is the index into names, so the order of that array must not change. 3
    // gives "opus"; 4 equals the array's size and, like -1, gives the fallback text. The strings
    // are static and are not freed by the caller.
    if (codec < 0 || codec >= static_cast<int>(G_N_ELEMENTS(names)))
        return "unknown audio codec";
    return names[codec];
}

// Reports the libuv library in use at run time, which can differ from the headers this was built
// with. The string belongs to libuv.
const char *tavro_session_get_libuv_version(void)
{
    return uv_version_string();
}

// The state is passed straight to the main channel and not stored. Without a main channel the call
// logs a critical message and the state is dropped, so it has to be sent again once one exists.
void tavro_session_change_main_app_status(TavroSession *session, int state)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroChannel *cmain = tavro_session_get_main_channel(session);
    g_return_if_fail(TAVRO_IS_CHANNEL(cmain));
    tavro_main_client_app_status(cmain, state);
}

int tavro_session_get_portrait_layout(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&GET_PRIV(session)->portrait_layout);
}

void tavro_session_set_portrait_layout(TavroSession *session, int flag)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&GET_PRIV(session)->portrait_layout, flag);
}

void tavro_session_set_speed_limit(TavroSession *session, int type, guint32 limit)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    // The type indexes speed_limits directly, so this check keeps the access within entries 0 to
    // 5.
    g_return_if_fail(type >= 0 && type < 6);
    g_debug("%s %d %d", "tavro_session_set_speed_limit", type, limit);
    /* The camera (0), shared-folder and drag (1, 4) channels read their
     * limit from here once they are built; 2 and 3 are read by their users
     * through the getter; usbredir channels (5) read it when they come up
     * and the ready ones get it now. */
    g_atomic_int_set(reinterpret_cast<gint *>(&GET_PRIV(session)->speed_limits[type]), static_cast<gint>(limit));
    // The limit is stored before the ready channels are listed. A usbredir channel that comes up
    // in between reads the new value itself; with the steps reversed it could miss the update. The
    // list is a copy, so channels_lock is not held while the channels are being set.
    if (type == 5) {
        GQueue *ready = tavro_session_get_ready_channels(session);
        for (GList *l = ready->head; l; l = l->next)
            if (TAVRO_IS_USBREDIR_CHANNEL(l->data))
                tavro_usbredir_set_speed_limit(TAVRO_USBREDIR_CHANNEL(l->data), static_cast<int>(limit));
        g_queue_free(ready);
    }
}

// Returns 0 for an invalid session or type, which a caller cannot tell from a stored limit of 0.
// The signed atomic access keeps the bits: 3000000000 is held as -1294967296 and comes back as
// 3000000000.
guint32 tavro_session_get_speed_limit(TavroSession *session, int type)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    g_return_val_if_fail(type >= 0 && type < 6, 0);
    g_debug("%s %d", "tavro_session_get_speed_limit", type);
    return static_cast<guint32>(g_atomic_int_get(reinterpret_cast<gint *>(&GET_PRIV(session)->speed_limits[type])));
}

/* ---- screen sharing and peripherals ------------------------------------ */

void tavro_session_set_screen_sharing_role(TavroSession *session, int role)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    // Role 2 has an effect within this code: it stops tavro_session_user_account_match from
    // accepting "master".
    g_atomic_int_set(&GET_PRIV(session)->screen_sharing_role, role);
    g_info("[tavro][tavrosession] set role role: %d", role);
}

int tavro_session_get_screen_sharing_role(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&GET_PRIV(session)->screen_sharing_role);
}

// The permission is stored first and then passed to the record channel if one is listed, ready or
// not. Without such a channel only the stored value changes.
void tavro_session_set_allow_record(TavroSession *session, gboolean allowed)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    GET_PRIV(session)->props[PROP_ALLOW_RECORD].number = allowed ? 1 : 0;
    g_info("[tavro][tavrosession] set allow record: %d", allowed);
    if (TavroChannel *channel = tavro_session_get_record_channel(session))
        tavro_record_channel_set_share_permission(TAVRO_RECORD_CHANNEL(channel), allowed);
}

// Works as tavro_session_set_allow_record does, but on the playback setting and channel; the two
// permissions are independent.
void tavro_session_set_allow_playback(TavroSession *session, gboolean allowed)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    GET_PRIV(session)->props[PROP_ALLOW_PLAYBACK].number = allowed ? 1 : 0;
    g_info("[tavro][tavrosession] set allow playback: %d", allowed);
    if (TavroChannel *channel = tavro_session_get_playback_channel(session))
        tavro_playback_channel_set_share_permission(TAVRO_PLAYBACK_CHANNEL(channel), allowed);
}

// NULL is an accepted argument here and means allowed, with no message logged. A pointer to some
// other kind of object also gives TRUE, but logs a critical message.
gboolean tavro_session_get_allow_record(TavroSession *session)
{
    if (!session)
        return TRUE;
    g_return_val_if_fail(TAVRO_IS_SESSION(session), TRUE);
    return GET_PRIV(session)->props[PROP_ALLOW_RECORD].number != 0;
}

gboolean tavro_session_get_allow_playback(TavroSession *session)
{
    if (!session)
        return TRUE;
    g_return_val_if_fail(TAVRO_IS_SESSION(session), TRUE);
    return GET_PRIV(session)->props[PROP_ALLOW_PLAYBACK].number != 0;
}

// Only stores the value: unlike the record and playback permissions, nothing is passed on to
// existing channels.
void tavro_session_set_can_usb_redir(TavroSession *session, int allowed)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&GET_PRIV(session)->can_usb_redirect, allowed);
}

void tavro_session_set_can_use_cam(TavroSession *session, int allowed)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_atomic_int_set(&GET_PRIV(session)->can_use_camera, allowed);
}

// Reads a field of its own, which neither tavro_session_set_can_usb_redir nor
// tavro_session_set_can_use_cam changes.
int tavro_session_get_can_all_peripherals(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&GET_PRIV(session)->can_all_peripherals);
}

// With the account "user1", the name "user1" matches in any role, while "master" matches in roles
// such as 0 or 1 but not in role 2. If the account itself is "master", the first test accepts it
// even in role 2. A NULL name never matches, and with no account set only "master" can.
gboolean tavro_session_user_account_match(TavroSession *session, const char *name)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    TavroSessionPrivate *priv = GET_PRIV(session);
    const char *account = priv->props[PROP_USER_ACCOUNT].text;
    if (name && ((account && g_str_equal(name, account)) ||
                 (g_str_equal(name, "master") && g_atomic_int_get(&priv->screen_sharing_role) != 2))) {
        g_info("user_account match success");
        return TRUE;
    }
    g_info("user_account match false");
    return FALSE;
}

void tavro_session_reset_apm(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    // NULL takes the old pointer's place before the object is freed, so a getter called meanwhile
    // returns NULL and not freed memory. A pointer borrowed before this call is no longer valid
    // after it.
    TavroApm *old = static_cast<TavroApm *>(g_atomic_pointer_exchange(&priv->apm, NULL));
    if (old)
        tavro_apm_free(old);
    g_atomic_pointer_set(&priv->apm, tavro_apm_new());
}

TavroApm *tavro_session_get_apm(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return static_cast<TavroApm *>(g_atomic_pointer_get(&GET_PRIV(session)->apm));
}

void tavro_session_notify_broadcast_decoded(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    // Handlers run synchronously on the calling thread, so this returns only after they have
    // finished. The 0 is the signal detail, meaning none.
    g_signal_emit(session, tavro_session_signals[SIGNAL_BROADCAST_DECODE_NOTIFY], 0);
}

void tavro_session_notify_broadcast_stream_state(TavroSession *session, gboolean state)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    // The one extra argument has to agree with the G_TYPE_BOOLEAN given at registration, because
    // the compiler does not check variadic arguments.
    g_signal_emit(session, tavro_session_signals[SIGNAL_STREAM_MODE_UPDATE], 0, state);
}

/* ---- weak-network choice ------------------------------------------------ */

void tavro_session_set_net_protocol(TavroSession *session, int protocol)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_info("session set net accl %d", protocol);
    // The choice is stored even when no loop exists, so the getter still reports it. With a loop,
    // each call passes the number on, including a change back to an earlier one.
    g_atomic_int_set(&GET_PRIV(session)->net_protocol, protocol);
    /* Types 1 and 2 make the loop poll SRT sockets beside system ones. */
    if (GET_PRIV(session)->mainloop)
        uv_loop_set_type(tavro_mainloop_get_uv_loop(GET_PRIV(session)->mainloop), protocol);
}

int tavro_session_get_net_protocol(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return g_atomic_int_get(&GET_PRIV(session)->net_protocol);
}

void tavro_session_set_weak_network_port(TavroSession *session, int port)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_info("session set weak network port %d", port);
    g_atomic_int_set(&GET_PRIV(session)->weak_network_port, port);
}

// An invalid session gives -1, unlike tavro_session_get_net_protocol, which gives 0.
int tavro_session_get_weak_network_port(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), -1);
    return g_atomic_int_get(&GET_PRIV(session)->weak_network_port);
}

// An invalid session counts as closing, so a caller that tests this before starting work refrains
// in that case too.
gboolean tavro_session_is_closing(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), TRUE);
    return g_atomic_int_get(&GET_PRIV(session)->closing) != 0;
}
