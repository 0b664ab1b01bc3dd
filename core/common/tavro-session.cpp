#include "tavro-session.h"

#include "tavro-channel.h"

namespace {

/* String properties: id (as numbered in the full property table), name,
 * default applied at construction. */
struct StringProp {
    guint id;
    const char *name;
    const char *default_value;
    gboolean construct;
};

enum {
    PROP_0,
    PROP_TAVRO_ADDRESS = 2,
    PROP_HOST = 8,
    PROP_PORT = 9,
    PROP_TLS_PORT = 10,
    PROP_PASSWORD = 11,
    PROP_CA_FILE = 12,
    PROP_CERT_FILE = 13,
    PROP_KEY_FILE = 14,
    PROP_CERT_SUBJECT = 18,
    PROP_OS_NAME = 42,
    PROP_PTYPE = 49,
    PROP_DSTIP = 50,
    PROP_DSTPORT = 51,
    PROP_USR = 52,
    PROP_PASS = 53,
    PROP_LAST = 61,
};

const StringProp kStringProps[] = {
    {PROP_TAVRO_ADDRESS, "tavro-address", NULL, TRUE},
    {PROP_HOST, "host", "localhost", TRUE},
    {PROP_PORT, "port", NULL, FALSE},
    {PROP_TLS_PORT, "tls-port", NULL, FALSE},
    {PROP_PASSWORD, "password", NULL, FALSE},
    {PROP_CA_FILE, "ca-file", NULL, FALSE},
    {PROP_CERT_FILE, "cert-file", NULL, FALSE},
    {PROP_KEY_FILE, "key-file", NULL, FALSE},
    {PROP_CERT_SUBJECT, "cert-subject", NULL, FALSE},
    {PROP_OS_NAME, "os-name", NULL, FALSE},
    {PROP_DSTIP, "dstip", "localhost", TRUE},
    {PROP_DSTPORT, "dstport", NULL, TRUE},
    {PROP_USR, "usr", NULL, TRUE},
    {PROP_PASS, "pass", NULL, TRUE},
};

enum {
    SIGNAL_DISCONNECTED,
    SIGNAL_STREAM_MODE_UPDATE,
    SIGNAL_HEARTBEAT_TIMEOUT,
    SIGNAL_CLIENT_OFFLINE,
    SIGNAL_DESKTOP_LOCKED,
    SIGNAL_CONNECT_PREMISSIONERROR,
    SIGNAL_CHANNEL_NEW,
    SIGNAL_CHANNEL_CLOSE,
    SIGNAL_BROADCAST_DECODE_NOTIFY,
    SIGNAL_LAST,
};

guint signals[SIGNAL_LAST];

} // namespace

typedef struct {
    char *strings[PROP_LAST];
    int ptype;
    int connection_id;
    GQueue channels;
    GMutex channels_lock;
    GThread *loop_thread;
    int loop_running;
    TavroMainloop *mainloop;
    int closing;
    int destroying;
    int net_protocol;
    int weak_network_port;
} TavroSessionPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroSession, tavro_session, G_TYPE_OBJECT)

#define GET_PRIV(s) static_cast<TavroSessionPrivate *>(tavro_session_get_instance_private(s))

static void tavro_session_init(TavroSession *session)
{
    g_info("%s %p", "tavro_session_init", session);
    TavroSessionPrivate *priv = GET_PRIV(session);
    priv->mainloop = tavro_mainloop_new(session);
    if (!priv->mainloop) {
        g_warning("tavro mainloop init failed!");
        return;
    }
    g_queue_init(&priv->channels);
    g_mutex_init(&priv->channels_lock);
}

static void tavro_session_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroSessionPrivate *priv = GET_PRIV(TAVRO_SESSION(object));
    if (id == PROP_PTYPE) {
        priv->ptype = g_value_get_int(value);
        return;
    }
    for (const auto &p : kStringProps)
        if (p.id == id) {
            g_free(priv->strings[id]);
            priv->strings[id] = g_value_dup_string(value);
            return;
        }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_session_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroSessionPrivate *priv = GET_PRIV(TAVRO_SESSION(object));
    if (id == PROP_PTYPE) {
        g_value_set_int(value, priv->ptype);
        return;
    }
    for (const auto &p : kStringProps)
        if (p.id == id) {
            g_value_set_string(value, priv->strings[id]);
            return;
        }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_session_dispose(GObject *object)
{
    g_info("%s %p", "tavro_session_dispose", object);
    G_OBJECT_CLASS(tavro_session_parent_class)->dispose(object);
}

static void tavro_session_finalize(GObject *object)
{
    TavroSessionPrivate *priv = GET_PRIV(TAVRO_SESSION(object));
    g_info("%s %p", "tavro_session_finalize", object);
    if (priv->mainloop)
        g_mutex_clear(&priv->channels_lock);
    for (char *&s : priv->strings)
        g_clear_pointer(&s, g_free);
    G_OBJECT_CLASS(tavro_session_parent_class)->finalize(object);
}

