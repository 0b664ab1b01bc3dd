/* Connection to the local net-proxy daemon. */
#include "tavro-net-proxy-daemon.h"

#include <string.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <glib.h>

#include "tavro-proxy.h"
#include "tavro-session.h"
#include "tavro-settings.h"

namespace tavro_cxx_utility {

namespace {

// Keeps a connection to a daemon on the client machine and relays messages between it and the
// guest agent, translating the daemon's kinds to agent types and back. Enabling creates the
// object, stores it in the session data and starts connecting on the session loop. A failed
// attempt, a refused peer or a closed connection all empty connection_ and schedule a retry. The
// last configuration is remembered and sent again after each connect, while agent messages
// arriving without a connection are dropped.
constexpr const char *kDaemonKey = "net-proxy-daemon-object";

using DaemonPtr = std::shared_ptr<TavroNetProxyDaemonConnection>;

void free_holder(gpointer data)
{
    // Drops the session's reference; the object itself goes once no caller holds another.
    delete static_cast<DaemonPtr *>(data);
}

DaemonPtr daemon_of(TavroContext *context)
{
    return proxy_from_session<TavroNetProxyDaemonConnection>(context, kDaemonKey);
}

/* Agent type of a daemon kind and back; 0 for none. */
int agent_type_of(uint16_t kind)
{
    // DNS is the one kind whose agent type depends on the direction: the daemon's messages leave
    // as 57, and the agent's come in as 58 in kind_of. The other three use the same number both
    // ways.
    switch (kind) {
    case DAEMON_KIND_DNS:
        return 57;
    case DAEMON_KIND_REVERSE_CONTROL:
        return 54;
    case DAEMON_KIND_REVERSE_DATA:
        return 55;
    case DAEMON_KIND_REVERSE_DISCONNECT:
        return 56;
    default:
        return 0;
    }
}

uint16_t kind_of(int type)
{
    switch (type) {
    case 58:
        return DAEMON_KIND_DNS;
    case 54:
        return DAEMON_KIND_REVERSE_CONTROL;
    case 55:
        return DAEMON_KIND_REVERSE_DATA;
    case 56:
        return DAEMON_KIND_REVERSE_DISCONNECT;
    default:
        return 0;
    }
}

void copy_string_array(const cJSON *argument, cJSON *config, const char *key)
{
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(argument, key);
    // A missing or non-array value leaves the key out of the configuration, whereas an empty array
    // is copied as an empty array.
    if (!cJSON_IsArray(items))
        return;
    cJSON *out = cJSON_AddArrayToObject(config, key);
    const cJSON *item;
    cJSON_ArrayForEach(item, items)
    {
        // Other element types are skipped: ["a", 5, "b"] becomes ["a", "b"].
        if (cJSON_IsString(item) && item->valuestring != nullptr)
            cJSON_AddItemToArray(out, cJSON_CreateString(item->valuestring));
    }
}

} // namespace

std::string net_proxy_daemon_path()
{
    const char *configured = tavro_setting_get_stored(kNetProxyDaemonPathSetting);
    std::string path;
    // An empty setting counts as not set and falls back to the file in the temporary directory.
    if (configured != nullptr && configured[0] != '\0') {
        path = configured;
    } else {
        char *built = g_build_filename(g_get_tmp_dir(), ".tavro_net_proxy_daemon", NULL);
        path = built;
        g_free(built);
    }
    // The suffix goes on a configured path as well as on the default one.
    if (tavro_setting_get("vapp-mode") != nullptr)
        path += "-vapp";
    return path;
}

std::string net_proxy_daemon_config_text(const cJSON *argument)
{
    // The empty string means "nothing to send" to apply_config and on_connected.
    if (!cJSON_IsObject(argument))
        return std::string();
    cJSON *config = cJSON_CreateObject();
    cJSON_AddTrueToObject(config, "dns_proxy_enabled");
    copy_string_array(argument, config, "include_ip");
    copy_string_array(argument, config, "exclude_ip");
    char *text = cJSON_PrintUnformatted(config);
    // Printing returns null when it fails; the text is copied here because the original is freed
    // next.
    std::string out = text ? text : "";
    cJSON_free(text);
    cJSON_Delete(config);
    return out;
}

TavroNetProxyDaemonConnection::~TavroNetProxyDaemonConnection()
{
    Timer::cancel(retry_);
}

void TavroNetProxyDaemonConnection::start()
{
    // An attempt under way also fills connection_, so a second start does not open another one.
    if (!connection_)
        start_connect();
}

void TavroNetProxyDaemonConnection::start_connect()
{
    connection_ = std::make_shared<TavroPipeMessageConnection>(context_);
    connection_->prefix = "[net_proxy_daemon]";
    std::weak_ptr<TavroNetProxyDaemonConnection> weak = weak_from_this();
    // Identifies this attempt in its own callback. It is weak so that the callback cannot keep the
    // connection alive.
    std::weak_ptr<TavroPipeMessageConnection> attempt = connection_;
    connection_->start_connect(net_proxy_daemon_path(), [weak, attempt](bool ok) {
        DaemonPtr self = weak.lock();
        // A result counts only while its attempt is still the current connection; a late one from
        // a replaced attempt is ignored.
        if (self && self->connection_ && self->connection_ == attempt.lock())
            self->on_connected(ok);
    });
}

void TavroNetProxyDaemonConnection::on_connected(bool ok)
{
    uid_t peer = 0;
    // peer starts as 0, which is also root's id, so a failed read has to clear ok rather than
    // reach the comparison.
    if (ok && !connection_->peer_uid(&peer)) {
        g_warning("[net_proxy_daemon]cannot read the daemon's credentials");
        // Only a daemon run by this process's effective user or by root is accepted: for user
        // 1000, peers 1000 and 0 pass and 1001 is refused.
        ok = false;
    } else if (ok && peer != geteuid() && peer != 0) {
        g_warning("[net_proxy_daemon]refused a daemon of user %u", static_cast<unsigned>(peer));
        ok = false;
    }
    if (!ok) {
        // Must be emptied, as the retry connects only when connection_ is null.
        connection_.reset();
        schedule_retry_connect();
        return;
    }
    connected_ = true;
    g_info("[net_proxy_daemon]daemon connected");
    // Sent before reading starts, so the configuration goes ahead of anything relayed; it covers
    // both a setting made while disconnected and a reconnect.
    if (!config_.empty())
        send_message(DAEMON_KIND_CONFIG, reinterpret_cast<const uint8_t *>(config_.data()), config_.size());
    std::weak_ptr<TavroNetProxyDaemonConnection> weak = weak_from_this();
    connection_->start_read_data(
        [weak](const PacketBufferPtr &message) {
            if (DaemonPtr self = weak.lock())
                self->on_daemon_message(message);
        },
        [weak] {
            if (DaemonPtr self = weak.lock())
                self->on_closed();
        });
}

void TavroNetProxyDaemonConnection::on_daemon_message(const PacketBufferPtr &message)
{
    if (message->length < kDaemonHeader)
        return;
    // The kind is the header's first two bytes, low byte first: 0x02 0x01 is 0x0102. An unknown
    // kind maps to 0 and is dropped.
    uint16_t kind = static_cast<uint16_t>(message->data[0] | (message->data[1] << 8));
    int type = agent_type_of(kind);
    if (type == 0)
        return;
    send_to_vm(context_, message->data + kDaemonHeader, static_cast<int>(message->length - kDaemonHeader), type);
}

void TavroNetProxyDaemonConnection::on_closed()
{
    // Cleared first, so agent messages are dropped until on_connected sets it again.
    connected_ = false;
    if (connection_) {
        connection_->stop_read_data();
        connection_.reset();
    }
    schedule_retry_connect();
}

void TavroNetProxyDaemonConnection::schedule_retry_connect()
{
    // Leaves at most one retry pending.
    Timer::cancel(retry_);
    std::weak_ptr<TavroNetProxyDaemonConnection> weak = weak_from_this();
    auto delay = static_cast<uint64_t>(static_cast<double>(kDaemonRetryMs) * tavro_session_time_scale());
    retry_ = Timer::create(
        context_,
        [weak] {
            DaemonPtr self = weak.lock();
            // Another connection may have been started while the timer waited.
            if (self && !self->connection_)
                self->start_connect();
            return false;
        },
        delay > 0 ? delay : 1, 0);
}

void TavroNetProxyDaemonConnection::apply_config(const std::string &config)
{
    // Stored even without a connection, for on_connected to send. An empty text replaces the old
    // one but sends nothing.
    config_ = config;
    if (connected_ && !config_.empty())
        send_message(DAEMON_KIND_CONFIG, reinterpret_cast<const uint8_t *>(config_.data()), config_.size());
}

void TavroNetProxyDaemonConnection::handle_vdagent_message(int type, const uint8_t *data, size_t length)
{
    uint16_t kind = kind_of(type);
    // Messages are not queued for a later connection.
    if (kind == 0 || !connected_)
        return;
    send_message(kind, data, length);
}

void TavroNetProxyDaemonConnection::send_message(uint16_t kind, const uint8_t *payload, size_t length)
{
    // Subtracting from the limit, rather than adding to length, keeps a huge length from wrapping
    // around and passing the test.
    if (!connection_ || length > kPipeMessageMax - kDaemonHeader)
        return;
    auto buffer = std::make_shared<PacketBuffer>(static_cast<uint32_t>(length + kDaemonHeader));
    // Clears the header bytes that the kind does not fill.
    memset(buffer->data, 0, kDaemonHeader);
    buffer->data[0] = static_cast<uint8_t>(kind & 0xFF);
    buffer->data[1] = static_cast<uint8_t>(kind >> 8);
    if (length > 0)
        memcpy(buffer->data + kDaemonHeader, payload, length);
    connection_->write_data(buffer, nullptr);
}

} // namespace tavro_cxx_utility

