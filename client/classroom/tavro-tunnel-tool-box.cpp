/*
 * Carries messages between a caller and one network forwarding, UDP or TCP, listening or
 * connecting. A box is created, attached to its forwarding, and then set up, which hooks in the
 * handlers and starts the forwarding on the session loop. Outgoing data passes through a queue of
 * records that is emptied on the loop; incoming data comes back through the handlers to the
 * caller's callbacks, with UDP optionally rebuilt from pieces first. The client list and the
 * callbacks are worked on in the loop, so calls from elsewhere hop there and wait. Closing marks
 * the box, removes its timer, closes the sockets and gives up one reference.
 */
#include "tavro-tunnel-tool-box.h"

#include "tavro-classroom-refusals.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tavro-electronic-classrooms.h"
#include "tavro-tcp-framing.h"
#include "tavro-tcp-network-forwarding.h"
#include "tavro-udp-pieces.h"

using tavro::classroom::UdpPieceReassembly;

namespace {

// The counter is read and advanced in one step, so boxes built at the same time on different
// threads get different ids. The first box gets 0, so 0 is a valid box id.
std::atomic<guint32> g_next_box_id{0};

/* A box keeps at most this many datagrams while its forwarding is not
 * ready; later ones are dropped instead of piling up without bound. */
constexpr guint kMaxQueuedDatagrams = 8192;


// GObject property ids start at 1; PROP_0 only fills the reserved zero.
enum { PROP_0, PROP_SESSION, PROP_BOX_TYPE };

// One queued message, UDP or TCP. The record owns data, which must come from the GLib allocator
// because it is released with g_free.
struct OutRecord {
    guint32 box_id;
    gsize size;
    guint8 *data;
    guint32 target; /* TCP only: 0 = every client */
};

// Frees the record and its bytes. It is also the queue's item destructor, so records still waiting
// when the queue goes are released too; flush_udp frees only the record, since the bytes travel
// on.
void out_record_free(gpointer data)
{
    auto *record = static_cast<OutRecord *>(data);
    g_free(record->data);
    g_free(record);
}

} // namespace

// State of one box, created in init and deleted in finalize. The atomic members are the ones used
// outside the loop without a hop; the callbacks and the client list are changed on the loop.
struct ToolBoxPriv {
    int box_type = 0;
    guint32 box_id = 0;
    // Non-zero sends received datagrams through reassembly; 0 delivers each datagram as it came.
    // Sending does not look at it.
    std::atomic<int> split_udp_data{1};
    gchar *host = nullptr;
    int port = 0;
    gpointer user_data = nullptr;
    TavroToolBoxDataFunc data_cb = nullptr;
    TavroToolBoxPeerFunc new_client_cb = nullptr;
    TavroToolBoxPeerFunc connected_cb = nullptr;
    TavroToolBoxConnFunc connect_failed_cb = nullptr;
    TavroToolBoxConnFunc closed_cb = nullptr;
    TavroToolBoxConnFunc error_cb = nullptr;
    TavroToolBoxWriteDoneFunc write_done_cb = nullptr;
    /* Loop thread: peer events that came before the callbacks were set
     * (a connection can complete between the box's start and the set-up
     * of its callbacks); set_callbacks hands them over. */
    bool callbacks_set = false;
    std::vector<std::pair<std::string, guint32>> early_new_clients, early_connected;
    TavroElectronicClassrooms *container = nullptr;
    // Once set, new piece and TCP sends return early. It can be set ahead of the real close, which
    // is why network_closed exists as a separate flag.
    std::atomic<int> closing{0};
    TavroBaseNetworkForwarding *forwarding = nullptr;
    // Copied from the forwarding when it is attached, so the id can be read without asking the
    // forwarding again.
    guint32 forwarding_conn_id = 0;
    GAsyncQueue *send_queue = nullptr;
    std::atomic<guint32> next_gid{0};
    // Built in constructed, before the timer that ticks it is added.
    std::unique_ptr<UdpPieceReassembly> reassembly;
    // The value -1 means no timer is registered; it is set back to -1 before each removal so that
    // no id is removed twice.
    int timer_id = -1;
    // Accepted clients of a listening box, in order of arrival. The list takes no reference of its
    // own; taking a link out and closing the client are separate steps.
    GList *clients = nullptr;
    // Counts refusals for both limits, total clients and clients per address, so the number in
    // either warning covers both.
    guint64 refused_clients = 0;
    TavroSession *session = nullptr;
    TavroMainloop *mainloop = nullptr;
    // Swapped to 1 by the first close; a later close sees the 1 and returns without giving up
    // another reference.
    std::atomic<int> network_closed{0};
};

struct _TavroTunnelToolBox {
    GObject parent_instance;
    ToolBoxPriv *priv;
};

G_DEFINE_TYPE(TavroTunnelToolBox, tavro_tunnel_tool_box, G_TYPE_OBJECT)

