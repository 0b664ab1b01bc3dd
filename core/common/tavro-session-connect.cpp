/* The life of one connection: the session thread, the connect step, the
 * channel bookkeeping, creation of the channels the server offers, the login
 * message and the orderly close. */
#include "tavro-session-priv.h"

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include "tavro-channel-types.h"
#include "tavro-channel.h"
#include "tavro-main-channel.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usbredir-channel.h"

#define GET_PRIV(s) tavro_session_get_priv(s)

static gboolean is_inputs_0(TavroChannel *channel)
{
    return tavro_channel_get_channel_type(channel) == TAVRO_CHANNEL_TYPE_INPUTS &&
           tavro_channel_get_channel_id(channel) == 0;
}

/* ---- thread and loop ---------------------------------------------------- */

static gpointer tavro_session_thread_func(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_debug("tavro session worker thread %p, tavro_session %p", g_thread_self(), session);
    g_atomic_int_set(&priv->loop_running, 1);
    g_debug("%s", "internal_tavro_session_run");
    tavro_mainloop_run(session_loop(priv));
    g_atomic_pointer_set(&priv->mainloop, NULL);
    /* The links and TLS of this thread are over: release its OpenSSL state
     * (random generators) now, before "disconnected" lets the owner go on,
     * rather than whenever the thread happens to finish. */
    OPENSSL_thread_stop();
    g_signal_emit(session, tavro_session_signals[SIGNAL_DISCONNECTED], 0);
    g_object_unref(session);
    return NULL;
}

void tavro_session_thread_start(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_return_if_fail(session_loop(priv) != NULL && priv->loop_thread == NULL);
    priv->loop_thread = g_thread_new("tavro-session", tavro_session_thread_func, session);
}

/* ---- connect ------------------------------------------------------------ */

static void park_channel(TavroSessionPrivate *priv, TavroChannel *channel);

static void internal_session_connect(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    /* A close that came first has nothing left to connect. */
    if (g_atomic_int_get(&priv->closing))
        return;
    TavroChannel *cmain = tavro_session_get_main_channel(session);
    gboolean created = FALSE;
    if (!cmain) {
        cmain = tavro_channel_new(session, TAVRO_CHANNEL_TYPE_MAIN, 0);
        if (!cmain)
            return;
        created = TRUE;
        g_mutex_lock(&priv->main_channel_lock);
        priv->main_channel = cmain;
        g_mutex_unlock(&priv->main_channel_lock);
    }
    const char *host = priv->props[PROP_HOST].text;
    const char *tls_port = priv->props[PROP_TLS_PORT].text;
    if (tls_port)
        g_warning("[TAVRO] start connecting %s:%s in TLS", host, tls_port);
    else
        g_warning("[TAVRO] start connecting %s:%s in plain", host, priv->props[PROP_PORT].text);
    /* Refused because a close started meanwhile: the channel still holds
     * the reference it was created with, which only the close can drop. */
    if (!tavro_channel_connect(cmain) && created)
        park_channel(priv, cmain);
}

gboolean tavro_session_connect(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    TavroMainloop *loop = session_loop(GET_PRIV(session));
    g_return_val_if_fail(loop != NULL, FALSE);
    tavro_mainloop_post_job(loop, internal_session_connect, g_object_ref(session), g_object_unref);
    return TRUE;
}

/* ---- channel bookkeeping ------------------------------------------------ */

void tavro_session_channel_new(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    g_queue_push_tail(&priv->channels, channel);
    g_mutex_unlock(&priv->channels_lock);
    g_signal_emit(session, tavro_session_signals[SIGNAL_CHANNEL_NEW], 0, channel);
    if (TAVRO_IS_MAIN_CHANNEL(channel)) {
        g_mutex_lock(&priv->main_channel_lock);
        priv->main_channel = channel;
        g_mutex_unlock(&priv->main_channel_lock);
    } else if (TAVRO_IS_UNRELIABLE_CHANNEL(channel)) {
        priv->unreliable_channel = channel;
    }
}

void tavro_session_on_channel_connecting(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    g_hash_table_remove(priv->parked_channels, channel);
    g_mutex_unlock(&priv->channels_lock);
}

void tavro_session_on_channel_up(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroSessionPrivate *priv = GET_PRIV(session);
    gboolean inputs_0 = is_inputs_0(channel);
    g_mutex_lock(&priv->channels_lock);
    if (inputs_0)
        priv->default_inputs_channel = channel;
    g_mutex_unlock(&priv->channels_lock);
    if (inputs_0)
        return;
    if (tavro_channel_get_channel_type(channel) != TAVRO_CHANNEL_TYPE_DISPLAY ||
        tavro_channel_get_channel_id(channel) != 0)
        return;
    TavroChannel *cmain = tavro_session_get_main_channel(session);
    if (!cmain)
        return;
    tavro_session_connect_done(session, cmain);
    if (!tavro_channel_test_capability(cmain, TAVRO_MAIN_CAP_LOGIN_INFO_EARLY))
        tavro_session_login(session);
}

