/* Playback channel: start, data, stop, mode, volume and mute messages, the
 * share permission, the transfer relay, dumps and the echo reference. */
#include "tavro-playback-channel.h"

#include "tavro-channel-types.h"
#include "tavro-apm.h"
#include "tavro-audio-codec.h"
#include "tavro-audio-device.h"
#include "tavro-audio-dump.h"
#include "tavro-channel-msg.h"
#include "tavro-channel-post.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"
#include "tavro-session.h"

#include <string>

// Plays the guest's Opus audio. Handlers on the worker take the stream from start through data
// packets to stop, decode packets or pass them on encoded, and queue them in the playback engine,
// which returns finished blocks through a callback for dumping and the echo reference. A stream
// sounds only once a start message has come and permission is granted, in either order. Most
// public setters post their work to the worker, while a few calls go straight to the engine.
// Engine signals are emitted again on the channel.
#define LOG_TAG "[tavro][audio][playbackchannel]"
// Marks both counters as belonging to no stream. Packets are dropped while either holds it, from a
// stop or reset until the next accepted start.
#define NO_PLAYBACK G_MAXUINT32

struct _TavroPlaybackChannel {
    TavroChannel parent;
};

typedef struct {
    TavroChannelClass parent_class;
} TavroPlaybackChannelClass;

/* Worker-thread state unless marked otherwise. */
typedef struct {
    // Set by the mode message. Start and data handling both refuse any value but Opus.
    gint32 mode;
    TavroAudioCodec *codec;
    // Time of the last accepted packet, used just to log packets that arrive out of order.
    guint32 last_time;
    gint active; /* atomic: read by is_active on any thread */
    gboolean dump_on; /* worker and the engine's feeding thread: atomic */
    char *dump_path;  /* worker only; the feeding thread reads it under dump_lock */
    // Number given to the next packet. With the NETEQ capability it is also the lowest packet time
    // still accepted.
    guint32 sequence;
    // Position in samples, which moves on by one Opus frame with each packet.
    guint32 timestamp;
    TavroAudioPlayback *engine;
    TavroAudioDevice *device;
    // Taken from the session without a reference and therefore only set to NULL on dispose, not
    // released.
    TavroApm *apm;
    // Guards the handler together with its data, and is held during the handler's call so the pair
    // cannot be swapped halfway.
    GMutex transfer_lock;
    gpointer transfer_data;
    TavroPlaybackTransferHandler transfer_handler;
    gint permission; /* atomic: written on the caller's thread */
    // Kept from the start message so that a permission granted later can still start the engine
    // with the right format.
    guint32 channels, format, frequency;
    // TRUE from an accepted start message until the stop message. It tells a later permission
    // grant that there is a stream to start.
    gboolean start_pending;
    GMutex dump_lock; /* guards dump_path against the feeding thread */
} TavroPlaybackChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroPlaybackChannel, tavro_playback_channel, TAVRO_TYPE_CHANNEL)

enum {
    SIGNAL_PLAYBACK_START,
    SIGNAL_PLAYBACK_STOP,
    SIGNAL_PLAYBACK_GET_DATA,
    SIGNAL_PLAYBACK_VOLUME_CHANGED,
    SIGNAL_PLAYBACK_MUTE_CHANGED,
    SIGNAL_LAST
};
static guint signals[SIGNAL_LAST];

static TavroPlaybackChannelPrivate *pb_priv(gpointer channel)
{
    return static_cast<TavroPlaybackChannelPrivate *>(
        tavro_playback_channel_get_instance_private(TAVRO_PLAYBACK_CHANNEL(channel)));
}

static const char *mode_name(int mode)
{
    return tavro_audio_codec_to_string(mode);
}

// Clears the flag alone, atomically, because both the worker and the feeding thread can get here
// through dump_pcm.
static void stop_dump(TavroPlaybackChannelPrivate *c)
{
    g_atomic_int_set(&c->dump_on, FALSE);
    g_info(LOG_TAG " stop dump audio!");
}

