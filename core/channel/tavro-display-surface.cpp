/* Display surfaces and their canvases, the per-surface decode thread, the
 * draw-copy path with its image frame-rate control, and the stream path. */
#include <string.h>

#include "tavro-display-channel-priv.h"
#include "tavro-log.h"
#include "tavro-media-channel-params.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-settings.h"
#include "tavro-stat.h"

// Turns display messages into canvases, decoded pictures and stream playback. A create message
// builds a surface with its decoder, input queue and thread. A draw message becomes a record that
// passes through the input queue, the decode thread and the shared decoded queue, after which the
// worker announces it. Stream messages go to the channel's video player instead, and pictures that
// come up for announcement in stream mode are discarded. Queue lengths on both paths drive the
// frame rates asked of the server. Removing a surface joins its thread before the decoder and
// canvas are freed.
#define STATUS_LOG(...) tavro_compression_log_status(G_LOG_LEVEL_INFO, TAVRO_STRLOC, G_STRFUNC, __VA_ARGS__)

namespace {

/* Marks the end of a surface's input queue. */
int g_stop_marker;
// The address of a static variable cannot equal that of an allocated record, so a pointer
// comparison is enough to tell the marker from work.
gpointer const kStopMarker = &g_stop_marker;

constexpr gint64 kLowEndLimit = 8294400; /* 1920 x 1080 x 4 */
// Number of recent decodes that the average decode time covers.
constexpr int kDecodeTimes = 5;
/* The stream frame-rate control: rates are measured over 1 s; the device
 * rate may drop to what was decoded once a 5 s window has three samples of
 * trouble and goes back to the maximum after 10 s without a drop; its
 * figures are logged every 2 s. */
constexpr gint64 kStreamRateWindowUs = 1000000;
constexpr guint32 kStreamDownWindowMs = 5000;
constexpr guint32 kStreamUpWindowMs = 10000;
constexpr gint32 kStreamLogIntervalMs = 2000;

TavroDisplayChannelPrivate *priv_of(TavroChannel *channel)
{
    return TAVRO_DISPLAY_CHANNEL(channel)->priv;
}

// Returns NULL for an unknown id. The primary surface is in the table too; testing it first merely
// saves the lookup.
TavroDisplaySurface *find_surface(TavroDisplayChannelPrivate *c, guint32 id)
{
    if (c->primary && c->primary->surface_id == id)
        return c->primary;
    return static_cast<TavroDisplaySurface *>(g_hash_table_lookup(c->surfaces, GUINT_TO_POINTER(id)));
}

// Yields 0 when the channel has no parameter object, so callers must give 0 a meaning: the image
// type falls back to its default, and an image rate of 0 sets no upper bound.
guint params_uint(TavroChannel *channel, const char *name)
{
    guint v = 0;
    if (auto *p = tavro_display_channel_params(channel))
        g_object_get(p, name, &v, NULL);
    return v;
}

guint32 bbenc_version_check(TavroChannel *channel)
{
    guint server = 0, bbenc = 0;
    g_object_get(tavro_channel_get_session(channel), "server-version", &server, "bbenc-version", &bbenc, NULL);
    server = server / 1000 * 1000;
    // The server version is already rounded down to thousands, so 1036999 becomes 1036000 and
    // still takes the fixed version. From 1037000 on, the session's own value is used, also
    // rounded down: 1038017 gives 1038000.
    guint32 version = server < 1036001 ? 1036000 : bbenc / 1000 * 1000;
    STATUS_LOG("server version[%u] bbenc_version[%u]", server, version);
    STATUS_LOG("[compression status] creating bbenc-version with bbenc_version: %d", version);
    return version;
}

// Picks the cache length handed to the decoder. Versions below 1038000 get the default without
// looking at the setting; later ones may choose a mode from 1 to 16, in steps of 2048, so mode 4
// gives 8192 and mode 16 equals the default.
guint32 bbenc_lru_check(guint32 version)
{
    constexpr guint32 kDefault = 32768;
    if (version < 1038000) {
        STATUS_LOG("bbenc_version %d, using default lru_length: %d", version, kDefault);
        return kDefault;
    }
    const char *text = tavro_setting_get("bbenc-lru-length-mode");
    if (text == NULL || *text == '\0')
        return kDefault;
    char *end = NULL;
    long mode = strtol(text, &end, 10);
    // The whole text must be a number: "abc" leaves end at the start and "8k" leaves it before the
    // k, and both fall back to the default.
    if (end == text || *end != '\0' || mode < 1 || mode > 16) {
        STATUS_LOG("illegal bbenc_lru_length_mode %s, using default lru_length: %d", text, kDefault);
        return kDefault;
    }
    guint32 length = static_cast<guint32>(mode) * 2048;
    STATUS_LOG("user configuration bbenc_verion %d enc_lru_length_mode[%ld] lru_length[%d]", version, mode, length);
    return length;
}

int bbenc_image_type_check(TavroChannel *channel)
{
    int type = static_cast<int>(params_uint(channel, "image-type"));
    // This also catches the 0 that params_uint gives when there are no parameters.
    if (type < 1 || type > 5) {
        STATUS_LOG("bbenc_image_type_check illegal enc_image_type: %d, uising default type %d", type, 4);
        type = 4;
    }
    return type;
}

void set_single_monitor(TavroChannel *channel, TavroDisplaySurface *surface)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    // Sizing the array to exactly 1 drops older entries and makes index 0 valid even if the array
    // was empty.
    g_array_set_size(c->monitors, 1);
    g_array_index(c->monitors, TavroDisplayMonitorConfig, 0) = {0, 0, 0, 0, surface->width, surface->height};
    g_object_notify(G_OBJECT(channel), "monitors");
}

