/* Named-port channel: init, event and data messages, the port event sender
 * and the camera port's frame path. */
#include "tavro-port-channel.h"

#include <climits>
#include <cstdlib>

#include "tavro-channel-msg.h"
#include "tavro-clock.h"
#include "tavro-mainloop.h"
#include "tavro-marshallers.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"
#include "tavro-session.h"

typedef struct {
    char *name;      /* port_lock */
    gboolean opened; /* port_lock */
    int vid, pid;
    char *device, *format;
    int codec_type;
    gpointer encoder;
    int encoder_created;
    int video_data_flag;
    guint video_bytes; /* atomic */
    int speed_limit;
    int heartbeat_delay; /* atomic */
    int torch_mode;
    int width, height;
    GMutex port_lock; /* guards the name and the open flag */
    gint64 capture_start;
    gpointer capture_control;
    gint64 last_running_check;
    int pipeline_stopped; /* atomic */
} TavroPortChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroPortChannel, tavro_port_channel, TAVRO_TYPE_CHANNEL)

enum { PROP_0, PROP_PORT_NAME, PROP_PORT_OPENED, PROP_PORT_VID, PROP_PORT_PID, PROP_PORT_DEVICE, PROP_PORT_FORMAT,
       PROP_PORT_ENCODER, PROP_LAST };
static GParamSpec *props[PROP_LAST];

enum { SIGNAL_PORT_DATA, SIGNAL_PORT_EVENT, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

static const TavroPortCameraOps *camera_ops; /* set once at start-up */

void tavro_port_channel_set_camera_ops(const TavroPortCameraOps *ops)
{
    camera_ops = ops;
}

static TavroPortChannelPrivate *port_priv(TavroPortChannel *port)
{
    return static_cast<TavroPortChannelPrivate *>(tavro_port_channel_get_instance_private(port));
}

static gint64 now_ms()
{
    return tavro_monotonic_time() / 1000;
}

/* ---- open flag --------------------------------------------------------- */

static void port_set_opened(TavroPortChannel *port, gboolean opened)
{
    TavroPortChannelPrivate *c = port_priv(port);
    g_mutex_lock(&c->port_lock);
    gboolean changed = c->opened != opened;
    if (changed)
        c->opened = opened;
    g_mutex_unlock(&c->port_lock);
    if (!changed)
        return;
    g_autofree char *name = tavro_port_channel_dup_name(port);
    g_info("[camera] port channel set opened=%d, name=%s", opened, name ? name : "");
    g_object_notify_by_pspec(G_OBJECT(port), props[PROP_PORT_OPENED]);
}

gboolean tavro_port_channel_is_opened(TavroPortChannel *port)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(port), FALSE);
    TavroPortChannelPrivate *c = port_priv(port);
    g_mutex_lock(&c->port_lock);
    gboolean opened = c->opened;
    g_mutex_unlock(&c->port_lock);
    return opened;
}

char *tavro_port_channel_dup_name(TavroPortChannel *port)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(port), NULL);
    TavroPortChannelPrivate *c = port_priv(port);
    g_mutex_lock(&c->port_lock);
    char *name = g_strdup(c->name);
    g_mutex_unlock(&c->port_lock);
    return name;
}

/* ---- handlers ---------------------------------------------------------- */

static void port_on_channel_heartbeat_delay(TavroChannel *channel, int delay, gpointer)
{
    g_info("[camera] port channel %p delay:%d", channel, delay);
    g_atomic_int_set(&port_priv(TAVRO_PORT_CHANNEL(channel))->heartbeat_delay, delay);
}

/* The automatic flush belongs to the loop thread. */
static void start_auto_flush(gpointer data)
{
    tavro_channel_enable_auto_flush(TAVRO_CHANNEL(data), 10);
}

