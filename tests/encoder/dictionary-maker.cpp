/*
 * Builds a compression dictionary from a seeded generator, so equal arguments give equal input
 * bytes: content comes first, then samples drawn partly from it, and the library turns both into a
 * finished dictionary.
 */
#include <zdict.h>

#include <stdexcept>

#include "test-dictionary.h"

namespace tavro::testenc {

std::vector<uint8_t> make_dictionary(uint32_t dict_id, size_t size, uint32_t seed)
{
    /* content and samples: picture-like bytes (QOI ops, runs, small
     * headers) from a fixed generator */
    uint32_t state = seed * 2654435761u + 12345u;
    // The arithmetic wraps at 32 bits and the top byte is used, since the low bits of such a
    // generator repeat quickly. All calls share one state, so adding or moving a call changes the
    // bytes drawn after it.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    std::vector<uint8_t> content(size);
    for (size_t i = 0; i < content.size(); i++) {
        content[i] = (i % 7 == 0) ? static_cast<uint8_t>(0xC0 | (next() & 0x3F)) : next();
    }
    constexpr size_t kSamples = 256;
    constexpr size_t kSampleSize = 2048;
    std::vector<uint8_t> samples(kSamples * kSampleSize);
    std::vector<size_t> sizes(kSamples, kSampleSize);
    for (size_t i = 0; i < samples.size(); i++) {
        // The index is taken modulo the content length, so size must not be 0.
        samples[i] = (i % 3 == 0) ? content[(i * 31) % content.size()] : static_cast<uint8_t>(next() & 0x0F);
    }
    ZDICT_params_t params{};
    params.compressionLevel = 3;
    params.notificationLevel = 0;
    params.dictID = dict_id;
    std::vector<uint8_t> dict(size);
    size_t made = ZDICT_finalizeDictionary(dict.data(), dict.size(), content.data(), content.size(), samples.data(),
                                           sizes.data(), static_cast<unsigned>(kSamples), params);
    if (ZDICT_isError(made)) {
        throw std::runtime_error(ZDICT_getErrorName(made));
    }
    dict.resize(made);
    return dict;
}

} // namespace tavro::testenc
