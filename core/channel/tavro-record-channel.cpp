/* Record channel: start and stop from the host, framing, encoding and the
 * two roads (data message or encrypted datagram), settings and dumps. */
#include "tavro-record-channel.h"

#include <string.h>

#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tavro-channel-types.h"
#include "tavro-apm.h"
#include "tavro-audio-codec.h"
#include "tavro-audio-device.h"
#include "tavro-audio-dump.h"
#include "tavro-channel-msg.h"
#include "tavro-channel-post.h"
#include "tavro-marshallers.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-udp-audio.h"
#include "tavro-udp-connection.h"

#define LOG_TAG "[tavro][audio][recordchannel]"
// The statistics window is 30 seconds in microseconds, the unit of g_get_monotonic_time().
#define STAT_WINDOW_US 30000000
#define AES_BLOCK 16
// Three 32-bit words: sequence, timestamp and packet length. They stay unencrypted in front of the
// AES blocks.
#define DATAGRAM_HEADER 12

struct _TavroRecordChannel {
    TavroChannel parent;
};

typedef struct {
    TavroChannelClass parent_class;
} TavroRecordChannelClass;

// State of one recording. Captured PCM enters through record_data_cb, is cut into frames under
// capture_lock, passes through the apm if there is one, is encoded under codec_lock and waits in
// "encoded" until the worker sends it. Capturing needs both a start message from the host
// (start_pending) and the share permission. When locks nest, capture_lock is the outer one and
// dump_lock or codec_lock the inner one; keep that order.
typedef struct {
    // Chosen by the latest start message and repeated to the host in the mode message that
    // precedes the first frame.
    gint32 mode;         /* worker */
    // TRUE once the mode and start-mark messages have gone out. Clearing it makes the next frame
    // send them again.
    gint started;        /* atomic */
    gint sequence;       /* atomic (uint32 on the wire) */
    gint timestamp;      /* atomic */
    GMutex codec_lock;   /* guards codec */
    TavroAudioCodec *codec;
    GMutex capture_lock; /* guards frame_bytes, partial, partial_fill, receive statistics */
    // Size of one captured frame in the host's channel count, so a mono frame has half the bytes
    // of a stereo one. Zero until the first capture start.
    gsize frame_bytes;
    // Holds the tail of a capture buffer that did not fill a frame. NULL means no capture is set
    // up, and incoming PCM is then dropped.
    guint8 *partial;
    gsize partial_fill;
    gint64 recv_window_start;
    guint32 recv_bytes;
    // Cleared by the frame writers as soon as audio_dump returns false, which ends the dump on
    // this side.
    gboolean dump_on; /* under dump_lock */
    char *dump_path;  /* under dump_lock */
    GMutex dump_lock;
    TavroAudioRecord *engine;
    TavroAudioDevice *device;
    // Obtained from the session and may be NULL. Dispose ends its thread and forgets the pointer
    // without releasing a reference.
    TavroApm *apm;
    gint64 send_window_start; /* worker */
    guint32 sent_frames;      /* worker */
    gint permission;          /* atomic */
    // Kept from the start message so that a permission granted later can start capture without a
    // new message.
    guint32 channels, format, frequency;
    // The host has asked for recording and has not stopped it. Losing the permission leaves this
    // set, which lets a later grant resume.
    gboolean start_pending; /* worker */
    // Capture was started here and not stopped since. It is distinct from "started", which tells
    // whether the host has been sent the start mark.
    gint active;            /* atomic */
    // Encoded frames on their way from the encoding thread to the worker. One send is posted for
    // each element pushed.
    GAsyncQueue *encoded;   /* TavroApmAudioContext */
    TavroApmPool *pool;
    // Without a loaded key the datagram road is not taken and frames go out as channel messages.
    gboolean has_key; /* set at construction */
    guint8 key[TAVRO_UDP_AES_KEY_SIZE];
} TavroRecordChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroRecordChannel, tavro_record_channel, TAVRO_TYPE_CHANNEL)

enum { SIGNAL_RECORD_START, SIGNAL_RECORD_STOP, SIGNAL_RECORD_VOLUME, SIGNAL_RECORD_MUTE, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

static TavroRecordChannelPrivate *rc_priv(gpointer channel)
{
    return static_cast<TavroRecordChannelPrivate *>(
        tavro_record_channel_get_instance_private(TAVRO_RECORD_CHANNEL(channel)));
}

// Returns NULL when the channel has no session, so callers keep their own defaults in that case.
static TavroMediaChannelParams *media_params(TavroChannel *channel)
{
    TavroSession *session = tavro_channel_get_session(channel);
    return session ? tavro_session_get_media_channel_params(session) : NULL;
}

// The counters are unsigned on the wire but GLib's atomics work on gint, hence the casts; the bits
// are unchanged and wrap-around is preserved. Each store is atomic by itself, not the pair.
static void set_counters(TavroRecordChannelPrivate *c, guint32 sequence, guint32 timestamp)
{
    g_atomic_int_set(&c->sequence, static_cast<gint>(sequence));
    g_atomic_int_set(&c->timestamp, static_cast<gint>(timestamp));
}

/* ---- settings messages ------------------------------------------------ */

void tavro_record_channel_send_audio_setting(TavroRecordChannel *channel)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroChannel *ch = TAVRO_CHANNEL(channel);
    // The message is sent only to a server that announced the capability. An older peer gets
    // nothing rather than an unexpected message type.
    if (!tavro_channel_test_capability(ch, TAVRO_RECORD_SERVER_CAP_AUDIO_SETTING)) {
        g_warning(LOG_TAG " %s: tavro server don't support audio setting!", __func__);
        return;
    }
    // These values are what the host receives when there are no media parameters to read.
    guint buffer_time = 500;
    double speed = 1.5;
    if (TavroMediaChannelParams *params = media_params(ch))
        g_object_get(params, "audio-buffer-time", &buffer_time, "audio-speed", &speed, NULL);
    g_info(LOG_TAG " %s: audio-buffer-time %u audio-speed %.2f", __func__, buffer_time, speed);
    TavroMsgOut *out = tavro_msg_out_new(ch, TAVRO_MSGC_RECORD_AUDIO_SETTING);
    if (!out) {
        g_warning(LOG_TAG " tavro_msg_out_new TAVRO_MSGC_RECORD_AUDIO_SETTING failed!");
        return;
    }
    // Speed travels as an integer in hundredths, so the default 1.5 is sent as 150. The cast drops
    // any fraction beyond that.
    TavroMsgcRecordAudioSetting setting = {buffer_time, static_cast<uint32_t>(speed * 100)};
    out->marshallers->msgc_record_audio_setting(out->marshaller, &setting);
    tavro_msg_out_send(out, FALSE);
    tavro_channel_safe_flush(ch);
}

