/* Display channel object: private state, capabilities, start-up exchange,
 * client messages, monitors configuration and mark. */
#include "tavro-display-channel-priv.h"

#include <stdlib.h>
#include <string.h>

#include "tavro-log.h"
#include "tavro-media-channel-params.h"
#include "tavro-platform.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-settings.h"
#include "tavro-stat.h"

// Sets up the display channel object, tells the server what the client can decode and how it wants
// pictures sent, and keeps the monitor list and the mark. Construction makes the video player
// before the capability list, which depends on the codecs the player reports. Once the channel is
// up, the start-up hook sends the init message and then the encoder settings that the server's
// capabilities allow. Server messages reach their handlers through a table indexed by message
// type. Decoded video samples arrive as a player signal and are passed on as a channel task.
#define STATUS_LOG(...) tavro_compression_log_status(G_LOG_LEVEL_INFO, TAVRO_STRLOC, G_STRFUNC, __VA_ARGS__)

G_DEFINE_TYPE_WITH_PRIVATE(TavroDisplayChannel, tavro_display_channel, TAVRO_TYPE_CHANNEL)

guint tavro_display_channel_signals[TAVRO_DISPLAY_SIGNAL_LAST];

// PROP_0 uses up id 0, which GObject does not accept for an installed property.
enum { PROP_0, PROP_WIDTH, PROP_HEIGHT, PROP_MONITORS, PROP_MONITORS_MAX };

namespace {

// Ties together the three ways a codec is known here: the type sent in a codec request, the
// capability number announced when the player supports it, and the name compared with the
// preferred-video-compression parameter.
struct CodecDesc {
    int type;
    int cap;
    const char *name;
};

// Rows must stay in codec type order without gaps, starting at type 1, because the codec request
// looks up its log name with kCodecs[codec_type - 1]. Type 3, for example, reads the third row,
// "h264". A row put in the wrong place would log the wrong name.
const CodecDesc kCodecs[] = {
    {TAVRO_VIDEO_CODEC_TYPE_MJPEG, 9, "mjpeg"}, {TAVRO_VIDEO_CODEC_TYPE_VP8, 10, "vp8"},
    {TAVRO_VIDEO_CODEC_TYPE_H264, 11, "h264"},  {TAVRO_VIDEO_CODEC_TYPE_VP9, 13, "vp9"},
    {TAVRO_VIDEO_CODEC_TYPE_H265, 16, "h265"},
};

/* Terminal models that decode 4:4:4 poorly (substring of the device model). */
const char *const kNo444Models[] = {"TAVRO-T1", "TAVRO-T2", "TAVRO-T3", "TAVRO-T5", "TAVRO-T6"};

// Limits the stored maximum and, through it, the length of the monitors array, whatever the guest
// sends. It is also the top of the monitors-max property range, so the two have to change
// together.
constexpr guint32 kMaxMonitors = 256;

TavroDisplayChannelPrivate *priv_of(TavroChannel *channel)
{
    return TAVRO_DISPLAY_CHANNEL(channel)->priv;
}

// Has to be a macro: the return must leave the calling function, and G_STRFUNC must name that
// function in the warning. The optional second argument is the value to return, such as FALSE in a
// gboolean function; left out, the macro expands to a plain return for void functions.
#define DISPLAY_GUARD(channel, ...)                                                                               \
    do {                                                                                                          \
        if ((channel) == NULL || !TAVRO_IS_DISPLAY_CHANNEL(channel)) {                                            \
            g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "TAVRO_IS_DISPLAY_CHANNEL(channel)");                \
            return __VA_ARGS__;                                                                                   \
        }                                                                                                         \
    } while (0)

// Gives 0 when the session or its parameters are missing, so callers cannot tell that from a
// stored 0. g_object_get writes through the pointer by the property's own type, so the name must
// belong to a property that fits a guint. params_int follows the same rule for signed values.
guint params_uint(TavroChannel *channel, const char *name)
{
    guint v = 0;
    if (auto *p = tavro_display_channel_params(channel))
        g_object_get(p, name, &v, NULL);
    return v;
}

gint params_int(TavroChannel *channel, const char *name)
{
    gint v = 0;
    if (auto *p = tavro_display_channel_params(channel))
        g_object_get(p, name, &v, NULL);
    return v;
}

/* A decimal setting of the connect step ("bbenc-params-group"...); false
 * when it was never given. */
bool setting_decimal(const char *name, long *value)
{
    const char *text = tavro_setting_get(name);
    // The output is left untouched on this path, so whatever the caller put there serves as the
    // default. Any non-empty text counts as given, even if it is no number: strtol turns "abc"
    // into 0 and the function still returns true.
    if (text == NULL || *text == '\0')
        return false;
    *value = strtol(text, NULL, 10);
    return true;
}

