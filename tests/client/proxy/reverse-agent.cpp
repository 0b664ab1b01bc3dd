/* Loopback stand-in for the guest agent's end of the reverse proxy. */
#include "reverse-agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "proxy-bridge.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"
#include "test-time.h"

namespace tavro::proxytest {

namespace {

using tavro_cxx_utility::get_le32;
using tavro_cxx_utility::get_le64;
using tavro_cxx_utility::put_le32;
using tavro_cxx_utility::put_le64;

// Zero cannot clash with a real message, since on_send queues nothing but types 54, 55 and 56.
constexpr int kReleaseAcks = 0; /* queue marker: acknowledge what is held */
/* Relayed bytes sent down that the client has not reported yet, at most,
 * as the guest agent keeps them (the client's own up window). */
constexpr uint64_t kDownWindow = 0x80000;

// Values for the second byte of a SOCKS5 reply. Success replies are written with a literal 0; the
// failures go out through fail in handle_request.
enum Rep : uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
};

/* The SOCKS5 address at p (ATYP first) of n bytes: its size, 0 when it is
 * incomplete, -1 for an unknown address type. IP addresses fill out; a
 * name fills name (and port the port). */
int read_address(const uint8_t *p, size_t n, struct sockaddr_storage *out, std::string *name, uint16_t *port)
{
    if (n < 1)
        return 0;
    // The full size counts the type byte, the address and two port bytes, plus a length byte for a
    // name.
    size_t size;
    switch (p[0]) {
    case 1:
        size = 1 + 4 + 2;
        break;
    case 4:
        size = 1 + 16 + 2;
        break;
    case 3:
        // The length byte has to be present before p[1] can be read. A three-letter name then
        // needs 2 + 3 + 2 = 7 bytes.
        if (n < 2)
            return 0;
        size = 2 + p[1] + 2;
        break;
    default:
        return -1;
    }
    // The outputs are written past this point, so a result of 0 or -1 leaves them as the caller
    // set them. The port is big-endian: bytes 01 BB give 443.
    if (n < size)
        return 0;
    *port = static_cast<uint16_t>(p[size - 2] << 8 | p[size - 1]);
    memset(out, 0, sizeof(*out));
    name->clear();
    if (p[0] == 1) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(out);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, p + 1, 4);
        in->sin_port = htons(*port);
    } else if (p[0] == 4) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, p + 1, 16);
        in6->sin6_port = htons(*port);
    } else {
        // For a name, out stays zeroed with no family set, so callers must test name before they
        // use the address.
        name->assign(reinterpret_cast<const char *>(p + 2), p[1]);
    }
    return static_cast<int>(size);
}

