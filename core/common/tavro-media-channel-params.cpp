/* Media settings of one session. */
#include "tavro-media-channel-params.h"

#include "tavro-settings.h"
#include <stdlib.h>

#include "tavro-prop-table.h"
#include "tavro-feature-data.h"
#include "tavro-stat.h"

using tavro::PropDef;
using tavro::PropKind;

namespace {

// These ids also index the props array. GObject reserves 0, so slot 0 stays unused, and PROP_LAST
// must remain last because it sizes the array. A new id needs a row in kProps too, or find_prop
// does not know it.
enum {
    PROP_0,
    PROP_CACHE_SIZE,
    PROP_GLZ_WINDOW_SIZE,
    PROP_QOLZ_CACHE_FRAMES,
    PROP_SUBJPEG_QUALITY,
    PROP_QOLZ_ENABLE,
    PROP_INNER_WATERMARK_ENABLE,
    PROP_PREFERRED_COMPRESSION,
    PROP_PREFERRED_VIDEO_COMPRESSION,
    PROP_DISPLAY_MODE,
    PROP_IMAGE_FPS,
    PROP_IMAGE_TYPE,
    PROP_VIDEO_FPS,
    PROP_VIDEO_QUALITY,
    PROP_AUDIO_USE_GST,
    PROP_AUDIO_DATA_TYPE,
    PROP_VIDEO_DATA_TYPE,
    PROP_APP_STATE,
    PROP_FREE_MEM,
    PROP_TOTAL_MEM,
    PROP_AUDIO_BUFFER_TIME,
    PROP_AUDIO_SPEED,
    PROP_PLAYBACK_CHANNEL,
    PROP_SERVER_NS_STATUS,
    PROP_IMAGE_FPS_SUGGEST,
    PROP_DISPLAY_MODE_SETTING,
    PROP_GPU_TYPE,
    PROP_LAST,
};

constexpr gint64 I32 = G_MAXINT;

// The two numbers after the kind bound the value, for example 1 to 60 for image-fps. GObject
// refuses a value outside the bounds with a warning and leaves the old one, which the display
// settings further down rely on. The double property has its bounds at the end of the row.
const PropDef kProps[] = {
    {PROP_CACHE_SIZE, "cache-size", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_GLZ_WINDOW_SIZE, "glz-window-size", PropKind::Int, 0, 536870912, 0, NULL, false},
    {PROP_QOLZ_CACHE_FRAMES, "qolz-cache-frames", PropKind::Int, 20, 40, 30, NULL, false},
    {PROP_SUBJPEG_QUALITY, "subjpeg-quality", PropKind::UInt, 75, 100, 85, NULL, true},
    {PROP_QOLZ_ENABLE, "qolz-enable", PropKind::Bool, 0, 1, 1, NULL, true},
    {PROP_INNER_WATERMARK_ENABLE, "inner-watermark-enable", PropKind::Bool, 0, 1, 0, NULL, true},
    {PROP_PREFERRED_COMPRESSION, "preferred-compression", PropKind::Enum, 0, 0, 0, NULL, false, 0, 0, 0,
     tavro_image_compress_get_type},
    {PROP_PREFERRED_VIDEO_COMPRESSION, "preferred-video-compression", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_DISPLAY_MODE, "display-mode", PropKind::UInt, 1, 3, 2, NULL, true},
    {PROP_IMAGE_FPS, "image-fps", PropKind::UInt, 1, 60, 20, NULL, true},
    {PROP_IMAGE_TYPE, "image-type", PropKind::UInt, 1, 5, 4, NULL, true},
    {PROP_VIDEO_FPS, "video-fps", PropKind::UInt, 10, 60, 25, NULL, true},
    {PROP_VIDEO_QUALITY, "video-quality", PropKind::UInt, 1, 3, 3, NULL, true},
    {PROP_AUDIO_USE_GST, "audio-use-gst", PropKind::Bool, 0, 1, 1, NULL, true},
    {PROP_AUDIO_DATA_TYPE, "audio-data-type", PropKind::UInt, 1, 3, 3, NULL, true},
    {PROP_VIDEO_DATA_TYPE, "video-data-type", PropKind::UInt, 0, 6, 0, NULL, true},
    {PROP_APP_STATE, "app-state", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_FREE_MEM, "free-mem", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_TOTAL_MEM, "total-mem", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_AUDIO_BUFFER_TIME, "audio-buffer-time", PropKind::UInt, 0, 2000, 500, NULL, true},
    {PROP_AUDIO_SPEED, "audio-speed", PropKind::Double, 0, 0, 0, NULL, true, 1.0, 2.0, 1.5},
    {PROP_PLAYBACK_CHANNEL, "playback-channel", PropKind::Pointer, 0, 0, 0, NULL, false},
    {PROP_SERVER_NS_STATUS, "server-ns-status", PropKind::Bool, 0, 1, 1, NULL, true},
    {PROP_IMAGE_FPS_SUGGEST, "image-fps-suggest", PropKind::UInt, 0, 1, 0, NULL, true},
    {PROP_DISPLAY_MODE_SETTING, "display-mode-setting", PropKind::UInt, 0, 3, 0, NULL, true},
    {PROP_GPU_TYPE, "gpu-type", PropKind::UInt, 0, 3, 0, NULL, true},
};

enum { SIGNAL_MM_TIME_RESET, SIGNAL_LAST };
guint signals[SIGNAL_LAST];

// Gives NULL for an id without a row, which both property accessors report as an invalid property.
const PropDef *find_prop(guint id)
{
    return tavro::prop_find(kProps, G_N_ELEMENTS(kProps), id);
}

} // namespace

