/* A look inside the display channel for its tests. */
#include "display-probe.h"

#include "tavro-display-channel-priv.h"

// Counts the private queue under its lock, so the number is a snapshot that may be old on return;
// the rate question is passed on unchanged.
size_t display_decoded_waiting(TavroDisplayChannel *channel)
{
    TavroDisplayChannelPrivate *c = channel->priv;
    g_mutex_lock(&c->decoded_lock);
    size_t n = g_queue_get_length(&c->decoded);
    g_mutex_unlock(&c->decoded_lock);
    return n;
}

int display_stream_fps_target(int queued, int decoded_fps, int device_fps)
{
    return tavro_display_stream_fps_target(queued, decoded_fps, device_fps);
}
