/* The three datagram kinds of network forwarding: multicast (type 2), UDP
 * (type 4) and broadcast (type 5). Each fills only on_datagram, which hands
 * the datagram to the data callback; threads as for the base. */
#pragma once

#include "tavro-base-network-forwarding.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_MULITCAST_NETWORK_FORWARDING (tavro_mulitcast_network_forwarding_get_type())
G_DECLARE_FINAL_TYPE(TavroMulitcastNetworkForwarding, tavro_mulitcast_network_forwarding, TAVRO,
                     MULITCAST_NETWORK_FORWARDING, TavroBaseNetworkForwarding)
#define TAVRO_TYPE_UDP_NETWORK_FORWARDING (tavro_udp_network_forwarding_get_type())
G_DECLARE_FINAL_TYPE(TavroUdpNetworkForwarding, tavro_udp_network_forwarding, TAVRO,
                     UDP_NETWORK_FORWARDING, TavroBaseNetworkForwarding)
#define TAVRO_TYPE_BROADCAST_NETWORK_FORWARDING (tavro_broadcast_network_forwarding_get_type())
G_DECLARE_FINAL_TYPE(TavroBroadcastNetworkForwarding, tavro_broadcast_network_forwarding, TAVRO,
                     BROADCAST_NETWORK_FORWARDING, TavroBaseNetworkForwarding)

TavroBaseNetworkForwarding *tavro_mulitcast_network_forwarding_new(int sub_type);
TavroBaseNetworkForwarding *tavro_udp_network_forwarding_new(int sub_type);
TavroBaseNetworkForwarding *tavro_broadcast_network_forwarding_new(int sub_type);

G_END_DECLS