/* Appends PCM to a dump slot while dumping is on. */
static void dump_pcm(TavroPlaybackChannelPrivate *c, int slot, const guint8 *pcm, gsize length)
{
    // Tested before taking the lock, so audio without a dump costs no locking.
    if (!g_atomic_int_get(&c->dump_on))
        return;
    // Held for the whole write, since dump_path may be replaced and freed by the worker while the
    // feeding thread uses it.
    g_mutex_lock(&c->dump_lock);
    gboolean going = audio_dump(slot, pcm, length, c->dump_path);
    g_mutex_unlock(&c->dump_lock);
    // A FALSE result from the write ends dumping for both slots, as they share one flag.
    if (!going)
        stop_dump(c);
}

// Builds a new decoder for the current stream, since its frequency may differ from the last one,
// and then starts the engine. If the decoder cannot be created, the engine is left unstarted.
// Volume and mute are reset after the start.
static void start_engine(TavroChannel *channel)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro_audio_codec_destroy(&c->codec);
    if (tavro_audio_codec_create(&c->codec, c->mode, static_cast<int>(c->frequency), TAVRO_AUDIO_CODEC_DECODE) !=
        TAVRO_AUDIO_CODEC_OK) {
        g_warning(LOG_TAG " create decoder failed");
        return;
    }
    tavro_audio_playback_start(c->engine, static_cast<int>(c->format), static_cast<int>(c->channels),
                               static_cast<int>(c->frequency));
    tavro_audio_playback_volume_reset(c->engine);
    tavro_audio_playback_mute_reset(c->engine);
}

static void playback_handle_start(TavroChannel *channel, TavroMsgIn *in)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    auto *start = static_cast<TavroMsgPlaybackStart *>(tavro_msg_in_parsed(in));
    g_return_if_fail(start != NULL);
    g_info("%s: fmt %u channels %u freq %u time %u mode %s", tavro_channel_get_name(channel), start->format,
           start->channels, start->frequency, start->time, mode_name(c->mode));
    // Returns before the counters are zeroed, so a stream in another mode does not become
    // playable.
    g_return_if_fail(c->mode == TAVRO_AUDIO_DATA_MODE_OPUS);
    c->last_time = 0;
    c->sequence = 0;
    c->timestamp = 0;
    c->format = start->format;
    c->channels = start->channels;
    c->frequency = start->frequency;
    // Set ahead of the permission check, because internal_set_share_permission relies on it to
    // start this stream later.
    c->start_pending = TRUE;
    if (!g_atomic_int_get(&c->permission)) {
        g_info(LOG_TAG " playback cannot start waitting for permission!");
        return;
    }
    g_info(LOG_TAG " playback start when permission open!");
    g_atomic_int_set(&c->active, TRUE);
    start_engine(channel);
}

