/* The guest agent's side of the connect flow: the set-up sequence sent
 * when the agent connects, its own set-up information (agent message 11),
 * the agent custom texts and the data channel's glue.
 *
 * Threads: tavro_agent_setup and the set-up information run on the main
 * channel's worker; tavro_agent_custom_text on the worker of the channel
 * that delivered the text; the data channel glue's handlers on the thread
 * that emits the channel's signals. */
#pragma once

#include "tavro-types.h"

/* Agent set-up sequence, run when the agent connects. */
void tavro_agent_setup(TavroContext *context);
/* Adds the set-up information's row to the guest router of a new context. */
void tavro_agent_setup_routes_register(TavroContext *context);
/* An agent custom text from the main or the data channel: handled, then
 * sent to the front end as a "vdagent-data" event. */
void tavro_agent_custom_text(TavroContext *context, const char *text);
/* Enables the cloud printer's client side when the device strategy asks
 * for it (printer strategy 6), else disables it; nothing without a
 * strategy. `when` begins the log line. */
void tavro_cloud_printer_client_follow_strategy(TavroContext *context, const char *when);
/* Channel glue of a new data channel (port opened/closed, big data). */
void tavro_data_channel_glue_connect(TavroContext *context, TavroChannel *channel);
