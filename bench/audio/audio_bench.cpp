/* Audio through the channels against the loopback host:
 * - latency from the host sending one Opus packet to its PCM being
 *   available in the raw playback engine, beside the bare decode of that
 *   packet (the part of the latency that is computation);
 * - processor time per second of audio for playback (host packets to
 *   pulled PCM) and record (pushed PCM to the host's messages), beside
 *   libopus decoding and encoding the same second on its own. */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <opus.h>

#include "bench-link.h"
#include "bench-ratio.h"
#include "bench-session.h"
#include "tavro-playback-channel.h"
#include "tavro-rawaudio-playback.h"
#include "tavro-record-channel.h"
#include "tavro-test-host-audio.h"

namespace {

using namespace tavro::testhost;
using namespace std::chrono_literals;

// Adds user and system time over all threads of the process, so the difference of two readings
// holds the work of the client's threads and of the loopback host's, not just the caller's.
double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* One second of a 1 kHz sine as Opus packets, made once. */
const std::vector<Bytes> &second_of_packets()
{
    // A function-local static is initialised on the first call, once even with several threads.
    // The benchmarks call this before their timed loops, so the encoding is not in their figures.
    static const std::vector<Bytes> packets = [] {
        tavro::testhost::OpusEncoder enc;
        return enc.encode(sine(kRate, 1000, 8000));
    }();
    return packets;
}

/* A session with one audio channel of the given type linked to the host. */
class AudioLink {
public:
    // The comma expression silences the logs first and then passes only the port on. host_ must
    // stay declared before session_, because members are built in declaration order and the port
    // comes from the host.
    explicit AudioLink(int type) : session_((tavro::bench::quiet_logs(), host_.port()))
    {
        // Set before the session starts, so that the handler is in place when the channel links.
        // Channel type 6 gets bits 2, 4 and 6 (4 + 16 + 64 = 84); other types get 0.
        host_.set_reply([](const LinkRequest &req) {
            LinkReply r;
            r.channel_caps = {req.channel_type == 6 ? (1u << 2 | 1u << 4 | 1u << 6) : 0u};
            return r;
        });
        session_.start();
        // Set before the channel is created below. The varargs call needs values of the
        // properties' exact types and the closing NULL.
        g_object_set(tavro_session_get_media_channel_params(session_.get()), "audio-use-gst", FALSE,
                     "audio-data-type", 1u, NULL);
        session_.on_loop([&] {
            channel_ = tavro_channel_new(session_.get(), type, 0);
            // This reference keeps channel_ valid until the destructor gives it back, whatever the
            // session does with its own on closing.
            g_object_ref(channel_);
            tavro_channel_connect(channel_);
        });
        host_channel_ = host_.wait_linked(static_cast<uint8_t>(type), 0, 5000ms);
        // Polls for at most 500 x 10 ms = 5 s, testing before each sleep, so a ready channel costs
        // no wait. Without a host side the loop is skipped.
        for (int i = 0; i < 500 && host_channel_ && !tavro_channel_is_ready(channel_); i++)
            std::this_thread::sleep_for(10ms);
    }
    ~AudioLink()
    {
        // The session is closed while the host still runs; the host is stopped last.
        session_.close();
        g_object_unref(channel_);
        host_.stop();
    }
    TavroChannel *channel() const { return channel_; }
    std::shared_ptr<Channel> host() const { return host_channel_; }
    TavroSession *session() const { return session_.get(); }

private:
    Host host_;
    tavro::bench::BenchSession session_;
    TavroChannel *channel_ = nullptr;
    std::shared_ptr<Channel> host_channel_;
};

/* Counts "playback-get-data" notifications and lets a waiter block on them. */
struct Notified {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    static void on(TavroChannel *, int, int, gpointer data)
    {
        auto *n = static_cast<Notified *>(data);
        // Counting under the mutex means a waiter cannot miss the change between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> lock(n->mu);
        n->count++;
        n->cv.notify_all();
    }
    /* Sends one data packet from the host and waits for its notification. */
    bool send_and_wait(const std::shared_ptr<Channel> &host, uint32_t time, const Bytes &packet)
    {
        // The count is read before sending, since the notification may come before the wait
        // begins. With 7 seen, the wait ends once the count is 8, even if that happened already.
        int seen;
        {
            std::lock_guard<std::mutex> lock(mu);
            seen = count;
        }
        // The mutex is not held here, so on() can take it from another thread while the packet is
        // on its way.
        host->send(kMsgPlaybackData, playback_data_body(time, packet));
        std::unique_lock<std::mutex> lock(mu);
        // Gives the condition's final value: false when 5 s pass without a new notification.
        return cv.wait_for(lock, 5s, [&] { return count > seen; });
    }
};

// Drains the channel until it returns null or a zero-length block, and returns the bytes taken.
// Every block, the empty one included, is released here.
size_t pull_all(TavroChannel *ch)
{
    size_t bytes = 0;
    while (TavroAudioBlock *block = tavro_playback_channel_get_data(TAVRO_PLAYBACK_CHANNEL(ch))) {
        bytes += block->length;
        // Read before the release, after which the block must not be touched.
        bool empty = block->length == 0;
        block->release(block);
        if (empty)
            break;
    }
    return bytes;
}

/* A linked playback channel, started, whose notifications are counted. */
struct PlaybackRun {
    AudioLink link{TAVRO_CHANNEL_TYPE_PLAYBACK};
    Notified n;
    PlaybackRun()
    {
        if (!link.host())
            return;
        // Connected before the start message is sent, so that no notification goes uncounted.
        g_signal_connect(link.channel(), "playback-get-data", G_CALLBACK(Notified::on), &n);
        link.host()->send(kMsgPlaybackMode, playback_mode_body(0, 3));
        link.host()->send(kMsgPlaybackStart, playback_start_body(2, 1, 48000, 0));
    }
    // n is the handler's data, so the handler has to go before n is destroyed.
    ~PlaybackRun() { g_signal_handlers_disconnect_by_data(link.channel(), &n); }
    /* False, with the benchmark skipped, when the channel did not link. */
    bool linked(benchmark::State &state)
    {
        if (!link.host())
            state.SkipWithError("channel did not link");
        return link.host() != nullptr;
    }
};

void BM_PlaybackHostSendToPcm(benchmark::State &state)
{
    PlaybackRun run;
    if (!run.linked(state))
        return;
    AudioLink &link = run.link;
    const auto &packets = second_of_packets();
    uint32_t t = 0;
    for (auto _ : state) {
        // t is both the packet's time and its index; after the last packet the index wraps to the
        // first while the time keeps rising.
        if (!run.n.send_and_wait(link.host(), t, packets[t % packets.size()])) {
            state.SkipWithError("no PCM");
            break;
        }
        // Draining is left out of the latency, but is done every time so that no PCM piles up.
        state.PauseTiming();
        pull_all(link.channel());
        state.ResumeTiming();
        t++;
    }
}
// The calling thread mostly sleeps while other threads work, so its own processor time would say
// little; wall time is used.
BENCHMARK(BM_PlaybackHostSendToPcm)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareOpusDecodePacket(benchmark::State &state)
{
    int error = 0;
    ::OpusDecoder *dec = opus_decoder_create(kRate, 2, &error);
    const auto &packets = second_of_packets();
    // opus_decode takes the frame size per channel, while the buffer holds both interleaved
    // channels, hence the factor 2.
    std::vector<opus_int16> pcm(kFrame * 2);
    size_t i = 0;
    for (auto _ : state) {
        const Bytes &p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), kFrame, 0));
    }
    opus_decoder_destroy(dec);
}
BENCHMARK(BM_BareOpusDecodePacket)->Unit(benchmark::kMicrosecond);