static void tavro_session_class_init(TavroSessionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_session_set_property;
    object_class->get_property = tavro_session_get_property;
    object_class->dispose = tavro_session_dispose;
    object_class->finalize = tavro_session_finalize;

    for (const auto &p : kStringProps) {
        GParamFlags flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                     (p.construct ? G_PARAM_CONSTRUCT : 0));
        g_object_class_install_property(object_class, p.id,
                                        g_param_spec_string(p.name, p.name, p.name, p.default_value, flags));
    }
    g_object_class_install_property(
        object_class, PROP_PTYPE,
        g_param_spec_int("ptype", "ptype", "proxy type", 0, G_MAXINT, 0,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    GType type = G_TYPE_FROM_CLASS(klass);
    signals[SIGNAL_DISCONNECTED] = g_signal_new("disconnected", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                                G_TYPE_NONE, 0);
    signals[SIGNAL_STREAM_MODE_UPDATE] = g_signal_new("stream-mode-update", type, G_SIGNAL_RUN_FIRST, 0, NULL,
                                                      NULL, NULL, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    signals[SIGNAL_HEARTBEAT_TIMEOUT] = g_signal_new("heartbeat-timeout", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                                                     NULL, G_TYPE_NONE, 0);
    signals[SIGNAL_CLIENT_OFFLINE] = g_signal_new("client-offline", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                                                  G_TYPE_NONE, 0);
    signals[SIGNAL_DESKTOP_LOCKED] = g_signal_new("desktop-locked", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                                                  G_TYPE_NONE, 0);
    signals[SIGNAL_CONNECT_PREMISSIONERROR] = g_signal_new("tavro-connect-premissionerror", type,
                                                           G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    signals[SIGNAL_CHANNEL_NEW] =
        g_signal_new("tavro-channel-new", type, G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET(TavroSessionClass, channel_new),
                     NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_OBJECT);
    signals[SIGNAL_CHANNEL_CLOSE] = g_signal_new("tavro-channel-close", type, G_SIGNAL_RUN_FIRST,
                                                 G_STRUCT_OFFSET(TavroSessionClass, channel_close), NULL, NULL, NULL,
                                                 G_TYPE_NONE, 1, G_TYPE_OBJECT);
    signals[SIGNAL_BROADCAST_DECODE_NOTIFY] = g_signal_new("broadcast-decode-notify", type, G_SIGNAL_RUN_FIRST, 0,
                                                           NULL, NULL, NULL, G_TYPE_NONE, 0);
}

TavroSession *tavro_session_new(void)
{
    TavroSession *session = TAVRO_SESSION(g_object_new(TAVRO_TYPE_SESSION, NULL));
    g_info("use new conn. %s thread %p, session %p", "tavro_session_new", g_thread_self(), session);
    return session;
}

TavroMainloop *tavro_session_get_mainloop(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    return GET_PRIV(session)->mainloop;
}

TavroMainloop *tavro_session_mainloop(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_return_val_if_fail(priv != NULL, NULL);
    return priv->mainloop;
}

void tavro_session_set_connection_id(TavroSession *session, int id)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    GET_PRIV(session)->connection_id = id;
}

int tavro_session_get_connection_id(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), -1);
    return GET_PRIV(session)->connection_id;
}

void tavro_session_set_net_protocol(TavroSession *session, int protocol)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    GET_PRIV(session)->net_protocol = protocol;
}

int tavro_session_get_net_protocol(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    return GET_PRIV(session)->net_protocol;
}

void tavro_session_set_weak_network_port(TavroSession *session, int port)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_info("session set weak network port %d", port);
    GET_PRIV(session)->weak_network_port = port;
}

int tavro_session_get_weak_network_port(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), -1);
    return GET_PRIV(session)->weak_network_port;
}

gboolean tavro_session_os_is_android(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), FALSE);
    const char *os = GET_PRIV(session)->strings[PROP_OS_NAME];
    g_debug("os-name=%s", os ? os : "(null)");
    return os && g_str_equal(os, "Android");
}

gboolean tavro_session_is_closing(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), TRUE);
    return g_atomic_int_get(&GET_PRIV(session)->closing) != 0;
}

GQueue *tavro_session_get_ready_channels(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    GQueue *ready = g_queue_new();
    g_mutex_lock(&priv->channels_lock);
    for (GList *l = priv->channels.head; l; l = l->next)
        if (tavro_channel_is_ready(TAVRO_CHANNEL(l->data)))
            g_queue_push_tail(ready, l->data);
    g_mutex_unlock(&priv->channels_lock);
    return ready;
}

