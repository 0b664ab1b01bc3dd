// tavro_srt_xfer: sends a generated stream of N bytes and receives the peer's
// N bytes at the same time, over one SRT connection, then prints one line of
// key=value results (SHA-256 of both directions, time, rates, statistics).
//
//   tavro_srt_xfer listen <port> [options]
//   tavro_srt_xfer call <ipv4> <port> [options]
// Options: --mode live|file (live: message API with TSBPD; file: the file
// preset, stream API), --bytes N, --loss PERCENT, --seed S (channel loss
// hook), --rate MBPS (live: the application's own pacing, 0 = none),
// --maxbw MBPS (live: the sender's bandwidth cap), --latency MS,
// --drop off (live: no too-late drop, so every byte must arrive),
// --drop-conclusions N (the listener loses its first N answers to a
// conclusion; both sides count the conclusion handshakes they sent and
// print conclusions_sent and conclusions_dropped).
// A live receiver holds rate x latency in its buffer; the buffer is sized
// for the given rate (or cap) so that it never refuses packets.
// Each side sends one byte "F" once its data went out and the peer's data
// came in, and closes when the peer's "F" arrived. Its sockets linger: a
// close returns once what it sent was acknowledged, so that its own "F" is
// not thrown away with the socket. The listener stays open until the accepted peer's first bytes
// arrive, so that a caller whose conclusion answer was lost still finds it
// to answer the repeated request.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "handshake.h"
#include "live_buffer.h"
#include "srt.h"

namespace {

struct Options {
    bool listen = false;
    std::string host = "127.0.0.1";
    int port = 0;
    bool live = true;
    uint64_t bytes = 100ull << 20;
    double loss = 0;
    uint64_t seed = 1;
    double rateMBps = 0;
    double maxbwMBps = 0;
    int latencyMs = -1;
    bool noDrop = false;
    int timeoutMs = 20000;
    int dropConclusions = -1; // -1: not asked
};

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: tavro_srt_xfer listen <port> | call <ipv4> <port> [--mode live|file] [--bytes N] "
                    "[--loss P] [--seed S] [--rate MBPS] [--maxbw MBPS] [--latency MS] [--drop off] "
                    "[--timeout MS] [--drop-conclusions N]\n");
    exit(2);
}

Options parse(int argc, char** argv)
{
    Options o;
    int i = 1;
    if (argc < 3)
        usage();
    const std::string role = argv[i++];
    if (role == "listen") {
        o.listen = true;
    } else if (role == "call") {
        o.host = argv[i++];
        if (i >= argc)
            usage();
    } else {
        usage();
    }
    o.port = atoi(argv[i++]);
    for (; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--mode")
            o.live = v != "file";
        else if (k == "--bytes")
            o.bytes = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--loss")
            o.loss = atof(v.c_str());
        else if (k == "--seed")
            o.seed = strtoull(v.c_str(), nullptr, 10);
        else if (k == "--rate")
            o.rateMBps = atof(v.c_str());
        else if (k == "--maxbw")
            o.maxbwMBps = atof(v.c_str());
        else if (k == "--latency")
            o.latencyMs = atoi(v.c_str());
        else if (k == "--drop")
            o.noDrop = v == "off";
        else if (k == "--timeout")
            o.timeoutMs = std::max(1, atoi(v.c_str()));
        else if (k == "--drop-conclusions")
            o.dropConclusions = std::max(0, atoi(v.c_str()));
        else
            usage();
    }
    if (i != argc)
        usage();
    return o;
}

// Deterministic byte stream of a role: both peers can rebuild it.
class Generator {
public:
    explicit Generator(uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 12345) {}
    void fill(char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            if (m_left == 0) {
                m_state ^= m_state << 13;
                m_state ^= m_state >> 7;
                m_state ^= m_state << 17;
                m_word = m_state;
                m_left = 8;
            }
            p[i] = char(m_word);
            m_word >>= 8;
            --m_left;
        }
    }

private:
    uint64_t m_state;
    uint64_t m_word = 0;
    int m_left = 0;
};