struct _TavroMediaChannelParams {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent.
    GObject parent_instance;

    // Indexed by property id. Integer, unsigned and boolean values are read straight from the
    // number member by the functions below, without going through GObject.
    tavro::PropSlot props[PROP_LAST];

    int ram_hint;
    int display_channels_hint;
    // Kept as a bare pointer: no reference is taken, and finalize does not release it.
    gpointer window_handle;
    /* The multimedia clock: set by the main channel's worker, read by the
     * display and audio workers; both fields guarded by mm_lock. */
    GMutex mm_lock;
    // The clock's value at the moment mm_time_stamp was taken, not the current time; mm_time_now
    // adds what has passed since.
    guint32 mm_time;
    // Monotonic time in microseconds. Until the clock is first set both fields are 0, so it reads
    // as the monotonic time in milliseconds, cut to 32 bits.
    gint64 mm_time_stamp;
    // This and feature_data each own one reference, taken in their setters and dropped on
    // replacement or in finalize.
    gpointer stat;
    gpointer feature_data;
    int display_mode_locked;
};

G_DEFINE_TYPE(TavroMediaChannelParams, tavro_media_channel_params, G_TYPE_OBJECT)

GType tavro_image_compress_get_type(void)
{
    static gsize type = 0;
    // Static because GLib keeps the pointer to this array instead of copying it. The entry with
    // NULL names ends the list.
    static const GEnumValue values[] = {
        {TAVRO_IMAGE_COMPRESSION_INVALID, "TAVRO_IMAGE_COMPRESSION_INVALID", "invalid"},
        {TAVRO_IMAGE_COMPRESSION_OFF, "TAVRO_IMAGE_COMPRESSION_OFF", "off"},
        {TAVRO_IMAGE_COMPRESSION_AUTO_GLZ, "TAVRO_IMAGE_COMPRESSION_AUTO_GLZ", "auto-glz"},
        {TAVRO_IMAGE_COMPRESSION_AUTO_LZ, "TAVRO_IMAGE_COMPRESSION_AUTO_LZ", "auto-lz"},
        {TAVRO_IMAGE_COMPRESSION_QUIC, "TAVRO_IMAGE_COMPRESSION_QUIC", "quic"},
        {TAVRO_IMAGE_COMPRESSION_GLZ, "TAVRO_IMAGE_COMPRESSION_GLZ", "glz"},
        {TAVRO_IMAGE_COMPRESSION_LZ, "TAVRO_IMAGE_COMPRESSION_LZ", "lz"},
        {TAVRO_IMAGE_COMPRESSION_LZ4, "TAVRO_IMAGE_COMPRESSION_LZ4", "lz4"},
        {TAVRO_IMAGE_COMPRESSION_THUMBNAIL, "TAVRO_IMAGE_COMPRESSION_THUMBNAIL", "thumbnail"},
        {TAVRO_IMAGE_COMPRESSION_AUTO_THUMBNAIL, "TAVRO_IMAGE_COMPRESSION_AUTO_THUMBNAIL", "auto-thumbnail"},
        {TAVRO_IMAGE_COMPRESSION_AUTO_BBENC, "TAVRO_IMAGE_COMPRESSION_AUTO_BBENC", "auto-BBEnc"},
        {0, NULL, NULL},
    };
    // Lets one thread register the type while others wait for the result; registering the same
    // name twice would fail.
    if (g_once_init_enter(&type)) {
        GType t = g_enum_register_static(g_intern_static_string("TavroImageCompress"), values);
        g_once_init_leave(&type, t);
    }
    return type;
}

