/* The display object of a client context: up to 16 display channels in
 * slots by channel id, turned into "display-change", "image-change" and
 * related events, and the frame pull of the front end. It also keeps the
 * keyboard and mouse state of the input glue and the playback, record and
 * data channels that other services reach through it.
 *
 * Threads. The display is created by the main channel's glue on the
 * session loop thread and lives as long as its context. Its channel
 * handlers run on the thread that emits the channel's signal:
 *   "display-primary-create", "display-invalidate", "stream-mode",
 *   "notify::monitors": the display channel's worker;
 *   "display-stream-data": the display channel's worker or decode thread;
 *   "display-primary-destroy": the worker, or whichever thread drops the
 *   channel's last reference (its dispose);
 *   session "broadcast-decode-notify" / "stream-mode-update": the
 *   classroom's decode thread.
 * The handlers touch only the display's own fields under the rules below
 * and hand everything for the front end to the event sink (which queues it
 * on the front end's thread); requests to the main channel are queued on
 * its worker by the main channel itself. No handler waits for another
 * thread.
 * The frame pulls (tavro_display_image_get, _stream_frame_get) and the JS
 * commands run on the front end's command thread; they may run while the
 * channel handlers run and while a channel closes.
 * Fields: each slot (channel, format, width, height, stride) is guarded by
 * its slot lock, which also keeps the slot's channel alive for a pull (a
 * closing channel leaves its slot, under the lock, before it is
 * finalized); monitor_count and the first-image flag are atomic; the
 * main / playback / record / data channels are weak references (a channel
 * that has gone reads as NULL); session, context and monitor_id are
 * set before the display is shared and only read after.
 * The channel getters (tavro_display_get_main_channel,
 * tavro_display_get_data_channel,
 * tavro_context_get_display_channel, _playback_channel, _record_channel)
 * may be called from any thread and return a reference the caller drops
 * (g_object_unref), or NULL. */
#pragma once

#include <stddef.h>

#include <cjson/cJSON.h>
#include <glib-object.h>

#include "tavro-types.h"

G_BEGIN_DECLS

#define TAVRO_DISPLAY_SLOTS 16

typedef struct TavroDecodedFrame TavroDecodedFrame;

#define TAVRO_TYPE_DISPLAY (tavro_display_get_type())
G_DECLARE_FINAL_TYPE(TavroDisplay, tavro_display, TAVRO, DISPLAY, GObject)

TavroDisplay *tavro_display_new(TavroSession *session);
void tavro_display_set_context(TavroDisplay *display, TavroContext *context);
TavroContext *tavro_display_get_context(TavroDisplay *display);
void tavro_display_set_main_channel(TavroDisplay *display, TavroChannel *channel);
TavroChannel *tavro_display_get_main_channel(TavroDisplay *display);

/* Channel wiring of a new channel of the context's session: display
 * channels go to their slot, cursor channels to the cursor events, playback,
 * record and data channels are kept. */
void tavro_display_channel_new(TavroContext *context, TavroChannel *channel);
void tavro_display_attach_channel(TavroDisplay *display, TavroChannel *channel);
void tavro_display_remove_channel(TavroDisplay *display, TavroChannel *channel);

void tavro_display_set_playback_channel(TavroDisplay *display, TavroChannel *channel);
void tavro_display_set_record_channel(TavroDisplay *display, TavroChannel *channel);
void tavro_display_set_data_channel(TavroDisplay *display, TavroChannel *channel);
TavroChannel *tavro_display_get_data_channel(TavroDisplay *display);
/* Last guest cursor position reported by the cursor channel. */
void tavro_display_get_guest_cursor(TavroDisplay *display, int *x, int *y);

/* Frame pull of kind 0: 0 copied, 2 nothing copied. */
int tavro_display_image_get(TavroContext *context, int display_id, int *x, int *y, int *w, int *h, int *width,
                            int *height, void *destination, size_t capacity, int *type);
/* Frame pull of kind 1: the next decoded stream frame of the display, or
 * NULL. Safe against the display channel closing at the same time. */
TavroDecodedFrame *tavro_display_stream_frame_get(TavroContext *context, int display_id);
TavroDisplayChannel *tavro_context_get_display_channel(TavroContext *context, int channel_id);
TavroPlaybackChannel *tavro_context_get_playback_channel(TavroContext *context);
TavroRecordChannel *tavro_context_get_record_channel(TavroContext *context);

/* JS commands. */
void tavro_update_display(TavroContext *context, cJSON *arg);
void tavro_add_display_device(TavroContext *context, int display_id);
void tavro_remove_display_device(TavroContext *context, int display_id);
void tavro_display_set_paused(TavroContext *context, gboolean paused);
void tavro_display_invalidate(TavroContext *context);
void tavro_display_flush(TavroContext *context);
void tavro_display_capture_video(TavroContext *context, int display_id);

G_END_DECLS
