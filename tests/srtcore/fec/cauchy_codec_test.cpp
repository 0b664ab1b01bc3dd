// Encode and decode against the agreed byte vectors, and the refusal of bad
// arguments.
#include <string>

#include <gtest/gtest.h>

#include "cauchy_internal.h"
#include "cauchy_test_util.h"

namespace {

using cauchy::Path;

// Every path must produce the same bytes, so the vector and rebuild tests run over this whole
// list. A new path belongs here and in path_name().
const Path kAllPaths[] = {Path::Auto, Path::Sliced, Path::Plain, Path::Windowed, Path::Affine, Path::Reference};

// Labels a path in failure traces. Reference is handled by the default branch, so a path added
// without its own case would also be reported as "reference".
const char *path_name(Path p)
{
    switch (p) {
    case Path::Auto: return "auto";
    case Path::Sliced: return "sliced";
    case Path::Plain: return "plain";
    case Path::Windowed: return "windowed";
    case Path::Affine: return "affine";
    default: return "reference";
    }
}

TEST(CauchyCodec, InitAcceptsOnlyVersionTwo)
{
    EXPECT_EQ(cauchy_codec_init(1), -1);
    EXPECT_EQ(cauchy_codec_init(2), 0);
    // Initialising again is allowed and still returns 0.
    EXPECT_EQ(cauchy_codec_init(2), 0);
}

TEST(CauchyCodec, SingleDataBlockIsCopiedToEveryRecoveryBlock)
{
    Group g(1, 3, 24);
    g.fill(0, counting(0x41, 24));
    const auto p = g.pointers();
    ASSERT_EQ(cauchy_codec_encode(1, 3, p.data(), g.recovery.get(), 24), 0);
    // Blocks are numbered with the data first, so recovery block j of a group is block k + j, here
    // 1 + j.
    for (int j = 0; j < 3; j++)
        EXPECT_EQ(g.block(1 + j), g.block(0)) << "recovery " << j;
}

// One known encoding: k data blocks and m recovery blocks of size bytes each. recovery counts from
// 0 among the recovery blocks, and expected must hold exactly size bytes.
struct VectorCase {
    int k;
    int m;
    int size;
    int recovery;
    Bytes expected;
};

TEST(CauchyCodec, EncodeGivesTheAgreedRecoveryBlocks)
{
    // Recovery block 0 is the plain XOR of the data: in the first case 0x11 ^ 0 = 0x11 and 0 ^
    // 0x01 = 0x01. Later recovery blocks mix the data differently, as the second case shows for
    // the same input.
    const VectorCase cases[] = {
        {2, 2, 8, 0, {0x11, 0x01, 0, 0, 0, 0, 0, 0}},
        {2, 2, 8, 1, {0x10, 0x00, 0x01, 0, 0, 0, 0, 0}},
        {3, 3, 16, 1, {0x38, 0x39, 0x3a, 0x3b, 0x14, 0x14, 0x34, 0x35, 0x26, 0x26, 0x32, 0x33, 0x2c, 0x2d, 0x36, 0x37}},
        {3, 3, 16, 2, {0x1a, 0x1a, 0x1e, 0x1e, 0x1a, 0x1a, 0x16, 0x16, 0x12, 0x13, 0x14, 0x14, 0x2c, 0x2d, 0x3e, 0x3f}},
        {3, 5, 16, 4, {0x3a, 0x3b, 0x34, 0x35, 0x36, 0x36, 0x32, 0x33, 0x14, 0x14, 0x24, 0x24, 0x1c, 0x1c, 0x2c, 0x2c}},
        {3, 7, 16, 6, {0x30, 0x31, 0x12, 0x12, 0x16, 0x16, 0x12, 0x12, 0x1e, 0x1e, 0x02, 0x02, 0x16, 0x16, 0x32, 0x32}},
    };
    for (const auto &c : cases)
        for (Path path : kAllPaths) {
            SCOPED_TRACE(testing::Message() << "k " << c.k << " m " << c.m << " recovery " << c.recovery << " path "
                                            << path_name(path));
            Group g(c.k, c.m, c.size);
            // The input depends on k alone. For k = 2 just three bits are set in the data, so a
            // wrong output bit can be traced by hand; for k = 3 the start values are 0x00, 0x10
            // and 0x20.
            if (c.k == 2) {
                g.fill(0, {0x11, 0, 0, 0, 0, 0, 0, 0});
                g.fill(1, {0, 0x01, 0, 0, 0, 0, 0, 0});
            } else {
                for (int i = 0; i < c.k; i++)
                    g.fill(i, counting(static_cast<uint8_t>(0x10 * i), c.size));
            }
            const auto p = g.pointers();
            ASSERT_EQ(cauchy::encode(c.k, c.m, p.data(), g.recovery.get(), c.size, path), 0);
            EXPECT_EQ(g.block(c.k + c.recovery), c.expected);
        }
}

// Builds the encoded 3 + 3 group shared by the decode tests: rows 0 to 2 are data, rows 3 to 5
// recovery.
Group three_counting_blocks()
{
    Group g(3, 3, 16);
    for (int i = 0; i < 3; i++)
        g.fill(i, counting(static_cast<uint8_t>(0x10 * i), 16));
    const auto p = g.pointers();
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_EQ(cauchy_codec_encode(3, 3, p.data(), g.recovery.get(), 16), 0);
    return g;
}

TEST(CauchyCodec, DecodeRebuildsTheAgreedExample)
{
    const Group g = three_counting_blocks();
    for (Path path : kAllPaths) {
        SCOPED_TRACE(path_name(path));
        // Data row 1 arrived, with recovery rows 4 and 3 in place of data rows 0 and 2. Decoding
        // rewrites the records in place, so each path needs a fresh set.
        Received r(g, {1, 4, 3});
        ASSERT_EQ(cauchy::decode(3, 3, r.records.data(), 16, path), 0);
        EXPECT_EQ(r.records[0].row, 1);
        // Missing rows are handed out in ascending order as recovery records are met: the record
        // that held row 4 becomes row 0, and the one that held row 3 becomes row 2. The recovery
        // row number does not affect this.
        EXPECT_EQ(r.records[1].row, 0);
        EXPECT_EQ(r.bytes(1, 16), counting(0x00, 16));
        EXPECT_EQ(r.records[2].row, 2);
        EXPECT_EQ(r.bytes(2, 16), counting(0x20, 16));
    }
}

TEST(CauchyCodec, DecodeWithAllDataChangesNothing)
{
    const Group g = three_counting_blocks();
    Received r(g, {2, 0, 1});
    ASSERT_EQ(cauchy_codec_decode(3, 3, r.records.data(), 16), 0);
    // The records keep their arrival order; decoding does not sort them by row.
    const int rows[] = {2, 0, 1};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r.records[i].row, rows[i]);
        EXPECT_EQ(r.bytes(i, 16), g.block(rows[i]));
    }
}

