/*
 * Serves the JSON protocol to WebSocket clients on the loopback address, with libwebsockets driven
 * by the GLib main loop. The static callback finds the server object through the context's user
 * pointer and passes events on to it. A connection has to pass the owner check before it enters
 * trusted_, and only then do its messages reach the protocol handler. Replies wait in pending_,
 * one queue per connection, until the socket is writeable. Both containers are keyed by the
 * connection pointer, so entries must go when the connection does.
 */
#include "kestrad-server.h"

#include "kestrad-peer.h"
#include "kestrad-protocol.h"

#include <libwebsockets.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

int protocol_callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                      size_t len)
{
    return KestradServer::websocket_callback(wsi, reason, user, in, len);
}

// The library finds the end of the table by the entry with a null name.
const struct lws_protocols protocols[] = {
    {"websocket", protocol_callback, 128, 4096, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

} // namespace

KestradServer::KestradServer(WatchTable &table, std::string magic)
    : table_(table), magic_(std::move(magic)), owner_(geteuid())
{
}

KestradServer::~KestradServer()
{
    stop();
}

bool KestradServer::start(GMainLoop *loop, int port)
{
    struct lws_context_creation_info info;
    // Fields not set below must be zero, which the library reads as its defaults.
    memset(&info, 0, sizeof info);
    void *foreign_loops[1] = {loop};
    info.iface = "127.0.0.1";
    info.port = port;
    info.protocols = protocols;
    /* UTF-8 validation of text frames; the sockets are served by the GLib
     * main loop, so nothing here ever blocks the daemon's own timer. */
    info.options = LWS_SERVER_OPTION_VALIDATE_UTF8 | LWS_SERVER_OPTION_GLIB;
    info.foreign_loops = foreign_loops;
    // The callback gets back to this object through here, so the object must stay at its address
    // while the context lives.
    info.user = this;
    context_ = lws_create_context(&info);
    return context_ != nullptr;
}

void KestradServer::stop()
{
    // The test lets stop() run twice, as it does when the destructor follows an explicit call. The
    // context is destroyed before the containers are cleared, because closing its connections runs
    // callbacks that still use them.
    if (context_) {
        lws_context_destroy(context_);
        context_ = nullptr;
    }
    pending_.clear();
    trusted_.clear();
}

bool KestradServer::from_owner(int fd)
{
    uid_t uid = 0;
    // An unknown owner is refused just like a wrong one.
    if (!kestrad_peer_uid(fd, &uid)) {
        lwsl_warn("kestrad refused a connection: the owner of its socket is unknown\n");
        return false;
    }
    if (uid != owner_) {
        lwsl_warn("kestrad refused a connection of uid %u: it serves uid %u only\n", (unsigned)uid,
                  (unsigned)owner_);
        return false;
    }
    return true;
}

int KestradServer::websocket_callback(struct lws *wsi, int reason, void *user, void *in, size_t len)
{
    // Asks the library for the context instead of using context_, since callbacks already arrive
    // while lws_create_context() is running and context_ is not yet set.
    auto *server = static_cast<KestradServer *>(lws_context_user(lws_get_context(wsi)));
    switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
        /* Another local user's connection is dropped before the handshake;
         * ESTABLISHED checks again. */
        const auto *args = static_cast<const struct lws_filter_network_conn_args *>(user);
        if (server == nullptr || args == nullptr || !server->from_owner(args->accept_fd))
            return -1;
        break;
    }
    case LWS_CALLBACK_ESTABLISHED:
        lwsl_notice("LWS_CALLBACK_ESTABLISHED\n");
        /* Another local user gets nothing from the daemon: not a register,
         * not a heartbeat, not a reply. */
        if (server == nullptr || !server->from_owner(lws_get_socket_fd(wsi)))
            return -1;
        server->trusted_.insert(wsi);
        break;
    case LWS_CALLBACK_CLOSED:
        lwsl_notice("LWS_CALLBACK_CLOSED\n");
        if (server) {
            server->pending_.erase(wsi);
            server->trusted_.erase(wsi);
        }
        break;
    // Covers connections that end without a CLOSED event. After one, the erases find nothing and
    // do no harm. A stale entry could pass its trust to a later connection at the same address.
    case LWS_CALLBACK_WSI_DESTROY:
        if (server) {
            server->pending_.erase(wsi);
            server->trusted_.erase(wsi);
        }
        break;
    case LWS_CALLBACK_PROTOCOL_INIT:
        lwsl_notice("LWS_CALLBACK_PROTOCOL_INIT\n");
        break;
    case LWS_CALLBACK_RECEIVE:
        if (server)
            server->on_receive(wsi, static_cast<const char *>(in), len);
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (server)
            server->on_writeable(wsi);
        break;
    default:
        break;
    }
    return 0;
}

void KestradServer::on_receive(struct lws *wsi, const char *data, size_t len)
{
    if (trusted_.count(wsi) == 0)
        return;
    // The received bytes need not end in a NUL, so they are copied into a string that does.
    std::string text(data ? data : "", data ? len : 0);
    lwsl_notice("kestrad received msg from client: %s\n", text.c_str());
    std::string reply = kestrad_handle_message(table_, text.c_str(), magic_.c_str());
    if (!reply.empty()) {
        auto &queue = pending_[wsi];
        // A full queue drops the new reply and keeps the older ones in order, which bounds the
        // memory a client can tie up by not reading.
        if (queue.size() < max_pending_replies)
            queue.push_back(std::move(reply));
        else
            lwsl_warn("kestrad client does not read its replies, dropping one\n");
    }
    // Asked for even without a reply; on_writeable() then finds nothing and returns.
    lws_callback_on_writable(wsi);
}

void KestradServer::on_writeable(struct lws *wsi)
{
    auto it = pending_.find(wsi);
    if (it == pending_.end() || it->second.empty())
        return;
    // One message is sent per event, as the library expects one write for each writeable callback.
    std::string msg = std::move(it->second.front());
    it->second.pop_front();
    bool more = !it->second.empty();
    lwsl_notice("kestrad send msg to client: %s\n", msg.c_str());
    // The library writes the frame header into the LWS_PRE bytes before the payload, so a 20-byte
    // reply needs LWS_PRE + 20 bytes.
    std::vector<unsigned char> buf(LWS_PRE + msg.size());
    memcpy(buf.data() + LWS_PRE, msg.data(), msg.size());
    // The cast matters: against an unsigned size, a result of -1 would turn into a huge number and
    // pass as success.
    if (lws_write(wsi, buf.data() + LWS_PRE, msg.size(), LWS_WRITE_TEXT) < (int)msg.size())
        return; /* the library closes the connection */
    // Without another request no further event would come for the replies still queued.
    if (more)
        lws_callback_on_writable(wsi);
}