void tavro_record_channel_set_server_ns_setting(TavroRecordChannel *channel)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroChannel *ch = TAVRO_CHANNEL(channel);
    // Noise suppression on the server is requested unless the media parameters say otherwise.
    gboolean ns = TRUE;
    if (TavroMediaChannelParams *params = media_params(ch))
        g_object_get(params, "server-ns-status", &ns, NULL);
    if (!tavro_channel_test_capability(ch, TAVRO_RECORD_SERVER_CAP_NS_SETTING)) {
        g_info(LOG_TAG "[audio setting] %s: send server dont support noicse setting setting", __func__);
        return;
    }
    TavroMsgOut *out = tavro_msg_out_new(ch, TAVRO_MSGC_RECORD_SET_NS);
    if (!out) {
        g_warning(LOG_TAG "[audio setting] tavro_msg_out_new TAVRO_MSGC_RECORD_SET_NS failed!");
        return;
    }
    TavroMsgcRecordSetNs msg = {static_cast<uint8_t>(ns ? 1 : 0)};
    out->marshallers->msgc_record_set_ns(out->marshaller, &msg);
    tavro_msg_out_send(out, FALSE);
    g_info(LOG_TAG "[audio setting] %s: send ns setting %d", __func__, msg.enable);
    tavro_channel_safe_flush(ch);
}

gboolean tavro_record_channel_server_supports_ns(TavroRecordChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_RECORD_CHANNEL(channel), FALSE);
    return tavro_channel_test_capability(TAVRO_CHANNEL(channel), TAVRO_RECORD_SERVER_CAP_NS_SETTING);
}

/* ---- sending ---------------------------------------------------------- */

/* Builds the record datagram: sequence, timestamp, packet length, then the
 * packet encrypted block by block; the last partial block is completed with
 * zeros and a packet of whole blocks is followed by 16 zero bytes. */
static guint8 *build_datagram(TavroRecordChannelPrivate *c, guint32 sequence, guint32 timestamp,
                              const guint8 *packet, gsize length, gsize *out_length)
{
    // Both sizes follow from the packet length. For 100 bytes, blocks is 7, 112 bytes are
    // encrypted and total is 12 + 7 * 16 = 124. For 96 bytes, blocks is 6, 96 bytes are encrypted,
    // and total is again 124 because of the extra 16 zeros. An empty packet gives 28 bytes with
    // nothing encrypted.
    gsize blocks = (length + AES_BLOCK - 1) / AES_BLOCK;
    gsize total = DATAGRAM_HEADER + (length / AES_BLOCK + 1) * AES_BLOCK;
    // The zero fill is what completes the last partial block, so it must not become a plain
    // g_malloc.
    auto *d = static_cast<guint8 *>(g_malloc0(total));
    // The header is little-endian on any host. It carries the real packet length because the
    // receiver cannot tell the zero filling from data otherwise.
    guint32 words[3] = {GUINT32_TO_LE(sequence), GUINT32_TO_LE(timestamp), GUINT32_TO_LE(static_cast<guint32>(length))};
    memcpy(d, words, sizeof words);
    memcpy(d + DATAGRAM_HEADER, packet, length);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out = 0;
    // Encryption runs in place over whole blocks. Padding is turned off since the buffer is
    // already filled up to a block boundary; with it on, OpenSSL would hold back output for a
    // final call that is not made here.
    gboolean ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), NULL, c->key, NULL) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  (blocks == 0 || EVP_EncryptUpdate(ctx, d + DATAGRAM_HEADER, &out, d + DATAGRAM_HEADER,
                                                    static_cast<int>(blocks * AES_BLOCK)) == 1);
    if (ctx)
        EVP_CIPHER_CTX_free(ctx);
    // The buffer may still hold the packet in clear, so it is wiped before it is freed. The caller
    // sees NULL and uses the data message instead.
    if (!ok) {
        OPENSSL_cleanse(d, total);
        g_free(d);
        return NULL;
    }
    *out_length = total;
    return d;
}