TEST(CauchyCodec, RecoveryRecordsTakeTheMissingRowsInOrder)
{
    const int k = 10, m = 4, size = 64;
    Group g(k, m, size);
    for (int i = 0; i < k; i++)
        g.fill(i, counting(static_cast<uint8_t>(7 * i + 1), size));
    const auto p = g.pointers();
    ASSERT_EQ(cauchy_codec_encode(k, m, p.data(), g.recovery.get(), size), 0);
    for (Path path : kAllPaths) {
        SCOPED_TRACE(path_name(path));
        // Data rows 3 and 7 are missing. Row 12 stands fourth and takes row 3, row 10 stands
        // eighth and takes row 7, although 12 is the higher recovery row.
        Received r(g, {0, 1, 2, k + 2, 4, 5, 6, k, 8, 9});
        ASSERT_EQ(cauchy::decode(k, m, r.records.data(), size, path), 0);
        EXPECT_EQ(r.records[3].row, 3);
        EXPECT_EQ(r.bytes(3, size), g.block(3));
        EXPECT_EQ(r.records[7].row, 7);
        EXPECT_EQ(r.bytes(7, size), g.block(7));
    }
}

TEST(CauchyCodec, SingleRecoveryBlockIsAnXor)
{
    // m = 1 puts no condition on the size.
    Group g(5, 1, 13);
    for (int i = 0; i < 5; i++)
        g.fill(i, counting(static_cast<uint8_t>(0x30 * i + 3), 13));
    const auto p = g.pointers();
    ASSERT_EQ(cauchy_codec_encode(5, 1, p.data(), g.recovery.get(), 13), 0);
    // Row 5 is the only recovery block and replaces data row 2. XOR of it with the four data
    // blocks that arrived gives the lost one back.
    Received r(g, {0, 1, 5, 3, 4});
    ASSERT_EQ(cauchy_codec_decode(5, 1, r.records.data(), 13), 0);
    EXPECT_EQ(r.records[2].row, 2);
    EXPECT_EQ(r.bytes(2, 13), g.block(2));
}

