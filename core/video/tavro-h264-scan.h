/* Finds the H.264 parameter sets in one Annex B access unit. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* A NAL unit inside the scanned bytes, its start code included. */
struct TavroNalSpan {
    size_t offset;
    size_t length;
};

struct TavroH264ParameterSets {
    bool has_sps;
    bool has_pps;
    TavroNalSpan sps;
    TavroNalSpan pps;
};

/* Walks the start codes (00 00 01 or 00 00 00 01) of data. A unit counts
 * only when another start code follows it; a later SPS or PPS replaces an
 * earlier one and the walk stops once both are held. Spans always lie
 * inside data. */
TavroH264ParameterSets tavro_h264_find_parameter_sets(const uint8_t *data, size_t size);
