/* Cloud printing's message exchange with the guest: the receivers of
 * data-channel types 38 (level 1) and 39 (level 2), the agent switch
 * messages, the capability and strategy uploads and the client program's
 * capability.
 *
 * Threads: the receivers run on the data channel's dispatch thread; the
 * senders may run on any thread but the session loop (they block on the
 * data channel's send-rate control). The capability text is guarded by
 * its own lock. */
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "tavro-context.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavro_cloud_printer_recv_lv1(const guint8 *payload, guint32 size, TavroContext *context);
void tavro_cloud_printer_recv_lv2(const guint8 *payload, guint32 size, TavroContext *context);
void tavro_cloud_printer_server_enable(TavroContext *context);
void tavro_cloud_printer_client_enable(TavroContext *context);
void tavro_cloud_printer_client_disable(TavroContext *context);
/* The agent's cloud-printer information (custom type 79): outside
 * network-printer-list mode the capability and strategy uploads, in it the
 * status 10 notice to the client program. */
void tavro_cloud_printer_agent_info(TavroContext *context);

#ifdef __cplusplus
}
#endif

void tavro_cloud_printer_capability_upload(TavroContext *context);
void tavro_cloud_printer_strategy_upload(TavroContext *context);
/* The strategy messages' JSON texts, in sending order (empty without a
 * device strategy). */
std::vector<std::string> tavro_cloud_printer_strategy_messages(TavroContext *context);
/* The client program's capability text ("" until received). */
std::string tavro_cloud_printer_client_capability(TavroContext *context);
