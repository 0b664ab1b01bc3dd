// Recovery matrices: the coefficients are part of what both ends speak, so
// they are pinned byte for byte.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "cauchy_matrix.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the first count bytes of one row, so callers need not care where the matrix lives. The
// copy is taken before the free, and before scratch goes out of scope, since the matrix may be in
// either place. The tests ask for rows 0 to m - 2.
Bytes row_head(int k, int m, int row, size_t count)
{
    uint8_t scratch[kCauchyMatrixScratch];
    int stride = 0;
    bool heap = false;
    const uint8_t *matrix = cauchy_codec_matrix(k, m, &stride, scratch, &heap);
    // Rows lie stride bytes apart, which for the fixed tables is more than k when the group is
    // smaller than the largest.
    Bytes head(matrix + row * stride, matrix + row * stride + count);
    if (heap)
        free(const_cast<uint8_t *>(matrix));
    return head;
}

struct HeadCase {
    int m;
    int row;
    Bytes head;
};

TEST(CauchyMatrix, FixedTablesBeginAsAgreed)
{
    const HeadCase cases[] = {
        {2, 0, {0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2}},
        {3, 0, {0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53}},
        {3, 1, {0x10, 0x04, 0x06, 0x51, 0x50, 0x05, 0x53, 0xa2}},
        {4, 0, {0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51}},
        {4, 2, {0x51, 0x9a, 0xc0, 0x04, 0x02, 0xa2, 0x92, 0x22}},
        {5, 0, {0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65}},
        {5, 3, {0x51, 0x08, 0x10, 0xe9, 0x70, 0x19, 0x28, 0x01}},
        {6, 0, {0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9}},
        {6, 4, {0xd1, 0x45, 0x01, 0x50, 0x0e, 0xc2, 0xbb, 0xeb}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << " row " << c.row);
        // A fixed table does not depend on k: the head is the same for the
        // smallest and the largest group.
        EXPECT_EQ(row_head(8, c.m, c.row, 8), c.head);
        // k + m is at most 256, so the largest group for m 2 has k 254.
        EXPECT_EQ(row_head(256 - c.m, c.m, c.row, 8), c.head);
    }
}

TEST(CauchyMatrix, FixedTablesHaveTheirStrideAndNeedNoScratch)
{
    for (int m = 2; m <= 6; m++) {
        uint8_t scratch[kCauchyMatrixScratch];
        int stride = 0;
        // Preset to the opposite of the expected value, so the check passes only if the call
        // writes the flag.
        bool heap = true;
        const uint8_t *matrix = cauchy_codec_matrix(10, m, &stride, scratch, &heap);
        // The stride stays that of the largest group although k is 10 here: 254 for m 2, 250 for m
        // 6.
        EXPECT_EQ(stride, 256 - m) << "m " << m;
        EXPECT_FALSE(heap);
        EXPECT_NE(matrix, scratch);
    }
}

TEST(CauchyMatrix, BuiltColumnValuesAreOrderedByWeight)
{
    // column_values is read directly below, so the build is run first.
    cauchy::matrices_build();
    const Bytes m7 = {0x58, 0x31, 0x1b, 0x07, 0xa6, 0x76, 0x15, 0x2d, 0x60, 0x8e, 0x29, 0x86};
    const Bytes m8 = {0x58, 0x07, 0x76, 0x1b, 0x2a, 0xa6, 0x31, 0x90, 0x86, 0x0f, 0x60, 0x2d};
    EXPECT_EQ(Bytes(cauchy::column_values(7), cauchy::column_values(7) + 12), m7);
    EXPECT_EQ(Bytes(cauchy::column_values(8), cauchy::column_values(8) + 12), m8);
    EXPECT_EQ(cauchy::column_values(254)[0], 0x15);
}

TEST(CauchyMatrix, BuiltMatricesForSmallGroups)
{
    const std::vector<Bytes> m7k4 = {{0x02, 0x9e, 0x05, 0x34}, {0xc3, 0xc1, 0x4f, 0x50}, {0x04, 0x4b, 0x03, 0x65},
                                     {0xa2, 0x61, 0x73, 0x40}, {0x51, 0x49, 0xf2, 0xc2}, {0x08, 0x0b, 0xc1, 0x75}};
    // The first two columns repeat those of m 7. The third differs, as do the second column values
    // of 7 and 8 (0x31 and 0x07).
    const std::vector<Bytes> m8k3 = {{0x02, 0x9e, 0xb9}, {0xc3, 0xc1, 0x60}, {0x04, 0x4b, 0x22}, {0xa2, 0x61, 0xc0},
                                     {0x51, 0x49, 0xc3}, {0x08, 0x0b, 0x72}, {0xc2, 0x24, 0x50}};
    // There are m - 1 rows to compare: six for m 7, seven for m 8.
    for (int r = 0; r < 6; r++)
        EXPECT_EQ(row_head(4, 7, r, 4), m7k4[r]) << "m 7 row " << r;
    for (int r = 0; r < 7; r++)
        EXPECT_EQ(row_head(3, 8, r, 3), m8k3[r]) << "m 8 row " << r;
}

TEST(CauchyMatrix, BuiltMatrixGoesToTheHeapOnlyWhenScratchIsTooSmall)
{
    struct Case {
        int k;
        int m;
        bool heap;
    } const cases[] = {{147, 7, false}, {171, 7, true}, {4, 7, false}, {2, 254, false}, {6, 250, true}};
    // Counting m - 1 rows of k bytes, 147 x 6 = 882 and 2 x 253 = 506 fit in scratch, while 171 x
    // 6 = 1026 and 6 x 249 = 1494 go to the heap.
    for (const auto &c : cases) {
        uint8_t scratch[kCauchyMatrixScratch];
        int stride = 0;
        bool heap = !c.heap;
        const uint8_t *matrix = cauchy_codec_matrix(c.k, c.m, &stride, scratch, &heap);
        EXPECT_EQ(heap, c.heap) << "k " << c.k << " m " << c.m;
        // A built matrix is packed for its own k, unlike the fixed tables, so its rows follow each
        // other without a gap.
        EXPECT_EQ(stride, c.k);
        EXPECT_EQ(matrix == scratch, !c.heap);
        // Wherever it lives, the matrix is the head of the one for the
        // largest group of this m.
        EXPECT_EQ(Bytes(matrix + (c.m - 2) * stride, matrix + (c.m - 2) * stride + c.k),
                  row_head(256 - c.m, c.m, c.m - 2, c.k));
        // Heap storage passes to the caller, and is released only after the last row has been
        // compared.
        if (heap)
            free(const_cast<uint8_t *>(matrix));
    }
}

} // namespace
