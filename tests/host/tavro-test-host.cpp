#include "tavro-test-host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include "test-time.h"

namespace tavro::testhost {

namespace {

constexpr size_t kLinkHeaderSize = 16;
constexpr size_t kLinkMessageFixed = 18;
constexpr size_t kReplyFixed = 178;
constexpr size_t kKeySize = 162;
constexpr size_t kMaxLinkSize = 4096;

void put_u32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool has_bit(const std::vector<uint32_t> &caps, uint32_t bit)
{
    return bit / 32 < caps.size() && (caps[bit / 32] >> (bit % 32)) & 1;
}

} // namespace

uint16_t get_u16(const Bytes &b, size_t off)
{
    if (off + 2 > b.size())
        return 0;
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

uint32_t get_u32(const Bytes &b, size_t off)
{
    if (off + 4 > b.size())
        return 0;
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

uint64_t get_u64(const Bytes &b, size_t off)
{
    return static_cast<uint64_t>(get_u32(b, off)) | static_cast<uint64_t>(get_u32(b, off + 4)) << 32;
}

BodyWriter &BodyWriter::u8(uint8_t v)
{
    data_.push_back(v);
    return *this;
}

BodyWriter &BodyWriter::u16(uint16_t v)
{
    data_.push_back(static_cast<uint8_t>(v));
    data_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}

BodyWriter &BodyWriter::u32(uint32_t v)
{
    put_u32(data_, v);
    return *this;
}

BodyWriter &BodyWriter::u64(uint64_t v)
{
    put_u32(data_, static_cast<uint32_t>(v));
    put_u32(data_, static_cast<uint32_t>(v >> 32));
    return *this;
}

BodyWriter &BodyWriter::bytes(const Bytes &b)
{
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
}

BodyWriter &BodyWriter::bytes(const void *data, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(data);
    data_.insert(data_.end(), p, p + n);
    return *this;
}

/* ---- Channel ---------------------------------------------------------- */

Channel::Channel(Host *host, int fd) : host_(host), fd_(fd) {}

bool Channel::read_exact(uint8_t *dst, size_t n)
{
    if (tls_)
        return tls_->read_exact(dst, n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd_, dst + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool Channel::write_all(const uint8_t *src, size_t n)
{
    std::lock_guard<std::mutex> lock(write_mu_);
    return tls_ ? tls_->write_all(src, n) : send_all(fd_, src, n);
}

bool Channel::handshake()
{
    if (host_->options_.close_on_accept)
        return false;
    if (tls_ && !tls_->accept())
        return false;
    /* Parsed aside and published under the host's lock, which the waiters
     * for a linked channel read it under. */
    LinkRequest req;
    Bytes head(kLinkHeaderSize);
    if (!read_exact(head.data(), head.size()))
        return false;
    req.magic = get_u32(head, 0);
    req.major = get_u32(head, 4);
    req.minor = get_u32(head, 8);
    req.size = get_u32(head, 12);
    if (req.size < kLinkMessageFixed || req.size > kMaxLinkSize)
        return false;
    Bytes msg(req.size);
    if (!read_exact(msg.data(), msg.size()))
        return false;
    req.raw = head;
    req.raw.insert(req.raw.end(), msg.begin(), msg.end());
    req.connection_id = get_u32(msg, 0);
    req.channel_type = msg[4];
    req.channel_id = msg[5];
    uint32_t ncommon = get_u32(msg, 6);
    uint32_t nchannel = get_u32(msg, 10);
    req.caps_offset = get_u32(msg, 14);
    uint64_t end = static_cast<uint64_t>(req.caps_offset) + 4ull * (ncommon + static_cast<uint64_t>(nchannel));
    if (end <= msg.size()) {
        for (uint32_t i = 0; i < ncommon; i++)
            req.common_caps.push_back(get_u32(msg, req.caps_offset + 4 * i));
        for (uint32_t i = 0; i < nchannel; i++)
            req.channel_caps.push_back(get_u32(msg, req.caps_offset + 4 * (ncommon + i)));
    }
    {
        std::lock_guard<std::mutex> lock(host_->mu_);
        link_ = std::move(req);
    }
    host_->notify_changed();

    LinkReply reply = host_->reply_for(link_);
    if (reply.close_after_link_request)
        return false;

    Bytes out;
    uint32_t reply_size = static_cast<uint32_t>(kReplyFixed + 4 * (reply.common_caps.size() + reply.channel_caps.size()));
    put_u32(out, reply.magic);
    put_u32(out, reply.major);
    put_u32(out, reply.minor);
    put_u32(out, reply_size);
    put_u32(out, reply.error);
    Bytes key = host_->public_key();
    key.resize(kKeySize, 0);
    out.insert(out.end(), key.begin(), key.end());
    put_u32(out, static_cast<uint32_t>(reply.common_caps.size()));
    put_u32(out, static_cast<uint32_t>(reply.channel_caps.size()));
    put_u32(out, static_cast<uint32_t>(kReplyFixed));
    for (uint32_t w : reply.common_caps)
        put_u32(out, w);
    for (uint32_t w : reply.channel_caps)
        put_u32(out, w);
    if (reply.close_mid_reply) {
        write_all(out.data(), out.size() / 2);
        return false;
    }
    if (!write_all(out.data(), out.size()))
        return false;
    if (reply.magic != kLinkMagic || reply.major != 2 || reply.error != 0 || reply.close_after_reply)
        return false;

    if (has_bit(reply.common_caps, kCommonCapAuthSelection)) {
        Bytes mech(4);
        if (!read_exact(mech.data(), mech.size()))
            return false;
        std::lock_guard<std::mutex> lock(mu_);
        got_mechanism_ = true;
        mechanism_ = get_u32(mech, 0);
    }
    Bytes ticket(128);
    if (!read_exact(ticket.data(), ticket.size()))
        return false;
    Bytes plain;
    bool ok = host_->decrypt_ticket(ticket, &plain);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ticket_valid_ = ok && !plain.empty() && plain.back() == 0;
        if (ticket_valid_)
            ticket_.assign(plain.begin(), plain.end() - 1);
    }
    if (reply.close_before_result)
        return false;

    Bytes result;
    put_u32(result, reply.result);
    result.insert(result.end(), reply.garbage_after_result.begin(), reply.garbage_after_result.end());
    if (!write_all(result.data(), result.size()))
        return false;
    if ((reply.result & 0xFF) != 0)
        return false;
    mini_ = has_bit(reply.common_caps, kCommonCapMiniHeader);
    {
        std::lock_guard<std::mutex> lock(mu_);
        linked_ = true;
    }
    host_->notify_changed();
    return true;
}

void Channel::serve()
{
    if (handshake()) {
        Host::LinkedFunc linked;
        {
            std::lock_guard<std::mutex> lock(host_->mu_);
            linked = host_->linked_;
        }
        if (linked)
            linked(*this);
        const size_t hsize = mini_ ? 6 : 18;
        Bytes head(hsize);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !hold_ || shut_; });
            }
            if (!read_exact(head.data(), hsize))
                break;
            Message m;
            uint32_t size;
            if (mini_) {
                m.type = get_u16(head, 0);
                size = get_u32(head, 2);
            } else {
                m.serial = get_u64(head, 0);
                m.type = get_u16(head, 8);
                size = get_u32(head, 10);
                m.sub_list = get_u32(head, 14);
            }
            if (size > host_->options_.max_body)
                break;
            m.body.resize(size);
            if (size && !read_exact(m.body.data(), size))
                break;
            Host::MessageFunc on_message;
            {
                std::lock_guard<std::mutex> lock(host_->mu_);
                on_message = host_->message_;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                handed_++;
            }
            if (on_message)
                on_message(*this, m);
            {
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back(std::move(m));
            }
            cv_.notify_all();
        }
    } else {
        /* Let the client see the reply before the hang-up, then drain. */
        if (tls_)
            tls_->close_notify();
        ::shutdown(fd_, SHUT_WR);
        uint8_t sink[256];
        struct pollfd p = {fd_, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0 && ::recv(fd_, sink, sizeof sink, 0) > 0) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
    host_->notify_changed();
}

bool Channel::ticket_valid() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ticket_valid_;
}

