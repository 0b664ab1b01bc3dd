/*
 * Implements the base GObject of the network forwardings and its datagram side on libuv: address
 * choice, multicast, UDP and broadcast set-up, receiving, sending and closing. A forwarding is
 * created, given its main loop, host and port, then started; the sub-type picks the set-up, which
 * reports through the class's on_connected or on_connect_failed. Received datagrams go from
 * udp_read_cb to on_datagram, and sends use the address held in the private data. Once a close
 * begins, sends are discarded and arriving data is dropped. Closing gives up one object reference,
 * after libuv has let go of the handle.
 */
#include "tavro-base-network-forwarding.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <vector>

#include "tavro-classroom-refusals.h"
#include "tavro-datagram-network-forwardings.h"
#include "tavro-network-forwarding-priv.h"
#include "tavro-tcp-network-forwarding.h"

namespace {

// Atomic, so that forwardings built on different threads still get different ids. The first one
// gets 0, so 0 is a valid id; the counter wraps after 4294967296 forwardings.
std::atomic<guint32> g_next_conn_id{0};

constexpr int kMultiRecvBuffer = 15 * 1024 * 1024;
constexpr int kSendBuffer = 40 * 1024 * 1024;
constexpr int kBroadcastRecvBuffer = 10 * 1024 * 1024;
// Both the amount by which step_down_buffer lowers a refused request and the size at which it
// gives up. From 15 MiB that makes at most 30 attempts, from 40 MiB at most 80.
constexpr int kBufferStep = 512 * 1024;

enum { PROP_0, PROP_SUB_TYPE };

} // namespace

// G_DEFINE_TYPE_WITH_PRIVATE expects a struct named after the type with Private appended; the
// alias lets it use TavroForwardingPriv under that name.
typedef TavroForwardingPriv TavroBaseNetworkForwardingPrivate;
G_DEFINE_TYPE_WITH_PRIVATE(TavroBaseNetworkForwarding, tavro_base_network_forwarding, G_TYPE_OBJECT)

TavroForwardingPriv *tavro_forwarding_priv(TavroBaseNetworkForwarding *forwarding)
{
    return static_cast<TavroForwardingPriv *>(
        tavro_base_network_forwarding_get_instance_private(forwarding));
}

uv_loop_t *tavro_forwarding_uv_loop(TavroForwardingPriv *priv)
{
    return tavro_mainloop_get_uv_loop(priv->mainloop);
}

// Clears the owner's pointer together with the callbacks that the two setters store, so that
// nothing calls into an owner that may be gone. It only writes nulls, so begin_close and dispose
// can both run it on the same object.
void tavro_forwarding_forget_owner(TavroForwardingPriv *priv)
{
    priv->user_data = nullptr;
    priv->data_cb = nullptr;
    priv->new_client_cb = nullptr;
    priv->connected_cb = nullptr;
    priv->connect_failed_cb = nullptr;
    priv->read_ended_cb = nullptr;
    priv->closed_cb = nullptr;
    priv->write_done_cb = nullptr;
}

bool tavro_forwarding_begin_close(TavroBaseNetworkForwarding *forwarding, const char *function)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    // exchange returns the old value in one atomic step, so the first caller sees 0 and goes on,
    // while later ones see 1 and get false. close_udp relies on this to close the handle and drop
    // the reference once.
    if (priv->closing.exchange(1) != 0) {
        g_warning("%s %p closing", function, (void *)forwarding);
        return false;
    }
    // From here udp_read_cb discards datagrams that still arrive.
    priv->state.store(FORWARD_SOCKET_STATE_DEAD);
    tavro_forwarding_forget_owner(priv);
    return true;
}

static void tavro_base_network_forwarding_init(TavroBaseNetworkForwarding *forwarding)
{
    // GObject hands out the private area as zeroed raw memory, but the struct has C++ members such
    // as atomics, so it is constructed in place. This runs before the sub-type property is set; a
    // later construction would wipe that value.
    new (tavro_forwarding_priv(forwarding)) TavroForwardingPriv();
}

static void tavro_base_network_forwarding_constructed(GObject *object)
{
    G_OBJECT_CLASS(tavro_base_network_forwarding_parent_class)->constructed(object);
    TavroForwardingPriv *priv = tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(object));
    priv->conn_id = g_next_conn_id.fetch_add(1);
    priv->state.store(FORWARD_SOCKET_STATE_INIT);
}

static void tavro_base_network_forwarding_dispose(GObject *object)
{
    // dispose can run more than once, and the object may still be reached after it, so only the
    // ties to the owner are cut here. Memory stays until finalize.
    tavro_forwarding_forget_owner(tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(object)));
    G_OBJECT_CLASS(tavro_base_network_forwarding_parent_class)->dispose(object);
}

static void tavro_base_network_forwarding_finalize(GObject *object)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(object));
    g_free(priv->host);
    tavro_buffer_free(priv->recv_buffer);
    // The counterpart of the placement new in init. GObject releases the private memory without
    // running C++ destructors, so datagram_buffer would leak without this call. It comes after the
    // frees above because they read their pointers through priv.
    priv->~TavroForwardingPriv();
    G_OBJECT_CLASS(tavro_base_network_forwarding_parent_class)->finalize(object);
}

