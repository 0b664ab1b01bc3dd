/* The SRT stream facade on a real libuv loop against our own listener:
 * connect, echo through reads and writes, the side channel's header and
 * datagrams, and the stored connection type. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "srt.h"
#include "test-time.h"
#include "uv-srt.h"
#include "../scaled_clock.h"

namespace {

constexpr const char *kFec = "fec,cols:90,rows:45,arq:always,layout:staircase";

/* A listener on 127.0.0.1 that echoes one stream connection, or collects
 * the messages of one message-mode connection; with raw_echo it sends each
 * message back in raw-datagram mode, as bare datagrams. */
class Listener {
public:
    explicit Listener(bool message_mode, bool raw_echo = false) : message_mode_(message_mode), raw_echo_(raw_echo)
    {
        srt_startup();
        fd_ = srt_create_socket();
        int file = SRTT_FILE;
        srt_setsockflag(fd_, SRTO_TRANSMISSIONTYPE, &file, sizeof file);
        if (message_mode) {
            int on = 1;
            srt_setsockflag(fd_, SRTO_MESSAGEMODE, &on, sizeof on);
        }
        if (raw_echo) {
            int on = 1;
            srt_setsockflag(fd_, SRTO_RAWDATAGRAM, &on, sizeof on);
        }
        srt_setsockflag(fd_, SRTO_PACKETFILTER, kFec, static_cast<int>(strlen(kFec)));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        srt_bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        srt_listen(fd_, 4);
        int len = sizeof a;
        srt_getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener()
    {
        srt_close(fd_);
        if (peer_ >= 0)
            srt_close(peer_);
        thread_.join();
        srt_cleanup();
    }
    sockaddr_in address() const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    std::vector<int> message_sizes()
    {
        std::lock_guard<std::mutex> g(mu_);
        return sizes_;
    }
    size_t bytes_received() const { return received_.load(); }

private:
    void serve()
    {
        int s = srt_accept(fd_, nullptr, nullptr);
        if (s < 0)
            return;
        peer_ = s;
        std::vector<char> buf(65536);
        for (;;) {
            int n = srt_recv(s, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0)
                return;
            received_ += static_cast<size_t>(n);
            if (message_mode_) {
                std::lock_guard<std::mutex> g(mu_);
                sizes_.push_back(n);
                if (raw_echo_)
                    srt_send(s, buf.data(), n);
            } else if (srt_send(s, buf.data(), n) != n) {
                return;
            }
        }
    }
    bool message_mode_;
    bool raw_echo_;
    int fd_ = -1;
    std::atomic<int> peer_{-1};
    int port_ = 0;
    std::mutex mu_;
    std::vector<int> sizes_;
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

struct Echo {
    uv_srt_t handle;
    uv_connect_t req;
    uv_write_t write;
    int connect_status = 1;
    std::string sent, received;
    bool closed = false;
    int64_t closed_us = 0; /* SRT library time of the close */
};

/* Runs the loop until done holds, or the failure bound of ms has passed. */
void run_until(uv_loop_t *loop, const std::function<bool()> &done, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(std::chrono::milliseconds(ms));
    while (!done() && std::chrono::steady_clock::now() < end)
        uv_run(loop, UV_RUN_NOWAIT), std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* Writes e.sent and closes the handle as soon as the write completed;
 * returns once the close is done. */
void write_then_close(uv_loop_t *loop, Echo &e)
{
    uv_buf_t buf = uv_buf_init(e.sent.data(), static_cast<unsigned>(e.sent.size()));
    e.write.data = &e;
    ASSERT_EQ(uv_srt_write(&e.write, &e.handle, &buf, 1,
                           [](uv_write_t *w, int status) {
                               auto *self = static_cast<Echo *>(w->data);
                               EXPECT_EQ(status, 0);
                               self->closed_us = srt::sync::SteadyClock::now().sinceEpoch();
                               uv_srt_close(&self->handle,
                                            [](uv_handle_t *h) { static_cast<Echo *>(h->data)->closed = true; });
                           }),
              0);
    run_until(loop, [&] { return e.closed; });
    ASSERT_TRUE(e.closed);
}

/* Makes the loop (SRT loop type 1) and starts the TCP-form connect of e's
 * handle to the address on it. */
void start_connect(uv_loop_t *loop, Echo &e, sockaddr_in to)
{
    ASSERT_EQ(uv_loop_init(loop), 0);
    ASSERT_EQ(uv_loop_set_type(loop, 1), 0);
    ASSERT_EQ(uv_srt_init(loop, &e.handle), 0);
    e.handle.stream.data = &e;
    ASSERT_EQ(uv_srt_connect(&e.req, &e.handle, reinterpret_cast<sockaddr *>(&to),
                             [](uv_connect_t *r, int status) {
                                 static_cast<Echo *>(r->handle->data)->connect_status = status;
                             },
                             nullptr),
              0);
}

TEST(UvSrtStream, TcpFormConnectsEchoesAndCloses)
{
    Listener listener(false);
    uv_loop_t loop;
    Echo e;
    start_connect(&loop, e, listener.address());
    sockaddr_in to = listener.address();
    /* A second connect while the first is pending is refused. */
    uv_connect_t again;
    EXPECT_EQ(uv_srt_connect(&again, &e.handle, reinterpret_cast<sockaddr *>(&to), nullptr, nullptr), -114);
    run_until(&loop, [&] { return e.connect_status != 1; });
    ASSERT_EQ(e.connect_status, 0);
    EXPECT_EQ(e.handle.connected, 1);

    for (int i = 0; i < 200000; ++i)
        e.sent.push_back(static_cast<char>('a' + i % 23));
    uv_buf_t buf = uv_buf_init(e.sent.data(), static_cast<unsigned>(e.sent.size()));
    int write_status = 1;
    e.write.data = &write_status;
    ASSERT_EQ(uv_srt_write(&e.write, &e.handle, &buf, 1,
                           [](uv_write_t *w, int status) { *static_cast<int *>(w->data) = status; }),
              0);
    static std::vector<char> area(65536);
    ASSERT_EQ(uv_srt_read_start(
                  &e.handle,
                  [](uv_handle_t *, size_t, uv_buf_t *b) { *b = uv_buf_init(area.data(), area.size()); },
                  [](uv_stream_t *s, ssize_t n, const uv_buf_t *b) {
                      if (n > 0)
                          static_cast<Echo *>(s->data)->received.append(b->base, static_cast<size_t>(n));
                  }),
              0);
    run_until(&loop, [&] { return e.received.size() >= e.sent.size(); });
    EXPECT_EQ(write_status, 0);
    EXPECT_TRUE(e.received == e.sent) << e.received.size() << " of " << e.sent.size();

    uv_srt_close(&e.handle, [](uv_handle_t *h) { static_cast<Echo *>(h->data)->closed = true; });
    EXPECT_EQ(uv_srt_is_closing(&e.handle), 1);
    run_until(&loop, [&] { return e.closed; });
    EXPECT_TRUE(e.closed);
    uv_srt_loop_release(&loop);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(UvSrtStream, BytesWrittenBeforeACloseStillArrive)
{
    /* A last message written just before the channel closes: the write has
     * completed, so its bytes arrive, as they would over TCP. */
    Listener listener(false);
    uv_loop_t loop;
    Echo e;
    start_connect(&loop, e, listener.address());
    run_until(&loop, [&] { return e.connect_status != 1; });
    ASSERT_EQ(e.connect_status, 0);
    e.sent.assign(1 << 20, 'x');
    write_then_close(&loop, e);
    tavro::test::wait_until([&] { return listener.bytes_received() >= e.sent.size(); }, std::chrono::seconds(10));
    EXPECT_EQ(listener.bytes_received(), e.sent.size());
    uv_srt_loop_release(&loop);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

/* A UDP relay between one caller and a listener. Stalled, it stops passing
 * the listener's datagrams on: to the caller the peer no longer
 * acknowledges anything. It notes (in the SRT library's time) when the
 * caller's first SHUTDOWN passes. */
class StallingRelay {
public:
    explicit StallingRelay(sockaddr_in listener) : listener_(listener)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        address_ = a;
        thread_ = std::thread([this] { run(); });
    }
    ~StallingRelay()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in address() const { return address_; }
    void stall() { stalled_ = true; }
    /* Zero until the caller's SHUTDOWN passed. */
    int64_t shutdown_seen_us() const { return shutdown_us_.load(); }

private:
    void run()
    {
        std::vector<char> buf(65536);
        sockaddr_in caller{};
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 4)
                continue;
            if (from.sin_port == listener_.sin_port) {
                if (!stalled_ && caller.sin_port != 0)
                    sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr *>(&caller), sizeof caller);
                continue;
            }
            caller = from;
            uint32_t word;
            memcpy(&word, buf.data(), 4);
            if ((ntohl(word) >> 16) == 0x8005 && shutdown_us_ == 0)
                shutdown_us_ = srt::sync::SteadyClock::now().sinceEpoch();
            sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr *>(&listener_), sizeof listener_);
        }
    }
    sockaddr_in listener_;
    sockaddr_in address_{};
    int fd_ = -1;
    std::atomic<bool> stop_{false}, stalled_{false};
    std::atomic<int64_t> shutdown_us_{0};
    std::thread thread_;
};