TavroChannel *tavro_session_get_playback_channel(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), NULL);
    TavroSessionPrivate *priv = GET_PRIV(session);
    TavroChannel *found = NULL;
    g_mutex_lock(&priv->channels_lock);
    for (GList *l = priv->channels.head; l && !found; l = l->next)
        if (tavro_channel_get_channel_type(TAVRO_CHANNEL(l->data)) == TAVRO_CHANNEL_TYPE_PLAYBACK)
            found = TAVRO_CHANNEL(l->data);
    g_mutex_unlock(&priv->channels_lock);
    return found;
}

int tavro_session_get_channels_count(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), 0);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    int n = static_cast<int>(priv->channels.length);
    g_mutex_unlock(&priv->channels_lock);
    return n;
}

void tavro_session_channel_new(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    g_queue_push_tail(&priv->channels, channel);
    g_mutex_unlock(&priv->channels_lock);
    g_signal_emit(session, signals[SIGNAL_CHANNEL_NEW], 0, channel);
}

void tavro_session_on_channel_up(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    /* Main-channel start-up and the login follow here once those exist. */
}

void tavro_session_on_channel_close(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    g_info("%s: %s", tavro_channel_get_name(channel), "tavro_session_on_channel_close");
    g_signal_emit(session, signals[SIGNAL_CHANNEL_CLOSE], 0, channel);
}

void tavro_session_remove_channel(TavroSession *session, TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_info("%s: %s session %p, channel %p", tavro_channel_get_name(channel), "tavro_session_remove_channel",
           session, channel);
    g_mutex_lock(&priv->channels_lock);
    g_queue_remove(&priv->channels, channel);
    g_mutex_unlock(&priv->channels_lock);
}

static gpointer tavro_session_thread_func(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_debug("tavro session worker thread %p, tavro_session %p", g_thread_self(), session);
    g_atomic_int_set(&priv->loop_running, 1);
    g_debug("%s", "internal_tavro_session_run");
    tavro_mainloop_run(priv->mainloop);
    priv->mainloop = NULL;
    g_signal_emit(session, signals[SIGNAL_DISCONNECTED], 0);
    g_object_unref(session);
    return NULL;
}

void tavro_session_thread_start(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_return_if_fail(priv->mainloop != NULL && priv->loop_thread == NULL);
    priv->loop_thread = g_thread_new("tavro-session", tavro_session_thread_func, session);
}

static void internal_channel_finally_destroyed(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    int before = priv->destroying--;
    if (before == 1 && tavro_session_get_channels_count(session) == 0) {
        g_info("session %p all channels have been closed. close mainloop", session);
        tavro_mainloop_close(priv->mainloop);
    }
}

static void channel_finally_destroyed(gpointer data, GObject *)
{
    TavroSession *session = TAVRO_SESSION(data);
    tavro_mainloop_post_job(GET_PRIV(session)->mainloop, internal_channel_finally_destroyed, session,
                            g_object_unref);
}

static void tavro_session_channel_destroy(TavroSession *session, TavroChannel *channel)
{
    TavroSessionPrivate *priv = GET_PRIV(session);
    priv->destroying++;
    g_info("%s: %s channel:%p, destroying:%d", tavro_channel_get_name(channel), "tavro_session_channel_destroy",
           channel, priv->destroying);
    g_object_weak_ref(G_OBJECT(channel), channel_finally_destroyed, g_object_ref(session));
    tavro_session_remove_channel(session, channel);
    tavro_channel_close(channel);
}

static void internal_session_close(gpointer data)
{
    TavroSession *session = TAVRO_SESSION(data);
    TavroSessionPrivate *priv = GET_PRIV(session);
    g_mutex_lock(&priv->channels_lock);
    int len = static_cast<int>(priv->channels.length);
    g_info("%s session %p len %d", "internal_session_close", session, len);
    GList *list = NULL;
    if (len > 0) {
        list = priv->channels.head;
        g_queue_init(&priv->channels);
    }
    g_mutex_unlock(&priv->channels_lock);
    if (len == 0) {
        tavro_mainloop_close(priv->mainloop);
        return;
    }
    for (GList *l = list; l; l = l->next)
        tavro_session_channel_destroy(session, TAVRO_CHANNEL(l->data));
    g_list_free(list);
}

void tavro_session_close(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroSessionPrivate *priv = GET_PRIV(session);
    if (!g_atomic_int_compare_and_exchange(&priv->closing, 0, 1))
        return;
    if (g_atomic_int_get(&priv->loop_running)) {
        g_info("tavro session closing. session %p", session);
        tavro_mainloop_call_sync(priv->mainloop, internal_session_close, session, NULL);
    } else {
        g_info("%s loop thread not run, close session %p.", "tavro_session_close", session);
        g_object_unref(session);
    }
}