static void port_handle_init(TavroChannel *channel, TavroMsgIn *in)
{
    TavroPortChannel *port = TAVRO_PORT_CHANNEL(channel);
    TavroPortChannelPrivate *c = port_priv(port);
    auto *init = static_cast<TavroMsgPortInit *>(tavro_msg_in_parsed(in));
    const char *name = reinterpret_cast<const char *>(init->name);
    g_info("[camera] port channel init name=%s, opened=%d", name ? name : "", init->opened);
    g_return_if_fail(init->name != NULL && *init->name != '\0');
    g_mutex_lock(&c->port_lock);
    gboolean named = c->name != NULL;
    if (!named)
        c->name = g_strdup(name);
    g_mutex_unlock(&c->port_lock);
    g_return_if_fail(!named);
    port_set_opened(port, init->opened != 0);
    if (init->opened)
        g_signal_emit(channel, signals[SIGNAL_PORT_EVENT], 0, TAVRO_PORT_EVENT_OPENED);
    g_object_notify_by_pspec(G_OBJECT(channel), props[PROP_PORT_NAME]);
    if (strstr(name, "usb.video")) {
        TavroSession *session = tavro_channel_get_session(channel);
        guint32 limit = session ? tavro_session_get_speed_limit(session, 0) : 0;
        if (limit > 0)
            tavro_port_set_usb_video_speed_limit(port, static_cast<int>(limit));
        g_signal_connect(channel, "heartbeat-delay", G_CALLBACK(port_on_channel_heartbeat_delay), NULL);
        if (session)
            tavro_mainloop_post_job(tavro_session_get_mainloop(session), start_auto_flush, g_object_ref(channel),
                                    g_object_unref);
    }
}

static void port_handle_event(TavroChannel *channel, TavroMsgIn *in)
{
    auto *ev = static_cast<TavroMsgPortEvent *>(tavro_msg_in_parsed(in));
    g_debug("%s: port event: %d", tavro_channel_get_name(channel), ev->event);
    if (ev->event == TAVRO_PORT_EVENT_OPENED)
        port_set_opened(TAVRO_PORT_CHANNEL(channel), TRUE);
    else if (ev->event == TAVRO_PORT_EVENT_CLOSED)
        port_set_opened(TAVRO_PORT_CHANNEL(channel), FALSE);
    g_signal_emit(channel, signals[SIGNAL_PORT_EVENT], 0, static_cast<int>(ev->event));
}

static void port_handle_msg(TavroChannel *channel, TavroMsgIn *in)
{
    int size = 0;
    uint8_t *data = tavro_msg_in_raw(in, &size);
    g_debug("%s: port %p got %d %p", tavro_channel_get_name(channel), channel, size, data);
    port_set_opened(TAVRO_PORT_CHANNEL(channel), TRUE);
    g_signal_emit(channel, signals[SIGNAL_PORT_DATA], 0, data, size);
}

void tavro_port_channel_class_register(TavroChannelClass *klass, TavroMsgHandler data, TavroMsgHandler compressed)
{
    TavroMsgHandler handlers[TAVRO_MSG_PORT_EVENT + 1] = {};
    handlers[TAVRO_MSG_TAVROVMC_DATA] = data ? data : port_handle_msg;
    handlers[TAVRO_MSG_TAVROVMC_COMPRESSED_DATA] = compressed;
    handlers[TAVRO_MSG_PORT_INIT] = port_handle_init;
    handlers[TAVRO_MSG_PORT_EVENT] = port_handle_event;
    tavro_channel_register_handlers(klass, handlers, G_N_ELEMENTS(handlers));
}

/* ---- senders ----------------------------------------------------------- */

void tavro_port_channel_event(TavroPortChannel *port, guint8 event)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(port));
    g_return_if_fail(event > TAVRO_PORT_EVENT_CLOSED);
    TavroMsgOut *out = tavro_msg_out_new(TAVRO_CHANNEL(port), TAVRO_MSGC_PORT_EVENT);
    TavroMsgcPortEvent ev = {event};
    out->marshallers->msgc_port_event(out->marshaller, &ev);
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
    tavro_channel_safe_flush(TAVRO_CHANNEL(port));
}

typedef struct {
    TavroPortReleaseFunc release;
    gpointer data;
} FrameRelease;

static void frame_release(uint8_t *, void *opaque)
{
    auto *r = static_cast<FrameRelease *>(opaque);
    if (r->release)
        r->release(NULL, r->data);
    g_free(r);
}

