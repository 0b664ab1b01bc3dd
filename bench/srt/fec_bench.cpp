// Forward error correction on a lossy loopback link, side by side in one
// run: goodput and the retransmitted share of the sent packets for each FEC
// mode next to no FEC at 1, 5 and 10% seeded loss, then the CPU the row/
// column filter spends per MB on its own (sender feed and control packets
// plus the receiver) next to a plain copy of the same bytes.
//
//   tavro_srt_fec_bench [megabytes per transfer, default 16]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "cauchy_codec.h"
#include "channel.h"
#include "fec_filter.h"
#include "loopback_addr.h"
#include "srt.h"

using srttest::loopback;

namespace {

double cpuNow()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
    double seconds = 0, bytes = 0, cpu = 0;
    double sent = 0, retrans = 0, rebuilt = 0;
};

// One file-mode transfer, caller to accepted socket, both ends asking for
// the same filter text (empty: none).
Outcome transfer(const std::string& filter, bool cauchy, size_t total)
{
    auto prep = [&](SRTSOCKET s) {
        const int file = SRTT_FILE;
        srt_setsockflag(s, SRTO_TRANSMISSIONTYPE, &file, sizeof file);
        if (!filter.empty())
            srt_setsockflag(s, SRTO_PACKETFILTER, filter.data(), int(filter.size()));
        if (cauchy) {
            const int on = 1;
            srt_setsockflag(s, SRTO_FECv2, &on, sizeof on);
        }
    };
    SRTSOCKET ls = srt_create_socket();
    prep(ls);
    sockaddr_in sa = loopback(0);
    srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    srt_listen(ls, 1);
    int len = sizeof sa;
    srt_getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    SRTSOCKET c = srt_create_socket();
    prep(c);
    Outcome o;
    if (srt_connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "connect: %s\n", srt_getlasterror_str());
        return o;
    }
    SRTSOCKET a = srt_accept(ls, nullptr, nullptr);
    const double cpu0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    std::thread r([&] {
        std::vector<char> buf(65536);
        const int timeout = 5000;
        srt_setsockflag(a, SRTO_RECVTIMEOUT, &timeout, sizeof timeout);
        while (got < total) {
            const int n = srt_recv(a, buf.data(), int(buf.size()));
            if (n <= 0)
                break;
            got += size_t(n);
        }
    });
    std::vector<char> buf(65536, 'f');
    for (size_t sent = 0; sent < total;) {
        const int n = srt_send(c, buf.data(), int(buf.size()));
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    r.join();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.cpu = cpuNow() - cpu0;
    o.bytes = double(got);
    SRT_TRACEBSTATS sc{}, sr{};
    srt_bstats(c, &sc, 0);
    srt_bstats(a, &sr, 0);
    o.sent = double(sc.pktSentTotal);
    o.retrans = double(sc.pktRetransTotal);
    o.rebuilt = double(sr.pktRcvFilterSupplyTotal);
    srt_close(c);
    srt_close(a);
    srt_close(ls);
    return o;
}

// CPU seconds per MB of the filter alone: every packet fed and packed at
// the sender and received (no loss) at the receiver; anchor: a copy of the
// same payloads.
void filterCpu(const char* text, size_t mb)
{
    srt::FilterInitParams init;
    init.payload_size = 1372;
    init.recv_buffer_packets = 8192;
    std::vector<srt::FilterPacket> rb1, rb2;
    srt::FECFilterBuiltin snd(init, rb1, text), rcv(init, rb2, text);
    const size_t packets = (mb << 20) / 1372;
    CSrtPacket p;
    p.allocateData(1372);
    std::memset(p.payload(), 0x5C, 1372);
    p.m_nHeader[1] = 0xE0000001u;
    CSrtPacket ctlPkt;
    std::vector<char> sink(1372);
    double t = cpuNow();
    for (size_t i = 0; i < packets; ++i) {
        p.payload()[i % 1372] = char(i);
        std::memcpy(sink.data(), p.payload(), 1372);
        std::memcpy(p.payload(), sink.data(), 1372);
    }
    const double anchor = cpuNow() - t;
    t = cpuNow();
    srt::FilterPacket ctl;
    srt::loss_ranges ranges;
    for (size_t i = 0; i < packets; ++i) {
        p.m_iSeqNo = int32_t(i + 1); // the first sequence after send_seq 0
        snd.feedSource(p);
        rcv.receive(p, ranges);
        while (snd.packControlPacket(ctl, int32_t(i + 1))) {
            ctlPkt.setPayload(ctl.payload, ctl.length);
            std::memcpy(ctlPkt.m_nHeader, ctl.header, sizeof ctl.header);
            ctlPkt.m_nHeader[1] = 0xC0000000u;
            rcv.receive(ctlPkt, ranges);
        }
        rb2.clear();
    }
    ctlPkt.setPayload(nullptr, 0);
    const double fec = cpuNow() - t;
    printf("  %-34s %8.4f CPU ms/MB   (anchor: two copies %8.4f CPU ms/MB)\n", text, fec * 1000 / double(mb),
           anchor * 1000 / double(mb));
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mb = argc > 1 ? size_t(atol(argv[1])) : 16;
    srt_startup();
    // The codec self test of the start-up decides this in production.
    CUDTUnited::instance().setFecV2Available(cauchy_codec_init(2) == 0);
    struct Mode {
        const char* name;
        const char* text;
        bool cauchy;
    } modes[] = {
        {"none", "", false},
        {"row/column 10x5", "fec,cols:10,rows:5,arq:always", false},
        {"rows only 10", "fec,cols:10,arq:always", false},
        {"Cauchy (option 64)", "", true},
    };
    printf("file transfer of %zu MB over loopback, one direction, seeded loss on every datagram\n", mb);
    printf("%-6s %-18s %10s %12s %10s %12s\n", "loss", "FEC", "MB/s", "retransmit%", "recovered", "CPU ms/MB");
    for (int loss : {1, 5, 10}) {
        for (const Mode& m : modes) {
            CChannelLossHook::configure(loss, 4242u + unsigned(loss));
            const Outcome o = transfer(m.text, m.cauchy, mb << 20);
            CChannelLossHook::disable();
            printf("%4d%%  %-18s %10.1f %11.2f%% %10.0f %12.2f%s\n", loss, m.name, o.bytes / o.seconds / 1e6,
                   o.sent > 0 ? 100.0 * o.retrans / o.sent : 0.0, o.rebuilt, o.cpu * 1000 / (o.bytes / 1048576.0),
                   o.bytes < double(mb << 20) ? "  (incomplete)" : "");
        }
    }
    printf("CPU of the filter alone, no loss:\n");
    for (const char* t : {"fec,cols:10,rows:5", "fec,cols:10", "fec,cols:90,rows:45"})
        filterCpu(t, 64);
    srt_cleanup();
    return 0;
}
