/*
 * Makes known sine signals, runs them through libopus both ways, lays out the bodies of audio
 * messages and measures how close a received signal is to the sent one. PCM is interleaved stereo,
 * and the measures read the left channel alone, which is enough because sine() writes the same
 * value to both. UdpReceiver is the threaded part: its own thread reads the socket and appends
 * under a mutex, while callers take copies or wait on the condition variable. Its destructor wakes
 * that thread through a pipe and joins it before closing the descriptors.
 */
#include "tavro-test-host-audio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include <openssl/evp.h>
#include <opus.h>
#include "test-time.h"

namespace tavro::testhost {

// The phase is worked out from the absolute frame number, so a call with from 480 goes on where
// frames 0 to 479 ended. Samples are cast without clamping, so amplitude must stay within 32767.
Pcm sine(int frames, double frequency, double amplitude, int from)
{
    Pcm pcm(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; i++) {
        auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * (from + i) / kRate)));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    return pcm;
}

Bytes pcm_bytes(const Pcm &pcm)
{
    Bytes b(pcm.size() * 2);
    memcpy(b.data(), pcm.data(), b.size());
    return b;
}

// An odd last byte is dropped, because size / 2 rounds down and only whole samples are copied.
Pcm bytes_pcm(const uint8_t *data, size_t size)
{
    Pcm pcm(size / 2);
    memcpy(pcm.data(), data, pcm.size() * 2);
    return pcm;
}

OpusEncoder::OpusEncoder()
{
    int error = 0;
    // The library's type has the same name as this class, so the handle is kept as void * and cast
    // to the global ::OpusEncoder where it is used.
    enc_ = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
}

OpusEncoder::~OpusEncoder()
{
    opus_encoder_destroy(static_cast<::OpusEncoder *>(enc_));
}

// The codec state lives on between calls, so consecutive calls give one continuous stream. Frames
// that do not fill a packet are left out, not kept for the next call: 1000 frames give 2 packets
// and the last 40 are lost.
std::vector<Bytes> OpusEncoder::encode(const Pcm &pcm)
{
    std::vector<Bytes> packets;
    for (size_t off = 0; off + kFrame * 2 <= pcm.size(); off += kFrame * 2) {
        Bytes out(1276);
        int n = opus_encode(static_cast<::OpusEncoder *>(enc_), pcm.data() + off, kFrame, out.data(),
                            static_cast<opus_int32>(out.size()));
        // A failed encode leaves an empty packet in its place, so packet i still stands for frames
        // i * 480 onwards.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        packets.push_back(std::move(out));
    }
    return packets;
}

OpusDecoder::OpusDecoder()
{
    int error = 0;
    dec_ = opus_decoder_create(kRate, 2, &error);
}

OpusDecoder::~OpusDecoder()
{
    opus_decoder_destroy(static_cast<::OpusDecoder *>(dec_));
}

// Packets must come in stream order, since the decoder predicts from the ones before.
Pcm OpusDecoder::decode(const Bytes &packet)
{
    // There is room for 2880 frames, 60 ms; libopus refuses a longer packet and the result is then
    // empty. It returns frames per channel, hence the factor 2 in the resize.
    Pcm pcm(static_cast<size_t>(kFrame) * 2 * 6);
    int n = opus_decode(static_cast<::OpusDecoder *>(dec_), packet.data(), static_cast<opus_int32>(packet.size()),
                        pcm.data(), kFrame * 6, 0);
    pcm.resize(n > 0 ? static_cast<size_t>(n) * 2 : 0);
    return pcm;
}

Bytes playback_mode_body(uint32_t time, uint16_t mode)
{
    return BodyWriter().u32(time).u16(mode).take();
}

Bytes playback_start_body(uint32_t channels, uint16_t format, uint32_t frequency, uint32_t time)
{
    return BodyWriter().u32(channels).u16(format).u32(frequency).u32(time).take();
}

Bytes playback_data_body(uint32_t time, const Bytes &packet)
{
    return BodyWriter().u32(time).bytes(packet).take();
}

// The count goes out as a single byte, so at most 255 volumes fit.
Bytes audio_volume_body(const std::vector<uint16_t> &volumes)
{
    BodyWriter w;
    w.u8(static_cast<uint8_t>(volumes.size()));
    for (uint16_t v : volumes)
        w.u16(v);
    return w.take();
}

Bytes record_start_body(uint32_t channels, uint16_t format, uint32_t frequency)
{
    return BodyWriter().u32(channels).u16(format).u32(frequency).take();
}

