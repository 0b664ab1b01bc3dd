/* Playback and record channels against the loopback host: a 1 kHz sine
 * played as Opus reaches the raw engine's puller, the record road carries
 * pushed PCM back to the host as Opus messages or encrypted datagrams, and
 * malformed or refused input is logged without effect. */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include "channel-fixture.h"
#include "room-echo.h"
#include "tavro-apm.h"
#include "tavro-playback-channel.h"
#include "tavro-rawaudio-playback.h"
#include "tavro-record-channel.h"
#include "tavro-settings.h"
#include "tavro-test-host-audio.h"
#include "tavro-test-host-input.h"
#include "tavro-udp-audio.h"
#include "tavro-udp-connection.h"

namespace tavro::test {
namespace {

using namespace testhost;

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

uint32_t caps_of(std::initializer_list<int> bits)
{
    uint32_t w = 0;
    for (int b : bits)
        w |= 1u << b;
    return w;
}

class AudioChannelTest : public ChannelTest {
protected:
    void SetUp() override
    {
        g_unsetenv(TAVRO_UDP_AES_KEY_ENV);
        ChannelTest::SetUp();
        host_.set_reply([this](const LinkRequest &req) {
            LinkReply r;
            std::lock_guard<std::mutex> lock(caps_mu_);
            if (req.channel_type == TAVRO_CHANNEL_TYPE_PLAYBACK)
                r.channel_caps = {playback_caps_};
            if (req.channel_type == TAVRO_CHANNEL_TYPE_RECORD)
                r.channel_caps = {record_caps_};
            return r;
        });
        g_object_set(tavro_session_get_media_channel_params(session_), "audio-use-gst", FALSE, "audio-data-type", 1u,
                     NULL);
    }
    void TearDown() override
    {
        ChannelTest::TearDown();
        g_unsetenv(TAVRO_UDP_AES_KEY_ENV);
    }

    TavroChannel *open_audio(int type)
    {
        TavroChannel *ch = nullptr;
        on_loop([&] {
            ch = tavro_channel_new(session_, type, 0);
            g_object_ref(ch);
            tavro_channel_connect(ch);
        });
        channels_.push_back(ch);
        hc_ = linked(ch, type, 0);
        return ch;
    }
    void send_all(const std::vector<std::pair<uint16_t, Bytes>> &msgs)
    {
        for (const auto &[type, body] : msgs)
            ASSERT_TRUE(hc_->send(type, body));
        ASSERT_TRUE(round_trip(*hc_, 5000ms));
    }

    /* The session's audio processing in an echo-cancelling mode (2: the
     * module's canceller alone, 1: the DTLN path, 0: canceller and noise
     * suppression). */
    bool use_echo_canceller(const char *mode = "2")
    {
        tavro_setting_set(TAVRO_APM_PROCESS_TYPE_SETTING, mode, TRUE);
        tavro_session_reset_apm(session_);
        tavro_setting_set(TAVRO_APM_PROCESS_TYPE_SETTING, nullptr, TRUE);
        return tavro_session_get_apm(session_) != nullptr;
    }