std::string Channel::ticket_password() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ticket_;
}

bool Channel::got_auth_mechanism() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return got_mechanism_;
}

uint32_t Channel::auth_mechanism() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return mechanism_;
}

bool Channel::linked() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return linked_;
}

bool Channel::send_with_size(uint16_t type, uint32_t size_field, const Bytes &body)
{
    BodyWriter w;
    if (mini_) {
        w.u16(type).u32(size_field);
    } else {
        w.u64(out_serial_++).u16(type).u32(size_field).u32(0);
    }
    w.bytes(body);
    return send_raw(w.data());
}

bool Channel::send(uint16_t type, const Bytes &body, uint32_t sub_list)
{
    if (mini_ || sub_list == 0)
        return send_with_size(type, static_cast<uint32_t>(body.size()), body);
    BodyWriter w;
    w.u64(out_serial_++).u16(type).u32(static_cast<uint32_t>(body.size())).u32(sub_list).bytes(body);
    return send_raw(w.data());
}

bool Channel::send_raw(const Bytes &bytes)
{
    return write_all(bytes.data(), bytes.size());
}

std::vector<Message> Channel::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<Message> Channel::received_from(size_t first) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<Message>(received_.begin() + static_cast<std::ptrdiff_t>(std::min(first, received_.size())),
                                received_.end());
}

size_t Channel::received_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
}

bool Channel::wait_received(size_t count, Millis timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, tavro::test::failure_bound(timeout), [&] { return received_.size() >= count; });
}

bool Channel::wait_stored(Millis timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, tavro::test::failure_bound(timeout), [&] { return received_.size() >= handed_; });
}