// Anything that is not AF_INET6 is measured as IPv4, so callers must pass one of these two
// families.
socklen_t address_length(const struct sockaddr_storage &a)
{
    return a.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

/* The addresses of name as the system resolver gives them (the port set),
 * as the guest's own resolver would. */
std::vector<struct sockaddr_storage> resolve(const std::string &name, uint16_t port, int socktype)
{
    std::vector<struct sockaddr_storage> out;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    struct addrinfo *result = nullptr;
    // A failed lookup yields an empty list. handle_request answers that with "host unreachable",
    // and relay_to_target discards the datagram.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0)
        return out;
    for (struct addrinfo *ai = result; ai != nullptr; ai = ai->ai_next) {
        // Other families are skipped because the port code below and address_length know just
        // these two.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        struct sockaddr_storage a;
        memset(&a, 0, sizeof(a));
        memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        // getaddrinfo was given no service, so the port has to be filled in here.
        if (a.ss_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(&a)->sin_port = htons(port);
        else
            reinterpret_cast<struct sockaddr_in6 *>(&a)->sin6_port = htons(port);
        out.push_back(a);
    }
    freeaddrinfo(result);
    return out;
}

std::vector<uint8_t> address_bytes(const struct sockaddr_storage &a)
{
    std::vector<uint8_t> out;
    uint16_t port;
    if (a.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const struct sockaddr_in6 &>(a);
        out.push_back(4);
        out.insert(out.end(), in6.sin6_addr.s6_addr, in6.sin6_addr.s6_addr + 16);
        port = ntohs(in6.sin6_port);
    } else {
        const auto &in = reinterpret_cast<const struct sockaddr_in &>(a);
        const auto *ip = reinterpret_cast<const uint8_t *>(&in.sin_addr);
        out.push_back(1);
        out.insert(out.end(), ip, ip + 4);
        port = ntohs(in.sin_port);
    }
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    return out;
}

// Turns the errno of a failed connect into a reply code. Errors without a case of their own, such
// as a timeout, are reported as a general failure.
uint8_t rep_for(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return kConnectionRefused;
    case ENETUNREACH:
        return kNetworkUnreachable;
    case EHOSTUNREACH:
        return kHostUnreachable;
    default:
        return kGeneralFailure;
    }
}

/* A UDP socket on the loopback address of family, on a free port. */
int udp_socket(int family)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    if (family == AF_INET6) {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
    } else {
        auto *in = reinterpret_cast<struct sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The port in a is still zero, which makes the kernel pick a free one. A failed bind closes
    // the socket, so the caller sees -1 just as when socket() fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&a), address_length(a)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

// Little-endian field at byte offset at. A field that runs past the end reads as 0, so truncated
// messages need no size check by the caller.
uint32_t AgentMessage::u32(size_t at) const
{
    return at + 4 <= bytes.size() ? get_le32(bytes.data() + at) : 0;
}

uint64_t AgentMessage::u64(size_t at) const
{
    return at + 8 <= bytes.size() ? get_le64(bytes.data() + at) : 0;
}

// The payload after the 12-byte header of id, sequence number and type. It is empty for a bare
// header, which is also what the log holds for type 55 while payloads are not kept.
std::vector<uint8_t> AgentMessage::data() const
{
    return bytes.size() > 12 ? std::vector<uint8_t>(bytes.begin() + 12, bytes.end()) : std::vector<uint8_t>();
}

ReverseAgent::ReverseAgent(TavroContext *context) : AgentStandIn(context)
{
    start(&ReverseAgent::on_send, this, [this] { run(); });
}

// The loop uses conns_ without a lock, so it has to be stopped before the descriptors are closed
// here.
ReverseAgent::~ReverseAgent()
{
    stop();
    for (auto &entry : conns_)
        for (int fd : {entry.second.fd, entry.second.fd6})
            if (fd >= 0)
                close(fd);
}

void ReverseAgent::mute(bool on)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        muted_ = on;
        if (!on) {
            // Parked messages keep their arrival order and go ahead of what is in the queue.
            // on_send takes the same lock, so a message that arrives after unmuting lands behind
            // them.
            queue_.insert(queue_.begin(), parked_.begin(), parked_.end());
            parked_.clear();
        }
    }
    waker_.wake();
}

void ReverseAgent::hold_acks(bool on)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = on;
        // The loop thread owns conns_, so the release is passed to it as a queue entry instead of
        // being sent from the caller's thread.
        if (!on)
            queue_.push_back(AgentMessage{kReleaseAcks, {}});
    }
    waker_.wake();
}

void ReverseAgent::keep_payloads(bool on)
{
    std::lock_guard<std::mutex> guard(lock_);
    keep_ = on;
}

ReverseAgent::Trips ReverseAgent::trips()
{
    std::lock_guard<std::mutex> guard(lock_);
    return trips_;
}

std::vector<AgentMessage> ReverseAgent::messages()
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<AgentMessage> ReverseAgent::messages_of(int type, uint32_t id)
{
    std::vector<AgentMessage> out;
    // messages() returns a copy, so moving entries out of it leaves log_ intact. A message too
    // short to hold an id counts as id 0.
    for (AgentMessage &m : messages())
        if (m.type == type && m.u32(0) == id)
            out.push_back(std::move(m));
    return out;
}

bool ReverseAgent::wait(const std::function<bool(const std::vector<AgentMessage> &)> &pred,
                        std::chrono::milliseconds timeout)
{
    // pred sees the whole log, so a message recorded before the call satisfies it at once. on_send
    // signals changed_ after it records a message.
    return wait_until([&] { return pred(log_); }, timeout);
}

bool ReverseAgent::wait_for(int type, uint32_t id, bool any_id)
{
    return wait([=](const std::vector<AgentMessage> &ms) {
        for (const AgentMessage &m : ms)
            if (m.type == type && (any_id || m.u32(0) == id))
                return true;
        return false;
    });
}

bool ReverseAgent::send_data(uint32_t id, uint32_t seq, uint32_t type, const std::vector<uint8_t> &payload)
{
    // Header of id, sequence number and type, then the payload: 3 payload bytes make a 15-byte
    // message.
    std::vector<uint8_t> m(12 + payload.size());
    put_le32(m.data(), id);
    put_le32(m.data() + 4, seq);
    put_le32(m.data() + 8, type);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty())
        memcpy(m.data() + 12, payload.data(), payload.size());
    return tavro_net_reverse_proxy_handle_agent_message(55, m.data(), m.size(), context_) != 0;
}