void tavro_port_write_video(TavroPortChannel *port, const guint8 *buffer, int size, int codec_type,
                            TavroPortReleaseFunc release, gpointer release_data)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(port));
    g_return_if_fail(buffer != NULL);
    TavroChannel *channel = TAVRO_CHANNEL(port);
    TavroSession *session = tavro_channel_get_session(channel);
    g_return_if_fail(TAVRO_IS_SESSION(session));
    TavroPortChannelPrivate *c = port_priv(port);
    if (!g_atomic_int_get(&c->video_data_flag)) {
        g_atomic_int_set(&c->video_data_flag, 1);
        g_info("[camera] usb video data flag is set 1");
    }
    if (tavro_port_channel_is_opened(port) || tavro_session_os_is_android(session)) {
        if (c->capture_control && camera_ops && camera_ops->control_update &&
            camera_ops->control_update(c->capture_control, size, tavro_channel_get_uv_pendings_count(channel),
                                       g_atomic_int_get(&c->heartbeat_delay))) {
            if (release)
                release(NULL, release_data);
            return;
        }
        g_debug("[camera] send usb video frame, id=%d", tavro_channel_get_channel_id(channel));
        g_atomic_int_add(&c->video_bytes, static_cast<guint>(size));
        TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_PORT_VIDEO_DATA);
        tavro_marshaller_add_uint8(out->marshaller, static_cast<uint8_t>(codec_type));
        tavro_marshaller_add_uint32(out->marshaller, 0);
        auto *r = g_new(FrameRelease, 1);
        *r = {release, release_data};
        tavro_marshaller_add_ref_full(out->marshaller, const_cast<uint8_t *>(buffer), static_cast<size_t>(size),
                                      frame_release, r);
        g_debug("%s: %s current frame %dx%d size %d", tavro_channel_get_name(channel), "tavro_port_write_video",
                c->width, c->height, size);
        tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
        tavro_channel_safe_flush(channel);
        return;
    }
    g_autofree char *name = tavro_port_channel_dup_name(port);
    g_info("[camera] send usb video data failed! port=%s opened=%d, is_cloud_phone=%d", name ? name : "", 0, 0);
    if (camera_ops && camera_ops->camera_state)
        camera_ops->camera_state(session, c->vid, c->pid, 17);
    if (release)
        release(NULL, release_data);
}

static void free_frame(gpointer, gpointer data)
{
    free(data);
}

void tavro_port_write_video_and_free(TavroPortChannel *port, guint8 *buffer, int size, int codec_type)
{
    tavro_port_write_video(port, buffer, size, codec_type, free_frame, buffer);
}

void tavro_port_set_usb_video_speed_limit(TavroPortChannel *port, int bytes_per_second)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(port));
    g_info("[camera] tavro port set usb video speed limit to %d", bytes_per_second);
    TavroPortChannelPrivate *c = port_priv(port);
    c->speed_limit = bytes_per_second;
    if (c->capture_control && camera_ops && camera_ops->control_set_bitrate_max && bytes_per_second > 0)
        camera_ops->control_set_bitrate_max(c->capture_control, bytes_per_second);
}

gboolean tavro_port_is_usbvideo_channel(TavroPortChannel *port)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(port), FALSE);
    g_autofree char *name = tavro_port_channel_dup_name(port);
    return name && strstr(name, "usb.video") != NULL;
}

/* ---- camera encoder ---------------------------------------------------- */

static void free_control(TavroPortChannelPrivate *c)
{
    if (c->capture_control && camera_ops && camera_ops->control_free)
        camera_ops->control_free(c->capture_control);
    c->capture_control = NULL;
}

static void destroy_encoder_object(TavroPortChannelPrivate *c)
{
    if (c->encoder && camera_ops && camera_ops->encoder_destroy)
        camera_ops->encoder_destroy(c->encoder);
    c->encoder = NULL;
}

static gpointer new_encoder(TavroPortChannel *port)
{
    TavroPortChannelPrivate *c = port_priv(port);
    if (!camera_ops || !camera_ops->encoder_new)
        return NULL;
    return camera_ops->encoder_new(port, c->codec_type, c->device, c->format, c->vid, c->pid);
}