static void tavro_base_network_forwarding_set_property(GObject *object, guint id,
                                                       const GValue *value, GParamSpec *pspec)
{
    if (id == PROP_SUB_TYPE)
        tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(object))->sub_type = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_base_network_forwarding_get_property(GObject *object, guint id, GValue *value,
                                                       GParamSpec *pspec)
{
    if (id == PROP_SUB_TYPE)
        g_value_set_int(value, tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(object))->sub_type);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_base_network_forwarding_class_init(TavroBaseNetworkForwardingClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = tavro_base_network_forwarding_constructed;
    object_class->dispose = tavro_base_network_forwarding_dispose;
    object_class->finalize = tavro_base_network_forwarding_finalize;
    object_class->set_property = tavro_base_network_forwarding_set_property;
    object_class->get_property = tavro_base_network_forwarding_get_property;
    // G_PARAM_CONSTRUCT sets the sub-type while the object is being built, with 0 if g_object_new
    // is given none, so it is in place before constructed runs.
    g_object_class_install_property(
        object_class, PROP_SUB_TYPE,
        g_param_spec_int("sub-type", "box type", "box type", 0, G_MAXINT, 0,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                                  G_PARAM_STATIC_STRINGS)));
}

// type selects the class and sub_type the role within it, such as receive or send; start later
// looks at sub_type alone. An unknown type gives null, so the result has to be checked.
TavroBaseNetworkForwarding *tavro_network_forwarding_new(int type, int sub_type)
{
    g_info("tavro_network_forwarding_new type %d subtype %d !!", type, sub_type);
    switch (type) {
    case FORWARD_TYPE_BASE:
        return TAVRO_BASE_NETWORK_FORWARDING(
            g_object_new(TAVRO_TYPE_BASE_NETWORK_FORWARDING, "sub-type", sub_type, NULL));
    case FORWARD_TYPE_MULTICAST:
        return tavro_mulitcast_network_forwarding_new(sub_type);
    case FORWARD_TYPE_TCP:
        return tavro_tcp_network_forwarding_new(sub_type);
    case FORWARD_TYPE_UDP:
        return tavro_udp_network_forwarding_new(sub_type);
    case FORWARD_TYPE_BROADCAST:
        return tavro_broadcast_network_forwarding_new(sub_type);
    default:
        g_warning("tavro_network_forwarding_new type unknow %d!!", type);
        return nullptr;
    }
}

void tavro_base_network_forwarding_set_mainloop(TavroBaseNetworkForwarding *forwarding,
                                                TavroMainloop *mainloop)
{
    g_return_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding));
    // Only the pointer is kept and no reference is taken, so the main loop has to outlive its use
    // here. It must be set before start, because udp_handle_init takes the uv loop from it.
    tavro_forwarding_priv(forwarding)->mainloop = mainloop;
}

// Keeps its own copy of host. The set-ups read host and port when they run; priv->address is not
// touched here, so a running sender keeps its old destination until reset_udp_dstaddr is called.
void tavro_base_network_forwarding_set_host(TavroBaseNetworkForwarding *forwarding,
                                            const char *host, int port)
{
    g_return_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding));
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    g_free(priv->host);
    priv->host = g_strdup(host);
    priv->port = port;
}

void tavro_base_network_forwarding_set_userdata_usercallbak(TavroBaseNetworkForwarding *forwarding,
                                                            gpointer user_data,
                                                            TavroForwardingDataFunc data_cb)
{
    g_return_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding));
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    priv->user_data = user_data;
    priv->data_cb = data_cb;
}

// Replaces all six callbacks at once, so a null argument removes the one stored before. The data
// callback and user_data are set separately and stay as they are.
void tavro_base_network_forwarding_set_somecallbak(TavroBaseNetworkForwarding *forwarding,
                                                   TavroForwardingNewClientFunc new_client,
                                                   TavroForwardingEventFunc connected,
                                                   TavroForwardingStatusFunc connect_failed,
                                                   TavroForwardingWriteDoneFunc write_done,
                                                   TavroForwardingEventFunc read_ended,
                                                   TavroForwardingEventFunc closed)
{
    g_return_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding));
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    priv->new_client_cb = new_client;
    priv->connected_cb = connected;
    priv->connect_failed_cb = connect_failed;
    priv->write_done_cb = write_done;
    priv->read_ended_cb = read_ended;
    priv->closed_cb = closed;
}

/* ---- interface choice ---- */