    std::mutex caps_mu_;
    uint32_t playback_caps_ = 0;
    uint32_t record_caps_ = caps_of({2, 3, 4, 6});
    std::shared_ptr<Channel> hc_;
};

/* ---- playback --------------------------------------------------------- */

struct Transfers {
    std::mutex mu;
    std::vector<Bytes> packets;
};

void on_transfer(gpointer data, const guint8 *packet, guint length)
{
    auto *t = static_cast<Transfers *>(data);
    std::lock_guard<std::mutex> lock(t->mu);
    t->packets.emplace_back(packet, packet + length);
}

/* Pulls every block the raw engine has (the front end's pull). */
Pcm pull_all(TavroChannel *ch)
{
    Pcm out;
    while (TavroAudioBlock *block = tavro_playback_channel_get_data(TAVRO_PLAYBACK_CHANNEL(ch))) {
        if (block->length == 0) {
            block->release(block);
            break;
        }
        Pcm part = bytes_pcm(block->data, block->length);
        out.insert(out.end(), part.begin(), part.end());
        block->release(block);
    }
    return out;
}

TEST_F(AudioChannelTest, SineReachesThePullerAtItsFrequencyAndLevel)
{
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_PLAYBACK);
    ASSERT_NE(hc_, nullptr);
    std::atomic<int> notified{0};
    g_signal_connect_swapped(ch, "playback-get-data", G_CALLBACK(+[](std::atomic<int> *n) { (*n)++; }), &notified);
    const double amplitude = 8000;
    Pcm signal = sine(kFrame * 50, 1000, amplitude);
    OpusEncoder enc;
    auto packets = enc.encode(signal);
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 3)}, {kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)}});
    Pcm played;
    /* Pull as the front end does while sending, 10 packets at a time. */
    for (size_t i = 0; i < packets.size(); i++) {
        ASSERT_TRUE(hc_->send(kMsgPlaybackData, playback_data_body(static_cast<uint32_t>(i), packets[i])));
        if (i % 10 == 9) {
            ASSERT_TRUE(round_trip(*hc_, 5000ms));
            Pcm part = pull_all(ch);
            played.insert(played.end(), part.begin(), part.end());
        }
    }
    EXPECT_GT(notified.load(), 0);
    ASSERT_GE(played.size(), signal.size() * 9 / 10);
    /* Skip the codec's start-up. */
    Pcm steady(played.begin() + kFrame * 2 * 5, played.end());
    EXPECT_NEAR(dominant_frequency(steady), 1000, 20);
    EXPECT_NEAR(rms(steady), amplitude / std::sqrt(2.0), amplitude * 0.1);
    g_signal_handlers_disconnect_by_data(ch, &notified);
}

TEST_F(AudioChannelTest, NeteqDropsLateAndRepeatedPackets)
{
    playback_caps_ = caps_of({4});
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_PLAYBACK);
    ASSERT_NE(hc_, nullptr);
    Transfers t;
    tavro_playback_channel_set_transfer_handler(TAVRO_PLAYBACK_CHANNEL(ch), &t, on_transfer);
    OpusEncoder enc;
    auto packets = enc.encode(sine(kFrame * 5, 1000, 3000));
    /* Data before any start is dropped. */
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 3)}, {kMsgPlaybackData, playback_data_body(0, packets[0])}});
    EXPECT_TRUE(LogCapture::contains("seqnumber or timestamp is -1"));
    send_all({{kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)}});
    std::vector<uint32_t> times = {10, 11, 11, 9, 15};
    for (size_t i = 0; i < times.size(); i++)
        ASSERT_TRUE(hc_->send(kMsgPlaybackData, playback_data_body(times[i], packets[i])));
    ASSERT_TRUE(round_trip(*hc_, 5000ms));
    std::lock_guard<std::mutex> lock(t.mu);
    ASSERT_EQ(t.packets.size(), 3u);
    EXPECT_EQ(t.packets[0], packets[0]);
    EXPECT_EQ(t.packets[1], packets[1]);
    EXPECT_EQ(t.packets[2], packets[4]);
    EXPECT_TRUE(LogCapture::contains("tcp neteq seqnumber diff < 0 9 12, drop"));
}

TEST_F(AudioChannelTest, PermissionGatesStartAndData)
{
    tavro_session_set_allow_playback(session_, FALSE);
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_PLAYBACK);
    ASSERT_NE(hc_, nullptr);
    auto *pc = TAVRO_PLAYBACK_CHANNEL(ch);
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 3)}, {kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)}});
    EXPECT_FALSE(tavro_playback_channel_is_active(pc));
    EXPECT_TRUE(LogCapture::contains("playback cannot start waitting for permission!"));
    tavro_session_set_allow_playback(session_, TRUE);
    ASSERT_TRUE(wait_until([&] { return tavro_playback_channel_is_active(pc) != FALSE; }, 5000ms));
    tavro_session_set_allow_playback(session_, FALSE);
    OpusEncoder enc;
    auto packets = enc.encode(sine(kFrame, 1000, 3000));
    send_all({{kMsgPlaybackData, playback_data_body(0, packets[0])}});
    EXPECT_TRUE(tavro_playback_channel_is_active(pc)); /* closing keeps the engine running */
    EXPECT_EQ(tavro_rawaudio_playback_get_state(tavro_playback_channel_get_engine(pc)).frames_waiting, 0);
}