// Announces a recording to the host: the mode first, then the start mark. Both go out ahead of the
// first data because send_data_new calls this before it takes a frame from the queue. The counters
// return to zero here, so that first frame has sequence 0 and timestamp 0.
static void send_mark(TavroChannel *channel, TavroRecordChannelPrivate *c)
{
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_RECORD_MODE);
    TavroMsgcRecordMode mode = {0, static_cast<uint16_t>(c->mode)};
    out->marshallers->msgc_record_mode(out->marshaller, &mode);
    tavro_msg_out_send(out, FALSE);
    out = tavro_msg_out_new(channel, TAVRO_MSGC_RECORD_START_MARK);
    TavroMsgcRecordStartMark mark = {0};
    out->marshallers->msgc_record_start_mark(out->marshaller, &mark);
    tavro_msg_out_send(out, FALSE);
    g_atomic_int_set(&c->started, TRUE);
    set_counters(c, 0, 0);
    g_info("%s: send mark and started", tavro_channel_get_name(channel));
}

/* Worker: sends one encoded frame. */
static void tavro_record_channel_send_data_new(TavroChannel *channel)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    if (!g_atomic_int_get(&c->started))
        send_mark(channel, c);
    // compress_data pushes the element before it posts this call, so an element is expected here.
    // The check covers a queue that is empty all the same.
    auto *ctx = static_cast<TavroApmAudioContext *>(g_async_queue_try_pop(c->encoded));
    g_return_if_fail(ctx != NULL);
    guint32 sequence = static_cast<guint32>(g_atomic_int_get(&c->sequence));
    guint32 timestamp = static_cast<guint32>(g_atomic_int_get(&c->timestamp));
    TavroSession *session = tavro_channel_get_session(channel);
    gsize packet_length = static_cast<gsize>(ctx->encoded_length);
    gboolean sent_udp = FALSE;
    // The datagram road needs a key, a session that allows unreliable messages and a nonzero UDP
    // choice. If one is missing, the frame goes out as a data message on the channel.
    if (c->has_key && session && tavro_session_enable_unreliable_msg(session) &&
        tavro_session_get_udp_choice(session) != 0) {
        gsize length = 0;
        guint8 *datagram = build_datagram(c, sequence, timestamp, ctx->data, packet_length, &length);
        if (datagram) {
            // The datagram is handed to the session and is neither used nor freed here afterwards.
            tavro_session_send_udp_data(session, TAVRO_UDP_SEND_RECORD, datagram, length);
            sent_udp = TRUE;
        } else {
            g_warning(LOG_TAG " %s: encrypting the record datagram failed, sent on the channel", __func__);
        }
    }
    // Also reached when encryption failed, so the frame is not lost. The sequence is put in the
    // message head, while the timestamp is not sent on this road.
    if (!sent_udp) {
        TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_RECORD_DATA);
        TavroMsgcRecordPacket head = {sequence};
        out->marshallers->msgc_record_data(out->marshaller, &head);
        tavro_marshaller_add(out->marshaller, ctx->data, packet_length);
        tavro_msg_out_send(out, FALSE);
    }
    // Both roads are done with the packet bytes by now, so the element can be given up.
    tavro_apm_audio_context_destroy(ctx);
    gint64 now = g_get_monotonic_time();
    c->sent_frames++;
    // The count covers the time since the window began, which is a little over 30 seconds because
    // the test runs only when a frame is sent.
    if (now - c->send_window_start > STAT_WINDOW_US) {
        g_warning(LOG_TAG " send frame num: %u in 30s", c->sent_frames);
        c->send_window_start = now;
        c->sent_frames = 0;
    }
    // The sequence counts frames and the timestamp counts samples. After the mark, frames carry 0,
    // 1, 2 with timestamps of 0, 1 and 2 times SND_CODEC_OPUS_FRAME_SIZE. Both advance whichever
    // road the frame took.
    set_counters(c, sequence + 1, timestamp + SND_CODEC_OPUS_FRAME_SIZE);
    tavro_channel_safe_flush(channel);
}

/* Encodes one frame in place and posts its sending (capture or processing
 * thread). The channel's encoded queue takes the element. */
static void tavro_record_channel_compress_data(gpointer opaque, TavroApmAudioContext *ctx)
{
    g_return_if_fail(opaque != NULL);
    if (!ctx) {
        g_warning(LOG_TAG " %s: no frame element", __func__);
        return;
    }
    TavroChannel *channel = TAVRO_CHANNEL(opaque);
    TavroRecordChannelPrivate *c = rc_priv(channel);
    // The dump takes the PCM before encoding overwrites it. The lock keeps the path from being
    // replaced during the write.
    g_mutex_lock(&c->dump_lock);
    if (c->dump_on && !audio_dump(2, ctx->data, static_cast<gsize>(ctx->length), c->dump_path)) {
        c->dump_on = FALSE;
        g_info(LOG_TAG " stop dump audio!");
    }
    g_mutex_unlock(&c->dump_lock);
    // The encoder reads its input from the element, so it writes to a separate buffer and the
    // packet is copied back afterwards. packet_length goes in as the buffer's capacity and comes
    // out as the packet's size.
    guint8 packet[TAVRO_AUDIO_MAX_PACKET];
    int packet_length = sizeof packet;
    // The worker may destroy or replace the codec in record_start_capture or reset while this
    // thread encodes, hence the lock.
    g_mutex_lock(&c->codec_lock);
    int rc = tavro_audio_codec_encode(c->codec, ctx->data, static_cast<int>(ctx->length), packet, &packet_length);
    g_mutex_unlock(&c->codec_lock);
    if (rc != TAVRO_AUDIO_CODEC_OK) {
        g_warning(LOG_TAG " encode failed!!!");
        // A frame that cannot be encoded is dropped here. Nothing is posted for it, so it leaves
        // no gap in the sequence numbers.
        tavro_apm_audio_context_destroy(ctx);
        return;
    }
    memcpy(ctx->data, packet, static_cast<size_t>(packet_length));
    ctx->encoded_length = static_cast<guint64>(packet_length);
    // Push first, then post: the worker may run the send at once and must find the element in the
    // queue.
    g_async_queue_push(c->encoded, ctx);
    tavro::channel_post(channel, true, [channel] { tavro_record_channel_send_data_new(channel); });
}

