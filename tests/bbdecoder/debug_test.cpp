/* Debug dumps switched on by marker files, and the decoder's log function. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bbdec-image.h"
#include "bbdec-log.h"
#include "decoder-fixture.h"
#include "log-capture.h"
#include "tools.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &p)
{
    // A file that cannot be opened gives an empty string here, not an error, so callers check the
    // size or compare the content.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Needs four bytes from at. Each char goes through uint8_t because a signed char of 0x80 or more
// would set all the higher bits, and the top byte is widened to uint32_t so that the shift by 24
// cannot overflow an int. The bytes 36 40 00 00 give 0x4036 = 16438.
uint32_t le32(const std::string &s, size_t at)
{
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Every test gets a fresh root directory, which holds both the marker files that switch dumps on
// and the dumps themselves.
class DebugDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/bbdec-dumps-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        bbdec::debug_set_root(root_.c_str());
    }
    void TearDown() override
    {
        // Runs while root_ still owns the string handed over in SetUp, and before the directory
        // goes away.
        bbdec::debug_set_root(nullptr);
        fs::remove_all(root_);
    }
    // The temporary stream closes at the end of the statement, so the empty marker exists before
    // the next decode.
    void touch(const char *name) { std::ofstream(root_ / name) << ""; }
    /* decodes one head picture; returns its payload */
    std::vector<uint8_t> decode_head(uint32_t enc_version, int dc_id = 3)
    {
        testenc::StreamParams params{enc_version, testenc::RGB32};
        testenc::PictureEncoder enc(params, 64, 40);
        DecoderPtr dec = make_decoder(params, 64, 40, kTestCacheLen, dc_id);
        // The image id 12 and the dc_id default of 3 reappear in the dump file names the tests
        // look for.
        picture_ = enc.head_picture(testenc::test_pattern(64, 40, 4), {.img_id = 12, .cached = {}, .black_screen = false});
        auto payload = enc.compress(picture_);
        BB_decoder_begin_decode(dec.get(), payload.data(), static_cast<uint32_t>(payload.size()));
        return payload;
    }

    fs::path root_;
    std::vector<uint8_t> picture_;
};

TEST_F(DebugDumps, NothingWithoutTheMarker)
{
    // One decode per dump kind: the tests below get dec_bmp from 2005000 and dec_outglz from
    // 2000000.
    decode_head(2005000);
    decode_head(2000000);
    EXPECT_FALSE(fs::exists(root_ / "dec_bmp"));
    EXPECT_FALSE(fs::exists(root_ / "dec_outglz"));
}

TEST_F(DebugDumps, BitmapGoesToAPrivateDirectory)
{
    touch("dec_bmpflag");
    decode_head(2005000);
    struct stat st;
    // lstat reports a symlink as itself, so a link to a directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat((root_ / "dec_bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    /* the version-2 image is 64 x 64 (aligned) */
    const fs::path file = root_ / "dec_bmp" / "[3][64][64]-12.bmp";
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bmp = read_file(file);
    ASSERT_GE(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(static_cast<int32_t>(le32(bmp, 22)), -64); /* top-down */
    // 14 bytes of file header and 40 of info header, then 16384 bytes of pixels: 16438 in all.
    EXPECT_EQ(bmp.size(), 54u + 64 * 64 * 4);
}

TEST_F(DebugDumps, SymlinksAreNotFollowed)
{
    touch("dec_bmpflag");
    const fs::path outside = root_ / "outside";
    std::ofstream(outside) << "keep";
    fs::create_directory(root_ / "dec_bmp");
    // Owner-only access keeps the directory acceptable, so that the refusal comes from the
    // symlinked file.
    fs::permissions(root_ / "dec_bmp", fs::perms::owner_all);
    fs::create_symlink(outside, root_ / "dec_bmp" / "[3][64][64]-12.bmp");
    testing::internal::CaptureStdout();
    decode_head(2005000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed"), std::string::npos);
    EXPECT_EQ(read_file(outside), "keep");

    /* the directory itself as a symlink, or one open to others, is refused */
    for (bool as_link : {true, false}) {
        // remove_all deletes a symlink and not what it points to, so the target of the previous
        // round is removed separately.
        fs::remove_all(root_ / "dec_bmp");
        const fs::path target = root_ / "target";
        fs::remove_all(target);
        fs::create_directory(target);
        if (as_link) {
            fs::permissions(target, fs::perms::owner_all);
            fs::create_directory_symlink(target, root_ / "dec_bmp");
        } else {
            fs::create_directory(root_ / "dec_bmp");
            // Set explicitly because the umask would strip bits from the mode at creation.
            fs::permissions(root_ / "dec_bmp", fs::perms::all);
        }
        testing::internal::CaptureStdout();
        decode_head(2005000);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("create bmp dir error!"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(target));
        if (!as_link) {
            EXPECT_TRUE(fs::is_empty(root_ / "dec_bmp"));
        }
    }
}

TEST_F(DebugDumps, MarkerOfAnotherUserDoesNotCount)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the marker away";
    }
    touch("dec_bmpflag");
    ASSERT_EQ(chown((root_ / "dec_bmpflag").c_str(), 12345, 12345), 0);
    decode_head(2005000);
    EXPECT_FALSE(fs::exists(root_ / "dec_bmp"));
}