static void tavro_media_channel_params_set_property(GObject *object, guint id, const GValue *value,
                                                    GParamSpec *pspec)
{
    TavroMediaChannelParams *self = TAVRO_MEDIA_CHANNEL_PARAMS(object);
    const PropDef *p = find_prop(id);
    if (!p) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    // The lock is enforced here, so it covers every change made through g_object_set, including
    // those of the display settings below. The old mode stays and the caller gets only a warning
    // in the log.
    if (id == PROP_DISPLAY_MODE && self->display_mode_locked) {
        g_warning("cannot changed display mode");
        return;
    }
    tavro::prop_store(*p, &self->props[id], value);
}

static void tavro_media_channel_params_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroMediaChannelParams *self = TAVRO_MEDIA_CHANNEL_PARAMS(object);
    const PropDef *p = find_prop(id);
    if (!p) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    tavro::prop_load(*p, &self->props[id], value);
}

static void tavro_media_channel_params_finalize(GObject *object)
{
    TavroMediaChannelParams *self = TAVRO_MEDIA_CHANNEL_PARAMS(object);
    tavro::prop_free_slots(self->props, G_N_ELEMENTS(self->props));
    tavro_stat_unref(static_cast<TavroStat *>(self->stat));
    self->stat = NULL;
    tavro_feature_data_unref(static_cast<TavroFeatureData *>(self->feature_data));
    self->feature_data = NULL;
    g_mutex_clear(&self->mm_lock);
    // The parent's finalize comes last, after this class has let go of what it owns.
    G_OBJECT_CLASS(tavro_media_channel_params_parent_class)->finalize(object);
}

static void tavro_media_channel_params_class_init(TavroMediaChannelParamsClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = tavro_media_channel_params_set_property;
    object_class->get_property = tavro_media_channel_params_get_property;
    object_class->finalize = tavro_media_channel_params_finalize;
    tavro::prop_install(object_class, kProps, G_N_ELEMENTS(kProps));
    // Carries no arguments: a handler that wants the new time reads it from the params object.
    signals[SIGNAL_MM_TIME_RESET] = g_signal_new("mm-time-reset", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST, 0,
                                                 NULL, NULL, NULL, G_TYPE_NONE, 0);
}

static void tavro_media_channel_params_init(TavroMediaChannelParams *self)
{
    // GObject hands over the instance filled with zeros, so the mutex is the one field here that
    // needs setting up.
    g_mutex_init(&self->mm_lock);
}

TavroMediaChannelParams *tavro_media_channel_params_new(void)
{
    return TAVRO_MEDIA_CHANNEL_PARAMS(g_object_new(TAVRO_TYPE_MEDIA_CHANNEL_PARAMS, NULL));
}