// Sends a 16-byte type 54 message. The loop uses it with code 4, where count is the running total
// of bytes consumed on the connection, not an increment.
bool ReverseAgent::send_control(uint32_t id, uint32_t code, uint64_t count)
{
    uint8_t m[16];
    put_le32(m, id);
    put_le32(m + 4, code);
    put_le64(m + 8, count);
    return tavro_net_reverse_proxy_handle_agent_message(54, m, sizeof(m), context_) != 0;
}

bool ReverseAgent::send_disconnect(uint32_t id, uint32_t reason)
{
    uint8_t m[8];
    put_le32(m, id);
    put_le32(m + 4, reason);
    return tavro_net_reverse_proxy_handle_agent_message(56, m, sizeof(m), context_) != 0;
}

/* Session loop thread: record, queue what needs an answer. */
int ReverseAgent::on_send(void *user, TavroContext *, const void *data, int length, int type)
{
    auto *self = static_cast<ReverseAgent *>(user);
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The bytes are copied because the loop thread handles the message after this callback has
    // returned.
    AgentMessage m{type, std::vector<uint8_t>(bytes, bytes + length)};
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        // Without keep_, the log stores just the header of a data message. The queued copy is
        // complete either way, so relaying does not depend on this setting.
        if (self->keep_ || type != 55)
            self->log_.push_back(m);
        else
            self->log_.push_back(AgentMessage{type, std::vector<uint8_t>(bytes, bytes + std::min(length, 12))});
        // These minimum lengths cover the fields that handle reads. A shorter message is still
        // logged but never reaches the loop.
        if ((type == 55 && length >= 12) || (type == 56 && length >= 8) || (type == 54 && length >= 16)) {
            (self->muted_ ? self->parked_ : self->queue_).push_back(std::move(m));
            queued = !self->muted_;
        }
    }
    self->changed_.notify_all();
    if (queued)
        self->waker_.wake();
    return 1;
}

void ReverseAgent::run()
{
    for (;;) {
        // The set is rebuilt every round because connections and their windows change. Slot 0 is
        // the waker, so ids[i] and polled[i] belong to fds[i + 1].
        std::vector<struct pollfd> fds = {{waker_.fd(), POLLIN, 0}};
        std::vector<uint32_t> ids;
        std::vector<int> polled;
        for (auto &entry : conns_) {
            // A stream with a full window is left out, which stops reading from its target. A
            // later type 54 report wakes the loop, and the next round tests the window again.
            if (!entry.second.reads_target())
                continue;
            for (int fd : {entry.second.fd, entry.second.fd6})
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    ids.push_back(entry.first);
                    polled.push_back(fd);
                }
        }
        // After EINTR the revents are still the zeros set above, so the round goes on and just
        // looks at the queue.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        // Drain before emptying the queue: a message queued after the drain signals the waker
        // again, so the next poll returns for it. In the other order that wake could be lost.
        if (fds[0].revents) {
            waker_.drain();
        }
        for (;;) {
            AgentMessage m;
            {
                // The lock covers one removal at a time and is free during handle, so on_send can
                // queue more meanwhile.
                std::lock_guard<std::mutex> guard(lock_);
                if (stopping_)
                    return;
                if (queue_.empty())
                    break;
                m = std::move(queue_.front());
                queue_.pop_front();
            }
            handle(m);
        }
        // Handling the queue may have dropped a connection since the poll. Without the count
        // check, read_target would create a new entry for its id.
        for (size_t i = 0; i < ids.size(); i++)
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) && conns_.count(ids[i]) != 0)
                read_target(ids[i], polled[i]);
    }
}

void ReverseAgent::handle(const AgentMessage &m)
{
    if (m.type == kReleaseAcks) {
        // One acknowledgement covers everything held: three payloads of 100 bytes give a single
        // count of 300. Connections with nothing new are skipped.
        for (auto &entry : conns_)
            if (entry.second.acked != entry.second.consumed) {
                entry.second.acked = entry.second.consumed;
                send_control(entry.first, 4, entry.second.consumed);
            }
        return;
    }
    uint32_t id = m.u32(0);
    if (m.type == 56) {
        drop(id);
        return;
    }
    if (m.type == 54) {
        auto it = conns_.find(id);
        // The report is a running total, so it replaces the old value. find is used so that a
        // report for an unknown id creates no connection.
        if (it != conns_.end() && m.u32(4) == 4)
            it->second.reported = m.u64(8);
        return;
    }
    // The first data message for an id creates its entry. The handlers may erase it through
    // refuse, after which c is dangling, so they return right after that call.
    Conn &c = conns_[id];
    std::vector<uint8_t> payload = m.data();
    if (c.state == 0)
        handle_greeting(id, c, payload);
    else if (c.state == 1)
        handle_request(id, c, payload);
    else
        relay_to_target(id, c, payload);
}