namespace {

/* Runs f on the box's session loop and waits for it. */
void on_loop(ToolBoxPriv *priv, const std::function<void()> &f)
{
    // The function is passed by address, not copied. That works because the call does not return
    // before it has run, and for the same reason callers may capture their locals by reference.
    tavro_mainloop_call_sync(
        priv->mainloop, [](gpointer data) { (*static_cast<const std::function<void()> *>(data))(); },
        const_cast<std::function<void()> *>(&f), nullptr);
}

/* ---- TCP events (loop thread; user data is the box) ---- */

/* The connection whose message is being delivered on this thread. */
thread_local guint32 t_current_conn_id = 0;

// Delivers one TCP message with its connection id published in t_current_conn_id. The previous id
// is saved and put back, so if a delivery for connection 5 leads to a nested one for 9, the outer
// callback reads 5 again afterwards. The extra reference keeps the box alive if the callback
// closes it.
void tcp_data(gpointer user_data, guint32 conn_id, gsize size, const guint8 *data)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    if (priv->data_cb != nullptr) {
        g_object_ref(box);
        guint32 outer = t_current_conn_id;
        t_current_conn_id = conn_id;
        priv->data_cb(priv->user_data, data, size);
        t_current_conn_id = outer;
        g_object_unref(box);
    }
}

// The state goes to DEAD before the close, the same order the box uses for its own forwarding.
void close_client(TavroBaseNetworkForwarding *client)
{
    tavro_base_network_forwarding_set_state(client, FORWARD_SOCKET_STATE_DEAD);
    tavro_base_network_forwarding_close_tcp(client);
}

/* Drops a client from a listener box's list and closes it; false when it
 * is not in the list. */
bool drop_client(ToolBoxPriv *priv, TavroBaseNetworkForwarding *client)
{
    // Looking the client up first makes a second drop harmless: only the pointer is compared, so a
    // client that a callback has already dropped is neither touched nor closed again.
    GList *link = g_list_find(priv->clients, client);
    if (link == nullptr)
        return false;
    priv->clients = g_list_delete_link(priv->clients, link);
    close_client(client);
    return true;
}

// Used when a connecting box loses its single connection, which leaves the box without a purpose.
// The destruction goes by box id through the container, so the container takes part in it; without
// a container nothing happens.
void destroy_through_container(TavroTunnelToolBox *box)
{
    ToolBoxPriv *priv = box->priv;
    if (priv->container != nullptr)
        tavro_electronic_classrooms_destroy_tunnel_tool_box(priv->container, priv->box_id);
}

// Admits an accepted client or closes it. Both limits are checked before the client is listed, so
// a refused one never reaches the list or the new-client callback.
void tcp_new_client(gpointer user_data, TavroBaseNetworkForwarding *, TavroBaseNetworkForwarding *client)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    guint32 id = static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(client));
    const std::string peer_ip = tavro_tcp_network_forwarding_peer_ip(client);
    guint connected = 0, from_peer = 0;
    // The newcomer is not in the list yet, so both counts cover earlier clients only. With a limit
    // of N, the Nth client sees N-1 and is accepted, and the next one sees N and is closed.
    for (GList *l = priv->clients; l != nullptr; l = l->next) {
        connected++;
        if (peer_ip == tavro_tcp_network_forwarding_peer_ip(TAVRO_BASE_NETWORK_FORWARDING(l->data)))
            from_peer++;
    }
    if (connected >= TAVRO_TOOL_BOX_MAX_CLIENTS) {
        // The refusal is counted each time, but the warning is written only when count_refusal
        // says so; the client is closed either way.
        if (tavro::classroom::count_refusal(&priv->refused_clients))
            g_warning("[eclassrooms] box_id: %d, client %u closed: %u clients connected, %" G_GUINT64_FORMAT
                      " refused so far",
                      priv->box_id, id, connected, priv->refused_clients);
        close_client(client);
        return;
    }
    if (from_peer >= TAVRO_TOOL_BOX_MAX_CLIENTS_PER_ADDRESS) {
        if (tavro::classroom::count_refusal(&priv->refused_clients))
            g_warning("[eclassrooms] box_id: %d, client %u closed: %u clients connected from %s, %" G_GUINT64_FORMAT
                      " refused so far",
                      priv->box_id, id, from_peer, peer_ip.c_str(), priv->refused_clients);
        close_client(client);
        return;
    }
    g_object_ref(box);
    // The client is listed before the callback runs, so that a reply sent to this id from inside
    // the callback finds it.
    priv->clients = g_list_append(priv->clients, client);
    if (!priv->callbacks_set) {
        char *peer = tavro_base_network_forwarding_get_peer_addr(client);
        // The text is copied into a std::string here, so the address from the forwarding can be
        // freed at once.
        priv->early_new_clients.emplace_back(peer, id);
        g_free(peer);
    } else if (priv->new_client_cb != nullptr) {
        char *peer = tavro_base_network_forwarding_get_peer_addr(client);
        priv->new_client_cb(priv->user_data, peer, id);
        g_free(peer);
    }
    g_object_unref(box);
}

// Reports that the box's own connection is up, or stores the event while the callbacks are not
// set. Once they have been set, a null connected callback means the event is dropped, not stored.
void tcp_connected(gpointer user_data, TavroBaseNetworkForwarding *forwarding)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    if (!priv->callbacks_set) {
        char *peer = tavro_base_network_forwarding_get_peer_addr(forwarding);
        priv->early_connected.emplace_back(
            peer, static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding)));
        g_free(peer);
        return;
    }
    if (priv->connected_cb == nullptr)
        return;
    g_object_ref(box);
    char *peer = tavro_base_network_forwarding_get_peer_addr(forwarding);
    priv->connected_cb(priv->user_data, peer,
                       static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding)));
    g_free(peer);
    g_object_unref(box);
}

