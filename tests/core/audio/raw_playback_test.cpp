/* The raw playback engine counted frame by frame: speed-up, dropping and
 * the pulls that end the speed-up; the factory and the volume store. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro-audio-codec.h"
#include "tavro-audio-playback.h"
#include "tavro-rawaudio-playback.h"
#include "tavro-test-host-audio.h"

namespace {

using namespace tavro::testhost;

struct Counter {
    int new_sample = 0;
};

class RawPlaybackTest : public ::testing::Test {
protected:
    // Each test gets a running engine: S16, stereo, 48000. One block_ carries 480 frames, as 20 of
    // them make the 9600 frames checked below; in 16-bit stereo that is 480 * 2 * 2 = 1920 bytes.
    void SetUp() override
    {
        engine_ = tavro_audio_playback_new(FALSE, 1);
        ASSERT_NE(engine_, nullptr);
        // The swapped connection puts the Counter first, so the lambda needs no parameter for the
        // engine; the plus sign turns it into the plain function pointer that G_CALLBACK casts.
        g_signal_connect_swapped(engine_, "playback-new-sample", G_CALLBACK(+[](Counter *c) { c->new_sample++; }),
                                 &counter_);
        tavro_audio_playback_start(engine_, TAVRO_AUDIO_FMT_S16, 2, 48000);
        block_ = pcm_bytes(sine(kFrame, 1000, 3000));
    }
    void TearDown() override { g_object_unref(engine_); }
    void queue(int blocks)
    {
        for (int i = 0; i < blocks; i++)
            tavro_audio_playback_queue_data(engine_, static_cast<guint32>(block_.size()), 0, 0, 0, block_.data(), 1.5,
                                            500);
    }
    TavroRawaudioPlaybackState state() { return tavro_rawaudio_playback_get_state(engine_); }

    TavroAudioPlayback *engine_ = nullptr;
    Counter counter_;
    Bytes block_;
};

TEST_F(RawPlaybackTest, TwentyFirstBlockStartsTheSpeedUp)
{
    queue(20); /* the 20th found 9120 frames waiting */
    EXPECT_FALSE(state().accelerating);
    EXPECT_EQ(state().frames_waiting, 9600);
    // The backlog is judged before the arriving block is added: 20 * 480 = 9600 frames wait after
    // the 20th call without any change, and only the next call finds them. The threshold thus lies
    // above 9120 and at or below 9600.
    queue(1); /* the 21st finds 9600 */
    EXPECT_TRUE(state().accelerating);
    EXPECT_FLOAT_EQ(state().speed, 2.0f);
    EXPECT_EQ(counter_.new_sample, 1); /* notified once until pulled */
}

TEST_F(RawPlaybackTest, BlocksAreDroppedOnceASecondWaits)
{
    // A block at speed 2.0 may leave fewer frames than its 480. Even at 240 each, 9600 + 160 * 240
    // = 48000 is reached after about 180 blocks, so 400 is ample, and the cap ends the loop if the
    // backlog stops growing.
    for (int i = 0; i < 400 && state().frames_waiting <= 47999; i++)
        queue(1);
    int waiting = state().frames_waiting;
    ASSERT_GT(waiting, 47999);
    queue(5);
    EXPECT_EQ(state().frames_waiting, waiting);
}

TEST_F(RawPlaybackTest, PullsEndTheSpeedUpAtNineHundredFiftyNineFrames)
{
    queue(21);
    ASSERT_TRUE(state().accelerating);
    int pulls = 0;
    while (state().accelerating && pulls < 200) {
        int before = counter_.new_sample;
        TavroAudioBlock *block = tavro_audio_playback_get_data(engine_);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->complete, 1u);
        block->release(block);
        pulls++;
        // Read after the pull, since the pull itself decides: with 960 frames left, two blocks of
        // 480, the speed stays up; with 959 it is back to 1.0.
        int left = state().frames_waiting;
        if (left > 959) {
            EXPECT_TRUE(state().accelerating) << "left " << left;
            EXPECT_EQ(counter_.new_sample, before + 1) << "more can be pulled";
        } else {
            EXPECT_FALSE(state().accelerating) << "left " << left;
            EXPECT_FLOAT_EQ(state().speed, 1.0f);
        }
    }
    EXPECT_FALSE(state().accelerating);
}