TEST_F(AudioChannelTest, MalformedPlaybackInputIsRefused)
{
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_PLAYBACK);
    ASSERT_NE(hc_, nullptr);
    Transfers t;
    auto *pc = TAVRO_PLAYBACK_CHANNEL(ch);
    tavro_playback_channel_set_transfer_handler(pc, &t, on_transfer);
    /* Unknown mode: the start is refused. */
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 7)}, {kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)}});
    EXPECT_TRUE(LogCapture::contains("unhandled mode"));
    EXPECT_TRUE(LogCapture::contains("c->mode == TAVRO_AUDIO_DATA_MODE_OPUS"));
    EXPECT_FALSE(tavro_playback_channel_is_active(pc));
    /* Short bodies, a packet that does not decode, an empty packet, a
     * volume with 0 channels, a start with a wrong format. */
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 3)},
              {kMsgPlaybackStart, Bytes{1, 2, 3}},
              {kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)},
              {kMsgPlaybackData, Bytes{1}},
              {kMsgPlaybackData, playback_data_body(0, Bytes(40, 0xFF))},
              {kMsgPlaybackData, playback_data_body(1, Bytes{})},
              {kMsgPlaybackVolume, audio_volume_body({})},
              {kMsgPlaybackVolume, Bytes{5, 1}},
              {kMsgPlaybackMute, Bytes{}}});
    EXPECT_TRUE(LogCapture::contains("snd_codec_decode() error"));
    EXPECT_TRUE(LogCapture::contains("send audio-volume-msg with 0 channels"));
    EXPECT_EQ(tavro_rawaudio_playback_get_state(tavro_playback_channel_get_engine(pc)).frames_waiting, 0);
    /* The channel still plays afterwards. */
    OpusEncoder enc;
    auto packets = enc.encode(sine(kFrame, 1000, 3000));
    send_all({{kMsgPlaybackData, playback_data_body(2, packets[0])}});
    EXPECT_GT(tavro_rawaudio_playback_get_state(tavro_playback_channel_get_engine(pc)).frames_waiting, 0);
}

TEST_F(AudioChannelTest, MutedEngineStillPlaysButRelaysNothing)
{
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_PLAYBACK);
    ASSERT_NE(hc_, nullptr);
    Transfers t;
    auto *pc = TAVRO_PLAYBACK_CHANNEL(ch);
    tavro_playback_channel_set_transfer_handler(pc, &t, on_transfer);
    OpusEncoder enc;
    auto packets = enc.encode(sine(kFrame * 2, 1000, 3000));
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 3)},
              {kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)},
              {kMsgPlaybackVolume, audio_volume_body({0, 0})},
              {kMsgPlaybackData, playback_data_body(0, packets[0])}});
    {
        std::lock_guard<std::mutex> lock(t.mu);
        EXPECT_TRUE(t.packets.empty());
    }
    EXPECT_EQ(tavro_rawaudio_playback_get_state(tavro_playback_channel_get_engine(pc)).frames_waiting, kFrame);
    send_all({{kMsgPlaybackVolume, audio_volume_body({30000, 30000})},
              {kMsgPlaybackData, playback_data_body(1, packets[1])}});
    std::lock_guard<std::mutex> lock(t.mu);
    EXPECT_EQ(t.packets.size(), 1u);
}

/* ---- record ----------------------------------------------------------- */

/* Decodes the record data messages the host received, in order. */
struct RecordStream {
    std::vector<uint16_t> types;
    std::vector<uint32_t> times;
    Pcm pcm;
};

RecordStream decode_record(const std::vector<Message> &msgs)
{
    RecordStream s;
    OpusDecoder dec;
    for (const auto &m : msgs) {
        if (m.type < kMsgcRecordData || m.type > kMsgcRecordStartMark)
            continue;
        s.types.push_back(m.type);
        if (m.type != kMsgcRecordData)
            continue;
        s.times.push_back(get_u32(m.body, 0));
        Pcm part = dec.decode(Bytes(m.body.begin() + 4, m.body.end()));
        s.pcm.insert(s.pcm.end(), part.begin(), part.end());
    }
    return s;
}

void push_in_chunks(TavroChannel *ch, const Pcm &pcm, size_t chunk)
{
    Bytes b = pcm_bytes(pcm);
    for (size_t off = 0; off < b.size(); off += chunk)
        tavro_record_channel_audio_send_data(TAVRO_RECORD_CHANNEL(ch), b.data() + off, std::min(chunk, b.size() - off));
}