// Writes captured PCM to the given dump slot while a dump is on. The apm road uses it for slot 4,
// the signal before processing, whereas compress_data writes slot 2, the signal about to be
// encoded.
static void record_dump(TavroRecordChannelPrivate *c, int slot, const guint8 *pcm, gsize length)
{
    g_mutex_lock(&c->dump_lock);
    if (c->dump_on && !audio_dump(slot, pcm, length, c->dump_path)) {
        c->dump_on = FALSE;
        g_info(LOG_TAG "[TAVRO APM] record channel brfore apm stop dump audio!");
    }
    g_mutex_unlock(&c->dump_lock);
}

/* A frame element of the captured frame: frames travel, are processed and
 * are encoded as stereo, so a mono capture has each sample put on both
 * channels. */
static TavroApmAudioContext *record_frame_element(TavroRecordChannelPrivate *c, const guint8 *frame)
{
    // The size decides, not the channel count: a frame that already has the fixed stereo size
    // passes unchanged, and another size is taken as mono.
    if (c->frame_bytes == TAVRO_AUDIO_FRAME_BYTES)
        return tavro_apm_audio_context_create(c->pool, frame, c->frame_bytes);
    guint8 stereo[TAVRO_AUDIO_FRAME_BYTES];
    // The limit keeps the doubled samples within the stereo buffer. If the fixed size were 1920
    // bytes, a 960-byte mono frame would give 480 samples and 480 * 4 = 1920 bytes out.
    gsize samples = MIN(c->frame_bytes, sizeof stereo / 2) / 2;
    for (gsize i = 0; i < samples; i++) {
        // Sample i is two bytes at 2i in the mono frame and lands at 4i for the first channel and
        // 4i + 2 for the second.
        memcpy(stereo + 4 * i, frame + 2 * i, 2);
        memcpy(stereo + 4 * i + 2, frame + 2 * i, 2);
    }
    return tavro_apm_audio_context_create(c->pool, stereo, samples * 4);
}

/* Capture thread: cuts PCM into whole frames. */
static void tavro_record_channel_process_data(TavroChannel *channel, const guint8 *data, gsize length)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    // Checked for each buffer, so audio stops flowing as soon as the permission is withdrawn,
    // before the worker has stopped the engine.
    if (!g_atomic_int_get(&c->permission))
        return;
    // Held for the whole loop, including encoding when there is no apm. A reset or a new start on
    // the worker therefore waits until this buffer is finished before it frees or replaces
    // "partial".
    g_mutex_lock(&c->capture_lock);
    if (!c->partial || c->frame_bytes == 0) {
        g_mutex_unlock(&c->capture_lock);
        g_debug("%s: recording didn't start or was reset", tavro_channel_get_name(channel));
        return;
    }
    while (length > 0) {
        const guint8 *frame;
        gsize taken;
        if (c->partial_fill > 0) {
            // Take no more than the frame still lacks. If that does not complete it, the whole
            // input has been used and the loop can end.
            taken = MIN(c->frame_bytes - c->partial_fill, length);
            memcpy(c->partial + c->partial_fill, data, taken);
            c->partial_fill += taken;
            if (c->partial_fill < c->frame_bytes)
                break;
            frame = c->partial;
        } else if (length < c->frame_bytes) {
            memcpy(c->partial, data, length);
            c->partial_fill = length;
            break;
        } else {
            // A full frame with nothing waiting is used straight from the input, without passing
            // through "partial".
            frame = data;
            taken = c->frame_bytes;
        }
        TavroApmAudioContext *ctx = record_frame_element(c, frame);
        // Emptied after the element has been made from it. The next round may write the following
        // remainder into the same buffer.
        if (frame == c->partial)
            c->partial_fill = 0;
        if (c->apm) {
            if (ctx)
                record_dump(c, 4, ctx->data, static_cast<gsize>(ctx->length));
            // The processed frame comes back through tavro_record_channel_compress_data, which was
            // given to the apm thread at construction. Without an apm the same function is called
            // directly on this thread.
            tavro_apm_process_near_in_thread(c->apm, ctx);
        } else {
            tavro_record_channel_compress_data(channel, ctx);
        }
        data += taken;
        length -= taken;
    }
    g_mutex_unlock(&c->capture_lock);
}

// The engine's data handler. It counts what arrives, even while the permission is off, and passes
// it on to be framed.
static void record_data_cb(gpointer opaque, const guint8 *data, gsize length)
{
    g_return_if_fail(opaque != NULL);
    g_return_if_fail(data != NULL);
    TavroRecordChannelPrivate *c = rc_priv(opaque);
    g_mutex_lock(&c->capture_lock);
    // This counts bytes, although the log line below speaks of frames.
    c->recv_bytes += static_cast<guint32>(length);
    gint64 now = g_get_monotonic_time();
    if (now - c->recv_window_start > STAT_WINDOW_US) {
        g_warning(LOG_TAG " receive total frame: %u in 30s", c->recv_bytes);
        c->recv_window_start = now;
        c->recv_bytes = 0;
    }
    // Released before process_data, which takes the same lock; a GMutex is not recursive, so
    // holding it across the call would deadlock.
    g_mutex_unlock(&c->capture_lock);
    tavro_record_channel_process_data(TAVRO_CHANNEL(opaque), data, length);
}

/* ---- start and stop --------------------------------------------------- */

