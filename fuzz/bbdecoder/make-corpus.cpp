/* Writes the seed corpus of fuzz_bbdecoder: short picture sequences from
 * the test encoder (head picture, then follow pictures with every kind of
 * block) for each stream version and format.
 *   make-corpus <directory> */
#include <stdio.h>

#include <string>
#include <vector>

#include "follow-encoder.h"
#include "fuzz-input.h"

namespace testenc = tavro::testenc;
using testenc::BlockSpec;

namespace {

// Appends one picture record as the harness reads it: a big-endian u16 length, then the bytes. 300
// bytes get the prefix 0x01 0x2C. Only the low 16 bits of the size are kept, so data must not
// exceed 65535 bytes, or the harness would take the remainder for further records.
void add_picture(std::vector<uint8_t> &out, const std::vector<uint8_t> &data)
{
    out.push_back(static_cast<uint8_t>(data.size() >> 8));
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// One encoder makes all three pictures, so each follow picture builds on the state the earlier
// ones left; the calls must stay in this order, and each picture's data is appended before the
// next is encoded. Three pictures fit within the harness's kMaxPictures of 8.
std::vector<uint8_t> sequence(int version_index, int format, uint32_t w, uint32_t h)
{
    const testenc::StreamParams params{tavro::fuzz::kVersions[version_index], format};
    const bool v1 = params.is_v1();
    // Same cache length as the harness gives its decoders, so that both ends agree on the block
    // cache.
    testenc::StreamEncoder enc(params, w, h, tavro::fuzz::kCacheLen);
    // The harness adds 32 back to the size bytes: 64 is stored as 32, and w and h must lie within
    // 32 to 287. A version index of 0 to 3 leaves bit 7 clear, so the harness compresses the
    // pictures itself.
    std::vector<uint8_t> out{static_cast<uint8_t>(version_index), static_cast<uint8_t>(format),
                             static_cast<uint8_t>(w - 32), static_cast<uint8_t>(h - 32)};
    const int bpp = params.bpp();
    enc.head(testenc::test_pattern(w, h, bpp, 1), {.img_id = 0, .cached = {{1, 9}}});
    add_picture(out, enc.last_picture_data());

    testenc::FollowOptions a;
    a.img_id = 1;
    a.history = {{-32, 0}};
    a.global = true;
    a.gmv = {0, 0};
    // Block numbers 0 to 3 need a picture of at least four 32x32 blocks; 64x64 gives exactly 2 *
    // 2.
    a.blocks = {
        {.block = 0, .etype = 0, .cache = 2},
        {.block = 1, .etype = 1, .slot = 10, .jpeg = true},
        {.block = 2, .etype = 5, .vx = 0, .vy = -32},
        {.block = 3, .btype = 2, .etype = 10, .n = 6, .vx = -32, .vy = 0, .slot = 11},
        {.block = 0, .btype = 1, .etype = 3, .n = 12, .cache = 2, .hash = 3, .slot = 12, .jpeg = true},
        {.block = 1, .etype = 12},
    };
    // The RGB16 stream goes without this entry, so its first follow picture has six entries where
    // the other formats have seven.
    if (format != testenc::RGB16) {
        a.blocks.push_back({.block = 2, .etype = 13, .delta = -128});
    }
    enc.follow(testenc::test_pattern(w, h, bpp, 2), a);
    add_picture(out, enc.last_picture_data());

    testenc::FollowOptions b;
    b.img_id = 2;
    b.jpeg_layout = 2;
    // Apart from etype 0, these are etypes the first follow picture does not use: 2, 4, 6, 9, 11
    // and 14.
    b.blocks = {
        {.block = 1, .etype = 0, .cache = v1 ? 4 : 10},
        {.block = 2, .etype = 6, .history = 0},
        {.block = 3, .btype = 2, .etype = 2, .n = 8, .cache = 2, .hash = 1, .cache2 = 2, .hash2 = 1},
        {.block = 0, .btype = 1, .etype = 9, .n = 5, .cache = 2, .hash = 3, .vx2 = 0, .vy2 = 0},
        {.block = 1, .btype = 2, .etype = 4, .n = 20, .cache = 2, .slot = 13, .jpeg = true},
        {.block = 2, .btype = 1, .etype = 11, .n = 9, .vx = 0, .vy = 0, .slot = 14},
        {.block = 3, .etype = 14},
    };
    enc.follow(testenc::test_pattern(w, h, bpp, 3), b);
    add_picture(out, enc.last_picture_data());
    return out;
}

/* A version-2 stream whose follow picture has only whole JPEG blocks, which
 * the decoder takes in runs of one image each. */
std::vector<uint8_t> jpeg_run_sequence(int format, uint32_t w, uint32_t h)
{
    const testenc::StreamParams params{tavro::fuzz::kVersions[3], format};
    testenc::StreamEncoder enc(params, w, h, tavro::fuzz::kCacheLen);
    // The leading 3 must match the kVersions index above, since the harness picks the decoder's
    // version from it.
    std::vector<uint8_t> out{3, static_cast<uint8_t>(format), static_cast<uint8_t>(w - 32),
                             static_cast<uint8_t>(h - 32)};
    enc.head(testenc::test_pattern(w, h, params.bpp(), 1), {.img_id = 0});
    add_picture(out, enc.last_picture_data());
    testenc::FollowOptions f;
    f.img_id = 1;
    f.jpeg_layout = 4;
    // One entry per whole 32x32 block: 128x64 gives 4 * 2 = 8, numbered 0 to 7. The divisions
    // round down, so a partial column or row at the edge would get no entry.
    for (uint32_t b = 0; b < (w / 32) * (h / 32); b++) {
        f.blocks.push_back({.block = b, .etype = 12, .jpeg = true});
    }
    enc.follow(testenc::test_pattern(w, h, params.bpp(), 2), f);
    add_picture(out, enc.last_picture_data());
    return out;
}

} // namespace

// The directory must already exist. The first file that fails ends the run with 1, leaving the
// seeds written before it; wrong usage returns 2.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    struct Seed {
        const char *name;
        int version_index;
        int format;
        uint32_t w, h;
    };
    const Seed seeds[] = {
        {"v1_zlib", 0, 0, 64, 64},        {"v1_zstd", 1, 0, 64, 64},       {"v2_rgb32_2002", 2, 0, 64, 64},
        {"v2_rgb32", 3, 0, 64, 64},       {"v2_rgb24", 3, 1, 64, 64},      {"v2_rgb16", 3, 2, 64, 64},
        {"v2_mono8", 3, 3, 64, 64},       {"v2_yuv24", 3, 4, 64, 64},
    };
    for (const Seed &s : seeds) {
        const std::vector<uint8_t> bytes = sequence(s.version_index, s.format, s.w, s.h);
        const std::string path = std::string(argv[1]) + "/" + s.name;
        FILE *f = fopen(path.c_str(), "wb");
        // The null test comes first, so fwrite never gets a null file; a short write counts as
        // failure too.
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            perror(path.c_str());
            return 1;
        }
        fclose(f);
    }
    const std::vector<uint8_t> run = jpeg_run_sequence(testenc::RGB32, 128, 64);
    const std::string path = std::string(argv[1]) + "/v2_rgb32_jpeg_run";
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(run.data(), 1, run.size(), f) != run.size()) {
        perror(path.c_str());
        return 1;
    }
    fclose(f);
    return 0;
}
