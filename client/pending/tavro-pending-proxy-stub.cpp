/* Stand-in: replaced by the network proxy subsystem. No proxy runs. */
#include "tavro-pending-proxy.h"

#include <glib.h>

// Answers as if no proxy were running: requests are logged or ignored and no state is kept, so
// stopping a server that was never started is harmless.
int tavro_adb_proxy_server_get_addr(TavroContext *, char *, size_t)
{
    // The buffer is left unwritten, so callers must not read it after a 0.
    return 0;
}

void tavro_adb_proxy_server_set_enabled(TavroContext *, int enabled)
{
    g_debug("[pending] adb proxy %d", enabled);
}

void tavro_net_proxy_daemon_enable(TavroContext *, cJSON *)
{
}

void tavro_net_proxy_daemon_detach(TavroContext *)
{
}

uint16_t tavro_net_reverse_proxy_start_direct_server(TavroContext *, int udp,
                                                     const char *remote_host,
                                                     uint16_t remote_port)
{
    g_debug("[pending] direct proxy %s %s:%u", udp ? "udp" : "tcp", remote_host, remote_port);
    // Port 0 cannot be connected to, so it tells the caller that no local server listens.
    return 0;
}

void tavro_net_reverse_proxy_stop_direct_server(TavroContext *, int udp, uint16_t local_port)
{
    g_debug("[pending] stop direct proxy %s %u", udp ? "udp" : "tcp", local_port);
}