namespace tavro::classroom {

// Counts the usable IPv4 entries and leaves the address of the first one in *chosen. The list is
// walked backwards and each hit overwrites the one before: with usable entries A and B it stores
// B, then A, and returns 2. With no usable entry *chosen keeps its old value and the result is 0.
int choose_interface_address(const std::vector<InterfaceEntry> &entries, std::string *chosen)
{
    static const char *const skipped_words[] = {"ware", "loop", "vpn", "tun", "Box", "LAN", "box"};
    int count = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        char mac[18];
        g_snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", it->mac[0], it->mac[1],
                   it->mac[2], it->mac[3], it->mac[4], it->mac[5]);
        // A hardware address starting with 00 rules the interface out, except for 00:0b:00. So
        // 00:1a:2b is skipped, while 00:0b:00 goes on to the name test. On Linux this also removes
        // the loopback interface, whose hardware address is all zeros.
        if (g_str_has_prefix(mac, "00:") && !g_str_has_prefix(mac, "00:0b:00"))
            continue;
        bool skip = false;
        for (const char *word : skipped_words) {
            // Matches the beginnings of words and ignores case: "tun" hits tun0 and "LAN" hits
            // lan1, but not wlan0, where the letters stand inside the word.
            if (g_str_match_string(word, it->name.c_str(), TRUE)) {
                skip = true;
                break;
            }
        }
        if (skip)
            continue;
        if (!it->ipv4) {
            g_debug("[eclassrooms] %s ipv6 %s skipped", it->name.c_str(), it->address.c_str());
            continue;
        }
        *chosen = it->address;
        count++;
    }
    return count;
}

} // namespace tavro::classroom

// Writes the chosen address to out, cut to fit out_size, and returns how many entries qualified.
// libuv lists one entry per address, so an interface with both an IPv4 and an IPv6 address appears
// twice. If the query fails the list counts as empty, which gives an empty text and 0.
int tavro_get_network_interface_addr(char *out, gsize out_size)
{
    uv_interface_address_t *list = nullptr;
    int n = 0;
    if (uv_interface_addresses(&list, &n) != 0)
        n = 0;
    g_info("[eclassrooms] Number of interfaces: %d", n);
    std::vector<tavro::classroom::InterfaceEntry> entries;
    for (int i = 0; i < n; i++) {
        tavro::classroom::InterfaceEntry e;
        e.name = list[i].name;
        memcpy(e.mac, list[i].phys_addr, sizeof e.mac);
        // The family field lies at the same place in both members of the address union, so it can
        // be read through address4 before the kind of address is known.
        e.ipv4 = list[i].address.address4.sin_family == AF_INET;
        char text[INET6_ADDRSTRLEN] = "";
        if (e.ipv4)
            uv_ip4_name(&list[i].address.address4, text, sizeof text);
        else
            uv_ip6_name(&list[i].address.address6, text, sizeof text);
        e.address = text;
        entries.push_back(std::move(e));
    }
    if (list != nullptr)
        uv_free_interface_addresses(list, n);
    std::string chosen;
    int count = tavro::classroom::choose_interface_address(entries, &chosen);
    g_strlcpy(out, chosen.c_str(), out_size);
    return count;
}

/* ---- datagram set-ups ---- */

namespace {

/* Datagrams a multicast receiver takes with one system call (recvmmsg):
 * libuv cuts the buffer into chunks of 64 KiB, one a datagram, and takes at
 * most 20. */
constexpr size_t kDatagramsPerRead = 20;
constexpr size_t kDatagramChunk = 64 * 1024;

/* libuv hands every datagram of a read to udp_read_cb before it asks for
 * the next buffer, so one buffer per forwarding serves them all. */
void udp_alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(TAVRO_BASE_NETWORK_FORWARDING(handle->data));
    if (uv_udp_using_recvmmsg(reinterpret_cast<uv_udp_t *>(handle)))
        suggested = std::max(suggested, kDatagramsPerRead * kDatagramChunk);
    // The buffer grows but never shrinks. For a batched receiver the request rises to 20 * 65536 =
    // 1310720 bytes, so a full batch fits. The old contents need no copying, as the earlier
    // datagrams have been handled by then.
    if (priv->datagram_buffer_size < suggested) {
        priv->datagram_buffer = std::make_unique<char[]>(suggested);
        priv->datagram_buffer_size = suggested;
    }
    buf->base = priv->datagram_buffer.get();
    buf->len = priv->datagram_buffer_size;
}

void udp_read_cb(uv_udp_t *handle, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr,
                 unsigned flags)
{
    if (nread == 0 && (flags & UV_UDP_MMSG_FREE) != 0)
        return; /* the end of a batched read: the buffer stays ours */
    auto *forwarding = TAVRO_BASE_NETWORK_FORWARDING(handle->data);
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (nread > 0) {
        if (priv->state.load() == FORWARD_SOCKET_STATE_DEAD) {
            g_debug("[eclassrooms] %s %d, FORWARD_SOCKET_STATE_DEAD data size: %zd",
                    "tavro_base_network_forwarding_udp_read_cb", __LINE__, nread);
        } else {
            auto *klass = TAVRO_BASE_NETWORK_FORWARDING_GET_CLASS(forwarding);
            if (klass->on_datagram != nullptr) {
                // on_datagram may lead to the last other reference being dropped. This one keeps
                // the object, and the handle inside its private data, alive until the call is
                // over.
                g_object_ref(forwarding);
                klass->on_datagram(forwarding, static_cast<gsize>(nread),
                                   reinterpret_cast<const guint8 *>(buf->base));
                g_object_unref(forwarding);
            }
        }
    } else if (nread == 0 && addr == nullptr) {
        // libuv reports a read that found nothing with a null address. An empty datagram carries
        // its sender's address instead, so it falls to the branch below together with the read
        // errors.
        g_debug("[eclassrooms] %s %d, nothing to read", "tavro_base_network_forwarding_udp_read_cb",
                __LINE__);
    } else if (tavro::classroom::count_refusal(&priv->bad_reads)) {
        /* Anyone can send empty datagrams: a few lines for a flood. */
        g_warning("[eclassrooms] %s %d, data size: %zd, errno %d (%" G_GUINT64_FORMAT " so far)",
                  "tavro_base_network_forwarding_udp_read_cb", __LINE__, nread, (int)-nread, priv->bad_reads);
    }
}

