/* The playback channel (type 5): the host's sound as Opus packets, decoded
 * to 48 kHz stereo 16-bit PCM and handed to a playback engine (GStreamer or
 * raw, chosen by the media parameters audio-use-gst and audio-data-type).
 * Playback is gated on the user's share permission; each received packet
 * can be relayed to a transfer handler; played PCM is the echo reference of
 * the session's audio processing; debugging dumps; the engine is reopened
 * when the local sound cards change.
 *
 * Threads: message handlers and every operation below that "posts" run on
 * the channel's worker. set_share_permission stores the flag on the
 * caller's thread, then posts. get_data runs on the caller's thread (the
 * front end's pull); with a raw engine each whole block pulled there is
 * also the echo reference given to the session's audio processing, on that
 * thread (its far end takes one thread at a time: one puller). The transfer
 * handler is called on the worker under the
 * transfer lock with the packet as received; it must not keep the pointer.
 * Signals re-emit the engine's (raw back end): "playback-start" (format,
 * channels, rate, 0, 0) and "playback-stop" (0, 0) and
 * "playback-volume-changed" (volume) and "playback-mute-changed" (mute) on
 * the worker; "playback-get-data" (0, 0) on the worker or on the thread that
 * pulls. */
#pragma once

#include "tavro-audio-playback.h"
#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_PLAYBACK_CHANNEL (tavro_playback_channel_get_type())
#define TAVRO_PLAYBACK_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TAVRO_TYPE_PLAYBACK_CHANNEL, TavroPlaybackChannel))
#define TAVRO_IS_PLAYBACK_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_PLAYBACK_CHANNEL))

typedef struct _TavroPlaybackChannel TavroPlaybackChannel;
GType tavro_playback_channel_get_type(void);

/* Channel capabilities. */
#define TAVRO_PLAYBACK_CAP_VOLUME 1
#define TAVRO_PLAYBACK_CAP_OPUS 3
#define TAVRO_PLAYBACK_CAP_NETEQ 4

/* Relays each received packet (as received, before decoding). */
typedef void (*TavroPlaybackTransferHandler)(gpointer user_data, const guint8 *packet, guint length);

void tavro_playback_channel_set_share_permission(TavroPlaybackChannel *channel, gboolean permission);
void tavro_playback_channel_set_transfer_handler(TavroPlaybackChannel *channel, gpointer user_data,
                                                 TavroPlaybackTransferHandler handler);
void tavro_playback_channel_audio_reopen(TavroPlaybackChannel *channel);
/* The next block of PCM of a raw engine (NULL when none is waiting or the
 * engine is not raw). */
TavroAudioBlock *tavro_playback_channel_get_data(TavroPlaybackChannel *channel);
void tavro_playback_channel_set_dump_path(TavroPlaybackChannel *channel, const char *path);
void tavro_playback_channel_start_dump(TavroPlaybackChannel *channel);
gboolean tavro_playback_channel_is_active(TavroPlaybackChannel *channel);
/* Entry points kept for other platforms' engines; no effect here. */
void tavro_playback_channel_set_device_id_and_stream_type(TavroPlaybackChannel *channel, int device_id,
                                                          int stream_type);
void tavro_playback_channel_resume_playback(TavroPlaybackChannel *channel, int device_id, int stream_type);
void tavro_playback_channel_pause_playback(TavroPlaybackChannel *channel);
int tavro_playback_channel_set_cast_screen_on(TavroPlaybackChannel *channel, int on);
/* The engine (borrowed; NULL when the data type has none), for tests and
 * diagnostics. */
TavroAudioPlayback *tavro_playback_channel_get_engine(TavroPlaybackChannel *channel);

/* Playback audio that arrived as a UDP datagram: discarded, playback takes
 * audio from the channel's data messages only. channel may be NULL. */
void tavro_playback_channel_handle_udp_data(TavroChannel *channel, const uint8_t *datagram, const uint8_t *audio,
                                            size_t length);

G_END_DECLS
