/* ADB proxy: local connections of an Android debugging tool relayed to the
 * guest agent. */
#include "tavro-adb-proxy.h"

#include <string.h>

#include <glib-object.h>

#include "tavro-context.h"
#include "tavro-data-channel.h"
#include "tavro-guest.h"
#include "tavro-proxy.h"
#include "tavro-session.h"

namespace tavro_cxx_utility {

namespace {

// Both keys name data kept on the session, not on the context. The first holds a plain 0 or 1, the
// second a heap-allocated shared_ptr to the running server, so clearing the second is how the
// server is shut down.
constexpr const char *kEnabledKey = "adb-proxy-server-enabled";
constexpr const char *kServerKey = "adb-proxy-server-object";

using ServerPtr = std::shared_ptr<ADBPorxyServer>;

// Destroy callback for the session's server entry. The session owns the holder, one strong
// reference to the server, and deleting it drops that reference.
void detach_holder(gpointer data)
{
    auto *holder = static_cast<ServerPtr *>(data);
    g_info("[adbd]detached context %p", static_cast<void *>((*holder)->context()));
    /* A callback on the loop may hold the server a moment longer; the
     * listener and the clients go now all the same. */
    (*holder)->stop();
    delete holder;
}

// The 16-bit id travels in a 4-byte little-endian field, the same width that heads each data
// message: id 0x1234 goes out as 34 12 00 00.
void send_id_message(TavroContext *context, uint16_t id, int type)
{
    uint8_t message[4];
    put_le32(message, id);
    send_to_vm(context, message, sizeof(message), type);
}

ServerPtr server_of(TavroContext *context)
{
    return proxy_from_session<ADBPorxyServer>(context, kServerKey);
}

} // namespace

uint16_t adb_first_port(uint32_t desktop_id)
{
    // The remainder is 0 to 55534, so the port lies between 10000 and 65534 and one desktop gets
    // the same first choice each time. Desktop id 70000 gives 14465 + 10000 = 24465.
    return static_cast<uint16_t>(desktop_id % 55535u + 10000u);
}

ADBPorxyServer::ADBPorxyServer(TavroContext *context)
    : context_(context), server_(std::make_shared<TavroTCPListenServer>(context)),
      next_id_(static_cast<uint16_t>(g_random_int() & 0xFFFF))
{
    server_->prefix = "[adbd]";
}

ADBPorxyServer::~ADBPorxyServer()
{
    stop();
    connections_.clear();
    server_.reset();
}

// Runs on the context's loop, where the connection map is used. The flag drops first, so that
// callbacks arriving later see it and leave the map alone. Repeating the call does no harm, but
// nothing creates server_ again: a stopped object cannot be restarted, and attaching builds a new
// one.
void ADBPorxyServer::stop()
{
    invoke_in_loop(context_, [this] {
        listening_.store(false);
        connections_.clear();
        server_.reset();
    });
}

bool ADBPorxyServer::start()
{
    if (listening_.load())
        return true;
    uint16_t port = port_.load();
    // Zero means no port has been tried yet. Without a session the desktop id stays 0 and the
    // first choice is 10000.
    if (port == 0) {
        guint desktop_id = 0;
        if (TavroSession *session = tavro_context_ref_session(context_)) {
            g_object_get(session, "desktop-id", &desktop_id, NULL);
            g_object_unref(session);
        }
        port = adb_first_port(desktop_id);
    }
    // The callbacks hold only a weak reference, because a strong one stored inside server_ would
    // keep this object alive through its own member. It also means the object must already be
    // owned by a shared_ptr when this runs.
    std::weak_ptr<ADBPorxyServer> weak = weak_from_this();
    // The first try uses the remembered or derived port; the other 19 pick a random one from 10000
    // to 65534, since the upper bound is exclusive.
    for (int attempt = 0; attempt < 20; attempt++) {
        if (attempt > 0)
            port = static_cast<uint16_t>(g_random_int_range(10000, 65535));
        bool ok = server_->start("127.0.0.1", port, [weak](const std::shared_ptr<TavroBaseStreamConnection> &c) {
            if (ServerPtr self = weak.lock())
                self->on_new_connection(c);
        });
        if (ok) {
            // The port is stored before the flag, so a reader that sees listening_ set also finds
            // the port.
            port_.store(port);
            listening_.store(true);
            g_info("[adbd]started proxy server at port %hu", port);
            break;
        }
    }
    if (!listening_.load())
        port_.store(port);
    return listening_.load();
}

void ADBPorxyServer::on_new_connection(const std::shared_ptr<TavroBaseStreamConnection> &connection)
{
    uint16_t id = 0;
    // The id must not belong to a live connection, as it is the only thing that tells streams
    // apart on the shared channel. When none is free, the connection is neither recorded nor
    // announced to the guest.
    if (!take_free_number(next_id_, [this](uint16_t n) { return connections_.count(n) != 0; }, &id)) {
        g_warning("[adbd]too many connections");
        return;
    }
    char prefix[64];
    g_snprintf(prefix, sizeof(prefix), "[adbd][connection=%hu]", id);
    connection->prefix = prefix;
    g_info("[adbd][connection=%hu]accepted new connection", id);
    ADBClientConnection client{id, connection};
    // The order matters: the entry must exist before a reply can look it up, and the guest must
    // hear of the id before any data carrying it, so reading starts last.
    connections_[id] = client;
    send_id_message(context_, id, AGENT_ADB_CONNECTION_NEW);
    start_connection_read_data(client);
}

void ADBPorxyServer::start_connection_read_data(const ADBClientConnection &client)
{
    std::weak_ptr<ADBPorxyServer> weak = weak_from_this();
    uint16_t id = client.id;
    client.connection->start_read_data(
        [weak, id](const PacketBufferPtr &buffer) {
            ServerPtr self = weak.lock();
            if (!self || !self->listening_.load())
                return;
            // Each pass puts the id in the 4 bytes before the payload and sends one message. Later
            // passes write it over bytes already sent, so the payload is not moved. With 10 bytes
            // more than kAdbPayloadLimit, the first pass sends a full message and leaves 10 bytes;
            // the second sends 14.
            while (buffer->length > 0) {
                if (!buffer->rewind(4))
                    return;
                put_le32(buffer->data, id);
                uint32_t n = std::min<uint32_t>(buffer->length, kAdbPayloadLimit + 4);
                send_to_vm(self->context_, buffer->data, static_cast<int>(n), AGENT_ADB_DATA);
                buffer->consume(n);
            }
        },
        [weak, id] {
            ServerPtr self = weak.lock();
            if (!self)
                return;
            std::shared_ptr<TavroBaseStreamConnection> keep;
            if (self->listening_.load()) {
                auto it = self->connections_.find(id);
                if (it != self->connections_.end()) {
                    keep = it->second.connection; /* freed after this callback */
                    self->connections_.erase(it);
                }
            }
            g_info("[adbd][connection=%hu]disconnected", id);
            send_id_message(self->context_, id, AGENT_ADB_CONNECTION_CLOSED);
        });
}

void ADBPorxyServer::handle_vdagent_adb_data(const uint8_t *data, size_t length)
{
    // The first 4 bytes are the id, so a message of 4 bytes or fewer has no payload to deliver.
    // The upper bound keeps the cast to a 32-bit length from truncating.
    if (data == nullptr || length <= 4 || length > UINT32_MAX || !listening_.load())
        return;
    // The bytes are copied because the work is posted to the loop and may run after the caller's
    // buffer is gone.
    auto message = std::make_shared<PacketBuffer>(static_cast<uint32_t>(length));
    memcpy(message->data, data, length);
    std::weak_ptr<ADBPorxyServer> weak = weak_from_this();
    post_in_loop(context_, [weak, message] {
        if (ServerPtr self = weak.lock())
            self->on_agent_data(message);
    });
}

void ADBPorxyServer::on_agent_data(const PacketBufferPtr &message)
{
    if (!listening_.load())
        return;
    uint32_t id = get_le32(message->data);
    auto it = connections_.find(static_cast<uint16_t>(id & 0xFFFF));
    if (it == connections_.end()) {
        g_warning("[adbd]cannot find connection by ID %u", id);
        return;
    }
    message->consume(4);
    const size_t waiting = it->second.connection->write_queue_size();
    // A client that stops reading would let the queue grow without limit. It is disconnected
    // instead of having data skipped, since a gap would corrupt its byte stream. Reaching the
    // limit exactly is still allowed.
    if (waiting + message->length > kAdbQueuedMax) {
        g_warning("[adbd][connection=%hu]the local client takes no more: %zu bytes wait for it, disconnecting",
                  it->first, waiting);
        // The id is passed by value; the call erases the entry, so the iterator must not be used
        // afterwards.
        drop_client(it->first);
        return;
    }
    it->second.connection->write_data(message, nullptr);
}

void ADBPorxyServer::drop_client(uint16_t id)
{
    auto it = connections_.find(id);
    // An id already removed is ignored, so the guest gets no second closing message from here.
    if (it == connections_.end())
        return;
    connections_.erase(it); /* closes the local socket */
    g_info("[adbd][connection=%hu]disconnected", id);
    send_id_message(context_, id, AGENT_ADB_CONNECTION_CLOSED);
}

bool adb_proxy_server_attach(TavroContext *context)
{
    if (attach_refused(context, "adb proxy"))
        return false;
    // Attaching twice is harmless: the existing server is kept and reported as success.
    if (server_of(context))
        return true;
    auto server = std::make_shared<ADBPorxyServer>(context);
    if (!server->start())
        return false;
    auto *holder = new ServerPtr(server);
    // Ownership of the holder passes to the session only on success, hence the delete on failure.
    if (!set_session_data(context, kServerKey, holder, detach_holder)) {
        delete holder;
        return false;
    }
    g_info("[adbd]attached context %p", static_cast<void *>(context));
    // If the context began ending meanwhile, the entry is cleared again and the attach reports
    // false.
    return !undo_attach_if_ending(
        context, [](TavroContext *c) { set_session_data(c, kServerKey, nullptr, nullptr); });
}

} // namespace tavro_cxx_utility

