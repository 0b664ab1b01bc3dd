/* Entry points of the network proxies for the rest of the client.
 *
 * Who calls what:
 * - the data-port-open handler: tavro_socks5_proxy_start, then
 *   tavro_dns_proxy_attach (each with the context);
 * - the context teardown: tavro_socks5_proxy_stop, then tavro_dns_proxy_detach;
 * - the data-bypass dispatcher, for the agent messages of the guest:
 *   type 4 tavro_socks5_proxy_handle_proxy_control, 5 ..._proxy_data,
 *   6 ..._disconnect_notify (payload, length, context), and type 57
 *   tavro_dns_proxy_handle_agent_message (57, payload, length, context).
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

#ifdef __cplusplus
}
#endif