// The inner watermark overrules the switch: with qolz-enable 1 and inner-watermark-enable 1 the
// answer is FALSE.
gboolean tavro_media_channel_params_qolz_enabled(TavroMediaChannelParams *params)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params), FALSE);
    return params->props[PROP_QOLZ_ENABLE].number && !params->props[PROP_INNER_WATERMARK_ENABLE].number;
}

// A missing setting and a text that does not start with a number both give 0.
static int env_number(const char *name)
{
    const char *text = tavro_setting_get(name);
    return text ? atoi(text) : 0;
}

// Reads total-mem, so that property has to be set before this call; otherwise the branch for an
// unknown size is taken and the bbenc setting stays as it is.
void tavro_media_channel_params_set_caches_hints(TavroMediaChannelParams *params, int ram_hint,
                                                 int display_channels_hint)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    params->ram_hint = ram_hint;
    params->display_channels_hint = display_channels_hint;
    // 80 MiB, and only if no size has been chosen yet. The glz window below is overwritten in any
    // case.
    if (params->props[PROP_CACHE_SIZE].number == 0)
        g_object_set(params, "cache-size", 83886080, NULL);

    int total = static_cast<int>(params->props[PROP_TOTAL_MEM].number);
    g_warning("The device memory is [%d]!", total);

    const char *name = "bbenc-lru-length-mode";
    int mode = env_number(name);
    // total-mem counts units of 1024 bytes, so the limits 1560576 and 2609152 are 1524 and 2548
    // MiB. The mode is only ever lowered: with a total of 2000000 a mode of 20 becomes 16, while
    // 8, or a missing setting, stays.
    if (total <= 0) {
        g_warning("total-mem[%d] <=0 !!! using default setting bbenc_lru_length_mode[%s]", total, tavro_setting_get(name));
    } else if (total <= 1560576) {
        if (mode > 4)
            tavro_setting_set(name, "4", TRUE);
        g_warning("total-mem[%d] <= 1.5G, change bbenc_lru_length_mode[%s]", total, tavro_setting_get(name));
    } else if (total <= 2609152) {
        if (mode > 16)
            tavro_setting_set(name, "16", TRUE);
        g_warning("total-mem[%d] <= 2.5G, change bbenc_lru_length_mode[%s]", total, tavro_setting_get(name));
    } else {
        if (mode > 16)
            tavro_setting_set(name, "16", TRUE);
        g_warning("total-mem[%d] > 2.5G, using setting bbenc_lru_length_mode[%s]", total, tavro_setting_get(name));
    }

    // 41943040 bytes are the 40 MB named in the log line; the two must be changed together.
    g_object_set(params, "glz-window-size", 41943040, NULL);
    g_warning("glz_window_size [%d]MB !", 40);
    /* Below the property's declared range on purpose: stored directly. */
    params->props[PROP_QOLZ_CACHE_FRAMES].number = 5;
    g_warning("qolz_cache_frames [%d] !", 5);
}

gboolean tavro_is_low_end_device(TavroMediaChannelParams *params)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params), FALSE);
    gint64 total = params->props[PROP_TOTAL_MEM].number;
    // An unknown size (0) does not count as low-end. The limit of 3417968 units of 1024 bytes is
    // just under 3.5 billion bytes: 3000000 gives TRUE, 4000000 gives FALSE.
    gboolean low = total >= 1 && total <= 3417968;
    g_warning("The device memory is [%llu]bit, is_low_end_client[%d]!", static_cast<unsigned long long>(total * 1024),
              low);
    return low;
}

gboolean tavro_media_channel_params_audio_use_gst(TavroMediaChannelParams *p)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(p), 1);
    return p->props[PROP_AUDIO_USE_GST].number != 0;
}

guint tavro_media_channel_params_audio_data_type(TavroMediaChannelParams *p)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(p), 3);
    return static_cast<guint>(p->props[PROP_AUDIO_DATA_TYPE].number);
}

