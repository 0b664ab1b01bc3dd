/*
 * Runs a proxy for one client on a loopback port, driven by a background thread. A constructor
 * stores the script and start() opens the sockets and launches the thread, which accepts a client,
 * plays the SOCKS5 or HTTP dialogue and then relays to the destination or waits for the client to
 * hang up. The test thread follows progress through requests_, accepted_ and closed_, which are
 * shared under mu_. The destructor writes to the stop pipe, which both poll loops watch, and then
 * joins the thread.
 */
#include "scripted-proxy.h"

#include "tavro-test-host-tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavro::test {

using testhost::send_all;

namespace {

constexpr int kPollMs = 5000;

/* Waits until fd is readable; false on time-out or when told to stop. */
bool wait_readable(int fd, int stop_fd)
{
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r;
    do {
        // A signal restarts the wait with the full time-out.
        r = ::poll(fds, 2, kPollMs);
    } while (r < 0 && errno == EINTR);
    // Any event on fd counts, not just POLLIN: after a hang-up or an error the caller's recv()
    // returns at once and reports it. The stop pipe wins when both are ready.
    return r > 0 && !fds[1].revents && fds[0].revents;
}

} // namespace

ScriptedProxy::ScriptedProxy(Socks5Script script) : socks_(true), socks_script_(script)
{
    // Must come last: the new thread reads socks_ and the script without a lock.
    start();
}

ScriptedProxy::ScriptedProxy(HttpScript script) : socks_(false), http_script_(script)
{
    start();
}

void ScriptedProxy::start()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() lets the kernel pick a free one; getsockname() below reads it
    // back for port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) < 0 ||
        ::listen(listen_fd_, 4) < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) < 0)
        throw std::runtime_error("scripted proxy: socket set-up failed");
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started only when the listening socket and the stop pipe exist, since the thread uses both
    // at once.
    thread_ = std::thread([this] {
        if (!wait_readable(listen_fd_, stop_pipe_[0]))
            return;
        // There is no accept loop: a second client may enter the backlog but is never answered.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        {
            // The inner block releases mu_ before serving starts, because add_request() and
            // mark_closed() lock the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(mu_);
            accepted_ = true;
        }
        if (socks_)
            serve_socks5(fd);
        else
            serve_http(fd);
        ::close(fd);
    });
}