// Mode 1 turns support on and mode 2 turns it off, whatever the device is. Mode 0, also used when
// the setting is absent, decides by device: the model must not be in kNo444Models, there must be
// more than 3 CPUs, and arch must be 1. So an unlisted model with 4 CPUs of arch 1 passes, and the
// same model with 3 does not.
bool high444_supported(TavroChannel *channel)
{
    TavroCpuInfo cpu = {0, 1};
    tavro_platform_get_cpu_info(&cpu);
    long mode = 0;
    setting_decimal("video-yuv444-mode", &mode);
    bool supported;
    if (mode == 1) {
        supported = true;
    } else if (mode == 2) {
        supported = false;
    } else if (mode == 0) {
        bool excluded = false;
        for (const char *model : kNo444Models)
            excluded = excluded || tavro_session_device_model_contains(tavro_channel_get_session(channel), model);
        supported = !excluded && cpu.cpu_count > 3 && cpu.arch == 1;
    } else {
        g_warning("[DISPLAY] invaild yuv444 mode");
        supported = false;
    }
    // Checked after the mode, so this setting overrules even a forced mode 1. Its mere presence
    // counts; the text is not looked at.
    if (supported && tavro_setting_get("USE_HW_STREAM_MODE") != NULL)
        supported = false;
    // Both format texts take the same arguments in the same order, which is what lets one call
    // serve either result.
    g_message(supported ? "%s: [DISPLAY] client support h264 high444,core:%d arch:%d"
                        : "%s: [DISPLAY] client not support h264 high444,core:%d arch:%d",
              tavro_channel_get_name(channel), cpu.cpu_count, cpu.arch);
    return supported;
}

// Reads the player and enable_adaptive_streaming, so both must be in place before the first call,
// which constructed makes. It is also installed as the class's reset hook, so it has to give a
// full list again whenever it is called.
void tavro_display_channel_reset_capabilities(TavroChannel *channel)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    GArray *caps = tavro_channel_get_caps(channel);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_SIZED_STREAM);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_MONITORS_CONFIG);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_COMPOSITE);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_A8_SURFACE);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_STREAM_MODE);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_STREAM_ADJUST_FPS);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_GLZ_DEVELOP);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_GLZ_DEVELOP_V2);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_VAAPI_CODEC);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_DRESKOL_CUSTOMIZE);
    guint data_type = params_uint(channel, "video-data-type");
    TavroSession *session = tavro_channel_get_session(channel);
    // The 4:4:4 profile needs all of these tests to pass. high444_supported comes last because it
    // queries the CPU and logs a verdict, and short-circuiting skips both when an earlier test has
    // already ruled the profile out.
    if (data_type != 4 && data_type != 5 && !tavro_session_os_is_android(session) && high444_supported(channel))
        TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_CODEC_H264_PROFILE_HIGH444);
    if (c->enable_adaptive_streaming)
        TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_STREAM_REPORT);
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_MULTI_CODEC);
    auto *params = tavro_display_channel_params(channel);
    if (params && tavro_media_channel_params_qolz_enabled(params)) {
        TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_CODEC_THUMBNAIL);
        STATUS_LOG("send qolz_decode_cap");
    }
    TAVRO_CAPS_SET(caps, TAVRO_DISPLAY_CAP_CODEC_BBENC);
    for (const CodecDesc &codec : kCodecs) {
        // Without a player no codec from the table is announced, and neither is one the player
        // cannot decode, so the server is not told of a format that would fail here.
        if (c->player && tavro_video_player_support_codec(c->player, codec.type))
            tavro_caps_set(caps, codec.cap, "codec_des[i].cap");
        else
            g_debug("GStreamer does not support the %s codec", codec.name);
    }
}

// Runs the start-up exchange: an optional codec request, the init message, one family of encoder
// settings, the display setting and an optional compression request. What goes out depends on the
// capabilities the server announced, so those must be known by the time this runs.
void tavro_display_channel_up(TavroChannel *channel)
{
    auto *params = tavro_display_channel_params(channel);
    char *preferred = NULL;
    gint cache_size = 0, window_size = 0, compression = 0;
    // g_object_get returns the string as a new copy, hence the g_free below. With no parameters
    // the values stay NULL and 0, so neither a codec nor a compression request is made.
    if (params)
        g_object_get(params, "preferred-video-compression", &preferred, "cache-size", &cache_size, "glz-window-size",
                     &window_size, "preferred-compression", &compression, NULL);
    if (preferred) {
        const CodecDesc *match = NULL;
        for (const CodecDesc &codec : kCodecs)
            if (strcmp(codec.name, preferred) == 0)
                match = &codec;
        // The name must match exactly, including case: "h264" is found, while "H264" is only
        // logged and no codec request is sent.
        if (match)
            tavro_display_channel_change_preferred_video_codec_type(channel, match->type);
        else
            g_message("%s: [DISPLAY] invalid preferred-video-compression : %s", tavro_channel_get_name(channel),
                      preferred);
        g_free(preferred);
    }
    // A server without this capability gets a fixed window of 41943040 bytes in place of the
    // configured one.
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_GLZ_DEVELOP))
        window_size = 41943040;
    g_debug("[DISPLAY] cache_size[%d] glz_window_size[%d](bytes)", cache_size, window_size);

    // Both sizes are held in bytes and sent as a quarter of that, so the fixed window of 41943040
    // goes out as 10485760. The division drops any remainder.
    TavroMsgcDisplayInit init = {1, cache_size / 4, 1, window_size / 4};
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_INIT,
                               &TavroMessageMarshallers::msgc_display_init, &init);

    // The two families exclude each other and bbenc wins: a server that announces both
    // capabilities gets the bbenc parameters and no qolz messages.
    if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_BBENC)) {
        tavro_display_channel_bbenc_params_setting(channel);
    } else if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_THUMBNAIL)) {
        tavro_display_channel_qolz_cache_info_setting(channel);
        tavro_display_channel_qolz_enc_params_setting(channel);
    } else {
        STATUS_LOG("server not support, no need qolz_cache_frames");
    }
    if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_DISPLAY_SETTING))
        tavro_display_channel_preferred_display_setting(channel);
    // Nothing above changed the list; the notification prompts listeners to read the property now
    // that the channel is up.
    g_object_notify(G_OBJECT(channel), "monitors");
    // 0 stands for no preference and keeps the server's own choice in place.
    if (compression != 0)
        tavro_display_channel_change_preferred_compression(channel, compression);
}