// An argument that is not a params object yields 5, a value the property itself could hold, so the
// caller cannot tell the failure from the result.
guint tavro_media_channel_params_video_data_type(TavroMediaChannelParams *p)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(p), 5);
    return static_cast<guint>(p->props[PROP_VIDEO_DATA_TYPE].number);
}

/* Caller holds mm_lock. */
static guint32 mm_time_now(TavroMediaChannelParams *params)
{
    // Microseconds to milliseconds. The monotonic clock is used so that changes to the system's
    // time of day do not move the media clock.
    gint64 elapsed_ms = (g_get_monotonic_time() - params->mm_time_stamp) / 1000;
    // Unsigned arithmetic wraps at 32 bits by design: 4294967290 plus 10 elapsed milliseconds
    // gives 4.
    return params->mm_time + static_cast<guint32>(elapsed_ms);
}

guint32 tavro_media_channel_params_get_mm_time(TavroMediaChannelParams *params)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params), 0);
    // Both clock fields are read under one lock, or a new time could be combined with an old
    // stamp.
    g_mutex_lock(&params->mm_lock);
    guint32 now = mm_time_now(params);
    g_mutex_unlock(&params->mm_lock);
    return now;
}

void tavro_media_channel_params_set_mm_time(TavroMediaChannelParams *params, guint32 time)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    g_mutex_lock(&params->mm_lock);
    // Worked out before the fields are overwritten, as the old clock would have read now; the
    // reset check below needs it.
    guint32 old = mm_time_now(params);
    params->mm_time = time;
    params->mm_time_stamp = g_get_monotonic_time();
    g_mutex_unlock(&params->mm_lock);
    // Comes after the unlock because the getter takes mm_lock again and a GMutex is not recursive.
    // The signal below is sent unlocked for the same reason: its handlers may read the clock.
    g_debug("set mm time: %u", tavro_media_channel_params_get_mm_time(params));
    // The unsigned difference catches a jump forward of more than 500 ms and any step back. From
    // 1000, a new time of 1400 gives 400 and no signal, 1600 gives 600 and a signal, and 999 wraps
    // to 4294967295 and gives one too.
    if (static_cast<guint32>(time - old) > 500) {
        g_debug("%s: mm-time-reset, old %u, new %u", "tavro_media_channel_params_set_mm_time", old, time);
        g_signal_emit(params, signals[SIGNAL_MM_TIME_RESET], 0);
    }
}

void tavro_media_channel_params_set_stat(TavroMediaChannelParams *params, gpointer stat)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    // The new object is referenced before the old one is released, so setting the same object
    // again cannot free it in between. NULL clears the field.
    if (stat)
        tavro_stat_ref(static_cast<TavroStat *>(stat));
    tavro_stat_unref(static_cast<TavroStat *>(params->stat));
    params->stat = stat;
}

gpointer tavro_media_channel_params_get_stat(TavroMediaChannelParams *params)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params), NULL);
    // Borrowed: no reference is added, so the pointer is good only while params keeps this object.
    return params->stat;
}

void tavro_media_channel_params_set_feature_data(TavroMediaChannelParams *params, gpointer data)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    // Same order as in the stat setter, for the same reason: the argument may be the object
    // already stored.
    if (data)
        tavro_feature_data_ref(static_cast<TavroFeatureData *>(data));
    tavro_feature_data_unref(static_cast<TavroFeatureData *>(params->feature_data));
    params->feature_data = data;
}

gpointer tavro_media_channel_params_get_feature_data(TavroMediaChannelParams *params)
{
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params), NULL);
    return params->feature_data;
}

void tavro_media_channel_params_set_window_handle(TavroMediaChannelParams *params, TavroSession *,
                                                  gpointer handle)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    /* The display channel picks the handle up for stream 0 once it exists. */
    params->window_handle = handle;
}

