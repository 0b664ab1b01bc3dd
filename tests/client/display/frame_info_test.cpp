/*
 * Checks how a decoded frame is handed to the front end: its description goes into an array of 16
 * integers and its bytes into a caller's buffer. Each test builds a small frame whose release hook
 * counts its calls, then looks at the result code, the array and the buffer. In every case the
 * frame is released exactly once, whether or not its bytes were copied.
 */
#include <vector>

#include <gtest/gtest.h>

#include "tavro-frame-info.h"

namespace {

// The frame has to stay the first member, because count_release casts the frame's address back to
// this struct.
struct CountedFrame {
    TavroDecodedFrame frame;
    int releases = 0;
};

void count_release(TavroDecodedFrame *frame)
{
    reinterpret_cast<CountedFrame *>(frame)->releases++;
}

/* A 4x2 I420-like frame of 12 bytes with known strides and offsets. */
CountedFrame make_frame(uint8_t *data, int64_t size)
{
    CountedFrame counted = {};
    counted.frame.width = 4;
    counted.frame.height = 2;
    counted.frame.stride[0] = 4;
    counted.frame.stride[1] = 2;
    counted.frame.stride[2] = 2;
    counted.frame.offset[0] = 0;
    counted.frame.offset[1] = 8;
    // 2^33 + 10 does not fit an int32; its low 32 bits are 10, the value expected in element 14.
    counted.frame.offset[2] = (int64_t)1 << 33 | 10; /* cut to 32 bits */
    counted.frame.size = size;
    counted.frame.format = 2;
    counted.frame.data = data;
    counted.frame.release = count_release;
    return counted;
}

} // namespace

TEST(FrameInfoTest, FrameCopiedWhenTheBufferHoldsIt)
{
    uint8_t data[12];
    for (int i = 0; i < 12; i++)
        data[i] = (uint8_t)(i + 1);
    CountedFrame counted = make_frame(data, sizeof data);

    /* Info array at an odd address, as front-end memory may be. */
    std::vector<uint8_t> storage(1 + 64, 0xAA);
    // Starting one byte in makes each element unaligned, so access through a plain int32 pointer
    // would not be valid.
    TavroFrameInfo info(storage.data() + 1);
    // Elements 0 and 1 belong to the caller; the expected array shows that the copy leaves them as
    // set.
    info.set(0, 1);
    info.set(1, 3);
    std::vector<uint8_t> out(12, 0);

    EXPECT_EQ(tavro_frame_info_copy_frame(&counted.frame, info, out.data(), out.size()), 0);
    EXPECT_EQ(counted.releases, 1);
    EXPECT_EQ(0, memcmp(out.data(), data, sizeof data));
    // After the caller's two come size 12, width 4 and height 2; strides 4, 2, 2 are in elements 9
    // to 11, offsets 0, 8, 10 in 12 to 14, and the format is last.
    const int32_t expected[16] = {1, 3, 12, 4, 2, 0, 0, 4, 2, 4, 2, 2, 0, 8, 10, 2};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(info.get(i), expected[i]) << "element " << i;
    // The byte before the array keeps its fill value, so nothing was written ahead of it.
    EXPECT_EQ(storage[0], 0xAA);
}

TEST(FrameInfoTest, BufferOneByteShortCopiesNothingButFillsAndReleases)
{
    uint8_t data[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    CountedFrame counted = make_frame(data, sizeof data);
    uint8_t storage[64] = {};
    TavroFrameInfo info(storage);
    std::vector<uint8_t> out(11, 0);

    EXPECT_EQ(tavro_frame_info_copy_frame(&counted.frame, info, out.data(), out.size()), 1);
    EXPECT_EQ(counted.releases, 1);
    EXPECT_EQ(std::vector<uint8_t>(11, 0), out);
    // The size is reported even on failure, so the caller can learn that 12 bytes are needed.
    EXPECT_EQ(info.get(2), 12);
    EXPECT_EQ(info.get(15), 2);
}

TEST(FrameInfoTest, FrameWithoutDataOrWithBadSize)
{
    uint8_t storage[64] = {};
    TavroFrameInfo info(storage);
    std::vector<uint8_t> out(16, 0);

    // Without data there is nothing to copy, which counts as success even with a size of 12.
    CountedFrame no_data = make_frame(nullptr, 12);
    EXPECT_EQ(tavro_frame_info_copy_frame(&no_data.frame, info, out.data(), out.size()), 0);
    EXPECT_EQ(no_data.releases, 1);

    uint8_t data[4] = {};
    // A negative size fails, although -1 as a signed number is below the buffer's 16 bytes.
    CountedFrame negative = make_frame(data, -1);
    EXPECT_EQ(tavro_frame_info_copy_frame(&negative.frame, info, out.data(), out.size()), 1);
    EXPECT_EQ(negative.releases, 1);
}