// Goertzel filter: one pass with two state values gives the power at a single frequency. The
// result is not normalised and grows with the length, so compare it only between frequencies of
// the same pcm.
static double goertzel_power(const Pcm &pcm, double frequency)
{
    size_t n = pcm.size() / 2;
    double coeff = 2 * std::cos(2 * M_PI * frequency / kRate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; i++) {
        double s = pcm[2 * i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The answer is one of the tried frequencies, so it is no finer than step: 50, 60, 70 and so on
// with the defaults. The lowest wins a tie, and an empty pcm gives lo because 0 still beats the
// starting -1.
double dominant_frequency(const Pcm &pcm, double lo, double hi, double step)
{
    double best = 0, best_power = -1;
    for (double f = lo; f <= hi; f += step) {
        double p = goertzel_power(pcm, f);
        if (p > best_power) {
            best_power = p;
            best = f;
        }
    }
    return best;
}

double rms(const Pcm &pcm)
{
    if (pcm.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < pcm.size(); i += 2)
        sum += static_cast<double>(pcm[i]) * pcm[i];
    return std::sqrt(sum / (pcm.size() / 2));
}

// Frame i of a is compared with frame i + lag of b. Dividing by both energies removes the level,
// so the same shape at half the volume still gives 1. The result stays -1 when no lag could be
// measured.
double best_correlation(const Pcm &a, const Pcm &b, int max_lag)
{
    double best = -1;
    size_t na = a.size() / 2, nb = b.size() / 2;
    for (int lag = 0; lag <= max_lag; lag++) {
        // The overlap never grows with the lag, so the loop can end at the first one under 480
        // frames: with 5000 frames in b that is lag 4521, which leaves 479.
        size_t n = std::min(na, nb > static_cast<size_t>(lag) ? nb - lag : 0);
        if (n < 480)
            break;
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < n; i++) {
            double x = a[2 * i], y = b[2 * (i + lag)];
            sab += x * y;
            saa += x * x;
            sbb += y * y;
        }
        // A silent stretch has no energy to divide by, so that lag is passed over.
        if (saa > 0 && sbb > 0)
            best = std::max(best, sab / std::sqrt(saa * sbb));
    }
    return best;
}

bool decrypt_record_datagram(const std::array<uint8_t, 32> &key, const Bytes &payload, RecordDatagram *out)
{
    if (payload.size() < 12 + 16 || (payload.size() - 12) % 16 != 0)
        return false;
    out->sequence = get_u32(payload, 0);
    out->timestamp = get_u32(payload, 4);
    out->length = get_u32(payload, 8);
    out->size = payload.size();
    size_t blocks = (out->length + 15) / 16;
    if (12 + blocks * 16 > payload.size())
        return false;
    Bytes plain(blocks * 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Padding is off because OpenSSL would otherwise hold the last block back for a final call,
    // which is not made here.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              (blocks == 0 || EVP_DecryptUpdate(ctx, plain.data(), &n, payload.data() + 12,
                                                static_cast<int>(plain.size())) == 1);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return false;
    out->packet.assign(plain.begin(), plain.begin() + out->length);
    // The tail joins the decrypted bytes after the packet with any further blocks just as they
    // came. A length of 20 in 48 bytes of blocks decrypts 32 and gives a tail of 12 + 16 = 28.
    out->tail.assign(plain.begin() + out->length, plain.end());
    out->tail.insert(out->tail.end(), payload.begin() + 12 + blocks * 16, payload.end());
    return true;
}

UdpReceiver::UdpReceiver(bool answer_pings) : answer_pings_(answer_pings)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(wake_) != 0)
        wake_[0] = wake_[1] = -1;
    // The thread starts last because loop() uses the socket and the pipe at once.
    thread_ = std::thread([this] { loop(); });
}

UdpReceiver::~UdpReceiver()
{
    char b = 1;
    if (write(wake_[1], &b, 1) < 0) {
    }
    // The join comes before the closes, so loop() never polls a descriptor that is already closed.
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void UdpReceiver::loop()
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // The wake pipe is looked at first, so shutdown does not wait for queued datagrams to be
        // read.
        if (fds[1].revents)
            return;
        // This is larger than any UDP payload, so nothing is cut short.
        Bytes b(65536);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            continue;
        b.resize(static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        // The type is a little-endian word at byte 8. A datagram under 20 bytes is kept as data
        // even if it has a 3 there.
        if (n >= 20 && b[8] == 3 && b[9] == 0 && b[10] == 0 && b[11] == 0) {
            pings_++;
            if (answer_pings_) {
                uint8_t pong[24] = {0};
                pong[8] = 4;
                (void)sendto(fd_, pong, sizeof pong, 0, reinterpret_cast<sockaddr *>(&from), from_len);
            }
            cv_.notify_all();
            continue;
        }
        datagrams_.push_back(std::move(b));
        cv_.notify_all();
    }
}

std::vector<Bytes> UdpReceiver::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
}

size_t UdpReceiver::pings() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return pings_;
}

// Counts everything kept since construction, pings not included. To wait for more, pass the number
// already received plus the new ones.
bool UdpReceiver::wait_count(size_t count, Millis timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, tavro::test::failure_bound(timeout), [&] { return datagrams_.size() >= count; });
}

} // namespace tavro::testhost