// Passes on the connection id and size of a finished write. Unlike new clients and connects, this
// event is not kept for later: with no callback set it is lost.
void tcp_write_done(gpointer user_data, TavroBaseNetworkForwarding *forwarding, gsize size)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    if (priv->write_done_cb == nullptr)
        return;
    g_object_ref(box);
    priv->write_done_cb(priv->user_data,
                        static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding)), size);
    g_object_unref(box);
}

// Reports a broken connection and then removes it. A listening box loses just that client and goes
// on serving the others; a connecting box is destroyed as a whole. The box is referenced
// throughout because both the callback and the destruction may release it.
void tcp_error(gpointer user_data, TavroBaseNetworkForwarding *forwarding)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    g_object_ref(box);
    // The id is read before the callback, while the connection is known to be there; afterwards a
    // listening box only needs the pointer to search its list.
    guint32 id = static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding));
    if (priv->error_cb != nullptr)
        priv->error_cb(priv->user_data, id);
    if (priv->box_type == NETWORK_TYPE_TCP_LISTEN)
        drop_client(priv, forwarding);
    else
        destroy_through_container(box);
    g_object_unref(box);
}

// The counterpart of tcp_error for a failed connection attempt: it calls connect_failed_cb instead
// of error_cb, then cleans up in the same way. The status goes to the log only; the callback gets
// just the id.
void _tool_box_tcp_connection_error_cb(gpointer user_data, TavroBaseNetworkForwarding *forwarding,
                                       int status)
{
    if (user_data == nullptr || forwarding == nullptr) {
        g_critical("%s: tool_box && base_network", __func__);
        return;
    }
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    g_object_ref(box);
    guint32 id = static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding));
    g_warning("[eclossrooms] %s %d forward_id: %d, conn_state: %d ", __func__, __LINE__, id, status);
    if (priv->connect_failed_cb != nullptr)
        priv->connect_failed_cb(priv->user_data, id);
    if (priv->box_type == NETWORK_TYPE_TCP_LISTEN)
        drop_client(priv, forwarding);
    else
        destroy_through_container(box);
    g_object_unref(box);
}

// Only unlinks the client and does not close it, since this event reports the close itself. A
// client that was unlinked earlier, for example by drop_client, is simply not found, and the
// closed callback still runs for it. A connecting box is not destroyed here.
void tcp_closed(gpointer user_data, TavroBaseNetworkForwarding *forwarding)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    g_object_ref(box);
    if (priv->box_type == NETWORK_TYPE_TCP_LISTEN) {
        GList *link = g_list_find(priv->clients, forwarding);
        if (link != nullptr)
            priv->clients = g_list_delete_link(priv->clients, link);
    }
    if (priv->closed_cb != nullptr)
        priv->closed_cb(priv->user_data,
                        static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding)));
    g_object_unref(box);
}

/* ---- flushes (loop thread) ---- */

void flush_udp(ToolBoxPriv *priv)
{
    // While the forwarding is not ready the queue is left untouched; what waits goes out in order
    // with the next send made once the state is READY.
    if (tavro_base_network_forwarding_get_state(priv->forwarding) != FORWARD_SOCKET_STATE_READY) {
        g_debug("[eclassrooms] %s %d connection not ready", "_internal_tunnel_tool_box_send_udp_data",
                __LINE__);
        return;
    }
    std::vector<guint8 *> data;
    std::vector<gsize> sizes;
    while (auto *record = static_cast<OutRecord *>(g_async_queue_try_pop(priv->send_queue))) {
        data.push_back(record->data);
        sizes.push_back(record->size);
        // Only the record is freed. The datagram pointers were moved to the array and go to the
        // batch send below.
        g_free(record);
    }
    if (!data.empty())
        tavro_base_network_forwarding_send_udp_many(priv->forwarding, data.data(), sizes.data(), data.size());
}

/* Queues one datagram (the box takes it); false when it was dropped because
 * too many wait for a connection that is not ready. */
bool queue_udp_datagram(ToolBoxPriv *priv, guint8 *datagram, gsize size)
{
    if (tavro_base_network_forwarding_get_state(priv->forwarding) != FORWARD_SOCKET_STATE_READY) {
        g_debug("[eclassrooms] %s %d box_id: %d, connection not ready", "tavro_tunnel_tool_box_send_udp_data",
                __LINE__, priv->box_id);
        // The bound applies only while the connection is not ready. With 8191 waiting one more is
        // accepted, making 8192; the next is freed and refused.
        if (g_async_queue_length(priv->send_queue) >= static_cast<gint>(kMaxQueuedDatagrams)) {
            g_warning("[eclassrooms] box_id: %d, %u datagrams wait, dropped", priv->box_id,
                      kMaxQueuedDatagrams);
            g_free(datagram);
            return false;
        }
    }
    auto *record = g_new0(OutRecord, 1);
    *record = {priv->box_id, size, datagram, 0};
    g_async_queue_push(priv->send_queue, record);
    return true;
}

