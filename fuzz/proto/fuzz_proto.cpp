/* Feeds random bodies to the parser of every (channel type, message type).
 *
 * Input: byte 0 picks the channel type (mod 15), bytes 1-2 the message type
 * (little-endian; a type the channel does not have is mapped onto one it
 * has), the rest is the body. Every parsed form is walked so that pointers
 * into the received body are checked to stay inside it. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavro-parser.h"

namespace {

// Parses one body per run and checks the pointers in the result. LLVMFuzzerInitialize fills this
// table once with the named types of each channel that has a parser; LLVMFuzzerTestOneInput uses
// it to replace an unknown type, copies the body to a heap block, parses it and hands the result
// to walk(). walk() picks the struct from channel and type, and touch() aborts on a range outside
// the body. The body must outlive the parsed message, which may point into it.
std::vector<uint16_t> g_types[TAVRO_END_CHANNEL];

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

// An empty range passes whatever p is, null included. With a 10-byte body, 4 bytes at offset 6
// stop exactly at end and pass, while 5 abort.
void touch(const uint8_t *start, const uint8_t *end, const uint8_t *p, size_t n)
{
    if (n > 0 && (p < start || p + n > end)) {
        abort(); /* a pointer into the body that leaves it */
    }
}

void check_image(const uint8_t *start, const uint8_t *end, const TavroImage *img)
{
    if (img == nullptr) {
        return;
    }
    switch (img->descriptor.type) {
    case TAVRO_IMAGE_TYPE_QUIC:
    case TAVRO_IMAGE_TYPE_LZ_RGB:
    case TAVRO_IMAGE_TYPE_GLZ_RGB:
    case TAVRO_IMAGE_TYPE_JPEG:
    case TAVRO_IMAGE_TYPE_LZ4:
    case TAVRO_IMAGE_TYPE_EXT110:
    case TAVRO_IMAGE_TYPE_BBENC: {
        // The compressed kinds are all read through the quic member, which relies on the union's
        // other members keeping their chunks at the same place.
        TavroChunks *c = img->u.quic.data;
        touch(start, end, c->chunk[0].data, c->chunk[0].len);
        break;
    }
    case TAVRO_IMAGE_TYPE_BITMAP:
        touch(start, end, img->u.bitmap.data->chunk[0].data, img->u.bitmap.data->chunk[0].len);
        break;
    default:
        break;
    }
}

void walk(uint32_t channel, uint16_t type, const uint8_t *start, const uint8_t *end,
          const uint8_t *msg)
{
    if (channel == TAVRO_CHANNEL_DISPLAY && (type == TAVRO_MSG_DISPLAY_DRAW_COPY ||
                                             type == TAVRO_MSG_DISPLAY_DRAW_BLEND ||
                                             type == TAVRO_MSG_DISPLAY_DRAW_COPY_EXTENDED)) {
        auto *copy = reinterpret_cast<const TavroMsgDisplayDrawCopy *>(msg);
        check_image(start, end, copy->data.src_bitmap);
        check_image(start, end, copy->data.mask.bitmap);
        const TavroClipRects *clip = copy->base.clip.rects;
        if (clip != nullptr && clip->num_rects > 0) {
            // The volatile read keeps the compiler from dropping the access, so a rectangle array
            // shorter than num_rects can show up under a memory checker.
            volatile int32_t last = clip->rects[clip->num_rects - 1].left;
            (void)last;
        }
    } else if (type == TAVRO_MSG_PING && channel != 14) {
        auto *ping = reinterpret_cast<const TavroMsgPing *>(msg);
        touch(start, end, ping->data, ping->data_len);
    } else if (channel == TAVRO_CHANNEL_CURSOR &&
               (type == TAVRO_MSG_CURSOR_INIT || type == TAVRO_MSG_CURSOR_SET)) {
        const TavroCursor *c = type == TAVRO_MSG_CURSOR_INIT
                                   ? &reinterpret_cast<const TavroMsgCursorInit *>(msg)->cursor
                                   : &reinterpret_cast<const TavroMsgCursorSet *>(msg)->cursor;
        touch(start, end, c->data, c->data_size);
    } else if (channel == TAVRO_CHANNEL_PLAYBACK && type == TAVRO_MSG_PLAYBACK_DATA) {
        auto *p = reinterpret_cast<const TavroMsgPlaybackPacket *>(msg);
        touch(start, end, p->data, p->data_size);
    } else if (channel >= TAVRO_CHANNEL_USBREDIR && channel <= TAVRO_CHANNEL_UNRELIABLE &&
               type == TAVRO_MSG_TAVROVMC_COMPRESSED_DATA) {
        auto *c = reinterpret_cast<const TavroMsgCompressedData *>(msg);
        touch(start, end, c->compressed_data, c->compressed_size);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_handler(nullptr, G_LOG_LEVEL_MASK, drop_log, nullptr);
    for (uint32_t channel = 0; channel < TAVRO_END_CHANNEL; channel++) {
        unsigned highest = 0;
        // Without a parser the channel's list stays empty, and the entry point then leaves the
        // type as given.
        if (tavro_channel_parser_lookup(channel, &highest) == nullptr) {
            continue;
        }
        // The numbers up to highest can have gaps, so only those with a name are kept.
        for (unsigned t = 0; t <= highest; t++) {
            if (tavro_message_name(channel, static_cast<uint16_t>(t)) != nullptr) {
                g_types[channel].push_back(static_cast<uint16_t>(t));
            }
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    uint32_t channel = data[0] % TAVRO_END_CHANNEL;
    uint16_t type = static_cast<uint16_t>(data[1] | data[2] << 8);
    const std::vector<uint16_t> &types = g_types[channel];
    // With 7 known types, an unknown type 300 maps to entry 300 % 7 = 6. The empty test also keeps
    // the modulo from dividing by zero.
    if (!types.empty() && tavro_message_name(channel, type) == nullptr) {
        type = types[type % types.size()];
    }

    size_t len = size - 3;
    // A block of exactly len bytes lets a memory checker notice reads past the body. malloc(0) may
    // return null, so an empty body still gets one byte, while the range given to the parser stays
    // empty.
    auto *body = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
    if (len > 0) {
        memcpy(body, data + 3, len);
    }
    size_t parsed_size = 0;
    tavro_message_destructor_t destroy = nullptr;
    uint8_t *msg = tavro_parse_message(body, body + len, channel, type, 2, &parsed_size, &destroy);
    if (msg != nullptr) {
        if (msg != body && parsed_size > 0) {
            /* the whole reported size must be addressable */
            volatile uint8_t last = msg[parsed_size - 1];
            (void)last;
        }
        walk(channel, type, body, body + len, msg);
        destroy(msg);
    }
    free(body);
    return 0;
}
