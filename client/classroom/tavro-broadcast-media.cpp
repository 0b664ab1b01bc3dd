/* The media plane of the broadcast: the teacher's frames and sound onto the
 * multicast channels, and the student's decoding, playing and hand-out of
 * what arrives. */
#include "tavro-broadcast-priv.h"

#include "tavro-classroom-refusals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-handoff.h"
#include "tavro-playback-channel.h"
#include "tavro-udp-pieces.h"
#include "tavro-video-decoder-gstdemux.h"

namespace {

// The window closes only when more than this has passed, so an elapsed time of 2999999 leaves it
// open and 3000000 is the first to close it.
constexpr gint64 kStatsWindowUs = 2999999;

void frame_release(TavroStreamFrame *frame)
{
    g_free(frame->data);
    g_free(frame);
}

// Copies the bytes so that the caller's buffer can go as soon as the call returns. An empty input
// gives a frame with null data and size 0, which frame_release still handles.
TavroStreamFrame *frame_copy(const guint8 *data, gsize size)
{
    auto *frame = g_new0(TavroStreamFrame, 1);
    frame->data = static_cast<uint8_t *>(g_memdup2(data, size));
    frame->size = static_cast<uint32_t>(size);
    frame->release = frame_release;
    return frame;
}

// Goes through the frame's own release function, so it suits any frame whatever its owner. It is
// also the destroy function of the pre-queue.
void frame_free(gpointer data)
{
    auto *frame = static_cast<TavroStreamFrame *>(data);
    frame->release(frame);
}

/* Elapsed µs when the statistics window closed (and restarts it), else 0. */
gint64 window_closed(BroadcastPriv *p)
{
    gint64 now = g_get_monotonic_time();
    gint64 start = p->stats_time.load();
    if (now - start <= kStatsWindowUs)
        return 0;
    p->stats_time.store(now);
    return now - start > 0 ? now - start : 1;
}

int rate(guint64 count, gint64 elapsed)
{
    // Multiplies before dividing to keep precision in whole numbers: 89 frames in 3000000 µs give
    // 89000000 / 3000000 = 29 per second, the fraction cut off. elapsed must not be 0, so callers
    // use only the non-zero result of window_closed.
    return static_cast<int>(count * 1000000 / static_cast<guint64>(elapsed));
}

/* media_lock held. */
TavroStreamFrame *pre_queue_pop_locked(BroadcastPriv *p)
{
    if (p->pre_queue == nullptr)
        return nullptr;
    auto *f = static_cast<TavroStreamFrame *>(g_async_queue_try_pop(p->pre_queue));
    // Keeps pre_queue_bytes equal to the sum of the sizes still queued; popping a frame any other
    // way would make the byte limit drift.
    if (f != nullptr)
        p->pre_queue_bytes -= f->size;
    return f;
}

/* media_lock held: the 400-frame and byte limits, then a copy into the
 * pre-queue. */
void pre_queue_push_locked(BroadcastPriv *p, const guint8 *data, gsize size)
{
    if (p->pre_queue == nullptr)
        return;
    guint len = static_cast<guint>(g_async_queue_length(p->pre_queue));
    // The length is taken before the push, so with a limit of 400 the 401st frame still goes in
    // and the next one finds 401 and clears. The byte test subtracts instead of adding so that a
    // huge size cannot wrap round; it relies on pre_queue_bytes never passing the maximum, which
    // this check ensures.
    if (len > BC_PRE_QUEUE_LIMIT || size > BC_PRE_QUEUE_MAX_BYTES - p->pre_queue_bytes) {
        /* A flood of frames clears the queue again and again. */
        if (tavro::classroom::count_refusal(&p->pre_queue_clears))
            g_warning("[broadcast] pre queue len %u is too large, clear queue (%zu bytes held, %" G_GUINT64_FORMAT
                      " clears so far)",
                      len, static_cast<size_t>(p->pre_queue_bytes), p->pre_queue_clears);
        // The whole backlog goes, not just the oldest frame. That brings the byte count back to 0,
        // so the new frame then fits unless it is over the limit by itself.
        while (TavroStreamFrame *f = pre_queue_pop_locked(p))
            frame_free(f);
        if (size > BC_PRE_QUEUE_MAX_BYTES)
            return;
    }
    g_async_queue_push(p->pre_queue, frame_copy(data, size));
    p->pre_queue_bytes += size;
}

} // namespace