/* A client whose backlog is full does not read what it is sent: it is
 * reported as failed and dropped, as one whose connection broke; the other
 * clients keep theirs. The box's own connection (a connecting box) only
 * loses the message, logged by the forwarding. */
TavroToolBoxSendResult send_result(int r)
{
    // A value outside the three tested ones, such as -1 for a connection that is not ready or
    // another failed write status, counts as not connected.
    return r == 0              ? TOOL_BOX_SEND_OK
           : r == UV_EMSGSIZE  ? TOOL_BOX_SEND_TOO_LONG
           : r == UV_ENOBUFS   ? TOOL_BOX_SEND_BACKLOG_FULL
                               : TOOL_BOX_SEND_NOT_CONNECTED;
}

/* Sends what is queued; the result is the last message's. */
TavroToolBoxSendResult flush_tcp(ToolBoxPriv *priv)
{
    // Stalled clients are gathered here and dropped after the queue is empty, because dropping one
    // inside the loop would free the list link being walked.
    std::vector<TavroBaseNetworkForwarding *> stalled;
    TavroToolBoxSendResult result = TOOL_BOX_SEND_OK;
    while (auto *record = static_cast<OutRecord *>(g_async_queue_try_pop(priv->send_queue))) {
        if (priv->box_type == NETWORK_TYPE_TCP_CONNECT) {
            result = send_result(tavro_base_network_forwarding_send_tcp(priv->forwarding, record->data, record->size));
        } else {
            bool taken = false;
            // Stays -1 when no client matches the target, so a message for an unknown id comes
            // back as not connected.
            int refused = -1;
            for (GList *l = priv->clients; l != nullptr; l = l->next) {
                auto *client = TAVRO_BASE_NETWORK_FORWARDING(l->data);
                // Target 0 matches every client; any other value limits the message to the client
                // with that id.
                if (record->target != 0 && tavro_base_network_forwarding_get_conn_id(client) != record->target)
                    continue;
                const int r = tavro_base_network_forwarding_send_tcp(client, record->data, record->size);
                taken = taken || r == 0;
                if (r != 0)
                    refused = r;
                // One client can refuse several records in the same flush; the search keeps it
                // from being reported and dropped twice.
                if (r == UV_ENOBUFS && std::find(stalled.begin(), stalled.end(), client) == stalled.end())
                    stalled.push_back(client);
            }
            // One accepting client is enough for success. If client 3 takes the message and client
            // 4 answers UV_ENOBUFS, the result is OK, and 4 is still reported and dropped below.
            // If all refuse, the last refusal decides.
            result = taken ? TOOL_BOX_SEND_OK : send_result(refused);
        }
        out_record_free(record);
    }
    for (TavroBaseNetworkForwarding *client : stalled) {
        // The owner hears of the failure before the client is closed, the same order as in
        // tcp_error.
        if (priv->error_cb != nullptr)
            priv->error_cb(priv->user_data, static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(client)));
        drop_client(priv, client);
    }
    return result;
}

// Picks the close call by the forwarding's own sub-type: the two TCP sub-types use the TCP close,
// all others the UDP one.
void close_forwarding(TavroBaseNetworkForwarding *forwarding)
{
    if (forwarding == nullptr) {
        g_warning("[eclassrooms] %s %d NULLLLL", "_internal_tunnel_tool_box_close_network", __LINE__);
        return;
    }
    int sub_type = tavro_base_network_forwarding_get_sub_type(forwarding);
    if (sub_type == FORWARD_TCP_LISTEN || sub_type == FORWARD_TCP_CONNECT)
        tavro_base_network_forwarding_close_tcp(forwarding);
    else
        tavro_base_network_forwarding_close_udp(forwarding);
}

} // namespace

/* ---- GObject ---- */

static void tavro_tunnel_tool_box_init(TavroTunnelToolBox *box)
{
    box->priv = new ToolBoxPriv();
}

// Runs after the construct-only properties are set, so the session and box type are already known
// here.
static void tavro_tunnel_tool_box_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_tunnel_tool_box_parent_class)->constructed(object);
    auto *box = TAVRO_TUNNEL_TOOL_BOX(object);
    ToolBoxPriv *priv = box->priv;
    priv->box_id = g_next_box_id.fetch_add(1);
    // Window handling is turned off for just the two plain UDP types, receive and send.
    bool windowed = priv->box_type != NETWORK_TYPE_UDP_RECV && priv->box_type != NETWORK_TYPE_UDP_SEND;
    priv->reassembly = std::make_unique<UdpPieceReassembly>(priv->box_id, windowed);
    g_info("[eclassrooms] box_id: %d, sizeof(udp_piece_data) = %lu, MTU_MAX_SIZE: %d, HEAD_SIZE: %d",
           priv->box_id, (unsigned long)HEAD_SIZE, MTU_MAX_SIZE, HEAD_SIZE);
    priv->mainloop = priv->session != nullptr ? tavro_session_get_mainloop(priv->session) : nullptr;
    // The timer owns a reference to the box, released by g_object_unref when the timer is removed.
    // A running timer therefore keeps the box alive, and tunnel_tool_box_close_network has to
    // remove it before the box can go. Without a session there is no loop and no timer.
    if (priv->mainloop != nullptr)
        priv->timer_id = tavro_timeout_add(priv->mainloop, 100, 300, tool_box_recv_timer_func,
                                           g_object_ref(box), g_object_unref);
}