void tavro_port_channel_on_start_capture(TavroPortChannel *self)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(self));
    TavroPortChannelPrivate *c = port_priv(self);
    c->last_running_check = 0;
    g_info("[camera] tavro port channel on start capture, id=%d", tavro_channel_get_channel_id(TAVRO_CHANNEL(self)));
    if (c->encoder && camera_ops && camera_ops->encoder_enable_send)
        camera_ops->encoder_enable_send(c->encoder, TRUE);
    c->capture_start = now_ms();
}

void tavro_port_channel_on_stop_capture(TavroPortChannel *self)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(self));
    TavroPortChannelPrivate *c = port_priv(self);
    g_info("[camera] tavro port channel on stop capture, id=%d", tavro_channel_get_channel_id(TAVRO_CHANNEL(self)));
    if (c->encoder && camera_ops && camera_ops->encoder_enable_send)
        camera_ops->encoder_enable_send(c->encoder, FALSE);
    c->capture_start = G_MAXINT64;
}

void tavro_port_channel_create_encoder(TavroPortChannel *self, int codec_type, const char *device, const char *format,
                                       int width, int height)
{
    if (!device || !format || !TAVRO_IS_PORT_CHANNEL(self)) {
        g_warning("[USB] create encoder failed! self=%p, device=%s, format=%s", self, device ? device : "",
                  format ? format : "");
        return;
    }
    TavroPortChannelPrivate *c = port_priv(self);
    if (c->encoder) {
        tavro_port_channel_destroy_encoder(self);
        g_info("[USB][VIDEO] destory video encoder due to double create encoder!");
    }
    g_free(c->device);
    g_free(c->format);
    c->device = g_strdup(device);
    c->format = g_strdup(format);
    c->codec_type = codec_type;
    c->encoder = new_encoder(self);
    c->encoder_created = 1;
    tavro_port_channel_on_start_capture(self);
    if (c->encoder && camera_ops->encoder_set_torch_mode)
        camera_ops->encoder_set_torch_mode(c->encoder, c->torch_mode);
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(self));
    int level = camera_ops && camera_ops->h264_bitrate_level ? camera_ops->h264_bitrate_level(session) : 2;
    g_info("[camera] get h264 bitrate level %d, current speed max = %d", level, c->speed_limit);
    g_return_if_fail(c->encoder != NULL);
    if (camera_ops->control_new)
        c->capture_control = camera_ops->control_new(c->encoder, codec_type, width, height, level);
    if (c->capture_control && c->speed_limit > 0 && camera_ops->control_set_bitrate_max)
        camera_ops->control_set_bitrate_max(c->capture_control, c->speed_limit);
}

void tavro_port_channel_destroy_encoder(TavroPortChannel *self)
{
    if (!TAVRO_IS_PORT_CHANNEL(self))
        return;
    TavroPortChannelPrivate *c = port_priv(self);
    tavro_port_channel_on_stop_capture(self);
    c->encoder_created = 0;
    destroy_encoder_object(c);
    free_control(c);
    g_clear_pointer(&c->device, g_free);
    g_clear_pointer(&c->format, g_free);
    g_atomic_int_set(&c->video_data_flag, 0);
    g_info("[camera]video encoder destory, data flag is set 0!");
}

void tavro_port_channel_restart_encoder(TavroPortChannel *self)
{
    if (!TAVRO_IS_PORT_CHANNEL(self))
        return;
    TavroPortChannelPrivate *c = port_priv(self);
    g_info("[camera] [open-close] restart video encoder");
    c->encoder = new_encoder(self);
    c->encoder_created = 1;
    tavro_port_channel_on_start_capture(self);
}

void tavro_port_channel_pause_encoder(TavroPortChannel *self)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(self));
    TavroPortChannelPrivate *c = port_priv(self);
    if (!c->encoder)
        return;
    if (camera_ops && camera_ops->encoder_cancel_create_timer)
        camera_ops->encoder_cancel_create_timer(c->encoder);
    destroy_encoder_object(c);
    g_info("[camera] [open-close] pause video encoder");
}