// Counts the bytes of frames handed to the player. It lives in a reference-counted box shared by
// the broadcast and each such frame, so a frame released after bc_media_free still finds a valid
// counter. It is atomic because a release need not hold media_lock.
struct HeldBytes {
    std::atomic<gsize> bytes;
};

namespace {

// Undoes player_frame. The size and owner are read before the frame is freed, and the count is
// lowered before the box reference goes, since that may be the last one.
void held_frame_release(TavroStreamFrame *frame)
{
    auto *held = static_cast<HeldBytes *>(frame->owner);
    held->bytes.fetch_sub(frame->size);
    g_atomic_rc_box_release(held);
    frame_release(frame);
}

/* A frame for the player: its bytes count as held until the player
 * releases it. */
TavroStreamFrame *player_frame(BroadcastPriv *p, TavroStreamFrame *frame)
{
    frame->owner = g_atomic_rc_box_acquire(p->player_bytes);
    frame->release = held_frame_release;
    // Added before the frame reaches the player, so a release that happens inside the queue call
    // cannot take the count below zero.
    p->player_bytes->bytes.fetch_add(frame->size);
    return frame;
}

gboolean dump_job(gpointer data);

// One frame on its way to the dump file. The job holds only a weak reference to the broadcast, so
// p may be used only while a strong reference taken from owner is held. The bytes are the job's
// own copy.
struct DumpJob {
    BroadcastPriv *p;
    GWeakRef owner;
    GBytes *bytes;
};

void dump_job_free(gpointer data)
{
    auto *job = static_cast<DumpJob *>(data);
    // The weak reference must be cleared before the job's memory goes, because GObject keeps track
    // of its address.
    g_weak_ref_clear(&job->owner);
    g_bytes_unref(job->bytes);
    g_free(job);
}

gboolean dump_job(gpointer data)
{
    auto *job = static_cast<DumpJob *>(data);
    // Yields a strong reference, or null once the broadcast is being disposed of. In that case p
    // may be gone too, so the job ends without touching it.
    GObject *owner = static_cast<GObject *>(g_weak_ref_get(&job->owner));
    if (owner == nullptr)
        return G_SOURCE_REMOVE;
    BroadcastPriv *p = job->p;
    {
        std::lock_guard<std::mutex> guard(p->save_lock);
        gsize size = 0;
        const void *bytes = g_bytes_get_data(job->bytes, &size);
        // The file is looked at again under save_lock because it may have been closed or replaced
        // since the job was queued. save_video is not tested, so frames queued before a stop are
        // still written.
        if (p->save_file != nullptr && (fwrite(bytes, 1, size, p->save_file) != size || fflush(p->save_file) != 0))
            g_warning("[broadcast] write dump file failed: %s", g_strerror(errno));
    }
    // Dropped after save_lock is released: this may be the last reference, and bc_media_free takes
    // that same lock, which is not recursive.
    g_object_unref(owner);
    return G_SOURCE_REMOVE;
}


// Counts the decoded frame and tells the user interface; it does not take the picture itself,
// which tavro_broadcast_get_image fetches from the player.
void player_new_sample(TavroVideoPlayer *, gpointer user_data)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p == nullptr)
        return;
    p->decoded_frames.fetch_add(1);
    tavro_notify_image_change(p->context, 0, 0, 0, 0, 0, 0, 0, 4);
}

// The teacher's second stage when the demuxer is in use: frames queued by
// tavro_broadcast_send_stream_data come out here and go on to the video channel. The sample is
// released only after bc_send_frame returns, as its data is used until then.
void demuxer_new_sample(TavroVideoDecoder *decoder, gpointer user_data)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p == nullptr)
        return;
    TavroDecodedFrame *sample = tavro_video_decoder_handle_stream_data(decoder);
    if (sample == nullptr)
        return;
    if (sample->data != nullptr && sample->size > 0)
        bc_send_frame(p, sample->data, static_cast<gsize>(sample->size));
    if (sample->release != nullptr)
        sample->release(sample);
}

