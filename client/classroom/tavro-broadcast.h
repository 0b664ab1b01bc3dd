/* The classroom broadcast of one client context: a teacher that sends its
 * screen, sound and control messages to the students of a classroom, or a
 * student that receives them; and the lighter local master-slave message
 * exchange, which hangs on the context itself.
 *
 * Threads:
 * - JS thread: tavro_broadcast_send_ctrl_msg, tavro_broadcast_send_stream_data,
 *   tavro_broadcast_get_image, tavro_broadcast_recv_local_broadcast_msg.
 * - Session loop thread: every receive handler and connection callback of
 *   the classroom tool boxes.
 * - GLib main context ("tavro_main"): the 3-second announcement and
 *   heartbeat timers, the reinstall time-out, dump writes and audio reopen
 *   jobs.
 * - Producer threads: the decoders' "new-sample", the record pipeline's
 *   data handler, the playback channel's transfer handler, the display
 *   channel's stream signals, the sound-card watchers.
 * - tavro_broadcast_new / tavro_broadcast_clear: the context's creation and
 *   teardown; clear runs after the session's classroom containers are
 *   destroyed, so that no tool box callback reaches a finalised object.
 * Each group of fields has its own lock (tavro-broadcast-priv.h); no
 * broadcast lock is held while another thread's loop is waited for, except
 * the teacher-address lock, which only the loop thread holds while it makes
 * boxes (and those calls run inline there).
 *
 * Events go to the front end as "broadcast_ctrl_msg" and
 * "local_broadcast_msg" (tavro-events.h), from the thread that causes them. */
#pragma once

#include <cjson/cJSON.h>
#include <glib-object.h>

#include "tavro-types.h"
#include "tavro-video-decoder.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_BROADCAST (tavro_broadcast_get_type())
G_DECLARE_FINAL_TYPE(TavroBroadcast, tavro_broadcast, TAVRO, BROADCAST, GObject)

TavroBroadcast *tavro_broadcast_new(TavroContext *context);
void tavro_broadcast_clear(TavroBroadcast **field);
void tavro_broadcast_send_ctrl_msg(TavroBroadcast *broadcast, cJSON *message);
int tavro_broadcast_send_stream_data(TavroBroadcast *broadcast, const void *data, int length);
TavroDecodedFrame *tavro_broadcast_get_image(TavroBroadcast *broadcast);
void tavro_broadcast_playback_set_device_id_and_stream_type(TavroBroadcast *broadcast, int audio_id,
                                                            int device_id, int stream_type,
                                                            int first_start);
void tavro_broadcast_record_set_device_id(TavroBroadcast *broadcast, int audio_id, int device_id,
                                          int first_start);

/* Receive handlers of the tool boxes (loop thread; user data = the object). */
void tavro_broadcast_recv_ctrl_msg(gpointer broadcast, const guint8 *data, gsize size);
void tavro_broadcast_recv_student_msg(gpointer broadcast, const guint8 *data, gsize size);
void tavro_broadcast_recv_stream_data(gpointer broadcast, const guint8 *data, gsize size);
void tavro_broadcast_recv_record_data(gpointer broadcast, const guint8 *data, gsize size);
void tavro_broadcast_recv_playback_data(gpointer broadcast, const guint8 *data, gsize size);

/* The microphone data handler (producer thread); exposed for tests that
 * have no sound card. */
void tavro_broadcast_handle_record_pcm(gpointer broadcast, const guint8 *pcm, gsize length);

/* A timer on the GLib main context every interval_ms (times the classroom's
 * time scale) that calls func(object) while object lives; it keeps only a
 * weak reference, so a tick after the object went removes the timer. */
guint tavro_classroom_timeout_add(gpointer object, guint interval_ms, GSourceFunc func);

#if TAVRO_TEST_HOOKS
/* Tests only (1.0 in production): scales the classroom's own timers (the
 * announcements, the student's heartbeat and its loss time, the reinstall
 * time-out) and nothing else, so that a test can shorten them while the
 * session's liveness time-outs keep their real length. Without a scale of
 * its own (or with 0) the classroom follows the session's time scale.
 * Any thread. */
void tavro_classroom_set_time_scale_for_testing(double scale);
#endif
double tavro_classroom_time_scale(void);

/* Local master-slave broadcast of a context. */
void tavro_broadcast_local_broadcast_init(TavroContext *context, cJSON *config);
void tavro_broadcast_local_broadcast_destroy(TavroContext *context);
void tavro_broadcast_recv_local_broadcast_msg(TavroContext *context, cJSON *message);
void tavro_master_recv_slave_msg(gpointer context, const guint8 *data, gsize size);
void tavro_slave_recv_master_msg(gpointer context, const guint8 *data, gsize size);

/* A message a command asked for could not be sent (result: a
 * TavroToolBoxSendResult): the front end hears it as event's message
 * "<command>_failed" with params {"reason", "size", "limit"}. Any thread. */
void tavro_classroom_notify_send_refused(TavroContext *context, const char *event, const char *command, int result,
                                         size_t size);

G_END_DECLS
