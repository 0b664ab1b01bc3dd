// Loopback throughput, side by side in one run: raw UDP datagrams (one
// system call per datagram, and batched with sendmmsg/recvmmsg: the anchor),
// SRT live mode (message API, TSBPD) and the SRT file preset (stream API,
// file controller, whose pacing floor caps it by design), with the CPU
// seconds both ends spend per GB moved.
//
//   tavro_srt_bench [megabytes per run, default 200] [repetitions, default 3] [pair]
// "pair" runs only the anchor and live mode at 1 GB/s; "live" runs only live
// mode at 1 GB/s (for profiling the transport alone).
// Live mode keeps its too-late drop: bytes that arrive count as goodput, and
// the packets the receiver dropped as too late are printed beside them, with
// those it found missing (lost on the way, mostly to a full socket buffer,
// and retransmitted), and the datagrams the kernel dropped at full receive
// buffers meanwhile (its UDP counter: every socket of the host; a dropped
// coalesced run counts once). The anchor and live mode at a 1 GB/s cap
// alternate for the repetitions; the closing lines give the median and
// range of their ratios, and of live mode's CPU, too-late drops and losses.
// Each repetition also runs both four times as long, which splits live
// mode's CPU into a cost per GB and a fixed cost per connection (set-up
// with buffers sized for the rate cap, threads, the receive pool growing to
// hold rate x latency, tear-down) that a short run spreads over few bytes.
// SRT rows also give the connection's set-up alone (connect and accept):
// its wall time and CPU. The first live run of the process maps its receive
// pool fresh; later runs take the blocks of the pools that ended before
// them (a reconnect does the same), so the first repetition shows the cost
// of a process's first connection.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "live_buffer.h"
#include "srt.h"
#include "loopback_addr.h"

