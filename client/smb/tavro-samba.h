/* Drive redirection of a client context: the file-redirection parameter
 * block (rules, shared trees, the SMB2 server), the guest's SMB2 data, the
 * front end's tree commands and the shares made from local disks.
 *
 * Threads:
 * - The parameter block is made on first use under a process-wide lock
 *   and lives until tavro_samba_teardown (loop thread, at the end of the
 *   connection) or context finalize.
 * - The tree list is guarded by its own mutex: the JS thread adds trees
 *   ("create-tree"), the scans add trees (GLib main context, agent message
 *   thread), the SMB2 I/O thread copies them into its session.
 * - tavro_samba_request_from_vm runs on the data channel's worker and only
 *   queues; the server answers on its thread "samba-io-thread context = %p",
 *   whose reply sender blocks in the data channel's send-rate wait.
 * - Scans of one context are serialised by the block's scan lock; the
 *   rescan timers run on the GLib default main context and hold a context
 *   reference. */
#pragma once

#include <stdint.h>

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Connect: "fileRedirect", "fileRedirectJson" and the tree list. */
void tavro_samba_connect_setup(TavroContext *context, const cJSON *run);
void tavro_samba_global_tree_init(TavroContext *context);
void tavro_samba_set_redir_rules(TavroContext *context, const cJSON *rules);

/* Front-end commands "create-tree" and "free-tree". */
void tavro_samba_create_tree(TavroContext *context, uint64_t id, const char *tree_name, int tree_name_size,
                             const char *base_dir_path, int base_dir_path_size, int is_read_only);
void tavro_samba_free_tree(uint64_t id);

/* Data-channel type 12: one request {connection id, bytes}. */
void tavro_samba_request_from_vm(TavroContext *context, guint32 connection_id, const guint8 *data, guint32 length);
/* Sends one reply to the guest as type-13 pieces. */
void tavro_samba_send_to_vm(guint32 connection_id, const guint8 *data, gsize size, TavroContext *context);
/* The agent announced "readBufferSize": 30,000-byte reply pieces. */
void tavro_samba_set_large_read_buffer(int on);

/* File redirection: enabled for the context (redirection rules given at
 * connect), and the agent's file-redirect open (type 46). */
gboolean tavro_file_redirect_enabled(TavroContext *context);
void tavro_file_redirect_open(TavroContext *context);
/* Adds the shared disks' rows to the guest router of a new context. */
void tavro_samba_routes_register(TavroContext *context);
/* The agent's file redirection is open (its type 46 was taken and the agent
 * has not gone since). Any thread. */
gboolean tavro_file_redirect_is_open(TavroContext *context);
/* The agent disconnected: the next agent's type 46 opens redirection anew
 * (and gets the "enabled" text). Any thread. */
void tavro_file_redirect_agent_gone(TavroContext *context);
void tavro_samba_redir_devices(TavroContext *context);
/* The connection is complete: with file redirection on (a "fileRedirect"
 * value and redirection rules given) samba-to-USB runs once, 5 s later, on
 * the default main context. */
void tavro_samba_connect_done(TavroContext *context);
/* Local device change: rescans after 5 s and 10 s, samba-to-USB after 12 s. */
void tavro_samba_respon_device_change(TavroContext *context);
/* Guest OS code from "os-name": 0 Windows, 1 Centos, 2 Ubuntu, 3 Android,
 * 4 UOS, 5 and 6 Kylin, 10 other or none. */
int tavro_samba_get_os_type(TavroContext *context);

/* End of the connection: stops and joins the server, frees the trees and
 * the parameter block. */
void samba_state_set_exiting(TavroContext *context);
void tavro_samba_free_all_treelist(TavroContext *context);
void samba_parameter_free(TavroContext *context);

#ifdef __cplusplus
}
#endif
