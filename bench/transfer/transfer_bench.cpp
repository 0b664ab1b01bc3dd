/* Clipboard file transfer on loopback, both ways, beside the data channel's
 * raw throughput for the same messages in the same run (the anchor):
 * - client to host: a 50 MB file dragged onto the remote desktop, sent by
 *   the transfer thread in 1,924-byte pieces (with its pause after each
 *   piece); anchor: the same number of 1,940-byte messages queued on the
 *   data channel back to back;
 * - host to client: a 50 MB file copied out of the guest (start and
 *   pieces) written below a temporary desktop directory; anchor: the same
 *   stream of messages of a type that the dispatcher only counts.
 * MB/s of file bytes; a table of the ratios closes the output. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <glib/gstdio.h>

#include "bench-link.h"
#include "bench-ratio.h"
#include "bench-session.h"
#include "tavro-clipboard.h"
#include "tavro-context.h"
#include "tavro-data-channel.h"
#include "tavro-display.h"
#include "tavro-event-sink.h"
#include "tavro-guest.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-clipboard.h"

namespace {

using namespace tavro::testhost;

constexpr uint64_t kFileSize = 50ull * 1000 * 1000;
constexpr uint32_t kPiece = 1924;
constexpr uint32_t kPieces = static_cast<uint32_t>((kFileSize + kPiece - 1) / kPiece);

/* A counter others wait on. */
struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t count = 0;
    void add(uint64_t n)
    {
        std::lock_guard<std::mutex> lock(mu);
        count += n;
        cv.notify_all();
    }
    bool wait_for(uint64_t target)
    {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return count >= target; });
    }
    uint64_t now()
    {
        std::lock_guard<std::mutex> lock(mu);
        return count;
    }
};

Counter g_received_files; /* "文件传输成功" events */

int on_event(TavroContext *, const char *text)
{
    if (strstr(text, "文件传输成功") != nullptr)
        g_received_files.add(1);
    return 0;
}

void on_bypass(TavroChannel *, gpointer record, gpointer display)
{
    auto *r = static_cast<TavroDataBypass *>(record);
    if (r->type == 99) {
        static_cast<Counter *>(g_object_get_data(G_OBJECT(display), "anchor"))->add(1);
        return;
    }
    tavro_data_bypass_process(record, TAVRO_DISPLAY(display));
}

/* A client context whose display has a data channel linked to the host;
 * the host counts data-channel message types it receives. */
class TransferLink {
public:
    TransferLink() : session_(host_.port())
    {
        host_.on_message([this](Channel &ch, const Message &m) {
            if (ch.type() != kChannelData || m.type != kMsgcVmcData)
                return;
            std::lock_guard<std::mutex> lock(reader_mu_);
            reader_.feed(m.body, [this](uint32_t type, const Bytes &) {
                if (type == 36)
                    ends_.add(1);
                else
                    messages_.add(1);
            });
        });
        context_ = tavro_new();
        context_->display = tavro_display_new(session_.get());
        tavro_display_set_context(context_->display, context_);
        g_object_set_data(G_OBJECT(context_->display), "anchor", &anchor_);
        session_.start();
        session_.on_loop([this] {
            /* The drag collector wants a main channel object; it is never
             * connected. */
            main_ = tavro_channel_new(session_.get(), TAVRO_CHANNEL_TYPE_MAIN, 0);
            g_atomic_pointer_set(&context_->main_channel, reinterpret_cast<TavroMainChannel *>(main_));
            channel_ = tavro_channel_new(session_.get(), TAVRO_CHANNEL_TYPE_DATA, 0);
            g_signal_connect(channel_, "tavro-data-bypass", G_CALLBACK(on_bypass), context_->display);
            tavro_channel_connect(channel_);
        });
        host_channel_ = host_.wait_linked(kChannelData, 0, std::chrono::seconds(5));
        if (host_channel_)
            host_channel_->send(kMsgPortInit, port_init_body("org.tavro-space.data.0", true));
        for (int i = 0; host_channel_ && i < 5000 && !tavro_channel_is_ready(channel_); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!tavro_channel_is_ready(channel_))
            host_channel_ = nullptr;
        else
            tavro_display_set_data_channel(context_->display, channel_);
    }
    ~TransferLink()
    {
        tavro_clipboard_set_connect_state(1);
        tavro_clipboard_files_stop(context_);
        session_.close();
        tavro_clipboard_set_connect_state(2);
        g_atomic_pointer_set(&context_->main_channel, NULL);
        g_clear_object(&main_);
        g_clear_object(&channel_);
        tavro_context_registry_remove(context_);
        host_.stop();
    }
    bool ok() const { return host_channel_ != nullptr; }

    Host host_;
    tavro::bench::BenchSession session_;
    TavroContext *context_ = nullptr;
    TavroChannel *main_ = nullptr;
    TavroChannel *channel_ = nullptr;
    std::shared_ptr<Channel> host_channel_;
    std::mutex reader_mu_;
    FrameReader reader_{28, 12, 24};
    Counter messages_, ends_, anchor_;
};