// GObject may run dispose more than once; clearing the id before the removal makes a repeat do
// nothing.
static void tavro_tunnel_tool_box_dispose(GObject *object)
{
    ToolBoxPriv *priv = TAVRO_TUNNEL_TOOL_BOX(object)->priv;
    if (priv->timer_id >= 0 && priv->mainloop != nullptr) {
        int id = priv->timer_id;
        priv->timer_id = -1;
        tavro_timeout_remove(priv->mainloop, id);
    }
    G_OBJECT_CLASS(tavro_tunnel_tool_box_parent_class)->dispose(object);
}

// Releases what the box still owns. Dropping the queue frees unsent records through
// out_record_free, and deleting priv frees the reassembly state with it.
static void tavro_tunnel_tool_box_finalize(GObject *object)
{
    ToolBoxPriv *priv = TAVRO_TUNNEL_TOOL_BOX(object)->priv;
    g_free(priv->host);
    if (priv->send_queue != nullptr)
        g_async_queue_unref(priv->send_queue);
    g_clear_object(&priv->forwarding);
    g_clear_object(&priv->session);
    delete priv;
    G_OBJECT_CLASS(tavro_tunnel_tool_box_parent_class)->finalize(object);
}

static void tavro_tunnel_tool_box_set_property(GObject *object, guint id, const GValue *value,
                                               GParamSpec *pspec)
{
    ToolBoxPriv *priv = TAVRO_TUNNEL_TOOL_BOX(object)->priv;
    switch (id) {
    case PROP_SESSION:
        // Takes a reference of its own on the session, which finalize drops.
        priv->session = TAVRO_SESSION(g_value_dup_object(value));
        break;
    case PROP_BOX_TYPE:
        priv->box_type = g_value_get_int(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_tunnel_tool_box_get_property(GObject *object, guint id, GValue *value,
                                               GParamSpec *pspec)
{
    ToolBoxPriv *priv = TAVRO_TUNNEL_TOOL_BOX(object)->priv;
    switch (id) {
    case PROP_SESSION:
        g_value_set_object(value, priv->session);
        break;
    case PROP_BOX_TYPE:
        g_value_set_int(value, priv->box_type);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

// Both properties are construct-only: constructed derives the reassembly mode and the timer from
// them once, so a later change would leave these out of step.
static void tavro_tunnel_tool_box_class_init(TavroTunnelToolBoxClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = tavro_tunnel_tool_box_constructed;
    object_class->dispose = tavro_tunnel_tool_box_dispose;
    object_class->finalize = tavro_tunnel_tool_box_finalize;
    object_class->set_property = tavro_tunnel_tool_box_set_property;
    object_class->get_property = tavro_tunnel_tool_box_get_property;
    auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                          G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(object_class, PROP_SESSION,
                                    g_param_spec_object("tavro-session", "Tavro session",
                                                        "Tavro session", TAVRO_TYPE_SESSION, flags));
    g_object_class_install_property(object_class, PROP_BOX_TYPE,
                                    g_param_spec_int("box-type", "box type", "box type", 0,
                                                     G_MAXINT, 0, flags));
}

/* ---- operations ---- */

guint32 tavro_tunnel_tool_box_current_conn_id(void)
{
    return t_current_conn_id;
}

TavroTunnelToolBox *tavro_tunnel_tool_box_new(TavroSession *session, int box_type)
{
    return TAVRO_TUNNEL_TOOL_BOX(g_object_new(TAVRO_TYPE_TUNNEL_TOOL_BOX, "tavro-session", session,
                                              "box-type", box_type, NULL));
}

// Must come before setup_network, which reads the host and port stored here, and before any send,
// which needs the queue created here.
void tavro_tunnel_tool_box_attach(TavroTunnelToolBox *box, TavroToolBoxDataFunc data_cb,
                                  gpointer user_data, gchar *host, int port,
                                  TavroElectronicClassrooms *container,
                                  TavroBaseNetworkForwarding *forwarding)
{
    ToolBoxPriv *priv = box->priv;
    priv->data_cb = data_cb;
    priv->user_data = user_data;
    g_free(priv->host);
    // The box takes over the host string and frees it in finalize or when attach is called again,
    // so it must be allocated with GLib and not freed by the caller.
    priv->host = host;
    priv->port = port;
    priv->container = container;
    /* The reference given is the one the close hands back; the box keeps
     * one more so that the forwarding can be asked for its state until the
     * box itself goes. */
    priv->forwarding = TAVRO_BASE_NETWORK_FORWARDING(g_object_ref(forwarding));
    priv->forwarding_conn_id = static_cast<guint32>(tavro_base_network_forwarding_get_conn_id(forwarding));
    if (priv->send_queue == nullptr)
        priv->send_queue = g_async_queue_new_full(out_record_free);
}

// Hooks the box into the forwarding and starts it. A result of 0 says that the start was made, not
// that a connection exists; that arrives later through tcp_connected or the error handler.
// Handlers get the box as a plain pointer and take a reference only while they run.
int tavro_tunnel_tool_box_setup_network(TavroTunnelToolBox *box,
                                        TavroBaseNetworkForwarding *forwarding, int sub_type)
{
    g_return_val_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box) && forwarding != nullptr, -1);
    ToolBoxPriv *priv = box->priv;
    tavro_base_network_forwarding_set_mainloop(forwarding, priv->mainloop);
    tavro_base_network_forwarding_set_host(forwarding, priv->host, priv->port);
    if (sub_type == FORWARD_TCP_LISTEN || sub_type == FORWARD_TCP_CONNECT) {
        tavro_base_network_forwarding_set_userdata_usercallbak(forwarding, box, tcp_data);
        tavro_base_network_forwarding_set_somecallbak(forwarding, tcp_new_client, tcp_connected,
                                                      _tool_box_tcp_connection_error_cb,
                                                      tcp_write_done, tcp_error, tcp_closed);
    } else {
        tavro_base_network_forwarding_set_userdata_usercallbak(forwarding, box,
                                                               _tool_box_handle_recv_udp_data);
    }
    // A sub-type outside the known range has been configured by now but is not started.
    if (sub_type < FORWARD_MULTICAST_RECV || sub_type > FORWARD_TCP_CONNECT)
        return -1;
    on_loop(priv, [forwarding] { tavro_base_network_forwarding_start(forwarding); });
    return 0;
}

void tavro_tunnel_tool_box_set_callbacks(TavroTunnelToolBox *box, TavroToolBoxPeerFunc new_client,
                                         TavroToolBoxPeerFunc connected,
                                         TavroToolBoxConnFunc connect_failed,
                                         TavroToolBoxWriteDoneFunc write_done,
                                         TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed)
{
    g_return_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box));
    ToolBoxPriv *priv = box->priv;
    /* The loop reads the callbacks: change them there. */
    on_loop(priv, [&] {
        priv->new_client_cb = new_client;
        priv->connected_cb = connected;
        priv->connect_failed_cb = connect_failed;
        priv->write_done_cb = write_done;
        priv->error_cb = error;
        priv->closed_cb = closed;
        priv->callbacks_set = true;
        // The stored events are moved out first, so each is handed over once, even if a callback
        // calls this function again. Since all this runs on the loop, no new peer event can slip
        // in between setting the flag and the replay.
        auto early_clients = std::move(priv->early_new_clients);
        auto early_connected = std::move(priv->early_connected);
        g_object_ref(box);
        for (const auto &e : early_clients) {
            if (priv->new_client_cb != nullptr)
                priv->new_client_cb(priv->user_data, e.first.c_str(), e.second);
        }
        for (const auto &e : early_connected) {
            if (priv->connected_cb != nullptr)
                priv->connected_cb(priv->user_data, e.first.c_str(), e.second);
        }
        g_object_unref(box);
    });
}

void tavro_tunnel_tool_box_set_split_udp_data_flag(TavroTunnelToolBox *box, int flag)
{
    if (box == nullptr) {
        g_critical("%s: assertion 'tool_box' failed", __func__);
        return;
    }
    box->priv->split_udp_data.store(flag);
}

int tavro_tunnel_tool_box_get_split_udp_data_flag(TavroTunnelToolBox *box)
{
    return box->priv->split_udp_data.load();
}

// Sends one message as a group of numbered pieces. The result is 0 whether the message was sent,
// queued, empty or refused, so callers learn nothing from it; a message that is too long shows
// only in the log.
int tavro_tunnel_tool_box_send_pieces(TavroTunnelToolBox *box, const guint8 *data, gsize size)
{
    g_return_val_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box), 0);
    ToolBoxPriv *priv = box->priv;
    if (size == 0 || priv->closing.load() != 0)
        return 0;
    if (size > tavro::classroom::kUdpPieceMaxGroup) {
        g_warning("[eclassrooms] box_id: %d, message of %zu bytes is too long for pieces, not sent",
                  priv->box_id, (size_t)size);
        return 0;
    }
    if (priv->send_queue == nullptr)
        return 0;
    /* The pieces go to the socket on the loop, behind anything queued
     * earlier, before the call returns: the message is passed on whole
     * when it does. */
    guint32 gid = tavro::classroom::udp_piece_take_gid(priv->next_gid, priv->box_id);
    on_loop(priv, [&] {
        // Older datagrams leave first, so the new message cannot overtake them.
        flush_udp(priv);
        // Checked again because the box may have begun to close while this call waited for the
        // loop.
        if (priv->closing.load() != 0)
            return;
        if (tavro_base_network_forwarding_get_state(priv->forwarding) == FORWARD_SOCKET_STATE_READY) {
            // In the ready case only the headers are built; the body is sent from the caller's
            // buffer, which stays valid because the caller is waiting.
            std::vector<uint8_t> heads;
            const int count = tavro::classroom::udp_pieces_heads(priv->box_id, gid, size, &heads);
            if (count > 0)
                tavro_base_network_forwarding_send_udp_pieces(priv->forwarding, heads.data(), HEAD_SIZE,
                                                              static_cast<size_t>(count), data, size,
                                                              MTU_MAX_SIZE);
            return;
        }
        /* Not ready yet: the pieces wait in the queue (within its bound). */
        tavro::classroom::udp_pieces_cut(priv->box_id, gid, data, size, [&](uint8_t *datagram, size_t n) {
            // Each piece counts as one datagram against the queue's bound. With 8190 waiting, a
            // message of five pieces keeps its first two and drops the other three.
            queue_udp_datagram(priv, datagram, n);
        });
    });
    return 0;
}

