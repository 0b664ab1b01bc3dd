#include "tavro-h264-scan.h"

#include <glib.h>

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

/* Length of the start code at offset (0 when there is none); the caller
 * guarantees four readable bytes. */
size_t start_code_at(const uint8_t *p)
{
    if (p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    return 0;
}

} // namespace

TavroH264ParameterSets tavro_h264_find_parameter_sets(const uint8_t *data, size_t size)
{
    TavroH264ParameterSets sets = {};
    if (data == NULL || size <= 4)
        return sets;
    bool in_unit = false;
    size_t unit_start = 0;
    size_t unit_code = 0;
    size_t i = 0;
    while (i < size - 4 && !(sets.has_sps && sets.has_pps)) {
        size_t code = start_code_at(data + i);
        if (code == 0) {
            i++;
            continue;
        }
        /* the unit before this start code ends here; one with no byte
         * after its start code has no type */
        if (in_unit && i > unit_start + unit_code) {
            uint8_t type = data[unit_start + unit_code] & 0x1f;
            TavroNalSpan span = {unit_start, i - unit_start};
            if (type == kNalSps) {
                g_info("[DISPLAY][FFMUX] Nal type is SPS");
                sets.sps = span;
                sets.has_sps = true;
            } else if (type == kNalPps) {
                g_info("[DISPLAY][FFMUX] Nal type is PPS");
                sets.pps = span;
                sets.has_pps = true;
            }
        }
        in_unit = true;
        unit_start = i;
        unit_code = code;
        i += code;
    }
    return sets;
}