gboolean notify_drawable_cb(gpointer data);

/* Releases, under the queue's lock, the decoded records of one surface (all
 * surfaces when surface is null). */
void release_decoded(TavroDisplayChannelPrivate *c, TavroDisplaySurface *surface)
{
    g_mutex_lock(&c->decoded_lock);
    for (GList *l = c->decoded.head; l != NULL;) {
        // Read before the link is deleted, since deleting frees the node that holds the next
        // pointer.
        GList *next = l->next;
        auto *record = static_cast<TavroDrawCopyRecord *>(l->data);
        if (surface == NULL || record->surface == surface) {
            g_queue_delete_link(&c->decoded, l);
            tavro_display_draw_copy_record_release(record);
        }
        l = next;
    }
    g_mutex_unlock(&c->decoded_lock);
}

// Passes one compressed picture to the surface's block decoder. The pixels stay inside the decoder
// until the front end asks for them, so nothing is written to surface->data here. A surface
// without a decoder, or a picture not held in exactly one chunk, is logged and skipped.
void decode_bbenc(TavroDisplaySurface *surface, TavroImage *image)
{
    if (surface->bbenc_decoder == NULL) {
        g_critical("%s: assertion '%s' failed", G_STRFUNC, "surface->bbenc_decoder != NULL");
        return;
    }
    TavroChunks *chunks = image->u.bbenc_data.data;
    // The decoder is given chunk 0 alone, so data split over several chunks would be cut short.
    if (chunks == NULL || chunks->num_chunks != 1) {
        g_critical("%s: assertion '%s' failed", G_STRFUNC, "image->u.bbenc_data.data->num_chunks == 1");
        return;
    }
    // Size of the raw picture at 4 bytes a pixel: 100 by 50 gives 20000. Compressed data larger
    // than that is reported but still decoded.
    guint64 frame = 4ull * image->descriptor.width * image->descriptor.height;
    if (frame < image->u.bbenc_data.data_size || frame < chunks->chunk[0].len)
        g_warning("receive frame_size enormal! size[%u] chunk.len[%u] img width[%u] height[%u] ",
                  image->u.bbenc_data.data_size, chunks->chunk[0].len, image->descriptor.width,
                  image->descriptor.height);
    surface->bbenc_decoder->ops->begin_decode(surface->bbenc_decoder, chunks->chunk[0].data, chunks->chunk[0].len);
}

void decode_image_internal(TavroDisplaySurface *surface, TavroImage *image)
{
    g_debug("decoding_image_internal image->descriptor.type:%u", image->descriptor.type);
    if (image->descriptor.type == TAVRO_IMAGE_TYPE_BBENC)
        decode_bbenc(surface, image);
    else
        g_warning("unrecognizable image type[%d], decode failed!", image->descriptor.type);
}

// Body of a surface's decode thread. It owns each record it pops until the record is released or
// put in the decoded queue. Pictures are decoded one at a time in arrival order, and the loop ends
// at the stop marker, which destroy_canvas pushes behind the work already queued.
gpointer tavro_display_decode_thread(gpointer data)
{
    auto *surface = static_cast<TavroDisplaySurface *>(data);
    TavroChannel *channel = TAVRO_CHANNEL(surface->channel);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    for (;;) {
        gpointer item = surface->input->pop();
        if (item == kStopMarker)
            break;
        auto *record = static_cast<TavroDrawCopyRecord *>(item);
        const TavroRect *box = record->box;
        g_debug("[compression_status] decode image info l:%u t:%u r:%u b:%u descriptor.width:%u "
                "descriptor.height:%u",
                box->left, box->top, box->right, box->bottom, record->image->descriptor.width,
                record->image->descriptor.height);
        gint64 start = g_get_monotonic_time();
        decode_image_internal(surface, record->image);
        gint elapsed = static_cast<gint>((g_get_monotonic_time() - start) / 1000);
        // The list holds plain millisecond counts packed into pointers, and this thread alone
        // touches it while running. The worker sees just the average, which is why that one is
        // stored atomically.
        g_queue_push_tail(surface->decode_times, GINT_TO_POINTER(elapsed));
        gint64 sum = 0;
        for (GList *l = surface->decode_times->head; l; l = l->next)
            sum += GPOINTER_TO_INT(l->data);
        g_atomic_int_set(&surface->avg_decode_ms, static_cast<gint>(sum / g_queue_get_length(surface->decode_times)));
        // Dropping the oldest entry after averaging leaves four, so the next decode makes five
        // again. Times of 10, 20, 30, 40 and 50 ms give 30, then the 10 goes.
        if (g_queue_get_length(surface->decode_times) >= kDecodeTimes)
            g_queue_pop_head(surface->decode_times);
        // Set while destroy_canvas waits for this thread. Records queued ahead of the marker are
        // then released instead of being offered to the front end for a surface that is going
        // away.
        if (g_atomic_int_get(&surface->stop)) {
            tavro_display_draw_copy_record_release(record);
            continue;
        }
        if (auto *stat = tavro_display_channel_stat(channel))
            tavro_stat_record_image_decode(stat);
        g_mutex_lock(&c->decoded_lock);
        g_queue_push_tail(&c->decoded, record);
        g_mutex_unlock(&c->decoded_lock);
        // Signals must be emitted on the worker, so the announcement is queued there and not made
        // from this thread.
        tavro_channel_exec_first(channel, notify_drawable_cb, channel);
    }
    /* Records of this surface must not outlive it; other surfaces' records
     * stay for the front end. */
    release_decoded(c, surface);
    // The entries are numbers, not allocations, so freeing the list itself is enough.
    g_queue_free(surface->decode_times);
    surface->decode_times = NULL;
    g_message("%s:  %s [decode_debug] decode thread exit.", tavro_channel_get_name(channel), G_STRFUNC);
    return NULL;
}