static int tavro_record_desired_mode(TavroChannel *channel, int frequency)
{
    if (!g_getenv("TAVRO_DISABLE_OPUS") && tavro_audio_codec_is_capable(TAVRO_AUDIO_DATA_MODE_OPUS, frequency) &&
        tavro_channel_test_capability(channel, TAVRO_RECORD_SERVER_CAP_OPUS))
        return TAVRO_AUDIO_DATA_MODE_OPUS;
    g_warning(LOG_TAG " %s unsurportted mode!!!", tavro_channel_get_name(channel));
    return TAVRO_AUDIO_DATA_MODE_INVALID;
}

// Worker: prepares everything the capture thread relies on, then starts the engine. It is reached
// from a start message when the permission is there, or from a later grant while a start is
// pending. It does not touch "started" or the counters.
static void record_start_capture(TavroChannel *channel)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    // codec_lock is released before capture_lock is taken below. The capture thread takes
    // codec_lock while holding capture_lock, so nesting them the other way round here could
    // deadlock.
    g_mutex_lock(&c->codec_lock);
    tavro_audio_codec_destroy(&c->codec);
    int rc = tavro_audio_codec_create(&c->codec, c->mode, static_cast<int>(c->frequency), TAVRO_AUDIO_CODEC_ENCODE);
    int frame_size = tavro_audio_codec_frame_size(c->codec);
    g_mutex_unlock(&c->codec_lock);
    if (rc != TAVRO_AUDIO_CODEC_OK) {
        g_warning(LOG_TAG " Failed to create encoder!!!");
        return;
    }
    g_mutex_lock(&c->capture_lock);
    // Samples per channel times channels times 16 bits, in bytes. A 480-sample frame would give
    // 960 bytes in mono and 1920 in stereo.
    c->frame_bytes = static_cast<gsize>(frame_size) * c->channels * 16 / 8;
    // Any remainder of an earlier capture is discarded with its buffer, since the channel count
    // may have changed.
    g_free(c->partial);
    c->partial = static_cast<guint8 *>(g_malloc0(c->frame_bytes));
    c->partial_fill = 0;
    c->recv_window_start = g_get_monotonic_time();
    c->recv_bytes = 0;
    g_mutex_unlock(&c->capture_lock);
    c->send_window_start = g_get_monotonic_time();
    c->sent_frames = 0;
    g_atomic_int_set(&c->active, TRUE);
    if (c->apm) {
        tavro_apm_reset_channel_state(c->apm);
        if (tavro_apm_reinitial(c->apm) == 0)
            g_info(LOG_TAG "[TAVRO APM] record start! tavro apm reinitial success!");
    }
    // Last on purpose: PCM may arrive as soon as the engine runs, and it needs the codec, the
    // frame size and the partial buffer.
    tavro_audio_record_start(c->engine, static_cast<int>(c->format), static_cast<int>(c->channels),
                             static_cast<int>(c->frequency));
}

static void record_handle_start(TavroChannel *channel, TavroMsgIn *in)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    auto *start = static_cast<TavroMsgRecordStart *>(tavro_msg_in_parsed(in));
    g_return_if_fail(start != NULL);
    // Selected before the checks below so that the log line shows the mode even when the start is
    // refused.
    c->mode = tavro_record_desired_mode(channel, static_cast<int>(start->frequency));
    g_info("%s: fmt %u channels %u freq %u mode %s", tavro_channel_get_name(channel), start->format, start->channels,
           start->frequency, tavro_audio_codec_to_string(c->mode));
    g_return_if_fail(start->format == TAVRO_AUDIO_FMT_S16);
    g_return_if_fail(c->mode == TAVRO_AUDIO_DATA_MODE_OPUS);
    /* Frames travel in fixed stereo elements (a mono capture is put on both
     * channels) and the encoder is stereo. */
    if (start->channels == 0 || start->channels > SND_CODEC_PLAYBACK_CHAN) {
        g_warning(LOG_TAG " %s: start with %u channels refused, 1 or 2 only", tavro_channel_get_name(channel),
                  start->channels);
        return;
    }
    // Recorded before the permission is looked at. If it is missing, internal_set_share_permission
    // later finds the pending start and these parameters.
    c->start_pending = TRUE;
    c->format = TAVRO_AUDIO_FMT_S16;
    c->channels = start->channels;
    c->frequency = start->frequency;
    if (c->apm)
        tavro_apm_thread_set_start(c->apm);
    if (g_atomic_int_get(&c->permission)) {
        record_start_capture(channel);
        g_info(LOG_TAG " record start!");
    } else {
        g_info(LOG_TAG " record cannot start waitting for permission!");
    }
}

// Ends the host's request. Clearing start_pending keeps a later permission grant from starting
// capture again, and clearing "started" gives the next recording a new mark and numbering from
// zero.
static void record_handle_stop(TavroChannel *channel, TavroMsgIn *)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    g_info("%s: %s", tavro_channel_get_name(channel), "record_handle_stop");
    c->start_pending = FALSE;
    // The engine is stopped only if capture was running. It is not when the permission was missing
    // or had already been withdrawn.
    if (g_atomic_int_get(&c->active)) {
        if (c->apm)
            tavro_apm_thread_set_stop(c->apm);
        tavro_audio_record_stop(c->engine);
    } else {
        g_info(LOG_TAG " is not active cannot stop record");
    }
    g_atomic_int_set(&c->active, FALSE);
    g_atomic_int_set(&c->started, FALSE);
    set_counters(c, 0, 0);
}