bool Channel::wait_for_type(uint16_t type, Millis timeout, Message *out) const
{
    std::unique_lock<std::mutex> lock(mu_);
    const Message *found = nullptr;
    bool ok = cv_.wait_for(lock, tavro::test::failure_bound(timeout), [&] {
        for (const auto &m : received_)
            if (m.type == type) {
                found = &m;
                return true;
            }
        return false;
    });
    if (ok && out)
        *out = *found;
    return ok;
}

bool Channel::wait_closed(Millis timeout) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, tavro::test::failure_bound(timeout), [&] { return closed_; });
}

bool Channel::closed() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}

void Channel::hold_reading(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = hold;
    }
    cv_.notify_all();
}

void Channel::close()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        shut_ = true;
    }
    cv_.notify_all();
    if (tls_)
        tls_->close_notify();
    ::shutdown(fd_, SHUT_RDWR);
}

/* ---- Host ------------------------------------------------------------- */

Host::Host(HostOptions options) : options_(options)
{
    /* A client that closes while the host writes (a refused TLS handshake,
     * a hang-up mid-message) is an error return to the host, as it is in a
     * node process and in the host program: the test process must not die
     * of SIGPIPE for it. */
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls)
        tls_ = std::make_unique<TlsServer>(*options_.tls);
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
    if (!pkey)
        throw std::runtime_error("RSA key generation failed");
    pkey_ = pkey;
    int len = i2d_PUBKEY(pkey, nullptr);
    if (len <= 0)
        throw std::runtime_error("public key encoding failed");
    public_key_.resize(static_cast<size_t>(len));
    uint8_t *p = public_key_.data();
    i2d_PUBKEY(pkey, &p);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        ::listen(listen_fd_, 64) < 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t alen = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &alen);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe failed");
    accept_thread_ = std::thread([this] { accept_loop(); });
}

Host::~Host()
{
    stop();
    EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_));
}

void Host::stop()
{
    std::vector<std::shared_ptr<Channel>> chans;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_)
            return;
        stopping_ = true;
        chans = channels_;
    }
    char c = 0;
    if (::write(wake_pipe_[1], &c, 1) < 0) {
    }
    if (accept_thread_.joinable())
        accept_thread_.join();
    for (auto &ch : chans)
        ch->close();
    for (auto &ch : chans)
        if (ch->thread_.joinable())
            ch->thread_.join();
    /* A channel's TLS state lives as long as the channel: a test thread
     * may still hold the channel and write after the stop. */
    for (auto &ch : chans)
        ::close(ch->fd_);
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void Host::accept_loop()
{
    for (;;) {
        struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || fds[1].revents)
            return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::shared_ptr<Channel> ch(new Channel(this, fd));
        /* The channel's thread runs TLS on the socket itself. */
        if (tls_)
            ch->tls_ = std::make_unique<TlsStream>(*tls_, fd);
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
        channels_.push_back(ch);
        ch->thread_ = std::thread([c = ch.get()] { c->serve(); });
    }
}

void Host::set_reply(ReplyFunc f)
{
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(f);
}

void Host::on_linked(LinkedFunc f)
{
    std::lock_guard<std::mutex> lock(mu_);
    linked_ = std::move(f);
}

void Host::on_message(MessageFunc f)
{
    std::lock_guard<std::mutex> lock(mu_);
    message_ = std::move(f);
}

LinkReply Host::reply_for(const LinkRequest &req)
{
    ReplyFunc f;
    {
        std::lock_guard<std::mutex> lock(mu_);
        f = reply_;
    }
    return f ? f(req) : LinkReply{};
}

void Host::notify_changed()
{
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
}

std::vector<std::shared_ptr<Channel>> Host::channels() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return channels_;
}

std::shared_ptr<Channel> Host::wait_channel(uint8_t type, uint8_t id, Millis timeout) const
{
    std::shared_ptr<Channel> found;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, tavro::test::failure_bound(timeout), [&] {
        for (const auto &ch : channels_)
            if (!ch->link_.raw.empty() && ch->link_.channel_type == type && ch->link_.channel_id == id) {
                found = ch;
                return true;
            }
        return false;
    });
    return found;
}

std::shared_ptr<Channel> Host::wait_linked(uint8_t type, uint8_t id, Millis timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(timeout);
    auto ch = wait_channel(type, id, timeout);
    if (!ch)
        return nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return ch->linked() || ch->closed(); });
    return ch->linked() ? ch : nullptr;
}

bool Host::decrypt_ticket(const Bytes &ticket, Bytes *plain) const
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(pkey_), nullptr);
    if (!ctx)
        return false;
    bool ok = false;
    size_t outlen = 0;
    if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &outlen, ticket.data(), ticket.size()) > 0) {
        plain->resize(outlen);
        if (EVP_PKEY_decrypt(ctx, plain->data(), &outlen, ticket.data(), ticket.size()) > 0) {
            plain->resize(outlen);
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

} // namespace tavro::testhost