/* Asks for size bytes; while refused and above one step, asks one step
 * less. Returns the status of the last attempt. */
int step_down_buffer(uv_handle_t *handle, int size, bool send)
{
    int r;
    for (;;) {
        // A fresh copy for each attempt, because the call takes a pointer; size stays the loop's
        // own count.
        int value = size;
        r = send ? uv_send_buffer_size(handle, &value) : uv_recv_buffer_size(handle, &value);
        // Ends on success or once a single step has been tried. A refused 15728640 is followed by
        // 15204352, and so on down to 524288.
        if (r == 0 || size <= kBufferStep)
            break;
        size -= kBufferStep;
    }
    if (r != 0)
        g_warning("[eclassrooms] %s buffer of %d bytes refused: %s", send ? "send" : "receive",
                  size, uv_strerror(r));
    return r;
}

/* The system caps a receive buffer at its limit for unprivileged sockets
 * without refusing the request (the namespace default is far below the
 * sizes asked for here). A burst of pieces longer than the capped buffer,
 * met by a receiver that is briefly off the CPU, loses datagrams and with
 * them whole messages. A privileged process is given what it asked for. */
void receive_buffer_past_cap(uv_handle_t *handle, int size)
{
    uv_os_fd_t fd;
    if (uv_fileno(handle, &fd) != 0)
        return;
    int granted = 0;
    socklen_t len = sizeof granted;
    /* The kernel reports twice what it grants (its bookkeeping share). */
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted / 2 >= size)
        return;
    // Reached only when less than size was granted. With a system limit of 212992 the kernel
    // reports 425984; half of that is far below 15728640, so the forced request is made. It needs
    // CAP_NET_ADMIN, and on a refusal the smaller buffer stays in use.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        g_debug("[eclassrooms] receive buffer capped at %d of %d bytes: %s", granted / 2, size,
                strerror(errno));
}

int udp_bind(TavroForwardingPriv *priv, const char *ip, int port, unsigned flags)
{
    struct sockaddr_in local;
    // Accepts numeric IPv4 addresses only; names are not resolved. On a parse error the bind is
    // skipped and the error becomes the result.
    int r = uv_ip4_addr(ip, port, &local);
    if (r == 0)
        r = uv_udp_bind(&priv->sock.udp, reinterpret_cast<const struct sockaddr *>(&local), flags);
    if (r != 0)
        g_warning("[eclassrooms] bind %s:%d failed: %s", ip, port, uv_strerror(r));
    return r;
}

int udp_handle_init(TavroBaseNetworkForwarding *forwarding, TavroForwardingPriv *priv)
{
    /* A multicast receiver takes its datagrams in batches. */
    const unsigned flags = priv->sub_type == FORWARD_MULTICAST_RECV ? AF_UNSPEC | UV_UDP_RECVMMSG : AF_UNSPEC;
    // With AF_UNSPEC libuv does not create the socket yet; that happens at the bind. Buffer sizes
    // and other options can therefore be set only after udp_bind.
    int r = uv_udp_init_ex(tavro_forwarding_uv_loop(priv), &priv->sock.udp, flags);
    if (r == 0) {
        // The read and close callbacks find their forwarding through data. handle_ready is set
        // only after a successful init, and the sends and close_udp test it, since libuv must not
        // be given a handle it never initialised.
        priv->sock.udp.data = forwarding;
        priv->handle_ready = true;
    }
    return r;
}

/* Result of a UDP set-up: state and the connected / failed operation. */
int udp_setup_done(TavroBaseNetworkForwarding *forwarding, int result)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    auto *klass = TAVRO_BASE_NETWORK_FORWARDING_GET_CLASS(forwarding);
    if (result == 0) {
        // The state is stored before the class is told, so on_connected already sees READY, just
        // as on_connect_failed below already sees DEAD.
        priv->state.store(FORWARD_SOCKET_STATE_READY);
        if (klass->on_connected != nullptr)
            klass->on_connected(forwarding);
    } else {
        // A failure after the handle was initialised leaves it open; close_udp is still needed to
        // close it and give up the reference.
        priv->state.store(FORWARD_SOCKET_STATE_DEAD);
        if (klass->on_connect_failed != nullptr)
            klass->on_connect_failed(forwarding, result);
    }
    return result;
}

int refuse_operation(TavroForwardingPriv *priv, const char *function, bool dead)
{
    g_warning("[eclassrooms] %s %d don't support operation %d", function, __LINE__, priv->sub_type);
    if (dead)
        priv->state.store(FORWARD_SOCKET_STATE_DEAD);
    return -1;
}

/* Checks that the sub-type is first or first + 1 and initialises the
 * handle; false, with the set-up's result in *r, when the set-up ends
 * here. */