class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    void update(const char* p, size_t n) { EVP_DigestUpdate(m_ctx, p, n); }
    std::string hex()
    {
        unsigned char md[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(m_ctx, md, &len);
        std::string out;
        char b[3];
        for (unsigned i = 0; i < len; ++i) {
            snprintf(b, sizeof b, "%02x", md[i]);
            out += b;
        }
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

constexpr int kLingerSeconds = 3;

void configure(SRTSOCKET s, const Options& o)
{
    if (!o.live) {
        const int file = SRTT_FILE;
        srt_setsockflag(s, SRTO_TRANSMISSIONTYPE, &file, sizeof file);
    }
    if (o.latencyMs >= 0)
        srt_setsockflag(s, SRTO_DELAY, &o.latencyMs, sizeof o.latencyMs);
    if (o.noDrop) {
        const bool off = false;
        srt_setsockflag(s, SRTO_TLPKTDROP, &off, sizeof off);
    }
    if (o.live && o.maxbwMBps > 0) {
        const int64_t bw = int64_t(o.maxbwMBps * 1e6);
        srt_setsockflag(s, SRTO_MAXBANDWIDTH, &bw, sizeof bw);
    }
    const double rate = o.live ? std::max(o.rateMBps, o.maxbwMBps) : 0;
    if (rate > 0)
        sizeLiveReceiver(s, rate * 1e6, o.latencyMs);
    // Never wait for ever on a peer that went silent: neither for its data
    // nor for room that only its ACKs make (a side whose reader gave up
    // would otherwise never end).
    srt_setsockflag(s, SRTO_RECVTIMEOUT, &o.timeoutMs, sizeof o.timeoutMs);
    srt_setsockflag(s, SRTO_SENDTIMEOUT, &o.timeoutMs, sizeof o.timeoutMs);
    // A close waits (at most this long) for the peer to acknowledge what is
    // still in the send buffer: the end mark, often. The bound covers a
    // peer that closed before acknowledging our last packet and whose
    // SHUTDOWN was lost.
    const int linger[2] = {1, kLingerSeconds};
    srt_setsockflag(s, SRTO_LINGERTIME, linger, sizeof linger);
}

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int fail(const char* what)
{
    fprintf(stderr, "tavro_srt_xfer: %s: %s\n", what, srt_getlasterror_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    srt_startup();
    if (o.loss > 0 || o.dropConclusions >= 0) {
#ifdef TAVRO_TEST_HOOKS
        CChannelLossHook::configure(o.loss, o.seed + (o.listen ? 1 : 2));
        if (o.dropConclusions >= 0)
            CChannelLossHook::configureHandshakeLoss(URQ_CONCLUSION, o.listen ? o.dropConclusions : 0);
#else
        fprintf(stderr, "tavro_srt_xfer: --loss and --drop-conclusions need a build with the tests\n");
        return 2;
#endif
    }

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1)
        usage();
    SRTSOCKET s;
    std::atomic<SRTSOCKET> ls{SRT_INVALID_SOCK};
    auto closeListener = [&ls] {
        const SRTSOCKET l = ls.exchange(SRT_INVALID_SOCK);
        if (l != SRT_INVALID_SOCK)
            srt_close(l);
    };
    if (o.listen) {
        ls = srt_create_socket();
        configure(ls, o);
        if (srt_bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(ls, 1) != 0)
            return fail("listen");
        sockaddr_in bound{};
        int blen = sizeof bound;
        srt_getsockname(ls, reinterpret_cast<sockaddr*>(&bound), &blen);
        printf("listening port=%d\n", ntohs(bound.sin_port));
        fflush(stdout);
        s = srt_accept(ls, nullptr, nullptr);
        if (s == SRT_INVALID_SOCK)
            return fail("accept");
    } else {
        s = srt_create_socket();
        configure(s, o);
        if (srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return fail("connect");
    }

    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    std::string sentSha, recvSha;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
        Generator gen(o.listen ? 1 : 2);
        Sha256 sha;
        const size_t chunk = o.live ? SRT_LIVE_DEF_PLSIZE : 65536;
        std::vector<char> buf(chunk);
        uint64_t sent = 0;
        while (sent < o.bytes) {
            const size_t n = size_t(std::min<uint64_t>(chunk, o.bytes - sent));
            gen.fill(buf.data(), n);
            sha.update(buf.data(), n);
            size_t off = 0;
            while (off < n) {
                const int r = o.live ? srt_sendmsg(s, buf.data(), int(n), -1, 1)
                                     : srt_send(s, buf.data() + off, int(n - off));
                if (r <= 0) {
                    sendFailed = true;
                    sentSha = sha.hex();
                    return;
                }
                off += o.live ? n : size_t(r);
            }
            sent += n;
            if (o.rateMBps > 0) {
                const double due = double(sent) / (o.rateMBps * 1e6);
                const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (due > now)
                    std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
            }
        }
        sentSha = sha.hex();
    });
    std::thread receiver([&] {
        Sha256 sha;
        std::vector<char> buf(65536);
        while (received < o.bytes) {
            // Never read into the peer's end mark.
            const int want = int(std::min<uint64_t>(buf.size(), o.bytes - received));
            const int r = o.live ? srt_recvmsg(s, buf.data(), int(buf.size())) : srt_recv(s, buf.data(), want);
            if (r <= 0)
                break;
            closeListener(); // the peer is connected: it sent
            sha.update(buf.data(), size_t(r));
            received += uint64_t(r);
        }
        recvSha = sha.hex();
    });
    std::mutex doneLock;
    std::condition_variable doneCond;
    bool done = false; // guarded by doneLock
    std::thread watchdog([&] {
        uint64_t last = 0;
        int idle = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(doneLock);
                if (doneCond.wait_for(lk, std::chrono::milliseconds(100), [&] { return done; }))
                    break;
            }
            if (received.load() != last) {
                last = received.load();
                idle = 0;
                continue;
            }
            if (++idle % 50 != 0)
                continue;
            SRT_TRACEBSTATS st;
            srt_bstats(s, &st, 0);
            fprintf(stderr, "stalled at %llu: sent=%lld recv=%lld retrans=%d rcvloss=%d sndloss=%d flow=%d cwnd=%d "
                            "flight=%d sndbuf=%d rcvbuf=%d rtt=%.3f drop=%d naks=%d/%d acks=%d/%d\n",
                    (unsigned long long)last, (long long)st.pktSentTotal, (long long)st.pktRecvTotal,
                    st.pktRetransTotal, st.pktRcvLossTotal, st.pktSndLossTotal, st.pktFlowWindow,
                    st.pktCongestionWindow, st.pktFlightSize, st.pktSndBuf, st.pktRcvBuf, st.msRTT,
                    st.pktRcvDropTotal, st.pktSentNAKTotal, st.pktRecvNAKTotal, st.pktSentACKTotal, st.pktRecvACKTotal);
        }
    });
    sender.join();
    receiver.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    // End mark, as soon as both directions are done: all of the peer's
    // data arrived here (a live receiver has it delivered, not only
    // acknowledged). We close once the peer's mark says the same of ours.
    const char fin = 'F';
    if (!sendFailed && (o.live ? srt_sendmsg(s, &fin, 1, -1, 1) : srt_send(s, &fin, 1)) != 1)
        sendFailed = true;
    if (received.load() == o.bytes) {
        char mark[SRT_LIVE_DEF_PLSIZE];
        (void)(o.live ? srt_recvmsg(s, mark, int(sizeof mark)) : srt_recv(s, mark, 1));
    }
    {
        std::lock_guard<std::mutex> lk(doneLock);
        done = true;
    }
    doneCond.notify_one();
    watchdog.join();

    SRT_TRACEBSTATS st;
    srt_bstats(s, &st, 0);
    printf("role=%s mode=%s bytes=%llu received=%llu sent_sha=%s recv_sha=%s secs=%.3f recv_MBps=%.2f cpu=%.3f "
           "pkt_sent=%lld pkt_retrans=%d pkt_rcv_loss=%d pkt_rcv_drop=%d rtt_ms=%.3f send_failed=%d",
           o.listen ? "listen" : "call", o.live ? "live" : "file", (unsigned long long)o.bytes,
           (unsigned long long)received.load(), sentSha.c_str(), recvSha.c_str(), secs,
           double(received.load()) / secs / 1e6, cpu, (long long)st.pktSentTotal, st.pktRetransTotal,
           st.pktRcvLossTotal, st.pktRcvDropTotal, st.msRTT, sendFailed ? 1 : 0);
#ifdef TAVRO_TEST_HOOKS
    if (o.dropConclusions >= 0)
        printf(" conclusions_sent=%llu conclusions_dropped=%llu",
               (unsigned long long)CChannelLossHook::handshakesSent(),
               (unsigned long long)CChannelLossHook::handshakesDropped());
#endif
    printf("\n");
    fflush(stdout);
    closeListener();
    srt_close(s);
    srt_cleanup();
    return received.load() == o.bytes && !sendFailed ? 0 : 1;
}