static void record_handle_set_volume(TavroChannel *channel, TavroMsgIn *in)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    auto *vol = static_cast<TavroMsgAudioVolume *>(tavro_msg_in_parsed(in));
    g_return_if_fail(vol != NULL);
    if (vol->nchannels == 0) {
        g_warning(LOG_TAG " server send audio-volume-msg with 0 channels");
        return;
    }
    tavro_audio_record_volume_changed(c->engine, vol->volume, vol->nchannels);
}

static void record_handle_set_mute(TavroChannel *channel, TavroMsgIn *in)
{
    auto *mute = static_cast<TavroMsgAudioMute *>(tavro_msg_in_parsed(in));
    g_return_if_fail(mute != NULL);
    tavro_audio_record_mute_changed(rc_priv(channel)->engine, mute->mute);
}

// Worker: brings capture in line with the permission. It reads the current flag rather than a
// value passed with the call, so after quick changes each posted run acts on the latest setting.
static void internal_set_share_permission(TavroChannel *channel)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    if (g_atomic_int_get(&c->permission) && c->start_pending) {
        if (g_atomic_int_get(&c->active)) {
            g_info(LOG_TAG " share permission open, record already start");
        } else {
            g_info(LOG_TAG " share permission open, start record");
            record_start_capture(channel);
        }
        // Read again because the permission may have been withdrawn from another thread while
        // capture was being started. In that case control falls through to the stop below.
        if (g_atomic_int_get(&c->permission))
            return;
    }
    if (!g_atomic_int_get(&c->permission) && g_atomic_int_get(&c->active)) {
        g_info(LOG_TAG " share permission close, stop record");
        // start_pending and "started" are left alone, so a new grant resumes capture, and once the
        // mark has been sent the numbering goes on without another one.
        g_atomic_int_set(&c->active, FALSE);
        tavro_audio_record_stop(c->engine);
    }
}

/* ---- public operations ------------------------------------------------ */

void tavro_record_channel_set_share_permission(TavroRecordChannel *channel, gboolean permission)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    // The flag changes on the caller's thread, which cuts off incoming frames at once; starting or
    // stopping the engine is left to the worker.
    g_atomic_int_set(&rc_priv(channel)->permission, permission ? 1 : 0);
    TavroChannel *ch = TAVRO_CHANNEL(channel);
    tavro::channel_post(ch, true, [ch] { internal_set_share_permission(ch); });
}

// Feeds PCM supplied by the application into the engine, on the caller's thread. Missing or empty
// input is ignored.
void tavro_record_channel_audio_send_data(TavroRecordChannel *channel, const guint8 *pcm, gsize length)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroAudioRecord *engine = rc_priv(channel)->engine;
    if (engine && pcm && length)
        tavro_audio_record_handle_data(engine, pcm, length);
}

void tavro_record_channel_audio_restart(TavroRecordChannel *channel)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroRecordChannelPrivate *c = rc_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c] { tavro_audio_record_restart(c->engine); });
}

// Local stop, without a message from the host. The flags and counters change immediately while the
// engine is stopped on the worker. start_pending stays as it was, so if the host's request still
// stands, a later call granting the permission starts capture again.
void tavro_record_channel_audio_stop(TavroRecordChannel *channel)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroRecordChannelPrivate *c = rc_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c] { tavro_audio_record_stop(c->engine); });
    g_atomic_int_set(&c->active, FALSE);
    g_atomic_int_set(&c->started, FALSE);
    set_counters(c, 0, 0);
}

void tavro_record_channel_set_dump_path(TavroRecordChannel *channel, const char *path)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroRecordChannelPrivate *c = rc_priv(channel);
    // The path is replaced under dump_lock because the frame writers read it from other threads
    // under that lock.
    tavro::channel_post_replace_text(TAVRO_CHANNEL(channel), &c->dump_lock, &c->dump_path, path);
}

void tavro_record_channel_start_dump(TavroRecordChannel *channel)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroChannel *ch = TAVRO_CHANNEL(channel);
    TavroRecordChannelPrivate *c = rc_priv(channel);
    tavro::channel_post(ch, false, [ch, c] {
        // Tested on the worker when the dump is about to begin. If the engine is not ready,
        // neither side starts dumping.
        if (!c->engine || !tavro_audio_record_check_ready(c->engine)) {
            g_info(LOG_TAG " record audio not ready, not dump audio!");
            return;
        }
        // The flag and the dump initialisation change under one lock, so a frame writer cannot see
        // the dump on before it is initialised.
        g_mutex_lock(&c->dump_lock);
        c->dump_on = TRUE;
        audio_dump_init(1);
        // The engine gets its own copy, so it can be called after the lock is released even if the
        // path is replaced meanwhile. The copy is NULL when no path was set.
        g_autofree char *path = g_strdup(c->dump_path);
        g_mutex_unlock(&c->dump_lock);
        g_info(LOG_TAG " start dump audio!");
        // The local dump goes ahead whether or not the server can dump too; only the message
        // depends on the capability.
        if (tavro_channel_test_capability(ch, TAVRO_RECORD_SERVER_CAP_AUDIO_DUMP)) {
            TavroMsgOut *out = tavro_msg_out_new(ch, TAVRO_MSGC_RECORD_START_DUMP);
            tavro_msg_out_send(out, FALSE);
            tavro_channel_safe_flush(ch);
        } else {
            g_info(LOG_TAG " tavro server don't support audio dump!");
        }
        tavro_audio_record_start_dump(c->engine, path);
    });
}

gboolean tavro_record_channel_is_active(TavroRecordChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_RECORD_CHANNEL(channel), FALSE);
    return g_atomic_int_get(&rc_priv(channel)->active);
}

