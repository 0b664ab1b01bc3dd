/* Scans random access units for their parameter sets, as the fragmented-MP4
 * muxer does before it writes a stream header. Every byte of each span found
 * is read, so a span outside the input shows up under the sanitizers. */
#include <glib.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "tavro-h264-scan.h"

namespace {

void check_span(const uint8_t *data, size_t size, const TavroNalSpan &span, std::vector<uint8_t> &out)
{
    if (span.length < 4 || span.offset > size || span.length > size - span.offset)
        abort();
    if (data[span.offset] != 0 || data[span.offset + 1] != 0)
        abort(); /* a span starts with its start code */
    out.insert(out.end(), data + span.offset, data + span.offset + span.length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
        return true;
    }();
    (void)quiet;
    TavroH264ParameterSets sets = tavro_h264_find_parameter_sets(data, size);
    std::vector<uint8_t> extradata;
    if (sets.has_sps)
        check_span(data, size, sets.sps, extradata);
    if (sets.has_pps)
        check_span(data, size, sets.pps, extradata);
    volatile size_t sink = extradata.size();
    (void)sink;
    return 0;
}
