/* WAV dumps and the sound-card watcher. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tavro-audio-device.h"
#include "tavro-audio-dump.h"
#include "tavro-test-host.h"
#include "test-time.h"

namespace {

using tavro::testhost::Bytes;
using tavro::testhost::get_u16;
using tavro::testhost::get_u32;
using namespace std::chrono_literals;

// A file that cannot be opened comes back as empty Bytes rather than an error, so callers check
// the size before indexing into the result.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

class AudioDumpTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = g_dir_make_tmp("tavro-dump-XXXXXX", NULL); }
    void TearDown() override
    {
        // Both modes are ended whichever one the test started, even if the test has already ended
        // it, so deinit has to accept a repeated call.
        audio_dump_deinit(0);
        audio_dump_deinit(1);
        // g_rmdir removes only an empty directory, so every slot's possible file goes first. Slots
        // without a name are skipped, and unlinking a file that was never written fails
        // harmlessly.
        for (int slot = 0; slot < TAVRO_AUDIO_DUMP_SLOTS; slot++)
            if (const char *name = audio_dump_file_name(slot)) {
                g_autofree char *path = g_build_filename(dir_, name, NULL);
                g_unlink(path);
            }
        g_rmdir(dir_);
        g_free(dir_);
    }
    // Only for slots that have a file name: a null name must not reach the string concatenation.
    std::string path(int slot) { return std::string(dir_) + "/" + audio_dump_file_name(slot); }
    char *dir_ = nullptr;
};

TEST_F(AudioDumpTest, FileHasTheFixedHeaderThenThePcm)
{
    audio_dump_init(0);
    Bytes pcm(1920, 0x11);
    ASSERT_TRUE(audio_dump(0, pcm.data(), pcm.size(), dir_));
    audio_dump_deinit(0);
    Bytes file = read_file(path(0));
    ASSERT_EQ(file.size(), 48u + 1920u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
    // The sizes in the header are fixed at the 36 MiB limit, not taken from what was written: 36 *
    // 1048576 = 37748736 for the data, plus the 40 header bytes after this field = 37748776. The
    // file here holds just 1920 bytes of PCM.
    EXPECT_EQ(get_u32(file, 4), 37748776u);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
    // The format chunk is 20 bytes, 4 more than plain PCM needs; they are the zeros checked at
    // offset 36 and push "data" to 40 and the samples to 48.
    EXPECT_EQ(get_u32(file, 16), 20u);
    EXPECT_EQ(get_u16(file, 20), 1);
    EXPECT_EQ(get_u16(file, 22), 2);
    EXPECT_EQ(get_u32(file, 24), 48000u);
    // 48000 frames a second * 2 channels * 2 bytes = 192000.
    EXPECT_EQ(get_u32(file, 28), 192000u);
    EXPECT_EQ(get_u16(file, 32), 4);
    EXPECT_EQ(get_u16(file, 34), 16);
    EXPECT_EQ(get_u32(file, 36), 0u);
    EXPECT_EQ(std::string(file.begin() + 40, file.begin() + 44), "data");
    EXPECT_EQ(get_u32(file, 44), 37748736u);
    EXPECT_EQ(file[48], 0x11);
}

TEST_F(AudioDumpTest, StopsAfterTheLimitAndClosesTheMode)
{
    audio_dump_init(1);
    Bytes big(1 << 20, 0);
    // This 1 MiB in slot 4 does not shorten slot 2's run below: the limit counts for each slot
    // separately.
    ASSERT_TRUE(audio_dump(4, big.data(), big.size(), dir_));
    int calls = 0;
    while (audio_dump(2, big.data(), big.size(), dir_))
        calls++;
    EXPECT_EQ(calls, 36); /* 36 MiB, then the next call stops */
    EXPECT_EQ(std::filesystem::file_size(path(2)), 48u + (36u << 20));
    /* Slot 4 of the same mode was closed with it and starts over. */
    EXPECT_TRUE(audio_dump(4, big.data(), 16, dir_));
}

TEST_F(AudioDumpTest, UnwritableDirectoryStopsDumping)
{
    audio_dump_init(0);
    Bytes pcm(64, 0);
    EXPECT_FALSE(audio_dump(0, pcm.data(), pcm.size(), "/nonexistent/tavro"));
    // The directory is good this time, so the refusal comes from the earlier failure, which lasts
    // until the next audio_dump_init.
    EXPECT_FALSE(audio_dump(0, pcm.data(), pcm.size(), dir_)); /* stays stopped */
    EXPECT_FALSE(audio_dump(0, pcm.data(), pcm.size(), nullptr));
    audio_dump_init(0); /* a new dump start retries */
    EXPECT_TRUE(audio_dump(0, pcm.data(), pcm.size(), dir_));
    EXPECT_FALSE(audio_dump(1, pcm.data(), pcm.size(), dir_)); /* unused slot */
}

// Atomic because the test changes and reads these while the watcher may be calling fake_count from
// another thread.
std::atomic<unsigned> g_cards{1};
std::atomic<unsigned> g_counted{0};
unsigned fake_count()
{
    g_counted++;
    return g_cards.load();
}

TEST(AudioDevice, CallsBackWhenTheCaptureCountChanges)
{
    g_autofree char *dir = g_dir_make_tmp("tavro-snd-XXXXXX", NULL);
    std::atomic<int> calls{0};
    // The callback writes to the local counter through its address, so the device must be freed
    // before the test returns.
    TavroAudioDevice *d = tavro_audio_device_new_full(
        &calls, [](gpointer data) { (*static_cast<std::atomic<int> *>(data))++; }, TAVRO_AUDIO_DEVICE_RECORD, dir,
        fake_count);
    /* Once the first count is taken; its watch comes a moment later, so
     * the card's file is written until the change is seen. */
    ASSERT_TRUE(tavro::test::wait_until([] { return g_counted.load() > 0; }, 5000ms));
    g_autofree char *ctl = g_build_filename(dir, "controlC1", NULL);
    g_cards = 2;
    EXPECT_TRUE(tavro::test::wait_until(
        [&] {
            // The content is irrelevant, as the number of cards comes from fake_count; the write
            // only makes the directory change so that the watcher counts again.
            g_file_set_contents(ctl, "", 0, NULL);
            std::this_thread::sleep_for(10ms);
            return calls.load() > 0;
        },
        5000ms));
    /* Back to the first count: no further call (once a change the
     * writes above still had queued has been reported). */
    g_cards = 1;
    std::this_thread::sleep_for(50ms);
    int seen = calls.load();
    g_unlink(ctl);
    // A call that must not come cannot be polled for, so the test allows a fixed time for the
    // removal to be noticed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), seen);
    auto t0 = std::chrono::steady_clock::now();
    tavro_audio_device_free(d);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, tavro::test::failure_bound(1s));
    g_rmdir(dir);
}

TEST(AudioDevice, MissingDirectoryEndsTheWatcherQuietly)
{
    TavroAudioDevice *d = tavro_audio_device_new_full(nullptr, nullptr, TAVRO_AUDIO_DEVICE_PLAYBACK,
                                                      "/nonexistent/snd/", fake_count);
    tavro_audio_device_free(d);
    // This asks for the real count, not fake_count, so the result depends on the machine running
    // the test.
    EXPECT_EQ(tavro_audio_device_count_capture(), 0u); /* no sound card here */
}

} // namespace