TEST(CauchyCodec, SelfTestShape)
{
    // 20 blocks of 1296 lowercase letters, 8 recovery blocks, 8 data blocks
    // lost: what the transport checks before it offers this code.
    const int k = 20, m = 8, size = 1296;
    Group g(k, m, size);
    uint32_t x = 12345;
    for (int i = 0; i < k; i++)
        for (int j = 0; j < size; j++) {
            // A fixed seed gives the same data on every run, and unsigned overflow simply wraps.
            // The letter is taken from bits 16 and up because the low bits of such a generator
            // repeat after short periods.
            x = x * 1103515245 + 12345;
            g.data[i][j] = static_cast<uint8_t>('a' + (x >> 16) % 26);
        }
    const auto p = g.pointers();
    ASSERT_EQ(cauchy_codec_encode(k, m, p.data(), g.recovery.get(), size), 0);
    // The odd rows 1 to 15 are lost and rows 20 to 27 stand in for them, so all 8 recovery blocks
    // are needed and none is spare.
    Received r(g, {0, 20, 2, 21, 4, 22, 6, 23, 8, 24, 10, 25, 12, 26, 14, 27, 16, 17, 18, 19});
    ASSERT_EQ(cauchy_codec_decode(k, m, r.records.data(), size), 0);
    // Each record is compared with the block named by the row that decoding wrote into it, so the
    // check does not depend on which record received which row.
    for (size_t i = 0; i < r.records.size(); i++)
        EXPECT_EQ(r.bytes(i, size), g.block(r.records[i].row)) << "record " << i;
}

TEST(CauchyCodec, OversizedGroupPrintsTheFailedShape)
{
    // 200 + 57 = 257 rows, one more than the 256 a group may have.
    Group g(200, 57, 1296);
    const auto p = g.pointers();
    // Capture has to start before the call, since the refusal prints the shape to stdout. The text
    // is matched exactly, down to the newline.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cauchy_codec_encode(200, 57, p.data(), g.recovery.get(), 1296), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=========================k: 200 m:57 size:1296\n");
}

TEST(CauchyCodec, SizeMustBeAMultipleOfEightFromTheSecondRecoveryBlock)
{
    // 1300 = 8 x 162 + 4, so it is not a multiple of 8. It passes with one recovery block and is
    // refused with three.
    Group one(10, 1, 1300), three(10, 3, 1300);
    auto p = one.pointers();
    EXPECT_EQ(cauchy_codec_encode(10, 1, p.data(), one.recovery.get(), 1300), 0);
    p = three.pointers();
    testing::internal::CaptureStdout();
    EXPECT_EQ(cauchy_codec_encode(10, 3, p.data(), three.recovery.get(), 1300), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "=========================k: 10 m:3 size:1300\n");
}