size_t count_type(const std::vector<Message> &msgs, uint16_t type)
{
    size_t n = 0;
    for (const auto &m : msgs)
        n += m.type == type;
    return n;
}

TEST_F(AudioChannelTest, PushedPcmReachesTheHostAsOpusNumberedFromZero)
{
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    /* Channel up: the audio setting and the noise-suppression setting. */
    Message setting;
    ASSERT_TRUE(hc_->wait_for_type(kMsgcRecordAudioSetting, 5000ms, &setting));
    EXPECT_EQ(get_u32(setting.body, 0), 500u);
    EXPECT_EQ(get_u32(setting.body, 4), 150u);
    ASSERT_TRUE(hc_->wait_for_type(kMsgcRecordSetNs, 5000ms));
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    Pcm signal = sine(kFrame * 40, 440, 6000);
    push_in_chunks(ch, signal, 1000);
    ASSERT_TRUE(wait_until([&] { return count_type(hc_->received(), kMsgcRecordData) >= 40; }, 5000ms));
    RecordStream s = decode_record(hc_->received());
    ASSERT_GE(s.types.size(), 3u);
    EXPECT_EQ(s.types[0], kMsgcRecordMode);
    EXPECT_EQ(s.types[1], kMsgcRecordStartMark);
    for (size_t i = 0; i < s.times.size(); i++)
        EXPECT_EQ(s.times[i], i);
    EXPECT_GT(best_correlation(signal, s.pcm, 960), 0.9);

    /* Stop and start again: the mark goes out again and numbering restarts. */
    send_all({{kMsgRecordStop, {}}, {kMsgRecordStart, record_start_body(2, 1, 48000)}});
    size_t before = hc_->received().size();
    push_in_chunks(ch, sine(kFrame * 3, 440, 6000), kFrameBytes);
    ASSERT_TRUE(wait_until(
        [&] {
            auto all = hc_->received();
            return count_type(std::vector<Message>(all.begin() + before, all.end()), kMsgcRecordData) >= 3;
        },
        5000ms));
    auto all = hc_->received();
    RecordStream again = decode_record(std::vector<Message>(all.begin() + before, all.end()));
    ASSERT_GE(again.types.size(), 5u);
    EXPECT_EQ(again.types[0], kMsgcRecordMode);
    EXPECT_EQ(again.types[1], kMsgcRecordStartMark);
    EXPECT_EQ(again.times[0], 0u);
    EXPECT_EQ(again.times[2], 2u);
}

/* The right channel of a stereo stream, as the left of a new one. */
Pcm right_channel(const Pcm &pcm)
{
    Pcm out(pcm.size());
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        out[i] = out[i + 1] = pcm[i + 1];
    return out;
}

TEST_F(AudioChannelTest, RecordRunsThroughAudioProcessing)
{
    /* Echo canceller mode; the microphone delivers sound on the left only. */
    ASSERT_TRUE(use_echo_canceller());
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("[TAVRO APM][thread] tavro apm 3a-thread start"); },
                           5000ms));
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    Pcm signal = sine(kFrame * 20, 440, 6000);
    Pcm left_only = signal;
    for (size_t i = 1; i < left_only.size(); i += 2)
        left_only[i] = 0;
    push_in_chunks(ch, left_only, 1000);
    ASSERT_TRUE(wait_until([&] { return count_type(hc_->received(), kMsgcRecordData) >= 20; }, 5000ms));
    RecordStream s = decode_record(hc_->received());
    EXPECT_EQ(s.types[0], kMsgcRecordMode);
    for (size_t i = 0; i < s.times.size(); i++)
        EXPECT_EQ(s.times[i], i);
    EXPECT_GT(best_correlation(signal, s.pcm, 2400), 0.9);
    EXPECT_GT(best_correlation(signal, right_channel(s.pcm), 2400), 0.9) << "the silent right channel was repaired";
    EXPECT_TRUE(LogCapture::contains("record start! tavro apm reinitial success!"));
}

/* A mono microphone with processing on: its frames go through the
 * processing (which then sees sound on both channels) and reach the host
 * with the microphone on both channels. */