// Takes a packet through permission, counter and order checks, then the relay, then decoding and
// the engine. The counters step at the end, so a packet refused on the way does not use up a
// number.
static void playback_handle_data(TavroChannel *channel, TavroMsgIn *in)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    if (!g_atomic_int_get(&c->permission))
        return;
    auto *packet = static_cast<TavroMsgPlaybackPacket *>(tavro_msg_in_parsed(in));
    g_return_if_fail(packet != NULL);
    g_return_if_fail(c->mode == TAVRO_AUDIO_DATA_MODE_OPUS);
    if (c->sequence == NO_PLAYBACK || c->timestamp == NO_PLAYBACK) {
        g_info(LOG_TAG " tcp neteq seqnumber or timestamp is -1, so drop unused playback data");
        return;
    }
    guint32 time = packet->time;
    // The signed difference survives wrap-around: last 4294967294 and time 1 give -3, which counts
    // as in order, while last 10 and time 8 give 2 and are logged. It is only logged; the packet
    // goes on.
    if (static_cast<gint32>(c->last_time - time) > 0)
        g_message(LOG_TAG " playback packet out of order: last time %u, time %u", c->last_time, time);
    // With this capability the packet's time is its number. If 8 is expected, 7 is dropped, 8 is
    // taken, and 10 moves the sequence to 10 and the timestamp to 10 frames, so the engine can see
    // the gap. Without the capability the numbers are counted locally and show no gaps.
    if (tavro_channel_test_capability(channel, TAVRO_PLAYBACK_CAP_NETEQ)) {
        if (time < c->sequence) {
            g_info(LOG_TAG " tcp neteq seqnumber diff < 0 %d %d, drop", static_cast<int>(time),
                   static_cast<int>(c->sequence));
            return;
        }
        c->sequence = time;
        c->timestamp = time * SND_CODEC_OPUS_FRAME_SIZE;
    }
    c->last_time = time;

    TavroSession *session = tavro_channel_get_session(channel);
    TavroMediaChannelParams *params = session ? tavro_session_get_media_channel_params(session) : NULL;
    // Defaults for a channel without media parameters. The parameters are read again for every
    // packet, so changes apply while a stream is playing.
    guint buffer_time = 500;
    double speed = 1.5;
    gboolean use_gst = TRUE;
    guint data_type = 3;
    if (params) {
        g_object_get(params, "audio-buffer-time", &buffer_time, "audio-speed", &speed, NULL);
        use_gst = tavro_media_channel_params_audio_use_gst(params);
        data_type = tavro_media_channel_params_audio_data_type(params);
    }

    // The relay receives the packet still encoded and ahead of decoding, so a decoding error does
    // not hold it back. Muted playback is not relayed.
    if (!tavro_audio_playback_is_mute(c->engine)) {
        g_mutex_lock(&c->transfer_lock);
        if (c->transfer_handler)
            c->transfer_handler(c->transfer_data, packet->data, packet->data_size);
        g_mutex_unlock(&c->transfer_lock);
    }

    // The engine takes either PCM or encoded packets. GStreamer output or data type 1 means
    // decoding here; otherwise the packet is queued as it came, and slot 0 of the dump gets
    // nothing.
    if (use_gst || data_type == 1) {
        guint8 pcm[TAVRO_AUDIO_FRAME_BYTES];
        // Goes in as the buffer's capacity and comes back as the number of bytes decoded.
        int length = sizeof pcm;
        if (tavro_audio_codec_decode(c->codec, packet->data, static_cast<int>(packet->data_size), pcm, &length) !=
            TAVRO_AUDIO_CODEC_OK) {
            g_warning(LOG_TAG " snd_codec_decode() error");
            return;
        }
        dump_pcm(c, 0, pcm, static_cast<gsize>(length));
        if (c->engine)
            tavro_audio_playback_queue_data(c->engine, static_cast<guint32>(length), c->sequence, c->timestamp, 0,
                                            pcm, speed, static_cast<int>(buffer_time));
    } else if (c->engine) {
        tavro_audio_playback_queue_data(c->engine, packet->data_size, c->sequence, c->timestamp, 0, packet->data,
                                        speed, static_cast<int>(buffer_time));
    }
    // Advances even when there is no engine. After packet 10 the sequence is 11, so a repeated 10
    // is dropped under NETEQ.
    c->sequence++;
    c->timestamp += SND_CODEC_OPUS_FRAME_SIZE;
}

static void reset_counters(TavroPlaybackChannelPrivate *c)
{
    c->sequence = NO_PLAYBACK;
    c->timestamp = NO_PLAYBACK;
}

static void playback_handle_stop(TavroChannel *channel, TavroMsgIn *)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    g_info("%s: %s", tavro_channel_get_name(channel), "playback_handle_stop");
    // Cleared first so that a later permission grant does not revive a stream the guest has ended.
    c->start_pending = FALSE;
    if (g_atomic_int_get(&c->active) && c->engine)
        tavro_audio_playback_stop(c->engine);
    else if (!g_atomic_int_get(&c->active))
        g_info(LOG_TAG " is not active playback cannot stop");
    g_atomic_int_set(&c->active, FALSE);
    // Packets that still arrive after the stop now meet the marker and are dropped.
    reset_counters(c);
    // The echo processing is set up afresh so that the next stream does not build on this one's
    // reference.
    if (c->apm && tavro_apm_reinitial(c->apm) == 0)
        g_info(LOG_TAG "[TAVRO APM] playback stop, tavro apm reinitial success");
}