void stop_player(TavroDisplayChannelPrivate *c)
{
    if (c->player) {
        tavro_display_stream_stats_reset(c->stream_stats);
        tavro_video_player_stop(c->player);
    }
}

/* Destroys the canvas of a surface id; when it was the primary surface
 * the channel forgets it (no pointer to the freed canvas stays behind). */
void drop_surface(TavroChannel *channel, guint32 surface_id)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    // Must be worked out before the removal, because afterwards c->primary would point at a
    // destroyed surface and its id could not be read.
    gboolean primary = c->primary && c->primary->surface_id == surface_id;
    g_hash_table_remove(c->surfaces, GUINT_TO_POINTER(surface_id));
    if (primary) {
        c->primary = NULL;
        stop_player(c);
        g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_PRIMARY_DESTROY], 0);
    }
}

// Takes ownership of the surface. On refusal or reuse it is freed here with plain g_free, which
// suffices because it has no decoder, queue or thread yet; on success the surface table owns it.
// The caller must have filled in the id, size, format, stride and channel.
void create_canvas(TavroChannel *channel, TavroDisplaySurface *surface)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    const char *name = tavro_channel_get_name(channel);
    if (surface->primary) {
        if (c->primary) {
            // A new primary of the same size keeps the present canvas, decoder and thread, and no
            // signal is emitted.
            if (c->primary->width == surface->width && c->primary->height == surface->height) {
                g_debug("%s: %s Reusing existing primary surface", name, G_STRFUNC);
                g_free(surface);
                return;
            }
            // Removing the old primary before the count below frees its slot. With c->primary
            // cleared, the later drop_surface call does not announce the destruction a second
            // time.
            g_hash_table_remove(c->surfaces, GUINT_TO_POINTER(c->primary->surface_id));
            c->primary = NULL;
            g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_PRIMARY_DESTROY], 0);
        }
        g_message("%s: %s Create primary canvas", name, G_STRFUNC);
    }
    if (!find_surface(c, surface->surface_id) && g_hash_table_size(c->surfaces) >= TAVRO_DISPLAY_MAX_SURFACES) {
        g_warning("%s: [DISPLAY] refused surface %u: the channel already holds %d surfaces", name,
                  surface->surface_id, TAVRO_DISPLAY_MAX_SURFACES);
        g_free(surface);
        return;
    }
    /* replacing a surface id destroys the old canvas first */
    drop_surface(channel, surface->surface_id);
    // The try variant returns NULL where g_malloc0 would abort the process, so running out of
    // memory costs this one surface. The canvas starts zeroed.
    surface->data = static_cast<guint8 *>(g_try_malloc0(static_cast<gsize>(surface->size)));
    if (surface->data == NULL) {
        g_warning("%s: no memory for a canvas of %" G_GINT64_FORMAT " bytes", name, surface->size);
        g_free(surface);
        return;
    }
    gboolean bbenc = tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_BBENC);
    STATUS_LOG("<---------------encode capability flag--------------->");
    STATUS_LOG("dcc_cap.BB_encode[%d]", bbenc);
    // Without this capability the surface is still created, but its decoder stays NULL:
    // decode_bbenc then rejects its pictures and the front end's hand-over returns -1.
    if (!bbenc) {
        STATUS_LOG("NO DECODER is available!");
    } else {
        int id = tavro_channel_get_channel_id(channel);
        guint32 version = bbenc_version_check(channel);
        guint32 cache = bbenc_lru_check(version);
        int enc_type = bbenc_image_type_check(channel);
        // The decode type is forced to 4 in these two modes; the encode type goes to the decoder
        // unchanged in either case.
        int dec_type = (tavro_is_vapp_mode() || tavro_display_get_no_webgl_support()) ? 4 : enc_type;
        surface->bbenc_decoder =
            bbenc_decoder_new(dec_type, enc_type, id, surface->width, surface->height, version, cache);
        if (surface->bbenc_decoder == NULL || surface->bbenc_decoder->handle == NULL)
            STATUS_LOG("BBenc dencoder create failed!");
        else if (auto *feature = tavro_display_channel_feature_data(channel))
            bbenc_decoder_set_statistics(surface->bbenc_decoder,
                                         bbenc_decode_stats(tavro_feature_data_get_decode_stats(feature)));
    }
    // From here on the table owns the surface, and removing its entry is the way to destroy it.
    g_hash_table_insert(c->surfaces, GUINT_TO_POINTER(surface->surface_id), surface);
    if (surface->primary) {
        c->primary = surface;
        g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_PRIMARY_CREATE], 0,
                      static_cast<gint>(surface->format), static_cast<gint>(surface->width),
                      static_cast<gint>(surface->height), static_cast<gint>(surface->stride), -1, surface->data);
        g_message("%s: [DISPLAY] create primary surface w=%d, h=%d, s=%d", name, surface->width, surface->height,
                  surface->stride);
        // With no layout to expect from the server, one monitor covering the whole primary surface
        // stands for it.
        if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_MONITORS_CONFIG))
            set_single_monitor(channel, surface);
    }
    surface->input = new tavro::WorkQueue<gpointer>();
    surface->decode_times = g_queue_new();
    // Started last, because the thread reads the input queue, the time list, the decoder and the
    // channel pointer as soon as it runs.
    surface->decode_thread = g_thread_new("decode_thread", tavro_display_decode_thread, surface);
}