void tavro_record_channel_set_device_id(TavroRecordChannel *channel, int device_id)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    TavroRecordChannelPrivate *c = rc_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c, device_id] {
        if (c->engine)
            tavro_audio_record_set_device_id(c->engine, device_id, 0);
    });
}

// Acts directly on the caller's thread, as does resume, unlike the device change above, which is
// posted to the worker.
void tavro_record_channel_pause_record(TavroRecordChannel *channel)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    if (TavroAudioRecord *engine = rc_priv(channel)->engine)
        tavro_audio_record_pause(engine);
}

void tavro_record_channel_resume_record(TavroRecordChannel *channel, int device_id)
{
    g_return_if_fail(TAVRO_IS_RECORD_CHANNEL(channel));
    if (TavroAudioRecord *engine = rc_priv(channel)->engine)
        tavro_audio_record_resume(engine, device_id, 0);
}

TavroAudioRecord *tavro_record_channel_get_engine(TavroRecordChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_RECORD_CHANNEL(channel), NULL);
    return rc_priv(channel)->engine;
}

/* ---- object ----------------------------------------------------------- */

static void reemit_start(TavroAudioRecord *, int a, int b, int c, int d, int e, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_RECORD_START], 0, a, b, c, d, e);
}
static void reemit_stop(TavroAudioRecord *, int a, int b, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_RECORD_STOP], 0, a, b);
}
static void reemit_volume(TavroAudioRecord *, int v, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_RECORD_VOLUME], 0, v);
}
static void reemit_mute(TavroAudioRecord *, int m, gpointer channel)
{
    g_signal_emit(channel, signals[SIGNAL_RECORD_MUTE], 0, m);
}

// Called by the device watcher when the sound cards change. The engine is reopened on the worker,
// not in the watcher's callback.
static void sound_cards_changed(gpointer channel)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    tavro::channel_post(TAVRO_CHANNEL(channel), true, [c] { tavro_audio_record_reopen(c->engine); });
}

// Cuts the engine off from this channel and tells the apm thread to stop. Used before the worker
// ends and again at the start of a reset, so it has to tolerate being repeated.
static void detach_engine(TavroChannel *channel)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    if (c->engine)
        tavro_audio_record_set_data_handler(c->engine, NULL, NULL);
    if (c->apm)
        tavro_apm_thread_set_stop(c->apm);
}

// Once the channel is up, the host gets the audio and noise settings. Each is skipped if the
// server lacks its capability.
static void tavro_record_channel_up(TavroChannel *channel)
{
    tavro_record_channel_send_audio_setting(TAVRO_RECORD_CHANNEL(channel));
    tavro_record_channel_set_server_ns_setting(TAVRO_RECORD_CHANNEL(channel));
}

static void tavro_record_pre_worker_stop(TavroChannel *channel)
{
    g_info(LOG_TAG " %s, setting record data handler NULL", tavro_channel_get_name(channel));
    detach_engine(channel);
}

static void tavro_record_channel_reset(TavroChannel *channel)
{
    TavroRecordChannelPrivate *c = rc_priv(channel);
    // The supply of PCM is cut first, so that the steps below do not race with new buffers.
    detach_engine(channel);
    g_mutex_lock(&c->capture_lock);
    // A buffer being framed finishes before the lock is granted here. One that comes later finds
    // "partial" NULL and is dropped.
    g_clear_pointer(&c->partial, g_free);
    c->partial_fill = 0;
    g_mutex_unlock(&c->capture_lock);
    // Called with capture_lock released, since the data callback needs that lock to finish.
    if (c->engine)
        tavro_audio_record_stop(c->engine);
    g_atomic_int_set(&c->started, FALSE);
    set_counters(c, 0, 0);
    g_mutex_lock(&c->codec_lock);
    tavro_audio_codec_destroy(&c->codec);
    g_mutex_unlock(&c->codec_lock);
    TAVRO_CHANNEL_CLASS(tavro_record_channel_parent_class)->channel_reset(channel);
}

static void tavro_record_channel_reset_capabilities(TavroChannel *channel)
{
    GArray *caps = tavro_channel_get_caps(channel);
    // The same environment switch is tested in tavro_record_desired_mode, so Opus is not announced
    // and then refused on its account.
    if (!g_getenv("TAVRO_DISABLE_OPUS") && tavro_audio_codec_is_capable(TAVRO_AUDIO_DATA_MODE_OPUS, -1))
        TAVRO_CAPS_SET(caps, TAVRO_RECORD_CAP_OPUS);
    TAVRO_CAPS_SET(caps, TAVRO_RECORD_CAP_VOLUME);
}