bool udp_setup_begin(TavroBaseNetworkForwarding *forwarding, TavroForwardingPriv *priv, int first,
                     const char *function, int *r)
{
    // first is the receive sub-type, and the value after it is taken as its send partner. A
    // mismatch marks the forwarding DEAD without calling on_connect_failed, while a failed handle
    // init goes through udp_setup_done and does call it.
    if (priv->sub_type != first && priv->sub_type != first + 1) {
        *r = refuse_operation(priv, function, true);
        return false;
    }
    *r = udp_handle_init(forwarding, priv);
    if (*r != 0) {
        *r = udp_setup_done(forwarding, *r);
        return false;
    }
    return true;
}

/* A UDP set-up: the common checks, then body(priv) binds and tunes the
 * socket; its result ends the set-up. */
template <typename Body>
int udp_setup(TavroBaseNetworkForwarding *forwarding, int first, const char *function, Body body)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    int r;
    if (!udp_setup_begin(forwarding, priv, first, function, &r))
        return r;
    return udp_setup_done(forwarding, body(priv));
}

int host_address(TavroForwardingPriv *priv, int port)
{
    return uv_ip4_addr(priv->host != nullptr ? priv->host : "", port, &priv->address);
}

} // namespace

int tavro_base_network_forwarding_mulitcast_init(TavroBaseNetworkForwarding *forwarding,
                                                 const char *local_addr)
{
    return udp_setup(forwarding, FORWARD_MULTICAST_RECV, __func__, [&](TavroForwardingPriv *priv) {
        int r;
        const char *host = priv->host != nullptr ? priv->host : "";
        if (priv->sub_type == FORWARD_MULTICAST_RECV) {
            // Bound to the group address rather than a local one, so that Linux delivers only
            // datagrams sent to this group on this port.
            r = udp_bind(priv, host, priv->port, 0);
            if (r == 0) {
                // No interface is named, so the system picks the one to join on. A failed join is
                // logged and does not change the set-up's result.
                int j = uv_udp_set_membership(&priv->sock.udp, host, nullptr, UV_JOIN_GROUP);
                if (j != 0)
                    g_warning("[eclassrooms] join group %s failed: %s", host, uv_strerror(j));
                // The buffer is enlarged before reading starts, so that the first burst already
                // meets the larger one. The second call is needed even on success, because the
                // system's cap is applied without an error.
                if (step_down_buffer(&priv->sock.handle, kMultiRecvBuffer, false) == 0)
                    receive_buffer_past_cap(&priv->sock.handle, kMultiRecvBuffer);
                r = uv_udp_recv_start(&priv->sock.udp, udp_alloc_cb, udp_read_cb);
                priv->last_status = r;
            }
        } else {
            // The group and port are the destination, while the socket itself binds to the next
            // port: with port 5000 it sends from 5001 to 5000.
            host_address(priv, priv->port);
            r = udp_bind(priv, local_addr, priv->port + 1, 0);
            if (r == 0) {
                r = uv_udp_set_multicast_interface(&priv->sock.udp, local_addr);
                // A ttl of 8 lets a datagram pass at most seven routers, and loop 0 keeps this
                // host from receiving its own datagrams. The results of these calls and of the
                // buffer request are not kept; the bind and the choice of interface decide the
                // outcome.
                uv_udp_set_multicast_ttl(&priv->sock.udp, 8);
                uv_udp_set_multicast_loop(&priv->sock.udp, 0);
                step_down_buffer(&priv->sock.handle, kSendBuffer, true);
            }
        }
        return r;
    });
}

int tavro_base_network_forwarding_udp_init(TavroBaseNetworkForwarding *forwarding,
                                           const char *local_addr)
{
    return udp_setup(forwarding, FORWARD_UDP_RECV, __func__, [&](TavroForwardingPriv *priv) {
        int r;
        // The flag lets the bind succeed while another socket that also set it holds the port.
        // Here it applies to the receiver and the sender alike.
        r = udp_bind(priv, local_addr, priv->port, UV_UDP_REUSEADDR);
        if (r == 0 && priv->sub_type == FORWARD_UDP_RECV) {
            int size = kMultiRecvBuffer;
            // The size is asked for once, without stepping down, and a refusal does not fail the
            // set-up. For the sender below, the last step-down attempt does decide the result.
            if (uv_recv_buffer_size(&priv->sock.handle, &size) == 0)
                receive_buffer_past_cap(&priv->sock.handle, kMultiRecvBuffer);
            r = uv_udp_recv_start(&priv->sock.udp, udp_alloc_cb, udp_read_cb);
            priv->last_status = r;
        } else if (r == 0) {
            host_address(priv, priv->port);
            uv_udp_set_ttl(&priv->sock.udp, 8);
            r = step_down_buffer(&priv->sock.handle, kSendBuffer, true);
        }
        return r;
    });
}