// Announces the present mode and records the time of the switch in milliseconds. Callers that act
// on stream_mode_pending clear it afterwards, so one switch is announced once.
void tavro_display_stream_mode_notify(TavroChannel *channel)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    g_message("%s: [DISPLAY]:display_stream_mode_update :%d", tavro_channel_get_name(channel), c->stream_mode);
    g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_STREAM_MODE], 0, c->stream_mode);
    if (auto *feature = tavro_display_channel_feature_data(channel))
        tavro_mode_switch_feature_data_record(feature->mode_switch, g_get_monotonic_time() / 1000);
}

void tavro_display_channel_notify_drawable(TavroChannel *channel)
{
    g_return_if_fail(channel != NULL);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    // A stream replaces the pictures, so those still waiting are released unseen and the queue
    // does not grow while the stream plays.
    if (c->stream_mode) {
        release_decoded(c, NULL);
        return;
    }
    // The rectangle is left at zeros; the front end gets the real area from the image hand-over,
    // which merges the waiting records.
    g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_INVALIDATE], 0, 0, 0, 0, 0);
    // A switch back to pictures is announced here, after the invalidation, so the front end leaves
    // the stream only when a picture is ready to replace it.
    if (c->stream_mode_pending) {
        tavro_display_stream_mode_notify(channel);
        c->stream_mode_pending = 0;
    }
}

gboolean notify_drawable_cb(gpointer data)
{
    tavro_display_channel_notify_drawable(TAVRO_CHANNEL(data));
    return G_SOURCE_REMOVE;
}

// Does not test the stream-report capability itself; callers do so first.
void report_missing_stream(TavroChannel *channel, guint32 stream_id)
{
    g_message("%s: [DISPLAY]notify the server that stream %u does not exist", tavro_channel_get_name(channel),
              stream_id);
    TavroMsgcDisplayStreamReport body = {stream_id, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0};
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_STREAM_REPORT,
                               &TavroMessageMarshallers::msgc_display_stream_report, &body);
}

// Given to the player as the frame's release function. The frame's data points into the message,
// so the reference dropped here is what kept the bytes valid while the player used them.
void stream_frame_release(TavroStreamFrame *frame)
{
    tavro_msg_in_unref(static_cast<TavroMsgIn *>(frame->owner));
    g_free(frame);
}

void send_stream_fps(TavroChannel *channel, gint32 fps)
{
    TavroMsgcDisplayStreamFps body = {fps};
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_STREAM_FPS,
                               &TavroMessageMarshallers::msgc_display_stream_fps, &body);
}

} // namespace

// Chooses the rate to ask for from the decoder's backlog. Up to 3 waiting frames allow the full
// device rate and more than 25 force 1. In between, the backlog is taken off the smaller rate: 10
// queued, 24 decoded and 30 for the device give 14, while 20 queued and 12 decoded give 1.
gint32 tavro_display_stream_fps_target(int queued, gint32 decoded_fps, gint32 device_fps)
{
    if (queued > 25)
        return 1;
    if (queued <= 3)
        return device_fps;
    /* compared as unsigned numbers */
    guint32 m = MIN(static_cast<guint32>(decoded_fps), static_cast<guint32>(device_fps));
    return m > static_cast<guint32>(queued) ? static_cast<gint32>(m - static_cast<guint32>(queued)) : 1;
}

