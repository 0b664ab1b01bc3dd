/* Camera inputs from outside: the camera information and removal texts the
 * agent messages are built from, camera descriptions entered from the front
 * end's JSON, and a camera's isochronous packets collected and rewritten by
 * the host-role UVC filter.
 *
 * Input: the first byte picks the road (0 information text, 1 removal
 * text, 2 camera JSON, 3 UVC packets); the rest is its input. UVC packets
 * are a sequence of 2-byte little-endian lengths and that many bytes; one
 * converted frame waits in the send queue so that emit cuts it too. */
#include <glib.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "tavro-uvc-encoder.h"
#include "tavro-uvc-filter.h"
#include "tavro-video-device.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

void uvc_packets(const uint8_t *data, size_t size)
{
    uvc_filter *f = uvc_filter_create(uvc_filter_fl_encode | (size & 1 ? uvc_filter_fl_iso_compress_ignore_pts : 0));
    f->queues = std::make_unique<uvc_queues>();
    f->current = uvc_frame::make();
    f->encoder = uvc_encoder_create(64, 48, 30, UVC_ENCODE_YUV_TO_H264, kUvcFrameSize, f->queues.get());
    f->merge_size = 3;
    auto converted = std::make_unique<uvc_frame>();
    converted->buf.reset(new uint8_t[3000]);
    memset(converted->buf.get(), 7, 3000);
    converted->len = 3000;
    f->queues->send.push_back(std::move(converted));
    std::vector<uint8_t> buf(256 + kUvcMaxChunk);
    size_t off = 0;
    while (off + 2 <= size) {
        size_t n = std::min<size_t>(data[off] | (data[off + 1] << 8), size - off - 2);
        off += 2;
        memcpy(buf.data(), data + off, n);
        off += n;
        int len = (int)n, withhold = 0;
        uvc_filter_process_iso_packet(f, buf.data(), &len, &withhold);
        if (len < 0 || (size_t)len > buf.size())
            __builtin_trap();
    }
    uvc_filter_destroy(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t road = data[0] % 4;
    std::string text((const char *)data + 1, size - 1);
    if (road == 0 || road == 1) {
        char *t = g_strndup(text.data(), text.size());
        if (road == 0)
            video_device_build_camera_info_json(nullptr, &t);
        else
            video_device_build_remove_info_json(&t);
        g_free(t);
    } else if (road == 2) {
        cJSON *json = cJSON_ParseWithLength(text.data(), text.size());
        TavroVideoDevice *vd = video_device_new(nullptr);
        tavro_video_device_set_camera_info(vd, json);
        g_free(video_device_get_camera_info_string(vd, 2, 2, 4096));
        swap_camera_info_width_height(vd);
        video_device_free(vd);
        cJSON_Delete(json);
    } else {
        uvc_packets(data + 1, size - 1);
    }
    return 0;
}
