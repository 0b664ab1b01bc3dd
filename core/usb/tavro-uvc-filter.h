/* Camera filter state of a usbredir parser: the camera's formats and
 * video-streaming alternate settings, the selected format and whether the
 * stream is being re-encoded. This is the part the protocol and the host
 * drive; the encoder itself plugs in behind uvc_filter_start.
 *
 * Threads: owned by one parser; called from the parser's reader thread and
 * the host's request handlers, which the host lock serialises. */
#pragma once

#include <stdint.h>

#include <vector>

struct usbredirparser;

enum {
    uvc_filter_fl_encode = 0x01,
    uvc_filter_fl_iso_compress_ignore_pts = 0x02,
    uvc_filter_fl_debug_log = 0x04,
};

enum { UVC_FORMAT_UNCOMPRESSED = 4, UVC_FORMAT_MJPEG = 6 };

struct uvc_filter_format {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint8_t format = 0;
};

struct uvc_filter_vs_interface {
    uint8_t interface;
    uint8_t alt;
    uint32_t package_size;
};

struct uvc_filter {
    int flags = 0;
    struct usbredirparser *parser = nullptr;
    std::vector<uvc_filter_format> formats;
    std::vector<uvc_filter_vs_interface> vs_interfaces;
    bool has_selected = false;
    uvc_filter_format selected;
    uint32_t package_size = 0;
    uint16_t merge_size = 0;
    bool running = false;
    bool stopped = false;
    int bitrate = 0;
};

struct uvc_filter *uvc_filter_create(int flags);
void uvc_filter_destroy(struct uvc_filter *filter);
void uvc_filter_add_format(struct uvc_filter *filter, uint8_t format, uint8_t format_index, uint8_t frame_index,
                           uint32_t width, uint32_t height);
void uvc_filter_add_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt, uint32_t package_size);
void uvc_filter_use_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt);
/* Selects the format by its UVC indexes; false when unknown. */
bool uvc_filter_select_camera_format(struct uvc_filter *filter, uint8_t format_index, uint8_t frame_index);
void uvc_filter_start(struct uvc_filter *filter);
void uvc_filter_stop(struct uvc_filter *filter);
/* Whether the encoder runs (it does once an encoder is attached and started). */
bool uvc_filter_encoder_running(const struct uvc_filter *filter);
/* The merge value of the iso_stream_status camera extension. */
uint16_t uvc_filter_merge_size(uint8_t origin_format, uint32_t width, uint32_t height, uint32_t max_package_size);
