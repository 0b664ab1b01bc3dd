/* Runs random playback messages through the playback channel's road: the
 * message parser, then for data messages the Opus decoder and a running raw
 * engine (with a pull after each block), for volume and mute messages the
 * engine's stores.
 *
 * Input: byte 0 the message type offset (101 + byte % 7), the rest the
 * body. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tavro-audio-codec.h"
#include "tavro-audio-playback.h"
#include "tavro-parser.h"
#include "tavro-protocol.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

struct Road {
    TavroAudioCodec *codec = nullptr;
    TavroAudioPlayback *engine = nullptr;
    Road()
    {
        g_log_set_default_handler(drop_log, nullptr);
        if (tavro_audio_codec_create(&codec, TAVRO_AUDIO_DATA_MODE_OPUS, 48000, TAVRO_AUDIO_CODEC_DECODE) != 0)
            abort();
        engine = tavro_audio_playback_new(FALSE, 1);
        tavro_audio_playback_start(engine, TAVRO_AUDIO_FMT_S16, 2, 48000);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Road road;
    if (size < 1)
        return 0;
    auto type = static_cast<uint16_t>(TAVRO_MSG_PLAYBACK_DATA + data[0] % 7);
    std::vector<uint8_t> body(data + 1, data + size);
    size_t psize = 0;
    tavro_message_destructor_t pfree = nullptr;
    uint8_t *parsed =
        tavro_parse_message(body.data(), body.data() + body.size(), TAVRO_CHANNEL_PLAYBACK, type, 2, &psize, &pfree);
    if (!parsed)
        return 0;
    switch (type) {
    case TAVRO_MSG_PLAYBACK_DATA: {
        auto *packet = reinterpret_cast<TavroMsgPlaybackPacket *>(parsed);
        uint8_t pcm[TAVRO_AUDIO_FRAME_BYTES];
        int length = sizeof pcm;
        if (tavro_audio_codec_decode(road.codec, packet->data, static_cast<int>(packet->data_size), pcm, &length) ==
            TAVRO_AUDIO_CODEC_OK) {
            if (length < 0 || length > static_cast<int>(sizeof pcm))
                abort();
            tavro_audio_playback_queue_data(road.engine, static_cast<guint32>(length), 0, 0, 0, pcm, 1.5, 500);
            if (TavroAudioBlock *block = tavro_audio_playback_get_data(road.engine))
                block->release(block);
        }
        break;
    }
    case TAVRO_MSG_PLAYBACK_VOLUME: {
        auto *vol = reinterpret_cast<TavroMsgAudioVolume *>(parsed);
        tavro_audio_playback_volume_changed(road.engine, vol->volume, vol->nchannels);
        break;
    }
    case TAVRO_MSG_PLAYBACK_MUTE:
        tavro_audio_playback_mute_changed(road.engine, reinterpret_cast<TavroMsgAudioMute *>(parsed)->mute);
        break;
    default:
        break;
    }
    if (pfree)
        pfree(parsed);
    else
        free(parsed);
    return 0;
}