namespace {

// Runs on the worker for each accepted stream frame, before that frame is counted. The first call
// opens a measuring window and later ones return at once until it has run out. The call that
// closes it computes the rates, adjusts the device rate, and tells the server if the target
// changed.
void stream_fps_control(TavroChannel *channel)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    TavroStreamStats *s = c->stream_stats;
    gint64 now = g_get_monotonic_time();
    if (s->window_start == 0) {
        s->window_start = now;
        return;
    }
    gint64 elapsed = now - s->window_start;
    if (elapsed <= s->window_us)
        return;
    // Divided by the real elapsed time, since a window is closed by an arriving frame and usually
    // runs over: 30 frames in 1.2 s give 25.
    s->fps_received = static_cast<gint32>((s->frames_received - s->received_at_start) * 1000000 / elapsed);
    s->fps_decoded = static_cast<gint32>((s->frames_decoded - s->decoded_at_start) * 1000000 / elapsed);
    // Read once and reused as the next baseline below. The front end's thread may raise the
    // counter in between, and a second read would lose those frames from both windows.
    const guint32 rendered = static_cast<guint32>(g_atomic_int_get(&s->frames_rendered));
    s->fps_rendered = static_cast<gint32>((rendered - s->rendered_at_start) * 1000000 / elapsed);
    int q = tavro_video_player_get_decoding_length(c->player);
    // A sample of trouble is either a backlog while frames are being decoded, or decoding more
    // than 2 fps above the device rate. Three slots are used in turn, so a fourth sample
    // overwrites the first.
    if ((q > 3 && s->fps_decoded > 0) || s->fps_decoded - c->device_stream_fps > 2) {
        s->samples[s->sample_count % 3] = s->fps_decoded;
        s->sample_count++;
    }
    gint64 now_ms = now / 1000;
    const char *name = tavro_channel_get_name(channel);
    // A start of 0 means the window is not open. When it expires, samples of 18, 20 and 22 set the
    // device rate to 20, capped at the maximum; fewer than three change nothing. The samples are
    // discarded either way.
    if (s->down_window_start == 0) {
        s->down_window_start = now_ms;
    } else if (now_ms - s->down_window_start > s->down_window_ms) {
        if (s->sample_count > 2) {
            c->device_stream_fps = MIN((s->samples[0] + s->samples[1] + s->samples[2]) / 3, c->max_stream_fps);
            s->down_adjustments++;
            g_message("%s: [DISPLAY][STAT] video device cap adjust to:%d fps ", name, c->device_stream_fps);
        }
        s->down_window_start = 0;
        s->sample_count = 0;
    }
    if (s->up_window_start == 0) {
        s->up_window_start = now_ms;
    } else if (now_ms - s->up_window_start > s->up_window_ms) {
        // The rate returns to the maximum in one step, and only if no drop happened during this
        // window.
        if (s->down_adjustments == 0 && c->device_stream_fps < c->max_stream_fps) {
            c->device_stream_fps = c->max_stream_fps;
            g_message("%s: [DISPLAY][STAT] video device cap adjust to:%d fps ", name, c->device_stream_fps);
        }
        s->down_adjustments = 0;
        s->up_window_start = 0;
    }
    // Covers a device rate that was never set, and one left above the maximum.
    if (c->device_stream_fps == 0 || c->device_stream_fps > c->max_stream_fps)
        c->device_stream_fps = c->max_stream_fps;
    const gint32 target = tavro_display_stream_fps_target(q, s->fps_decoded, c->device_stream_fps);
    // Adds up the measuring windows until the log interval is reached. The line is logged at debug
    // level when the received, decoded and rendered rates agree, and at info level when frames are
    // piling up or getting lost.
    s->log_accumulated_ms += static_cast<gint32>(elapsed / 1000);
    if (s->log_accumulated_ms >= s->log_interval_ms) {
        s->log_accumulated_ms = 0;
        GLogLevelFlags level = (s->fps_received == s->fps_decoded && s->fps_decoded == s->fps_rendered)
                                   ? G_LOG_LEVEL_DEBUG
                                   : G_LOG_LEVEL_INFO;
        g_log(G_LOG_DOMAIN, level,
              "%s: [DISPLAY][STAT]:stream_fps_input:%d,stream_fps_decode:%d stream_fps_render:%d,"
              "decodeing_queue_length:%d stream_fps_adjusted_video:%d stream_fps_device_cap:%d",
              name, s->fps_received, s->fps_decoded, s->fps_rendered, q, target, c->device_stream_fps);
    }
    // Closes the window; the next frame opens a new one. The frame being handled is counted after
    // this function returns, so it belongs to the next window.
    s->window_start = 0;
    s->received_at_start = s->frames_received;
    s->decoded_at_start = s->frames_decoded;
    s->rendered_at_start = rendered;
    if (target != 0 && target != c->stream_fps) {
        g_message("%s: [DISPLAY]fps ajust to :%d", name, target);
        if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_STREAM_ADJUST_FPS)) {
            send_stream_fps(channel, target);
            // Holds the rate the server was last told, so it changes only together with a send,
            // and an unchanged target sends nothing.
            c->stream_fps = target;
            if (auto *stat = tavro_display_channel_stat(channel))
                tavro_stat_record_stream_adjust(stat, target);
            if (auto *feature = tavro_display_channel_feature_data(channel))
                feature->stream_fps_adjust++;
        }
    }
}

// Switches the mode at once but leaves its announcement pending. Turning on waits for the first
// decoded frame, turning off for the next drawable picture, so the front end does not switch to
// something it cannot show yet.
void update_stream_mode_state(TavroDisplayChannelPrivate *c, int on)
{
    c->stream_mode = on;
    c->stream_mode_pending = 1;
}

} // namespace

// The record's box and image point into the message, so they need no freeing of their own and must
// not be used after this call.
void tavro_display_draw_copy_record_release(TavroDrawCopyRecord *record)
{
    if (record == NULL) {
        g_warning("[DISPLAY] error decode_context_destroy ctx == NULL");
        return;
    }
    tavro_msg_in_unref(record->msg);
    g_free(record);
}

// Prepares the counters for a new measurement. The baselines become 0 together with the counters,
// so the next differences start from nothing, and the window lengths are set again because the
// clearing wiped them too.
void tavro_display_stream_stats_reset(TavroStreamStats *stats)
{
    if (stats == NULL)
        return;
    /* every field but the rendered count, which the front end's thread
     * writes atomically */
    const size_t at = offsetof(TavroStreamStats, frames_rendered), past = at + sizeof stats->frames_rendered;
    memset(stats, 0, at);
    memset(reinterpret_cast<char *>(stats) + past, 0, sizeof *stats - past);
    g_atomic_int_set(&stats->frames_rendered, 0);
    /* the session timers' scale: 1.0 outside tests */
    const double scale = tavro_session_time_scale();
    // The lower bound of 1 keeps a very small scale from giving a zero length: at 0.0001 the 5000
    // ms window would otherwise truncate to 0.
    stats->window_us = MAX(static_cast<gint64>(kStreamRateWindowUs * scale), 1);
    stats->down_window_ms = MAX(static_cast<guint32>(kStreamDownWindowMs * scale), 1u);
    stats->up_window_ms = MAX(static_cast<guint32>(kStreamUpWindowMs * scale), 1u);
    stats->log_interval_ms = MAX(static_cast<gint32>(kStreamLogIntervalMs * scale), 1);
}

// Frees a surface and everything it owns; runs on the worker. The order matters: stop and join the
// thread, release what is left in the input queue, then free the decoder, the canvas and the
// struct. It also copes with a surface whose thread or queue was never made.
void destroy_canvas(gpointer data)
{
    auto *surface = static_cast<TavroDisplaySurface *>(data);
    TavroChannel *channel = TAVRO_CHANNEL(surface->channel);
    const char *name = tavro_channel_get_name(channel);
    g_message("%s: [DISPLAY] %s ", name, "destroy_canvas");
    if (surface->decode_thread) {
        // Set before the marker is pushed, so the thread discards the records it still meets on
        // its way there. They are still decoded first, so the join can take as long as the queued
        // work.
        g_atomic_int_set(&surface->stop, 1);
        surface->input->push_back(kStopMarker);
        // Before it exits the thread removes this surface's records from the decoded queue, so
        // after the join the front end can no longer reach the surface through them.
        g_thread_join(surface->decode_thread);
        surface->decode_thread = NULL;
        g_atomic_int_set(&surface->stop, 0);
    }
    if (surface->input) {
        /* records pushed after the stop marker never reach the thread */
        while (std::optional<gpointer> item = surface->input->try_pop())
            if (*item != kStopMarker)
                tavro_display_draw_copy_record_release(static_cast<TavroDrawCopyRecord *>(*item));
        delete surface->input;
        surface->input = NULL;
    }
    g_message("%s: [DISPLAY] %s success", name, "destroy_canvas");
    // Not before the join, since the thread may be decoding with it until then.
    bbenc_decoder_destroy(surface->bbenc_decoder);
    g_free(surface->data);
    g_free(surface);
}

