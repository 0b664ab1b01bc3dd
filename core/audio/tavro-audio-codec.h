/* Opus helpers of the audio channels: one record holding an encoder, a
 * decoder or both for 48 kHz stereo 16-bit PCM in 10 ms frames.
 *
 * Threads: a codec record belongs to whoever created it and is used by one
 * thread at a time (the playback channel's worker decodes; the record
 * channel's capture or processing thread encodes). */
#pragma once

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

/* Audio data modes announced by the host. */
typedef enum {
    TAVRO_AUDIO_DATA_MODE_INVALID = 0,
    TAVRO_AUDIO_DATA_MODE_RAW = 1,
    TAVRO_AUDIO_DATA_MODE_CELT = 2,
    TAVRO_AUDIO_DATA_MODE_OPUS = 3,
} TavroAudioDataMode;

/* Sample format of the start messages. */
#define TAVRO_AUDIO_FMT_S16 1
#define SND_CODEC_PLAYBACK_CHAN 2
#define SND_CODEC_OPUS_PLAYBACK_FREQ 48000
#define SND_CODEC_OPUS_FRAME_SIZE 480
/* One 10 ms frame of stereo 16-bit PCM. */
#define TAVRO_AUDIO_FRAME_BYTES (SND_CODEC_OPUS_FRAME_SIZE * SND_CODEC_PLAYBACK_CHAN * 2)
/* Largest packet the record channel lets the encoder make. */
#define TAVRO_AUDIO_MAX_PACKET 480

/* Flags of tavro_audio_codec_create. */
#define TAVRO_AUDIO_CODEC_ENCODE 1
#define TAVRO_AUDIO_CODEC_DECODE 2

/* Results of the codec calls. */
typedef enum {
    TAVRO_AUDIO_CODEC_OK = 0,
    TAVRO_AUDIO_CODEC_UNSUPPORTED = 1,
    TAVRO_AUDIO_CODEC_NO_ENCODER = 2,
    TAVRO_AUDIO_CODEC_NO_DECODER = 3,
    TAVRO_AUDIO_CODEC_ENCODE_FAILED = 4,
    TAVRO_AUDIO_CODEC_DECODE_FAILED = 5,
    TAVRO_AUDIO_CODEC_INVALID_ENCODE_SIZE = 6,
} TavroAudioCodecResult;

typedef struct TavroAudioCodec TavroAudioCodec;

/* True when mode is Opus and rate is 8000, 12000, 16000, 24000, 48000 or -1
 * (any rate). */
gboolean tavro_audio_codec_is_capable(int mode, int rate);
/* Always stores a new record in *codec, which the caller destroys whatever
 * the result; 0 when the codec works (its mode is then Opus), 1 when the
 * mode is not Opus or Opus refused to start (the record then has mode 0, no
 * encoder and no decoder, and encoding or decoding with it is refused). */
int tavro_audio_codec_create(TavroAudioCodec **codec, int mode, int rate, int flags);
/* Destroys the record in *codec (which may be NULL) and clears the pointer. */
void tavro_audio_codec_destroy(TavroAudioCodec **codec);
/* Frames per channel of one packet: 480 (10 ms at 48 kHz). */
int tavro_audio_codec_frame_size(TavroAudioCodec *codec);
/* Encodes one 1920-byte frame; *out_len is the largest packet on entry and
 * the packet size on return. */
int tavro_audio_codec_encode(TavroAudioCodec *codec, const uint8_t *pcm, int len, uint8_t *out, int *out_len);
/* Decodes one packet; *out_len is the capacity in bytes on entry and the
 * decoded bytes (frames x 4) on return. */
int tavro_audio_codec_decode(TavroAudioCodec *codec, const uint8_t *packet, int len, uint8_t *out, int *out_len);

G_END_DECLS
