/* Network forwardings: one socket endpoint of a classroom tunnel (a
 * multicast, broadcast or unicast UDP receiver or sender, a TCP listener, or
 * one TCP connection). The kinds derive from TavroBaseNetworkForwarding and
 * fill its class operations; the sub-type chosen at construction selects
 * what start sets up.
 *
 * Threads: construction and the setters (mainloop, host, callbacks) run on
 * the owner's thread before start. start, the sends, the closes and
 * reset_udp_dstaddr run on the session loop thread (owners reach them
 * through tavro_mainloop_call_sync); every user callback is called on the
 * loop thread. set_state and the accessors may be called from any thread
 * (the state is atomic). The conn id counter is process-wide and atomic.
 * A close clears the user data and callbacks, so nothing reaches the owner
 * once it has closed the forwarding. */
#pragma once

#include <glib-object.h>
#include <netinet/in.h>

#include "tavro-mainloop.h"

G_BEGIN_DECLS

typedef enum {
    FORWARD_TYPE_BASE = 1,
    FORWARD_TYPE_MULTICAST = 2,
    FORWARD_TYPE_TCP = 3,
    FORWARD_TYPE_UDP = 4,
    FORWARD_TYPE_BROADCAST = 5,
} TavroForwardType;

typedef enum {
    FORWARD_MULTICAST_RECV = 1,
    FORWARD_MULTICAST_SEND = 2,
    FORWARD_UDP_RECV = 3,
    FORWARD_UDP_SEND = 4,
    FORWARD_BROADCAST_RECV = 5,
    FORWARD_BROADCAST_SEND = 6,
    FORWARD_TCP_LISTEN = 7,
    FORWARD_TCP_CONNECT = 8,
} TavroForwardSubType;

typedef enum {
    FORWARD_SOCKET_STATE_INIT = 0,
    FORWARD_SOCKET_STATE_READY = 3,
    FORWARD_SOCKET_STATE_DEAD = 4,
} TavroForwardSocketState;

#define TAVRO_TYPE_BASE_NETWORK_FORWARDING (tavro_base_network_forwarding_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroBaseNetworkForwarding, tavro_base_network_forwarding, TAVRO,
                         BASE_NETWORK_FORWARDING, GObject)
#define IS_TAVRO_BASE_NETWORK_FORWARDING(obj) TAVRO_IS_BASE_NETWORK_FORWARDING(obj)

/* User callbacks; user_data is what set_userdata_usercallbak gave. */
typedef void (*TavroForwardingDataFunc)(gpointer user_data, guint32 conn_id, gsize size,
                                        const guint8 *data);
typedef void (*TavroForwardingNewClientFunc)(gpointer user_data,
                                             TavroBaseNetworkForwarding *listener,
                                             TavroBaseNetworkForwarding *client);
typedef void (*TavroForwardingEventFunc)(gpointer user_data, TavroBaseNetworkForwarding *forwarding);
typedef void (*TavroForwardingStatusFunc)(gpointer user_data,
                                          TavroBaseNetworkForwarding *forwarding, int status);
typedef void (*TavroForwardingWriteDoneFunc)(gpointer user_data,
                                             TavroBaseNetworkForwarding *forwarding, gsize size);

struct _TavroBaseNetworkForwardingClass {
    GObjectClass parent_class;

    gpointer reserved;
    void (*on_connected)(TavroBaseNetworkForwarding *forwarding);
    void (*on_datagram)(TavroBaseNetworkForwarding *forwarding, gsize size, const guint8 *data);
    void (*on_data)(TavroBaseNetworkForwarding *forwarding);
    void (*on_read_end)(TavroBaseNetworkForwarding *forwarding);
    void (*on_connect_failed)(TavroBaseNetworkForwarding *forwarding, int status);
    void (*on_write_done)(TavroBaseNetworkForwarding *forwarding, gsize size);
    void (*on_closed)(TavroBaseNetworkForwarding *forwarding);
    void (*on_new_client)(TavroBaseNetworkForwarding *listener, TavroBaseNetworkForwarding *client);
};

/* Construction (owner's thread). */
TavroBaseNetworkForwarding *tavro_network_forwarding_new(int type, int sub_type);
void tavro_base_network_forwarding_set_mainloop(TavroBaseNetworkForwarding *forwarding,
                                                TavroMainloop *mainloop);