int tavro_port_channel_encoder_is_created(TavroPortChannel *self)
{
    if (!TAVRO_IS_PORT_CHANNEL(self))
        return -1;
    return port_priv(self)->encoder_created;
}

int tavro_port_channel_encoder_is_running(TavroPortChannel *self)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(self), 0);
    TavroPortChannelPrivate *c = port_priv(self);
    if (!c->encoder)
        return 0;
    gint64 now = now_ms();
    if (c->last_running_check != 0 && now - c->last_running_check < 60001)
        return 2;
    c->last_running_check = now;
    return 1;
}

void tavro_port_channel_update_torch_mode(TavroPortChannel *self, int mode)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(self));
    TavroPortChannelPrivate *c = port_priv(self);
    c->torch_mode = mode;
    if (c->encoder && camera_ops && camera_ops->encoder_set_torch_mode)
        camera_ops->encoder_set_torch_mode(c->encoder, mode);
}

void tavro_port_channel_set_width_heigt(TavroPortChannel *self, int width, int height)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(self));
    port_priv(self)->width = width;
    port_priv(self)->height = height;
}

int tavro_port_channel_get_width(TavroPortChannel *self)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(self), 0);
    return port_priv(self)->width;
}

int tavro_port_channel_get_height(TavroPortChannel *self)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(self), 0);
    return port_priv(self)->height;
}

void tavro_port_set_pipeline_stopped_val(TavroPortChannel *port, int value)
{
    g_return_if_fail(TAVRO_IS_PORT_CHANNEL(port));
    g_info("[camera] set pipeline stopped to %d", value);
    g_atomic_int_set(&port_priv(port)->pipeline_stopped, value);
}

int tavro_port_get_pipeline_stopped_val(TavroPortChannel *port)
{
    g_return_val_if_fail(TAVRO_IS_PORT_CHANNEL(port), 0);
    return g_atomic_int_get(&port_priv(port)->pipeline_stopped);
}

int tavro_port_get_video_code_type(const char *code_type)
{
    g_return_val_if_fail(code_type != NULL, TAVRO_PORT_CODEC_H264);
    if (g_str_equal(code_type, "h264"))
        return TAVRO_PORT_CODEC_H264;
    if (g_str_equal(code_type, "mjpeg"))
        return TAVRO_PORT_CODEC_MJPEG;
    g_info("[camera] use default type h264");
    return TAVRO_PORT_CODEC_H264;
}

/* ---- object ------------------------------------------------------------ */

static void tavro_port_channel_reset(TavroChannel *channel)
{
    TavroPortChannel *port = TAVRO_PORT_CHANNEL(channel);
    TavroPortChannelPrivate *c = port_priv(port);
    g_mutex_lock(&c->port_lock);
    char *name = g_steal_pointer(&c->name);
    c->opened = FALSE;
    g_mutex_unlock(&c->port_lock);
    if (name == NULL) {
        g_warning("%s: %s: assertion '%s' failed", tavro_channel_get_name(channel), "tavro_port_channel_reset",
                  "c->name != NULL");
    } else {
        if (c->encoder && camera_ops) {
            if (camera_ops->encoder_detach_channel)
                camera_ops->encoder_detach_channel(c->encoder);
            if (camera_ops->encoder_enable_send)
                camera_ops->encoder_enable_send(c->encoder, FALSE);
        }
        g_free(name);
        g_clear_pointer(&c->device, g_free);
        g_clear_pointer(&c->format, g_free);
        destroy_encoder_object(c);
        c->codec_type = -1;
        c->vid = -1;
        c->pid = -1;
        free_control(c);
    }
    TavroChannelClass *parent = TAVRO_CHANNEL_CLASS(tavro_port_channel_parent_class);
    if (parent->channel_reset)
        parent->channel_reset(channel);
}

static void tavro_port_channel_up(TavroChannel *)
{
}