void display_handle_mark(TavroChannel *channel, TavroMsgIn *)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    // A mark applies to the primary surface, so one that arrives without a primary is dropped with
    // a logged warning. The flag reaches the front end through tavro_display_channel_get_primary.
    g_return_if_fail(c->primary != NULL);
    c->marked = TRUE;
}

void display_handle_monitors_config(TavroChannel *channel, TavroMsgIn *in)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    auto *config = static_cast<TavroMsgDisplayMonitorsConfig *>(tavro_msg_in_parsed(in));
    g_return_if_fail(config != NULL);
    const char *name = tavro_channel_get_name(channel);
    // An empty configuration is ignored as a whole: the previous monitors and maximum stay, and
    // listeners hear nothing.
    if (config->count == 0) {
        g_debug("%s: %s received empty monitor config", name, G_STRFUNC);
        return;
    }
    g_message("%s: received new monitors config from guest: n: %d/%d", name, config->count, config->max_allowed);
    c->monitors_max = config->max_allowed;
    // The maximum must be settled before the count is checked against it. A max_allowed of 0
    // becomes 1 and one of 300 becomes 256; with 300 allowed and 280 heads sent, the first 256
    // heads are kept.
    if (c->monitors_max == 0 || c->monitors_max > kMaxMonitors) {
        g_message("%s: [DISPLAY] %s MonitorConfig max_allowed is not within permitted range, clamping", name,
                  G_STRFUNC);
        c->monitors_max = CLAMP(c->monitors_max, 1u, kMaxMonitors);
    }
    guint count = config->count;
    if (count > c->monitors_max) {
        g_message("%s: [DISPLAY] %s MonitorConfig count is not within permitted range, clamping", name, G_STRFUNC);
        count = c->monitors_max;
    }
    // The array is resized in place and its entries overwritten, so a shorter configuration drops
    // the old tail. Count never exceeds the number of heads in the message, which keeps the reads
    // below inside it.
    g_array_set_size(c->monitors, count);
    for (guint i = 0; i < count; i++) {
        const TavroHead &head = config->heads[i];
        auto &mc = g_array_index(c->monitors, TavroDisplayMonitorConfig, i);
        g_message("%s: monitor id: %u, surface id: %u, +%u+%u-%ux%u", name, head.monitor_id, head.surface_id, head.x,
                  head.y, head.width, head.height);
        mc = {head.monitor_id, head.surface_id, head.x, head.y, head.width, head.height};
    }
    // Sent once after the loop, so listeners see the complete new list and not a half-filled one.
    g_object_notify(G_OBJECT(channel), "monitors");
}

// Registered for the stream report activation, so that message has a handler and is accepted
// without any effect.
void display_handle_nothing(TavroChannel *, TavroMsgIn *) {}

// Stops the draw timer before the worker ends, so that draw_timer_func is not left running on a
// channel that is shutting down. Clearing the pointer makes a second call harmless.
void tavro_display_pre_worker_stop(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    g_message("%s: %s", tavro_channel_get_name(channel), G_STRFUNC);
    if (c->draw_timer) {
        g_message("%s: %s remove timer %p", tavro_channel_get_name(channel), G_STRFUNC, c->draw_timer);
        tavro_timer_stop(c->draw_timer);
        c->draw_timer = NULL;
    }
}

// Second half of the new-sample path. The count is changed here and not in the signal handler
// because the statistics belong to the worker; the front end then learns through the stream-data
// signal, which carries no arguments, that there is a frame to fetch.
void on_player_new_sample_task(gpointer data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    c->stream_stats->frames_decoded++;
    if (auto *stat = tavro_display_channel_stat(channel))
        tavro_stat_record_stream_decode(stat);
    g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_STREAM_DATA], 0);
}