// Sends each packet on as it came, without encoding it, unlike the recorded sound, which
// tavro_broadcast_handle_record_pcm encodes first.
void playback_transfer(gpointer user_data, const guint8 *packet, guint length)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p != nullptr && packet != nullptr && length > 0)
        bc_send_datagram(p, BC_INDEX_PLAYBACK_AUDIO, packet, length);
}

/* Sound-card change: reopen the audio object on the main context. */
gboolean reopen_job(gpointer data)
{
    if (TAVRO_IS_AUDIO_RECORD(data))
        tavro_audio_record_reopen(TAVRO_AUDIO_RECORD(data));
    else if (TAVRO_IS_AUDIO_PLAYBACK(data))
        tavro_audio_playback_reopen(TAVRO_AUDIO_PLAYBACK(data));
    return G_SOURCE_REMOVE;
}

void sound_cards_changed(gpointer audio)
{
    // The job holds its own reference to the audio object, given back by g_object_unref, so
    // bc_media_free may drop the object while a reopen is still pending.
    tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, 0, reopen_job, g_object_ref(audio), g_object_unref);
}

// Shared by the record and playback sound. Lock, flag, decoder and player come in by reference so
// that they are read only once the lock is held; otherwise bc_student_audio_start could replace
// the decoder in the middle of a decode.
void decode_and_play(std::mutex &lock, int &active, TavroAudioCodec *&decoder, TavroAudioPlayback *&player,
                     const guint8 *data, gsize size, const char *failure)
{
    std::lock_guard<std::mutex> guard(lock);
    // Sound that arrives before the student's audio has been started is dropped without a warning.
    if (player == nullptr || !active)
        return;
    guint8 pcm[TAVRO_AUDIO_FRAME_BYTES] = {};
    // On entry this is the room in pcm, and after a successful decode the number of bytes to play.
    int out_len = sizeof pcm;
    if (decoder == nullptr || size > G_MAXINT ||
        tavro_audio_codec_decode(decoder, data, static_cast<int>(size), pcm, &out_len) != TAVRO_AUDIO_CODEC_OK) {
        g_warning("%s", failure);
        return;
    }
    tavro_audio_playback_queue_data(player, static_cast<guint32>(out_len), 0, 0, 0, pcm, 1.0, 500);
}

// Returns a reference the caller must drop, or null without a context, session or channel. The
// channel is referenced before the session is let go, since the session may hold the only other
// reference.
TavroPlaybackChannel *ref_playback_channel(BroadcastPriv *p)
{
    TavroSession *s = p->context != nullptr ? tavro_context_ref_session(p->context) : nullptr;
    if (s == nullptr)
        return nullptr;
    TavroChannel *c = tavro_session_get_playback_channel(s);
    if (c != nullptr)
        g_object_ref(c);
    g_object_unref(s);
    return c != nullptr ? TAVRO_PLAYBACK_CHANNEL(c) : nullptr;
}

} // namespace

// May be called again: it creates only what is missing, so queued frames and the held-bytes count
// survive. The statistics clock starts now, so the first window is not measured from zero.
void bc_media_init(BroadcastPriv *p)
{
    std::lock_guard<std::mutex> guard(p->media_lock);
    if (p->pre_queue == nullptr)
        p->pre_queue = g_async_queue_new_full(frame_free);
    if (p->player_bytes == nullptr)
        p->player_bytes = g_atomic_rc_box_new0(HeldBytes);
    p->stats_time.store(g_get_monotonic_time());
}

