/* Network proxy services used by the command dispatcher (stand-in until the
 * proxy subsystem lands). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the adb proxy, proxy daemon and direct server calls, each made on a client context. */
int tavro_adb_proxy_server_get_addr(TavroContext *context, char *buffer, size_t size);
void tavro_adb_proxy_server_set_enabled(TavroContext *context, int enabled);
void tavro_net_proxy_daemon_enable(TavroContext *context, cJSON *config);
void tavro_net_proxy_daemon_detach(TavroContext *context);
/* A non-zero udp selects UDP, zero TCP. The result is a local port, with 0 when no server was
   started; keep it together with the udp flag, since the stop call takes both and not the remote
   address. */
uint16_t tavro_net_reverse_proxy_start_direct_server(TavroContext *context, int udp,
                                                     const char *remote_host,
                                                     uint16_t remote_port);
void tavro_net_reverse_proxy_stop_direct_server(TavroContext *context, int udp,
                                                uint16_t local_port);

#ifdef __cplusplus
}
#endif