/* ---- entry points ------------------------------------------------------- */

using tavro_cxx_utility::TavroNetProxyDaemonConnection;

void tavro_net_proxy_daemon_enable(TavroContext *context, const cJSON *config)
{
    using namespace tavro_cxx_utility;
    if (attach_refused(context, "net-proxy daemon"))
        return;
    // Enabling again reuses the existing object and only passes on the new configuration.
    DaemonPtr daemon = daemon_of(context);
    if (!daemon) {
        daemon = std::make_shared<TavroNetProxyDaemonConnection>(context);
        auto *holder = new DaemonPtr(daemon);
        if (!set_session_data(context, kDaemonKey, holder, free_holder)) {
            delete holder;
            return;
        }
        // If the session began to end meanwhile, the object is already detached and must not start
        // connecting.
        if (undo_attach_if_ending(context, tavro_net_proxy_daemon_detach))
            return;
        // Capturing the local by reference relies on invoke_in_loop waiting for the job, here and
        // in the calls below.
        invoke_in_loop(context, [&daemon] { daemon->start(); });
    }
    // Anything but an object leaves the earlier configuration in force. The order of connect and
    // configuration does not matter: apply_config sends when connected, on_connected sends what
    // was stored.
    if (cJSON_IsObject(config)) {
        std::string text = net_proxy_daemon_config_text(config);
        invoke_in_loop(context, [&daemon, &text] { daemon->apply_config(text); });
    }
}

void tavro_net_proxy_daemon_detach(TavroContext *context)
{
    // Replacing the value with null runs free_holder on the old one.
    tavro_cxx_utility::set_session_data(context, tavro_cxx_utility::kDaemonKey, nullptr, nullptr);
}

void tavro_net_proxy_daemon_handle_agent_message(int type, const void *data, size_t length, TavroContext *context)
{
    using namespace tavro_cxx_utility;
    DaemonPtr daemon = daemon_of(context);
    if (!daemon || data == nullptr || length < 1)
        return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    invoke_in_loop(context, [&daemon, type, bytes, length] { daemon->handle_vdagent_message(type, bytes, length); });
}