void tavro_session_on_channel_close(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_info("%s: %s", tavro_channel_get_name(channel), "tavro_session_on_channel_close");
    g_signal_emit(session, tavro_session_signals[SIGNAL_CHANNEL_CLOSE], 0, channel);
    if (TAVRO_IS_MAIN_CHANNEL(channel)) {
        g_mutex_lock(&priv->main_channel_lock);
        if (priv->main_channel == channel)
            priv->main_channel = NULL;
        g_mutex_unlock(&priv->main_channel_lock);
    }
}

void tavro_session_remove_channel(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_info("%s: %s session %p, channel %p", tavro_channel_get_name(channel), "tavro_session_remove_channel",
           session, channel);
    g_mutex_lock(&priv->channels_lock);
    g_queue_remove(&priv->channels, channel);
    if (priv->default_inputs_channel == channel)
        priv->default_inputs_channel = NULL;
    g_mutex_unlock(&priv->channels_lock);
    if (priv->unreliable_channel == channel) {
        /* The unreliable channel's UDP connection goes with it once the
         * weak-network transport is built. */
        priv->unreliable_channel = NULL;
    }
}

/* ---- offered channels --------------------------------------------------- */

gboolean tavro_session_is_allowed_channel_new(TavroSession *session, int type)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    guint32 allowed = static_cast<guint32>(GET_PRIV(session)->props[PROP_ALLOWED_CHANNELS].number);
    if (allowed == 0)
        return TRUE;
    return (allowed >> (static_cast<guint>(type) % 32)) & 1;
}

TavroSupportedChannelResult tavro_session_add_supported_channel(TavroSession *session, int type, int id)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), TAVRO_SUPPORTED_CHANNEL_REFUSED);
    TavroSessionPrivate *priv = GET_PRIV(session);
    TavroSupportedChannelResult result = TAVRO_SUPPORTED_CHANNEL_ADDED;
    g_mutex_lock(&priv->supported_channels_lock);
    TavroSupportedChannel *found = NULL;
    guint of_type = 0;
    for (GList *l = priv->supported_channels.head; l && !found; l = l->next) {
        auto *record = static_cast<TavroSupportedChannel *>(l->data);
        if (record->type == type && record->id == id)
            found = record;
        else if (record->type == type)
            of_type++;
    }
    if (found) {
        /* A later list names it again: a channel that went away is made
         * again, one that is there stays the one. */
        found->pending = 1;
        result = TAVRO_SUPPORTED_CHANNEL_KNOWN;
    } else if (priv->supported_channels.length >= TAVRO_SESSION_MAX_CHANNELS ||
               of_type >= TAVRO_SESSION_MAX_CHANNELS_PER_TYPE ||
               (type == TAVRO_CHANNEL_TYPE_DISPLAY && (id < 0 || id >= TAVRO_SESSION_MAX_DISPLAY_CHANNELS))) {
        result = TAVRO_SUPPORTED_CHANNEL_REFUSED;
    } else {
        TavroSupportedChannel *record = g_new0(TavroSupportedChannel, 1);
        record->session = session;
        record->type = type;
        record->id = id;
        record->pending = 1;
        g_queue_push_tail(&priv->supported_channels, record);
    }
    g_mutex_unlock(&priv->supported_channels_lock);
    return result;
}

void tavro_session_connect_done(TavroSession *session, TavroChannel *main_channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(TAVRO_IS_CHANNEL(main_channel));
    if (!g_atomic_int_compare_and_exchange(&GET_PRIV(session)->connect_done, 0, 1))
        return;
    g_signal_emit_by_name(main_channel, "tavro-connect-done");
}

/* True when the session already holds a channel object of this type and id
 * that nobody has connected yet (a usbredir channel waiting for its device,
 * a skipped unreliable channel) or that is still linking: a repeated channel
 * list reuses it instead of piling up further objects. Loop thread. */
static gboolean has_parked_channel(TavroSessionPrivate *priv, int type, int id)
{
    gboolean found = FALSE;
    g_mutex_lock(&priv->channels_lock);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, priv->parked_channels);
    while (!found && g_hash_table_iter_next(&iter, &key, NULL)) {
        TavroChannel *channel = TAVRO_CHANNEL(key);
        found = tavro_channel_get_channel_type(channel) == type && tavro_channel_get_channel_id(channel) == id;
    }
    for (GList *l = priv->channels.head; l && !found; l = l->next) {
        TavroChannel *channel = TAVRO_CHANNEL(l->data);
        found = tavro_channel_get_channel_type(channel) == type && tavro_channel_get_channel_id(channel) == id &&
                tavro_channel_is_linking(channel);
    }
    g_mutex_unlock(&priv->channels_lock);
    return found;
}