ScriptedProxy::~ScriptedProxy()
{
    char c = 0;
    // One byte is enough. Nobody reads it, so the pipe stays readable and stops each later poll
    // too, not just the current one.
    if (::write(stop_pipe_[1], &c, 1) < 0) {
    }
    // The join comes before the closes, so that the thread never polls a descriptor that is closed
    // or whose number was reused.
    if (thread_.joinable())
        thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::vector<Bytes> ScriptedProxy::requests() const
{
    // The copy is made under the lock, so a test may call this while the proxy is still recording.
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool ScriptedProxy::accepted() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

bool ScriptedProxy::wait_client_closed(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before waiting, so a hang-up that came before this call returns true
    // at once. closed_ is never reset.
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void ScriptedProxy::mark_closed()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    // Notified after the lock is released, so that the woken waiter does not block on mu_ straight
    // away.
    cv_.notify_all();
}

void ScriptedProxy::add_request(Bytes request)
{
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(std::move(request));
}

bool ScriptedProxy::read_exact(int fd, uint8_t *dst, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // TCP may deliver the n bytes in pieces, and each piece gets a new poll time-out. A
        // time-out or a stop returns false without setting closed_; only end of stream or a
        // receive error counts as a hang-up. With n of 0 the socket is not touched.
        if (!wait_readable(fd, stop_pipe_[0]))
            return false;
        ssize_t r = ::recv(fd, dst + got, n - got, 0);
        if (r <= 0) {
            mark_closed();
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

bool ScriptedProxy::reply(int fd, const Bytes &bytes, bool trickle)
{
    if (!trickle)
        return send_all(fd, bytes.data(), bytes.size());
    for (uint8_t b : bytes) {
        if (!send_all(fd, &b, 1))
            return false;
        // The pause lets the client read a reply in fragments; a two-byte reply takes at least 10
        // ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* After a refusal: the client must hang up by itself (within the poll
 * time-out) for the hang-up to count. */
void ScriptedProxy::wait_for_hangup(int fd)
{
    uint8_t sink[256];
    while (wait_readable(fd, stop_pipe_[0])) {
        // Bytes that still arrive are thrown away, and each arrival restarts the time-out.
        if (::recv(fd, sink, sizeof sink, 0) <= 0) {
            mark_closed();
            return;
        }
    }
}

void ScriptedProxy::serve_socks5(int fd)
{
    const Socks5Script &s = socks_script_;
    uint8_t head[2];
    if (!read_exact(fd, head, 2))
        return;
    Bytes methods(head, head + 2);
    // head[1] is the number of methods that follow. For 5, 2, 0, 2 the vector grows to 4 bytes and
    // the last two are read into place.
    methods.resize(2 + head[1]);
    if (!read_exact(fd, methods.data() + 2, head[1]))
        return;
    add_request(methods);
    if (!reply(fd, {5, s.method}, s.trickle))
        return;
    if (s.method == 0xFF)
        return wait_for_hangup(fd);
    if (s.method == 2) {
        uint8_t ver_ulen[2];
        if (!read_exact(fd, ver_ulen, 2))
            return;
        Bytes auth(ver_ulen, ver_ulen + 2);
        // Room for version, name length, name and password length. For "u" and "pw" this is 4
        // bytes, and the read below fetches 'u' and the length 2 in one go.
        auth.resize(3 + ver_ulen[1]);
        if (!read_exact(fd, auth.data() + 2, ver_ulen[1] + 1u))
            return;
        // Taken before the resize, after which back() would be a new zero byte. In the example the
        // vector then grows from 4 to 6 bytes.
        size_t plen = auth.back();
        auth.resize(auth.size() + plen);
        if (!read_exact(fd, auth.data() + auth.size() - plen, plen))
            return;
        add_request(auth);
        if (!reply(fd, {1, s.auth_status}, s.trickle) || s.auth_status != 0)
            return wait_for_hangup(fd);
    }
    // The length of a request with an IPv4 address: 4 bytes of header, 4 of address and 2 of port.
    Bytes connect(10);
    if (!read_exact(fd, connect.data(), connect.size()))
        return;
    add_request(connect);
    if (!reply(fd, {5, s.reply, 0, 1, 0, 0, 0, 0, 0, 0}, s.trickle) || s.reply != 0)
        return wait_for_hangup(fd);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, connect.data() + 4, host, sizeof host);
    // The port is sent high byte first: 0x1F and 0x90 give 0x1F90, or 8080.
    relay(fd, host, static_cast<uint16_t>(connect[8] << 8 | connect[9]));
}

void ScriptedProxy::serve_http(int fd)
{
    std::string head;
    // Read byte by byte so that nothing after the blank line is taken: those bytes belong to the
    // tunnel and must be left for relay(). The loop also ends at 4096 bytes without a blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
        uint8_t c;
        if (!read_exact(fd, &c, 1))
            return;
        head.push_back(static_cast<char>(c));
    }
    add_request(Bytes(head.begin(), head.end()));
    if (http_script_.status != 200) {
        std::string resp = "HTTP/1.1 " + std::to_string(http_script_.status) +
                           " Refused\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
        reply(fd, Bytes(resp.begin(), resp.end()), false);
        return wait_for_hangup(fd);
    }
    /* "CONNECT host:port HTTP/1.1" */
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1), colon = head.rfind(':', sp2);
    if (sp1 == std::string::npos || sp2 == std::string::npos || colon == std::string::npos || colon < sp1)
        return;
    std::string host = head.substr(sp1 + 1, colon - sp1 - 1);
    int port = std::atoi(head.substr(colon + 1, sp2 - colon - 1).c_str());
    std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: scripted\r\n\r\n";
    if (!reply(fd, Bytes(ok.begin(), ok.end()), false))
        return;
    // relay() takes numeric IPv4 addresses only and looks up no names, hence the mapping of
    // localhost.
    relay(fd, host == "localhost" ? "127.0.0.1" : host, static_cast<uint16_t>(port));
}

void ScriptedProxy::relay(int client, const std::string &host, uint16_t port)
{
    int dest = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (dest < 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(dest, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        if (dest >= 0)
            ::close(dest);
        return;
    }
    uint8_t buf[65536];
    for (;;) {
        struct pollfd fds[3] = {{client, POLLIN, 0}, {dest, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // No time-out here, as a linked channel may be idle for long; the stop pipe ends the wait.
        int r = ::poll(fds, 3, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || fds[2].revents)
            break;
        bool done = false;
        for (int i = 0; i < 2 && !done; i++) {
            if (!fds[i].revents)
                continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // fds[1 - i] is the opposite side. End of stream on either side ends both directions,
            // and closed_ stays unset, since it is meant for refusals.
            done = n <= 0 || !send_all(fds[1 - i].fd, buf, static_cast<size_t>(n));
        }
        if (done)
            break;
    }
    ::close(dest);
}

} // namespace tavro::test