void display_handle_surface_create(TavroChannel *channel, TavroMsgIn *in)
{
    auto *create = static_cast<TavroMsgSurfaceCreate *>(tavro_msg_in_parsed(in));
    g_return_if_fail(create != NULL);
    /* computed in 64 bits: a hostile size must neither wrap nor exhaust
     * the process */
    guint64 size = 4ull * create->width * create->height;
    if (create->width == 0 || create->height == 0 || size > TAVRO_DISPLAY_MAX_SURFACE_BYTES) {
        g_warning("%s: [DISPLAY] refused surface %u of %ux%u (%" G_GUINT64_FORMAT " bytes)",
                  tavro_channel_get_name(channel), create->surface_id, create->width, create->height, size);
        return;
    }
    auto *params = tavro_display_channel_params(channel);
    // The limit itself is allowed: 1920 by 1080 passes, while 1920 by 1088 needs 8355840 bytes and
    // is refused.
    if (params && tavro_is_low_end_device(params) && static_cast<gint64>(size) > kLowEndLimit) {
        STATUS_LOG("low end device, reject create canvas! surf_height[%d] surf_width[%d] surf_size[%d] "
                   "surf_size_limit[%d]",
                   create->height, create->width, static_cast<int>(size), static_cast<int>(kLowEndLimit));
        return;
    }
    auto *surface = g_new0(TavroDisplaySurface, 1);
    surface->surface_id = create->surface_id;
    surface->format = create->format;
    surface->width = create->width;
    surface->height = create->height;
    // Rows are packed at 4 bytes a pixel, so a width of 1920 gives 7680.
    surface->stride = 4 * create->width;
    surface->size = static_cast<gint64>(size);
    surface->channel = TAVRO_DISPLAY_CHANNEL(channel);
    // Bit 0 of the flags marks the primary surface; the other bits are not used here.
    if (create->flags & 1) {
        g_debug("surface flags: %x", create->flags);
        surface->primary = 1;
    }
    create_canvas(channel, surface);
}

void display_handle_surface_destroy(TavroChannel *channel, TavroMsgIn *in)
{
    auto *destroy = static_cast<TavroMsgSurfaceDestroy *>(tavro_msg_in_parsed(in));
    g_return_if_fail(destroy != NULL);
    // An id that is not held is ignored, so a repeated destroy does no harm.
    if (find_surface(priv_of(channel), destroy->surface_id) != NULL)
        drop_surface(channel, destroy->surface_id);
}

// Queues one picture for its surface's decode thread and adjusts the image rate to the backlog.
// The backlog is measured before the new record is pushed, so the record itself is not counted.
// After the push the record belongs to the decode thread.
void display_handle_draw_copy(TavroChannel *channel, TavroMsgIn *in)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    auto *draw = static_cast<TavroMsgDisplayDrawCopy *>(tavro_msg_in_parsed(in));
    g_return_if_fail(draw != NULL);
    if (auto *stat = tavro_display_channel_stat(channel))
        tavro_stat_record_image_receive(stat, tavro_display_channel_feature_data(channel), in->size, in->body_delay);
    const TavroRect &box = draw->base.box;
    if (!c->first_image_logged) {
        c->first_image_logged = 1;
        g_message("%s: [DISPLAY] receive first image width:%d height:%d", tavro_channel_get_name(channel),
                  box.right - box.left, box.bottom - box.top);
    }
    TavroDisplaySurface *surface = find_surface(c, draw->base.surface_id);
    // The GLib helper only logs, so the return has to be explicit.
    if (surface == NULL || draw->data.src_bitmap == NULL) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "surface != NULL");
        return;
    }
    auto *record = g_new0(TavroDrawCopyRecord, 1);
    record->box = &draw->base.box;
    record->image = draw->data.src_bitmap;
    record->surface = surface;
    // Keeps the parsed message alive across threads, because the record merely points at its box
    // and image.
    record->msg = tavro_msg_in_ref(in);

    /* the queue counts a waiting decode thread as -1 */
    int length = static_cast<int>(surface->input->size());
    int avg = g_atomic_int_get(&surface->avg_decode_ms);
    const char *name = tavro_channel_get_name(channel);
    // With an average of 19 ms the decoder manages 1000 / 20 = 50 fps: a backlog of 7 asks for 50,
    // one of 12 for 38. At 0 the configured rate returns, while -1 and 1 to 5 leave the rate
    // alone. A negative result is raised to 1 by the function called.
    if (length >= 11) {
        STATUS_LOG("%s: [compression status] image dec-queue length[%d] need adjust", name, length);
        tavro_display_channel_change_preferred_image_fps(channel, 1000 / (avg + 1) - length);
    } else if (length >= 6) {
        STATUS_LOG("%s: [compression status] image dec-queue length[%d] need adjust", name, length);
        tavro_display_channel_change_preferred_image_fps(channel, 1000 / (avg + 1));
    } else if (length == 0) {
        tavro_display_channel_change_preferred_image_fps(channel,
                                                         static_cast<gint>(params_uint(channel, "image-fps")));
    }
    surface->input->push_back(record);
}

