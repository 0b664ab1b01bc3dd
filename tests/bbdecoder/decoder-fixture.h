/* A decoder behind the plain-function interface, and the encoder that feeds
 * it, for one stream configuration and surface size. */
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bbdec-wapper.h"
#include "picture-encoder.h"
#include "test-dictionary.h"

namespace testenc = tavro::testenc;

struct HandleDeleter {
    void operator()(BBDecHandle *h) const { BB_decoder_destroy(h); }
};
using DecoderPtr = std::unique_ptr<BBDecHandle, HandleDeleter>;

/* One stream configuration and surface size of a parameterised suite. */
struct StreamCase {
    const char *name;
    uint32_t enc_version;
    int d_format;
    uint32_t width;
    uint32_t height;
};

inline void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Test names of a parameterised suite whose cases carry a `name`. */
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return std::string(info.param.name);
    }
};

/* Small caches keep the tests' memory low. */
constexpr uint32_t kTestCacheLen = 64;

inline DecoderPtr make_decoder(const testenc::StreamParams &params, uint32_t width, uint32_t height,
                               uint32_t cache_len = kTestCacheLen, int dc_id = 0)
{
    testenc::use_test_dictionary();
    return DecoderPtr(
        BB_decoder_create(params.d_format, params.d_format, dc_id, width, height, params.enc_version, cache_len));
}

/* The whole decoded screen through get_decode_data; empty on failure. */
inline std::vector<uint8_t> fetch_screen(BBDecHandle *h, uint32_t width, uint32_t height, int bpp)
{
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * bpp);
    BBImgRect rect{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (!BB_decoder_get_decode_data(h, out.data(), static_cast<int32_t>(out.size()), &rect, 0)) {
        out.clear();
    }
    return out;
}

/* True if a cached 32 x 32 block equals the surface's block at (x0, y0). */
inline bool block_matches(const uint8_t *blk, const testenc::Surface &surface, uint32_t x0, uint32_t y0)
{
    const size_t row = 32 * static_cast<size_t>(surface.bpp);
    for (uint32_t y = 0; blk != nullptr && y < 32; y++) {
        if (memcmp(blk + y * row, surface.at(x0, y0 + y), row) != 0) {
            return false;
        }
    }
    return blk != nullptr;
}
