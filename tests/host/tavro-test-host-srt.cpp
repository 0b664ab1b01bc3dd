/*
 * Relays SRT connections on a loopback port to a TCP host on the same machine, with packet loss
 * added on request. An accept thread sorts the callers: a stream caller gets its own TCP
 * connection and two threads copying in opposite directions, and a datagram caller gets one thread
 * that answers pings itself. Links stay in a list under the relay's lock until the relay stops,
 * which is also where their threads are joined. The loss and probe settings are global to the SRT
 * library, so they affect the whole process, and stopping puts them back.
 */
#include "tavro-test-host-srt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "channel.h"
#include "core.h"
#include "srt.h"

namespace tavro::testhost {

namespace {

constexpr const char *kFecFilter = "fec,cols:90,rows:45,arq:always,layout:staircase";

bool set_int(int fd, SRT_SOCKOPT opt, int value)
{
    return srt_setsockflag(fd, opt, &value, sizeof value) == 0;
}

// The caller owns the returned socket. It is -1 when the host does not accept, with nothing left
// open.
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

// Adds to what is already there, so one struct can sum several links. A socket whose figures
// cannot be read adds nothing.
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

/* Every whole 4-byte word of a datagram payload reversed: what the SRT
 * stack's word conversion did (or will do) to it. */
void swap_words(std::vector<char> &data, size_t length)
{
    // One to three bytes at the end stay as they are: of 22 bytes, five words are reversed and the
    // last two left alone. Doing it twice restores the data.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
}

uint32_t le32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    // Built byte by byte, so alignment and the machine's byte order do not matter. The top byte is
    // made unsigned first, as shifting 128 or more by 24 would overflow an int.
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

/* The datagram connect of the unreliable channel ("udp://" transport URL),
 * served in raw-datagram mode. */
bool is_datagram_link(int fd)
{
    // Zeroed and offered one byte short, so the text is terminated whatever its length.
    char url[128] = {0};
    int len = sizeof url - 1;
    int raw = 0, raw_len = sizeof raw;
    return srt_getsockflag(fd, SRTO_UPSTREAM, url, &len) == 0 && std::strncmp(url, "udp://", 6) == 0 &&
           srt_getsockflag(fd, SRTO_RAWDATAGRAM, &raw, &raw_len) == 0 && raw == 1;
}

constexpr size_t kDatagramHeader = 20;
constexpr uint32_t kPing = 3, kPong = 4;

} // namespace

/* One relayed connection: SRT socket on one side, TCP to the host on the
 * other. Each pump ends its direction and wakes the other by closing. */
struct SrtRelay::Link {
    int srt = -1;
    // Stays -1 on a datagram link, which has no host side; stop checks for this before it touches
    // the socket.
    int tcp = -1;
    std::thread up, down;

    // Ends by shutting the TCP socket down, not closing it: pump_down may still be in recv on it,
    // and the shutdown makes that call return. The descriptor is closed in stop after both threads
    // have ended.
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
                    // Carries the failure out of the inner loop to the check after it.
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

    /* A datagram connection: side-channel datagrams in, pongs out. */
    void serve_datagrams()
    {
        std::vector<char> buf(65536);
        for (;;) {
            int n = srt_recv(srt, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0)
                break;
            /* The link's own stream messages (the channel's link message)
             * start with the link magic; datagrams with two zero words. */
            swap_words(buf, static_cast<size_t>(n));
            // The length test comes first, as it also covers the reads of the first three words.
            if (static_cast<size_t>(n) < kDatagramHeader || le32(buf.data()) != 0 || le32(buf.data() + 4) != 0)
                continue;
            uint32_t type = le32(buf.data() + 8);
            std::printf("udp datagram type %u length %d\n", type, n);
            std::fflush(stdout);
            if (type != kPing)
                continue;
            // A bare header, all zero but for the type at byte 8. The swap moves the 4 to byte 11
            // before it is sent.
            std::vector<char> pong(kDatagramHeader, 0);
            pong[8] = static_cast<char>(kPong);
            swap_words(pong, pong.size());
            if (srt_send(srt, pong.data(), static_cast<int>(pong.size())) > 0) {
                std::printf("udp pong\n");
                std::fflush(stdout);
            }
        }
    }