gpointer tavro_media_channel_params_get_window_handle(TavroMediaChannelParams *params)
{
    // NULL is accepted quietly here, whereas the check below logs a critical message for a wrong
    // object.
    if (!params)
        return NULL;
    g_return_val_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params), NULL);
    return params->window_handle;
}

// Leaves the current display mode as it is and only blocks or allows later changes.
void tavro_media_channel_params_set_display_mode_locked(TavroMediaChannelParams *params, gboolean locked)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    params->display_mode_locked = locked ? 1 : 0;
}

/* ---- display settings ---- */

namespace {

// Returns false and leaves out untouched when the settings are NULL, the key is missing or the
// value is not a JSON number; the text "30" does not count. A negative number turns into a huge
// unsigned one, which the property range then refuses.
bool json_number(const cJSON *settings, const char *key, guint *out)
{
    const cJSON *item = settings ? cJSON_GetObjectItemCaseSensitive(settings, key) : NULL;
    if (!cJSON_IsNumber(item))
        return false;
    *out = static_cast<guint>(item->valueint);
    return true;
}

// One preset. The turbo column applies when bbenc-frame-turbo is non-zero, video_fps_gpu1 when the
// gpu type is 1, and video_quality_gpu0 when it is 0; other gpu types use the "other" columns.
struct Row {
    guint image_fps, image_fps_turbo;
    guint video_fps_gpu1, video_fps_other;
    guint video_quality_gpu0, video_quality_other;
    guint subjpeg_quality;
};

/* Display-mode settings 0 to 2; 3 takes every value from the settings. */
const Row kRows[] = {
    {35, 60, 50, 25, 3, 3, 90},
    {15, 15, 30, 25, 3, 3, 100},
    {20, 20, 50, 30, 2, 1, 80},
};

// Goes through g_object_set so that the range check and the display-mode lock apply. Usable for
// unsigned properties only, since the value is passed as a variable argument of that type.
void set_uint(TavroMediaChannelParams *params, const char *name, guint value)
{
    g_object_set(params, name, value, NULL);
}

guint get_uint(TavroMediaChannelParams *params, guint id)
{
    return static_cast<guint>(params->props[id].number);
}

// key is both the property name and the key in the config table. log is used as a format string
// and has to take a string and then an int.
struct Override {
    const char *key;
    const char *log;
};

const Override kOverrides[] = {
    {"display-mode", "[tavro][displaySetting] %s displayMode custom config: %d"},
    {"image-fps", "[tavro][displaySetting] %s imageFps custom config: %d"},
    {"image-type", "[tavro][displaySetting] %s imageType custom config: %d"},
    {"video-fps", "[tavro][displaySetting] %s videoFps custom config: %d"},
    {"video-quality", "[tavro][displaySetting] %s videoQuality custom config: %d"},
};

} // namespace