void ReverseAgent::handle_greeting(uint32_t id, Conn &c, const std::vector<uint8_t> &greeting)
{
    /* RFC 1928: VER 5, NMETHODS, METHODS; only "no authentication" is
     * served, and a client that does not offer it is told 05 FF and
     * closed. */
    if (greeting.size() < 2 || greeting[0] != 5 || greeting.size() < 2u + greeting[1]) {
        refuse(id);
        return;
    }
    if (memchr(greeting.data() + 2, 0, greeting[1]) == nullptr) {
        reply(id, {5, 0xFF});
        refuse(id);
        return;
    }
    c.state = 1;
    reply(id, {5, 0});
}

void ReverseAgent::handle_request(uint32_t id, Conn &c, const std::vector<uint8_t> &request)
{
    // Failure replies carry an all-zero IPv4 address and port. refuse then erases the entry behind
    // c, so every use must be followed by a return.
    auto fail = [&](uint8_t rep) {
        reply(id, {5, rep, 0, 1, 0, 0, 0, 0, 0, 0});
        refuse(id);
    };
    if (request.size() < 4 || request[0] != 5) {
        fail(kGeneralFailure);
        return;
    }
    struct sockaddr_storage target;
    std::string name;
    uint16_t port = 0;
    // The address starts after version, command and a reserved byte. The request has to fit in one
    // payload, as nothing is buffered for a later call.
    int n = read_address(request.data() + 3, request.size() - 3, &target, &name, &port);
    if (n < 0) {
        fail(kAddressTypeNotSupported);
        return;
    }
    if (n == 0) {
        fail(kGeneralFailure);
        return;
    }
    const uint8_t cmd = request[1];
    // Command 3 is UDP ASSOCIATE. The address in the request must parse but is otherwise unused;
    // the reply names the local socket. Setting udp first makes that reply go out as message type
    // 2.
    if (cmd == 3) {
        c.udp = true;
        c.fd = udp_socket(AF_INET);
        if (c.fd < 0) {
            fail(kGeneralFailure);
            return;
        }
        struct sockaddr_storage local;
        socklen_t len = sizeof(local);
        getsockname(c.fd, reinterpret_cast<struct sockaddr *>(&local), &len);
        c.state = 2;
        std::vector<uint8_t> ok = {5, 0, 0};
        std::vector<uint8_t> a = address_bytes(local);
        ok.insert(ok.end(), a.begin(), a.end());
        reply(id, ok);
        return;
    }
    if (cmd != 1) {
        fail(kCommandNotSupported);
        return;
    }
    std::vector<struct sockaddr_storage> candidates;
    if (name.empty())
        candidates.push_back(target);
    else
        candidates = resolve(name, port, SOCK_STREAM);
    if (candidates.empty()) {
        fail(kHostUnreachable);
        return;
    }
    // Candidates are tried in resolver order and the first that connects wins. If all fail, the
    // last error decides the reply.
    int error = 0;
    for (const struct sockaddr_storage &a : candidates) {
        // This socket is blocking, so connect here and send in relay_to_target hold up the loop,
        // and with it the other connections, until they finish.
        int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const struct sockaddr *>(&a), address_length(a)) == 0) {
            c.fd = fd;
            break;
        }
        // errno is saved before close, which may overwrite it.
        error = errno;
        if (fd >= 0)
            close(fd);
    }
    if (c.fd < 0) {
        fail(rep_for(error));
        return;
    }
    c.state = 2;
    struct sockaddr_storage local;
    socklen_t len = sizeof(local);
    getsockname(c.fd, reinterpret_cast<struct sockaddr *>(&local), &len);
    std::vector<uint8_t> ok = {5, 0, 0};
    std::vector<uint8_t> a = address_bytes(local);
    ok.insert(ok.end(), a.begin(), a.end());
    reply(id, ok);
}

