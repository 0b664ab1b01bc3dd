/*
 * Looks up image format properties by number and reduces an encoder version to one both sides
 * handle. The lookups share one range check, so an unknown number gives "unknown" or 0 bytes per
 * pixel.
 */
#include "bbdec-types.h"

namespace bbdec {

namespace {
struct FormatInfo {
    const char *name;
    int bpp;
};
// Indexed by BBImgFormat value, so the order must follow the enum.
constexpr FormatInfo kFormats[BBDEC_IMG_FORMAT_COUNT] = {
    {"RGB32", 4}, {"RGB24", 3}, {"RGB16", 2}, {"MONO8", 1}, {"YUV24", 3},
};
} // namespace

bool format_valid(int format)
{
    return format >= 0 && format < BBDEC_IMG_FORMAT_COUNT;
}

const char *format_name(int format)
{
    return format_valid(format) ? kFormats[format].name : "unknown";
}

int format_bpp(int format)
{
    return format_valid(format) ? kFormats[format].bpp : 0;
}

// 2004017 gives 2004000, while 2005003 is cut to 2005000.
uint32_t negotiate_version(uint32_t enc_version)
{
    uint32_t nego = enc_version / 1000u * 1000u;
    return nego > BBDEC_VERSION ? BBDEC_VERSION : nego;
}

} // namespace bbdec