// Runs wherever the player emits its signal, so it touches no channel state and just wraps the
// channel in a task for on_player_new_sample_task.
void on_player_new_sample(TavroVideoPlayer *, gpointer data)
{
    auto *task = g_new0(TavroChannelTask, 1);
    task->func = on_player_new_sample_task;
    task->data = data;
    task->at_head = 1;
    tavro_channel_exec_task(TAVRO_CHANNEL(data), task);
}

} // namespace

// First link of the lookups that the stat and feature data helpers build on. A missing session
// gives NULL, which they pass on, so callers have to test the result.
TavroMediaChannelParams *tavro_display_channel_params(TavroChannel *channel)
{
    TavroSession *session = tavro_channel_get_session(channel);
    return session ? tavro_session_get_media_channel_params(session) : NULL;
}

TavroStat *tavro_display_channel_stat(TavroChannel *channel)
{
    auto *params = tavro_display_channel_params(channel);
    return params ? static_cast<TavroStat *>(tavro_media_channel_params_get_stat(params)) : NULL;
}

TavroFeatureData *tavro_display_channel_feature_data(TavroChannel *channel)
{
    auto *params = tavro_display_channel_params(channel);
    return params ? static_cast<TavroFeatureData *>(tavro_media_channel_params_get_feature_data(params)) : NULL;
}

void tavro_display_channel_send_now(TavroMsgOut *out)
{
    // Read before sending, so that nothing touches the message once it has been handed over.
    TavroChannel *channel = out->channel;
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
    tavro_channel_safe_flush(channel);
}

void tavro_display_channel_send_simple(TavroChannel *channel, int type)
{
    tavro_display_channel_send_now(tavro_msg_out_new(channel, type));
}

// Prepares what needs no session. The player, statistics, monitors array and timer wait for
// constructed, when the session property can be read; until then they are NULL, as GObject
// zero-fills private data.
static void tavro_display_channel_init(TavroDisplayChannel *self)
{
    self->priv = static_cast<TavroDisplayChannelPrivate *>(tavro_display_channel_get_instance_private(self));
    TavroDisplayChannelPrivate *c = self->priv;
    // The NULL hash and equality functions make the table compare keys as plain pointers, which
    // suits ids stored with GUINT_TO_POINTER. Removing an entry runs destroy_canvas on its
    // surface, so the table owns the surfaces.
    c->surfaces = g_hash_table_new_full(NULL, NULL, NULL, destroy_canvas);
    c->streams = g_hash_table_new(NULL, NULL);
    c->monitors_max = 1;
    c->enable_adaptive_streaming = TRUE;
    if (g_getenv("TAVRO_DISABLE_ADAPTIVE_STREAMING")) {
        g_debug("adaptive video disabled");
        c->enable_adaptive_streaming = FALSE;
    }
    g_mutex_init(&c->decoded_lock);
    // The queue is embedded in the private struct and not allocated, so it needs g_queue_init and
    // is never passed to g_queue_free.
    g_queue_init(&c->decoded);
}

static void tavro_display_channel_constructed(GObject *object)
{
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    TavroSession *s = tavro_channel_get_session(channel);
    // The parent is still chained up here, as GObject requires of constructed. The object then
    // lives on without player, statistics, monitors or timer, which is why finalize tests or
    // clears those pointers NULL-safely.
    if (s == NULL) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "s != NULL");
        G_OBJECT_CLASS(tavro_display_channel_parent_class)->constructed(object);
        return;
    }
    auto *params = tavro_session_get_media_channel_params(s);
    c->player = tavro_video_player_new(static_cast<int>(params_uint(channel, "video-data-type")),
                                       tavro_session_os_is_android(s));
    if (params)
        tavro_video_player_set_win_handle(c->player, tavro_media_channel_params_get_window_handle(params));
    // Must exist before the signal is connected, because the task that follows a sample increments
    // frames_decoded through this pointer.
    c->stream_stats = g_new0(TavroStreamStats, 1);
    tavro_display_stream_stats_reset(c->stream_stats);
    g_signal_connect(c->player, "new-sample", G_CALLBACK(on_player_new_sample), channel);
    tavro_display_channel_reset_capabilities(channel);
    c->monitors = g_array_new(FALSE, TRUE, sizeof(TavroDisplayMonitorConfig));
    G_OBJECT_CLASS(tavro_display_channel_parent_class)->constructed(object);
    // Created last, after the parent's constructed, so the callback cannot meet a channel that is
    // still being built. It is attached to the session's main loop and stopped again in
    // tavro_display_pre_worker_stop.
    c->draw_timer = tavro_timer_new(tavro_session_get_mainloop(s), channel, 500, 500, draw_timer_func, channel, NULL);
    tavro_timer_start(c->draw_timer);
}