/* True when the session holds a channel of this type and id that is up or
 * still linking: a repeated channel list from the server must not open a
 * second connection beside it (every list would otherwise add one per
 * offered channel). */
static gboolean has_ready_channel(TavroSessionPrivate *priv, int type, int id)
{
    gboolean found = FALSE;
    g_mutex_lock(&priv->channels_lock);
    for (GList *l = priv->channels.head; l && !found; l = l->next) {
        TavroChannel *channel = TAVRO_CHANNEL(l->data);
        found = tavro_channel_get_channel_type(channel) == type && tavro_channel_get_channel_id(channel) == id &&
                (tavro_channel_is_ready(channel) || tavro_channel_is_linking(channel));
    }
    g_mutex_unlock(&priv->channels_lock);
    return found;
}

static void park_channel(TavroSessionPrivate *priv, TavroChannel *channel)
{
    g_mutex_lock(&priv->channels_lock);
    g_hash_table_add(priv->parked_channels, channel);
    g_mutex_unlock(&priv->channels_lock);
}

static void tavro_session_create_supported_channels(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    if (g_atomic_int_get(&priv->closing))
        return;
    g_mutex_lock(&priv->supported_channels_lock);
    for (GList *l = priv->supported_channels.head; l; l = l->next) {
        auto *record = static_cast<TavroSupportedChannel *>(l->data);
        if (!record->pending)
            continue;
        if ((record->type == TAVRO_CHANNEL_TYPE_UNRELIABLE || record->type == TAVRO_CHANNEL_TYPE_USBREDIR) &&
            has_parked_channel(priv, record->type, record->id))
            continue;
        if (has_ready_channel(priv, record->type, record->id)) {
            g_info("channel %d:%d is already up, not linked again", record->type, record->id);
            record->pending = 0;
            continue;
        }
        TavroChannel *channel = tavro_channel_new(session, record->type, record->id);
        if (!channel)
            continue;
        g_debug("%s: session %p add new channel %p", tavro_channel_get_name(channel), session, channel);
        if (record->type == TAVRO_CHANNEL_TYPE_UNRELIABLE) {
            if (g_atomic_int_get(&priv->net_protocol) != 1) {
                g_info("net protocol is not auto, skip unreliable channel");
                park_channel(priv, channel);
                continue;
            }
            g_info("auto net protocol connect unreliable channel");
        }
        if (record->type == TAVRO_CHANNEL_TYPE_USBREDIR) {
            /* Connected by the USB device controller when it redirects a
             * device. */
            park_channel(priv, channel);
            continue;
        }
        if (!tavro_channel_connect(channel)) {
            park_channel(priv, channel);
            continue;
        }
        record->pending = 0;
        if (record->type == TAVRO_CHANNEL_TYPE_RECORD && g_atomic_int_get(&priv->screen_sharing_role) == 2)
            tavro_session_set_allow_record(session, FALSE);
    }
    g_mutex_unlock(&priv->supported_channels_lock);
}

void tavro_session_channel_connect(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroMainloop *loop = session_loop(GET_PRIV(session));
    g_return_if_fail(loop != NULL);
    g_info("%s", "tavro_session_channel_connect");
    tavro_mainloop_post_job(loop, tavro_session_create_supported_channels, g_object_ref(session),
                            g_object_unref);
}

void tavro_session_free_supported_channels(TavroSessionPrivate *priv)
{
    g_mutex_lock(&priv->supported_channels_lock);
    g_queue_clear_full(&priv->supported_channels, g_free);
    g_mutex_unlock(&priv->supported_channels_lock);
}

/* ---- login -------------------------------------------------------------- */

static char *login_json(TavroSessionPrivate *priv)
{
    cJSON *object = cJSON_CreateObject();
    cJSON_AddNumberToObject(object, "type", 1);
    if (priv->props[PROP_USER_NAME].text)
        cJSON_AddStringToObject(object, "userName", priv->props[PROP_USER_NAME].text);
    if (priv->props[PROP_USER_CUSTOM_INFO].text)
        cJSON_AddStringToObject(object, "userInfo", priv->props[PROP_USER_CUSTOM_INFO].text);
    cJSON_AddNumberToObject(object, "userId", static_cast<double>(priv->props[PROP_USER_ID].number));
    char *text = cJSON_PrintUnformatted(object);
    cJSON_Delete(object);
    return text;
}

