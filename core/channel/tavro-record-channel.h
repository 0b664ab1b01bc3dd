/* The record channel (type 6): when the host asks for the microphone it
 * starts a record engine (GStreamer, or raw PCM pushed by the front end),
 * cuts the captured 48 kHz stereo 16-bit PCM into 10 ms frames, passes them
 * through the session's audio processing when there is one, encodes them
 * with Opus and sends them as data messages or, when the session has a UDP
 * road and the UDP AES key setting is present, as encrypted datagrams. It
 * also sends the user's buffering, speed and noise-suppression choices,
 * gates recording on the share permission, writes debugging dumps and
 * reopens the engine when the sound cards change.
 *
 * Threads: message handlers, permission changes, dump control and the
 * sending of each encoded frame run on the channel's worker. The engine's
 * data handler (framing and, without audio processing, encoding) runs on
 * the capture thread: the GStreamer streaming thread, or the caller of
 * tavro_record_channel_audio_send_data. The partial frame is under the
 * capture lock, the encoder under the codec lock, dumps under the dump
 * lock; permission, active, started, sequence and timestamp are atomics.
 * Each encoded frame posts exactly one send at the head of the worker's
 * queue. send_audio_setting and set_server_ns_setting may be called from
 * any thread (they only queue messages).
 * Signals re-emit the engine's (raw back end) on the thread that causes
 * them: "record-start" (format, channels, frequency, 0, 0), "record-stop"
 * (0, 0), "record-volume-changed" (volume), "record-mute-changed" (mute). */
#pragma once

#include "tavro-audio-record.h"
#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_RECORD_CHANNEL (tavro_record_channel_get_type())
#define TAVRO_RECORD_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_CAST((o), TAVRO_TYPE_RECORD_CHANNEL, TavroRecordChannel))
#define TAVRO_IS_RECORD_CHANNEL(o) (G_TYPE_CHECK_INSTANCE_TYPE((o), TAVRO_TYPE_RECORD_CHANNEL))

typedef struct _TavroRecordChannel TavroRecordChannel;
GType tavro_record_channel_get_type(void);

/* Client capabilities. */
#define TAVRO_RECORD_CAP_VOLUME 1
#define TAVRO_RECORD_CAP_OPUS 2
/* Host capabilities tested. */
#define TAVRO_RECORD_SERVER_CAP_OPUS 2
#define TAVRO_RECORD_SERVER_CAP_AUDIO_DUMP 3
#define TAVRO_RECORD_SERVER_CAP_AUDIO_SETTING 4
#define TAVRO_RECORD_SERVER_CAP_NS_SETTING 6

void tavro_record_channel_set_share_permission(TavroRecordChannel *channel, gboolean permission);
/* PCM captured by the front end, for the raw engine. */
void tavro_record_channel_audio_send_data(TavroRecordChannel *channel, const guint8 *pcm, gsize length);
void tavro_record_channel_audio_restart(TavroRecordChannel *channel);
void tavro_record_channel_audio_stop(TavroRecordChannel *channel);
void tavro_record_channel_set_dump_path(TavroRecordChannel *channel, const char *path);
void tavro_record_channel_start_dump(TavroRecordChannel *channel);
/* Message 105 (buffer time, speed x 100) and message 106 (noise
 * suppression), each only when the host has the capability. */
void tavro_record_channel_send_audio_setting(TavroRecordChannel *channel);
void tavro_record_channel_set_server_ns_setting(TavroRecordChannel *channel);
gboolean tavro_record_channel_server_supports_ns(TavroRecordChannel *channel);
gboolean tavro_record_channel_is_active(TavroRecordChannel *channel);
/* Entry points kept for other platforms' engines; no effect here. */
void tavro_record_channel_set_device_id(TavroRecordChannel *channel, int device_id);
void tavro_record_channel_pause_record(TavroRecordChannel *channel);
void tavro_record_channel_resume_record(TavroRecordChannel *channel, int device_id);
/* The engine (borrowed; NULL when the data type has none). */
TavroAudioRecord *tavro_record_channel_get_engine(TavroRecordChannel *channel);

G_END_DECLS