// Asks the server for a picture rate, bounded by the configured image rate and then by 1 to 60: a
// wish of 50 with 30 configured sends 30. It does nothing when the server lacks the capability.
void tavro_display_channel_change_preferred_image_fps(TavroChannel *channel, gint fps)
{
    g_return_if_fail(channel != NULL && TAVRO_IS_DISPLAY_CHANNEL(channel));
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_PREF_IMAGE_FPS))
        return;
    TavroDisplayChannelPrivate *c = priv_of(channel);
    gint image_fps = static_cast<gint>(params_uint(channel, "image-fps"));
    if (!tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_CODEC_BBENC) &&
        params_uint(channel, "display-mode-setting") == 0) {
        image_fps = 15;
        g_warning("[tavro][displaychannel] change image fps to 15 in default setting without bbenc cap!");
    }
    if (image_fps != 0 && image_fps < fps)
        fps = image_fps;
    fps = CLAMP(fps, 1, 60);
    // The draw handler calls this for many pictures in a row, so an unchanged rate must not send
    // another message.
    if (static_cast<guint32>(fps) == c->preferred_image_fps)
        return;
    c->preferred_image_fps = static_cast<guint32>(fps);
    g_message("%s: [DISPLAY] change preferred image fps to %d", tavro_channel_get_name(channel), fps);
    TavroMsgcDisplayPreferredImageFps body = {fps};
    tavro_display_channel_send(channel, TAVRO_MSGC_DISPLAY_PREFERRED_IMAGE_FPS,
                               &TavroMessageMarshallers::msgc_display_preferred_image_fps, &body);
    if (auto *feature = tavro_display_channel_feature_data(channel))
        feature->image_fps_adjust++;
    if (auto *stat = tavro_display_channel_stat(channel))
        tavro_stat_record_image_adjust(stat, fps);
}

// Periodic check that announces whatever is still waiting: decoded pictures outside stream mode,
// frames in the player during it. It keeps itself scheduled unless the channel has no private
// data.
gboolean draw_timer_func(gpointer data)
{
    TavroChannel *channel = TAVRO_CHANNEL(data);
    TavroDisplayChannelPrivate *c = priv_of(channel);
    if (c == NULL) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "channel->priv");
        return G_SOURCE_REMOVE;
    }
    if (!c->stream_mode) {
        g_mutex_lock(&c->decoded_lock);
        gboolean waiting = !g_queue_is_empty(&c->decoded);
        // Unlocked before the announcement, because that path can take the same lock in
        // release_decoded and a GMutex is not recursive.
        g_mutex_unlock(&c->decoded_lock);
        if (waiting)
            tavro_display_channel_notify_drawable(channel);
    } else if (c->player && tavro_video_player_get_decoding_length(c->player) != 0) {
        g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_STREAM_DATA], 0);
    }
    return G_SOURCE_CONTINUE;
}

// Starts the player for a new stream. The codec and the size are checked first, and the stream id
// is recorded only after the player has started, so frames of a stream that failed to start are
// refused as unknown.
void display_handle_stream_create(TavroChannel *channel, TavroMsgIn *in)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    auto *create = static_cast<TavroMsgDisplayStreamCreate *>(tavro_msg_in_parsed(in));
    g_return_if_fail(create != NULL);
    const char *name = tavro_channel_get_name(channel);
    g_message("%s: [DISPLAY] %s", name, G_STRFUNC);
    if (create->codec_type < 1 || create->codec_type > 6) {
        g_warning("%s: [DISPLAY] invalid codec type %d", name, create->codec_type);
        return;
    }
    /* in 64 bits: hostile corners must neither overflow nor give an empty,
     * inverted or oversized stream */
    gint64 width = static_cast<gint64>(create->dest.right) - create->dest.left;
    gint64 height = static_cast<gint64>(create->dest.bottom) - create->dest.top;
    // Dividing the limit by the height avoids multiplying two large numbers. At a height of 1080
    // the widest stream accepted is 134217728 / 1080 = 124275 pixels.
    if (width <= 0 || height <= 0 || static_cast<guint64>(width) > TAVRO_DISPLAY_MAX_SURFACE_BYTES / 4 / static_cast<guint64>(height)) {
        g_warning("%s: [DISPLAY] refused stream %u of %" G_GINT64_FORMAT "x%" G_GINT64_FORMAT, name, create->id,
                  width, height);
        if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_STREAM_REPORT))
            report_missing_stream(channel, create->id);
        return;
    }
    TavroDisplayStreamInfo info = {create->id, create->codec_type, static_cast<guint32>(width),
                                   static_cast<guint32>(height)};
    g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_STREAM_CREATE], 0, &info);
    c->stream_width = static_cast<gint32>(info.width);
    c->stream_height = static_cast<gint32>(info.height);
    // Bit 1 of the flags is passed on as 0 or 1.
    if (!tavro_video_player_start(c->player, static_cast<int>(create->codec_type), c->stream_width,
                                  c->stream_height, (create->flags >> 1) & 1)) {
        g_warning("%s: [DISPLAY] could not create the %u video stream", name, create->id);
        if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_STREAM_REPORT))
            report_missing_stream(channel, create->id);
        return;
    }
    g_hash_table_add(c->streams, GUINT_TO_POINTER(create->id));
    update_stream_mode_state(c, 1);
    gint format = 0;
    g_object_get(c->player, "output-format", &format, NULL);
    // For this output format the switch is announced right away instead of after the first decoded
    // frame.
    if (format == 5) {
        tavro_display_stream_mode_notify(channel);
        c->stream_mode_pending = 0;
    }
}