void tavro_session_login(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    TavroChannel *cmain = tavro_session_get_main_channel(session);
    if (!cmain) {
        g_info("main channel is not valid, do not send session login message.");
        return;
    }
    g_info("session login.");
    char *text = login_json(priv);
    size_t size = strlen(text);
    g_warning("user_name %s, size:%lu", text, static_cast<unsigned long>(size));
    tavro_main_channel_send_client2server_custom(cmain, text, static_cast<guint32>(size));
    cJSON_free(text);
    tavro_main_send_client_login_info(cmain, priv->props[PROP_SESSION_ID].text,
                                      static_cast<guint32>(priv->props[PROP_DESKTOP_ID].number),
                                      priv->props[PROP_DEVICE_TYPE].text, priv->props[PROP_DEVICE_CODE].text,
                                      priv->props[PROP_USER_ACCOUNT].text);
    tavro_main_send_kavet_access_info(cmain, priv->props[PROP_KAVET_ACCESS_TOKEN].text);
}

/* ---- close -------------------------------------------------------------- */

static void internal_channel_finally_destroyed(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    int before = priv->destroying--;
    if (before == 1 && tavro_session_get_channels_count(session) == 0) {
        g_info("session %p all channels have been closed. close mainloop", session);
        tavro_mainloop_close(session_loop(priv));
    }
}

static void channel_finally_destroyed(gpointer data, GObject *)
{
    TavroSession *session = TAVRO_SESSION(data);
    /* The session reference taken at detach travels with the job. */
    tavro_mainloop_post_job(session_loop(GET_PRIV(session)), internal_channel_finally_destroyed, session,
                            g_object_unref);
}

static void tavro_session_channel_destroy(TavroSession *session, TavroChannel *channel, gboolean parked)
{
    TavroSessionPrivate *priv = GET_PRIV(session);
    priv->destroying++;
    g_info("%s: %s channel:%p, destroying:%d", tavro_channel_get_name(channel), "tavro_session_channel_destroy",
           channel, priv->destroying);
    if (TAVRO_IS_USBREDIR_CHANNEL(channel)) {
        tavro_usbredir_channle_cancal_timer(TAVRO_USBREDIR_CHANNEL(channel));
        if (TavroUsbDeviceController *controller = tavro_usb_device_controller_peek(session))
            tavro_usb_device_controller_remove_channel(controller, TAVRO_USBREDIR_CHANNEL(channel));
    }
    g_object_weak_ref(G_OBJECT(channel), channel_finally_destroyed, g_object_ref(session));
    tavro_session_remove_channel(session, channel);
    tavro_channel_close(channel);
    /* A channel that was created but never connected still holds the
     * reference it was created with; nothing else will drop it. */
    if (parked)
        g_object_unref(channel);
}

static void internal_session_close(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    tavro_timeout_remove(session_loop(priv), priv->heartbeat_timer_id);
    tavro_timeout_remove(session_loop(priv), priv->thread_ping_timer_id);
    g_mutex_lock(&priv->channels_lock);
    int len = static_cast<int>(priv->channels.length);
    g_info("%s session %p len %d", "internal_session_close", session, len);
    GList *list = NULL;
    GHashTable *parked = NULL;
    if (len > 0) {
        list = priv->channels.head;
        g_queue_init(&priv->channels);
        parked = priv->parked_channels;
        priv->parked_channels = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    g_mutex_unlock(&priv->channels_lock);
    if (len == 0) {
        tavro_mainloop_close(session_loop(priv));
    } else {
        for (GList *l = list; l; l = l->next) {
            TavroChannel *channel = TAVRO_CHANNEL(l->data);
            tavro_session_channel_destroy(session, channel, g_hash_table_contains(parked, channel));
        }
        g_list_free(list);
        g_hash_table_unref(parked);
    }
    g_info("[USB] before clear usb device manager");
    tavro_usb_device_controller_release(session);
    g_info("[USB] after clear usb device manager");
}

void tavro_session_close(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    if (!g_atomic_int_compare_and_exchange(&priv->closing, 0, 1))
        return;
    /* A loop thread that has been started but has not entered its loop yet
     * counts as running: the close waits for it on the loop. Dropping the
     * loop's reference here instead would leave that thread with a loop that
     * is never closed. */
    if (priv->loop_thread != NULL) {
        g_info("tavro session closing. session %p", session);
        tavro_mainloop_call_on_loop(session_loop(priv), internal_session_close, session, NULL);
    } else {
        g_info("%s loop thread not run, close session %p.", "tavro_session_close", session);
        g_object_unref(session);
    }
}