static void playback_handle_mode(TavroChannel *channel, TavroMsgIn *in)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    auto *mode = static_cast<TavroMsgPlaybackMode *>(tavro_msg_in_parsed(in));
    g_return_if_fail(mode != NULL);
    g_info("%s: time %u mode %u data %p size %u", tavro_channel_get_name(channel), mode->time, mode->mode,
           static_cast<void *>(mode->data), mode->data_size);
    // Stored even when it is not supported; the warning is then followed by refusals in the start
    // and data handlers until a new mode arrives.
    c->mode = mode->mode;
    if (c->mode != TAVRO_AUDIO_DATA_MODE_OPUS)
        g_warning(LOG_TAG " %s: unhandled mode", tavro_channel_get_name(channel));
}

static void playback_handle_set_volume(TavroChannel *channel, TavroMsgIn *in)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    auto *vol = static_cast<TavroMsgAudioVolume *>(tavro_msg_in_parsed(in));
    g_return_if_fail(vol != NULL);
    // A message without channels carries no volume to apply, so the engine keeps its current one.
    if (vol->nchannels == 0) {
        g_warning(LOG_TAG " tavro-server send audio-volume-msg with 0 channels");
        return;
    }
    tavro_audio_playback_volume_changed(c->engine, vol->volume, vol->nchannels);
}

static void playback_handle_set_mute(TavroChannel *channel, TavroMsgIn *in)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    auto *mute = static_cast<TavroMsgAudioMute *>(tavro_msg_in_parsed(in));
    g_return_if_fail(mute != NULL);
    g_info(LOG_TAG " %s: mute:%d", tavro_channel_get_name(channel), mute->mute);
    tavro_audio_playback_mute_changed(c->engine, mute->mute);
}

// Worker half of a permission change. It acts on a grant alone: a withdrawal returns at once and
// leaves the engine running, and playback_handle_data then discards the packets.
static void internal_set_share_permission(TavroChannel *channel)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    if (!g_atomic_int_get(&c->permission) || !c->start_pending)
        return;
    // Permission may be granted again during playback; starting twice would replace the decoder in
    // the middle of the stream.
    if (g_atomic_int_get(&c->active)) {
        g_info(LOG_TAG " share permission open, playback already start");
        return;
    }
    g_info(LOG_TAG " share permission open, start playback");
    g_atomic_int_set(&c->active, TRUE);
    start_engine(channel);
}

/* The engine's data handler: each block it hands to the device. */
static void playback_data_cb(gpointer opaque, const guint8 *data, gsize length)
{
    g_return_if_fail(opaque != NULL);
    g_return_if_fail(data != NULL);
    TavroPlaybackChannelPrivate *c = pb_priv(opaque);
    // Slot 5 holds what the engine gives to the device, while slot 0 holds what the decoder
    // produced, so the two can be compared.
    dump_pcm(c, 5, data, length);
    // What is about to be heard is fed in as the reference for cancelling echo from the microphone
    // signal.
    if (c->apm)
        tavro_apm_process_reverse(c->apm, data, length);
}

/* ---- public operations ------------------------------------------------ */

void tavro_playback_channel_set_share_permission(TavroPlaybackChannel *channel, gboolean permission)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    // Stored right away on the caller's thread, so a withdrawal stops packets without waiting for
    // the worker. The posted part can then read the new value and start a waiting stream.
    g_atomic_int_set(&pb_priv(channel)->permission, permission ? 1 : 0);
    TavroChannel *ch = TAVRO_CHANNEL(channel);
    tavro::channel_post(ch, true, [ch] { internal_set_share_permission(ch); });
}

void tavro_playback_channel_set_transfer_handler(TavroPlaybackChannel *channel, gpointer user_data,
                                                 TavroPlaybackTransferHandler handler)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c, user_data, handler] {
        g_mutex_lock(&c->transfer_lock);
        // Removing the handler also drops its data, so no pointer to the old owner stays behind.
        c->transfer_data = handler ? user_data : NULL;
        c->transfer_handler = handler;
        g_mutex_unlock(&c->transfer_lock);
    });
}

// Also reached from the sound-card watcher through sound_cards_changed, so both routes reopen the
// device on the worker.
void tavro_playback_channel_audio_reopen(TavroPlaybackChannel *channel)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c] { tavro_audio_playback_reopen(c->engine); });
}

