/*
 * Plays sound to the client and measures the sound the client records, driven by text commands.
 * command() waits for the channel that the name calls for, then sends a message built from a table
 * row or runs one of the longer commands. Playback carries its encoder, phase and packet number
 * from one command to the next, so successive sines join up. For recording, record-start notes how
 * many messages had already come in, and record-check decodes those after that point and prints
 * one result line; the start therefore has to come first.
 */
#include "tavro-test-host-audio-script.h"

#include <cstdio>

namespace tavro::testhost {

namespace {
constexpr uint8_t kPlayback = 5, kRecord = 6;
constexpr uint32_t kRecordCapOpus = 2;
constexpr uint16_t kModeOpus = 3, kFormatS16 = 1;
constexpr Millis kWait{5000};
constexpr int kStartupPackets = 5; /* skipped: the codecs' start-up */
constexpr int kMaxLag = 2 * kFrame;
} // namespace

AudioScript::AudioScript() : encoder_(std::make_unique<OpusEncoder>()) {}

AudioScript::~AudioScript() = default;

void AudioScript::add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const
{
    channels->emplace_back(kPlayback, 0);
    channels->emplace_back(kRecord, 0);
}

// Replaces the record channel's capability words with a single one, 1 << 2 = 4; replies for other
// channels stay as they are.
void AudioScript::adjust_reply(const LinkRequest &request, LinkReply *reply) const
{
    if (request.channel_type == kRecord)
        reply->channel_caps = {1u << kRecordCapOpus};
}

static bool no_body(std::istream &, Bytes *body)
{
    body->clear();
    return true;
}

// Reads into a wider type so that 65536 is refused instead of being cut to 0. On failure command()
// sends nothing.
static bool one_volume(std::istream &args, Bytes *body)
{
    unsigned v = 0;
    if (!(args >> v) || v > 65535)
        return false;
    *body = audio_volume_body({static_cast<uint16_t>(v)});
    return true;
}

// Accepts any byte value, not just 0 and 1, and sends it as given.
static bool one_flag(std::istream &args, Bytes *body)
{
    unsigned m = 0;
    if (!(args >> m) || m > 255)
        return false;
    *body = BodyWriter().u8(static_cast<uint8_t>(m)).take();
    return true;
}

/* Commands that send one message whose body comes from the arguments. */
struct OneMessage {
    const char *name;
    uint16_t type;
    bool (*body)(std::istream &args, Bytes *body);
};
// A new row needs no other code, provided its name starts with "playback-" or "record-": command()
// picks the channel by that prefix before it looks here.
static const OneMessage kOneMessage[] = {
    {"playback-stop", kMsgPlaybackStop, no_body},     {"playback-volume", kMsgPlaybackVolume, one_volume},
    {"playback-mute", kMsgPlaybackMute, one_flag},    {"record-stop", kMsgRecordStop, no_body},
    {"record-volume", kMsgRecordVolume, one_volume}, {"record-mute", kMsgRecordMute, one_flag},
};

// False only for names outside the two prefixes and play-sine. An unlinked channel, bad arguments
// or an unknown name under a prefix are reported on stderr and still answer true.
bool AudioScript::command(Host &host, const std::string &name, std::istream &args)
{
    const bool playback = name.rfind("playback-", 0) == 0 || name == "play-sine";
    if (!playback && name.rfind("record-", 0) != 0)
        return false;
    auto channel = host.wait_linked(playback ? kPlayback : kRecord, 0, kWait);
    if (!channel) {
        std::fprintf(stderr, "%s: channel not linked\n", name.c_str());
        return true;
    }
    for (const OneMessage &one : kOneMessage) {
        if (name != one.name)
            continue;
        Bytes body;
        if (one.body(args, &body))
            channel->send(one.type, body);
        else
            std::fprintf(stderr, "%s: bad arguments\n", name.c_str());
        return true;
    }
    if (name == "playback-start") {
        // The mode goes ahead of the start so that the client knows the packets are Opus before
        // the stream begins.
        channel->send(kMsgPlaybackMode, playback_mode_body(0, kModeOpus));
        channel->send(kMsgPlaybackStart, playback_start_body(2, kFormatS16, kRate, 0));
    } else if (name == "play-sine") {
        double frequency = 0, amplitude = 0;
        int count = 0;
        // 32767 is the largest 16-bit sample. A refused command leaves phase_ and packet_
        // untouched.
        if (!(args >> frequency >> amplitude >> count) || count < 1 || count > 1000 || amplitude < 0 ||
            amplitude > 32767) {
            std::fprintf(stderr, "play-sine: FREQ AMP N\n");
            return true;
        }
        for (const Bytes &packet : encoder_->encode(sine(count * kFrame, frequency, amplitude, phase_)))
            channel->send(kMsgPlaybackData, playback_data_body(packet_++, packet));
        // Moves on by the samples just generated, so the next play-sine continues the wave without
        // a jump.
        phase_ += count * kFrame;
    } else if (name == "playback-volume-flood") {
        unsigned count = 0;
        args >> count;
        // The volume wraps with the cast: message 65536 carries 0 again. A closed channel ends the
        // flood early.
        for (unsigned i = 0; i < count && !channel->closed(); i++)
            channel->send(kMsgPlaybackVolume, audio_volume_body({static_cast<uint16_t>(i)}));
    } else if (name == "record-start") {
        // Taken before the start is sent, so no answer to it can fall ahead of the mark.
        record_from_ = channel->received_count();
        channel->send(kMsgRecordStart, record_start_body(2, kFormatS16, kRate));
    } else if (name == "record-check") {
        record_check(*channel, args);
    } else {
        std::fprintf(stderr, "bad audio command: %s\n", name.c_str());
    }
    return true;
}

void AudioScript::record_check(Channel &channel, std::istream &args) const
{
    double frequency = 0, amplitude = 0;
    if (!(args >> frequency >> amplitude)) {
        std::fprintf(stderr, "record-check: FREQ AMP\n");
        return;
    }
    /* The peer counted packets by the lines the handler printed. */
    if (!channel.wait_stored(kWait))
        std::fprintf(stderr, "record-check: a message is still being handled\n");
    std::vector<Message> messages = channel.received();
    OpusDecoder decoder;
    Pcm decoded;
    size_t packets = 0;
    long first_time = -1;
    bool mode_seen = false, mark_seen = false, marks_first = false;
    for (size_t i = record_from_; i < messages.size(); i++) {
        const Message &m = messages[i];
        if (m.type == kMsgcRecordMode)
            mode_seen = true;
        else if (m.type == kMsgcRecordStartMark)
            mark_seen = true;
        if (m.type != kMsgcRecordData || m.body.size() < 4)
            continue;
        // The marks are judged at the first data packet only; a mode or start mark that arrives
        // later does not make marks_first true.
        if (packets++ == 0) {
            first_time = static_cast<long>(get_u32(m.body, 0));
            marks_first = mode_seen && mark_seen;
        }
        // The first 4 bytes are the time, the rest the Opus packet. One decoder takes all packets
        // in order because Opus decoding depends on earlier ones.
        Pcm pcm = decoder.decode(Bytes(m.body.begin() + 4, m.body.end()));
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    // Samples of the two channels are interleaved, hence the factor 2. The minimum keeps a short
    // recording from skipping past its end; steady is then empty.
    size_t skip = std::min(decoded.size(), static_cast<size_t>(kStartupPackets) * kFrame * 2);
    Pcm steady(decoded.begin() + static_cast<long>(skip), decoded.end());
    Pcm reference = sine(static_cast<int>(decoded.size() / 2), frequency, amplitude);
    // Frequency and level come from the steady part, the correlation from the whole recording.
    // With no data packet, first-time stays -1 and the correlation prints as 0.
    std::printf("record-result packets %zu first-time %ld marks %d freq %.0f rms %.0f corr %.3f\n", packets,
                first_time, marks_first ? 1 : 0, steady.empty() ? 0.0 : dominant_frequency(steady), rms(steady),
                decoded.empty() ? 0.0 : best_correlation(reference, decoded, kMaxLag));
    std::fflush(stdout);
}

} // namespace tavro::testhost