struct TempDir {
    TempDir()
    {
        gchar *made = g_dir_make_tmp("tavro-transfer-bench-XXXXXX", nullptr);
        path = made;
        g_free(made);
    }
    ~TempDir()
    {
        std::string rm = "rm -rf '" + path + "'";
        if (system(rm.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string path;
};

void BM_TransferClientToHost(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    TempDir dir;
    std::string file = dir.path + "/big.bin";
    {
        std::string data(kFileSize, '\0');
        for (uint64_t i = 0; i < kFileSize; i++)
            data[i] = static_cast<char>(pattern_byte(i));
        g_file_set_contents(file.c_str(), data.data(), static_cast<gssize>(data.size()), nullptr);
    }
    TransferLink link;
    if (!link.ok()) {
        state.SkipWithError("data channel did not link");
        return;
    }
    const char *paths[] = {file.c_str()};
    for (auto _ : state) {
        uint64_t ends = link.ends_.now();
        tavro_new_drag_file_to_vm(link.context_, paths, 1);
        if (!link.ends_.wait_for(ends + 1)) {
            state.SkipWithError("transfer did not end");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

void BM_RawClientToHost(benchmark::State &state)
{
    tavro::bench::quiet_logs();
    TransferLink link;
    if (!link.ok()) {
        state.SkipWithError("data channel did not link");
        return;
    }
    std::string payload(kPiece + 16, 'r');
    TavroDataChannel *dc = TAVRO_DATA_CHANNEL(link.channel_);
    for (auto _ : state) {
        uint64_t expected = link.messages_.now() + kPieces;
        for (uint32_t i = 0; i < kPieces; i++)
            tavro_send_data_to_vm(dc, payload.data(), static_cast<int>(payload.size()), 34);
        if (!link.messages_.wait_for(expected)) {
            state.SkipWithError("messages did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

/* The stream of one guest file: prepare (37), start (33), pieces (34), as
 * port data messages of at most 64 KiB; type 99 in place of 34 (and no
 * prepare or start) for the anchor. */
Bytes guest_stream(bool anchor)
{
    Bytes stream;
    auto add = [&stream](uint32_t type, const Bytes &payload) {
        Bytes m = data_message(type, payload);
        stream.insert(stream.end(), m.begin(), m.end());
    };
    if (!anchor) {
        add(37, BodyWriter().u8(0).u32(static_cast<uint32_t>(kFileSize)).u32(0).u32(1).u32(0).take());
        std::string name = "bench-received.bin";
        add(33, BodyWriter().u32(static_cast<uint32_t>(kFileSize)).u32(0).u32(static_cast<uint32_t>(name.size() + 1))
                    .bytes(name.data(), name.size()).u8(0).take());
    }
    Bytes chunk(kPiece);
    for (uint32_t i = 0; i < kPieces; i++) {
        uint64_t off = static_cast<uint64_t>(i) * kPiece;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, kFileSize - off));
        for (uint32_t k = 0; k < n; k++)
            chunk[k] = pattern_byte(off + k);
        add(anchor ? 99 : 34, BodyWriter().u32(kPieces).u32(i).u32(0).u32(n).bytes(chunk.data(), n).take());
    }
    BodyWriter w;
    for (size_t off = 0; off < stream.size(); off += 65536) {
        size_t n = std::min<size_t>(65536, stream.size() - off);
        w.u16(kMsgVmcData).u32(static_cast<uint32_t>(n)).bytes(stream.data() + off, n);
    }
    return w.take();
}

void host_to_client(benchmark::State &state, bool anchor)
{
    tavro::bench::quiet_logs();
    tavro_set_event_callback(on_event);
    TempDir desktop;
    tavro_file_transfer_set_desktop_dir(desktop.path.c_str());
    TransferLink link;
    if (!link.ok()) {
        state.SkipWithError("data channel did not link");
        return;
    }
    const Bytes stream = guest_stream(anchor);
    for (auto _ : state) {
        uint64_t files = g_received_files.now(), pieces = link.anchor_.now();
        link.host_channel_->send_raw(stream);
        bool done = anchor ? link.anchor_.wait_for(pieces + kPieces) : g_received_files.wait_for(files + 1);
        if (!done) {
            state.SkipWithError("the file did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
    tavro_file_transfer_set_desktop_dir(nullptr);
}

void BM_TransferHostToClient(benchmark::State &state)
{
    host_to_client(state, false);
}

void BM_RawHostToClient(benchmark::State &state)
{
    host_to_client(state, true);
}

} // namespace

#define ONE_FILE ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_TransferClientToHost) ONE_FILE;
BENCHMARK(BM_RawClientToHost) ONE_FILE;
BENCHMARK(BM_TransferHostToClient) ONE_FILE;
BENCHMARK(BM_RawHostToClient) ONE_FILE;

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    /* The library runs the default GLib context on a thread of its own
     * ("tavro_main"); the data channel's rate timers run there. */
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    std::thread main_thread([loop] { g_main_loop_run(loop); });
    tavro::bench::RatioReporter reporter({"bytes_per_second"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-16s %14s %12s %8s\n", "direction", "transfer MB/s", "raw MB/s", "ratio");
    for (const char *dir : {"ClientToHost", "HostToClient"}) {
        const double transfer = reporter.first(std::string("BM_Transfer") + dir);
        const double raw = reporter.first(std::string("BM_Raw") + dir);
        std::printf("%-16s %14.1f %12.1f %8.2f\n", dir, transfer / 1e6, raw / 1e6, raw > 0 ? transfer / raw : 0.0);
    }
    benchmark::Shutdown();
    g_main_loop_quit(loop);
    main_thread.join();
    g_main_loop_unref(loop);
    return 0;
}