TEST_F(DebugDumps, Version1PayloadDumps)
{
    touch("dec_glzflag");
    const auto payload = decode_head(2000000);
    const fs::path dir = root_ / "dec_outglz";
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The .glz file holds the compressed payload and the .data file the picture before
    // compression. Both names carry the unaligned height of 40.
    EXPECT_EQ(read_file(dir / "[64][40]-12.glz"), std::string(payload.begin(), payload.end()));
    EXPECT_EQ(read_file(dir / "[64][40]-12.data"), std::string(picture_.begin(), picture_.end()));
}

TEST(Bitmap, LayoutPerPixelSize)
{
    struct Row {
        uint32_t bpp, width;
        uint32_t offset, bits, compression;
        size_t row_bytes;
    };
    // Offset 70 is 14 + 56 for the longer info header, and 1078 is 54 plus 256 palette entries of
    // 4 bytes. A row of 33 pixels at 3 bytes takes 99, padded to 100.
    const Row rows[] = {
        {4, 3, 54, 32, 0, 12}, {3, 33, 54, 24, 0, 100}, {2, 5, 70, 16, 3, 10}, {1, 7, 1078, 8, 0, 7},
    };
    for (const Row &r : rows) {
        bbdec::ImageDesc desc;
        desc.width = r.width;
        desc.height = 2;
        desc.bpp = r.bpp;
        desc.size = r.width * 2;
        bbdec::Image img(desc);
        // A non-zero fill lets the zero padding byte checked below be told from pixel data.
        memset(img.pixels(), 0x77, img.byte_size());
        const std::string bmp = bbdec::make_bmp(img);
        EXPECT_EQ(le32(bmp, 10), r.offset) << r.bpp;
        EXPECT_EQ(bmp.size(), r.offset + 2 * r.row_bytes) << r.bpp;
        EXPECT_EQ(le32(bmp, 2), bmp.size()) << r.bpp;
        EXPECT_EQ(static_cast<uint8_t>(bmp[28]), r.bits) << r.bpp;
        EXPECT_EQ(le32(bmp, 30), r.compression) << r.bpp;
        if (r.bpp == 3) {
            EXPECT_EQ(le32(bmp, 34), 0u);
            EXPECT_EQ(bmp[r.offset + 99], '\0'); /* padding after 99 bytes */
        }
        if (r.bpp == 2) {
            EXPECT_EQ(le32(bmp, 14), 56u);
            // The red, green and blue masks of 5-6-5 pixels, which follow the first 40 bytes of
            // the info header.
            EXPECT_EQ(le32(bmp, 54), 0xF800u);
            EXPECT_EQ(le32(bmp, 58), 0x07E0u);
            EXPECT_EQ(le32(bmp, 62), 0x001Fu);
        }
        if (r.bpp == 1) {
            // Palette entry 200 is at 54 + 800 = 854 and is a grey: three bytes of 200, then a
            // zero.
            EXPECT_EQ(le32(bmp, 54 + 4 * 200), 200u | 200u << 8 | 200u << 16);
        }
    }
}

TEST(DecoderLog, LevelsAndLineFormat)
{
    LogCapture log;
    // Level 128 is the last one logged for this tag, as 129 just below is dropped.
    bbdec_log(BBDEC_TAG_WARNING, 128, "/home/x/src/bbdecoder-v2.cpp:42", "dec_jpeg_part", "n=%d", 5);
    bbdec_log(BBDEC_TAG_WARNING, 129, "/home/x/src/bbdecoder-v2.cpp:43", "dec_jpeg_part", "hidden");
    bbdec_log(BBDEC_TAG_ERROR, 4, "/home/x/lib/file.cpp:7", "f", "no src");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "[compression warning] bbdecoder-v2.cpp:42 dec_jpeg_part: n=5");
    // Without a src directory in the path the location stays empty, which leaves two spaces after
    // the tag.
    EXPECT_EQ(log.lines()[1], "[compression error]  f: no src");
}

} // namespace
