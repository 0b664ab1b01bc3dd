/* Guest services of the client context: custom messages to and from the
 * guest agent (role filter, popups, mouse mode, log levels), the guest
 * router of agent and data-channel messages (its rows:
 * tavro-guest-routes.h) and the data-channel senders.
 *
 * Threads:
 * - tavro_vdagent_custom_msg_handle runs on the thread that emits the
 *   agent message: the main channel's worker, or the data channel's worker
 *   for big data. tavro_agent_setup runs on the main channel's worker.
 * - tavro_data_bypass_process runs on the data channel's worker inside the
 *   signal emission.
 * - The senders (agent messages, popups, send_data_to_vm_wrap) may be
 *   called from any thread. safe_send_data_to_vm_wrap and
 *   safe_send_data_to_vm_with_type_wrap block: never on the session loop.
 * - The per-context guest state (mouse mode, its configuration text, agent
 *   version, display scale, app-mode printer flag) is guarded by its own
 *   lock (tavro-agent-msg.cpp). */
#pragma once

#include <stdint.h>

#include <glib.h>

#include "tavro-feature-data.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Custom messages. */
void tavro_vdagent_custom_msg_handle(TavroContext *context, const char *text);
bool tavro_send_agent_msg_filter(TavroContext *context, const char *text);
/* Prints json compactly, logs it after log_prefix (none when NULL), sends it
 * through the filter and deletes it. */
bool tavro_send_agent_json(TavroContext *context, struct cJSON *json, const char *log_prefix);
void tavro_send_agent_text(TavroContext *context, const char *text);
void tavro_send_server_custom(TavroContext *context, const char *text);
void main_send_net_delay_to_agent(TavroChannel *channel, int delay);
void tavro_set_agent_mouse_mode_cfg(TavroContext *context, const char *text);
int tavro_get_mouse_mode(TavroContext *context);
void tavro_change_server_agent_log_level(TavroContext *context, int level);
void tavro_send_popup_notice(TavroContext *context, int id, int show, const char *title, const char *message,
                             int duration);
void tavro_send_popup_dialog(TavroContext *context, const char *title, const char *message, const char *button);

/* Guest state read by other services. */
int tavro_guest_get_agent_version(TavroContext *context);
double tavro_guest_get_display_scale(TavroContext *context);
gboolean tavro_guest_appmode_vprinter(TavroContext *context);
/* The mouse-mode configuration text (copy, caller frees) or NULL. */
char *tavro_guest_dup_mouse_mode_cfg(TavroContext *context);
/* The session's screen-sharing role, or -1 without a session. */
int tavro_guest_sharing_role(TavroContext *context);

/* Guest state kept for the services that read it above: the agent's
 * version and app-mode printer flag (from its set-up information), the
 * mouse mode as stored (tavro_set_mouse_mode checks and applies it). */
void tavro_guest_set_agent_version(TavroContext *context, int version);
void tavro_guest_set_appmode_vprinter(TavroContext *context, gboolean on);
void tavro_guest_set_mouse_mode(TavroContext *context, int mode);

/* Readers of an agent message's JSON: a number key (fallback when absent
 * or not a number) and a string key (NULL when absent or not a string). */
int tavro_agent_json_int(const struct cJSON *object, const char *key, int fallback);
const char *tavro_agent_json_text(const struct cJSON *object, const char *key);
/* Hourly usage report: one "tavro-feature-state" event per value of the
 * usage record, in its order; any thread. */
void tavro_feature_state_report(TavroContext *context, const TavroFeatureDeltas *deltas);

/* Data-bypass router: one message from the data channel's
 * "tavro-data-bypass" (TavroDataBypass), with the display glue object. */
void tavro_data_bypass_process(gpointer record, TavroDisplay *display);

/* Data channel of the context (a reference the caller drops, or NULL) and
 * its senders. */
TavroDataChannel *get_data_channel_wrap(TavroContext *context);
int send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type);
int safe_send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type);
int safe_send_data_to_vm_with_type_wrap(TavroContext *context, const void *data, int length, int type, int module);
int data_send_sensor_data_wrap(TavroContext *context, const void *data, int length);

#ifdef __cplusplus
}
#endif
