/* Loopback remote-desktop host for tests and the demo.
 *
 * Listens on 127.0.0.1, runs the host side of the link handshake for every
 * connection (an RSA-1024 key made at start, the ticket decrypted with OAEP),
 * then exchanges framed messages with the 6-byte mini header or the 18-byte
 * full header. Tests script what the host sends on each channel and read
 * back every message it received there. Each accepted connection is served
 * by its own thread; every call below is thread-safe. */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavro-test-host-tls.h"

namespace tavro::testhost {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

constexpr uint32_t kLinkMagic = 0x51444552; /* "REDQ" */
constexpr uint32_t kCommonCapAuthSelection = 0;
constexpr uint32_t kCommonCapAuthTicket = 1;
constexpr uint32_t kCommonCapMiniHeader = 3;

/* What the client sent in its link header and link message. */
struct LinkRequest {
    Bytes raw; /* header and message exactly as received */
    uint32_t magic = 0, major = 0, minor = 0, size = 0;
    uint32_t connection_id = 0;
    uint8_t channel_type = 0;
    uint8_t channel_id = 0;
    uint32_t caps_offset = 0;
    std::vector<uint32_t> common_caps;
    std::vector<uint32_t> channel_caps;
};

/* How the host answers one link. Defaults: a well-formed reply with common
 * capabilities 0xB (auth selection, ticket, mini header) and result 0. */
struct LinkReply {
    uint32_t magic = kLinkMagic;
    uint32_t major = 2;
    uint32_t minor = 2;
    uint32_t error = 0;
    std::vector<uint32_t> common_caps{0xB};
    std::vector<uint32_t> channel_caps;
    uint32_t result = 0;
    /* Fault injection. */
    bool close_after_link_request = false; /* hang up instead of replying */
    bool close_mid_reply = false;          /* send half of the link reply, then hang up */
    bool close_after_reply = false;        /* hang up after the link reply, before the ticket */
    bool close_before_result = false;      /* hang up after reading the ticket */
    Bytes garbage_after_result;            /* raw bytes sent right after the result */
};

/* One framed message as seen on the wire (header fields and body). */
struct Message {
    uint16_t type = 0;
    uint64_t serial = 0;        /* full header only */
    uint32_t sub_list = 0;      /* full header only */
    Bytes body;
};

class Host;

/* The host side of one accepted channel connection. */
class Channel {
public:
    const LinkRequest &link() const { return link_; }
    uint8_t type() const { return link_.channel_type; }
    uint8_t id() const { return link_.channel_id; }
    bool mini_header() const { return mini_; }

    /* Ticket as decrypted by the host: the bytes before the terminating zero. */
    bool ticket_valid() const;
    std::string ticket_password() const;
    bool got_auth_mechanism() const;
    uint32_t auth_mechanism() const;
    /* True once the link result has been sent (message exchange running). */
    bool linked() const;

    /* Sends one message with this channel's header layout (serials count up
     * from 1 in the full layout). sub_list is written into the full header. */
    bool send(uint16_t type, const Bytes &body, uint32_t sub_list = 0);
    /* Sends a header announcing size_field bytes followed by body as is. */
    bool send_with_size(uint16_t type, uint32_t size_field, const Bytes &body);
    bool send_raw(const Bytes &bytes);

    /* Messages received so far (copy) and waiting for them. */
    std::vector<Message> received() const;
    /* The same from the first-th message on (a reader that keeps its place). */
    std::vector<Message> received_from(size_t first) const;
    size_t received_count() const;
    bool wait_received(size_t count, Millis timeout) const;
    /* The message handler runs before a message joins the received list:
     * waits until every message handed to it has joined (for a snapshot
     * of what a peer already saw reported). */
    bool wait_stored(Millis timeout) const;
    /* Waits until a message of the type has arrived; returns it. */
    bool wait_for_type(uint16_t type, Millis timeout, Message *out = nullptr) const;
    /* Waits for the peer to close the connection. */
    bool wait_closed(Millis timeout) const;
    bool closed() const;
    void close();
    /* Stops (true) or starts again (false) reading what the client sends,
     * as a host that does not read: the client's data waits in the network
     * and then in the client. */
    void hold_reading(bool hold);
    /* The TLS side of the connection; null on a plain host. */
    TlsStream *tls() const { return tls_.get(); }

private:
    friend class Host;
    Channel(Host *host, int fd);
    void serve();
    bool handshake();
    bool read_exact(uint8_t *dst, size_t n);
    bool write_all(const uint8_t *src, size_t n);

