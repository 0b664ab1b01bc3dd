/* usbredir throughput.
 *
 * Mass-storage read: the whole disk image of a scripted bulk-only stick is
 * read by a guest-role parser through the usbredir host in one process, in
 * READ(10) commands of 64 blocks: once on the ordinary path (command, data
 * and status each a request and a reply) and once through the read filter
 * (one request, one read package). Parser: a guest-role parser reads a
 * stream of 16 KiB bulk replies from memory. Anchor for both: a plain copy
 * of the same bytes in the same pieces. */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench-ratio.h"
#include "host-harness.h"
#include "tavro-usbredir-quirks.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-wire.h"

namespace {

// Has to stay a multiple of kBlocksPerRead, because the read loop steps by whole commands and has
// no shorter last one: 16384 / 64 gives 256 commands an iteration.
constexpr size_t kImageBlocks = 16384; /* 8 MiB */
constexpr uint16_t kBlocksPerRead = 64;
constexpr uint16_t kVid = 0x0951, kPid = 0x1666;

// Builds the 31-byte command wrapper of USB bulk-only transport around a SCSI READ(10). The
// wrapper's own numbers are little-endian, those of the SCSI command inside it (from byte 15)
// big-endian: 64 blocks give a transfer length of 32768, stored as 00 80 00 00, and a block count
// stored as 00 40.
std::string read10(uint32_t tag, uint32_t lba, uint16_t blocks)
{
    std::string s(31, '\0');
    memcpy(&s[0], "USBC", 4);
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&s[4]), tag, 4);
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&s[8]), blocks * 512u, 4);
    s[12] = static_cast<char>(0x80);
    s[14] = 10;
    s[15] = 0x28;
    tavro_wire_put_be(reinterpret_cast<uint8_t *>(&s[17]), lba, 4);
    tavro_wire_put_be(reinterpret_cast<uint8_t *>(&s[22]), blocks, 2);
    return s;
}

// Sends one bulk request and pumps, so that the caller can look at h.guest.msgs straight after.
// With bit 0x80 set in ep the length is the number of bytes asked for, otherwise the size of out.
// The header carries it in two 16-bit halves: 32768 goes as 0x8000 and 0.
void bulk(HostHarness &h, uint64_t id, uint8_t ep, const std::string &out, uint32_t in_len)
{
    const uint32_t len = (ep & 0x80) ? in_len : static_cast<uint32_t>(out.size());
    usb_redir_bulk_packet_header b{ep, 0, static_cast<uint16_t>(len & 0xffff), 0, static_cast<uint16_t>(len >> 16)};
    usbredirparser_send_bulk_packet(h.guest.parser(), id, &b, reinterpret_cast<const uint8_t *>(out.data()),
                                    static_cast<int>(out.size()));
    h.pump();
}

void BM_MassStorageRead(benchmark::State &state)
{
    const bool filter = state.range(0) != 0;
    usbredirhost_init_quirks();
    // The rule names kVid and kPid; the ordinary run binds its stick under another vendor id, so
    // the rule does not fit it.
    usbredirscsi_rule rule{1, kVid, kPid, 0x02, 0x81, 0, 0};
    usbredirscsi_set_rules(&rule, 1);
    HostHarness h(filter ? 0xff | (1u << usb_redir_cap_scsi) : 0xff, filter ? usbredirhost_fl_scsi : 0, 1);
    h.hello();
    std::vector<uint8_t> image(kImageBlocks * 512);
    for (size_t i = 0; i < image.size(); i++) {
        // i * 7 alone repeats every 256 bytes. Adding i >> 12 makes 32 KiB pieces less than 1 MiB
        // apart differ, so that data from a wrong address shows: the piece at lba 0 starts with 0,
        // the one at lba 64 with 8.
        image[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    }
    if (h.bind(std::make_unique<FakeMassStorage>(&h.ctx, filter ? kVid : 0x0781, kPid, image)) != 0) {
        state.SkipWithError("bind failed");
        return;
    }
    h.pump();
    uint64_t id = 1;
    size_t bytes = 0;
    bool exact = true;
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < kImageBlocks; lba += kBlocksPerRead) {
            // Keeps back() below from finding an earlier command's answer, and the list from
            // growing with the run.
            h.guest.msgs.clear();
            const uint64_t cmd = id++;
            bulk(h, cmd, 0x02, read10(static_cast<uint32_t>(cmd), lba, kBlocksPerRead), 0);
            const uint8_t *data;
            if (filter) {
                const std::vector<uint8_t> &pkg = h.guest.msgs.back().data;
                // Points into the stored message, so the comparison has to come before the next
                // clear or request.
                data = pkg.size() > 17 ? pkg.data() + 17 : nullptr;
            } else {
                bulk(h, id++, 0x81, "", kBlocksPerRead * 512u);
                // Copied out, because after the status request below back() is no longer the data
                // reply.
                const std::string chunk(h.guest.msgs.back().data.begin(), h.guest.msgs.back().data.end());
                // The 13-byte status wrapper ends the command and has to be fetched before the
                // next one is sent.
                bulk(h, id++, 0x81, "", 13);
                // The size is checked first, so that memcmp reads no further than the reply goes.
                exact = exact && chunk.size() == kBlocksPerRead * 512u &&
                        memcmp(chunk.data(), image.data() + lba * 512, chunk.size()) == 0;
                data = nullptr;
            }
            if (data) {
                exact = exact && memcmp(data, image.data() + lba * 512, kBlocksPerRead * 512u) == 0;
            }
            bytes += kBlocksPerRead * 512u;
        }
    }
    if (!exact) {
        state.SkipWithError("data read back differs from the image");
    }
    // Wall-clock rate, with the comparisons inside the timed loop; an iteration adds 8388608
    // bytes, about 8.39 MB.
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