static void tavro_display_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroDisplayChannelPrivate *c = TAVRO_DISPLAY_CHANNEL(object)->priv;
    switch (id) {
    // Reads as 0 while there is no primary surface, and so does the height.
    case PROP_WIDTH: g_value_set_uint(value, c->primary ? c->primary->width : 0); break;
    case PROP_HEIGHT: g_value_set_uint(value, c->primary ? c->primary->height : 0); break;
    // For G_TYPE_ARRAY the boxed copy is a further reference to the same array, not a snapshot. A
    // reader has to unref it, and sees the entries change when a later configuration is handled.
    case PROP_MONITORS: g_value_set_boxed(value, c->monitors); break;
    case PROP_MONITORS_MAX: g_value_set_uint(value, c->monitors_max); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_display_channel_dispose(GObject *object)
{
    G_OBJECT_CLASS(tavro_display_channel_parent_class)->dispose(object);
}

static void tavro_display_channel_finalize(GObject *object)
{
    TavroDisplayChannelPrivate *c = TAVRO_DISPLAY_CHANNEL(object)->priv;
    g_clear_pointer(&c->monitors, g_array_unref);
    // Cleared before the signal, so a handler that reads width or height gets 0 and does not reach
    // a surface about to be destroyed.
    c->primary = NULL;
    g_signal_emit(object, tavro_display_channel_signals[TAVRO_DISPLAY_PRIMARY_DESTROY], 0);
    // Goes before the queue is drained: dropping the table destroys the surfaces, and a decode
    // thread is joined before its surface is freed, so no decode thread can add a record after the
    // loop below has emptied the queue.
    g_clear_pointer(&c->surfaces, g_hash_table_unref);
    // The player and the statistics are created together in constructed, so testing the player
    // covers both.
    if (c->player) {
        tavro_display_stream_stats_reset(c->stream_stats);
        tavro_video_player_stop(c->player);
    }
    g_mutex_lock(&c->decoded_lock);
    while (auto *record = static_cast<TavroDrawCopyRecord *>(g_queue_pop_head(&c->decoded)))
        tavro_display_draw_copy_record_release(record);
    g_mutex_unlock(&c->decoded_lock);
    g_mutex_clear(&c->decoded_lock);
    // Someone else may still hold a reference to the player. Disconnecting first ensures that such
    // a survivor does not call back into the freed channel.
    if (c->player)
        g_signal_handlers_disconnect_by_data(c->player, object);
    g_clear_object(&c->player);
    g_clear_pointer(&c->stream_stats, g_free);
    g_clear_pointer(&c->streams, g_hash_table_unref);
    G_OBJECT_CLASS(tavro_display_channel_parent_class)->finalize(object);
}

static void tavro_display_channel_class_init(TavroDisplayChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    object_class->constructed = tavro_display_channel_constructed;
    object_class->get_property = tavro_display_channel_get_property;
    object_class->dispose = tavro_display_channel_dispose;
    object_class->finalize = tavro_display_channel_finalize;
    channel_class->channel_up = tavro_display_channel_up;
    channel_class->channel_reset = clear_surfaces;
    // The hooks belong to the process and not to one channel. Class initialisation runs once,
    // before the first instance, so they are in place before any surface decodes.
    tavro_feature_data_set_decode_hooks(bbenc_decode_stats_hooks());
    channel_class->channel_reset_capabilities = tavro_display_channel_reset_capabilities;
    channel_class->pre_worker_stop = tavro_display_pre_worker_stop;

    // The properties are readable only, which is why the class installs no set_property. The
    // static flag lets GObject keep the literal texts without copying them.
    const GParamFlags ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_WIDTH,
                                    g_param_spec_uint("width", "Display width", "The primary surface width", 0,
                                                      G_MAXUINT, 0, ro));
    g_object_class_install_property(object_class, PROP_HEIGHT,
                                    g_param_spec_uint("height", "Display height", "The primary surface height", 0,
                                                      G_MAXUINT, 0, ro));
    g_object_class_install_property(object_class, PROP_MONITORS,
                                    g_param_spec_boxed("monitors", "Display monitors", "The monitors configuration",
                                                       G_TYPE_ARRAY, ro));
    g_object_class_install_property(object_class, PROP_MONITORS_MAX,
                                    g_param_spec_uint("monitors-max", "Max display monitors",
                                                      "The current maximum number of monitors", 1, kMaxMonitors, 1,
                                                      ro));

    GType type = G_TYPE_FROM_CLASS(klass);
    auto *s = tavro_display_channel_signals;
    // Emission is variadic, so every g_signal_emit must pass exactly the number and types of
    // arguments declared here. G_TYPE_POINTER arguments are neither copied nor referenced by
    // GObject; a handler that keeps one must arrange its lifetime itself.
    s[TAVRO_DISPLAY_PRIMARY_CREATE] =
        g_signal_new("display-primary-create", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 6,
                     G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_POINTER);
    s[TAVRO_DISPLAY_PRIMARY_DESTROY] =
        g_signal_new("display-primary-destroy", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    s[TAVRO_DISPLAY_INVALIDATE] = g_signal_new("display-invalidate", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                               G_TYPE_NONE, 4, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT);
    s[TAVRO_DISPLAY_STREAM_MODE] = g_signal_new("stream-mode", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                                                G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    s[TAVRO_DISPLAY_STUCK] =
        g_signal_new("display-stuck", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_POINTER);
    s[TAVRO_DISPLAY_STREAM_DATA] =
        g_signal_new("display-stream-data", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    s[TAVRO_DISPLAY_STREAM_CREATE] =
        g_signal_new("stream-create", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_POINTER);
    s[TAVRO_DISPLAY_STREAM_DESTROY] =
        g_signal_new("stream-destroy", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);
    s[TAVRO_DISPLAY_STREAM_DATA_TRANSFER] = g_signal_new("stream-data-transfer", type, G_SIGNAL_RUN_LAST, 0, NULL,
                                                         NULL, NULL, G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_INT);

    // Indexed by message type, so the size must stay above the largest type used below. Types
    // without a line keep a NULL handler. Plain and sized stream data share one handler, which
    // therefore has to tell the two layouts apart.
    TavroMsgHandler handlers[320] = {};
    handlers[TAVRO_MSG_DISPLAY_MARK] = display_handle_mark;
    handlers[TAVRO_MSG_DISPLAY_STREAM_CREATE] = display_handle_stream_create;
    handlers[TAVRO_MSG_DISPLAY_STREAM_DATA] = display_handle_stream_frame;
    handlers[TAVRO_MSG_DISPLAY_STREAM_DESTROY] = display_handle_stream_destroy;
    handlers[TAVRO_MSG_DISPLAY_STREAM_DESTROY_ALL] = display_handle_stream_destroy_all;
    handlers[TAVRO_MSG_DISPLAY_DRAW_COPY] = display_handle_draw_copy;
    handlers[TAVRO_MSG_DISPLAY_SURFACE_CREATE] = display_handle_surface_create;
    handlers[TAVRO_MSG_DISPLAY_SURFACE_DESTROY] = display_handle_surface_destroy;
    handlers[TAVRO_MSG_DISPLAY_STREAM_DATA_SIZED] = display_handle_stream_frame;
    handlers[TAVRO_MSG_DISPLAY_MONITORS_CONFIG] = display_handle_monitors_config;
    handlers[TAVRO_MSG_DISPLAY_STREAM_ACTIVATE_REPORT] = display_handle_nothing;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));
}

/* ---- public operations ---- */

gboolean tavro_display_channel_get_primary(TavroChannel *channel, guint32 surface_id, TavroDisplayPrimary *primary)
{
    DISPLAY_GUARD(channel, FALSE);
    g_return_val_if_fail(primary != NULL, FALSE);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    // An unknown id returns FALSE quietly, since the surface may simply not exist yet, whereas a
    // known surface that is not the primary counts as a caller's mistake and is logged. In both
    // cases the caller's struct is left unfilled.
    auto *surface = static_cast<TavroDisplaySurface *>(
        c->surfaces ? g_hash_table_lookup(c->surfaces, GUINT_TO_POINTER(surface_id)) : NULL);
    if (surface == NULL)
        return FALSE;
    g_return_val_if_fail(surface->primary, FALSE);
    primary->format = static_cast<gint>(surface->format);
    primary->width = static_cast<gint>(surface->width);
    primary->height = static_cast<gint>(surface->height);
    primary->stride = static_cast<gint>(surface->stride);
    primary->shmid = -1;
    // This is the surface's own pixel pointer, not a copy, so it is good only while the surface
    // exists. The shmid of -1 above says that no shared memory segment backs it.
    primary->data = surface->data;
    primary->marked = c->marked;
    g_debug("%s: get primary %p", tavro_channel_get_name(channel), primary->data);
    return TRUE;
}

void tavro_display_channel_preferred_display_setting(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_DISPLAY_SETTING))
        return;
    TavroDisplayChannelPrivate *c = priv_of(channel);
    guint gpu_type = params_uint(channel, "gpu-type");
    guint mode_setting = params_uint(channel, "display-mode-setting");
    guint mode = params_uint(channel, "display-mode");
    guint image_fps = params_uint(channel, "image-fps");
    guint image_type = params_uint(channel, "image-type");
    guint video_fps = params_uint(channel, "video-fps");
    guint video_quality = params_uint(channel, "video-quality");
    // The configured video rate becomes both the current stream rate and its ceiling, even when
    // the display mode is changed below.
    c->stream_fps = c->max_stream_fps = static_cast<gint32>(video_fps);
    // Mode 1 with gpu type 1 needs a server that announces the vGPU stream mode; for others mode 2
    // is sent instead. The local variable alone changes, so the stored parameter keeps the user's
    // choice.
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_VGPU_STREAM_MODE) && mode == 1 && gpu_type == 1) {
        g_warning("[tavro][displaychannel] don't set tavroserver stream mode in vgpu desktop!");
        mode = 2;
    }
    // Applies only while display-mode-setting is 0. Any other setting sends the configured image
    // rate even to a server without bbenc.
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_BBENC) && mode_setting == 0) {
        image_fps = 15;
        g_warning("[tavro][displaychannel] change image fps to 15 in default setting without bbenc cap!");
    }
    // Every field is a single byte on the wire, so the parameters have to lie between 0 and 255;
    // the casts keep just the low eight bits.
    TavroMsgcDisplayDisplaySetting body = {static_cast<uint8_t>(mode), static_cast<uint8_t>(image_fps),
                                           static_cast<uint8_t>(image_type), static_cast<uint8_t>(video_fps),
                                           static_cast<uint8_t>(video_quality)};
    g_message("%s: [compression status] [DISPLAY] Client message display setting send! display mode[%d] image "
              "fps[%d] image type[%d] video fps[%d] video quality[%d]",
              tavro_channel_get_name(channel), body.display_mode, body.image_fps, body.image_type, body.video_fps,
              body.video_quality);
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_DISPLAY_SETTING,
                               &TavroMessageMarshallers::msgc_display_display_setting, &body);
}

