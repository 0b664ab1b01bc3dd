#include "tavro-test-host-srt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "channel.h"
#include "srt.h"

namespace tavro::testhost {

namespace {

constexpr const char *kFecFilter = "fec,cols:90,rows:45,arq:always,layout:staircase";

bool set_int(int fd, SRT_SOCKOPT opt, int value)
{
    return srt_setsockflag(fd, opt, &value, sizeof value) == 0;
}

int connect_tcp(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void add_stats(SrtRelayStats *into, int fd)
{
    SRT_TRACEBSTATS perf;
    if (srt_bstats(fd, &perf, 0) != 0)
        return;
    into->sent += perf.pktSentTotal;
    into->received += perf.pktRecvTotal;
    into->retransmitted += perf.pktRetransTotal;
    into->receive_loss += perf.pktRcvLossTotal;
    into->send_loss += perf.pktSndLossTotal;
}

} // namespace

/* One relayed connection: SRT socket on one side, TCP to the host on the
 * other. Each pump ends its direction and wakes the other by closing. */
struct SrtRelay::Link {
    int srt = -1;
    int tcp = -1;
    std::thread up, down;

    void pump_up() /* client -> host */
    {
        std::vector<char> buf(65536);
        for (;;) {
            int n = srt_recv(srt, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0)
                break;
            for (int done = 0; done < n;) {
                ssize_t w = ::send(tcp, buf.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    n = -1;
                    break;
                }
                done += static_cast<int>(w);
            }
            if (n < 0)
                break;
        }
        ::shutdown(tcp, SHUT_RDWR);
    }

    void pump_down() /* host -> client */
    {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = ::recv(tcp, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            if (srt_send(srt, buf.data(), static_cast<int>(n)) != static_cast<int>(n))
                break;
        }
        /* The host hung up: the client sees the SRT connection end. */
        srt_close(srt);
    }
};

SrtRelay::SrtRelay(SrtRelayOptions options) : options_(options)
{
    srt_startup();
    srt_start_testfecv2();
    if (options_.loss_percent > 0)
        CChannelLossHook::configure(options_.loss_percent, options_.loss_seed);
    int fd = srt_create_socket();
    if (fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.srt_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!set_int(fd, SRTO_TRANSMISSIONTYPE, SRTT_FILE) ||
        srt_setsockflag(fd, SRTO_PACKETFILTER, kFecFilter, static_cast<int>(std::strlen(kFecFilter))) != 0 ||
        srt_bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || srt_listen(fd, 16) != 0) {
        srt_close(fd);
        return;
    }
    /* Option 64 only takes once the codec self test passed; without it the
     * connection runs without the Cauchy code. */
    set_int(fd, SRTO_FECv2, 1);
    sockaddr_in bound{};
    int len = sizeof bound;
    srt_getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    listener_ = fd;
    accept_thread_ = std::thread([this] { accept_loop(); });
}

SrtRelay::~SrtRelay()
{
    stop();
}

void SrtRelay::accept_loop()
{
    for (;;) {
        sockaddr_storage peer{};
        int len = sizeof peer;
        int s = srt_accept(listener_, reinterpret_cast<sockaddr *>(&peer), &len);
        if (s < 0)
            return;
        int tcp = connect_tcp(options_.tcp_port);
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_ || tcp < 0) {
            srt_close(s);
            if (tcp >= 0)
                ::close(tcp);
            if (stopping_)
                return;
            continue;
        }
        auto link = std::make_unique<Link>();
        link->srt = s;
        link->tcp = tcp;
        Link *raw = link.get();
        link->up = std::thread([raw] { raw->pump_up(); });
        link->down = std::thread([raw] { raw->pump_down(); });
        links_.push_back(std::move(link));
    }
}

SrtRelayStats SrtRelay::stats() const
{
    std::lock_guard<std::mutex> guard(mu_);
    SrtRelayStats total = closed_totals_;
    for (const auto &link : links_)
        add_stats(&total, link->srt);
    total.dropped = CChannelLossHook::dropped();
    return total;
}

void SrtRelay::stop()
{
    std::vector<std::unique_ptr<Link>> links;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_)
            return;
        stopping_ = true;
        links.swap(links_);
    }
    if (listener_ >= 0)
        srt_close(listener_);
    if (accept_thread_.joinable())
        accept_thread_.join();
    for (auto &link : links) {
        ::shutdown(link->tcp, SHUT_RDWR);
        srt_close(link->srt);
    }
    for (auto &link : links) {
        link->up.join();
        link->down.join();
        ::close(link->tcp);
    }
    CChannelLossHook::disable();
    srt_cleanup();
}

} // namespace tavro::testhost