// Tears the media state down one lock at a time, never holding two, so it sets no lock order
// against the other functions. The device watches go first because sound_cards_changed takes a
// reference to the audio objects that are dropped further down.
void bc_media_free(BroadcastPriv *p)
{
    g_clear_pointer(&p->record_pipeline_watch, tavro_audio_device_free);
    g_clear_pointer(&p->playback_data_player_watch, tavro_audio_device_free);
    g_clear_pointer(&p->record_data_player_watch, tavro_audio_device_free);
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        // Disconnecting comes before the unref because the player can outlive it, for instance
        // while tavro_broadcast_get_image holds a reference, and the handler's user data is the
        // broadcast.
        if (p->player != nullptr && p->player_handler != 0)
            g_signal_handler_disconnect(p->player, p->player_handler);
        p->player_handler = 0;
        g_clear_object(&p->player);
        if (p->demuxer != nullptr && p->demuxer_handler != 0)
            g_signal_handler_disconnect(p->demuxer, p->demuxer_handler);
        p->demuxer_handler = 0;
        g_clear_object(&p->demuxer);
        if (p->pre_queue != nullptr) {
            // Emptied by hand although the queue's destroy function would free the frames: only
            // the pop helper brings pre_queue_bytes back to 0, which a later bc_media_init relies
            // on.
            while (TavroStreamFrame *f = pre_queue_pop_locked(p))
                frame_free(f);
            g_clear_pointer(&p->pre_queue, g_async_queue_unref);
        }
        // Gives up only the broadcast's own reference; frames still with the player keep the box
        // alive until they are released.
        g_clear_pointer(&p->player_bytes, g_atomic_rc_box_release);
    }
    {
        std::lock_guard<std::mutex> guard(p->record_lock);
        // The handler is cleared first because a pending reopen_job can keep the recorder alive
        // past the unref, and its user data is the broadcast.
        if (p->record_pipeline != nullptr)
            tavro_audio_record_set_data_handler(p->record_pipeline, nullptr, nullptr);
        g_clear_object(&p->record_pipeline);
    }
    {
        std::lock_guard<std::mutex> guard(p->encoder_lock);
        tavro_audio_codec_destroy(&p->record_encoder);
    }
    {
        std::lock_guard<std::mutex> guard(p->audio_lock);
        g_clear_object(&p->record_data_player);
        tavro_audio_codec_destroy(&p->record_decoder);
    }
    {
        std::lock_guard<std::mutex> guard(p->playback_data_lock);
        g_clear_object(&p->playback_data_player);
        tavro_audio_codec_destroy(&p->playback_decoder);
    }
    std::lock_guard<std::mutex> guard(p->save_lock);
    if (p->save_file != nullptr) {
        fclose(p->save_file);
        p->save_file = nullptr;
    }
}

void bc_dump_copy(BroadcastPriv *p, const guint8 *data, gsize size)
{
    {
        std::lock_guard<std::mutex> guard(p->save_lock);
        // Tested before anything is copied, so a frame costs only a lock when no dump is running.
        // dump_job checks the file again later.
        if (!p->save_video || p->save_file == nullptr)
            return;
    }
    TavroBroadcast *owner = p->self;
    auto *job = g_new0(DumpJob, 1);
    job->p = p;
    g_weak_ref_init(&job->owner, owner);
    // The copy is needed because the write happens later, when the caller may already have freed
    // its frame, as tavro_broadcast_send_stream_data does.
    job->bytes = g_bytes_new(data, size);
    tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, 0, dump_job, job, dump_job_free);
}

void bc_send_frame(BroadcastPriv *p, const guint8 *data, gsize size)
{
    p->sent_frames.fetch_add(1);
    if (gint64 elapsed = window_closed(p)) {
        // exchange reads and clears the counter in one step, so a frame counted meanwhile by
        // another thread falls into the next window and is not lost.
        g_info("[broadcast] video_send_fps %d", rate(p->sent_frames.exchange(0), elapsed));
    }
    bc_dump_copy(p, data, size);
    bc_send_datagram(p, BC_INDEX_VIDEO, data, size);
}