void tavro_display_channel_qolz_cache_info_setting(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_THUMBNAIL))
        return;
    TavroMsgcDisplayQolzCacheInfo body = {params_int(channel, "qolz-cache-frames")};
    STATUS_LOG("send qolz_cache_frames[%d]", body.cache_frames);
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_QOLZ_CACHE_INFO,
                               &TavroMessageMarshallers::msgc_display_qolz_cache_info, &body);
}

void tavro_display_channel_qolz_enc_params_setting(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_THUMBNAIL))
        return;
    TavroMsgcDisplayQolzEncParams body = {params_uint(channel, "subjpeg-quality"), 0, 0};
    STATUS_LOG("send subjpeg_quality[%d]", body.sub_jpeg_quality);
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_QOLZ_ENC_PARAMS,
                               &TavroMessageMarshallers::msgc_display_qolz_enc_params, &body);
}

void tavro_display_channel_bbenc_params_setting(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_BBENC))
        return;
    long group = 0;
    // A missing or empty setting and a text that strtol reads as 0 all end in group 0, but only
    // the first two log the failure.
    if (!setting_decimal("bbenc-params-group", &group)) {
        STATUS_LOG("get bbenc-params-group failed! using default group[%d]", 0);
        group = 0;
    } else {
        STATUS_LOG("get bbenc-params-group[%ld] successed!", group);
    }
    // The packed word holds four fields of four bits. From the lowest, 0x5091 means yuv type 1,
    // zlib level 9, frame turbo 0 and zstd level 5, which is how the log at the end takes it
    // apart.
    TavroMsgcDisplayBbencParams body = {0, 75, 100, 0x5091, 0, 0};
    // A group changes only the JPEG quality, from the initial 75 to 85, 95 or 100, and group 4
    // also switches on lossless. An unknown group keeps the initial values, so the message still
    // goes out.
    switch (group) {
    case 0: STATUS_LOG("set bbenc_params for public cloud default!"); break;
    case 1: body.jpeg_quality = 85; STATUS_LOG("set bbenc_params for private cloud default!"); break;
    case 2: body.jpeg_quality = 95; break;
    case 3: body.jpeg_quality = 100; break;
    case 4: body.lossless = 1; body.jpeg_quality = 100; break;
    default: STATUS_LOG("unrecognized bbenc_params_group id[%ld] using default setting!", group);
    }
    long turbo = 0;
    if (setting_decimal("bbenc-frame-turbo", &turbo)) {
        // Multiplying by 256 moves the turbo value into bits 8 to 11, which are 0 in the base
        // word. A turbo of 2 gives 0x5291, and the log reads 2 back. Only 0 to 15 fit in those
        // four bits.
        body.packed = 0x5091u + static_cast<uint32_t>(turbo) * 256u;
    } else {
        tavro_compression_log_status(G_LOG_LEVEL_WARNING, TAVRO_STRLOC, G_STRFUNC,
                                     "[compression status] get enc_frame_turbo failed! using default frame turbo[%d]",
                                     0);
    }
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_BBENC_PARAMS,
                               &TavroMessageMarshallers::msgc_display_bbenc_params, &body);
    g_message("%s: [compression status] [DISPLAY] Client message BBEncParams setting send! bblossless_enc[%u] "
              "bbjpeg_quality[%u] bbmax_calcu_num[%u] jpeg_yuv_type[%u] bbzlib_comp_level[%u] bbzstd_comp_level[%u] "
              "bbenc_frame_turbo[%u]",
              tavro_channel_get_name(channel), body.lossless, body.jpeg_quality, body.max_calc_num,
              body.packed & 0xF, (body.packed >> 4) & 0xF, (body.packed >> 12) & 0xF, (body.packed >> 8) & 0xF);
}

