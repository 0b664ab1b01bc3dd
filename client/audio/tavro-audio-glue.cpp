/* Raw audio between the channels and the front end: "run" keys, events,
 * PCM pull and push. */
#include "tavro-audio-glue.h"

#include <string.h>

#include <glib-object.h>

#include "tavro-channel.h"
#include "tavro-channel-types.h"
#include "tavro-display.h"
#include "tavro-events-build.h"
#include "tavro-events.h"
#include "tavro-playback-channel.h"
#include "tavro-record-channel.h"
#include "tavro-session.h"

// Passes raw PCM audio and channel state between the playback and record channels and the front
// end when GStreamer is switched off. The "run" keys must reach the media parameters first,
// because tavro_audio_glue_connect reads them once per channel and installs no handlers while
// audio-use-gst is on. Channel signals then become front-end events through small handlers that
// only reshape arguments. Samples do not travel in the events: the front end fetches and delivers
// them with the pull and push calls, which hold a channel reference for the length of the call.
#define LOG_TAG "[tavro][audio]"

/* Full scale of the volumes the host sends, as the front end gets them. */
#define PLAYBACK_VOLUME_FULL 48830.0
#define RECORD_VOLUME_FULL 65535.0
#define RAW_DATA_TYPE 1u

namespace {

/* A number key of the "run" object (a boolean counts as 0 or 1), or FALSE
 * when absent or of another type. */
gboolean run_number(const cJSON *run, const char *key, double *out)
{
    // A NULL object or a missing key yields a NULL item, for which both cJSON type tests answer
    // false, so the caller's value stays untouched.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(run, key);
    if (cJSON_IsBool(item)) {
        *out = cJSON_IsTrue(item) ? 1 : 0;
        return TRUE;
    }
    // Text is not converted: "0" in quotes counts as absent, and the caller keeps its default.
    if (!cJSON_IsNumber(item))
        return FALSE;
    *out = item->valuedouble;
    return TRUE;
}

void notify_start(TavroContext *context, const char *name, int format, int channels, int rate)
{
    // The casts are required, since a braced list rejects an implicit int to double conversion as
    // narrowing.
    tavro_notify_numbers(context, name,
                         {{"format", (double)format}, {"channels", (double)channels}, {"rate", (double)rate}});
}

void on_playback_start(TavroChannel *, int format, int channels, int rate, int, int, gpointer context)
{
    // The signal's last two integers are dropped; the context arrives last, as the user data given
    // at connection.
    tavro_notify_playback_start(static_cast<TavroContext *>(context), format, channels, rate);
}
void on_playback_stop(TavroChannel *, int, int, gpointer context)
{
    tavro_notify_playback_stop(static_cast<TavroContext *>(context));
}
void on_playback_get_data(TavroChannel *, int, int, gpointer context)
{
    tavro_notify_playback_get_data(static_cast<TavroContext *>(context));
}
void on_playback_volume(TavroChannel *, int volume, gpointer context)
{
    // The divisor is a double, so the fraction survives: 24415 becomes 0.5. Nothing clamps the
    // result, so a volume above full scale arrives as more than 1.0.
    tavro_notify_playback_volume_changed(static_cast<TavroContext *>(context), volume / PLAYBACK_VOLUME_FULL);
}
void on_playback_mute(TavroChannel *, int mute, gpointer context)
{
    tavro_notify_playback_mute_changed(static_cast<TavroContext *>(context), mute);
}
void on_record_start(TavroChannel *, int format, int channels, int rate, int, int, gpointer context)
{
    tavro_notify_record_start(static_cast<TavroContext *>(context), format, channels, rate);
}
void on_record_stop(TavroChannel *, int, int, gpointer context)
{
    tavro_notify_record_stop(static_cast<TavroContext *>(context));
}
void on_record_volume(TavroChannel *, int volume, gpointer context)
{
    // Recording has its own full scale, so 65535 becomes 1.0 here.
    tavro_notify_record_volume_changed(static_cast<TavroContext *>(context), volume / RECORD_VOLUME_FULL);
}
void on_record_mute(TavroChannel *, int mute, gpointer context)
{
    tavro_notify_record_mute_changed(static_cast<TavroContext *>(context), mute);
}

} // namespace

void tavro_audio_glue_apply_run(TavroMediaChannelParams *params, const cJSON *run)
{
    g_return_if_fail(params != NULL);
    gboolean use_gst = TRUE;
    double value = 0;
    if (run_number(run, "audioUseGst", &value))
        use_gst = value != 0;
    if (run_number(run, "audioDataType", &value)) {
        // The test runs on the double and the cast then truncates: 2.7 is stored as 2, while 0.5
        // and 3.5 are refused. A refused value leaves the parameter as it was.
        if (value >= 1 && value <= 3)
            g_object_set(params, "audio-data-type", static_cast<guint>(value), NULL);
        else
            g_warning(LOG_TAG " audioDataType %g is not 1 to 3, ignored", value);
    }
    // Written even when the key is absent, so a value left from before is replaced by the default.
    g_object_set(params, "audio-use-gst", use_gst, NULL);
    // Read back from the parameters because the key may have been absent or refused, in which case
    // the earlier type still applies.
    guint data_type = tavro_media_channel_params_audio_data_type(params);
    if (use_gst)
        g_info(LOG_TAG " audio plays and records through GStreamer");
    else if (data_type == RAW_DATA_TYPE)
        g_info(LOG_TAG " audio plays and records through the front end (raw PCM)");
    else
        g_warning(LOG_TAG " audio-use-gst off with audio data type %u: no audio engine, no sound", data_type);
}

