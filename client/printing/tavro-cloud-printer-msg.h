/* Cloud-printer messages: six 32-bit little-endian header words {reserved,
 * kind, subtype, word 3 (page index, encoded printer address or connection
 * id), word 4 (total, sequence or job id), payload length} and the payload;
 * the base-255 printer address codec; and the two sending levels (level 1:
 * data-channel type 38, paged above 2,028 bytes; level 2: type 39, payloads
 * of at most 2,003 bytes).
 *
 * Threads: the codecs are plain functions. The senders block on the data
 * channel's send-rate control: call them from worker and service threads,
 * never from the session's loop thread. */
#pragma once

#include <glib.h>

#include <vector>

#include "tavro-context.h"

constexpr size_t kCpHeaderSize = 24;
constexpr size_t kCpLevel1Max = 2028;
constexpr size_t kCpPage = 2004;
constexpr size_t kCpLevel2MaxPayload = 2003;

struct CpMsgHeader {
    guint32 reserved = 0;
    guint32 kind = 0;
    guint32 subtype = 0;
    guint32 word3 = 0;
    guint32 word4 = 0;
    guint32 length = 0;
};

/* Reads the header; false (nothing read) when the message is shorter than
 * the header or than the length it announces. */
bool cp_msg_read(const guint8 *message, size_t size, CpMsgHeader *header, const guint8 **payload);
std::vector<guint8> cp_msg_build(guint32 kind, guint32 subtype, guint32 word3, guint32 word4, const void *payload,
                                 size_t length);

/* a.b.c.d -> a*255^3 + b*255^2 + c*255 + d; false for a text that is not a
 * dotted IPv4 address. */
bool cp_net_encode_address(const char *dotted, guint32 *out);
/* The digits in base 255 again, as dotted text (caller frees). */
char *cp_net_decode_address(guint32 code);

void tavro_cloud_printer_data_msg_warpLv1(TavroContext *context, guint32 kind, guint32 subtype, const void *payload,
                                          size_t length);
/* True when the message went to the data channel: false without one, over
 * the level-2 size or when the channel refused it. */
bool tavro_cloud_printer_data_msg_warpLv2(TavroContext *context, guint32 kind, guint32 subtype, const void *payload,
                                          size_t length);
/* A built message as it stands: type 38 (level 1) or 39 (level 2) on the
 * context's data channel; true when the channel took it. */
bool tavro_cloud_printer_send_built(TavroContext *context, int level, const guint8 *message, size_t size);
