/* Cursor channel signals to "mouse-img" and "mouse-state" events. */
#include "tavro-cursor-glue.h"

#include <glib-object.h>

#include "tavro-channel.h"
#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-input-glue.h"

namespace {

// These numbers go to the front end as the "state" of "mouse-state", so a changed value changes
// the protocol.
enum { STATE_SET = 1, STATE_HIDDEN = 2, STATE_RESET = 3, STATE_MOVED = 4 };

int display_of(TavroChannel *channel)
{
    // The channel id serves as display id, so cursor channel n reports for display n.
    return tavro_channel_get_channel_id(channel);
}

void cursor_set(TavroChannel *channel, int width, int height, int hot_x, int hot_y, gpointer pixels,
                gpointer data)
{
    auto *context = static_cast<TavroContext *>(data);
    /* A default cursor (no pixels) gets no image. */
    if (pixels)
        tavro_notify_mouse_img(context, hot_x, hot_y, width, height, display_of(channel),
                               static_cast<const uint8_t *>(pixels), context->qt_mode);
    // Sent after the image, and also when there was none, so the front end learns of a default
    // cursor too.
    tavro_notify_mouse_state(context, STATE_SET, display_of(channel));
}

void cursor_move(TavroChannel *channel, int x, int y, gpointer data)
{
    auto *context = static_cast<TavroContext *>(data);
    TavroInputState *s = context->input;
    if (s) {
        s->lock.lock();
        g_debug("%s, x: %d, y: %d d->mouse_guest_x: %d d->mouse_guest_y: %d ", "cursor_move2", x, y,
                s->mouse_guest_x, s->mouse_guest_y);
        s->mouse_guest_x = x;
        s->mouse_guest_y = y;
        gboolean warp = FALSE;
        gint64 now = tavro_input_now_seconds();
        // Warps only once the local pointer has rested longer than the delay: with a last motion
        // at 100 and a delay of 2, 102 is too early and 103 passes. A position with 0 on either
        // axis never warps.
        if (s->motion_lock && x > 0 && y > 0 && s->last_motion_time + s->motion_delay < now) {
            warp = TRUE;
            s->last_warp_time = now;
        }
        // The lock is released before the event is built and sent, so the input state is not held
        // during that work.
        s->lock.unlock();
        if (warp) {
            char *text = g_strdup_printf("{\"data\":{\"x\":%d,\"y\":%d},\"type\":8}\n", x, y);
            tavro_notify_vdagent_data(context, text);
            g_free(text);
        }
    }
    tavro_notify_mouse_state(context, STATE_MOVED, display_of(channel));
}

void cursor_hide(TavroChannel *channel, gpointer data)
{
    tavro_notify_mouse_state(static_cast<TavroContext *>(data), STATE_HIDDEN, display_of(channel));
}

void cursor_reset(TavroChannel *channel, gpointer data)
{
    tavro_notify_mouse_state(static_cast<TavroContext *>(data), STATE_RESET, display_of(channel));
}

} // namespace

void tavro_cursor_glue_connect(TavroContext *context, TavroChannel *cursor)
{
    g_return_if_fail(context != NULL);
    g_return_if_fail(TAVRO_IS_CHANNEL(cursor));
    // The context is passed as a plain pointer, so it must outlive these four connections.
    g_signal_connect(cursor, "cursor-set", G_CALLBACK(cursor_set), context);
    g_signal_connect(cursor, "cursor-move", G_CALLBACK(cursor_move), context);
    g_signal_connect(cursor, "cursor-hide", G_CALLBACK(cursor_hide), context);
    g_signal_connect(cursor, "cursor-reset", G_CALLBACK(cursor_reset), context);
}