// Takes ownership of the datagram in every case: it is freed at once if the box cannot queue it,
// otherwise it belongs to the queue. The call waits for the flush, but a datagram may still be
// queued when it returns if the connection is not ready.
void tavro_tunnel_tool_box_send_udp_data(TavroTunnelToolBox *box, guint8 *datagram, gsize size)
{
    if (!TAVRO_IS_TUNNEL_TOOL_BOX(box) || box->priv->send_queue == nullptr) {
        g_free(datagram);
        return;
    }
    ToolBoxPriv *priv = box->priv;
    if (queue_udp_datagram(priv, datagram, size))
        on_loop(priv, [priv] { flush_udp(priv); });
}

// Copies one message and sends it to one client, to all of them (target 0), or over the box's own
// connection, which ignores the target. The result is known on return because the send attempt
// runs on the loop while the caller waits.
TavroToolBoxSendResult tavro_tunnel_tool_box_send_tcp_data(TavroTunnelToolBox *box, const guint8 *message,
                                                           gsize size, guint32 target_conn_id)
{
    g_return_val_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box), TOOL_BOX_SEND_NOT_CONNECTED);
    ToolBoxPriv *priv = box->priv;
    if (priv->closing.load() != 0 || priv->send_queue == nullptr)
        return TOOL_BOX_SEND_NOT_CONNECTED;
    // Rejected before any copying or queueing; a body of exactly the limit still passes.
    if (size > tavro::classroom::kTcpFrameMaxBody) {
        g_warning("[eclassrooms] box_id: %d, message of %zu bytes is over the frame limit of %zu, not sent",
                  priv->box_id, (size_t)size, tavro::classroom::kTcpFrameMaxBody);
        return TOOL_BOX_SEND_TOO_LONG;
    }
    TavroToolBoxSendResult result = TOOL_BOX_SEND_NOT_CONNECTED;
    /* The clients list and the connection state belong to the loop. */
    on_loop(priv, [&] {
        if (priv->box_type == NETWORK_TYPE_TCP_LISTEN && priv->clients == nullptr) {
            g_warning("[eclassrooms] %s %d box_id: %d, no client(%d) connected, drop data", __func__,
                      __LINE__, priv->box_id, target_conn_id);
            return;
        }
        if (priv->box_type != NETWORK_TYPE_TCP_LISTEN &&
            tavro_base_network_forwarding_get_state(priv->forwarding) != FORWARD_SOCKET_STATE_READY) {
            g_warning("[eclassrooms] %s %d box_id: %d, connection not ready, drop data", __func__,
                      __LINE__, priv->box_id);
            return;
        }
        auto *record = g_new0(OutRecord, 1);
        *record = {priv->box_id, size, static_cast<guint8 *>(g_memdup2(message, size)), target_conn_id};
        g_async_queue_push(priv->send_queue, record);
        // The record is pushed and flushed in the same loop task, so the last message's result,
        // which flush_tcp returns, is the one for this message.
        result = flush_tcp(priv);
    });
    return result;
}