// Takes a frame along one of three ways: before the start it waits in the pre-queue, after it the
// frame goes straight to the network, or through the demuxer when demuxer_active is set. The
// caller keeps its buffer. A result of 0 means the frame was accepted, not that it was sent.
int tavro_broadcast_send_stream_data(TavroBroadcast *broadcast, const void *data, int length)
{
    if (broadcast == nullptr || data == nullptr) {
        g_warning("[broadcast] send_stream_data context or data pointer is NULL");
        return -1;
    }
    BroadcastPriv *p = tavro_broadcast_checked_priv(broadcast);
    if (p == nullptr || length < 0) {
        g_warning("[broadcast] send_stream_data obj check failed or priv is NULL");
        return -1;
    }
    const auto *bytes = static_cast<const guint8 *>(data);
    gsize size = static_cast<gsize>(length);
    if (size > tavro::classroom::kUdpPieceMaxGroup) {
        /* No student would take it. */
        g_warning("[broadcast] stream frame of %zu bytes is over %zu, not sent", static_cast<size_t>(size),
                  tavro::classroom::kUdpPieceMaxGroup);
        return -1;
    }
    /* Frames to send leave the lock first: the send waits for the session
     * loop, whose handlers take media_lock too. */
    std::vector<TavroStreamFrame *> to_send;
    bool send_new = false;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        if (p->started && !p->demuxer_active.load()) {
            guint len = p->pre_queue != nullptr ? static_cast<guint>(g_async_queue_length(p->pre_queue)) : 0;
            if (len > 0)
                g_info("[broadcast] push %u buffers into net", len);
            while (TavroStreamFrame *f = pre_queue_pop_locked(p))
                to_send.push_back(f);
            send_new = true;
        } else if (p->started) {
            if (p->demuxer != nullptr) {
                guint len = static_cast<guint>(g_async_queue_length(p->pre_queue));
                if (len > 0)
                    g_info("[broadcast] push %u buffers into demuxer", len);
                // Queued frames are handed over to the demuxer and not freed here. They go in
                // before the new frame, so the stream keeps its order.
                while (TavroStreamFrame *f = pre_queue_pop_locked(p))
                    tavro_video_decoder_queue_frame(p->demuxer, f);
                tavro_video_decoder_queue_frame(p->demuxer, frame_copy(bytes, size));
            }
        } else {
            pre_queue_push_locked(p, bytes, size);
        }
    }
    // Frames held back before the start go out ahead of the new one, since later video frames can
    // depend on earlier ones. These are still owned here and are freed after sending.
    for (TavroStreamFrame *f : to_send) {
        bc_send_frame(p, f->data, f->size);
        frame_free(f);
    }
    if (send_new)
        bc_send_frame(p, bytes, size);
    return 0;
}

TavroDecodedFrame *tavro_broadcast_get_image(TavroBroadcast *broadcast)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(broadcast);
    if (p == nullptr) {
        g_warning("[broadcast] broadcast obj is NULL");
        return nullptr;
    }
    TavroVideoPlayer *player = nullptr;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        // The player is referenced under the lock but used outside it, so fetching a picture does
        // not hold up incoming frames and bc_media_free can run meanwhile.
        if (p->player != nullptr)
            player = TAVRO_VIDEO_PLAYER(g_object_ref(p->player));
    }
    if (player == nullptr) {
        g_info("[broadcast] broadcastPlayer is NULL");
        return nullptr;
    }
    // Counts calls, including those that yield no picture, so video_render_fps shows how often
    // pictures were asked for.
    p->fetched_frames.fetch_add(1);
    TavroDecodedFrame *frame = tavro_video_player_handle_stream_data(player);
    g_object_unref(player);
    return frame;
}

/* media_lock held. */
void bc_player_start_locked(BroadcastPriv *p)
{
    // The player must exist. A failed start is only logged; the player object stays in place.
    if (!tavro_video_player_start(p->player, TAVRO_VIDEO_CODEC_TYPE_H264, static_cast<int>(p->stream_width),
                                  static_cast<int>(p->stream_height), 1))
        g_warning("[broadcast] video decode start failed");
}