int tavro_base_network_forwarding_broadcast_init(TavroBaseNetworkForwarding *forwarding,
                                                 const char *local_addr)
{
    return udp_setup(forwarding, FORWARD_BROADCAST_RECV, __func__, [&](TavroForwardingPriv *priv) {
        int r;
        if (priv->sub_type == FORWARD_BROADCAST_RECV) {
            // Takes all local addresses instead of local_addr, because on Linux a UDP socket bound
            // to one unicast address is not given broadcasts.
            r = udp_bind(priv, "0.0.0.0", priv->port, UV_UDP_REUSEADDR);
            if (r == 0)
                r = uv_udp_recv_start(&priv->sock.udp, udp_alloc_cb, udp_read_cb);
            // Records the result of the bind or of starting to read. The buffer request below is
            // not included, although its failure also ends the set-up as failed.
            priv->last_status = r;
            if (r == 0) {
                int size = kBroadcastRecvBuffer;
                r = uv_recv_buffer_size(&priv->sock.handle, &size);
                if (r == 0)
                    receive_buffer_past_cap(&priv->sock.handle, kBroadcastRecvBuffer);
            }
        } else {
            r = udp_bind(priv, local_addr, priv->port, 0);
            if (r == 0) {
                uv_udp_set_ttl(&priv->sock.udp, 2);
                // The kernel refuses to send to a broadcast address unless this option is set.
                uv_udp_set_broadcast(&priv->sock.udp, 1);
                r = host_address(priv, priv->port);
            }
        }
        return r;
    });
}

// The main loop, host and port must be set beforehand. The sub-type alone picks the set-up; the
// local address is worked out for every call but is not passed to the TCP one.
int tavro_base_network_forwarding_start(TavroBaseNetworkForwarding *forwarding)
{
    g_return_val_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding), -1);
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    char chosen[INET6_ADDRSTRLEN] = "";
    int count = tavro_get_network_interface_addr(chosen, sizeof chosen);
    const char *local = count == 1 ? chosen : "0.0.0.0";
    switch (priv->sub_type) {
    case FORWARD_MULTICAST_RECV:
    case FORWARD_MULTICAST_SEND:
        return tavro_base_network_forwarding_mulitcast_init(forwarding, local);
    case FORWARD_UDP_RECV:
    case FORWARD_UDP_SEND:
        return tavro_base_network_forwarding_udp_init(forwarding, local);
    case FORWARD_BROADCAST_RECV:
    case FORWARD_BROADCAST_SEND:
        return tavro_base_network_forwarding_broadcast_init(forwarding, local);
    case FORWARD_TCP_LISTEN:
    case FORWARD_TCP_CONNECT:
        return tavro_base_network_forwarding_tcp_init(forwarding);
    default:
        g_warning("dont support %d", priv->sub_type);
        return -1;
    }
}

namespace {

struct UdpSend {
    // Must stay the first member: udp_send_cb turns libuv's request pointer straight back into the
    // UdpSend around it.
    uv_udp_send_t req;
    guint8 *data;
};

void udp_send_cb(uv_udp_send_t *req, int status)
{
    auto *send = reinterpret_cast<UdpSend *>(req);
    if (status != 0)
        g_debug("[eclassrooms] udp send status %d", status);
    // libuv calls back once for each send it accepted, also with a cancel status when the handle
    // is closed first, so the bytes and the request are freed on those paths too.
    g_free(send->data);
    g_free(send);
}

void udp_close_cb(uv_handle_t *handle)
{
    g_debug("[eclassrooms] udp forwarding %p closed", handle->data);
    // The handle lies in the object's private data, so the reference may go only now that libuv
    // has finished with it.
    g_object_unref(handle->data);
}

} // namespace

// Takes over data in every case, so the caller must not touch it afterwards. The result is 0 even
// when the datagram is dropped, either because the forwarding is closing or because libuv refuses
// it.
int tavro_base_network_forwarding_send_udp(TavroBaseNetworkForwarding *forwarding, guint8 *data,
                                           gsize size)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (!priv->handle_ready || priv->closing.load() != 0) {
        g_free(data);
        return 0;
    }
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char *>(data), static_cast<unsigned>(size));
    /* Straight to the socket while nothing waits before it: libuv's queued
     * send would hand a datagram that follows another in the same loop turn
     * to the socket only in the next one. When the socket is full (or
     * datagrams already wait), the datagram queues behind the others. */
    const int sent = uv_udp_try_send(&priv->sock.udp, &buf, 1,
                                     reinterpret_cast<const struct sockaddr *>(&priv->address));
    // Zero or more means that the kernel has its own copy, so the bytes can be freed at once. A
    // negative result leads to the queued send below.
    if (sent >= 0) {
        g_free(data);
        return 0;
    }
    auto *send = g_new0(UdpSend, 1);
    send->data = data;
    // libuv copies the buffer descriptor and the address but not the bytes, so buf may live on the
    // stack while data has to last until udp_send_cb. After a refusal that callback never comes,
    // hence the two frees here.
    int r = uv_udp_send(&send->req, &priv->sock.udp, &buf, 1,
                        reinterpret_cast<const struct sockaddr *>(&priv->address), udp_send_cb);
    if (r != 0) {
        g_debug("[eclassrooms] udp send refused %d", r);
        g_free(data);
        g_free(send);
    }
    return 0;
}