// Asks the engine directly on the caller's thread, since a posted task could not hand back a
// block.
TavroAudioBlock *tavro_playback_channel_get_data(TavroPlaybackChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel), NULL);
    return tavro_audio_playback_get_data(pb_priv(channel)->engine);
}

void tavro_playback_channel_set_dump_path(TavroPlaybackChannel *channel, const char *path)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    // The lock is passed along so that the old path is exchanged under it and dump_pcm does not
    // read a freed string.
    tavro::channel_post_replace_text(TAVRO_CHANNEL(channel), &c->dump_lock, &c->dump_path, path);
}

void tavro_playback_channel_start_dump(TavroPlaybackChannel *channel)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), false, [c] {
        // Without a ready engine the request is dropped, not remembered; the caller has to ask
        // again later.
        if (!c->engine || !tavro_audio_playback_check_ready(c->engine)) {
            g_info(LOG_TAG " playback audio not ready, not dump audio!");
            return;
        }
        // Comes before the flag is set, because dump_pcm on the feeding thread may start writing
        // as soon as it sees dump_on.
        audio_dump_init(0);
        g_atomic_int_set(&c->dump_on, TRUE);
        g_info(LOG_TAG " start dump audio!");
        g_mutex_lock(&c->dump_lock);
        // A private copy lets the engine start its own dump outside the lock, so the feeding
        // thread is not held up by that call.
        g_autofree char *path = g_strdup(c->dump_path);
        g_mutex_unlock(&c->dump_lock);
        tavro_audio_playback_start_dump(c->engine, path);
    });
}

// Callable from any thread. It reports that a start was carried out, not that sound is coming out
// right now.
gboolean tavro_playback_channel_is_active(TavroPlaybackChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel), FALSE);
    return g_atomic_int_get(&pb_priv(channel)->active);
}

void tavro_playback_channel_set_device_id_and_stream_type(TavroPlaybackChannel *channel, int device_id,
                                                          int stream_type)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c, device_id, stream_type] {
        if (c->engine)
            tavro_audio_playback_set_device_id_and_stream_type(c->engine, device_id, stream_type, 0);
    });
}

void tavro_playback_channel_resume_playback(TavroPlaybackChannel *channel, int device_id, int stream_type)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c, device_id, stream_type] {
        if (c->engine)
            tavro_audio_playback_resume(c->engine, device_id, stream_type);
    });
}

// Runs on the caller's thread, unlike resume, which is posted to the worker.
void tavro_playback_channel_pause_playback(TavroPlaybackChannel *channel)
{
    g_return_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel));
    TavroAudioPlayback *engine = pb_priv(channel)->engine;
    if (engine)
        tavro_audio_playback_pause(engine);
}

int tavro_playback_channel_set_cast_screen_on(TavroPlaybackChannel *channel, int on)
{
    g_return_val_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel), 0);
    TavroAudioPlayback *engine = pb_priv(channel)->engine;
    // 0 is also the answer when there is no engine.
    return engine ? tavro_audio_playback_set_cast_screen_on(engine, on) : 0;
}

// Lends the engine without adding a reference; a caller that keeps it past the channel's dispose
// needs its own.
TavroAudioPlayback *tavro_playback_channel_get_engine(TavroPlaybackChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_PLAYBACK_CHANNEL(channel), NULL);
    return pb_priv(channel)->engine;
}

// Ignores its input, so audio reaches this channel through the message handlers alone.
void tavro_playback_channel_handle_udp_data(TavroChannel *, const uint8_t *, const uint8_t *, size_t) {}

/* ---- object ----------------------------------------------------------- */

static void reemit_start(TavroAudioPlayback *, int a, int b, int c, int d, int e, gpointer channel)
{
    // The engine is the emitter and the channel comes in as user data. Passing the values on lets
    // listeners connect to the channel without knowing the engine.
    g_signal_emit(channel, signals[SIGNAL_PLAYBACK_START], 0, a, b, c, d, e);
}
static void reemit_stop(TavroAudioPlayback *, int a, int b, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_PLAYBACK_STOP], 0, a, b);
}
// The engine's new-sample signal comes out under another name, playback-get-data.
static void reemit_new_sample(TavroAudioPlayback *, int a, int b, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_PLAYBACK_GET_DATA], 0, a, b);
}
static void reemit_volume(TavroAudioPlayback *, int v, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_PLAYBACK_VOLUME_CHANGED], 0, v);
}
static void reemit_mute(TavroAudioPlayback *, int m, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_PLAYBACK_MUTE_CHANGED], 0, m);
}