TEST_F(AudioChannelTest, MonoRecordIsProcessedAndSent)
{
    ASSERT_TRUE(use_echo_canceller());
    TavroApm *apm = tavro_session_get_apm(session_);
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    send_all({{kMsgRecordStart, record_start_body(1, 1, 48000)}});
    Pcm signal = sine(kFrame * 20, 440, 6000);
    Pcm mono(signal.size() / 2);
    for (size_t i = 0; i < mono.size(); i++)
        mono[i] = signal[2 * i];
    push_in_chunks(ch, mono, 700);
    ASSERT_TRUE(wait_until([&] { return count_type(hc_->received(), kMsgcRecordData) >= 20; }, 5000ms));
    RecordStream s = decode_record(hc_->received());
    EXPECT_EQ(s.times.size(), 20u);
    EXPECT_GT(best_correlation(signal, s.pcm, 2400), 0.9);
    EXPECT_GT(best_correlation(signal, right_channel(s.pcm), 2400), 0.9);
    EXPECT_EQ(tavro_apm_get_channel_layout(apm), 2) << "the processing saw the frames, sound on both channels";
    EXPECT_FALSE(LogCapture::contains("1920 only"));
}

/* Energy of the left channel of frames [from, to) of interleaved PCM. */
double energy(const Pcm &pcm, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from * kFrame; i < to * kFrame && 2 * i < pcm.size(); i++)
        e += static_cast<double>(pcm[2 * i]) * pcm[2 * i];
    return e;
}

/* The front end plays what it pulls from the raw engine, and its
 * microphone hears that back through a room (direct path 20 ms later at
 * half the level, a 150 ms reverberant tail): what it pulls must reach the
 * echo canceller as the far end, so that the echo leaves the record path
 * reduced, in each echo-cancelling mode. Played and recorded in step, one
 * 10 ms frame at a time, as a sound card would. */
class AudioEchoModeTest : public AudioChannelTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(AudioEchoModeTest, PulledPcmIsTheEchoReferenceOfTheRecordPath)
{
    ASSERT_TRUE(use_echo_canceller(GetParam()));
    TavroChannel *play = open_audio(TAVRO_CHANNEL_TYPE_PLAYBACK);
    std::shared_ptr<Channel> hp = hc_;
    TavroChannel *rec = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    std::shared_ptr<Channel> hr = hc_;
    ASSERT_TRUE(hp && hr);
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    ASSERT_TRUE(wait_until([&] { return tavro_record_channel_is_active(TAVRO_RECORD_CHANNEL(rec)) != FALSE; },
                           5000ms));
    hc_ = hp;
    send_all({{kMsgPlaybackMode, playback_mode_body(0, 3)}, {kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0)}});

    /* Far end: noise (broadband, as speech is), over a quiet microphone
     * floor. */
    constexpr int kFrames = 300, kBatch = 10;
    /* A tap every 1 ms of the tail: the echo is worked out frame by frame
     * here, in sanitized builds too. */
    const RoomEcho room = RoomEcho::make(48000, 20, 0.5f, 150, 0.5, 48);
    std::mt19937 rng(11);
    std::normal_distribution<double> far_noise(0, 3000), floor_noise(0, 3);
    Pcm far(static_cast<size_t>(kFrames) * kFrame * 2);
    for (size_t i = 0; i < far.size(); i += 2)
        far[i] = far[i + 1] = static_cast<int16_t>(std::clamp(far_noise(rng), -32768.0, 32767.0));
    OpusEncoder enc;
    auto packets = enc.encode(far);
    const size_t before = hr->received_count();
    std::vector<float> played; /* what the front end played, one channel */
    Pcm mic_in;
    for (int k = 0; k < kFrames; k++) {
        if (k % kBatch == 0) {
            for (int j = k; j < k + kBatch; j++)
                ASSERT_TRUE(hp->send(kMsgPlaybackData, playback_data_body(static_cast<uint32_t>(j), packets[j])));
            ASSERT_TRUE(round_trip(*hp, 5000ms));
        }
        TavroAudioBlock *block = tavro_playback_channel_get_data(TAVRO_PLAYBACK_CHANNEL(play));
        ASSERT_NE(block, nullptr) << "frame " << k;
        ASSERT_EQ(block->length, kFrameBytes) << "frame " << k;
        const Pcm frame = bytes_pcm(block->data, block->length);
        block->release(block);
        for (size_t i = 0; i < frame.size(); i += 2)
            played.push_back(frame[i]);
        /* This frame's echo: the room's taps over everything played so far. */
        float echo[kFrame] = {};
        const size_t from = played.size() - kFrame;
        const float *x = played.data();
        for (const RoomEcho::Tap &t : room.taps)
            for (size_t i = std::max(from, t.delay); i < played.size(); i++)
                echo[i - from] += t.gain * x[i - t.delay];
        Pcm mic(kFrame * 2);
        for (size_t i = 0; i < kFrame; i++)
            mic[2 * i] = mic[2 * i + 1] =
                static_cast<int16_t>(std::clamp(std::lround(echo[i] + floor_noise(rng)), -32768L, 32767L));
        push_in_chunks(rec, mic, kFrameBytes);
        mic_in.insert(mic_in.end(), mic.begin(), mic.end());
        /* The mode and start mark, then one message a frame: the frame is
         * through the processing before the next one plays. */
        ASSERT_TRUE(hr->wait_received(before + 2 + k + 1, 5000ms)) << "frame " << k;
    }
    auto all = hr->received();
    RecordStream s = decode_record(std::vector<Message>(all.begin() + before, all.end()));
    ASSERT_EQ(s.times.size(), static_cast<size_t>(kFrames));
    /* After a second and a half to converge. */
    double in = energy(mic_in, kFrames / 2, kFrames), out = energy(s.pcm, kFrames / 2, kFrames);
    double erle = 10 * std::log10(in / std::max(out, 1.0));
    std::printf("[ ERLE     ] record path, pulled PCM as far end, room echo, mode %s: %.1f dB\n", GetParam(), erle);
    EXPECT_GE(erle, 6.0);
    /* Mode 1 ran the DTLN path, the others the module's canceller. */
    EXPECT_EQ(LogCapture::contains("render data arrived, start processing aec-dtln"), GetParam()[0] == '1');
}