TEST(UvSrtStream, ACloseWhoseLingerRunsOutTellsThePeer)
{
    /* The peer stopped acknowledging, so bytes written before the close
     * stay unacknowledged: when the close's linger (5 s) runs out the
     * connection is closed properly and the peer told at once, not left to
     * its idle time-out, nor when its record is freed a second later. The
     * library's clock runs twice as fast from the stall on, so that the
     * 0.9 s of library time allowed after the linger are 450 ms of a loaded
     * machine's; the collector passes every 20 ms. */
    std::optional<srttest::ScaledClock> fast; /* outlives the listener */
    /* Set while the collector is not running: before the listener starts
     * it, back after the listener's clean-up stopped it. */
    struct GCPeriod {
        GCPeriod() { CUDTUnited::instance().setGCPeriodForTests(srt::sync::fromMilliseconds(20)); }
        ~GCPeriod() { CUDTUnited::instance().setGCPeriodForTests(srt::sync::fromSeconds(1)); }
    } gc_period;
    Listener listener(false);
    StallingRelay relay(listener.address());
    uv_loop_t loop;
    Echo e;
    start_connect(&loop, e, relay.address());
    run_until(&loop, [&] { return e.connect_status != 1; });
    ASSERT_EQ(e.connect_status, 0);
    relay.stall();
    fast.emplace(2);
    e.sent.assign(256 << 10, 'x');
    write_then_close(&loop, e);
    const auto end = std::chrono::steady_clock::now() + tavro::test::failure_bound(std::chrono::seconds(8));
    while (relay.shutdown_seen_us() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(relay.shutdown_seen_us(), 0) << "the peer never saw the close";
    const double secs = double(relay.shutdown_seen_us() - e.closed_us) / 1e6;
    printf("SHUTDOWN passed %.3f s after the close (library time; linger 5 s)\n", secs);
    EXPECT_GE(secs, 4.9) << "the linger was cut short";
    EXPECT_LT(secs, 5.9) << "told long after the linger ran out";
    uv_srt_loop_release(&loop);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(UvSrtStream, SideChannelHeaderBytes)
{
    uint8_t h[16];
    uv_udp_srt_fill_header(h, 300);
    const uint8_t expect[16] = {0x80, 0x0B, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x2C};
    EXPECT_EQ(memcmp(h, expect, 16), 0);
}

TEST(UvSrtStream, UdpFormSendsDatagramsThatArriveAsMessagesAndClosesEachDescriptorOnce)
{
    /* The peer answers each message in raw-datagram mode. */
    Listener listener(true, true);
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    ASSERT_EQ(uv_loop_set_type(&loop, 1), 0);
    uv_srt_t srt;
    uv_udp_t udp;
    ASSERT_EQ(uv_srt_init(&loop, &srt), 0);
    int status = 1;
    uv_connect_t req;
    req.data = &status;
    sockaddr_in to = listener.address();
    ASSERT_EQ(uv_srt_connect_udp(&loop, &req, &srt, &udp, reinterpret_cast<sockaddr *>(&to),
                                 [](uv_connect_t *r, int s) { *static_cast<int *>(r->data) = s; }, nullptr),
              0);
    /* The callback runs in the next iteration, not inside the call. */
    EXPECT_EQ(status, 1);
    run_until(&loop, [&] { return status != 1; });
    ASSERT_EQ(status, 0);

    uv_os_fd_t own = -1;
    ASSERT_EQ(uv_fileno(reinterpret_cast<uv_handle_t *>(&udp), &own), 0);
    std::vector<std::vector<uint8_t>> got;
    udp.data = &got;
    ASSERT_EQ(uv_udp_recv_start(
                  &udp, [](uv_handle_t *, size_t n, uv_buf_t *b) { *b = uv_buf_init(new char[n], n); },
                  [](uv_udp_t *h, ssize_t n, const uv_buf_t *b, const sockaddr *, unsigned) {
                      if (n > 0)
                          static_cast<std::vector<std::vector<uint8_t>> *>(h->data)->emplace_back(b->base, b->base + n);
                      delete[] b->base;
                  }),
              0);
    char a[10], b[20], c[30];
    std::vector<uint8_t> expect(60);
    for (size_t i = 0; i < expect.size(); ++i)
        expect[i] = static_cast<uint8_t>(i);
    memcpy(a, expect.data(), 10), memcpy(b, expect.data() + 10, 20), memcpy(c, expect.data() + 30, 30);
    uv_buf_t bufs[3] = {uv_buf_init(a, 10), uv_buf_init(b, 20), uv_buf_init(c, 30)};
    uv_udp_send_t send;
    int sent = 1;
    send.data = &sent;
    ASSERT_EQ(uv_udp_srt_send(&send, &udp, bufs, 3, nullptr,
                              [](uv_udp_send_t *s, int st) { *static_cast<int *>(s->data) = st; }),
              0);
    /* A destination on the connected side channel is refused. */
    uv_udp_send_t bad;
    EXPECT_EQ(uv_udp_srt_send(&bad, &udp, bufs, 1, reinterpret_cast<sockaddr *>(&to), nullptr), UV_EISCONN);
    run_until(&loop, [&] { return sent != 1 && !listener.message_sizes().empty() && !got.empty(); });
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(listener.message_sizes(), std::vector<int>{60});
    /* The answer arrives bare, as it was sent: the peer's stack turns every
     * whole word of a datagram around on the way in and back on the way
     * out. */
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], expect);

    /* The UDP handle closes its own descriptor; the SRT socket's stays open
     * until the SRT handle goes. */
    uv_udp_srt_forget(&udp);
    uv_close(reinterpret_cast<uv_handle_t *>(&udp), nullptr);
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(fcntl(own, F_GETFD), -1);
    bool closed = false;
    srt.stream.data = &closed;
    uv_srt_close(&srt, [](uv_handle_t *h) { *static_cast<bool *>(h->data) = true; });
    run_until(&loop, [&] { return closed; });
    EXPECT_TRUE(closed);
    uv_srt_loop_release(&loop);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST(UvSrtStream, StoredConnectionTypeAndGarbageRefused)
{
    char dir[] = "/tmp/uv-srt-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    uv_srt_set_state_dir(dir);
    const std::string file = std::string(dir) + "/connectstate.ini";
    struct Case {
        const char *text;
        int type;
    } cases[] = {
        {"[info]\n127.0.0.1:18011 = 1", 1},
        {"[info]\n127.0.0.1:18011 = 0", 0},
        {"[info]\n127.0.0.1:18011 = yes\x01", 0},
        {"\xff\xfe garbage [[[ = =\n\n", 0},
    };
    for (const Case &c : cases) {
        std::ofstream(file, std::ios::binary) << c.text;
        uv_srt_setup(nullptr, "127.0.0.1", 18011, nullptr);
        EXPECT_EQ(uv_srt_get_conn_type("127.0.0.1", 18011), c.type) << c.text;
        uv_srt_detect_cleanup();
    }
    unlink(file.c_str());
    rmdir(dir);
    uv_srt_set_state_dir("");
}

} // namespace