void ReverseAgent::relay_to_target(uint32_t id, Conn &c, const std::vector<uint8_t> &payload)
{
    if (c.fd < 0)
        return;
    if (c.udp) {
        /* RSV RSV FRAG, then the address; fragments are dropped. */
        struct sockaddr_storage to;
        std::string name;
        uint16_t port = 0;
        if (payload.size() < 4 || payload[2] != 0)
            return;
        int n = read_address(payload.data() + 3, payload.size() - 3, &to, &name, &port);
        if (n <= 0)
            return;
        if (!name.empty()) {
            // Just the first resolved address is used, as UDP gives no connect result by which to
            // try the next.
            std::vector<struct sockaddr_storage> found = resolve(name, port, SOCK_DGRAM);
            if (found.empty())
                return;
            to = found.front();
        }
        int fd = c.fd;
        if (to.ss_family == AF_INET6) {
            // The IPv6 socket is opened on first need. The loop polls it from its next round, so
            // replies to it are relayed too.
            if (c.fd6 < 0)
                c.fd6 = udp_socket(AF_INET6);
            fd = c.fd6;
        }
        // The data starts after the three leading bytes and the address: 3 + 7 = 10 for IPv4.
        const size_t head = 3 + static_cast<size_t>(n);
        sendto(fd, payload.data() + head, payload.size() - head, 0, reinterpret_cast<struct sockaddr *>(&to),
               address_length(to));
        return;
    }
    size_t off = 0;
    while (off < payload.size()) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that would end the process.
        ssize_t n = send(c.fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
    // Counted once the whole payload is written, so a payload that failed midway is not
    // acknowledged.
    c.consumed += payload.size();
    bool held;
    {
        // The flag is copied so that lock_ is not held while send_control calls into the client.
        std::lock_guard<std::mutex> guard(lock_);
        held = held_;
    }
    if (!held) {
        c.acked = c.consumed;
        send_control(id, 4, c.consumed);
    }
}

bool ReverseAgent::Conn::reads_target() const
{
    // Datagrams have no window. A stream pauses once 524288 bytes are unreported and resumes when
    // a report brings the difference below that. The test precedes a read of up to 1800 bytes, so
    // the total can pass the limit by up to 1799.
    return fd >= 0 && (udp || down - reported < kDownWindow);
}

void ReverseAgent::read_target(uint32_t id, int fd)
{
    Conn &c = conns_[id];
    uint8_t buffer[1800];
    if (c.udp) {
        struct sockaddr_storage from;
        socklen_t len = sizeof(from);
        // The 22 bytes kept back are the largest prefix, 3 zero bytes plus 19 for an IPv6 address
        // and port, so the message payload stays within 1800. A longer datagram is cut.
        ssize_t n = recvfrom(fd, buffer, sizeof(buffer) - 22, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                             &len);
        if (n <= 0)
            return;
        std::vector<uint8_t> datagram = {0, 0, 0};
        std::vector<uint8_t> a = address_bytes(from);
        datagram.insert(datagram.end(), a.begin(), a.end());
        datagram.insert(datagram.end(), buffer, buffer + n);
        reply(id, datagram);
        return;
    }
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Zero means the target closed its side; other errors end the connection in the same way. drop
    // erases the entry, so c must not be used after it.
    if (n <= 0) {
        drop(id);
        send_disconnect(id, 0);
        return;
    }
    c.down += static_cast<uint64_t>(n);
    // Times just the call that hands stream data to the client. Datagrams return earlier and are
    // not counted.
    const auto start = std::chrono::steady_clock::now();
    reply(id, std::vector<uint8_t>(buffer, buffer + n));
    const auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard<std::mutex> guard(lock_);
    trips_.messages++;
    trips_.nanoseconds += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

// Callers that owe the client an answer must call reply first, since the entry and its sequence
// counter are gone afterwards.
void ReverseAgent::refuse(uint32_t id)
{
    drop(id);
    send_disconnect(id, 0);
}

void ReverseAgent::reply(uint32_t id, const std::vector<uint8_t> &payload)
{
    Conn &c = conns_[id];
    // Sequence numbers run per connection, handshake replies included, and rise by one for each
    // message sent.
    send_data(id, c.seq++, c.udp ? 2 : 1, payload);
}

void ReverseAgent::drop(uint32_t id)
{
    auto it = conns_.find(id);
    // An unknown id is ignored, so a disconnect for a connection already dropped on this side does
    // nothing.
    if (it == conns_.end())
        return;
    for (int fd : {it->second.fd, it->second.fd6})
        if (fd >= 0)
            close(fd);
    conns_.erase(it);
}

} // namespace tavro::proxytest
