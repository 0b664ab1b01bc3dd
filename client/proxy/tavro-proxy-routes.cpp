/* The proxies' rows of the guest router: SOCKS5, ADB, reverse, DNS and
 * net-proxy daemon messages from the data channel. */
#include "tavro-guest-routes.h"
#include "tavro-proxy.h"

namespace {

// Takes the handler as a template argument, so each row of the table gets a plain function of its
// own with nothing captured. It only unpacks the message into the payload, size and context order
// that the SOCKS5 handlers expect.
template <void (*Handler)(const void *, size_t, TavroContext *)>
void socks5_route(const TavroDataMessage &message)
{
    Handler(message.payload, message.size, message.context);
}

void adb_data(const TavroDataMessage &message)
{
    tavro_adb_proxy_server_handle_agent_data(message.context, message.payload, message.size);
}

/* 54 to 56: the reverse proxy first, the daemon connection when it does not
 * claim the message. */
void reverse_or_daemon(const TavroDataMessage &message)
{
    // Three rows share this function, so the number of the row that matched has to travel along
    // for the handlers to tell the messages apart.
    const int type = static_cast<int>(message.type);
    if (!tavro_net_reverse_proxy_handle_agent_message(type, message.payload, message.size, message.context))
        tavro_net_proxy_daemon_handle_agent_message(type, message.payload, message.size, message.context);
}

// The type is a constant here because a single row, 57, leads to this function.
void dns_message(const TavroDataMessage &message)
{
    tavro_dns_proxy_handle_agent_message(57, message.payload, message.size, message.context);
}

void daemon_message(const TavroDataMessage &message)
{
    tavro_net_proxy_daemon_handle_agent_message(58, message.payload, message.size, message.context);
}

// Each row ties one message type to one function. A new type needs a row here, and a function that
// passes a fixed number must agree with its row. The table has static storage, so it outlives the
// registration call.
constexpr TavroDataRoute kDataRoutes[] = {
    {4, socks5_route<tavro_socks5_proxy_handle_proxy_control>, TavroRouteThread::InPlace},
    {5, socks5_route<tavro_socks5_proxy_handle_proxy_data>, TavroRouteThread::InPlace},
    {6, socks5_route<tavro_socks5_proxy_handle_disconnect_notify>, TavroRouteThread::InPlace},
    {24, adb_data, TavroRouteThread::InPlace},
    {54, reverse_or_daemon, TavroRouteThread::InPlace},
    {55, reverse_or_daemon, TavroRouteThread::InPlace},
    {56, reverse_or_daemon, TavroRouteThread::InPlace},
    {57, dns_message, TavroRouteThread::InPlace},
    {58, daemon_message, TavroRouteThread::InPlace},
};

} // namespace

void tavro_proxy_routes_register(TavroContext *context)
{
    tavro_guest_add_data_routes(context, TAVRO_ROUTES(kDataRoutes));
}
