/* Loopback stand-in for the guest agent's end of the reverse proxy. */
#include "reverse-agent.h"

#include <arpa/inet.h>
#include <errno.h>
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

constexpr int kReleaseAcks = 0; /* queue marker: acknowledge what is held */

/* SOCKS5 address at p (atyp first) into a socket address; the bytes it
 * took, 0 when it does not fit or is no IP address. */
size_t read_address(const uint8_t *p, size_t n, struct sockaddr_in *out)
{
    if (n < 7 || p[0] != 1)
        return 0;
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    memcpy(&out->sin_addr, p + 1, 4);
    out->sin_port = htons(static_cast<uint16_t>(p[5] << 8 | p[6]));
    return 7;
}

std::vector<uint8_t> address_bytes(const struct sockaddr_in &a)
{
    std::vector<uint8_t> out = {1};
    const auto *ip = reinterpret_cast<const uint8_t *>(&a.sin_addr);
    out.insert(out.end(), ip, ip + 4);
    uint16_t port = ntohs(a.sin_port);
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    return out;
}

} // namespace

uint32_t AgentMessage::u32(size_t at) const
{
    return at + 4 <= bytes.size() ? get_le32(bytes.data() + at) : 0;
}

uint64_t AgentMessage::u64(size_t at) const
{
    return at + 8 <= bytes.size() ? get_le64(bytes.data() + at) : 0;
}

std::vector<uint8_t> AgentMessage::data() const
{
    return bytes.size() > 12 ? std::vector<uint8_t>(bytes.begin() + 12, bytes.end()) : std::vector<uint8_t>();
}

ReverseAgent::ReverseAgent(TavroContext *context) : context_(context)
{
    tavro_cxx_utility::set_agent_send_hook(&ReverseAgent::on_send, this);
    thread_ = std::thread([this] { run(); });
}

ReverseAgent::~ReverseAgent()
{
    tavro_cxx_utility::set_agent_send_hook(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    waker_.wake();
    thread_.join();
    for (auto &entry : conns_)
        if (entry.second.fd >= 0)
            close(entry.second.fd);
}

void ReverseAgent::mute(bool on)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        muted_ = on;
        if (!on) {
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

std::vector<AgentMessage> ReverseAgent::messages()
{
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<AgentMessage> ReverseAgent::messages_of(int type, uint32_t id)
{
    std::vector<AgentMessage> out;
    for (AgentMessage &m : messages())
        if (m.type == type && m.u32(0) == id)
            out.push_back(std::move(m));
    return out;
}

bool ReverseAgent::wait(const std::function<bool(const std::vector<AgentMessage> &)> &pred,
                        std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, tavro::test::failure_bound(timeout), [&] { return pred(log_); });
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
    std::vector<uint8_t> m(12 + payload.size());
    put_le32(m.data(), id);
    put_le32(m.data() + 4, seq);
    put_le32(m.data() + 8, type);
    if (!payload.empty())
        memcpy(m.data() + 12, payload.data(), payload.size());
    return tavro_net_reverse_proxy_handle_agent_message(55, m.data(), m.size(), context_) != 0;
}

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
    AgentMessage m{type, std::vector<uint8_t>(bytes, bytes + length)};
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        if (self->keep_ || type != 55)
            self->log_.push_back(m);
        else
            self->log_.push_back(AgentMessage{type, std::vector<uint8_t>(bytes, bytes + std::min(length, 12))});
        if ((type == 55 && length >= 12) || (type == 56 && length >= 8)) {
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
        std::vector<struct pollfd> fds = {{waker_.fd(), POLLIN, 0}};
        std::vector<uint32_t> ids;
        for (auto &entry : conns_)
            if (entry.second.fd >= 0) {
                fds.push_back({entry.second.fd, POLLIN, 0});
                ids.push_back(entry.first);
            }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            waker_.drain();
        }
        for (;;) {
            AgentMessage m;
            {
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
        for (size_t i = 0; i < ids.size(); i++)
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))
                read_target(ids[i]);
    }
}

void ReverseAgent::handle(const AgentMessage &m)
{
    if (m.type == kReleaseAcks) {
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
    Conn &c = conns_[id];
    std::vector<uint8_t> payload = m.data();
    if (c.state == 0) {
        c.state = 1;
        reply(id, {5, 0});
    } else if (c.state == 1) {
        handle_request(id, c, payload);
    } else {
        relay_to_target(id, c, payload);
    }
}

void ReverseAgent::handle_request(uint32_t id, Conn &c, const std::vector<uint8_t> &request)
{
    struct sockaddr_in target;
    if (request.size() < 4 || request[0] != 5 || read_address(request.data() + 3, request.size() - 3, &target) == 0) {
        reply(id, {5, 8, 0, 1, 0, 0, 0, 0, 0, 0});
        return;
    }
    c.udp = request[1] == 3;
    c.state = 2;
    if (c.udp) {
        uint16_t port = 0;
        c.fd = listen_loopback(SOCK_DGRAM, &port, true);
        std::vector<uint8_t> ok = {5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                                   static_cast<uint8_t>(port)};
        reply(id, ok);
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&target), sizeof(target)) != 0) {
        close(fd);
        reply(id, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
        return;
    }
    c.fd = fd;
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len);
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
        struct sockaddr_in to;
        size_t n = payload.size() >= 3 ? read_address(payload.data() + 3, payload.size() - 3, &to) : 0;
        if (n == 0)
            return;
        sendto(c.fd, payload.data() + 3 + n, payload.size() - 3 - n, 0, reinterpret_cast<struct sockaddr *>(&to),
               sizeof(to));
        return;
    }
    size_t off = 0;
    while (off < payload.size()) {
        ssize_t n = send(c.fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
    c.consumed += payload.size();
    bool held;
    {
        std::lock_guard<std::mutex> guard(lock_);
        held = held_;
    }
    if (!held) {
        c.acked = c.consumed;
        send_control(id, 4, c.consumed);
    }
}

void ReverseAgent::read_target(uint32_t id)
{
    Conn &c = conns_[id];
    uint8_t buffer[1800];
    if (c.udp) {
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(c.fd, buffer, sizeof(buffer) - 10, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &len);
        if (n <= 0)
            return;
        std::vector<uint8_t> datagram = {0, 0, 0};
        std::vector<uint8_t> a = address_bytes(from);
        datagram.insert(datagram.end(), a.begin(), a.end());
        datagram.insert(datagram.end(), buffer, buffer + n);
        reply(id, datagram);
        return;
    }
    ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        drop(id);
        send_disconnect(id, 0);
        return;
    }
    reply(id, std::vector<uint8_t>(buffer, buffer + n));
}

void ReverseAgent::reply(uint32_t id, const std::vector<uint8_t> &payload)
{
    Conn &c = conns_[id];
    send_data(id, c.seq++, c.udp ? 2 : 1, payload);
}

void ReverseAgent::drop(uint32_t id)
{
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    if (it->second.fd >= 0)
        close(it->second.fd);
    conns_.erase(it);
}

} // namespace tavro::proxytest