void tavro_audio_glue_connect(TavroContext *context, TavroChannel *channel)
{
    g_return_if_fail(context != NULL);
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroSession *session = tavro_channel_get_session(channel);
    TavroMediaChannelParams *params = session ? tavro_session_get_media_channel_params(session) : NULL;
    if (!params || tavro_media_channel_params_audio_use_gst(params))
        return;
    if (TAVRO_IS_PLAYBACK_CHANNEL(channel)) {
        // G_CALLBACK hides the handler's type, so each signature must match its signal by hand.
        // Connecting does not look for an existing handler: a second call for the same channel
        // would double its events.
        g_signal_connect(channel, "playback-start", G_CALLBACK(on_playback_start), context);
        g_signal_connect(channel, "playback-stop", G_CALLBACK(on_playback_stop), context);
        g_signal_connect(channel, "playback-get-data", G_CALLBACK(on_playback_get_data), context);
        g_signal_connect(channel, "playback-volume-changed", G_CALLBACK(on_playback_volume), context);
        g_signal_connect(channel, "playback-mute-changed", G_CALLBACK(on_playback_mute), context);
    } else if (TAVRO_IS_RECORD_CHANNEL(channel)) {
        g_signal_connect(channel, "record-start", G_CALLBACK(on_record_start), context);
        g_signal_connect(channel, "record-stop", G_CALLBACK(on_record_stop), context);
        g_signal_connect(channel, "record-volume-changed", G_CALLBACK(on_record_volume), context);
        g_signal_connect(channel, "record-mute-changed", G_CALLBACK(on_record_mute), context);
    }
}

int tavro_audio_pull(TavroContext *context, void *out, size_t capacity)
{
    // Checked before the context, so a short buffer gives -1 even without one. One block is 480
    // frames x 2 channels x 2 bytes = 1920 bytes.
    if (out == NULL || capacity < TAVRO_AUDIO_PULL_MIN_BYTES) {
        g_info(LOG_TAG " pull refused: buffer of %zu bytes, one block is %d", out ? capacity : 0,
               TAVRO_AUDIO_PULL_MIN_BYTES);
        return -1;
    }
    if (context == NULL)
        return 0;
    // The automatic pointer drops the channel reference on every return below; the cast lets NULL
    // through to the test.
    g_autoptr(GObject) channel = G_OBJECT(tavro_context_get_playback_channel(context));
    if (channel == NULL)
        return 0;
    TavroAudioBlock *block = tavro_playback_channel_get_data(TAVRO_PLAYBACK_CHANNEL(channel));
    if (block == NULL)
        return 0;
    /* Blocks hold at most one 480-frame block: the capacity was checked. */
    size_t length = MIN(static_cast<size_t>(block->length), capacity);
    if (length > 0)
        memcpy(out, block->data, length);
    // The block must go back exactly once, after the copy, and also when it was empty; its data
    // may not be touched afterwards.
    block->release(block);
    return static_cast<int>(length);
}

int tavro_audio_push(TavroContext *context, const void *pcm, size_t length)
{
    if (context == NULL)
        return -1;
    g_autoptr(GObject) channel = G_OBJECT(tavro_context_get_record_channel(context));
    if (channel == NULL)
        return -1;
    // Empty input is skipped yet still answers 0: the result tells whether a record channel
    // exists, not whether samples were sent.
    if (pcm != NULL && length > 0)
        tavro_record_channel_audio_send_data(TAVRO_RECORD_CHANNEL(channel), static_cast<const guint8 *>(pcm),
                                             length);
    return 0;
}

void tavro_notify_playback_start(TavroContext *context, int format, int channels, int rate)
{
    notify_start(context, "playback-start", format, channels, rate);
}

void tavro_notify_playback_stop(TavroContext *context)
{
    tavro_notify_event(context, NULL, "playback-stop", NULL);
}

void tavro_notify_playback_get_data(TavroContext *context)
{
    // The event carries no samples; the front end gets them through tavro_audio_pull.
    tavro_notify_event(context, NULL, "playback-get-data", NULL);
}

void tavro_notify_playback_volume_changed(TavroContext *context, double volume)
{
    tavro_notify_numbers(context, "playback-volume-changed", {{"volume", volume}});
}

void tavro_notify_playback_mute_changed(TavroContext *context, int mute)
{
    tavro_notify_numbers(context, "playback-mute-changed", {{"mute", (double)mute}});
}

void tavro_notify_record_start(TavroContext *context, int format, int channels, int rate)
{
    notify_start(context, "record-start", format, channels, rate);
}

void tavro_notify_record_stop(TavroContext *context)
{
    tavro_notify_event(context, NULL, "record-stop", NULL);
}

void tavro_notify_record_volume_changed(TavroContext *context, double volume)
{
    tavro_notify_numbers(context, "record-volume-changed", {{"volume", volume}});
}

void tavro_notify_record_mute_changed(TavroContext *context, int mute)
{
    tavro_notify_numbers(context, "record-mute-changed", {{"mute", (double)mute}});
}