// Checks a stream frame, runs the rate control and queues the frame in the player without copying
// its data. Sized and plain messages differ in where the data lies, but both must begin with the
// common header, which is read before the type is tested.
void display_handle_stream_frame(TavroChannel *channel, TavroMsgIn *in)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    void *parsed = tavro_msg_in_parsed(in);
    g_return_if_fail(parsed != NULL);
    auto *header = static_cast<TavroStreamDataHeader *>(parsed);
    uint8_t *data;
    uint32_t size;
    if (tavro_msg_in_type(in) == TAVRO_MSG_DISPLAY_STREAM_DATA_SIZED) {
        auto *sized = static_cast<TavroMsgDisplayStreamDataSized *>(parsed);
        data = sized->data;
        size = sized->data_size;
    } else {
        auto *plain = static_cast<TavroMsgDisplayStreamData *>(parsed);
        data = plain->data;
        size = plain->data_size;
    }
    /* frames of a stream that was never created (or is gone) have no
     * decoder that knows them */
    if (!g_hash_table_contains(c->streams, GUINT_TO_POINTER(header->id))) {
        g_warning("%s: [DISPLAY] frame of unknown stream %u refused", tavro_channel_get_name(channel), header->id);
        if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_STREAM_REPORT))
            report_missing_stream(channel, header->id);
        return;
    }
    guint32 mm_time = header->multi_media_time;
    // A zero time is replaced by the current media time plus 100, or by 100 alone without a
    // parameter object.
    if (mm_time == 0) {
        g_critical("Received frame with invalid 0 timestamp! perhaps wrong graphic driver?");
        auto *params = tavro_display_channel_params(channel);
        mm_time = (params ? tavro_media_channel_params_get_mm_time(params) : 0) + 100;
    }
    stream_fps_control(channel);
    if (auto *stat = tavro_display_channel_stat(channel))
        tavro_stat_record_stream_receive(stat, in->size, in->body_delay);
    c->stream_stats->frames_received++;
    auto *frame = g_new0(TavroStreamFrame, 1);
    frame->data = data;
    frame->size = size;
    // The player may keep the frame after this handler returns, so the frame holds its own
    // reference to the message that contains the data.
    frame->owner = tavro_msg_in_ref(in);
    frame->release = stream_frame_release;
    frame->time = mm_time;
    if (!tavro_video_player_queue_frame(c->player, frame)) {
        if (tavro_channel_test_capability(channel, TAVRO_DISPLAY_CAP_STREAM_REPORT))
            report_missing_stream(channel, header->id);
        return;
    }
    g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_STREAM_DATA_TRANSFER], 0, data,
                  static_cast<gint>(size));
    gboolean first = FALSE;
    g_object_get(c->player, "first-frame-decoded", &first, NULL);
    // The pending flag limits this to one announcement per switch, although the first-frame
    // property is checked on each queued frame.
    if (c->stream_mode && c->stream_mode_pending && first) {
        tavro_display_stream_mode_notify(channel);
        c->stream_mode_pending = 0;
    }
}

void display_handle_stream_destroy(TavroChannel *channel, TavroMsgIn *in)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    auto *destroy = static_cast<TavroMsgDisplayStreamDestroy *>(tavro_msg_in_parsed(in));
    g_return_if_fail(destroy != NULL);
    g_message("%s: [DISPLAY]%s id:%u", tavro_channel_get_name(channel), G_STRFUNC, destroy->id);
    g_return_if_fail(c->player != NULL);
    // The streams share one player, so an unknown id must return here; going on would stop a
    // stream that is still playing.
    if (!g_hash_table_remove(c->streams, GUINT_TO_POINTER(destroy->id))) {
        g_warning("%s: [DISPLAY] destroy of unknown stream %u ignored", tavro_channel_get_name(channel),
                  destroy->id);
        return;
    }
    tavro_video_player_stop(c->player);
    tavro_display_stream_stats_reset(c->stream_stats);
    // The switch to pictures is announced later, by tavro_display_channel_notify_drawable.
    update_stream_mode_state(c, 0);
    g_signal_emit(channel, tavro_display_channel_signals[TAVRO_DISPLAY_STREAM_DESTROY], 0, 0);
}

void display_handle_stream_destroy_all(TavroChannel *channel, TavroMsgIn *)
{
    g_message("%s: [DISPLAY] %s", tavro_channel_get_name(channel), G_STRFUNC);
    // Frames that still arrive for the old ids are now refused as unknown.
    g_hash_table_remove_all(priv_of(channel)->streams);
    stop_player(priv_of(channel));
}

// Resets the channel but keeps the primary surface with its canvas and thread, so c->primary stays
// valid. All streams are forgotten, the player is stopped, and the other surfaces are removed from
// the table.
void clear_surfaces(TavroChannel *channel)
{
    TavroDisplayChannelPrivate *c = priv_of(channel);
    g_hash_table_remove_all(c->streams);
    stop_player(c);
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, c->surfaces);
    while (g_hash_table_iter_next(&iter, NULL, &value)) {
        auto *surface = static_cast<TavroDisplaySurface *>(value);
        if (surface->primary) {
            g_debug("%s: %s keeping existing primary surface, migration or reset", tavro_channel_get_name(channel),
                    G_STRFUNC);
            continue;
        }
        // Removal through the iterator is the form GLib allows during a walk; g_hash_table_remove
        // would invalidate the iterator.
        g_hash_table_iter_remove(&iter);
    }
    /* chain to the base reset */
    TavroChannelClass *parent = TAVRO_CHANNEL_CLASS(g_type_class_peek(TAVRO_TYPE_CHANNEL));
    if (parent->channel_reset)
        parent->channel_reset(channel);
}
