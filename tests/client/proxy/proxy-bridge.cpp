/* Loopback stand-in for the guest agent's side of the proxies. */
#include "proxy-bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "test-time.h"

namespace tavro::proxytest {

namespace {

using tavro_cxx_utility::get_le32;
using tavro_cxx_utility::get_le64;
using tavro_cxx_utility::put_le32;
using tavro_cxx_utility::put_le64;

/* Bytes sent up that the client has not reported, at most. */
constexpr uint64_t kUpWindow = 0x80000;

} // namespace

// An eventfd can be watched by poll next to sockets, which lets another thread end a poll that has
// no timeout.
Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker()
{
    close(fd_);
}

// Adds one to the counter. Several calls before a drain add up and are seen as a single wake-up,
// so the woken thread must look at all the shared state.
void Waker::wake()
{
    uint64_t one = 1;
    ssize_t n = write(fd_, &one, sizeof(one));
    (void)n;
}

// One read sets the counter back to zero. The descriptor does not block, so draining without a
// pending wake-up returns at once.
void Waker::drain()
{
    uint64_t n;
    ssize_t r = read(fd_, &n, sizeof(n));
    (void)r;
}

int listen_loopback(int type, uint16_t *port, bool nonblocking)
{
    return listen_at("127.0.0.1", type, port, nonblocking);
}

int listen_at(const char *ip, int type, uint16_t *port, bool nonblocking)
{
    struct sockaddr_storage a;
    // Port 0 leaves the choice to the kernel, and getsockname below finds out which port it took.
    // Tests therefore do not compete for fixed ports.
    if (!tavro_cxx_utility::parse_ip_address(ip, 0, &a))
        return -1;
    int fd = socket(a.ss_family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    socklen_t len = a.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 128) != 0)) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    len = sizeof(a);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    *port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 *>(&a)->sin6_port
                                          : reinterpret_cast<struct sockaddr_in *>(&a)->sin_port);
    return fd;
}

// The hook may be called from the session loop as soon as it is set, so whatever it uses must be
// ready before this call.
void AgentStandIn::start(SendHook hook, void *user, std::function<void()> body)
{
    tavro_cxx_utility::set_agent_send_hook(hook, user);
    thread_ = std::thread(std::move(body));
}

void AgentStandIn::stop()
{
    /* Waits for a hook call in progress on the session loop. */
    tavro_cxx_utility::set_agent_send_hook(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    waker_.wake();
    thread_.join();
}

// pred runs with lock_ held, so it must read the members directly; calling a method that locks,
// such as records(), would deadlock.
bool AgentStandIn::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, tavro::test::failure_bound(timeout), pred);
}

ProxyBridge::ProxyBridge(TavroContext *context) : AgentStandIn(context)
{
    // Both sockets are open before start() runs the thread that polls them.
    listen_fd_ = listen_loopback(SOCK_STREAM, &tcp_port_, true);
    udp_fd_ = listen_loopback(SOCK_DGRAM, &udp_port_, true);
    start(&ProxyBridge::on_send, this, [this] { run(); });
}

ProxyBridge::~ProxyBridge()
{
    // Once the hook is off and the thread has ended, nobody else uses the connections, so they are
    // closed without the lock.
    stop();
    for (auto &entry : conns_)
        close(entry.second.fd);
    close(listen_fd_);
    close(udp_fd_);
}

// Releasing the hold sends one acknowledgement per connection for all that was written meanwhile.
// The count leaves out the negotiation bytes: with 12 of them and 112 written, it reports 100.
// Connections already acknowledged up to written are skipped.
void ProxyBridge::hold_acks(bool hold)
{
    std::vector<std::pair<uint32_t, uint64_t>> acks;
    {
        std::lock_guard<std::mutex> guard(lock_);
        hold_ = hold;
        if (!hold)
            for (auto &entry : conns_)
                if (entry.second.written != entry.second.acked && entry.second.written > entry.second.negotiation) {
                    entry.second.acked = entry.second.written;
                    acks.emplace_back(entry.first, entry.second.written - entry.second.negotiation);
                }
    }
    // Sent after the lock is released, since the client may answer through on_send, which takes
    // the same lock.
    for (auto &ack : acks)
        inject_control(ack.first, 4, ack.second);
}

void ProxyBridge::keep_payloads(bool keep)
{
    std::lock_guard<std::mutex> guard(lock_);
    keep_ = keep;
}

// Passes the client a data record: id, sequence number and type as little-endian 32-bit words,
// then the payload from byte 12.
void ProxyBridge::inject_data(uint32_t id, uint32_t seq, uint32_t type, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> record(12 + payload.size());
    put_le32(record.data(), id);
    put_le32(record.data() + 4, seq);
    put_le32(record.data() + 8, type);
    if (!payload.empty())
        memcpy(record.data() + 12, payload.data(), payload.size());
    tavro_socks5_proxy_handle_proxy_data(record.data(), record.size(), context_);
}