// Goes through the public call so that the reopening is posted to the worker and does not run in
// the watcher's callback.
static void sound_cards_changed(gpointer channel)
{
    tavro_playback_channel_audio_reopen(TAVRO_PLAYBACK_CHANNEL(channel));
}

// Creates the engine here and not in init, because the output choice comes from the session, which
// is looked up once the parent's construction is done. The initial permission also comes from the
// session, so a start message can be honoured without a separate grant.
static void tavro_playback_channel_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_playback_channel_parent_class)->constructed(object);
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroPlaybackChannelPrivate *c = pb_priv(object);
    TavroSession *session = tavro_channel_get_session(channel);
    gboolean permission = tavro_session_get_allow_playback(session);
    g_atomic_int_set(&c->permission, permission ? 1 : 0);
    g_info("%s: initial playback permission %d", tavro_channel_get_name(channel), permission);
    TavroMediaChannelParams *params = session ? tavro_session_get_media_channel_params(session) : NULL;
    gboolean use_gst = params ? tavro_media_channel_params_audio_use_gst(params) : TRUE;
    guint data_type = params ? tavro_media_channel_params_audio_data_type(params) : 3;
    c->engine = tavro_audio_playback_new(use_gst, data_type);
    if (c->engine) {
        g_signal_connect(c->engine, "playback-start", G_CALLBACK(reemit_start), channel);
        g_signal_connect(c->engine, "playback-stop", G_CALLBACK(reemit_stop), channel);
        g_signal_connect(c->engine, "playback-new-sample", G_CALLBACK(reemit_new_sample), channel);
        g_signal_connect(c->engine, "playback-volume-changed", G_CALLBACK(reemit_volume), channel);
        g_signal_connect(c->engine, "playback-mute-changed", G_CALLBACK(reemit_mute), channel);
        // Connects the finished blocks to the dump and the echo reference; dispose undoes this
        // before it lets go of the engine.
        tavro_audio_playback_set_data_handler(c->engine, channel, playback_data_cb);
    }
    c->device = tavro_audio_device_new(channel, sound_cards_changed, TAVRO_AUDIO_DEVICE_PLAYBACK);
    c->apm = session ? tavro_session_get_apm(session) : NULL;
}

// Ends playback when the channel is reset: decoder gone, engine stopped, counters marked. The
// parent's reset runs last, after this class has let go of its stream.
static void tavro_playback_channel_reset(TavroChannel *channel)
{
    TavroPlaybackChannelPrivate *c = pb_priv(channel);
    tavro_audio_codec_destroy(&c->codec);
    if (c->engine)
        tavro_audio_playback_stop(c->engine);
    g_atomic_int_set(&c->active, FALSE);
    reset_counters(c);
    TAVRO_CHANNEL_CLASS(tavro_playback_channel_parent_class)->channel_reset(channel);
}

static void tavro_playback_channel_reset_capabilities(TavroChannel *channel)
{
    GArray *caps = tavro_channel_get_caps(channel);
    // Opus is offered only if the codec can handle it and the variable is absent; setting the
    // variable to anything, even an empty value, turns the offer off.
    if (!g_getenv("TAVRO_DISABLE_OPUS") && tavro_audio_codec_is_capable(TAVRO_AUDIO_DATA_MODE_OPUS, -1))
        TAVRO_CAPS_SET(caps, TAVRO_PLAYBACK_CAP_OPUS);
    TAVRO_CAPS_SET(caps, TAVRO_PLAYBACK_CAP_VOLUME);
    TAVRO_CAPS_SET(caps, TAVRO_PLAYBACK_CAP_NETEQ);
}