void tavro_broadcast_recv_stream_data(gpointer object, const guint8 *data, gsize size)
{
    if (object == nullptr || data == nullptr) {
        g_warning("[broadcast] recv_stream_data context or data pointer is NULL");
        return;
    }
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr) {
        g_warning("[broadcast] recv_stream_data obj check failed or priv is NULL");
        return;
    }
    // Counted before any decision, so frames dropped later still count. With 90 received and 81
    // queued in a window, the logged percentage is 0.90, a fraction and not a value out of 100.
    p->received_packets.fetch_add(1);
    bool dump = false;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        if (p->started && p->player != nullptr) {
            int waiting = tavro_video_player_get_decoding_length(p->player);
            gsize held = p->player_bytes->bytes.load();
            // held can pass the maximum, because frames flushed from the pre-queue below are added
            // without this test. The min keeps the subtraction from wrapping: with a maximum of 10
            // and 12 held it gives 0, so any non-empty frame triggers the reset, where 10 - 12
            // would become a huge allowance.
            if (waiting > BC_BACKLOG_LIMIT || size > BC_BACKLOG_MAX_BYTES - std::min<gsize>(held, BC_BACKLOG_MAX_BYTES)) {
                g_warning("[broadcast] decoding lenght=%d is too large, reset decoder (%zu bytes held)", waiting,
                          static_cast<size_t>(held));
                // A decoder that has fallen behind is restarted instead of being left to catch up.
                // The frame just received is dropped as well, and the pre-queue is left for the
                // next frame to flush.
                tavro_video_player_reset(p->player);
                bc_player_start_locked(p);
                return;
            }
            guint len = static_cast<guint>(g_async_queue_length(p->pre_queue));
            if (len > 0)
                g_info("[broadcast] push %u buffers into decoder", len);
            while (TavroStreamFrame *f = pre_queue_pop_locked(p))
                tavro_video_player_queue_frame(p->player, player_frame(p, f));
            // Counts only the newly received frame, not those flushed from the pre-queue, to match
            // received_packets over the same window.
            p->queued_frames.fetch_add(1);
            if (gint64 elapsed = window_closed(p)) {
                guint64 queued = p->queued_frames.exchange(0), received = p->received_packets.exchange(0);
                g_info("[broadcast] video_recv_fps %d, video_dec_fps %d, video_render_fps %d, percentage %.2f",
                       rate(queued, elapsed), rate(p->decoded_frames.exchange(0), elapsed),
                       rate(p->fetched_frames.exchange(0), elapsed),
                       received > 0 ? static_cast<double>(queued) / static_cast<double>(received) : 0.0);
            }
            if (!tavro_video_player_queue_frame(p->player, player_frame(p, frame_copy(data, size))))
                g_warning("[broadcast] queue frame failed");
            // Only noted here, so the dump copy is made after media_lock is released. Frames
            // flushed from the pre-queue are not dumped on this side, whereas the sending side
            // dumps them through bc_send_frame.
            dump = true;
        } else if (!p->started) {
            // Reached only before the start; once started without a player, the frame is dropped.
            pre_queue_push_locked(p, data, size);
        }
    }
    if (dump)
        bc_dump_copy(p, data, size);
}

void tavro_broadcast_recv_record_data(gpointer object, const guint8 *data, gsize size)
{
    if (object == nullptr || data == nullptr) {
        g_warning("[broadcast] recv_record_data context or data pointer is NULL");
        return;
    }
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr) {
        g_warning("[broadcast] recv_record_data obj check failed or priv is NULL");
        return;
    }
    decode_and_play(p->audio_lock, p->audio_active, p->record_decoder, p->record_data_player, data, size,
                    "[broadcast] record data decode failed");
}

void tavro_broadcast_recv_playback_data(gpointer object, const guint8 *data, gsize size)
{
    if (object == nullptr || data == nullptr) {
        g_warning("[broadcast] recv_playback_data context or data pointer is NULL");
        return;
    }
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr) {
        g_warning("[broadcast] recv_playback_data obj check failed or priv is NULL");
        return;
    }
    decode_and_play(p->playback_data_lock, p->playback_data_active, p->playback_decoder, p->playback_data_player,
                    data, size, "[broadcast] playback data decode failed");
}

