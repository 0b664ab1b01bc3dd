/*
 * Gives three GObject subclasses of the base network forwarding one shared receive handler that
 * passes a datagram straight to the data callback. A constructor creates the instance with its
 * sub-type property set and returns it as the base type; class init puts the handler into the
 * on_datagram slot, so a caller of that slot need not know the kind. The callback, its user data
 * and the connection id come from the forwarding's private state.
 */
#include "tavro-datagram-network-forwardings.h"

#include "tavro-network-forwarding-priv.h"

// None of the three instance structs adds a field. parent_instance has to come first, because
// GObject casts between base and derived type by address.
struct _TavroMulitcastNetworkForwarding {
    TavroBaseNetworkForwarding parent_instance;
};
struct _TavroUdpNetworkForwarding {
    TavroBaseNetworkForwarding parent_instance;
};
struct _TavroBroadcastNetworkForwarding {
    TavroBaseNetworkForwarding parent_instance;
};

G_DEFINE_TYPE(TavroMulitcastNetworkForwarding, tavro_mulitcast_network_forwarding,
              TAVRO_TYPE_BASE_NETWORK_FORWARDING)
G_DEFINE_TYPE(TavroUdpNetworkForwarding, tavro_udp_network_forwarding,
              TAVRO_TYPE_BASE_NETWORK_FORWARDING)
G_DEFINE_TYPE(TavroBroadcastNetworkForwarding, tavro_broadcast_network_forwarding,
              TAVRO_TYPE_BASE_NETWORK_FORWARDING)

namespace {

void datagram_on_datagram(TavroBaseNetworkForwarding *forwarding, gsize size, const guint8 *data)
{
    TavroForwardingPriv *priv = tavro_forwarding_priv(forwarding);
    // With no data callback set, the datagram is dropped here without a log line.
    if (priv->data_cb != nullptr)
        priv->data_cb(priv->user_data, priv->conn_id, size, data);
}

} // namespace

static void tavro_mulitcast_network_forwarding_class_init(TavroMulitcastNetworkForwardingClass *klass)
{
    TAVRO_BASE_NETWORK_FORWARDING_CLASS(klass)->on_datagram = datagram_on_datagram;
}
static void tavro_mulitcast_network_forwarding_init(TavroMulitcastNetworkForwarding *) {}

static void tavro_udp_network_forwarding_class_init(TavroUdpNetworkForwardingClass *klass)
{
    TAVRO_BASE_NETWORK_FORWARDING_CLASS(klass)->on_datagram = datagram_on_datagram;
}
static void tavro_udp_network_forwarding_init(TavroUdpNetworkForwarding *) {}

static void tavro_broadcast_network_forwarding_class_init(TavroBroadcastNetworkForwardingClass *klass)
{
    TAVRO_BASE_NETWORK_FORWARDING_CLASS(klass)->on_datagram = datagram_on_datagram;
}
static void tavro_broadcast_network_forwarding_init(TavroBroadcastNetworkForwarding *) {}

TavroBaseNetworkForwarding *tavro_mulitcast_network_forwarding_new(int sub_type)
{
    // The sub-type property is inherited, as these classes install none of their own.
    return TAVRO_BASE_NETWORK_FORWARDING(
        g_object_new(TAVRO_TYPE_MULITCAST_NETWORK_FORWARDING, "sub-type", sub_type, NULL));
}

TavroBaseNetworkForwarding *tavro_udp_network_forwarding_new(int sub_type)
{
    return TAVRO_BASE_NETWORK_FORWARDING(
        g_object_new(TAVRO_TYPE_UDP_NETWORK_FORWARDING, "sub-type", sub_type, NULL));
}

TavroBaseNetworkForwarding *tavro_broadcast_network_forwarding_new(int sub_type)
{
    return TAVRO_BASE_NETWORK_FORWARDING(
        g_object_new(TAVRO_TYPE_BROADCAST_NETWORK_FORWARDING, "sub-type", sub_type, NULL));
}