static void tavro_record_channel_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_record_channel_parent_class)->constructed(object);
    TavroChannel *channel = TAVRO_CHANNEL(object);
    TavroRecordChannelPrivate *c = rc_priv(object);
    TavroSession *session = tavro_channel_get_session(channel);
    gboolean permission = tavro_session_get_allow_record(session);
    // The starting value comes from the session. Later changes arrive through
    // tavro_record_channel_set_share_permission.
    g_atomic_int_set(&c->permission, permission ? 1 : 0);
    g_info("%s initial record permission %d", tavro_channel_get_name(channel), permission);
    TavroMediaChannelParams *params = media_params(channel);
    // These defaults apply when the session offers no media parameters.
    gboolean use_gst = params ? tavro_media_channel_params_audio_use_gst(params) : TRUE;
    guint data_type = params ? tavro_media_channel_params_audio_data_type(params) : 3;
    c->engine = tavro_audio_record_new(use_gst, data_type);
    if (c->engine) {
        g_signal_connect(c->engine, "record-start", G_CALLBACK(reemit_start), channel);
        g_signal_connect(c->engine, "record-stop", G_CALLBACK(reemit_stop), channel);
        g_signal_connect(c->engine, "record-volume-changed", G_CALLBACK(reemit_volume), channel);
        g_signal_connect(c->engine, "record-mute-changed", G_CALLBACK(reemit_mute), channel);
        tavro_audio_record_set_data_handler(c->engine, channel, record_data_cb);
    }
    c->device = tavro_audio_device_new(channel, sound_cards_changed, TAVRO_AUDIO_DEVICE_RECORD);
    c->apm = session ? tavro_session_get_apm(session) : NULL;
    // The apm thread delivers its processed frames to tavro_record_channel_compress_data, with
    // this channel as the opaque argument.
    if (c->apm)
        tavro_apm_thread_start(c->apm, channel, tavro_record_channel_compress_data);
    c->pool = tavro_apm_pool_new(TAVRO_AUDIO_FRAME_BYTES);
    // The destroy function frees elements still queued when the queue itself is released.
    c->encoded = g_async_queue_new_full(reinterpret_cast<GDestroyNotify>(tavro_apm_audio_context_destroy));
    c->has_key = tavro_udp_aes_key_load(c->key);
}

// Dispose can run more than once in GObject, so each member is cleared as it is released and a
// second pass finds nothing to do.
static void tavro_record_channel_dispose(GObject *object)
{
    TavroRecordChannelPrivate *c = rc_priv(object);
    g_clear_pointer(&c->device, tavro_audio_device_free);
    if (c->engine) {
        // The handler and the signal connections carry a bare pointer to this channel. They are
        // removed before the reference is dropped, in case the engine is held elsewhere and
        // outlives it.
        tavro_audio_record_set_data_handler(c->engine, NULL, NULL);
        g_signal_handlers_disconnect_by_data(c->engine, object);
    }
    g_clear_object(&c->engine);
    if (c->apm) {
        // Must come before the queue is released, because the apm thread pushes its encoded frames
        // there.
        tavro_apm_thread_exit(c->apm);
        c->apm = NULL;
    }
    // Queue before pool: elements still waiting were created from the pool and are destroyed along
    // with the queue.
    g_clear_pointer(&c->encoded, g_async_queue_unref);
    g_clear_pointer(&c->pool, tavro_apm_pool_destroy);
    G_OBJECT_CLASS(tavro_record_channel_parent_class)->dispose(object);
}

static void tavro_record_channel_finalize(GObject *object)
{
    TavroRecordChannelPrivate *c = rc_priv(object);
    g_mutex_lock(&c->dump_lock);
    // The dump is closed only if it is still on; dump_on was already cleared if a writer ended it.
    if (c->dump_on)
        audio_dump_deinit(1);
    g_mutex_unlock(&c->dump_lock);
    g_clear_pointer(&c->dump_path, g_free);
    g_clear_pointer(&c->partial, g_free);
    tavro_audio_codec_destroy(&c->codec);
    // Wiped with OPENSSL_cleanse, which the compiler does not optimise away as it might a memset
    // before the memory is freed.
    OPENSSL_cleanse(c->key, sizeof c->key);
    // The locks go last, after their final use above.
    g_mutex_clear(&c->dump_lock);
    g_mutex_clear(&c->capture_lock);
    g_mutex_clear(&c->codec_lock);
    G_OBJECT_CLASS(tavro_record_channel_parent_class)->finalize(object);
}

// Runs before the constructed step, so the locks exist before the engine or the apm can call in.
// GObject zero-fills the private data, which leaves the other fields at 0, FALSE or NULL.
static void tavro_record_channel_init(TavroRecordChannel *self)
{
    TavroRecordChannelPrivate *c = rc_priv(self);
    g_mutex_init(&c->dump_lock);
    g_mutex_init(&c->capture_lock);
    g_mutex_init(&c->codec_lock);
}

static void tavro_record_channel_class_init(TavroRecordChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    object_class->constructed = tavro_record_channel_constructed;
    object_class->dispose = tavro_record_channel_dispose;
    object_class->finalize = tavro_record_channel_finalize;
    channel_class->channel_up = tavro_record_channel_up;
    channel_class->channel_reset = tavro_record_channel_reset;
    channel_class->channel_reset_capabilities = tavro_record_channel_reset_capabilities;
    channel_class->pre_worker_stop = tavro_record_pre_worker_stop;

    GType type = G_OBJECT_CLASS_TYPE(object_class);
    signals[SIGNAL_RECORD_START] = g_signal_new("record-start", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                                G_TYPE_NONE, 5, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT,
                                                G_TYPE_INT);
    signals[SIGNAL_RECORD_STOP] = g_signal_new("record-stop", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                               G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
    signals[SIGNAL_RECORD_VOLUME] = g_signal_new("record-volume-changed", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL,
                                                 NULL, G_TYPE_NONE, 1, G_TYPE_INT);
    signals[SIGNAL_RECORD_MUTE] = g_signal_new("record-mute-changed", type, G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL,
                                               G_TYPE_NONE, 1, G_TYPE_INT);

    // Indexed by message type, with mute as the highest one handled. Types without a handler of
    // their own stay NULL.
    TavroMsgHandler handlers[TAVRO_MSG_RECORD_MUTE + 1] = {};
    handlers[TAVRO_MSG_RECORD_START] = record_handle_start;
    handlers[TAVRO_MSG_RECORD_STOP] = record_handle_stop;
    handlers[TAVRO_MSG_RECORD_VOLUME] = record_handle_set_volume;
    handlers[TAVRO_MSG_RECORD_MUTE] = record_handle_set_mute;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));
}