/* ---- entry points ------------------------------------------------------- */

using tavro_cxx_utility::ADBPorxyServer;

void tavro_adb_proxy_server_set_enabled(TavroContext *context, int enabled)
{
    using namespace tavro_cxx_utility;
    g_info("[adbd]set enabled: %u", enabled ? 1u : 0u);
    if (!set_session_data(context, kEnabledKey, GINT_TO_POINTER(enabled ? 1 : 0), nullptr))
        return;
    // Disabling clears the server entry at once. Enabling starts a server only when the data
    // channel's port is already open; otherwise just the flag is recorded.
    if (!enabled) {
        set_session_data(context, kServerKey, nullptr, nullptr);
        return;
    }
    g_autoptr(TavroDataChannel) channel = get_data_channel_wrap(context);
    gboolean opened = FALSE;
    if (channel != nullptr)
        g_object_get(channel, "port-opened", &opened, NULL);
    if (opened)
        adb_proxy_server_attach(context);
}

void tavro_adb_proxy_server_reset_enabled(TavroContext *context)
{
    // Only the flag is cleared; a running server stays attached, unlike when disabling.
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kEnabledKey, nullptr, nullptr);
}

int tavro_adb_proxy_server_is_enabled(TavroContext *context)
{
    TavroSession *session = context ? tavro_context_ref_session(context) : nullptr;
    if (session == nullptr)
        return 0;
    // A flag that was never set reads as a null pointer, and so as 0, the same as disabled.
    int enabled = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(session), tavro_cxx_utility::kEnabledKey)) != 0;
    g_object_unref(session);
    return enabled;
}

int tavro_adb_proxy_server_get_addr(TavroContext *context, char *buffer, size_t size)
{
    auto server = tavro_cxx_utility::server_of(context);
    if (!server || !server->listening() || server->port() == 0 || buffer == nullptr || size == 0)
        return 0;
    g_snprintf(buffer, size, "%s:%hu", "127.0.0.1", server->port());
    return 1;
}

void tavro_adb_proxy_server_handle_agent_data(TavroContext *context, const void *data, size_t length)
{
    // The local shared_ptr keeps the server alive during the call even if it is detached
    // meanwhile. Data arriving with no server attached is dropped.
    if (auto server = tavro_cxx_utility::server_of(context))
        server->handle_vdagent_adb_data(static_cast<const uint8_t *>(data), length);
}