void ProxyBridge::inject_control(uint32_t id, uint32_t code, uint64_t count)
{
    uint8_t record[16];
    put_le32(record, id);
    put_le32(record + 4, code);
    put_le64(record + 8, count);
    tavro_socks5_proxy_handle_proxy_control(record, sizeof(record), context_);
}

void ProxyBridge::inject_disconnect(uint32_t id, uint32_t reason)
{
    uint8_t record[8];
    put_le32(record, id);
    put_le32(record + 4, reason);
    tavro_socks5_proxy_handle_disconnect_notify(record, sizeof(record), context_);
}

// Replies are stored only while payloads are kept, and include the leading four-byte sequence
// number. An unknown number gives an empty vector.
std::vector<uint8_t> ProxyBridge::dns_reply(uint32_t seq)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = dns_replies_.find(seq);
    return it == dns_replies_.end() ? std::vector<uint8_t>() : it->second;
}

std::vector<Record> ProxyBridge::records()
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

std::vector<uint8_t> ProxyBridge::payload_of(uint32_t id)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Indexing an unknown id creates an empty entry, so the caller gets an empty vector.
    return payloads_[id];
}

bool ProxyBridge::wait(const std::function<bool(const std::vector<Record> &)> &pred,
                       std::chrono::milliseconds timeout)
{
    // pred gets the live list under the lock, without a copy.
    return wait_until([&] { return pred(records_); }, timeout);
}

/* Session loop thread: record, then queue what goes to a local socket. */
int ProxyBridge::on_send(void *user, TavroContext *, const void *data, int length, int type)
{
    auto *self = static_cast<ProxyBridge *>(user);
    const auto *bytes = static_cast<const uint8_t *>(data);
    Record r;
    r.type = type;
    // The header length depends on the type: 12 bytes for 5, 16 for 4, 8 for 6 and 4 for the
    // others. Type 4 is also accepted from 8 bytes up, and its count then stays unset.
    size_t header = type == 5 ? 12 : (type == 4 ? 16 : (type == 6 ? 8 : 4));
    if (length < static_cast<int>(header == 16 ? 8 : header))
        return 0;
    r.id = get_le32(bytes);
    if (type != 58)
        r.word = get_le32(bytes + 4);
    if (type == 5)
        r.data_type = get_le32(bytes + 8);
    if (type == 4 && length >= 16)
        r.count = get_le64(bytes + 8);
    r.payload = static_cast<size_t>(length) > header ? static_cast<size_t>(length) - header : 0;
    // Only the first 64 payload bytes go into the record; the full data is kept separately on
    // request.
    r.head.assign(bytes + header, bytes + header + std::min<size_t>(r.payload, 64));
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->records_.push_back(r);
        if (type == 5) {
            if (self->keep_)
                self->payloads_[r.id].insert(self->payloads_[r.id].end(), bytes + 12, bytes + length);
            auto it = self->conns_.find(r.id);
            if (it != self->conns_.end() && r.data_type == 1) {
                // The first two data messages of a connection are the proxy's negotiation replies.
                // Their length is summed up so that acknowledgements can leave it out; replies of
                // 2 and 10 bytes make it 12.
                if (it->second.replies < 2) {
                    it->second.replies++;
                    it->second.negotiation += r.payload;
                }
                it->second.out.append(reinterpret_cast<const char *>(bytes + 12), r.payload);
                wake = true;
            }
        } else if (type == 4 && r.word == 4 && length >= 16) {
            auto it = self->conns_.find(r.id);
            // The count is a running total, so only a larger one moves it forward. The wake-up
            // lets run() work out again whether it may read from this client.
            if (it != self->conns_.end() && r.count > it->second.reported) {
                it->second.reported = r.count;
                wake = true;
            }
        } else if (type == 6) {
            auto it = self->conns_.find(r.id);
            if (it != self->conns_.end()) {
                // Only marked here. run() closes the socket after the queued bytes have gone out,
                // so the end of a transfer is not cut off.
                it->second.closing = true;
                wake = true;
            }
        } else if (type == 58) {
            if (self->keep_)
                self->dns_replies_[r.id].assign(bytes, bytes + length);
            auto it = self->dns_peers_.find(r.id);
            if (it != self->dns_peers_.end()) {
                // The reply goes to the address that asked, without the four-byte sequence number.
                // Erasing the entry means that a second reply with the same number is not sent.
                sendto(self->udp_fd_, bytes + 4, static_cast<size_t>(length) - 4, 0,
                       reinterpret_cast<const struct sockaddr *>(it->second.data()),
                       static_cast<socklen_t>(it->second.size()));
                self->dns_peers_.erase(it);
            }
        }
    }
    self->changed_.notify_all();
    if (wake)
        self->waker_.wake();
    return 1;
}