// Works in layers: gpu type and mode setting first, then the preset or the values from settings,
// and last the config table, which therefore wins. With run zero the first two layers leave
// image-type alone.
void tavro_media_channel_params_display_setting(TavroMediaChannelParams *params, guint gpu_type,
                                                GHashTable *config_table, const cJSON *settings, int run)
{
    g_return_if_fail(TAVRO_IS_MEDIA_CHANNEL_PARAMS(params));
    const char *fn = "tavro_media_channel_params_display_setting";
    if (run)
        g_info("[tavro][displaySetting] %s run param", fn);
    else
        g_info("[tavro][displaySetting] %s set param", fn);

    gboolean turbo = FALSE;
    const char *turbo_text = tavro_setting_get("bbenc-frame-turbo");
    // An unset or empty setting leaves turbo off, as does 0; any other number turns it on.
    if (turbo_text && *turbo_text) {
        int value = atoi(turbo_text);
        g_info("[compression status] get enc_frame_turbo turbo[%d]", value);
        turbo = value != 0;
    }

    set_uint(params, "gpu-type", gpu_type);
    guint number = 0;
    if (json_number(settings, "displayModeSetting", &number))
        set_uint(params, "display-mode-setting", number);

    // Both are read back from the properties, not from the arguments. If a value was refused, such
    // as a mode setting of 7, the earlier one is used from here on.
    guint row = get_uint(params, PROP_DISPLAY_MODE_SETTING);
    guint gpu = get_uint(params, PROP_GPU_TYPE);
    if (row <= 2) {
        const Row &r = kRows[row];
        if (row == 0) {
            // Only setting 0 lets the JSON choose the display mode. Without the key the current
            // mode stays, while the other settings ask for mode 2.
            if (json_number(settings, "flowChartConfig", &number))
                set_uint(params, "display-mode", number);
        } else {
            set_uint(params, "display-mode", 2);
        }
        // For setting 0 with gpu type 1 and no turbo this and the next lines give image-fps 35,
        // video-fps 50, video-quality 3 and subjpeg-quality 90. Turbo changes only the image rate,
        // to 60; settings 1 and 2 have the same rate in both columns.
        set_uint(params, "image-fps", turbo ? r.image_fps_turbo : r.image_fps);
        set_uint(params, "image-fps-suggest", 0);
        set_uint(params, "video-fps", gpu == 1 ? r.video_fps_gpu1 : r.video_fps_other);
        set_uint(params, "video-quality", gpu == 0 ? r.video_quality_gpu0 : r.video_quality_other);
        set_uint(params, "subjpeg-quality", r.subjpeg_quality);
        if (run)
            set_uint(params, "image-type", 4);
    } else if (row == 3) {
        set_uint(params, "display-mode", 2);
        // Without turbo the rate is capped at 35, so 50 becomes 35. With turbo 50 is stored as it
        // is, but 70 exceeds the property's limit of 60 and the previous rate stays. As with the
        // keys below, a missing one keeps the current value.
        if (json_number(settings, "picUpperFrameRatio", &number))
            set_uint(params, "image-fps", (!turbo && number > 35) ? 35 : number);
        if (json_number(settings, "PicUpperFrameSuggest", &number))
            set_uint(params, "image-fps-suggest", number);
        if (json_number(settings, "videoFrameRatio", &number))
            set_uint(params, "video-fps", number);
        if (json_number(settings, "videoQuality", &number))
            set_uint(params, "video-quality", number);
        if (json_number(settings, "subjpegQuality", &number))
            set_uint(params, "subjpeg-quality", number);
        if (run && json_number(settings, "picQuality", &number))
            set_uint(params, "image-type", number);
    } else {
        g_warning("[tavro][displaysetting] invalid display_mode_setting: %d!", row);
    }

    // Shows what was really stored, after refusals. It comes before the config table is applied,
    // so an override appears only in its own log line.
    g_info("[tavro][displaySetting][compression status]%s displayModeSetting: %d displayMode: %d imageFps: %d "
           "imageType: %d imageFpsSuggest: %d videoFps: %d videoQuality: %d subjpegQuality: %d",
           fn, get_uint(params, PROP_DISPLAY_MODE_SETTING), get_uint(params, PROP_DISPLAY_MODE),
           get_uint(params, PROP_IMAGE_FPS), get_uint(params, PROP_IMAGE_TYPE), get_uint(params, PROP_IMAGE_FPS_SUGGEST),
           get_uint(params, PROP_VIDEO_FPS), get_uint(params, PROP_VIDEO_QUALITY),
           get_uint(params, PROP_SUBJPEG_QUALITY));

    if (!config_table || g_hash_table_size(config_table) == 0)
        return;
    // The table is applied whatever run says, so image-type can change here even when the code
    // above skipped it.
    for (const auto &o : kOverrides) {
        const char *value = static_cast<const char *>(g_hash_table_lookup(config_table, o.key));
        if (!value)
            continue;
        // A text that is not a number gives 0, which lies below the lower bound of all five
        // properties and is refused, so the value set above stays.
        int n = atoi(value);
        g_info(o.log, fn, n);
        /* Negative texts become huge unsigned values and are refused. */
        set_uint(params, o.key, static_cast<guint>(n));
    }
}
