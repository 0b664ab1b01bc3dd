/*
 * Wraps an Opus encoder and decoder in one record for the audio channels. Creation makes the
 * halves asked for by the flags and sets the record's mode only once they all exist; encoding and
 * decoding check that mode and their own half first. The size argument of both calls works in two
 * directions: capacity on entry, bytes produced on return, and unchanged on failure.
 */
#include "tavro-audio-codec.h"

#include <opus.h>

struct TavroAudioCodec {
    int mode;
    int rate;
    OpusEncoder *encoder;
    OpusDecoder *decoder;
};

gboolean tavro_audio_codec_is_capable(int mode, int rate)
{
    if (mode != TAVRO_AUDIO_DATA_MODE_OPUS)
        return FALSE;
    switch (rate) {
    // -1 only asks whether Opus is supported at all; it is not a rate that an encoder or decoder
    // can be created with.
    case -1:
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000:
        return TRUE;
    default:
        return FALSE;
    }
}

/* Destroys the encoder and decoder of a record whose creation failed; the
 * record itself stays, with mode 0, for the caller to destroy. */
static int creation_failed(TavroAudioCodec *c)
{
    // The encoder may already exist when the decoder fails. Clearing both pointers keeps
    // tavro_audio_codec_destroy from destroying them a second time.
    if (c->encoder)
        opus_encoder_destroy(c->encoder);
    if (c->decoder)
        opus_decoder_destroy(c->decoder);
    c->encoder = NULL;
    c->decoder = NULL;
    return TAVRO_AUDIO_CODEC_UNSUPPORTED;
}

int tavro_audio_codec_create(TavroAudioCodec **codec, int mode, int rate, int flags)
{
    g_return_val_if_fail(codec != NULL, TAVRO_AUDIO_CODEC_UNSUPPORTED);
    /* The caller owns the record whatever the result: mode 3 once created,
     * 0 otherwise. */
    auto *c = g_new0(TavroAudioCodec, 1);
    c->rate = rate;
    *codec = c;
    if (mode != TAVRO_AUDIO_DATA_MODE_OPUS)
        return TAVRO_AUDIO_CODEC_UNSUPPORTED;
    int error = OPUS_OK;
    if (flags & TAVRO_AUDIO_CODEC_ENCODE) {
        c->encoder = opus_encoder_create(rate, SND_CODEC_PLAYBACK_CHAN, OPUS_APPLICATION_AUDIO, &error);
        if (!c->encoder) {
            g_warning("create opus encoder failed; error %d", error);
            return creation_failed(c);
        }
    }
    if (flags & TAVRO_AUDIO_CODEC_DECODE) {
        c->decoder = opus_decoder_create(rate, SND_CODEC_PLAYBACK_CHAN, &error);
        if (!c->decoder) {
            g_warning("create opus decoder failed; error %d", error);
            return creation_failed(c);
        }
    }
    // Set last, so a record with mode 3 has everything its flags asked for. With neither flag set,
    // the mode is 3 but both calls are refused.
    c->mode = TAVRO_AUDIO_DATA_MODE_OPUS;
    return TAVRO_AUDIO_CODEC_OK;
}

void tavro_audio_codec_destroy(TavroAudioCodec **codec)
{
    if (!codec || !*codec)
        return;
    TavroAudioCodec *c = *codec;
    if (c->encoder)
        opus_encoder_destroy(c->encoder);
    if (c->decoder)
        opus_decoder_destroy(c->decoder);
    g_free(c);
    *codec = NULL;
}

int tavro_audio_codec_frame_size(TavroAudioCodec *)
{
    return SND_CODEC_OPUS_FRAME_SIZE;
}

int tavro_audio_codec_encode(TavroAudioCodec *codec, const uint8_t *pcm, int len, uint8_t *out, int *out_len)
{
    if (!codec || codec->mode != TAVRO_AUDIO_DATA_MODE_OPUS || !codec->encoder)
        return TAVRO_AUDIO_CODEC_NO_ENCODER;
    if (len != TAVRO_AUDIO_FRAME_BYTES || !pcm || !out || !out_len)
        return TAVRO_AUDIO_CODEC_INVALID_ENCODE_SIZE;
    // *out_len limits the packet size here, so the caller must set it again before each call: it
    // holds the last packet's size afterwards.
    int n = opus_encode(codec->encoder, reinterpret_cast<const opus_int16 *>(pcm), SND_CODEC_OPUS_FRAME_SIZE, out,
                        *out_len);
    if (n < 0) {
        g_warning("opus_encode failed %d", n);
        return TAVRO_AUDIO_CODEC_ENCODE_FAILED;
    }
    *out_len = n;
    return TAVRO_AUDIO_CODEC_OK;
}

int tavro_audio_codec_decode(TavroAudioCodec *codec, const uint8_t *packet, int len, uint8_t *out, int *out_len)
{
    if (!codec || codec->mode != TAVRO_AUDIO_DATA_MODE_OPUS || !codec->decoder)
        return TAVRO_AUDIO_CODEC_NO_DECODER;
    if (!packet || len <= 0 || !out || !out_len || *out_len < 4) {
        g_warning("opus_decode failed %d", OPUS_BAD_ARG);
        return TAVRO_AUDIO_CODEC_DECODE_FAILED;
    }
    // Four bytes are one stereo 16-bit sample pair: 1920 bytes give room for 480, and 1923 bytes
    // also give 480. A packet that holds more makes opus_decode fail.
    int frames = *out_len / 4;
    int n = opus_decode(codec->decoder, packet, len, reinterpret_cast<opus_int16 *>(out), frames, 0);
    if (n < 0) {
        g_warning("opus_decode failed %d", n);
        return TAVRO_AUDIO_CODEC_DECODE_FAILED;
    }
    *out_len = n * 4;
    return TAVRO_AUDIO_CODEC_OK;
}
