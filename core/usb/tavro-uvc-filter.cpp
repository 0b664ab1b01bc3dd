#include "tavro-uvc-filter.h"

struct uvc_filter *uvc_filter_create(int flags)
{
    auto *f = new uvc_filter;
    f->flags = flags;
    return f;
}

void uvc_filter_destroy(struct uvc_filter *filter)
{
    delete filter;
}

void uvc_filter_add_format(struct uvc_filter *filter, uint8_t format, uint8_t format_index, uint8_t frame_index,
                           uint32_t width, uint32_t height)
{
    uvc_filter_format f;
    f.format = format;
    f.format_index = format_index;
    f.frame_index = frame_index;
    f.width = width;
    f.height = height;
    filter->formats.push_back(f);
}

void uvc_filter_add_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt, uint32_t package_size)
{
    filter->vs_interfaces.push_back({interface, alt, package_size});
}

void uvc_filter_use_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt)
{
    for (const uvc_filter_vs_interface &vs : filter->vs_interfaces) {
        if (vs.interface == interface && vs.alt == alt) {
            filter->package_size = vs.package_size;
            return;
        }
    }
}

bool uvc_filter_select_camera_format(struct uvc_filter *filter, uint8_t format_index, uint8_t frame_index)
{
    for (const uvc_filter_format &f : filter->formats) {
        if (f.format_index == format_index && f.frame_index == frame_index) {
            filter->selected = f;
            filter->has_selected = true;
            return true;
        }
    }
    return false;
}

void uvc_filter_start(struct uvc_filter *filter)
{
    filter->running = true;
    filter->stopped = false;
}

void uvc_filter_stop(struct uvc_filter *filter)
{
    filter->running = false;
    filter->stopped = true;
}

bool uvc_filter_encoder_running(const struct uvc_filter *filter)
{
    (void)filter;
    return false;
}

uint16_t uvc_filter_merge_size(uint8_t origin_format, uint32_t width, uint32_t height, uint32_t max_package_size)
{
    if (origin_format == UVC_FORMAT_MJPEG) {
        return 3;
    }
    if (max_package_size == 0) {
        return 30;
    }
    uint32_t ratio = static_cast<uint32_t>(width * height * 2u) / max_package_size;
    return ratio < 401 ? 30 : 15;
}
