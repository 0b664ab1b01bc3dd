/* Clipboard and files shared with the guest.
 *
 * - Clipboard glue: the front end's "clipboard-change" announces local
 *   text or a PNG picture to the guest agent; the main channel's clipboard
 *   signals bring the guest's requests, grabs and data; a per-context
 *   direction strategy ("clipBoardJson") decides which way text and
 *   pictures may go.
 * - Clipboard file transfer on the data channel (types 31 to 37): files
 *   dragged onto the remote desktop are sent by the thread
 *   "tavro_clipboard_file_transf"; files the guest copies out arrive in
 *   pieces and are written below the desktop directory.
 * - Guest file out (types 7 to 10): the guest asks, the front end answers
 *   ("vm-drag-state", "vm-drag-end"), the pieces land on the desktop.
 *
 * Threads:
 * - Commands (tavro_clipboard_change, tavro_clipboard_copy_image,
 *   tavro_dragdrop_file, tavro_new_drag_file_to_vm, the cancels and
 *   tavro_file_transfer_confirm) come from the front end's command thread.
 * - The clipboard signal handlers run on the main channel's worker; the
 *   data-channel receivers on the data channel's worker.
 * - The sender thread is joinable: tavro_clipboard_files_stop (called by
 *   the teardown once the session's channels are down) ends and joins it
 *   when it belongs to that context (any context for NULL: module
 *   unload); a new transfer joins a finished one.
 * - The file-out notice, time-out and cancel report run as one-shot
 *   timers on the GLib default context ("tavro_main"); each holds a context
 *   reference and checks tavro_context_valid; tavro_clipboard_files_stop
 *   removes the pending ones.
 * - The per-context parameter block is guarded by its own lock, but for
 *   what its session is receiving from the guest (each session its own
 *   file, totals and progress), which is guarded, as the process-wide
 *   transfer state (progress record of the sender, drag state) is, by one
 *   process-wide lock. Neither lock is held while sending or while
 *   reporting to the front end. */
#pragma once

#include <glib.h>

#include "tavro-types.h"

G_BEGIN_DECLS

/* ---- clipboard glue ---- */
void tavro_clipboard_change(TavroContext *context, int type, const char *text);
void tavro_clipboard_copy_image(TavroContext *context);
void tavro_dragdrop_file(TavroContext *context, const char **paths, int count);
/* A local clipboard grab of one type, selection 0. */
void tavro_clipboard_grab(TavroContext *context, int type);
/* Connects the main channel's four clipboard signals to the glue. */
void tavro_clipboard_glue_connect(TavroContext *context, TavroChannel *main_channel);

/* ---- parameter block ---- */
/* The block is created on first use and freed with the context. */
void clipboard_parameter_free(TavroContext *context);
void clipboard_parameter_set_strategy(TavroContext *context, const char *item);
/* The connect step: "clipBoardJson" of the "run" arguments (a JSON text or
 * object) and clipboard file sending allowed again. */
void tavro_clipboard_connect(TavroContext *context, const struct cJSON *run);
void tavro_clipboard_set_drag_in(TavroContext *context, int value);
void tavro_clipboard_set_old_value(TavroContext *context, int value);
gboolean tavro_clipboard_direction_strategy(TavroContext *context);

/* ---- clipboard file transfer ---- */
/* 1 disconnected (sending stops), 2 connected. */
void tavro_clipboard_set_connect_state(int state);
void tavro_new_drag_file_to_vm(TavroContext *context, const char **paths, int count);
void tavro_clipboard_cancel_transfer(TavroContext *context, int reason);
gboolean is_clipboard_transfer_file_ing(void);
/* Ends the sender thread of this context (NULL: whichever context) and
 * joins it, and removes its pending file-out timers; a file the context's
 * guest was still sending is removed. Never on the sender thread. */
void tavro_clipboard_files_stop(TavroContext *context);

/* Receivers of the data-bypass dispatcher: (size, payload, display). */
void vdagent_clipboard_file_notice_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display);
void vdagent_clipboard_file_confirm_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display);
void vdagent_clipboard_file_start_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display);
void vdagent_clipboard_file_data_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display);
void vdagent_clipboard_file_end_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display);
void tavro_new_drag_out_vm_prepare(guint32 size, const guint8 *payload, TavroDisplay *display);

/* ---- guest file out ---- */
void tavro_vm_file_out_request(guint32 size, const guint8 *payload, TavroDisplay *display);
/* Adds the clipboard's rows to the guest router of a new context. */
void tavro_clipboard_routes_register(TavroContext *context);
void tavro_vm_file_out_data(guint32 size, const guint8 *payload, TavroDisplay *display);
void tavro_vm_file_out_finish(guint32 size, const guint8 *payload, TavroDisplay *display);
void tavro_file_transfer_confirm(TavroContext *context, int type);
void tavro_file_transfer_cancel(TavroContext *context, int type, int task_id);
void tavro_send_drag_file_out_confirm_to_vm(TavroContext *context, int code);

/* The directory received files land in: the user's desktop directory, or
 * the one set here (tests; NULL goes back to the desktop). */
void tavro_file_transfer_set_desktop_dir(const char *dir);
/* A copy of the directory in force (caller frees). */
char *tavro_file_transfer_dup_desktop_dir(void);
#ifdef TAVRO_TEST_HOOKS
/* Tests: scales the file-out timers (100 ms notice, 20 s time-out, 1 s
 * cancel report) and the 1 s retry of a failed piece; 1.0 in production. */
void tavro_file_transfer_set_time_scale(double scale);
#endif

G_END_DECLS