namespace {


struct Result {
    double seconds = 0;
    double bytes = 0;
    double cpu = 0;
    double tooLate = -1; // packets the receiver dropped as too late; -1: not SRT live
    double lost = 0;     // packets the receiver found missing (SRT live)
    double socketDrops = 0; // the kernel's UDP receive buffer errors meanwhile (SRT live)
    double setupSeconds = -1; // connect and accept (SRT); -1: not SRT
    double setupCpu = 0;
};

double cpuNow()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Bytes that arrived and when the last of them came (steady clock).
struct Arrival {
    double bytes = 0;
    std::chrono::steady_clock::time_point last;
    double tooLate = -1;
    double lost = 0;
    double socketDrops = 0;
    double setupSeconds = -1;
    double setupCpu = 0;
};

// Goodput runs until the last byte arrived: a live run that lost its tail
// does not count the reader's wait for it.
template <class F>
Result measure(F&& run)
{
    const double c0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    Result r;
    const Arrival a = run();
    r.bytes = a.bytes;
    r.tooLate = a.tooLate;
    r.lost = a.lost;
    r.socketDrops = a.socketDrops;
    r.setupSeconds = a.setupSeconds;
    r.setupCpu = a.setupCpu;
    r.seconds = std::chrono::duration<double>(a.last - t0).count();
    r.cpu = cpuNow() - c0;
    return r;
}

using srttest::loopback;

// The kernel's count of UDP datagrams dropped at a full receive buffer
// (RcvbufErrors in /proc/net/snmp), -1 when unknown.
double udpReceiveBufferErrors()
{
    FILE* f = fopen("/proc/net/snmp", "r");
    if (!f)
        return -1;
    char names[1024], values[1024];
    double out = -1;
    while (fgets(names, sizeof names, f) && fgets(values, sizeof values, f)) {
        if (strncmp(names, "Udp:", 4) != 0)
            continue;
        char* ns = nullptr;
        char* vs = nullptr;
        char* n = strtok_r(names + 4, " \n", &ns);
        char* v = strtok_r(values + 4, " \n", &vs);
        for (; n && v; n = strtok_r(nullptr, " \n", &ns), v = strtok_r(nullptr, " \n", &vs))
            if (strcmp(n, "RcvbufErrors") == 0)
                out = atof(v);
        break;
    }
    fclose(f);
    return out;
}

// Raw UDP: one sender, one receiver, 1316-byte datagrams; received bytes count.
Arrival udpBlast(size_t total)
{
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa = loopback(0);
    bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
    std::atomic<bool> done{false};
    std::atomic<size_t> got{0};
    Arrival out;
    std::thread r([&] {
        char buf[2048];
        while (true) {
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                if (done)
                    break;
                continue;
            }
            const ssize_t n = recv(rx, buf, sizeof buf, 0);
            if (n > 0) {
                got += size_t(n);
                out.last = std::chrono::steady_clock::now();
            }
        }
    });
    std::vector<char> msg(1316, 'x');
    for (size_t sent = 0; sent < total; sent += msg.size())
        sendto(tx, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    done = true;
    r.join();
    close(rx);
    close(tx);
    out.bytes = double(got.load());
    return out;
}

// Raw UDP, batched: the sender hands 64 datagrams of 1316 bytes to each
// sendmmsg, the receiver takes up to 64 per recvmmsg.
Arrival udpBatched(size_t total)
{
    constexpr int kBatch = 64;
    constexpr size_t kSize = 1316;
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa = loopback(0);
    bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
    std::atomic<bool> done{false};
    std::atomic<size_t> got{0};
    Arrival out;
    std::thread r([&] {
        std::vector<char> bufs(kBatch * 2048);
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {bufs.data() + i * 2048, 2048};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (true) {
            pollfd p{rx, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                if (done)
                    break;
                continue;
            }
            const int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                continue;
            size_t bytes = 0;
            for (int i = 0; i < n; ++i)
                bytes += msgs[i].msg_len;
            got += bytes;
            out.last = std::chrono::steady_clock::now();
        }
    });
    std::vector<char> msg(kSize, 'x');
    iovec iov{msg.data(), kSize};
    mmsghdr msgs[kBatch];
    for (auto& m : msgs) {
        m = {};
        m.msg_hdr.msg_name = &sa;
        m.msg_hdr.msg_namelen = sizeof sa;
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    for (size_t sent = 0; sent < total;) {
        const int want = int(std::min<size_t>(kBatch, (total - sent + kSize - 1) / kSize));
        const int n = sendmmsg(tx, msgs, unsigned(want), 0);
        if (n <= 0)
            break;
        sent += size_t(n) * kSize;
    }
    done = true;
    r.join();
    close(rx);
    close(tx);
    out.bytes = double(got.load());
    return out;
}

// One SRT connection inside this process; the caller sends, the accepted
// socket reads. Returns the bytes read.
// liveRate: the live sender's bandwidth cap in bytes per second.
Arrival srtRun(bool live, size_t total, int64_t liveRate = 0)
{
    const double drops0 = udpReceiveBufferErrors();
    const auto setup0 = std::chrono::steady_clock::now();
    const double setupCpu0 = cpuNow();
    SRTSOCKET ls = srt_create_socket();
    auto preset = [live, liveRate](SRTSOCKET s) {
        if (!live) {
            const int file = SRTT_FILE;
            srt_setsockflag(s, SRTO_TRANSMISSIONTYPE, &file, sizeof file);
        } else {
            // A live source has a rate: the controller paces at the maximum
            // bandwidth, and the receiver's buffer must hold rate x latency.
            srt_setsockflag(s, SRTO_MAXBANDWIDTH, &liveRate, sizeof liveRate);
            sizeLiveReceiver(s, double(liveRate), -1);
        }
    };
    preset(ls);
    sockaddr_in sa = loopback(0);
    srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    srt_listen(ls, 1);
    int len = sizeof sa;
    srt_getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    SRTSOCKET c = srt_create_socket();
    preset(c);
    if (srt_connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "connect: %s\n", srt_getlasterror_str());
        return {};
    }
    SRTSOCKET a = srt_accept(ls, nullptr, nullptr);
    size_t got = 0;
    Arrival out;
    out.setupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup0).count();
    out.setupCpu = cpuNow() - setupCpu0;
    out.last = std::chrono::steady_clock::now();
    std::thread r([&] {
        std::vector<char> buf(65536);
        const int timeout = 3000;
        srt_setsockflag(a, SRTO_RECVTIMEOUT, &timeout, sizeof timeout);
        while (got < total) {
            const int n = live ? srt_recvmsg(a, buf.data(), int(buf.size())) : srt_recv(a, buf.data(), int(buf.size()));
            if (n <= 0)
                break;
            got += size_t(n);
            out.last = std::chrono::steady_clock::now();
        }
    });
    const size_t chunk = live ? SRT_LIVE_DEF_PLSIZE : 65536;
    std::vector<char> buf(chunk, 'y');
    for (size_t sent = 0; sent < total;) {
        const int n = live ? srt_sendmsg(c, buf.data(), int(chunk), -1, 1) : srt_send(c, buf.data(), int(chunk));
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    r.join();
    if (live) {
        SRT_TRACEBSTATS st{};
        srt_bstats(a, &st, 0);
        out.tooLate = double(st.pktRcvDropTotal);
        out.lost = double(st.pktRcvLossTotal);
        const double drops = udpReceiveBufferErrors();
        out.socketDrops = drops >= 0 && drops0 >= 0 ? drops - drops0 : -1;
    }
    srt_close(c);
    srt_close(a);
    srt_close(ls);
    out.bytes = double(got);
    return out;
}

void row(const char* name, const Result& r)
{
    const double mbps = r.bytes / r.seconds / 1e6;
    const double cpuPerGB = r.bytes > 0 ? r.cpu / (r.bytes / 1e9) : 0;
    printf("%-24s %10.1f MB/s %10.1f Mbit/s %10.2f CPU s/GB   (%.0f MB in %.2f s)", name, mbps, mbps * 8, cpuPerGB,
           r.bytes / 1e6, r.seconds);
    if (r.setupSeconds >= 0)
        printf("  set-up %.0f ms, %.0f CPU ms", r.setupSeconds * 1e3, r.setupCpu * 1e3);
    if (r.tooLate >= 0)
        printf("  %.0f too late, %.0f lost, %.0f socket drops", r.tooLate, r.lost, r.socketDrops);
    printf("\n");
}

double rate(const Result& r)
{
    return r.seconds > 0 ? r.bytes / r.seconds : 0;
}

double cpuPerByte(const Result& r)
{
    return r.bytes > 0 ? r.cpu / r.bytes : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mb = argc > 1 ? size_t(atol(argv[1])) : 200;
    const int reps = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    const bool pairOnly = argc > 3 && strcmp(argv[3], "pair") == 0;
    const bool liveOnly = argc > 3 && strcmp(argv[3], "live") == 0;
    const size_t total = mb << 20;
    srt_startup();
    printf("loopback, one direction, %zu MB per run (both ends in this process)\n", mb);
    if (liveOnly) {
        for (int i = 0; i < reps; ++i)
            row("SRT live (1 GB/s cap)", measure([&] { return srtRun(true, total, 1000000000); }));
        srt_cleanup();
        return 0;
    }
    if (!pairOnly) {
        row("raw UDP (1316 B)", measure([&] { return udpBlast(total); }));
        row("SRT live (50 MB/s cap)", measure([&] { return srtRun(true, total, 50000000); }));
        row("SRT live (150 MB/s cap)", measure([&] { return srtRun(true, total, 150000000); }));
        row("SRT file preset", measure([&] { return srtRun(false, std::min<size_t>(total, 100u << 20)); }));
    }
    std::vector<double> rateRatios, cpuRatios, udpRates, srtRates, tooLate, lost, srtCpu;
    std::vector<double> marginalRatios, srtMarginal, srtFixed;
    // A run's CPU is what its bytes cost plus what setting the connection
    // up and down costs once (buffers sized for the rate cap, threads); a
    // run four times as long tells the two apart for both transports.
    auto marginal = [](const Result& shortRun, const Result& longRun) {
        const double bytes = longRun.bytes - shortRun.bytes;
        return bytes > 0 ? (longRun.cpu - shortRun.cpu) / bytes : 0;
    };
    for (int i = 0; i < reps; ++i) {
        const Result u = measure([&] { return udpBatched(total); });
        row("raw UDP, mmsg batches", u);
        const Result s = measure([&] { return srtRun(true, total, 1000000000); });
        row("SRT live (1 GB/s cap)", s);
        const Result u4 = measure([&] { return udpBatched(4 * total); });
        row("raw UDP, mmsg batches, 4x", u4);
        const Result s4 = measure([&] { return srtRun(true, 4 * total, 1000000000); });
        row("SRT live (1 GB/s cap), 4x", s4);
        const double um = marginal(u, u4), sm = marginal(s, s4);
        marginalRatios.push_back(um > 0 ? sm / um : 0);
        srtMarginal.push_back(sm * 1e9);
        srtFixed.push_back(s.cpu - sm * s.bytes);
        udpRates.push_back(rate(u) / 1e6);
        srtRates.push_back(rate(s) / 1e6);
        rateRatios.push_back(rate(s) / rate(u));
        cpuRatios.push_back(cpuPerByte(s) / cpuPerByte(u));
        tooLate.push_back(s.tooLate);
        lost.push_back(s.lost);
        srtCpu.push_back(cpuPerByte(s) * 1e9);
    }
    auto spread = [](std::vector<double> v, const char* unit) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        printf("median %.2f%s, range %.2f-%.2f%s", median, unit, v.front(), v.back(), unit);
    };
    printf("over %d runs: batched UDP ", reps);
    spread(udpRates, " MB/s");
    printf("; SRT live (1 GB/s cap) ");
    spread(srtRates, " MB/s");
    printf("\nSRT live / batched UDP: throughput ");
    spread(rateRatios, "x");
    printf("; CPU per GB ");
    spread(cpuRatios, "x");
    printf("\nSRT live per run: CPU ");
    spread(srtCpu, " s/GB");
    printf("; too late ");
    spread(tooLate, "");
    printf("; lost ");
    spread(lost, "");
    printf("\nSRT live per GB beyond the connection's fixed cost: ");
    spread(srtMarginal, " s/GB");
    printf(", against batched UDP's ");
    spread(marginalRatios, "x");
    printf("\nSRT live fixed cost per connection (set-up, buffers, tear-down): ");
    spread(srtFixed, " CPU s");
    printf("\n");
    srt_cleanup();
    return 0;
}