    // Closing the SRT socket at the end also makes srt_recv in pump_up fail, so both directions
    // finish together.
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

// If any step up to the listen fails, the constructor returns with no accept thread running, and
// the caller gets no exception.
SrtRelay::SrtRelay(SrtRelayOptions options) : options_(options)
{
    srt_startup();
    srt_start_testfecv2();
    if (options_.loss_percent > 0)
        CChannelLossHook::configure(options_.loss_percent, options_.loss_seed);
    if (options_.fec_loss_every > 0)
        CChannelLossHook::configureSequenceLoss(options_.fec_loss_every, srt::sync::fromMilliseconds(500));
    /* One port serves the stream channels and the datagram channel. */
    CUDT::setServeDatagramCallersForTests(true);
    if (options_.detect_peer)
        CUDT::setLinkProbeReplyLimitForTests(1024);
    int fd = srt_create_socket();
    if (fd < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.srt_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (options_.detect_peer && !set_int(fd, SRTO_OWNVERSION, 0x010500)) {
        srt_close(fd);
        return;
    }
    // Set before the listen, because accepted sockets take their options from the listener. The
    // first failure skips the remaining steps.
    if (!set_int(fd, SRTO_TRANSMISSIONTYPE, SRTT_FILE) ||
        srt_setsockflag(fd, SRTO_PACKETFILTER, kFecFilter, static_cast<int>(std::strlen(kFecFilter))) != 0 ||
        srt_bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || srt_listen(fd, 16) != 0) {
        srt_close(fd);
        return;
    }
    /* Option 64 only takes once the codec self test passed; without it the
     * connection runs without the Cauchy code. */
    set_int(fd, SRTO_FECv2, 1);
    // Asks for the real port, since srt_port may be 0 to let the system choose.
    sockaddr_in bound{};
    int len = sizeof bound;
    srt_getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    listener_ = fd;
    // Started last, because accept_loop uses listener_ without the lock.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// Off sets the reply limit to 0. Without detect_peer the call changes nothing.
void SrtRelay::answer_probes(bool on)
{
    if (options_.detect_peer)
        CUDT::setLinkProbeReplyLimitForTests(on ? 1024 : 0);
}

// Sets the loss to 100 percent and closes no socket, so the two ends are left to notice the
// silence themselves.
void SrtRelay::stall()
{
    CChannelLossHook::configure(100, options_.loss_seed);
}

SrtRelay::~SrtRelay()
{
    stop();
}

// Runs until srt_accept fails, which stop brings about by closing the listener.
void SrtRelay::accept_loop()
{
    for (;;) {
        sockaddr_storage peer{};
        int len = sizeof peer;
        int s = srt_accept(listener_, reinterpret_cast<sockaddr *>(&peer), &len);
        if (s < 0)
            return;
        if (is_datagram_link(s)) {
            // stop sets the flag and takes the list under this same lock, so a new socket is
            // either in that list or closed here.
            std::lock_guard<std::mutex> guard(mu_);
            if (stopping_) {
                srt_close(s);
                return;
            }
            std::printf("srt udp-link\n");
            std::fflush(stdout);
            auto link = std::make_unique<Link>();
            link->srt = s;
            // The thread can keep this pointer: moving the unique_ptr into the list does not move
            // the Link, and stop joins the thread before the Link is freed.
            Link *raw = link.get();
            link->up = std::thread([raw] { raw->serve_datagrams(); });
            links_.push_back(std::move(link));
            continue;
        }
        // Connected before the lock is taken, so stats and stop do not wait for the host.
        int tcp = connect_tcp(options_.tcp_port);
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_ || tcp < 0) {
            srt_close(s);
            if (tcp >= 0)
                ::close(tcp);
            if (stopping_)
                return;
            // An unreachable host costs this one connection; the relay goes on accepting.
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

// stop empties the list of links, so their figures have to be read before it. The dropped count
// comes from the loss hook as one total, so it is set, not added.
SrtRelayStats SrtRelay::stats() const
{
    std::lock_guard<std::mutex> guard(mu_);
    SrtRelayStats total = closed_totals_;
    for (const auto &link : links_)
        add_stats(&total, link->srt);
    total.dropped = CChannelLossHook::dropped();
    return total;
}

// Later calls return at once, so the destructor may follow an explicit stop.
void SrtRelay::stop()
{
    std::vector<std::unique_ptr<Link>> links;
    {
        std::lock_guard<std::mutex> guard(mu_);
        if (stopping_)
            return;
        stopping_ = true;
        // Taken out under the lock and joined outside it, as accept_loop needs the lock to see
        // stopping_ and leave.
        links.swap(links_);
    }
    if (listener_ >= 0)
        srt_close(listener_);
    if (accept_thread_.joinable())
        accept_thread_.join();
    // The first pass breaks both sides of every link, which frees threads blocked in a receive or
    // send; the second can then join them. The TCP socket is closed after the joins, so its number
    // cannot be reused under a running pump.
    for (auto &link : links) {
        if (link->tcp >= 0)
            ::shutdown(link->tcp, SHUT_RDWR);
        srt_close(link->srt);
    }
    for (auto &link : links) {
        if (link->up.joinable())
            link->up.join();
        if (link->down.joinable())
            link->down.join();
        if (link->tcp >= 0)
            ::close(link->tcp);
    }
    // Done once the threads are gone, as these settings apply to the whole process. The cleanup
    // pairs with the constructor's srt_startup.
    CChannelLossHook::disable();
    CUDT::setServeDatagramCallersForTests(false);
    CUDT::setLinkProbeReplyLimitForTests(CUDT::LINK_PROBE_MAX_REPLIES);
    srt_cleanup();
}

} // namespace tavro::testhost
