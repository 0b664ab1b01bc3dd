/* Hand-over of decoded pictures and stream frames to the front end. */
#include "tavro-display-channel-priv.h"
#include "tavro-stat.h"

// Hands finished pictures and stream frames to the front end. The picture call empties the decoded
// queue in one go, merges the rectangles into one bounding box and has the block decoder of the
// newest record's surface copy that area into the caller's buffer. It returns 0 when the copy
// succeeded and -1 otherwise, also when nothing was waiting. The stream call takes a frame from
// the player instead and counts it for the frame-rate control.
int tavro_display_channel_handle_image_data(TavroDisplayChannel *channel, guint8 *destination, size_t capacity,
                                            gint32 rect[4], int to_screen, int *type)
{
    g_return_val_if_fail(channel != NULL && TAVRO_IS_DISPLAY_CHANNEL(channel), -1);
    g_return_val_if_fail(tavro_channel_is_ready(TAVRO_CHANNEL(channel)) > 0, -1);
    TavroDisplayChannelPrivate *c = channel->priv;
    g_return_val_if_fail(c != NULL, -1);
    g_return_val_if_fail(rect != NULL, -1);

    g_mutex_lock(&c->decoded_lock);
    if (type)
        *type = c->last_image_type;
    gint32 left = G_MAXINT32, top = G_MAXINT32, right = G_MININT32, bottom = G_MININT32;
    TavroDrawCopyRecord *last = NULL;
    while (auto *record = static_cast<TavroDrawCopyRecord *>(g_queue_pop_head(&c->decoded))) {
        if (last)
            tavro_display_draw_copy_record_release(last);
        // Older records are released as the loop goes; the newest is kept because its surface
        // supplies the width limit and the decoder used below.
        last = record;
        left = MIN(left, record->box->left);
        top = MIN(top, record->box->top);
        right = MAX(right, record->box->right);
        bottom = MAX(bottom, record->box->bottom);
    }
    if (last == NULL) {
        g_mutex_unlock(&c->decoded_lock);
        return -1;
    }
    /* round the width up to a multiple of 4 pixels, inside the surface */
    gint64 m = (static_cast<gint64>(right) - left + 3) / 4 * 4;
    // With left 10 and right 21 the width 11 becomes 12: right moves to 22 if the surface is that
    // wide, otherwise left moves back to 9.
    if (left + m <= static_cast<gint64>(last->surface->width))
        right = static_cast<gint32>(left + m);
    else if (right - m > 0)
        left = static_cast<gint32>(right - m);
    BBImgRect box = {left, top, right, bottom};

    int result = -1;
    int format = 0;
    BBEncDecoder *decoder = last->surface->bbenc_decoder;
    if (decoder != NULL) {
        int32_t size = capacity > static_cast<size_t>(G_MAXINT32) ? G_MAXINT32 : static_cast<int32_t>(capacity);
        result = decoder->ops->get_decode_data(decoder, destination, size, &box, to_screen, &format);
        if (result == 0)
            if (auto *stat = tavro_display_channel_stat(TAVRO_CHANNEL(channel)))
                tavro_stat_record_image_render(stat);
    }
    rect[0] = box.left;
    rect[1] = box.top;
    rect[2] = box.right;
    rect[3] = box.bottom;
    c->last_image_type = format;
    if (type)
        *type = format;
    // The lock is held through the copy. Destroying a surface waits for its decode thread, which
    // needs this lock to remove its records, so the decoder cannot go away meanwhile.
    tavro_display_draw_copy_record_release(last);
    g_mutex_unlock(&c->decoded_lock);
    return result == 0 ? 0 : -1;
}

TavroDecodedFrame *tavro_display_channel_handle_stream_data(TavroDisplayChannel *channel)
{
    g_return_val_if_fail(channel != NULL, NULL);
    g_return_val_if_fail(TAVRO_IS_DISPLAY_CHANNEL(channel), NULL);
    TavroDisplayChannelPrivate *c = channel->priv;
    g_return_val_if_fail(c->player != NULL, NULL);
    TavroDecodedFrame *frame = tavro_video_player_handle_stream_data(c->player);
    if (frame) {
        if (auto *stat = tavro_display_channel_stat(TAVRO_CHANNEL(channel)))
            tavro_stat_record_stream_render(stat);
        // Atomic because the worker reads and resets this counter.
        g_atomic_int_inc(&c->stream_stats->frames_rendered);
    }
    return frame;
}