// Takes over each datagram's bytes, but not the two arrays, which need to last only for the call.
int tavro_base_network_forwarding_send_udp_many(TavroBaseNetworkForwarding *forwarding, guint8 *const *data,
                                                const gsize *sizes, size_t count)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    size_t done = 0;
    uv_os_fd_t fd = -1;
    // This path goes around libuv's queue, so it is open only while that queue is empty; otherwise
    // new datagrams would overtake waiting ones. When the forwarding is closing, the loop at the
    // end still hands each datagram to send_udp, which frees it.
    if (priv->handle_ready && priv->closing.load() == 0 && uv_udp_get_send_queue_count(&priv->sock.udp) == 0 &&
        uv_fileno(&priv->sock.handle, &fd) == 0) {
        /* One system call for up to kSendBatch datagrams: what a message
         * cut into pieces costs the sender is then mostly the copy. */
        constexpr size_t kSendBatch = 64;
        struct mmsghdr msgs[kSendBatch];
        struct iovec iov[kSendBatch];
        while (done < count) {
            const size_t n = std::min(count - done, kSendBatch);
            memset(msgs, 0, n * sizeof msgs[0]);
            for (size_t i = 0; i < n; i++) {
                iov[i].iov_base = data[done + i];
                iov[i].iov_len = sizes[done + i];
                msgs[i].msg_hdr.msg_name = &priv->address;
                msgs[i].msg_hdr.msg_namelen = sizeof priv->address;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
            if (sent <= 0)
                break; /* full (or refused): the rest goes through libuv */
            for (int i = 0; i < sent; i++)
                g_free(data[done + static_cast<size_t>(i)]);
            // A call may take only part of a batch. With 150 datagrams, a first call taking 64 and
            // a second taking 40 give done = 104, and the next batch holds the remaining 46.
            done += static_cast<size_t>(sent);
        }
    }
    for (; done < count; done++)
        tavro_base_network_forwarding_send_udp(forwarding, data[done], sizes[done]);
    return 0;
}

namespace {

/* The largest payload of one IPv4 UDP datagram, and so of one segmented
 * send. */
constexpr size_t kMaxUdpPayload = 65507;
/* The kernel cuts at most this many datagrams out of one send. */
constexpr size_t kMaxSegments = 64;
/* Segmented sends handed to one sendmmsg. */
constexpr size_t kSegmentedSends = 16;

/* Errors by which the kernel refuses to segment a send at all (rather than
 * being out of room for it now). */
bool segmentation_refused(int error)
{
    // EAGAIN, the error of a full socket, is not listed: that state passes, while a refusal noted
    // in the private data turns segmentation off for the later sends of this forwarding.
    return error == EINVAL || error == EIO || error == EMSGSIZE || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

} // namespace

// heads holds count headers of head_size bytes each; payload is cut every piece bytes. Both are
// only read and stay the caller's. count has to match size, since size - offset would wrap if the
// last offset passed the end: size 3000 with piece 1400 needs count 3, and the last piece has 200
// bytes.
int tavro_base_network_forwarding_send_udp_pieces(TavroBaseNetworkForwarding *forwarding, const guint8 *heads,
                                                  gsize head_size, size_t count, const guint8 *payload,
                                                  gsize size, gsize piece)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (!priv->handle_ready || priv->closing.load() != 0 || count == 0)
        return 0;
    const size_t datagram = head_size + piece;
    // With a 16-byte header and a piece of 1400 a datagram has 1416 bytes, and 65507 / 1416 gives
    // 46 for each send. For 500-byte datagrams the division gives 131, so the limit of 64 applies.
    const size_t per_send = std::min(kMaxSegments, kMaxUdpPayload / datagram);
    size_t done = 0;
    uv_os_fd_t fd = -1;
    if (!priv->segmentation_refused && per_send > 1 && uv_udp_get_send_queue_count(&priv->sock.udp) == 0 &&
        uv_fileno(&priv->sock.handle, &fd) == 0) {
        /* Each send is a run of equal datagrams (only the last of all may
         * be shorter), header and payload side by side without a copy; the
         * kernel cuts it at every datagram's end. */
        struct mmsghdr msgs[kSegmentedSends];
        struct iovec iov[kSegmentedSends][2 * kMaxSegments];
        union {
            char buf[CMSG_SPACE(sizeof(uint16_t))];
            // Gives the byte buffer the alignment of cmsghdr, as CMSG_FIRSTHDR returns a pointer
            // into it.
            struct cmsghdr align;
        } control[kSegmentedSends];
        // The value fits in 16 bits: per_send above 1 means that two datagrams fit into 65507
        // bytes, so each has at most 32753.
        const uint16_t segment = static_cast<uint16_t>(datagram);
        while (done < count) {
            // Also clears the control fields of the previous round, which a send of a single
            // datagram does not fill in.
            memset(msgs, 0, sizeof msgs);
            size_t n = 0;
            for (size_t at = done; n < kSegmentedSends && at < count; n++) {
                const size_t segments = std::min(per_send, count - at);
                for (size_t k = 0; k < segments; k++) {
                    const size_t i = at + k, offset = i * piece;
                    iov[n][2 * k] = {const_cast<guint8 *>(heads + i * head_size), head_size};
                    iov[n][2 * k + 1] = {const_cast<guint8 *>(payload + offset), std::min(piece, size - offset)};
                }
                struct msghdr &h = msgs[n].msg_hdr;
                h.msg_name = &priv->address;
                h.msg_namelen = sizeof priv->address;
                h.msg_iov = iov[n];
                h.msg_iovlen = 2 * segments;
                if (segments > 1) {
                    // Tells the kernel where to cut, for this send only. A lone datagram needs no
                    // cut and goes out without it.
                    h.msg_control = control[n].buf;
                    h.msg_controllen = sizeof control[n].buf;
                    struct cmsghdr *c = CMSG_FIRSTHDR(&h);
                    c->cmsg_level = IPPROTO_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof segment);
                    memcpy(CMSG_DATA(c), &segment, sizeof segment);
                }
                at += segments;
            }
            const int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
            if (sent <= 0) {
                if (sent < 0 && segmentation_refused(errno)) {
                    priv->segmentation_refused = true;
                    g_info("[eclassrooms] the kernel does not cut this socket's sends (%s): datagrams go one "
                           "by one",
                           strerror(errno));
                }
                break; /* full (or refused): the rest is copied */
            }
            // Each datagram took two iovec entries, so half the entry count is the number of
            // datagrams sent. For 100 datagrams at 46 a send, the sends hold 46, 46 and 8; if the
            // kernel takes only two, done is 92 and the next round builds the last 8 again.
            for (int m = 0; m < sent; m++)
                done += msgs[m].msg_hdr.msg_iovlen / 2;
        }
    }
    if (done == count)
        return 0;
    std::vector<guint8 *> data;
    std::vector<gsize> sizes;
    // Starts at done, so nothing is sent twice. Header and payload are copied into a heap buffer
    // for each datagram, because send_udp_many frees what it is given while heads and payload
    // belong to the caller.
    for (size_t i = done; i < count; i++) {
        const size_t offset = i * piece, n = std::min(piece, size - offset);
        auto *d = static_cast<guint8 *>(g_malloc(head_size + n));
        memcpy(d, heads + i * head_size, head_size);
        memcpy(d + head_size, payload + offset, n);
        data.push_back(d);
        sizes.push_back(head_size + n);
    }
    return tavro_base_network_forwarding_send_udp_many(forwarding, data.data(), sizes.data(), data.size());
}