INSTANTIATE_TEST_SUITE_P(EchoModes, AudioEchoModeTest, ::testing::Values("0", "1", "2"));

TEST_F(AudioChannelTest, RecordWaitsForPermissionAndStopsWhenItCloses)
{
    tavro_session_set_allow_record(session_, FALSE);
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    auto *rc = TAVRO_RECORD_CHANNEL(ch);
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    push_in_chunks(ch, sine(kFrame * 2, 440, 6000), kFrameBytes);
    EXPECT_FALSE(tavro_record_channel_is_active(rc));
    tavro_session_set_allow_record(session_, TRUE);
    ASSERT_TRUE(wait_until([&] { return tavro_record_channel_is_active(rc) != FALSE; }, 5000ms));
    /* the channel is active before its engine takes data: the start ends on
     * the channel's thread before a message behind it is handled */
    send_all({});
    push_in_chunks(ch, sine(kFrame * 2, 440, 6000), kFrameBytes);
    ASSERT_TRUE(wait_until([&] { return count_type(hc_->received(), kMsgcRecordData) >= 2; }, 5000ms));
    RecordStream s = decode_record(hc_->received());
    EXPECT_EQ(s.types[0], kMsgcRecordMode);
    tavro_session_set_allow_record(session_, FALSE);
    ASSERT_TRUE(wait_until([&] { return tavro_record_channel_is_active(rc) == FALSE; }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("share permission close, stop record"));
}

TEST_F(AudioChannelTest, RecordStartsTheChannelRefuses)
{
    record_caps_ = caps_of({2, 6}); /* no audio setting */
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    ASSERT_TRUE(hc_->wait_for_type(kMsgcRecordSetNs, 5000ms));
    EXPECT_EQ(count_type(hc_->received(), kMsgcRecordAudioSetting), 0u);
    EXPECT_TRUE(LogCapture::contains("tavro server don't support audio setting!"));
    auto *rc = TAVRO_RECORD_CHANNEL(ch);
    struct Case {
        const char *name;
        Bytes body;
    } cases[] = {
        {"three channels", record_start_body(3, 1, 48000)},
        {"no channel", record_start_body(0, 1, 48000)},
        {"format 2", record_start_body(2, 2, 48000)},
        {"rate 44100", record_start_body(2, 1, 44100)},
        {"short body", Bytes{2, 0}},
    };
    for (const auto &c : cases) {
        send_all({{kMsgRecordStart, c.body}});
        EXPECT_FALSE(tavro_record_channel_is_active(rc)) << c.name;
    }
    EXPECT_TRUE(LogCapture::contains("start with 3 channels refused"));
    g_setenv("TAVRO_DISABLE_OPUS", "1", TRUE);
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    g_unsetenv("TAVRO_DISABLE_OPUS");
    EXPECT_FALSE(tavro_record_channel_is_active(rc));
    EXPECT_TRUE(LogCapture::contains("unsurportted mode!!!"));
}

class RecordUdpTest : public AudioChannelTest {
protected:
    /* Attaches a UDP connection aimed at the receiver and starts the probe;
     * with choose_udp, lets the probe choose UDP: a delay sample over 2 ms
     * and a ping the receiver answers. */
    void attach_udp(UdpReceiver &rx, bool choose_udp = true)
    {
        on_loop([&] {
            conn_ = tavro_udp_connection_new();
            tavro_session_attach_udp_connection(session_, conn_);
            tavro_udp_connection_open_host(tavro_session_get_mainloop(session_), conn_, "127.0.0.1", rx.port());
            tavro_session_start_udp_delay_time_timer(session_);
        });
        tavro_session_set_udp_delay(session_, 12);
        if (!choose_udp)
            return;
        on_loop([&] { tavro_session_udp_ping_timer(session_); });
        ASSERT_TRUE(wait_until([&] { return pong_seen(); }, 5000ms));
        on_loop([&] { tavro_session_udp_delay_test(session_); });
        ASSERT_EQ(tavro_session_get_udp_choice(session_), 1);
    }
    bool pong_seen()
    {
        int pong = 0;
        on_loop([&] { pong = tavro_udp_get_received_pong(conn_); });
        return pong != 0;
    }
    /* On the loop thread, so that the probe's own timer cannot run between:
     * restarts the probe and feeds it the samples; the choice after. */
    int probe_with(const std::vector<int> &samples)
    {
        int choice = -1;
        on_loop([&] {
            tavro_session_stop_udp_delay_time_timer(session_);
            tavro_session_start_udp_delay_time_timer(session_);
            for (int sample : samples) {
                tavro_session_set_udp_delay(session_, static_cast<guint>(sample));
                tavro_session_udp_delay_test(session_);
            }
            choice = tavro_session_get_udp_choice(session_);
        });
        return choice;
    }
    static size_t switches_to(const char *transport)
    {
        const std::string log = LogCapture::dump();
        const std::string text = std::string("so switch to ") + transport + " send data";
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }
    void TearDown() override
    {
        if (conn_)
            on_loop([&] { tavro_udp_connection_destroy(conn_); });
        AudioChannelTest::TearDown();
    }
    TavroUdpConnection *conn_ = nullptr;
};

TEST(UdpProbeRing, KeepsOneSlotEmptyAndTheLastTenSamples)
{
    int slots[TAVRO_UDP_PROBE_SLOTS];
    for (int &v : slots)
        v = -1;
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(tavro_udp_probe_store_sample(slots, 100 + i), i % TAVRO_UDP_PROBE_SLOTS) << i;
    /* 25 samples: slots 0..2 hold the newest three, 3 is empty, 4..10 the
     * seven before them. */
    EXPECT_EQ(slots[2], 124);
    EXPECT_EQ(slots[3], -1);
    EXPECT_EQ(slots[4], 115);
    EXPECT_EQ(slots[10], 121);
}

TEST_F(RecordUdpTest, TheProbeWantsAPongAndThirtyPercentOfSlowSamples)
{
    UdpReceiver rx;
    attach_udp(rx, false);
    /* A sample before any pong keeps TCP, whatever it says. */
    EXPECT_EQ(probe_with({12}), 0);
    EXPECT_TRUE(LogCapture::contains("but Don't recv udp PONG, so switch to TCP send data"));
    on_loop([&] { tavro_session_udp_ping_timer(session_); });
    ASSERT_TRUE(wait_until([&] { return pong_seen(); }, 5000ms));

    struct Case {
        const char *name;
        std::vector<int> samples;
        int choice;
    } cases[] = {
        {"three of ten over 2 ms", {1, 1, 1, 1, 1, 1, 1, 3, 3, 3}, 1},
        {"two of ten over 2 ms", {1, 1, 1, 1, 1, 1, 1, 1, 3, 3}, 0},
        {"2 ms is not over", {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 0},
        {"the oldest of eleven falls out", {9, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9}, 0},
        {"fewer than four samples: a pong alone", {0, 0, 0}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(probe_with(c.samples), c.choice) << c.name;

    /* Changing to UDP tells the host once; staying at UDP does not. */
    LogCapture::clear();
    probe_with({});
    on_loop([&] {
        for (int i = 0; i < 3; i++) {
            tavro_session_set_udp_delay(session_, 30);
            tavro_session_udp_delay_test(session_);
        }
    });
    EXPECT_EQ(switches_to("UDP"), 1u);
    EXPECT_EQ(tavro_session_get_udp_choice(session_), 1);
}

TEST_F(RecordUdpTest, TenUnansweredPingsStopTheProbe)
{
    UdpReceiver rx(false);
    attach_udp(rx, false);
    on_loop([&] {
        for (int i = 0; i < 10; i++)
            tavro_session_udp_ping_timer(session_);
    });
    ASSERT_TRUE(wait_until([&] { return rx.pings() == 10; }, 5000ms));
    int timer_before = -1, timer_after = 0;
    on_loop([&] {
        tavro_session_start_udp_ping_timer(session_, conn_);
        timer_before = tavro_udp_connection_get_ping_timer(conn_);
        tavro_session_udp_ping_timer(session_); /* the eleventh: the end */
        timer_after = tavro_udp_connection_get_ping_timer(conn_);
    });
    EXPECT_NE(timer_before, -1);
    EXPECT_EQ(timer_after, -1);
    EXPECT_EQ(tavro_session_get_udp_choice(session_), 0);
    EXPECT_TRUE(LogCapture::contains("tavro_udp_get_received_pong:0, tavro_timeout_remove cnt: 10"));
    EXPECT_TRUE(LogCapture::contains("tavro_session_stop_udp_delay_time_timer, notify tavro-server use tcp"));
    EXPECT_EQ(rx.pings(), 10u);
}

TEST_F(RecordUdpTest, DatagramsCarryTheAudioEncrypted)
{
    g_setenv(TAVRO_UDP_AES_KEY_ENV, kKeyHex, TRUE);
    UdpReceiver rx;
    attach_udp(rx);
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    Pcm signal = sine(kFrame * 30, 440, 6000);
    push_in_chunks(ch, signal, kFrameBytes);
    ASSERT_TRUE(rx.wait_count(30, 5000ms));
    std::array<uint8_t, 32> key;
    for (size_t i = 0; i < key.size(); i++)
        key[i] = static_cast<uint8_t>(i);
    OpusDecoder dec;
    Pcm got;
    auto datagrams = rx.received();
    for (size_t i = 0; i < datagrams.size(); i++) {
        const Bytes &d = datagrams[i];
        ASSERT_GE(d.size(), 20u);
        EXPECT_EQ(get_u32(d, 8), 1u) << "kind";
        RecordDatagram r;
        ASSERT_TRUE(decrypt_record_datagram(key, Bytes(d.begin() + 20, d.end()), &r)) << i;
        EXPECT_EQ(r.sequence, i);
        EXPECT_EQ(r.timestamp, i * 480);
        EXPECT_EQ(r.size, 28 + r.length - r.length % 16) << i;
        for (uint8_t b : r.tail)
            ASSERT_EQ(b, 0) << "padding of datagram " << i;
        Pcm part = dec.decode(r.packet);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_GT(best_correlation(signal, got, 960), 0.9);
    /* Nothing went as data messages: only the mark. */
    EXPECT_EQ(count_type(hc_->received(), kMsgcRecordData), 0u);
    EXPECT_EQ(count_type(hc_->received(), kMsgcRecordMode), 1u);
}

TEST_F(RecordUdpTest, WithoutAKeyTheUdpRoadStaysOff)
{
    UdpReceiver rx;
    attach_udp(rx);
    TavroChannel *ch = open_audio(TAVRO_CHANNEL_TYPE_RECORD);
    ASSERT_NE(hc_, nullptr);
    send_all({{kMsgRecordStart, record_start_body(2, 1, 48000)}});
    push_in_chunks(ch, sine(kFrame * 3, 440, 6000), kFrameBytes);
    ASSERT_TRUE(wait_until([&] { return count_type(hc_->received(), kMsgcRecordData) >= 3; }, 5000ms));
    EXPECT_TRUE(rx.received().empty());
}

} // namespace
} // namespace tavro::test