void tavro_display_channel_change_preferred_compression(TavroChannel *channel, gint compression)
{
    DISPLAY_GUARD(channel);
    // The check runs on the signed value before it is narrowed to a byte, so a negative or too
    // large number is rejected and not wrapped into a valid one.
    g_return_if_fail(compression > TAVRO_IMAGE_COMPRESSION_INVALID &&
                     compression < TAVRO_IMAGE_COMPRESSION_AUTO_BBENC + 1);
    const char *name = tavro_channel_get_name(channel);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_PREF_COMPRESSION)) {
        g_debug("%s: %s does not have capability to change the preferred compression", name, name);
        return;
    }
    g_message("%s: changing preferred compression to %d", name, compression);
    TavroMsgcDisplayPreferredCompression body = {static_cast<uint8_t>(compression)};
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_PREFERRED_COMPRESSION,
                               &TavroMessageMarshallers::msgc_display_preferred_compression, &body);
}

void tavro_display_channel_change_preferred_video_codec_type(TavroChannel *channel, gint codec_type)
{
    DISPLAY_GUARD(channel);
    g_return_if_fail(codec_type >= TAVRO_VIDEO_CODEC_TYPE_MJPEG && codec_type < TAVRO_VIDEO_CODEC_TYPE_ENUM_END);
    const char *name = tavro_channel_get_name(channel);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_PREF_VIDEO_CODEC_TYPE)) {
        g_message("%s: [DISPLAY]%s does not have capability to change the preferred video codec type", name, name);
        return;
    }
    // Types past H265 pass the range check above but have no row in kCodecs, so the name falls
    // back to "unknown" and the request is still sent.
    const char *codec = codec_type <= TAVRO_VIDEO_CODEC_TYPE_H265 ? kCodecs[codec_type - 1].name : "unknown";
    g_message("%s: [DISPLAY] changing preferred video codec type to %s", name, codec);
    // The message ends in a list of variable length that sizeof leaves out; the extra byte is room
    // for its single entry. num_of_codecs must match the entries filled in, so asking for more
    // codecs means a larger buffer too.
    uint8_t buffer[sizeof(TavroMsgcDisplayPreferredVideoCodecType) + 1];
    auto *body = reinterpret_cast<TavroMsgcDisplayPreferredVideoCodecType *>(buffer);
    body->num_of_codecs = 1;
    body->codecs[0] = static_cast<uint8_t>(codec_type);
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_PREFERRED_VIDEO_CODEC_TYPE,
                               &TavroMessageMarshallers::msgc_display_preferred_video_codec_type, body);
}