void tavro_broadcast_handle_record_pcm(gpointer object, const guint8 *pcm, gsize length)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr || pcm == nullptr)
        return;
    guint8 packet[TAVRO_AUDIO_MAX_PACKET];
    int out_len = sizeof packet;
    // Starts as an error so that a missing encoder or a buffer that is not exactly one audio frame
    // ends in the same warning as a failed encode.
    int result = TAVRO_AUDIO_CODEC_INVALID_ENCODE_SIZE;
    {
        std::lock_guard<std::mutex> guard(p->encoder_lock);
        if (p->record_encoder != nullptr && length == TAVRO_AUDIO_FRAME_BYTES)
            result = tavro_audio_codec_encode(p->record_encoder, pcm, static_cast<int>(length), packet, &out_len);
    }
    if (result != TAVRO_AUDIO_CODEC_OK) {
        g_warning("[broadcast] record data encode failed");
        return;
    }
    // Sent after encoder_lock is released, because the send waits for the session loop and would
    // otherwise hold up bc_record_start and bc_media_free.
    bc_send_datagram(p, BC_INDEX_RECORD_AUDIO, packet, static_cast<gsize>(out_len));
}

void bc_set_transfer_handler(TavroBroadcast *self, BroadcastPriv *p, gboolean on)
{
    TavroPlaybackChannel *channel = ref_playback_channel(p);
    if (channel == nullptr)
        return;
    // Turning the handler on without a broadcast clears it instead, so the channel never gets the
    // callback with null user data.
    if (on && self != nullptr)
        tavro_playback_channel_set_transfer_handler(channel, self, playback_transfer);
    else
        tavro_playback_channel_set_transfer_handler(channel, nullptr, nullptr);
    g_object_unref(channel);
}

void bc_connect_player(TavroBroadcast *self, BroadcastPriv *p)
{
    // p->player must already be set. The connection takes no reference to the broadcast, so the id
    // is kept for bc_media_free to disconnect; connecting twice would lose the first id.
    p->player_handler = g_signal_connect(p->player, "new-sample", G_CALLBACK(player_new_sample), self);
}

void bc_connect_demuxer(TavroBroadcast *self, BroadcastPriv *p)
{
    std::lock_guard<std::mutex> guard(p->media_lock);
    // The demuxer is created and connected once and then reused, so repeated calls do not add a
    // second handler that would send each frame twice. Setting demuxer_active, which routes frames
    // to it, is left to the caller.
    if (p->demuxer == nullptr) {
        p->demuxer = tavro_video_decoder_gstdemux_new();
        if (p->demuxer == nullptr) {
            g_warning("[broadcast] create gst demuxer failed");
            return;
        }
        p->demuxer_handler = g_signal_connect(p->demuxer, "new-sample", G_CALLBACK(demuxer_new_sample), self);
    }
    tavro_video_decoder_mark(p->demuxer, 1);
}

int bc_record_start(TavroBroadcast *self, BroadcastPriv *p)
{
    {
        std::lock_guard<std::mutex> guard(p->encoder_lock);
        // Each start gets a new encoder, so no codec state carries over from an earlier recording.
        // It is made before the recorder starts, because tavro_broadcast_handle_record_pcm drops
        // sound while there is none.
        tavro_audio_codec_destroy(&p->record_encoder);
        if (tavro_audio_codec_create(&p->record_encoder, TAVRO_AUDIO_DATA_MODE_OPUS, SND_CODEC_OPUS_PLAYBACK_FREQ,
                                     TAVRO_AUDIO_CODEC_ENCODE) != 0) {
            g_warning("[broadcast] create record encoder failed");
            return -1;
        }
    }
    std::lock_guard<std::mutex> guard(p->record_lock);
    if (p->record_pipeline == nullptr) {
        g_info("[broadcast] create record pipeline");
        p->record_pipeline = tavro_audio_record_new(TRUE, 1);
        if (p->record_pipeline == nullptr) {
            g_warning("[broadcast] create record pipeline failed");
            return -1;
        }
        tavro_audio_record_set_data_handler(p->record_pipeline, self, tavro_broadcast_handle_record_pcm);
        // The watch is made once, with the recorder it belongs to; later starts reuse both.
        if (p->record_pipeline_watch == nullptr)
            p->record_pipeline_watch =
                tavro_audio_device_new(p->record_pipeline, sound_cards_changed, TAVRO_AUDIO_DEVICE_RECORD);
    }
    g_info("[broadcast] mark record pipeline to start");
    tavro_audio_record_start(p->record_pipeline, TAVRO_AUDIO_FMT_S16, SND_CODEC_PLAYBACK_CHAN,
                             SND_CODEC_OPUS_PLAYBACK_FREQ);
    return 0;
}