static void tavro_playback_channel_dispose(GObject *object)
{
    TavroPlaybackChannelPrivate *c = pb_priv(object);
    /* The sound-card watcher's callback posts to this channel: end it first. */
    g_clear_pointer(&c->device, tavro_audio_device_free);
    // Others may hold a reference and keep the engine alive after this channel, so its callback
    // and signals are detached before the reference is dropped. The clearing calls make a second
    // dispose harmless.
    if (c->engine) {
        tavro_audio_playback_set_data_handler(c->engine, NULL, NULL);
        g_signal_handlers_disconnect_by_data(c->engine, object);
    }
    c->apm = NULL;
    g_clear_object(&c->engine);
    G_OBJECT_CLASS(tavro_playback_channel_parent_class)->dispose(object);
}

static void tavro_playback_channel_finalize(GObject *object)
{
    TavroPlaybackChannelPrivate *c = pb_priv(object);
    // The dump is closed here if it is still on, because stop_dump does no more than clear the
    // flag.
    if (g_atomic_int_get(&c->dump_on))
        audio_dump_deinit(0);
    g_clear_pointer(&c->dump_path, g_free);
    tavro_audio_codec_destroy(&c->codec);
    g_mutex_lock(&c->transfer_lock);
    c->transfer_handler = NULL;
    c->transfer_data = NULL;
    g_mutex_unlock(&c->transfer_lock);
    // The locks are cleared last, after the fields they guard. Each matches an initialisation in
    // init.
    g_mutex_clear(&c->transfer_lock);
    g_mutex_clear(&c->dump_lock);
    G_OBJECT_CLASS(tavro_playback_channel_parent_class)->finalize(object);
}

static void tavro_playback_channel_init(TavroPlaybackChannel *self)
{
    TavroPlaybackChannelPrivate *c = pb_priv(self);
    g_mutex_init(&c->transfer_lock);
    g_mutex_init(&c->dump_lock);
    // Private data starts zeroed, and 0 is a valid packet number, so the marker has to be set
    // explicitly to refuse packets before the first start.
    reset_counters(c);
}

// Hooks up the object and channel overrides, then the signals, then the message table.
static void tavro_playback_channel_class_init(TavroPlaybackChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    object_class->constructed = tavro_playback_channel_constructed;
    object_class->dispose = tavro_playback_channel_dispose;
    object_class->finalize = tavro_playback_channel_finalize;
    channel_class->channel_reset = tavro_playback_channel_reset;
    channel_class->channel_reset_capabilities = tavro_playback_channel_reset_capabilities;

    GType type = G_OBJECT_CLASS_TYPE(object_class);
    // The number and types of the arguments must agree with the matching reemit function, because
    // g_signal_emit reads them from a variable argument list without checks by the compiler.
    signals[SIGNAL_PLAYBACK_START] = g_signal_new("playback-start", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                                  G_TYPE_NONE, 5, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT,
                                                  G_TYPE_INT);
    signals[SIGNAL_PLAYBACK_STOP] = g_signal_new("playback-stop", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                                 G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
    signals[SIGNAL_PLAYBACK_GET_DATA] = g_signal_new("playback-get-data", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL,
                                                     NULL, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
    signals[SIGNAL_PLAYBACK_VOLUME_CHANGED] = g_signal_new("playback-volume-changed", type, G_SIGNAL_RUN_FIRST, 0,
                                                           NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);
    signals[SIGNAL_PLAYBACK_MUTE_CHANGED] = g_signal_new("playback-mute-changed", type, G_SIGNAL_RUN_FIRST, 0, NULL,
                                                         NULL, NULL, G_TYPE_NONE, 1, G_TYPE_INT);

    // Indexed by message number and sized by the mute message, so any handler added with a higher
    // number needs a larger array. Entries not assigned below stay NULL.
    TavroMsgHandler handlers[TAVRO_MSG_PLAYBACK_MUTE + 1] = {};
    handlers[TAVRO_MSG_PLAYBACK_DATA] = playback_handle_data;
    handlers[TAVRO_MSG_PLAYBACK_MODE] = playback_handle_mode;
    handlers[TAVRO_MSG_PLAYBACK_START] = playback_handle_start;
    handlers[TAVRO_MSG_PLAYBACK_STOP] = playback_handle_stop;
    handlers[TAVRO_MSG_PLAYBACK_VOLUME] = playback_handle_set_volume;
    handlers[TAVRO_MSG_PLAYBACK_MUTE] = playback_handle_set_mute;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));
}