// The request has no body and is skipped with a log line when the server lacks the capability.
// Nothing is recorded locally, so a caller that needs to know whether the display is paused must
// keep track itself.
void tavro_display_channel_pause_display(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    const char *name = tavro_channel_get_name(channel);
    g_message("%s: [DISPLAY] %s", name, G_STRFUNC);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_PAUSE_RESUME)) {
        g_message("%s: [DISPLAY] %s: tavro server don't support display channel resume/pause display", name,
                  G_STRFUNC);
        return;
    }
    tavro_display_channel_send_simple(channel, TAVRO_MSGC_DISPLAY_PAUSE);
}

void tavro_display_channel_resume_display(TavroChannel *channel)
{
    DISPLAY_GUARD(channel);
    const char *name = tavro_channel_get_name(channel);
    g_message("%s: [DISPLAY] %s", name, G_STRFUNC);
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_PAUSE_RESUME)) {
        g_message("%s: [DISPLAY] %s tavro server don't support display channel resume/pause display", name,
                  G_STRFUNC);
        return;
    }
    tavro_display_channel_send_simple(channel, TAVRO_MSGC_DISPLAY_RESUME);
}

// Runs through tavro_channel_exec. It reads the handle from the private data at that moment, so
// after two quick calls to the setter both runs may pass on the newer handle. G_SOURCE_REMOVE
// makes each run a single one.
static gboolean give_window_handle(gpointer data)
{
    TavroDisplayChannelPrivate *c = priv_of(TAVRO_CHANNEL(data));
    tavro_video_player_set_win_handle(c->player, c->window_handle);
    return G_SOURCE_REMOVE;
}

void tavro_display_channel_set_window_handle(TavroChannel *channel, guint32 stream_id, gpointer handle)
{
    g_return_if_fail(channel != NULL);
    DISPLAY_GUARD(channel);
    g_message("%s: [DISPLAY] display set win handle %p, stream id %d", tavro_channel_get_name(channel), handle,
              stream_id);
    // Stored before the call is scheduled, because give_window_handle picks it up from here and
    // gets only the channel as its argument. The stream id is used for the log line alone.
    priv_of(channel)->window_handle = handle;
    tavro_channel_exec(channel, give_window_handle, channel);
}

void tavro_display_channel_get_stream_size(TavroChannel *channel, gint *width, gint *height)
{
    DISPLAY_GUARD(channel);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    // Either pointer may be NULL if the caller wants one value only. When the guard rejects the
    // channel, neither output is written, so callers should initialise them.
    if (width)
        *width = c->stream_width;
    if (height)
        *height = c->stream_height;
}

gboolean tavro_display_get_no_webgl_support(void)
{
    const char *text = tavro_setting_get("no-webgl-support");
    // Absent and empty settings both mean FALSE. The log call substitutes an empty text because
    // passing NULL for %s is undefined in C.
    if (text == NULL || *text == '\0') {
        g_warning("[compression status] invalid env_not_support_webgl flag to send [%s]", text ? text : "");
        return FALSE;
    }
    // Only the number 1 gives TRUE; "2" and "yes" both read as FALSE.
    gboolean on = strtol(text, NULL, 10) == 1;
    g_warning("[compression status] current env_not_support_webgl[%d]", on);
    return on;
}