gboolean tavro_tunnel_tool_box_drop_client(TavroTunnelToolBox *box, guint32 conn_id)
{
    g_return_val_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box), FALSE);
    ToolBoxPriv *priv = box->priv;
    bool dropped = false;
    on_loop(priv, [&] {
        for (GList *l = priv->clients; l != nullptr; l = l->next) {
            auto *client = TAVRO_BASE_NETWORK_FORWARDING(l->data);
            if (tavro_base_network_forwarding_get_conn_id(client) == conn_id) {
                dropped = drop_client(priv, client);
                // The walk must stop here: drop_client has freed the link that l points to.
                break;
            }
        }
    });
    return dropped ? TRUE : FALSE;
}

// Closes the clients, then the forwarding, and gives up one reference to the box. A caller that
// wants to use the box after a return of 0 needs another reference; a return of -1 leaves the
// count as it was.
int tunnel_tool_box_close_network(TavroTunnelToolBox *box)
{
    g_return_val_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box), -1);
    ToolBoxPriv *priv = box->priv;
    if (priv->forwarding == nullptr) {
        g_warning("[eclassrooms] %s %d NULLL99", __func__, __LINE__);
        return -1;
    }
    // An atomic swap, so of two threads closing at the same time exactly one goes on.
    if (priv->network_closed.exchange(1) != 0)
        return -1;
    priv->closing.store(1);
    if (priv->timer_id >= 0) {
        int id = priv->timer_id;
        priv->timer_id = -1;
        tavro_timeout_remove(priv->mainloop, id); /* drops the timer's reference */
    }
    on_loop(priv, [priv] {
        while (priv->box_type == NETWORK_TYPE_TCP_LISTEN && priv->clients != nullptr) {
            GList *last = g_list_last(priv->clients);
            auto *client = TAVRO_BASE_NETWORK_FORWARDING(last->data);
            // The link is removed before the close, so a closed event for this client finds
            // nothing to unlink. The list head is read afresh each round, which keeps the loop
            // correct if handlers change the list meanwhile.
            priv->clients = g_list_delete_link(priv->clients, last);
            g_info("[eclassrooms] %s %d tcp_listen close toolbox->clients", "tunnel_tool_box_close_network",
                   __LINE__);
            close_client(client);
        }
        // With the state no longer READY, UDP flushes and sends on a connecting box stop before
        // they reach the socket. The pointer itself is kept until finalize.
        tavro_base_network_forwarding_set_state(priv->forwarding, FORWARD_SOCKET_STATE_DEAD);
        close_forwarding(priv->forwarding);
    });
    g_object_unref(box);
    return 0;
}