TEST_F(RawPlaybackTest, PullOnAnEmptyOrStoppedEngine)
{
    EXPECT_EQ(tavro_audio_playback_get_data(engine_), nullptr); /* running, nothing buffered */
    tavro_audio_playback_stop(engine_);
    // Null means running but dry; a stopped engine answers with a block of length 0, which still
    // has to be released.
    TavroAudioBlock *block = tavro_audio_playback_get_data(engine_);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->length, 0u);
    block->release(block);
    queue(1); /* queued while stopped: nothing kept */
    EXPECT_FALSE(state().running);
    EXPECT_FALSE(tavro_audio_playback_check_ready(engine_));
}

/* The front end plays what it pulls: each whole block pulled is the data
 * handler's (the echo reference), byte for byte; a short block is not. */
TEST_F(RawPlaybackTest, WholePulledBlocksGoToTheDataHandler)
{
    // User data of the handler, on this test's stack; the handler is removed at the end because
    // the engine lives on until TearDown().
    struct Seen {
        std::vector<Bytes> blocks;
    } seen;
    tavro_audio_playback_set_data_handler(engine_, &seen, +[](gpointer data, const guint8 *pcm, gsize length) {
        static_cast<Seen *>(data)->blocks.emplace_back(pcm, pcm + length);
    });
    queue(2);
    std::vector<Bytes> pulled;
    // Ends on the null of a running, empty engine. A stopped one hands out an empty block instead
    // of null, so the engine has to stay running here.
    while (TavroAudioBlock *block = tavro_audio_playback_get_data(engine_)) {
        pulled.emplace_back(block->data, block->data + block->length);
        block->release(block);
    }
    ASSERT_EQ(pulled.size(), 2u);
    EXPECT_EQ(seen.blocks, pulled);
    EXPECT_EQ(seen.blocks[0].size(), static_cast<size_t>(TAVRO_AUDIO_FRAME_BYTES));

    // Half a block is 240 frames or 960 bytes. It is pulled with that length, not padded to
    // TAVRO_AUDIO_FRAME_BYTES, and the handler's count stays at 2.
    Bytes half(block_.begin(), block_.begin() + block_.size() / 2);
    tavro_audio_playback_queue_data(engine_, static_cast<guint32>(half.size()), 0, 0, 0, half.data(), 1.5, 500);
    TavroAudioBlock *block = tavro_audio_playback_get_data(engine_);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->length, half.size());
    block->release(block);
    EXPECT_EQ(seen.blocks.size(), 2u) << "a short block is no echo reference";
    tavro_audio_playback_set_data_handler(engine_, nullptr, nullptr);
}

TEST_F(RawPlaybackTest, WrongStartParametersAreRefused)
{
    // SetUp() left the engine running, so without this stop the final check could not tell a
    // refusal from an accepted start. Each call below has one wrong argument: the format, the
    // channel count, the rate.
    tavro_audio_playback_stop(engine_);
    tavro_audio_playback_start(engine_, 2, 2, 48000);
    tavro_audio_playback_start(engine_, TAVRO_AUDIO_FMT_S16, 6, 48000);
    tavro_audio_playback_start(engine_, TAVRO_AUDIO_FMT_S16, 2, 44100);
    EXPECT_FALSE(state().running);
}

TEST_F(RawPlaybackTest, VolumeWithoutChannelsKeepsTheStoredVolumes)
{
    std::vector<int> volumes;
    g_signal_connect(engine_, "playback-volume-changed",
                     G_CALLBACK(+[](TavroAudioPlayback *, int v, std::vector<int> *out) { out->push_back(v); }),
                     &volumes);
    guint16 v[2] = {0, 0};
    tavro_audio_playback_volume_changed(engine_, v, 2);
    EXPECT_TRUE(tavro_audio_playback_is_mute(engine_));
    // v still holds zeros, so mute alone would not show that a count of 0 is ignored; the list at
    // the end does, as it has no entry for this call.
    tavro_audio_playback_volume_changed(engine_, v, 0);
    EXPECT_TRUE(tavro_audio_playback_is_mute(engine_));
    guint16 loud[1] = {40000};
    tavro_audio_playback_volume_changed(engine_, loud, 1);
    EXPECT_FALSE(tavro_audio_playback_is_mute(engine_));
    tavro_audio_playback_volume_reset(engine_);
    EXPECT_EQ(volumes, (std::vector<int>{0, 40000, 40000}));
    EXPECT_TRUE(tavro_audio_playback_is_mute(nullptr));
}