    Host *host_;
    int fd_;
    LinkRequest link_;
    bool mini_ = true;
    uint64_t out_serial_ = 1;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::mutex write_mu_;
    std::vector<Message> received_;
    size_t handed_ = 0; /* messages given to the handler; mu_ */
    bool closed_ = false;
    bool hold_ = false;     /* mu_ */
    bool shut_ = false;     /* mu_: close() was called */
    bool linked_ = false;
    bool ticket_valid_ = false;
    std::string ticket_;
    bool got_mechanism_ = false;
    uint32_t mechanism_ = 0;
    std::thread thread_;
    std::unique_ptr<TlsStream> tls_;
};

struct HostOptions {
    uint16_t port = 0; /* 0: any free port */
    /* Upper bound of a message body the host accepts before it hangs up. */
    uint32_t max_body = 64u << 20;
    /* Hang up every connection as soon as it is accepted, before reading
     * the link. */
    bool close_on_accept = false;
    /* Serve TLS on the port (the channels then see plain text). */
    std::optional<TlsOptions> tls;
};

class Host {
public:
    using ReplyFunc = std::function<LinkReply(const LinkRequest &)>;
    using LinkedFunc = std::function<void(Channel &)>;
    using MessageFunc = std::function<void(Channel &, const Message &)>;

    explicit Host(HostOptions options = {});
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    uint16_t port() const { return port_; }
    /* DER SubjectPublicKeyInfo of the host key (162 bytes for RSA-1024). */
    const Bytes &public_key() const { return public_key_; }

    /* Decides the reply per link (default: LinkReply{}). */
    void set_reply(ReplyFunc f);
    /* Called on the channel's thread right after a successful link. */
    void on_linked(LinkedFunc f);
    /* Called on the channel's thread for each message received. */
    void on_message(MessageFunc f);

    /* Channels accepted so far (linked or not). */
    std::vector<std::shared_ptr<Channel>> channels() const;
    /* Waits for a channel of the given type and id whose link request has
     * been read; null on time-out. */
    std::shared_ptr<Channel> wait_channel(uint8_t type, uint8_t id, Millis timeout) const;
    /* Waits until that channel has been linked (result sent). */
    std::shared_ptr<Channel> wait_linked(uint8_t type, uint8_t id, Millis timeout) const;

    /* RSA-OAEP decryption with the host key; false when it fails. */
    bool decrypt_ticket(const Bytes &ticket, Bytes *plain) const;

    void stop();

private:
    friend class Channel;
    void accept_loop();
    LinkReply reply_for(const LinkRequest &req);
    void notify_changed();

    HostOptions options_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    void *pkey_ = nullptr; /* EVP_PKEY */
    Bytes public_key_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    ReplyFunc reply_;
    LinkedFunc linked_;
    MessageFunc message_;
    std::vector<std::shared_ptr<Channel>> channels_;
    std::unique_ptr<TlsServer> tls_;
    bool stopping_ = false;
    std::thread accept_thread_;
};

/* Little-endian body builder for scripted messages. */
class BodyWriter {
public:
    BodyWriter &u8(uint8_t v);
    BodyWriter &u16(uint16_t v);
    BodyWriter &u32(uint32_t v);
    BodyWriter &u64(uint64_t v);
    BodyWriter &bytes(const Bytes &b);
    BodyWriter &bytes(const void *data, size_t n);
    const Bytes &data() const { return data_; }
    Bytes take() { return std::move(data_); }

private:
    Bytes data_;
};

uint16_t get_u16(const Bytes &b, size_t off);
uint32_t get_u32(const Bytes &b, size_t off);
uint64_t get_u64(const Bytes &b, size_t off);

} // namespace tavro::testhost