/* Processor time of the whole process (both sides of the loopback) per
 * second of audio. */
void BM_PlaybackCpuPerSecond(benchmark::State &state)
{
    PlaybackRun run;
    if (!run.linked(state))
        return;
    AudioLink &link = run.link;
    const auto &packets = second_of_packets();
    double cpu = 0;
    // Kept outside the loop so that packet times go on rising from one iteration to the next.
    uint32_t t = 0;
    /* Packet by packet as the front end pulls at the notification, so that
     * no backlog builds (the speed-up would shorten the audio). */
    for (auto _ : state) {
        double c0 = process_cpu_seconds();
        for (const Bytes &p : packets) {
            if (!run.n.send_and_wait(link.host(), t++, p)) {
                state.SkipWithError("no PCM");
                break;
            }
            pull_all(link.channel());
        }
        cpu += process_cpu_seconds() - c0;
    }
    // Each iteration is one second of audio: 0.05 s of processor time over 5 iterations gives 10
    // ms per second.
    state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlaybackCpuPerSecond)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RecordCpuPerSecond(benchmark::State &state)
{
    AudioLink link(TAVRO_CHANNEL_TYPE_RECORD);
    if (!link.host()) {
        state.SkipWithError("channel did not link");
        return;
    }
    link.host()->send(kMsgRecordStart, record_start_body(2, 1, 48000));
    auto *rc = TAVRO_RECORD_CHANNEL(link.channel());
    // Waits up to 5 s for the start message to make the channel active before any PCM is pushed.
    for (int i = 0; i < 500 && !tavro_record_channel_is_active(rc); i++)
        std::this_thread::sleep_for(10ms);
    const Bytes second = pcm_bytes(sine(kRate, 440, 6000));
    double cpu = 0;
    for (auto _ : state) {
        // Taken before pushing, so that only this iteration's messages count: from 7, the wait
        // below ends at 107 or after 5 s.
        size_t before = link.host()->received_count();
        double c0 = process_cpu_seconds();
        // Each call reads a full kFrameBytes, so the size of second must be a multiple of it.
        for (size_t off = 0; off < second.size(); off += kFrameBytes)
            tavro_record_channel_audio_send_data(rc, second.data() + off, kFrameBytes);
        // Waiting inside the measured span brings in the encoding and sending done after the push
        // calls return.
        link.host()->wait_received(before + 100, 5000ms);
        cpu += process_cpu_seconds() - c0;
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordCpuPerSecond)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareOpusSecond(benchmark::State &state)
{
    const bool encode = state.range(0) != 0;
    int error = 0;
    ::OpusEncoder *enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &error);
    ::OpusDecoder *dec = opus_decoder_create(kRate, 2, &error);
    // The same tone as in the record benchmark, and the same packets as in the playback one, so
    // that each pair handles equal audio.
    const Pcm second = sine(kRate, 440, 6000);
    const auto &packets = second_of_packets();
    std::vector<opus_int16> pcm(kFrame * 2);
    unsigned char out[1276];
    double cpu = 0;
    for (auto _ : state) {
        double c0 = process_cpu_seconds();
        if (encode) {
            // off counts interleaved samples, kFrame * 2 per frame; the bound leaves out an
            // incomplete last frame.
            for (size_t off = 0; off + kFrame * 2 <= second.size(); off += kFrame * 2)
                benchmark::DoNotOptimize(opus_encode(enc, second.data() + off, kFrame, out, sizeof out));
        } else {
            for (const Bytes &p : packets)
                benchmark::DoNotOptimize(
                    opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), kFrame, 0));
        }
        cpu += process_cpu_seconds() - c0;
    }
    state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
}
// The argument name becomes part of the run's name, as "encode:0" (decoding) and "encode:1"
// (encoding), by which main finds the results.
BENCHMARK(BM_BareOpusSecond)->ArgName("encode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"cpu_ms_per_s"});
    // The reporter gathers the counters during the runs, so the table can only be printed
    // afterwards.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-34s %14s %14s\n", "CPU ms per second of audio", "through tavro", "bare libopus");
    std::printf("%-34s %14.2f %14.2f\n", "playback (host send to pulled PCM)", reporter.first("BM_PlaybackCpuPerSecond"),
                reporter.first("BM_BareOpusSecond/encode:0"));
    std::printf("%-34s %14.2f %14.2f\n", "record (pushed PCM to host)", reporter.first("BM_RecordCpuPerSecond"),
                reporter.first("BM_BareOpusSecond/encode:1"));
    std::printf("(latency: BM_PlaybackHostSendToPcm beside BM_BareOpusDecodePacket above)\n");
    benchmark::Shutdown();
    return 0;
}