TEST(AudioPlaybackFactory, OnlyRawAndGstreamerExist)
{
    struct Case {
        gboolean gst;
        guint type;
        bool made;
    } cases[] = {{FALSE, 1, true}, {FALSE, 2, false}, {FALSE, 3, false}, {FALSE, 0, false}};
    for (const auto &c : cases) {
        TavroAudioPlayback *p = tavro_audio_playback_new(c.gst, c.type);
        EXPECT_EQ(p != nullptr, c.made) << "type " << c.type;
        if (p)
            g_object_unref(p);
    }
}

TEST(AudioCodec, RefusesWhatDoesNotDecode)
{
    TavroAudioCodec *codec = nullptr;
    ASSERT_EQ(tavro_audio_codec_create(&codec, TAVRO_AUDIO_DATA_MODE_OPUS, 48000, TAVRO_AUDIO_CODEC_DECODE), 0);
    guint8 out[TAVRO_AUDIO_FRAME_BYTES];
    // An Opus packet whose first byte has its two low bits clear holds a single frame, and a frame
    // may not exceed 1275 bytes: 0x7C followed by 1299 bytes is over that.
    struct Case {
        const char *name;
        Bytes packet;
    } cases[] = {{"empty", {}}, {"garbage", Bytes(40, 0xFF)}, {"oversized frame", Bytes(1300, 0x7C)}};
    for (const auto &c : cases) {
        int len = sizeof out;
        EXPECT_EQ(tavro_audio_codec_decode(codec, c.packet.data(), static_cast<int>(c.packet.size()), out, &len),
                  TAVRO_AUDIO_CODEC_DECODE_FAILED)
            << c.name;
    }
    int len = sizeof out;
    EXPECT_EQ(tavro_audio_codec_encode(codec, out, sizeof out, out, &len), TAVRO_AUDIO_CODEC_NO_ENCODER);
    tavro_audio_codec_destroy(&codec);
    EXPECT_EQ(codec, nullptr);
    /* A failed creation leaves a record that refuses both ways and that
     * the caller destroys: another mode, or a rate Opus refuses. */
    struct Refused {
        const char *name;
        int mode, rate, flags;
    } refused[] = {
        {"not Opus", TAVRO_AUDIO_DATA_MODE_CELT, 48000, TAVRO_AUDIO_CODEC_DECODE},
        {"encoder refused", TAVRO_AUDIO_DATA_MODE_OPUS, 44100, TAVRO_AUDIO_CODEC_ENCODE | TAVRO_AUDIO_CODEC_DECODE},
        {"decoder refused", TAVRO_AUDIO_DATA_MODE_OPUS, 44100, TAVRO_AUDIO_CODEC_DECODE},
    };
    for (const auto &r : refused) {
        // The call returns 1 yet still stores a record in codec, so each turn destroys it before
        // the next creation overwrites the pointer. The second case asks for both directions, and
        // neither works afterwards.
        EXPECT_EQ(tavro_audio_codec_create(&codec, r.mode, r.rate, r.flags), 1) << r.name;
        ASSERT_NE(codec, nullptr) << r.name;
        len = sizeof out;
        EXPECT_EQ(tavro_audio_codec_encode(codec, out, sizeof out, out, &len), TAVRO_AUDIO_CODEC_NO_ENCODER) << r.name;
        EXPECT_EQ(tavro_audio_codec_decode(codec, out, 10, out, &len), TAVRO_AUDIO_CODEC_NO_DECODER) << r.name;
        tavro_audio_codec_destroy(&codec);
        EXPECT_EQ(codec, nullptr) << r.name;
    }
    EXPECT_FALSE(tavro_audio_codec_is_capable(TAVRO_AUDIO_DATA_MODE_OPUS, 44100));
    EXPECT_TRUE(tavro_audio_codec_is_capable(TAVRO_AUDIO_DATA_MODE_OPUS, -1));
}

} // namespace
