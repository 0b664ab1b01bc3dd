/* Cloud-printer message codec and the two sending levels. */
#include "tavro-cloud-printer-msg.h"

#include <cstdio>
#include <cstring>

#include "tavro-data-channel.h"
#include "tavro-data-wire.h"
#include "tavro-display.h"
#include "tavro-wire.h"

// The payload is not copied: the pointer lands inside the caller's buffer and is good only as long
// as that is. A NULL payload argument reads the header alone.
bool cp_msg_read(const guint8 *message, size_t size, CpMsgHeader *h, const guint8 **payload)
{
    if (!message || size < kCpHeaderSize)
        return false;
    guint32 w[6];
    for (int i = 0; i < 6; i++)
        w[i] = static_cast<guint32>(tavro_wire_get_le(message + 4 * i, 4));
    // The size check above keeps this subtraction from wrapping. A 30-byte message may announce at
    // most 6 payload bytes; bytes beyond the announced length are accepted.
    if (w[5] > size - kCpHeaderSize)
        return false;
    *h = {w[0], w[1], w[2], w[3], w[4], w[5]};
    if (payload)
        *payload = message + kCpHeaderSize;
    return true;
}

std::vector<guint8> cp_msg_build(guint32 kind, guint32 subtype, guint32 word3, guint32 word4, const void *payload,
                                 size_t length)
{
    std::vector<guint8> out(kCpHeaderSize + length);
    const guint32 w[6] = {0, kind, subtype, word3, word4, static_cast<guint32>(length)};
    for (int i = 0; i < 6; i++)
        tavro_wire_put_le(out.data() + 4 * i, w[i], 4);
    // An empty message may come with a NULL payload, which memcpy must not be given.
    if (length)
        memcpy(out.data() + kCpHeaderSize, payload, length);
    return out;
}

bool cp_net_encode_address(const char *dotted, guint32 *out)
{
    unsigned a, b, c, d;
    char tail;
    // With each part held to 255 the sum below tops out at 4244897280, which still fits 32 bits.
    if (!dotted || sscanf(dotted, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
        return false;
    *out = a * 16581375u + b * 65025u + c * 255u + d;
    return true;
}

char *cp_net_decode_address(guint32 code)
{
    // Peels the digits off from the right: 3194548475 gives 20, 1, 168 and 192, so the text is
    // 192.168.1.20.
    guint32 d = code % 255, c = code / 255 % 255, b = code / 65025 % 255, a = code / 16581375;
    return g_strdup_printf("%u.%u.%u.%u", a, b, c, d);
}

// NULL without a display or a channel. The callers hold the result in g_autoptr, which drops the
// reference when they return.
static TavroDataChannel *data_channel_ref(TavroContext *context)
{
    TavroDisplay *display = tavro_context_get_display(context);
    TavroChannel *channel = display ? tavro_display_get_data_channel(display) : NULL;
    return channel ? TAVRO_DATA_CHANNEL(channel) : NULL;
}

bool tavro_cloud_printer_send_built(TavroContext *context, int level, const guint8 *message, size_t size)
{
    g_autoptr(TavroDataChannel) channel = data_channel_ref(context);
    if (!channel)
        return false;
    // Level 2 has its data header, with type 39, laid out in front of the message here; the other
    // sender takes the bare message and gets type 38 as an argument. Any level but 2 goes that
    // second way.
    if (level == 2) {
        auto *bytes = static_cast<guint8 *>(g_malloc(tavro::data::kHeaderSize + size));
        tavro::data::write_header(bytes, 39, static_cast<uint32_t>(size));
        memcpy(bytes + tavro::data::kHeaderSize, message, size);
        return tavro_cloud_printer_safe_send_data_to_vm(channel, bytes,
                                                        static_cast<int>(tavro::data::kHeaderSize + size)) != 0;
    }
    return tavro_safe_send_data_to_vm(channel, message, static_cast<int>(size), 38) != 0;
}

void tavro_cloud_printer_data_msg_warpLv1(TavroContext *context, guint32 kind, guint32 subtype, const void *payload,
                                          size_t length)
{
    if (!context) {
        g_warning("[tavro_cloud_printer_data_msg_warpLv1] TavroContext is empty, return");
        return;
    }
    g_autoptr(TavroDataChannel) channel = data_channel_ref(context);
    if (!channel)
        return;
    std::vector<guint8> msg = cp_msg_build(kind, subtype, 0, 0, payload, length);
    // 2028 is one 24-byte header plus a 2004-byte page, so a payload of up to 2004 bytes goes out
    // unpaged.
    if (msg.size() <= kCpLevel1Max) {
        g_info("tavro_cloud_printer_data_page_lv1 msg type %u subtype %u data size %d,msg size %lu", kind, subtype,
               static_cast<int>(length), static_cast<unsigned long>(msg.size()));
        tavro_safe_send_data_to_vm(channel, msg.data(), static_cast<int>(msg.size()), 38);
        return;
    }
    guint32 index = 0;
    // Cuts up the whole built message, its own header included, and wraps each piece as kind 1,
    // subtype 10, with the page index and the total size in words 3 and 4. A 5000-byte payload
    // makes 5024 bytes, sent as pages of 2004, 2004 and 1016.
    for (size_t off = 0; off < msg.size(); off += kCpPage, index++) {
        size_t n = MIN(msg.size() - off, kCpPage);
        std::vector<guint8> page = cp_msg_build(1, 10, index, static_cast<guint32>(msg.size()), msg.data() + off, n);
        g_info("tavro_cloud_printer_data_page_lv1 page index %u data size %d of totoal msg size %d", index,
               static_cast<int>(n), static_cast<int>(msg.size()));
        tavro_safe_send_data_to_vm(channel, page.data(), static_cast<int>(page.size()), 38);
    }
}

bool tavro_cloud_printer_data_msg_warpLv2(TavroContext *context, guint32 kind, guint32 subtype, const void *payload,
                                          size_t length)
{
    if (!context) {
        g_warning("[tavro_cloud_printer_data_msg_warpLv2] TavroContext is empty, return");
        return false;
    }
    // There is no paging at this level, so a longer payload is refused before anything is built.
    if (length > kCpLevel2MaxPayload) {
        g_warning("tavro_cloud_printer_data_msg_warpLv2 data size %d, msg size %lu, over limit data size %lu",
                  static_cast<int>(length), static_cast<unsigned long>(length + kCpHeaderSize), 2004ul);
        return false;
    }
    std::vector<guint8> msg = cp_msg_build(kind, subtype, 0, 0, payload, length);
    return tavro_cloud_printer_send_built(context, 2, msg.data(), msg.size());
}