void bc_record_stop(BroadcastPriv *p)
{
    std::lock_guard<std::mutex> guard(p->record_lock);
    // Only stops the recorder. The object, its watch and the encoder stay until the next
    // bc_record_start or bc_media_free.
    if (p->record_pipeline != nullptr)
        tavro_audio_record_stop(p->record_pipeline);
}

int bc_student_audio_start(TavroBroadcast *, BroadcastPriv *p, bool record)
{
    // These references pick one complete set, so the lock taken below is the same one
    // decode_and_play uses for that decoder and player.
    std::mutex &lock = record ? p->audio_lock : p->playback_data_lock;
    TavroAudioCodec *&decoder = record ? p->record_decoder : p->playback_decoder;
    TavroAudioPlayback *&player = record ? p->record_data_player : p->playback_data_player;
    TavroAudioDevice *&watch = record ? p->record_data_player_watch : p->playback_data_player_watch;
    const char *what = record ? "record" : "playback";
    std::lock_guard<std::mutex> guard(lock);
    tavro_audio_codec_destroy(&decoder);
    if (tavro_audio_codec_create(&decoder, TAVRO_AUDIO_DATA_MODE_OPUS, SND_CODEC_OPUS_PLAYBACK_FREQ,
                                 TAVRO_AUDIO_CODEC_DECODE) != 0) {
        g_warning("[broadcast] create %s decoder failed", what);
        return -1;
    }
    if (player == nullptr) {
        g_info("[broadcast] create the %s data player", what);
        player = tavro_audio_playback_new(TRUE, 1);
        if (player == nullptr) {
            g_warning("[broadcast] create the %s data player failed", what);
            return -1;
        }
        if (watch == nullptr)
            watch = tavro_audio_device_new(player, sound_cards_changed, TAVRO_AUDIO_DEVICE_PLAYBACK);
    }
    g_info(record ? "[broadcast] mark record data player to start" : "[broadcast] mark playback data player start");
    // The active flag is set only after the player has started, so a failure above returns without
    // switching the sound on.
    tavro_audio_playback_start(player, TAVRO_AUDIO_FMT_S16, SND_CODEC_PLAYBACK_CHAN, SND_CODEC_OPUS_PLAYBACK_FREQ);
    (record ? p->audio_active : p->playback_data_active) = 1;
    return 0;
}

void bc_save_video(BroadcastPriv *p, bool start)
{
    std::lock_guard<std::mutex> guard(p->save_lock);
    if (!start) {
        g_info("[broadcast] stop dump video");
        // Only the flag is cleared. The file stays open until the next start or bc_media_free, so
        // jobs already queued by bc_dump_copy can still write their frames.
        p->save_video = 0;
        return;
    }
    g_info("[broadcast] start dump video");
    if (p->save_file != nullptr) {
        fclose(p->save_file);
        p->save_file = nullptr;
    }
    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    // The name is exact to the second, so a second start within the same second opens the same
    // path and O_TRUNC empties the earlier dump.
    strftime(stamp, sizeof stamp, "%F_%H_%M_%S", &tm_now);
    char path[200];
    g_snprintf(path, sizeof path, "/tmp/%s.h264", stamp);
    /* /tmp is shared: never follow a link planted there, keep the file to
     * its owner and refuse one that belongs to someone else. */
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    // Checks the opened descriptor, not the path, so the file examined is the one that will be
    // written even if the name is changed meanwhile.
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        // Set by hand because a successful fstat leaves errno without a meaning, and the warning
        // below prints it.
        errno = EPERM;
    }
    FILE *file = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
    if (file == nullptr) {
        g_warning("[broadcast] open file failed %s, %s", g_strerror(errno), path);
        // Reached with an open descriptor only when fdopen failed. After a success the FILE owns
        // the descriptor and fclose closes it.
        if (fd >= 0)
            close(fd);
        return;
    }
    p->save_file = file;
    p->save_video = 1;
}
