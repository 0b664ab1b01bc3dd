/* A look inside the display channel for its tests (display_probe.cpp): the
 * channel's internals stay out of the test files, where a client context
 * header and the memory helpers share a name. */
#pragma once

#include <cstddef>

#include "tavro-display-channel.h"

/* The number of decoded pictures waiting for the front end's pull. */
size_t display_decoded_waiting(TavroDisplayChannel *channel);
/* The stream frame rate the channel asks for (see the channel's stream
 * frame-rate control). */
int display_stream_fps_target(int queued, int decoded_fps, int device_fps);