void tunnel_tool_box_reset_network_dstaddr(TavroTunnelToolBox *box, const char *host, int port)
{
    g_return_if_fail(TAVRO_IS_TUNNEL_TOOL_BOX(box));
    ToolBoxPriv *priv = box->priv;
    if (priv->forwarding == nullptr) {
        g_warning("[eclassrooms] %s %d NULLL", __func__, __LINE__);
        return;
    }
    // The host text is not copied here; it only has to stay valid until this call returns.
    on_loop(priv, [&] { tavro_base_network_forwarding_reset_udp_dstaddr(priv->forwarding, host, port); });
}

// Receives each UDP datagram. Depending on the split flag it is delivered as it is, or given to
// the reassembly, which calls deliver for the messages it hands out.
void _tool_box_handle_recv_udp_data(gpointer user_data, guint32, gsize size, const guint8 *data)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    if (data == nullptr) {
        g_warning("[eclassrooms] piece_data_NULL error!!!");
        return;
    }
    g_object_ref(box);
    auto deliver = [priv](const uint8_t *message, size_t n) {
        if (priv->data_cb != nullptr)
            priv->data_cb(priv->user_data, message, n);
    };
    if (priv->split_udp_data.load() == 0)
        deliver(data, size);
    else
        priv->reassembly->receive(data, size, deliver);
    g_object_unref(box);
}

// Ticks the reassembly, which can hand over messages of its own between datagrams. A callback may
// close the box and so remove this timer with its reference; the local reference keeps priv valid
// until the tick is done. The timer repeats until it is removed.
gboolean tool_box_recv_timer_func(gpointer user_data)
{
    auto *box = TAVRO_TUNNEL_TOOL_BOX(user_data);
    ToolBoxPriv *priv = box->priv;
    g_object_ref(box);
    priv->reassembly->tick([priv](const uint8_t *message, size_t n) {
        if (priv->data_cb != nullptr)
            priv->data_cb(priv->user_data, message, n);
    });
    g_object_unref(box);
    return G_SOURCE_CONTINUE;
}

guint32 tavro_tunnel_tool_box_get_box_id(TavroTunnelToolBox *box)
{
    return box->priv->box_id;
}

int tavro_tunnel_tool_box_get_box_type(TavroTunnelToolBox *box)
{
    return box->priv->box_type;
}

// Returns the id stored by attach, and 0 before that; for a listening box it is the listener's id,
// not a client's.
gint64 tavro_tunnel_tool_box_get_conn_id(TavroTunnelToolBox *box)
{
    return box->priv->forwarding_conn_id;
}

// The pointer is borrowed: no reference is added, and it is null before attach.
TavroBaseNetworkForwarding *tavro_tunnel_tool_box_get_forwarding(TavroTunnelToolBox *box)
{
    return box->priv->forwarding;
}

// Stops new piece and TCP sends early while the sockets stay open. It leaves network_closed alone,
// so tunnel_tool_box_close_network still does its full work afterwards.
void tavro_tunnel_tool_box_set_closing(TavroTunnelToolBox *box)
{
    box->priv->closing.store(1);
}

gboolean tavro_tunnel_tool_box_is_closing(TavroTunnelToolBox *box)
{
    return box->priv->closing.load() != 0;
}

// Sets the counter from which send_pieces takes the group id of its next message.
void tavro_tunnel_tool_box_set_next_gid(TavroTunnelToolBox *box, guint32 gid)
{
    box->priv->next_gid.store(gid);
}

// Walks the list directly without a hop, so it belongs on the loop thread, where the list changes.
guint tavro_tunnel_tool_box_client_count(TavroTunnelToolBox *box)
{
    return g_list_length(box->priv->clients);
}

// Asks the listener for the sum over its accepted clients; a box of another type, or one not yet
// attached, reports 0.
gsize tavro_tunnel_tool_box_clients_recv_held(TavroTunnelToolBox *box)
{
    ToolBoxPriv *priv = box->priv;
    if (priv->box_type != NETWORK_TYPE_TCP_LISTEN || priv->forwarding == nullptr)
        return 0;
    return tavro_tcp_network_forwarding_recv_held(priv->forwarding);
}