static void tavro_port_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroPortChannelPrivate *c = port_priv(TAVRO_PORT_CHANNEL(object));
    switch (id) {
    case PROP_PORT_VID:
        c->vid = g_value_get_int(value);
        break;
    case PROP_PORT_PID:
        c->pid = g_value_get_int(value);
        break;
    case PROP_PORT_DEVICE:
        g_free(c->device);
        c->device = g_value_dup_string(value);
        break;
    case PROP_PORT_FORMAT:
        g_free(c->format);
        c->format = g_value_dup_string(value);
        break;
    case PROP_PORT_ENCODER:
        c->encoder = g_value_get_pointer(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_port_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroPortChannel *port = TAVRO_PORT_CHANNEL(object);
    TavroPortChannelPrivate *c = port_priv(port);
    switch (id) {
    case PROP_PORT_NAME:
        g_value_take_string(value, tavro_port_channel_dup_name(port));
        break;
    case PROP_PORT_OPENED:
        g_value_set_boolean(value, tavro_port_channel_is_opened(port));
        break;
    case PROP_PORT_VID:
        g_value_set_int(value, c->vid);
        break;
    case PROP_PORT_PID:
        g_value_set_int(value, c->pid);
        break;
    case PROP_PORT_DEVICE:
        g_value_set_string(value, c->device);
        break;
    case PROP_PORT_FORMAT:
        g_value_set_string(value, c->format);
        break;
    case PROP_PORT_ENCODER:
        g_value_set_pointer(value, c->encoder);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_port_channel_dispose(GObject *object)
{
    TavroPortChannelPrivate *c = port_priv(TAVRO_PORT_CHANNEL(object));
    destroy_encoder_object(c);
    free_control(c);
    G_OBJECT_CLASS(tavro_port_channel_parent_class)->dispose(object);
}

static void tavro_port_channel_finalize(GObject *object)
{
    TavroPortChannelPrivate *c = port_priv(TAVRO_PORT_CHANNEL(object));
    g_free(c->name);
    g_free(c->device);
    g_free(c->format);
    g_mutex_clear(&c->port_lock);
    G_OBJECT_CLASS(tavro_port_channel_parent_class)->finalize(object);
}

static void tavro_port_channel_init(TavroPortChannel *self)
{
    TavroPortChannelPrivate *c = port_priv(self);
    g_mutex_init(&c->port_lock);
    c->codec_type = -1;
    c->capture_start = G_MAXINT64;
    c->pipeline_stopped = 1;
}

static void tavro_port_channel_class_init(TavroPortChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    object_class->set_property = tavro_port_channel_set_property;
    object_class->get_property = tavro_port_channel_get_property;
    object_class->dispose = tavro_port_channel_dispose;
    object_class->finalize = tavro_port_channel_finalize;
    channel_class->channel_up = tavro_port_channel_up;
    channel_class->channel_reset = tavro_port_channel_reset;

    auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    props[PROP_PORT_NAME] = g_param_spec_string("port-name", "Port name", "Port name", NULL, ro);
    props[PROP_PORT_OPENED] = g_param_spec_boolean("port-opened", "Port opened", "Port opened", FALSE, ro);
    props[PROP_PORT_VID] = g_param_spec_int("port-vid", "Port vid", "Camera vendor id", 0, 65535, 0, rw);
    props[PROP_PORT_PID] = g_param_spec_int("port-pid", "Port pid", "Camera product id", 0, 65535, 0, rw);
    props[PROP_PORT_DEVICE] = g_param_spec_string("port-device", "Port device", "Camera source", NULL, rw);
    props[PROP_PORT_FORMAT] = g_param_spec_string("port-format", "Port format", "Capture caps", NULL, rw);
    props[PROP_PORT_ENCODER] = g_param_spec_pointer("port-encoder", "Port encoder", "Camera encoder", rw);
    g_object_class_install_properties(object_class, PROP_LAST, props);

    signals[SIGNAL_PORT_DATA] = g_signal_new("port-data", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, NULL, NULL,
                                             NULL, G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_INT);
    signals[SIGNAL_PORT_EVENT] =
        g_signal_new("port-event", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                     G_STRUCT_OFFSET(TavroPortChannelClass, port_event), NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);

    tavro_port_channel_class_register(channel_class, NULL, NULL);
}