/* Anchor: the image copied in the same pieces. */
void BM_ImageCopy(benchmark::State &state)
{
    std::vector<uint8_t> image(kImageBlocks * 512, 1), out(kBlocksPerRead * 512);
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < image.size(); at += out.size()) {
            memcpy(out.data(), image.data() + at, out.size());
            // Without this the compiler could drop copies that nobody reads.
            benchmark::DoNotOptimize(out.data());
            bytes += out.size();
        }
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

struct Stream {
    std::string bytes;
    size_t pos = 0;
    size_t packets = 0;
};

// Hands out the next piece from memory, a shorter one near the end. At the end it returns 0, which
// the parser takes as nothing to read for now, not as an error.
int stream_read(void *priv, uint8_t *data, int count)
{
    auto *s = static_cast<Stream *>(priv);
    const size_t n = std::min<size_t>(count, s->bytes.size() - s->pos);
    memcpy(data, s->bytes.data() + s->pos, n);
    s->pos += n;
    return static_cast<int>(n);
}

int stream_write(void *, uint8_t *, int count)
{
    return count;
}

// The callback owns data: unfreed, 1024 replies would leak 16 MiB an iteration.
void stream_bulk(void *priv, uint64_t, usb_redir_bulk_packet_header *, uint8_t *data, int)
{
    static_cast<Stream *>(priv)->packets++;
    free(data);
}

/* Host hello and 1024 bulk replies of 16 KiB, as a host sends them. */
std::string host_stream()
{
    std::string wire;
    std::mutex lock;
    UsbredirPeer host(true, 0xff, "tavro-gtk 0.34");
    UsbredirPeer guest(false, 0xff);
    host.set_sink(&wire, &lock);
    guest.set_sink(&host.inbox(), &host.inbox_lock());
    // The guest's hello has to reach the host before the bulk packets are sent, since the
    // capabilities of both sides decide the layout of the packet headers.
    guest.write_all();
    host.read_all();
    std::vector<uint8_t> data(16384, 0x5a);
    usb_redir_bulk_packet_header h{0x81, 0, 16384, 0, 0};
    for (int i = 0; i < 1024; i++) {
        usbredirparser_send_bulk_packet(host.parser(), i, &h, data.data(), 16384);
    }
    host.write_all();
    return wire;
}

void BM_ParserRead(benchmark::State &state)
{
    Stream s;
    s.bytes = host_stream();
    usbredirparser_callbacks cb{};
    cb.read = stream_read;
    cb.write = stream_write;
    cb.bulk_packet = stream_bulk;
    cb.log = [](void *, int, const char *) {};
    size_t bytes = 0;
    for (auto _ : state) {
        s.pos = 0;
        s.packets = 0;
        // The stream opens with a hello, so each pass from its start gets a new parser.
        usbredirparser *p = usbredirparser_create(&cb, &s);
        // The same capabilities as the guest in host_stream(), so that the parser expects the
        // headers as they were written.
        uint32_t caps = 0xff;
        usbredirparser_init(p, "bench", &caps, 1, 0);
        while (usbredirparser_do_read(p) != 0 || s.pos < s.bytes.size()) {
        }
        usbredirparser_destroy(p);
        if (s.packets != 1024) {
            state.SkipWithError("stream not parsed whole");
            return;
        }
        bytes += s.bytes.size();
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

/* Anchor: the same stream copied out in 16 KiB pieces. */
void BM_StreamCopy(benchmark::State &state)
{
    const std::string stream = host_stream();
    std::vector<uint8_t> out(16384);
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += out.size()) {
            // The hello and the packet headers come on top of the 16 KiB payloads, so the last
            // piece can be short.
            const size_t n = std::min(out.size(), stream.size() - at);
            memcpy(out.data(), stream.data() + at, n);
            benchmark::DoNotOptimize(out.data());
        }
        bytes += stream.size();
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

} // namespace

// The rows in main() look results up by these names; the argument becomes the suffix, /0 for the
// ordinary path and /1 for the filter.
BENCHMARK(BM_MassStorageRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImageCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParserRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tavro::bench::RatioReporter reporter({"MB/s"});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Row {
        const char *what, *ours, *anchor, *anchor_name;
    };
    const Row rows[] = {
        {"mass-storage read, ordinary", "BM_MassStorageRead/0", "BM_ImageCopy", "memcpy, 32 KiB pieces"},
        {"mass-storage read, filter", "BM_MassStorageRead/1", "BM_ImageCopy", "memcpy, 32 KiB pieces"},
        {"parser, 16 KiB bulk", "BM_ParserRead", "BM_StreamCopy", "memcpy, 16 KiB pieces"},
    };
    std::printf("\n%-30s %10s %10s %8s  %s\n", "path (MB/s)", "ours", "anchor", "ratio", "anchor");
    for (const Row &r : rows) {
        const double ours = reporter.first(r.ours), anchor = reporter.first(r.anchor);
        // A benchmark without a figure, such as one filtered out on the command line, gets no row
        // and no division by zero.
        if (ours > 0 && anchor > 0) {
            std::printf("%-30s %10.1f %10.1f %8.3f  %s\n", r.what, ours, anchor, ours / anchor, r.anchor_name);
        }
    }
    benchmark::Shutdown();
    return 0;
}