// Returns -1 if a close has already begun. Otherwise it gives up one reference: at once when there
// is no handle, or in udp_close_cb, which libuv runs later from the loop.
int tavro_base_network_forwarding_close_udp(TavroBaseNetworkForwarding *forwarding)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    if (!tavro_forwarding_begin_close(forwarding, __func__))
        return -1;
    if (!priv->handle_ready) {
        g_object_unref(forwarding);
        return 0;
    }
    uv_udp_recv_stop(&priv->sock.udp);
    uv_close(&priv->sock.handle, udp_close_cb);
    return 0;
}

// Redirects a running sender: the send functions read priv->address on each call, and set_host
// alone would not change it. Datagrams already queued keep the address libuv copied. A parse error
// is only logged.
void tavro_base_network_forwarding_reset_udp_dstaddr(TavroBaseNetworkForwarding *forwarding,
                                                     const char *host, int port)
{
    g_return_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding));
    tavro_base_network_forwarding_set_host(forwarding, host, port);
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    int r = host_address(priv, port);
    g_info("[eclassrooms] %s %d %s:%d  r=%d", __func__, __LINE__, priv->host ? priv->host : "",
           port, r);
}

// Accepts 0 up to DEAD, the highest state; with other values the state stays as it was. It only
// stores the value, so no callback or socket work follows.
void tavro_base_network_forwarding_set_state(TavroBaseNetworkForwarding *forwarding, int state)
{
    g_return_if_fail(IS_TAVRO_BASE_NETWORK_FORWARDING(forwarding));
    if (state < 0 || state > FORWARD_SOCKET_STATE_DEAD) {
        g_warning("[eclassrooms] %s %d error state: %d", __func__, __LINE__, state);
        return;
    }
    tavro_forwarding_priv(forwarding)->state.store(state);
}

// -1 stands for a null forwarding. It cannot be mistaken for an id, because the counter is
// unsigned and the result has 64 bits.
gint64 tavro_base_network_forwarding_get_conn_id(TavroBaseNetworkForwarding *forwarding)
{
    return forwarding ? tavro_forwarding_priv(forwarding)->conn_id : -1;
}

int tavro_base_network_forwarding_get_sub_type(TavroBaseNetworkForwarding *forwarding)
{
    return forwarding ? tavro_forwarding_priv(forwarding)->sub_type : -1;
}

int tavro_base_network_forwarding_get_state(TavroBaseNetworkForwarding *forwarding)
{
    return forwarding ? tavro_forwarding_priv(forwarding)->state.load() : -1;
}

// Turns null as soon as a close begins, so callers have to expect null from an object that still
// exists.
gpointer tavro_base_network_forwarding_get_user_data(TavroBaseNetworkForwarding *forwarding)
{
    return forwarding ? tavro_forwarding_priv(forwarding)->user_data : nullptr;
}

// The port last given to set_host. A multicast sender is bound to the one above it.
int tavro_base_network_forwarding_get_port(TavroBaseNetworkForwarding *forwarding)
{
    return forwarding ? tavro_forwarding_priv(forwarding)->port : -1;
}
