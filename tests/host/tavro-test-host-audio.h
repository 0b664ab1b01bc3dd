/* Host-side helpers of the playback and record channels: a known signal
 * encoded with Opus at run time, the host's playback messages, the client's
 * record messages decoded back, a UDP receiver for record datagrams and the
 * signal measures the tests compare with. */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

using Pcm = std::vector<int16_t>; /* interleaved stereo */

constexpr int kRate = 48000;
constexpr int kFrame = 480; /* frames per channel of one packet */
constexpr size_t kFrameBytes = kFrame * 2 * 2;

/* Playback messages (host to client). */
constexpr uint16_t kMsgPlaybackData = 101, kMsgPlaybackMode = 102, kMsgPlaybackStart = 103,
                   kMsgPlaybackStop = 104, kMsgPlaybackVolume = 105, kMsgPlaybackMute = 106;
/* Record messages: host to client and client to host. */
constexpr uint16_t kMsgRecordStart = 101, kMsgRecordStop = 102, kMsgRecordVolume = 103, kMsgRecordMute = 104;
constexpr uint16_t kMsgcRecordData = 101, kMsgcRecordMode = 102, kMsgcRecordStartMark = 103,
                   kMsgcRecordStartDump = 104, kMsgcRecordAudioSetting = 105, kMsgcRecordSetNs = 106;

/* A stereo sine of the given frequency and peak amplitude, starting at
 * sample offset `from` (so consecutive calls continue the wave). */
Pcm sine(int frames, double frequency, double amplitude, int from = 0);
Bytes pcm_bytes(const Pcm &pcm);
Pcm bytes_pcm(const uint8_t *data, size_t size);

/* Opus at 48 kHz stereo, 10 ms packets. */
class OpusEncoder {
public:
    OpusEncoder();
    ~OpusEncoder();
    OpusEncoder(const OpusEncoder &) = delete;
    OpusEncoder &operator=(const OpusEncoder &) = delete;
    /* Encodes whole 480-frame packets of pcm. */
    std::vector<Bytes> encode(const Pcm &pcm);

private:
    void *enc_;
};

class OpusDecoder {
public:
    OpusDecoder();
    ~OpusDecoder();
    OpusDecoder(const OpusDecoder &) = delete;
    OpusDecoder &operator=(const OpusDecoder &) = delete;
    /* Decodes one packet; empty when it does not decode. */
    Pcm decode(const Bytes &packet);

private:
    void *dec_;
};

Bytes playback_mode_body(uint32_t time, uint16_t mode);
Bytes playback_start_body(uint32_t channels, uint16_t format, uint32_t frequency, uint32_t time);
Bytes playback_data_body(uint32_t time, const Bytes &packet);
Bytes audio_volume_body(const std::vector<uint16_t> &volumes);
Bytes record_start_body(uint32_t channels, uint16_t format, uint32_t frequency);

/* Signal measures over the left channel. */
double dominant_frequency(const Pcm &pcm, double lo = 50, double hi = 8000, double step = 10);
double rms(const Pcm &pcm);
/* Best normalised correlation of b against a, over lags 0..max_lag frames
 * (b delayed by the codec). */
double best_correlation(const Pcm &a, const Pcm &b, int max_lag);

/* One record datagram decrypted: header words and the packet. */
struct RecordDatagram {
    uint32_t sequence = 0, timestamp = 0, length = 0;
    size_t size = 0; /* bytes of the datagram after the transport header */
    Bytes packet;
    Bytes tail; /* bytes after the packet's blocks (plain) */
};
/* Decrypts a record datagram (after the 20-byte transport header) with the
 * AES-256 key; false when it is malformed. */
bool decrypt_record_datagram(const std::array<uint8_t, 32> &key, const Bytes &payload, RecordDatagram *out);

/* A UDP socket on 127.0.0.1 collecting datagrams on its own thread. */
/* Keeps every datagram it receives except pings (type 3), which it counts
 * and, unless told not to, answers with a pong (type 4). */
class UdpReceiver {
public:
    explicit UdpReceiver(bool answer_pings = true);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;
    uint16_t port() const { return port_; }
    std::vector<Bytes> received() const;
    bool wait_count(size_t count, Millis timeout) const;
    size_t pings() const;

private:
    void loop();
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Bytes> datagrams_;
    size_t pings_ = 0;
    bool answer_pings_;
    std::thread thread_;
};

} // namespace tavro::testhost