void tavro_base_network_forwarding_set_host(TavroBaseNetworkForwarding *forwarding,
                                            const char *host, int port);
void tavro_base_network_forwarding_set_userdata_usercallbak(TavroBaseNetworkForwarding *forwarding,
                                                            gpointer user_data,
                                                            TavroForwardingDataFunc data_cb);
void tavro_base_network_forwarding_set_somecallbak(TavroBaseNetworkForwarding *forwarding,
                                                   TavroForwardingNewClientFunc new_client,
                                                   TavroForwardingEventFunc connected,
                                                   TavroForwardingStatusFunc connect_failed,
                                                   TavroForwardingWriteDoneFunc write_done,
                                                   TavroForwardingEventFunc read_ended,
                                                   TavroForwardingEventFunc closed);

/* Loop thread. */
int tavro_base_network_forwarding_start(TavroBaseNetworkForwarding *forwarding);
/* Sends one datagram to the forwarding's address; takes data (g_malloc). */
int tavro_base_network_forwarding_send_udp(TavroBaseNetworkForwarding *forwarding, guint8 *data,
                                           gsize size);
/* Sends count datagrams to the forwarding's address, in order, as many to
 * a system call as the socket takes while no datagram waits in libuv's
 * queue; the others queue behind as with the call above. Takes every
 * data[i] (g_malloc). */
int tavro_base_network_forwarding_send_udp_many(TavroBaseNetworkForwarding *forwarding, guint8 *const *data,
                                                const gsize *sizes, size_t count);
/* Sends count datagrams to the forwarding's address, in order: datagram i
 * is the head_size bytes at heads + i * head_size followed by the payload's
 * bytes from i * piece on (piece bytes, fewer for the last). Equal-size
 * datagrams go many to one system call, the kernel cutting them apart; what
 * the socket cannot take now is copied and queued as above. Nothing of the
 * caller's is kept after the call. */
int tavro_base_network_forwarding_send_udp_pieces(TavroBaseNetworkForwarding *forwarding, const guint8 *heads,
                                                  gsize head_size, size_t count, const guint8 *payload,
                                                  gsize size, gsize piece);
int tavro_base_network_forwarding_close_udp(TavroBaseNetworkForwarding *forwarding);
void tavro_base_network_forwarding_reset_udp_dstaddr(TavroBaseNetworkForwarding *forwarding,
                                                     const char *host, int port);
int tavro_base_network_forwarding_mulitcast_init(TavroBaseNetworkForwarding *forwarding,
                                                 const char *local_addr);
int tavro_base_network_forwarding_udp_init(TavroBaseNetworkForwarding *forwarding,
                                           const char *local_addr);
int tavro_base_network_forwarding_broadcast_init(TavroBaseNetworkForwarding *forwarding,
                                                 const char *local_addr);

/* Any thread. */
void tavro_base_network_forwarding_set_state(TavroBaseNetworkForwarding *forwarding, int state);
gint64 tavro_base_network_forwarding_get_conn_id(TavroBaseNetworkForwarding *forwarding);
int tavro_base_network_forwarding_get_sub_type(TavroBaseNetworkForwarding *forwarding);
int tavro_base_network_forwarding_get_state(TavroBaseNetworkForwarding *forwarding);
gpointer tavro_base_network_forwarding_get_user_data(TavroBaseNetworkForwarding *forwarding);
int tavro_base_network_forwarding_get_port(TavroBaseNetworkForwarding *forwarding);

/* The local IPv4 address the UDP set-ups use: walks the interfaces, skips
 * those whose hardware address starts "00:" (but not "00:0b:00") and those
 * whose name has a token starting with ware/loop/vpn/tun/Box/LAN/box;
 * returns how many IPv4 addresses qualified and copies the first one to
 * out (size at least INET_ADDRSTRLEN). Only a count of exactly 1 is used. */
int tavro_get_network_interface_addr(char *out, gsize out_size);

G_END_DECLS

#ifdef __cplusplus
#include <string>
#include <vector>

namespace tavro::classroom {

/* One entry of the system's interface list, as the choice sees it. */
struct InterfaceEntry {
    std::string name;
    unsigned char mac[6];
    bool ipv4;
    std::string address;
};

/* The choice itself over a given list (in the system's order). */
int choose_interface_address(const std::vector<InterfaceEntry> &entries, std::string *chosen);

} // namespace tavro::classroom
#endif