void ProxyBridge::run()
{
    for (;;) {
        // Rebuilt on each pass, because connections and their wanted events change. The first
        // three slots are fixed, so ids[i] belongs to fds[i + 3].
        std::vector<struct pollfd> fds = {{waker_.fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_)
                return;
            for (auto &entry : conns_) {
                const Conn &c = entry.second;
                // Stops reading once 0x80000 (524288) bytes are unreported. With 600000 sent up
                // and 100000 reported, 500000 are open and reading goes on. The check comes before
                // a read of up to 32768 bytes, so the total can end slightly above the limit.
                short events = c.closing || c.injected - c.reported >= kUpWindow ? 0 : POLLIN;
                if (!entry.second.out.empty())
                    events |= POLLOUT;
                fds.push_back({entry.second.fd, events, 0});
                ids.push_back(entry.first);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            waker_.drain();
        }
        if (fds[1].revents & POLLIN)
            accept_client();
        if (fds[2].revents & POLLIN)
            read_dns();
        for (size_t i = 0; i < ids.size(); i++) {
            short ev = fds[i + 3].revents;
            // Writing comes first because reading may drop the connection. Both methods look the
            // id up again, so one that has gone in the meantime does no harm.
            if (ev & POLLOUT)
                write_client(ids[i]);
            if (ev & (POLLIN | POLLHUP | POLLERR))
                read_client(ids[i]);
        }
        /* Connections the agent side closed go once their bytes are out. */
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (it->second.closing && it->second.out.empty()) {
                close(it->second.fd);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void ProxyBridge::accept_client()
{
    // The listener does not block, so a client that gave up between poll and accept cannot hang
    // the thread.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    Conn c;
    c.fd = fd;
    conns_[next_id_++] = c;
}

void ProxyBridge::read_client(uint32_t id)
{
    int fd;
    uint32_t seq;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = conns_.find(id);
        // poll reports POLLHUP and POLLERR even when no events were asked for, so a closing
        // connection can still get here and must be left to the cleanup in run().
        if (it == conns_.end() || it->second.closing)
            return;
        // The descriptor can be used after the lock is released, because connections are closed on
        // this same thread.
        fd = it->second.fd;
        seq = it->second.seq;
    }
    std::vector<uint8_t> buffer(32768);
    ssize_t n = read(fd, buffer.data(), buffer.size());
    // Nothing to read for now; the connection stays.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        drop_conn(id, true);
        return;
    }
    buffer.resize(static_cast<size_t>(n));
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Both counters move before the data is handed over, so a report from the client never
        // refers to bytes not yet counted.
        conns_[id].seq = seq + 1;
        conns_[id].injected += static_cast<uint64_t>(n);
    }
    inject_data(id, seq, 1, buffer);
}

void ProxyBridge::write_client(uint32_t id)
{
    uint64_t ack = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = conns_.find(id);
        if (it == conns_.end() || it->second.out.empty())
            return;
        Conn &c = it->second;
        // send may take only part of the queue. The rest stays in out, and run() asks for POLLOUT
        // again while it is not empty.
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        c.out.erase(0, static_cast<size_t>(n));
        c.written += static_cast<uint64_t>(n);
        // Nothing is acknowledged until the negotiation is exceeded. With 12 negotiation bytes, 12
        // written gives no acknowledgement, and 1012 written gives 1000, a total and not a
        // difference.
        if (!hold_ && c.written > c.negotiation) {
            c.acked = c.written;
            ack = c.written - c.negotiation;
        }
    }
    if (ack != 0)
        inject_control(id, 4, ack);
}

void ProxyBridge::drop_conn(uint32_t id, bool notify)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = conns_.find(id);
        if (it == conns_.end())
            return;
        close(it->second.fd);
        // The entry is gone before the client is told, so a late message for this id finds no
        // connection. An id that is already gone gives no second notice.
        conns_.erase(it);
    }
    if (notify)
        inject_disconnect(id, 0);
}

void ProxyBridge::read_dns()
{
    uint8_t buffer[4 + 2048];
    struct sockaddr_storage from;
    socklen_t len = sizeof(from);
    // The datagram is read in behind four free bytes, so the sequence number can be put in front
    // without copying.
    ssize_t n = recvfrom(udp_fd_, buffer + 4, sizeof(buffer) - 4, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
    if (n < 0)
        return;
    uint32_t seq;
    {
        std::lock_guard<std::mutex> guard(lock_);
        seq = next_dns_seq_++;
        const auto *p = reinterpret_cast<const uint8_t *>(&from);
        // The sender is stored before the query is passed on, because the reply may come before
        // that call returns and on_send needs the address.
        dns_peers_[seq].assign(p, p + len);
    }
    put_le32(buffer, seq);
    tavro_dns_proxy_handle_agent_message(57, buffer, static_cast<size_t>(n) + 4, context_);
}

} // namespace tavro::proxytest
