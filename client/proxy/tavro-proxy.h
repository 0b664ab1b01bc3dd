/* Entry points of the network proxies for the rest of the client.
 *
 * Who calls what:
 * - the data-port-open handler: tavro_socks5_proxy_start, then
 *   tavro_dns_proxy_attach (each with the context);
 * - the context teardown: tavro_socks5_proxy_stop, then tavro_dns_proxy_detach;
 * - the guest router, through the rows of tavro-proxy-routes.cpp, for the
 *   agent messages of the guest:
 *   type 4 tavro_socks5_proxy_handle_proxy_control, 5 ..._proxy_data,
 *   6 ..._disconnect_notify (payload, length, context), and type 57
 *   tavro_dns_proxy_handle_agent_message (57, payload, length, context).
 *
 * - the data-port-open handler also calls tavro_net_reverse_proxy_attach
 *   (after the SOCKS5 proxy) and, on an Android desktop,
 *   tavro_adb_proxy_server_set_enabled with tavro_adb_proxy_server_is_enabled;
 * - the context teardown stops, in this order, the ADB proxy, the SOCKS5
 *   proxy, the DNS proxy, the net-proxy daemon connection and the reverse
 *   proxy, on the session loop and before it ends (what they own is the
 *   loop's: handles, timers, sessions). Every attach (the SOCKS5 start, the
 *   DNS, reverse and ADB attaches, the daemon's enable) refuses once the
 *   context's end has begun, and an attach that raced the teardown detaches
 *   itself again, so nothing of the loop's outlives it;
 * - the router hands type 24 to tavro_adb_proxy_server_handle_agent_data,
 *   54 to 56 to tavro_net_reverse_proxy_handle_agent_message and, when that
 *   answers 0 (not claimed), to tavro_net_proxy_daemon_handle_agent_message,
 *   which also takes type 58;
 * - the commands "adb-proxy-server", "adb-proxy-server-addr",
 *   "net-proxy-daemon" and "net-reverse-direct-proxy" reach the ADB proxy,
 *   the daemon connection and the direct servers.
 *
 * Threads: every function may be called from any thread. The SOCKS5
 * handlers copy the payload and queue it for the session loop (they never
 * wait); the DNS handler waits until the session loop has handled the
 * message, so it must not be called on the session loop thread of another
 * context's loop that waits for this one. tavro_socks5_proxy_stop and
 * tavro_dns_proxy_detach wait for the loop (inline on the loop thread).
 * Outgoing agent messages (types 4, 5, 6 and 58) leave on the session loop
 * thread through send_data_to_vm_wrap. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavro_socks5_proxy_start(TavroContext *context);
void tavro_socks5_proxy_stop(TavroContext *context);
void tavro_socks5_proxy_handle_proxy_control(const void *data, size_t length, TavroContext *context);
void tavro_socks5_proxy_handle_proxy_data(const void *data, size_t length, TavroContext *context);
void tavro_socks5_proxy_handle_disconnect_notify(const void *data, size_t length, TavroContext *context);

void tavro_dns_proxy_attach(TavroContext *context);
void tavro_dns_proxy_detach(TavroContext *context);
void tavro_dns_proxy_handle_agent_message(int type, const void *data, size_t length,
                                          TavroContext *context);

/* Reverse proxy: programs on the client machine reach the remote desktop
 * through ports on 127.0.0.1. The handler, the direct-server calls and
 * detach wait for the session loop; the handler answers 1 when the message
 * belongs to the reverse proxy. */
void tavro_net_reverse_proxy_attach(TavroContext *context);
void tavro_net_reverse_proxy_detach(TavroContext *context);
int tavro_net_reverse_proxy_handle_agent_message(int type, const void *data, size_t length,
                                                 TavroContext *context);
/* The local port of a new direct server (0 when none could be started). */
uint16_t tavro_net_reverse_proxy_start_direct_server(TavroContext *context, int udp, const char *remote_host,
                                                     uint16_t remote_port);
void tavro_net_reverse_proxy_stop_direct_server(TavroContext *context, int udp, uint16_t local_port);
int tavro_net_reverse_proxy_start_socks5_server(TavroContext *context);
void tavro_net_reverse_proxy_stop_socks5_server(TavroContext *context);
int tavro_net_reverse_proxy_get_socks5_server_addr(TavroContext *context, char *buffer, size_t size,
                                                   uint16_t *port);
/* object_data: the value kept under "net-reverse-proxy-object"; fd: a
 * connected stream socket whose peer speaks SOCKS5 (the proxy owns it). */
void tavro_net_reverse_proxy_add_new_session(void *object_data, int fd);

/* ADB proxy (Android desktops): a local port for the debugging tool. */
void tavro_adb_proxy_server_set_enabled(TavroContext *context, int enabled);
void tavro_adb_proxy_server_reset_enabled(TavroContext *context);
int tavro_adb_proxy_server_is_enabled(TavroContext *context);
/* Writes "127.0.0.1:<port>" (bounded by size) and answers 1 while the
 * server listens; otherwise 0 and the buffer is left alone. */
int tavro_adb_proxy_server_get_addr(TavroContext *context, char *buffer, size_t size);
void tavro_adb_proxy_server_handle_agent_data(TavroContext *context, const void *data, size_t length);

/* Connection to the local net-proxy daemon. enable waits for the session
 * loop; config is the command's argument object (may be NULL). */
struct cJSON;
void tavro_net_proxy_daemon_enable(TavroContext *context, const struct cJSON *config);
void tavro_net_proxy_daemon_detach(TavroContext *context);
void tavro_net_proxy_daemon_handle_agent_message(int type, const void *data, size_t length,
                                                 TavroContext *context);

/* Adds the proxies' rows to the guest router of a new context. */
void tavro_proxy_routes_register(TavroContext *context);

#ifdef __cplusplus
}
#endif