TEST(CauchyCodec, BadEncodeArgumentsAreRefused)
{
    Group g(4, 2, 16);
    auto p = g.pointers();
    // Each call spoils one argument of an otherwise valid 4 + 2 group of 16 bytes, so the refusal
    // can be tied to that argument.
    EXPECT_EQ(cauchy_codec_encode(0, 2, p.data(), g.recovery.get(), 16), -1);
    EXPECT_EQ(cauchy_codec_encode(4, 0, p.data(), g.recovery.get(), 16), -1);
    EXPECT_EQ(cauchy_codec_encode(4, 2, p.data(), g.recovery.get(), 0), -1);
    EXPECT_EQ(cauchy_codec_encode(4, 2, nullptr, g.recovery.get(), 16), -1);
    EXPECT_EQ(cauchy_codec_encode(4, 2, p.data(), nullptr, 16), -1);
    // One null entry among the data pointers is enough for a refusal. This comes last because p
    // stays altered.
    p[2] = nullptr;
    EXPECT_EQ(cauchy_codec_encode(4, 2, p.data(), g.recovery.get(), 16), -1);
}

TEST(CauchyCodec, BadDecodeArgumentsLeaveTheBlocksUntouched)
{
    const int k = 4, m = 3, size = 16;
    Group g(k, m, size);
    for (int i = 0; i < k; i++)
        g.fill(i, counting(static_cast<uint8_t>(0x40 + i), size));
    const auto p = g.pointers();
    ASSERT_EQ(cauchy_codec_encode(k, m, p.data(), g.recovery.get(), size), 0);

    // Each case breaks a single rule. Valid rows here are 0 to 6, so 7 is the first one beyond the
    // group, and 4 + 253 = 257 exceeds the limit of 256. With m zero the rows are all data, so
    // nothing but m can cause the refusal.
    struct Case {
        const char *what;
        int k, m, size;
        std::vector<int> rows;
    } const cases[] = {
        {"repeated data row", k, m, size, {0, 0, 4, 5}},
        {"repeated recovery row", k, m, size, {0, 5, 2, 5}},
        {"row beyond the group", k, m, size, {0, 1, 7, 4}},
        {"size not a multiple of 8", k, m, 12, {0, 1, 2, 4}},
        {"k zero", 0, m, size, {0, 1, 2, 4}},
        {"m zero", k, 0, size, {0, 1, 2, 3}},
        {"group larger than 256 rows", k, 253, size, {0, 1, 2, 200}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Rows outside this group carry the bytes of block 0.
        std::vector<int> content;
        for (int row : c.rows)
            content.push_back(row < k + m ? row : 0);
        Received r(g, content);
        // The records were built from valid blocks; the row numbers under test are written over
        // them afterwards, so the buffers stay readable whatever the row says.
        for (size_t i = 0; i < c.rows.size(); i++)
            r.records[i].row = static_cast<uint8_t>(c.rows[i]);
        ASSERT_EQ(cauchy_codec_decode(c.k, c.m, r.records.data(), c.size), -1);
        for (size_t i = 0; i < c.rows.size(); i++) {
            EXPECT_EQ(r.records[i].row, c.rows[i]);
            // All 16 bytes are compared, even in the case that passes a size of 12.
            EXPECT_EQ(r.bytes(i, size), g.block(content[i])) << "record " << i;
        }
    }
    Received r(g, {0, 1, 2, 4});
    // Rows 0, 1, 2 and 4 would decode normally, so the null data pointer is the only reason for
    // the refusal.
    r.records[1].data = nullptr;
    EXPECT_EQ(cauchy_codec_decode(k, m, r.records.data(), size), -1);
    EXPECT_EQ(cauchy_codec_decode(k, m, nullptr, size), -1);
}

} // namespace
